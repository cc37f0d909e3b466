#!/bin/sh
# launcher_test.sh LAUNCHER VERSION SAMPLE PYTHON: options, operands and exit
# codes of the launcher, each case run in a folder of its own that holds
# copies of the SAMPLE dataset named `in`, `-`, `-x` and `--help`; then that
# the job's run prints what `PYTHON -u -c 'import tarnwick'` prints, and what
# the shell does when PYTHON is gone.
set -u
launcher=$1
version=$2
sample=$3
python=$4
case $launcher in
    /*) ;;
    *) launcher=$PWD/$launcher ;;
esac
# The interpreter settings of the caller's would hide what the launcher
# itself does.
unset PYTHONUNBUFFERED PYTHONSAFEPATH PYTHONSTARTUP PYTHONINSPECT PYTHONWARNINGS
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0
n=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

usage='usage: tarnwick IN_ROOT OUT_ROOT'
samples=$(ls "$sample/Annotations" | wc -l)

# What the launcher printed on STREAM ($tmp/NAME.out or .err) must be KIND:
#   help     the help: usage line, both roots, the exit codes
#   usage    the usage line, as a line of its own
#   version  exactly "tarnwick VERSION"
#   job      one progress line per sample
#   empty    nothing
#   -        not checked
check_stream() {
    label=$1 stream=$2 kind=$3
    file=$work.$stream
    case $kind in
        help)
            grep -qxF "$usage" "$file" || fail "$label: no usage line on std$stream"
            for word in IN_ROOT OUT_ROOT 'exit status' ' 0 ' ' 1 ' ' 2 ' ' 127 '; do
                grep -qF -- "$word" "$file" || fail "$label: help on std$stream does not mention '$word'"
            done
            ;;
        usage)
            grep -qxF "$usage" "$file" || fail "$label: no usage line on std$stream; got: $(cat "$file")"
            ;;
        version)
            [ "$(cat "$file")" = "tarnwick $version" ] ||
                fail "$label: std$stream is '$(cat "$file")', expected 'tarnwick $version'"
            ;;
        job)
            lines=$(grep -c ' lowercase$' "$file")
            [ "$lines" -eq "$samples" ] ||
                fail "$label: $lines progress lines on std$stream, expected $samples; got: $(cat "$file")"
            ;;
        empty)
            [ -s "$file" ] && fail "$label: std$stream should be empty, got: $(cat "$file")"
            ;;
    esac
}

# case RC STDOUT STDERR OUTPUT ARGS...: runs the launcher with ARGS in a
# fresh folder.  OUTPUT is the output root the job must have filled, or `-`
# when the launcher must touch nothing at all.
case_() {
    rc_want=$1 out_kind=$2 err_kind=$3 output=$4
    shift 4
    n=$((n + 1))
    label="tarnwick $*"
    work=$tmp/case$n
    mkdir "$work" || exit 1
    for copy in in - -x --help; do
        cp -R "$sample" "$work/$copy" || exit 1
    done
    (cd "$work" && find . | sort) >"$work.before"
    (cd "$work" && "$launcher" "$@" >"$work.out" 2>"$work.err" </dev/null)
    rc=$?
    [ "$rc" -eq "$rc_want" ] || fail "$label: exit $rc, expected $rc_want; stderr: $(cat "$work.err")"
    check_stream "$label" out "$out_kind"
    check_stream "$label" err "$err_kind"
    if [ "$output" = "-" ]; then
        (cd "$work" && find . | sort) >"$work.after"
        cmp -s "$work.before" "$work.after" ||
            fail "$label: touched files: $(diff "$work.before" "$work.after" | grep '^[<>]' | tr '\n' ' ')"
    else
        for folder in Annotations JPEGImages; do
            got=$(ls "$work/$output/$folder" 2>/dev/null | wc -l)
            [ "$got" -eq "$samples" ] ||
                fail "$label: $output/$folder holds $got files, expected $samples"
        done
    fi
}

#     exit stdout  stderr  output  arguments
case_ 0    help    empty   -       --help
case_ 0    help    empty   -       -h
case_ 0    help    empty   -       in out --help
case_ 0    help    empty   -       in -h out
case_ 0    help    empty   -       --help --version
case_ 0    version empty   -       --version
case_ 0    version empty   -       in out --version
case_ 2    empty   usage   -
case_ 2    empty   usage   -       in
case_ 2    empty   usage   -       in out extra
case_ 2    empty   usage   -       --
case_ 2    empty   usage   -       -- in
case_ 2    empty   usage   -       -x out
case_ 2    empty   usage   -       in out -x
case_ 2    empty   usage   -       in -x out
case_ 2    empty   usage   -       --bogus in out
case_ 2    empty   usage   -       in out --helpme
case_ 2    empty   usage   -       --help -x
case_ 2    empty   usage   -       -x --help
case_ 2    empty   usage   -       -x -- in out
case_ 0    job     -       out     in out
case_ 0    job     -       out     -- in out
case_ 0    job     -       out     in -- out
case_ 0    job     -       out     -- -x out
case_ 0    job     -       out     -- --help out
case_ 0    job     -       --      in -- --
case_ 0    job     -       -x      -- in -x
case_ 0    job     -       out     - out

# An unknown option is named on stderr.
work=$tmp/named
"$launcher" in out -q >"$work.out" 2>"$work.err" </dev/null
grep -qF -- '-q' "$work.err" || fail "tarnwick in out -q: stderr does not name -q: $(cat "$work.err")"

# The first line names PYTHON with -u.
first=$(head -n 1 "$launcher")
[ "$first" = "#!$python -u" ] || fail "first line of $launcher is '$first', expected '#!$python -u'"

# same LABEL WORK COMMAND...: COMMAND, run in WORK on `in out`, prints
# (stdout and stderr in one file, as they are written) and exits as the
# interpreter's own command does on the same input, the build's module first
# on its path.
build=$(dirname -- "$launcher")
same() {
    what=$1 dir=$2
    shift 2
    rm -rf "$dir/out"
    (cd "$dir" && PYTHONPATH=$build "$python" -u -c 'import tarnwick' in out >"$dir/want" 2>&1 </dev/null)
    want_rc=$?
    rm -rf "$dir/out"
    (cd "$dir" && "$@" in out >"$dir/got" 2>&1 </dev/null)
    got_rc=$?
    [ "$got_rc" -eq "$want_rc" ] || fail "$what: exit $got_rc, the interpreter's command exits $want_rc"
    cmp -s "$dir/want" "$dir/got" ||
        fail "$what: output differs from the interpreter's command (< command, > launcher):
$(diff "$dir/want" "$dir/got")"
}

# A finished job, and one that fails at its last sample (in the order the
# job lists them): the progress lines come before the traceback, which has
# no entry of the launcher's.
work=$tmp/same
mkdir "$work" && cp -R "$sample" "$work/in" || exit 1
same "tarnwick in out" "$work" "$launcher"
last=$(ls -f "$work/in/Annotations" | grep -v '^\.\.\{0,1\}$' | tail -n 1)
printf '<annotation><name>Dog</name>\n' >"$work/in/Annotations/$last"
same "tarnwick in out (failing at $last)" "$work" "$launcher"
grep -q '^Traceback' "$work/got" || fail "tarnwick in out (failing at $last): no traceback: $(cat "$work/got")"
[ "$(grep -c ' lowercase$' "$work/got")" -eq $((samples - 1)) ] ||
    fail "tarnwick in out (failing at $last): expected $((samples - 1)) progress lines: $(cat "$work/got")"
grep -qF "$(basename -- "$launcher")\"" "$work/got" && fail "tarnwick in out: the traceback shows the launcher: $(cat "$work/got")"

# A tarnwick.py in the current folder comes first for both, as `-c` puts
# that folder first on the import path; it shows what the import sees, and
# a line that is not finished when the traceback comes.
probe=$tmp/probe
mkdir "$probe" || exit 1
cat >"$probe/tarnwick.py" <<'PROBE'
import sys
sys.stdout.write('argv %r\npath %r\n__main__ %r\n'
                 % (sys.argv, sys.path, sorted(vars(sys.modules['__main__']))))
sys.stdout.write('unfinished ')
sys.stderr.write('error line\n')
raise RuntimeError('probe')
PROBE
same "tarnwick in out (tarnwick.py in the current folder)" "$probe" "$launcher"

# Started without -u (as an installer's rewritten first line starts it),
# Python 3 still writes each line as it comes; 2.7 cannot.
if "$python" -c 'import sys; sys.exit(sys.version_info[0] < 3)'; then
    same "$python tarnwick in out (failing at $last)" "$work" "$python" "$launcher"
    same "$python tarnwick in out (tarnwick.py in the current folder)" "$probe" "$python" "$launcher"
fi

# The module next to the launcher comes before the import path of the
# environment.
mkdir "$tmp/decoy" || exit 1
printf 'raise SystemExit("decoy imported")\n' >"$tmp/decoy/tarnwick.py"
rm -rf "$work/out" && cp -R "$sample/Annotations/$last" "$work/in/Annotations/$last"
(cd "$work" && PYTHONPATH=$tmp/decoy "$launcher" in out >"$work/decoy.log" 2>&1 </dev/null) ||
    fail "PYTHONPATH=decoy tarnwick in out: exit $?: $(cat "$work/decoy.log")"

# The interpreter of the first line gone: the system cannot start the
# launcher, and the shell says so with 127, as the help tells.
sed "1s|.*|#!$tmp/gone/python -u|" "$launcher" >"$tmp/orphan" && chmod +x "$tmp/orphan" || exit 1
"$tmp/orphan" in out >"$tmp/orphan.out" 2>"$tmp/orphan.err" </dev/null
rc=$?
[ "$rc" -eq 127 ] || fail "launcher without its interpreter: exit $rc, expected 127"
[ -s "$tmp/orphan.err" ] || fail "launcher without its interpreter: nothing on stderr"

if [ "$failures" -ne 0 ]; then
    echo "launcher: $failures check(s) failed"
    exit 1
fi
echo "launcher: ok ($n cases)"
