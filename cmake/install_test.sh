#!/bin/sh
# install_test.sh CMAKE BUILD_DIR MODULEDIR MODULE VERSION PYTHON SAMPLE
# Stages an install with DESTDIR and checks where the files land, that the
# module carries the name PYTHON looks for, and that the staged module and
# launcher run the job on SAMPLE.  MODULEDIR is TARNWICK_INSTALL_MODULEDIR
# (absolute, or relative to the prefix); MODULE the module's file name.
set -u
cmake=$1
build=$2
moduledir=$3
module_name=$4
version=$5
python=$6
sample=$7
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
stage=$tmp/stage
prefix=/usr/local
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    echo "FAIL: cmake --install failed"
    exit 1
fi

case $moduledir in
    /*) staged_dir=$stage$moduledir ;;
    *) staged_dir=$stage$prefix/$moduledir ;;
esac
module=$staged_dir/$module_name
launcher=$stage$prefix/bin/tarnwick

# The name the interpreter itself gives its extension modules: tarnwick.so
# on 2.7, tarnwick<EXT_SUFFIX> on 3.x.
want_name=$("$python" -c 'import sys, sysconfig
sys.stdout.write("tarnwick" + ((sys.version_info[0] > 2 and sysconfig.get_config_var("EXT_SUFFIX")) or ".so"))') ||
    fail "$python does not run"
[ "$module_name" = "$want_name" ] || fail "module is named $module_name, $python looks for $want_name"

[ -f "$module" ] || fail "module not staged at $module"
[ -f "$module" ] && ! cmp -s "$module" "$build/$module_name" && fail "staged module differs from $build/$module_name"
[ -x "$launcher" ] || fail "launcher not staged (executable) at $launcher"

if [ -f "$module" ]; then
    # The staged module, imported by its interpreter, runs the job.
    out=$tmp/direct
    loaded=$(cd "$tmp" && PYTHONPATH=$staged_dir "$python" -c 'import tarnwick, sys
sys.stderr.write(tarnwick.__file__)' "$sample" "$out" 2>&1 >"$tmp/direct.log")
    rc=$?
    [ "$rc" -eq 0 ] || fail "PYTHONPATH=$staged_dir $python -c 'import tarnwick' IN OUT: exit $rc: $loaded"
    [ "$loaded" = "$module" ] || fail "the import loaded '$loaded', not $module"
    for folder in Annotations JPEGImages; do
        [ "$(ls "$out/$folder" 2>/dev/null | wc -l)" -eq "$(ls "$sample/$folder" | wc -l)" ] ||
            fail "the staged module's job left $out/$folder incomplete"
    done
fi

if [ -x "$launcher" ]; then
    out=$("$launcher" --version </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "staged launcher --version: exit $rc"
    case $out in
        "tarnwick $version (Python "*) ;;
        *) fail "staged launcher --version printed '$out', expected 'tarnwick $version (Python ...)'" ;;
    esac
    grep -qF "$build" "$launcher" && fail "staged launcher mentions the build dir $build"
    first=$(head -n 1 "$launcher")
    [ "$first" = "#!$python -u" ] || fail "staged launcher's first line is '$first', expected '#!$python -u'"
    if [ -f "$module" ]; then
        # A folder under the prefix moves with the staged tree, and the
        # launcher finds it by itself; an absolute one (the interpreter's
        # site-packages by default) is found only once really installed.
        case $moduledir in
            /*) pythonpath=$staged_dir${PYTHONPATH:+:$PYTHONPATH} ;;
            *) pythonpath=${PYTHONPATH-} ;;
        esac
        # Run from a folder without a module: `-c` puts the current folder
        # first on the import path.
        out=$tmp/launched
        (cd "$tmp" && PYTHONPATH=$pythonpath "$launcher" "$sample" "$out" >"$tmp/launched.log" 2>&1 </dev/null) ||
            fail "staged launcher on $sample (PYTHONPATH=$pythonpath): exit $?: $(cat "$tmp/launched.log")"
        [ "$(ls "$out/Annotations" 2>/dev/null | wc -l)" -eq "$(ls "$sample/Annotations" | wc -l)" ] ||
            fail "the staged launcher's job left $out/Annotations incomplete"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "staged files:"
    find "$stage" -type f
    echo "install: $failures check(s) failed"
    exit 1
fi
echo "install: ok ($module, $launcher)"
