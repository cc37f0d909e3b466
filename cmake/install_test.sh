#!/bin/sh
# install_test.sh CMAKE BUILD_DIR moduledir=SETTING MODULE VERSION PYTHON SAMPLE
# Installs the build three ways and checks each: where the files land, that
# the module carries the name PYTHON looks for, and that the installed module
# and launcher run the job on SAMPLE.
#   staged    DESTDIR under the prefix /usr/local
#   user      a temporary prefix that is PYTHON's user base (PYTHONUSERBASE),
#             no DESTDIR: the module lands in the user site PYTHON itself
#             reports, PYTHON imports it from a neutral folder with no setup,
#             and the manifest's files are all the install left
#   other     a temporary prefix PYTHON has no scheme of its own for: the
#             module lands where posix_prefix puts it, and the launcher
#             finds it there, also once the prefix is moved
# SETTING is TARNWICK_INSTALL_MODULEDIR (empty: the interpreter's scheme;
# absolute, or relative to the prefix); MODULE the module's file name.
set -u
cmake=$1
build=$2
setting=${3#moduledir=}
module_name=$4
version=$5
python=$6
sample=$7
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/neutral"
failures=0
# No user setting may move the installs or the imports.
unset PYTHONNOUSERSITE PYTHONHOME
pythonpath=${PYTHONPATH-}
unset PYTHONPATH

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The name the interpreter itself gives its extension modules: tarnwick.so
# on 2.7, tarnwick<EXT_SUFFIX> on 3.x.
want_name=$("$python" -c 'import sys, sysconfig
sys.stdout.write("tarnwick" + ((sys.version_info[0] > 2 and sysconfig.get_config_var("EXT_SUFFIX")) or ".so"))') ||
    fail "$python does not run"
[ "$module_name" = "$want_name" ] || fail "module is named $module_name, $python looks for $want_name"

# expected_dir PREFIX: where the module of an install into PREFIX belongs:
# the setting, or what PYTHON's own schemes say a package for PREFIX gets
# (Debian's posix_local for /usr/local, the default scheme for PYTHON's own
# prefix, posix_prefix for any other).  The user base is asked of site by
# the caller.
expected_dir() {
    case $setting in
        /*) printf '%s\n' "$setting" ;;
        ?*) printf '%s\n' "$1/$setting" ;;
        *) "$python" -c 'import os, sys, sysconfig
p = sys.argv[1]
base = getattr(sys, "base_prefix", sys.prefix)
if (p == "/usr/local" and os.path.realpath(sys.prefix) == os.path.realpath(base) == "/usr"
        and "posix_local" in sysconfig.get_scheme_names()):
    d = sysconfig.get_path("platlib", "posix_local")
elif os.path.realpath(p) == os.path.realpath(sys.prefix):
    d = sysconfig.get_paths()["platlib"]
else:
    d = sysconfig.get_path("platlib", "posix_prefix", {"base": p, "platbase": p})
sys.stdout.write(d + "\n")' "$1" ;;
    esac
}

# install NAME PREFIX [VAR=VALUE...]: cmake --install into PREFIX with the
# environment given; fails the test (and returns 1) when it fails.
install() {
    name=$1
    prefix=$2
    shift 2
    if ! env "$@" "$cmake" --install "$build" --prefix "$prefix" >"$tmp/$name.install.log" 2>&1; then
        fail "$name: cmake --install --prefix $prefix ($*) failed: $(cat "$tmp/$name.install.log")"
        return 1
    fi
}

# run_job NAME WHAT ENV...: runs WHAT (a command line, quoted) on SAMPLE from
# the neutral folder, into a fresh OUT, and checks that OUT is complete.
run_job() {
    name=$1
    what=$2
    shift 2
    out=$tmp/$name.out
    rm -rf "$out"
    (cd "$tmp/neutral" && env "$@" sh -c "$what"' "$0" "$1"' "$sample" "$out" >"$tmp/$name.log" 2>&1 </dev/null) ||
        fail "$name: $what IN OUT ($*): exit $?: $(cat "$tmp/$name.log")"
    for folder in Annotations JPEGImages; do
        [ "$(ls "$out/$folder" 2>/dev/null | wc -l)" -eq "$(ls "$sample/$folder" | wc -l)" ] ||
            fail "$name: the job of $what left $out/$folder incomplete"
    done
}

# check_files NAME MODULE LAUNCHER: both in place, the module the build's,
# the launcher the installed one for PYTHON.
check_files() {
    [ -f "$2" ] || fail "$1: module not installed at $2"
    [ -f "$2" ] && ! cmp -s "$2" "$build/$module_name" && fail "$1: installed module differs from $build/$module_name"
    [ -x "$3" ] || fail "$1: launcher not installed (executable) at $3"
    [ -f "$3" ] || return
    grep -qF "$build" "$3" && fail "$1: installed launcher mentions the build dir $build"
    first=$(head -n 1 "$3")
    [ "$first" = "#!$python -u" ] || fail "$1: installed launcher's first line is '$first', expected '#!$python -u'"
    out=$("$3" --version </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "$1: installed launcher --version: exit $rc"
    case $out in
        "tarnwick $version (Python "*) ;;
        *) fail "$1: installed launcher --version printed '$out', expected 'tarnwick $version (Python ...)'" ;;
    esac
}

# The file PYTHON would import as tarnwick with ENV..., from the neutral
# folder, found without running the job.
imported() {
    (cd "$tmp/neutral" && env "$@" "$python" -c 'import os, sys
try:
    from importlib.util import find_spec
    spec = find_spec("tarnwick")
    path = spec and spec.origin
except ImportError:
    import imp
    try:
        path = imp.find_module("tarnwick")[1]
    except ImportError:
        path = None
sys.stdout.write(os.path.realpath(path) if path else "(not found)")' 2>&1)
}

# --- staged: DESTDIR, /usr/local ---------------------------------------------
stage=$tmp/stage
prefix=/usr/local
if install staged "$prefix" DESTDIR="$stage"; then
    dir=$(expected_dir "$prefix")
    module=$stage$dir/$module_name
    launcher=$stage$prefix/bin/tarnwick
    check_files staged "$module" "$launcher"
    if [ -f "$module" ]; then
        loaded=$(imported PYTHONPATH="$stage$dir")
        [ "$loaded" = "$(realpath "$module")" ] ||
            fail "staged: PYTHONPATH=$stage$dir $python imported '$loaded', not $module"
        run_job staged-direct "\"$python\" -c 'import tarnwick'" PYTHONPATH="$stage$dir"
        # A folder under the prefix moves with the staged tree, and the
        # launcher finds it by itself; one outside it (the interpreter's own
        # site-packages by default) is found once really installed.
        site=$("$python" -c 'import sys, sysconfig
sys.stdout.write(sysconfig.get_paths()["platlib"])')
        case $dir in
            "$site") staged_path=$stage$dir ;;
            "$prefix"/*) [ -n "$setting" ] && [ "$setting" = "$dir" ] && staged_path=$stage$dir || staged_path= ;;
            *) staged_path=$stage$dir ;;
        esac
        [ -x "$launcher" ] && run_job staged-launcher "\"$launcher\"" PYTHONPATH="$staged_path${pythonpath:+:$pythonpath}"
    fi
fi

case $setting in
    /*)
        echo "install: user and other prefixes skipped: TARNWICK_INSTALL_MODULEDIR=$setting is outside any temporary prefix"
        setting_absolute=1 ;;
    *) setting_absolute=0 ;;
esac

# --- user: the user base, no DESTDIR -----------------------------------------
if [ "$setting_absolute" -eq 0 ]; then
    userbase=$tmp/userbase
    if [ -z "$setting" ]; then
        dir=$(PYTHONUSERBASE=$userbase "$python" -c 'import site, sys
sys.stdout.write(site.getusersitepackages())')
    else
        dir=$(expected_dir "$userbase")
    fi
    if install user "$userbase" PYTHONUSERBASE="$userbase"; then
        module=$dir/$module_name
        launcher=$userbase/bin/tarnwick
        check_files user "$module" "$launcher"
        user_site=$(PYTHONUSERBASE=$userbase "$python" -c 'import site, sys
sys.stdout.write(str(site.ENABLE_USER_SITE))')
        if [ -n "$setting" ]; then
            :
        elif [ "$user_site" != True ]; then
            echo "install: user: the plain import skipped: $python has no user site (ENABLE_USER_SITE=$user_site)"
        elif [ -f "$module" ]; then
            loaded=$(imported PYTHONUSERBASE="$userbase")
            [ "$loaded" = "$(realpath "$module")" ] ||
                fail "user: PYTHONUSERBASE=$userbase $python -c 'import tarnwick' (no PYTHONPATH) imported '$loaded', not $module"
            run_job user-direct "\"$python\" -c 'import tarnwick'" PYTHONUSERBASE="$userbase"
        fi
        [ -x "$launcher" ] && run_job user-launcher "\"$launcher\"" PYTHONUSERBASE="$userbase"
        # The README's uninstall: the manifest names every file the install made.
        xargs -d '\n' rm -f -- <"$build/install_manifest.txt"
        left=$(find "$userbase" -type f | sort)
        [ -z "$left" ] || fail "user: files the manifest does not list: $left"
    fi
fi

# --- other: a prefix of no scheme of PYTHON's own ----------------------------
if [ "$setting_absolute" -eq 0 ]; then
    other=$tmp/other
    dir=$(expected_dir "$other")
    if install other "$other" PYTHONUSERBASE="$tmp/elsewhere"; then
        module=$dir/$module_name
        launcher=$other/bin/tarnwick
        check_files other "$module" "$launcher"
        grep -qF "$other" "$launcher" && fail "other: the launcher names its prefix $other: a moved prefix would lose the module"
        [ -x "$launcher" ] && run_job other-launcher "\"$launcher\"" PYTHONUSERBASE="$tmp/elsewhere"
        mv "$other" "$tmp/moved"
        [ -x "$tmp/moved/bin/tarnwick" ] && run_job moved-launcher "\"$tmp/moved/bin/tarnwick\"" PYTHONUSERBASE="$tmp/elsewhere"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "installed files:"
    find "$tmp" -type f ! -path "$tmp/*.out/*" ! -name '*.log'
    echo "install: $failures check(s) failed"
    exit 1
fi
echo "install: ok"
