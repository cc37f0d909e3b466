#!/bin/sh
# launcher_test.sh LAUNCHER VERSION: usage and --version behaviour.
set -u
launcher=$1
version=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run NAME ARGS...: exit status in $rc, output in $tmp/NAME.out and .err
run() {
    name=$1
    shift
    "$launcher" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null
    rc=$?
}

usage='usage: tarnwick IN_ROOT OUT_ROOT'

for opt in --help -h; do
    run help "$opt"
    [ "$rc" -eq 2 ] || fail "$opt: exit $rc, expected 2"
    grep -qxF "$usage" "$tmp/help.out" || fail "$opt: no usage line on stdout"
    [ -s "$tmp/help.err" ] && fail "$opt: wrote to stderr"
done

run version --version
[ "$rc" -eq 0 ] || fail "--version: exit $rc, expected 0"
[ "$(cat "$tmp/version.out")" = "tarnwick $version" ] ||
    fail "--version printed '$(cat "$tmp/version.out")', expected 'tarnwick $version'"

run none
[ "$rc" -eq 2 ] || fail "no arguments: exit $rc, expected 2"
grep -qxF "$usage" "$tmp/none.err" || fail "no arguments: no usage line on stderr"
[ -s "$tmp/none.out" ] && fail "no arguments: wrote to stdout"

run one "$tmp/in"
[ "$rc" -eq 2 ] || fail "one argument: exit $rc, expected 2"
grep -qxF "$usage" "$tmp/one.err" || fail "one argument: no usage line on stderr"

run three "$tmp/a" "$tmp/b" "$tmp/c"
[ "$rc" -eq 2 ] || fail "three arguments: exit $rc, expected 2"
grep -qxF "$usage" "$tmp/three.err" || fail "three arguments: no usage line on stderr"

if [ "$failures" -ne 0 ]; then
    echo "launcher: $failures check(s) failed"
    exit 1
fi
echo "launcher: ok"
