#!/bin/sh
# python_fallback_test.sh CMAKE SOURCE PYTHON3 PYTHON27
# Configure's choice of interpreter on a machine without a usable 2.7, made
# here with a PATH of a folder of links before /usr/bin and /bin, and a HOME
# without pyenv: the python3 on PATH is taken and named with "no usable 2.7";
# a python3 that cannot be used stops configure saying why; a usable 2.7 is
# still taken first, and -DTARNWICK_PYTHON still decides.  PYTHON3 is a
# usable 3.x, PYTHON27 a usable 2.7 or `-`.
set -u
cmake=$1
source=$2
python3=$3
python27=$4
if [ -z "$python3" ] || [ "$python3" = - ]; then
    echo "python_fallback: skipped: no usable python3 on PATH at configure"
    exit 77
fi
for dir in /usr/bin /bin; do
    for name in python2.7 pyenv; do
        if [ -e "$dir/$name" ]; then
            echo "python_fallback: skipped: $dir/$name would be found before any stand-in of this test"
            exit 77
        fi
    done
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/home"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A 2.7 on PATH that does not run, which discovery skips.
printf '#!/bin/sh\nexit 3\n' >"$tmp/bin/python2.7"
chmod +x "$tmp/bin/python2.7"
ln -s "$python3" "$tmp/bin/python3"
version=$("$tmp/bin/python3" -c 'import sys; sys.stdout.write("%d.%d.%d" % sys.version_info[:3])')
executable=$("$tmp/bin/python3" -c 'import sys; sys.stdout.write(sys.executable)')

# configure NAME WANT_RC ARGS...: configures $tmp/NAME as a user would on
# that machine; leaves its output in $tmp/NAME.log.
configure() {
    name=$1
    want=$2
    shift 2
    env -u PYENV_ROOT -u PYENV_VERSION HOME="$tmp/home" PATH="$tmp/bin:/usr/bin:/bin" \
        "$cmake" -S "$source" -B "$tmp/$name" -DBUILD_TESTING=OFF "$@" >"$tmp/$name.log" 2>&1
    rc=$?
    if [ "$want" = 0 ] && [ "$rc" -ne 0 ]; then
        fail "$name: cmake $*: expected success, got exit $rc: $(cat "$tmp/$name.log")"
        return 1
    elif [ "$want" != 0 ] && [ "$rc" -eq 0 ]; then
        fail "$name: cmake $*: expected configure to stop, it succeeded: $(cat "$tmp/$name.log")"
        return 1
    fi
}

# says NAME TEXT: the output of configure NAME has the line TEXT.
says() {
    grep -qxF -- "$2" "$tmp/$1.log" ||
        fail "$1: expected the line: $2
  actual output: $(grep -e '-- Python' -e 'python' "$tmp/$1.log")"
}

line="-- Python: $executable ($version): no usable 2.7"
if configure fallback 0; then
    says fallback "$line"
    says fallback "  $tmp/bin/python2.7: does not run (exit 3)"
    chosen=$(sed -n 's/^TARNWICK_PYTHON_EXECUTABLE:INTERNAL=//p' "$tmp/fallback/CMakeCache.txt")
    [ "$chosen" = "$executable" ] || fail "fallback: the cache's interpreter: expected $executable, actual $chosen"
    # The folder reused: the same choice, said the same way.
    configure fallback 0 && says fallback "$line"
fi

configure named 0 -DTARNWICK_PYTHON=python3 && says named "-- Python: $executable ($version)"

if [ "$python27" != - ]; then
    ln -sf "$python27" "$tmp/bin/python2.7"
    v27=$("$tmp/bin/python2.7" -c 'import sys; sys.stdout.write("%d.%d.%d" % sys.version_info[:3])')
    e27=$("$tmp/bin/python2.7" -c 'import sys; sys.stdout.write(sys.executable)')
    configure prefer27 0 && says prefer27 "-- Python: $e27 ($v27)"
fi

# Neither usable: configure stops, naming python3 and why.
printf '#!/bin/sh\nexit 3\n' >"$tmp/bin/python2.7.new" && mv "$tmp/bin/python2.7.new" "$tmp/bin/python2.7"
chmod +x "$tmp/bin/python2.7"
rm "$tmp/bin/python3"
printf '#!/bin/sh\nexit 4\n' >"$tmp/bin/python3"
chmod +x "$tmp/bin/python3"
if configure neither 1; then
    said=$(tr '\n' ' ' <"$tmp/neither.log" | tr -s ' ')
    case $said in
        *"python3: $tmp/bin/python3 does not run (exit 4)"*) ;;
        *) fail "neither: expected configure to name python3 and why: python3: $tmp/bin/python3 does not run (exit 4)
  actual: $said" ;;
    esac
fi

if [ "$failures" -ne 0 ]; then
    echo "python_fallback: $failures check(s) failed"
    exit 1
fi
echo "python_fallback: ok"
