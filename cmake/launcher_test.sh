#!/bin/sh
# launcher_test.sh LAUNCHER VERSION SAMPLE: options, operands and exit codes
# of the launcher, each case run in a folder of its own that holds copies of
# the SAMPLE dataset named `in`, `-`, `-x` and `--help`.
set -u
launcher=$1
version=$2
sample=$3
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

if [ "$failures" -ne 0 ]; then
    echo "launcher: $failures check(s) failed"
    exit 1
fi
echo "launcher: ok ($n cases)"
