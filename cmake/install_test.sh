#!/bin/sh
# install_test.sh CMAKE BUILD_DIR SITE VERSION
# Stages an install with DESTDIR and checks where the files land.
set -u
cmake=$1
build=$2
site=$3
version=$4
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
stage=$tmp/stage
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! DESTDIR=$stage "$cmake" --install "$build" --prefix /usr/local >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    echo "FAIL: cmake --install failed"
    exit 1
fi

module=$stage$site/tarnwick.so
launcher=$stage/usr/local/bin/tarnwick

[ -f "$module" ] || fail "module not staged at $module"
[ -f "$module" ] && ! cmp -s "$module" "$build/tarnwick.so" && fail "staged module differs from $build/tarnwick.so"
[ -x "$launcher" ] || fail "launcher not staged (executable) at $launcher"

if [ -x "$launcher" ]; then
    out=$("$launcher" --version </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "staged launcher --version: exit $rc"
    [ "$out" = "tarnwick $version" ] || fail "staged launcher --version printed '$out'"
    grep -qF "$build" "$launcher" && fail "staged launcher mentions the build dir $build"
fi

if [ "$failures" -ne 0 ]; then
    echo "staged files:"
    find "$stage" -type f
    echo "install: $failures check(s) failed"
    exit 1
fi
echo "install: ok ($module, $launcher)"
