#!/bin/sh
# launcher_test.sh LAUNCHER VERSION SAMPLE PYTHON LINES_H: options, operands,
# exit codes and messages of the launcher, each case run in a folder of its
# own that holds copies of the SAMPLE dataset named `in`, `-`, `-x` and
# `--help`; then that the job's run prints what `PYTHON -u -c 'import
# tarnwick'` prints (and, when it fails, one line more), and what the shell
# does when PYTHON is gone.  LINES_H is the job's line table
# (relabel/lines.h), by which cases name the statement they fail.
set -u
launcher=$1
version=$2
sample=$3
python=$4
lines_h=$5
case $launcher in
    /*) ;;
    *) launcher=$PWD/$launcher ;;
esac
# The interpreter settings of the caller's would hide what the launcher
# itself does.
unset PYTHONUNBUFFERED PYTHONSAFEPATH PYTHONSTARTUP PYTHONINSPECT PYTHONWARNINGS PYTHON_LAZY_IMPORTS
tmp=$(mktemp -d) || exit 1
# The cases' folders may have lost their owner's permissions.
trap 'chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
failures=0
n=0
skipped=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

usage='usage: tarnwick IN_ROOT OUT_ROOT'
samples=$(ls "$sample/Annotations" | wc -l)
# The build's module is next to the launcher.
build=$(dirname -- "$launcher")
# --version names the interpreter the launcher runs in: PYTHON.
python_version=$("$python" -c 'import platform, sys
sys.stdout.write(platform.python_version())') || exit 1
interpreter=$("$python" -c 'import sys
sys.stdout.write(sys.executable)') || exit 1
interpreter="Python $python_version, $interpreter"

# What the launcher printed on STREAM ($tmp/NAME.out or .err) must be KIND:
#   help     the help: usage line, both roots, the exit codes
#   usage    the usage line, as a line of its own
#   version  exactly "tarnwick VERSION (Python X.Y.Z, PYTHON)"
#   job      one progress line per sample
#   empty    nothing
#   says:TEXT  exactly the line TEXT
#   ends:TEXT  a traceback, then the line TEXT, the only one of the
#            launcher's ("tarnwick: ...")
#   stops:NAME:TEXT  (stderr) as ends:TEXT, the traceback's entry of the
#            job at its statement kNAME of LINES_H, and both streams but
#            the last line what `PYTHON -u -c 'import tarnwick' ARGS...`
#            prints, run the same way on a copy of the case's folder made
#            after its setup (exiting as the launcher does)
#   -        not checked
# TEXT is expanded after the case's setup: $samples, $work, $python_version,
# and $(listed K) for the K-th annotation the job lists.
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
            [ "$(cat "$file")" = "tarnwick $version ($interpreter)" ] ||
                fail "$label: std$stream is '$(cat "$file")', expected 'tarnwick $version ($interpreter)'"
            ;;
        job)
            lines=$(grep -c ' lowercase$' "$file")
            [ "$lines" -eq "$samples" ] ||
                fail "$label: $lines progress lines on std$stream, expected $samples; got: $(cat "$file")"
            ;;
        empty)
            [ -s "$file" ] && fail "$label: std$stream should be empty, got: $(cat "$file")"
            ;;
        says:*)
            eval "want=\"${kind#says:}\""
            [ "$(cat "$file")" = "$want" ] ||
                fail "$label: std$stream is '$(cat "$file")', expected '$want'"
            ;;
        ends:* | stops:*)
            text=${kind#ends:}
            text=${text#stops:*:}
            eval "want=\"$text\""
            got=$(tail -n 1 "$file")
            [ "$got" = "$want" ] ||
                fail "$label: last line of std$stream is '$got', expected '$want'"
            grep -qxF 'Traceback (most recent call last):' "$file" ||
                fail "$label: no traceback on std$stream: $(cat "$file")"
            ours=$(grep -c '^tarnwick: ' "$file")
            [ "$ours" -eq 1 ] ||
                fail "$label: $ours lines of the launcher's on std$stream, expected 1: $(cat "$file")"
            ;;
    esac
    case $kind in
        stops:*)
            name=${kind#stops:}
            name=${name%%:*}
            line=$(sed -n "s/^  k$name = \([0-9]*\),.*/\1/p" "$lines_h")
            [ -n "$line" ] || fail "$label: $lines_h has no line k$name"
            grep -qF "File \"tarnwick.job\", line $line, in init tarnwick" "$file" ||
                fail "$label: std$stream has no entry of the job at line $line (k$name): $(cat "$file")"
            [ "$rc" -eq "$rc_c" ] || fail "$label: exit $rc, the interpreter's command exits $rc_c"
            cmp -s "$work.c.out" "$work.out" ||
                fail "$label: stdout differs from the interpreter's command's (< command, > launcher):
$(diff "$work.c.out" "$work.out")"
            sed '$d' "$work.err" >"$work.err.job"
            cmp -s "$work.c.err" "$work.err.job" ||
                fail "$label: stderr but its last line differs from the interpreter's command's (< command, > launcher):
$(diff "$work.c.err" "$work.err.job")"
            ;;
    esac
}

# listed K: the K-th (or with K `n` the last) name in in/Annotations of the
# case's folder, in the order the job lists them.
listed() {
    ls -f "$work/in/Annotations" | grep -v '^\.\.\{0,1\}$' |
        if [ "$1" = n ]; then tail -n 1; else sed -n "$1p"; fi
}

# Python for a sitecustomize.py: job_call(), in a function that stands in
# for one the job calls, tells whether the job called it (from the import
# statement on 2.7, from the import system's innermost frame on 3.x) rather
# than the launcher.
job_call='import sys


def job_call():
    code = sys._getframe(2).f_code
    return (code.co_filename == "<string>"
            or code.co_name == "_call_with_frames_removed")
'

# The setups a case runs in its folder before the launcher.
no_annotations() { rm -rf in/Annotations; }
annotations_file() { rm -rf in/Annotations && : >in/Annotations; }
plain_file() { : >file; }
no_images() { rm -rf in/JPEGImages; }
images_file() { rm -rf in/JPEGImages && : >in/JPEGImages; }
# A folder two levels down in the input.
images_sub() { mkdir in/JPEGImages/sub; }
# link, a link to in; alink, a link to in/Annotations; dangling, a link to
# in/new, which is not there.
link_to_in() { ln -s in link; }
link_to_annotations() { ln -s in/Annotations alink; }
dangling_into_in() { ln -s in/new dangling; }
# in, a link to out/in: the input is inside out.
in_inside_out() { mkdir out && mv in out/in && ln -s out/in in; }
# out/link, a link to ../in: under out by its name only.
link_in_out() { mkdir out && ln -s ../in out/link; }
# Folders the job cannot list or search; the case runs where permission
# bits bind (as_ordinary, below).
unlistable_annotations() { as_ordinary && chmod 0311 in/Annotations; }
unsearchable_images() { as_ordinary && chmod 0644 in/JPEGImages; }
# The K-th listed annotation cut short, or its image gone.
broken() { printf '<annotation><name>Dog</name>\n' >"in/Annotations/$(listed "$1")"; }
imageless() { name=$(listed "$1") && rm "in/JPEGImages/${name%.xml}.jpg"; }
# out/JPEGImages, or out/Annotations, a link to nowhere: it does not exist,
# and cannot be made.
dangling_jpeg_out() { mkdir out && ln -s nowhere out/JPEGImages; }
dangling_annotations_out() { mkdir out && ln -s nowhere out/Annotations; }
# out a folder the job cannot write in, empty or holding its JPEGImages; the
# case runs where permission bits bind (as_ordinary, below).
readonly_out() { as_ordinary && mkdir out && chmod 0555 out; }
readonly_out_holding_images() { as_ordinary && mkdir -p out/JPEGImages && chmod 0555 out; }
# The job's os.path.exists fails for the folder NAME of out: a test of the
# output tree that raises (the launcher asks no such thing).
refused_exists() {
    cat >"$work.site/sitecustomize.py" <<SITE
$job_call
import errno, os
real_exists = os.path.exists


def exists(path):
    if job_call() and os.path.basename(path) == '$1':
        raise OSError(errno.EACCES, 'existence refused', path)
    return real_exists(path)


os.path.exists = exists
SITE
}
# The interpreter's startup makes the job's os.listdir refuse (the folder
# is readable: the tests may run as root); the launcher's check of IN lists
# it as ever.
refused_listing() {
    cat >"$work.site/sitecustomize.py" <<SITE
$job_call
import errno, os
real_listdir = os.listdir


def listdir(path):
    if job_call():
        raise OSError(errno.EACCES, 'listing refused', path)
    return real_listdir(path)


os.listdir = listdir
SITE
}
# The job's os.listdir lists two entries that are not names.
odd_listing() {
    cat >"$work.site/sitecustomize.py" <<'SITE'
import os
os.listdir = lambda path: [None, None]
SITE
}
# The job's range(num) yields the positions POSITIONS (Python), then fails:
# the position loop's step fails after them.
positions() {
    cat >"$work.site/sitecustomize.py" <<SITE
import sys
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
real_range = range
POSITIONS = $1


class Positions(object):
    def __init__(self, n):
        self.left = iter(POSITIONS(n) if callable(POSITIONS) else POSITIONS)

    def __iter__(self):
        return self

    def next(self):
        for position in self.left:
            return position
        raise LookupError('no next position')
    __next__ = next


$job_call

def job_range(*args):
    if len(args) == 1 and job_call():
        return Positions(args[0])
    return real_range(*args)


builtins.range = job_range
SITE
}

# Permission bits bind an ordinary user; root passes them by.  As root the
# cases that need them run as nobody, when nobody can run the launcher (its
# interpreter may lie where only root reaches), else as root without the
# capabilities that pass them by.  Where neither can be had they are
# skipped, saying why.  $tmp/bound, which no one may list, tells whether
# the bits bind.
ordinary=
ordinary_skip=
mkdir "$tmp/bound" && chmod 0 "$tmp/bound" || exit 1
binds() {  # binds WORDS...: the launcher runs after WORDS, and the bits bind it
    "$@" "$launcher" --version >/dev/null 2>&1 && ! "$@" ls "$tmp/bound" >/dev/null 2>&1
}
if [ "$(id -u)" -ne 0 ]; then
    binds || ordinary_skip="permission bits do not bind $(id -un) here"
elif ! command -v setpriv >/dev/null 2>&1; then
    ordinary_skip="running as root, with no setpriv to run as an ordinary user"
else
    chmod 0711 "$tmp" || exit 1
    nogroup=$(id -g nobody 2>/dev/null)
    if [ -n "$nogroup" ] && binds setpriv --reuid=nobody --regid="$nogroup" --clear-groups; then
        ordinary="setpriv --reuid=nobody --regid=$nogroup --clear-groups"
    elif binds setpriv --bounding-set=-dac_override,-dac_read_search; then
        ordinary="setpriv --bounding-set=-dac_override,-dac_read_search"
    else
        ordinary_skip="running as root, and neither nobody nor root without CAP_DAC_OVERRIDE runs $launcher with permission bits binding"
    fi
fi
if [ -n "$ordinary" ]; then
    echo "the cases that need permission bits to bind run after: $ordinary"
fi
# as_ordinary: the case runs where permission bits bind, in a folder open
# to whoever runs it, or is skipped.
as_ordinary() {
    if [ -n "$ordinary_skip" ]; then
        echo "$ordinary_skip" >"$work.skip"
        return 0
    fi
    if [ -n "$ordinary" ]; then
        printf '%s\n' $ordinary >>"$work.prefix"
    fi
    chmod -R a+rX . && chmod a+w .
}

# The launcher copied, its first line naming $work.bin/python, a link to
# PYTHON: the interpreter is reached through the link.
linked_interpreter() {
    mkdir "$work.bin" && ln -s "$python" "$work.bin/python" &&
        sed "1s|.*|#!$work.bin/python -u|" "$launcher" >"$work.bin/tarnwick" &&
        chmod +x "$work.bin/tarnwick" && echo "$work.bin/tarnwick" >"$work.launcher"
}

# 3.15's lazy imports for all imports, by the environment or by -X (which
# 2.7 refuses; the other interpreters ignore both).
lazy_env() { echo env && echo PYTHON_LAZY_IMPORTS=all; } >>"$work.prefix"
lazy_option() {
    if "$python" -X lazy_imports=all -c pass 2>/dev/null; then
        printf '%s\n' "$python" -X lazy_imports=all >>"$work.prefix"
    else
        echo "$python refuses -X lazy_imports=all" >"$work.skip"
    fi
}

# start PATH COMMAND...: COMMAND, after the words of $work.prefix (one a
# line) when a setup wrote them, with PATH (when not empty) on the import
# path, and $work.site after it when a setup wrote a sitecustomize.py there.
start() {
    path=$1
    shift
    if [ -f "$work.prefix" ]; then
        saved_ifs=$IFS
        IFS='
'
        set -f
        set -- $(cat "$work.prefix") "$@"
        set +f
        IFS=$saved_ifs
    fi
    if [ -f "$work.site/sitecustomize.py" ]; then
        path=${path:+$path:}$work.site
    fi
    if [ -n "$path" ]; then
        PYTHONPATH=$path "$@"
    else
        "$@"
    fi
}

# launch ARGS...: the launcher with ARGS, or the copy of it a setup named in
# $work.launcher.
launch() {
    if [ -f "$work.launcher" ]; then
        start "" "$(cat "$work.launcher")" "$@"
    else
        start "" "$launcher" "$@"
    fi
}

# command_c ARGS...: the interpreter's own command, the build's module first
# on its path.
command_c() {
    start "$build" "$python" -u -c 'import tarnwick' "$@"
}

# tree: every entry of the case's folder with its type, size and mtime
# (links not followed), by which a case that must touch nothing tells that
# nothing was made, removed, rewritten or written into.
tree() {
    (cd "$work" && find . -printf '%p %y %s %T@\n' 2>/dev/null | LC_ALL=C sort)
}

# case RC STDOUT STDERR OUTPUT SETUP ARGS...: runs the launcher with ARGS in
# a fresh folder, after SETUP (`-`: none; else steps joined by `+`, each
# `NAME` or `NAME:ARG`, a call of the function NAME in that folder).
# OUTPUT is the output root the job must have filled, `part` when the job
# fails (not checked), or `-` when the launcher must touch nothing at all:
# no entry of the folder made, removed or changed in size or mtime.
# A setup may write $work.site/sitecustomize.py for the interpreter's
# startup to run, $work.prefix for the words that start the launcher,
# $work.launcher for the launcher to run instead, or $work.skip for the
# reason the case cannot run here.
case_() {
    rc_want=$1 out_kind=$2 err_kind=$3 output=$4 setup=$5
    shift 5
    n=$((n + 1))
    label="tarnwick $*"
    work=$tmp/case$n
    mkdir "$work" "$work.site" || exit 1
    for copy in in - -x --help; do
        cp -R "$sample" "$work/$copy" || exit 1
    done
    if [ "$setup" != - ]; then
        label="$label (after $setup)"
        steps=$setup
        while [ -n "$steps" ]; do
            step=${steps%%+*}
            case $steps in
                *+*) steps=${steps#*+} ;;
                *) steps= ;;
            esac
            case $step in
                *:*) (cd "$work" && "${step%%:*}" "${step#*:}") ;;
                *) (cd "$work" && "$step") ;;
            esac || { fail "$label: the setup failed"; return; }
        done
    fi
    if [ -f "$work.skip" ]; then
        echo "SKIP: $label: $(cat "$work.skip")"
        skipped=$((skipped + 1))
        return
    fi
    # (A folder its owner cannot list stays unlisted, before and after.)
    case $err_kind in
        stops:*)
            cp -a "$work" "$work.c" || exit 1
            (cd "$work.c" && command_c "$@" >"$work.c.out" 2>"$work.c.err" </dev/null)
            rc_c=$?
            ;;
    esac
    tree >"$work.before"
    (cd "$work" && launch "$@" >"$work.out" 2>"$work.err" </dev/null)
    rc=$?
    [ "$rc" -eq "$rc_want" ] || fail "$label: exit $rc, expected $rc_want; stderr: $(cat "$work.err")"
    check_stream "$label" out "$out_kind"
    check_stream "$label" err "$err_kind"
    if [ "$output" = part ]; then
        :
    elif [ "$output" = "-" ]; then
        tree >"$work.after"
        cmp -s "$work.before" "$work.after" ||
            fail "$label: touched files (< expected, > actual): $(diff "$work.before" "$work.after" | grep '^[<>]' | tr '\n' ' ')"
    else
        for folder in Annotations JPEGImages; do
            got=$(ls "$work/$output/$folder" 2>/dev/null | wc -l)
            [ "$got" -eq "$samples" ] ||
                fail "$label: $output/$folder holds $got files, expected $samples"
        done
    fi
}

#     exit stdout  stderr  output  setup  arguments
case_ 0    help    empty   -       -      --help
case_ 0    help    empty   -       -      -h
case_ 0    help    empty   -       -      in out --help
case_ 0    help    empty   -       -      in -h out
case_ 0    help    empty   -       -      --help --version
case_ 0    version empty   -       -      --version
case_ 0    version empty   -       -      in out --version
# Through a link, --version names the interpreter as the link does
# (sys.executable): a venv's python is such a link.
case_ 0    'says:tarnwick $version (Python $python_version, $work.bin/python)' empty - linked_interpreter --version
case_ 2    empty   usage   -       -
case_ 2    empty   usage   -       -      in
case_ 2    empty   usage   -       -      in out extra
case_ 2    empty   usage   -       -      --
case_ 2    empty   usage   -       -      -- in
case_ 2    empty   usage   -       -      -x out
case_ 2    empty   usage   -       -      in out -x
case_ 2    empty   usage   -       -      in -x out
case_ 2    empty   usage   -       -      --bogus in out
case_ 2    empty   usage   -       -      in out --helpme
case_ 2    empty   usage   -       -      --help -x
case_ 2    empty   usage   -       -      -x --help
case_ 2    empty   usage   -       -      -x -- in out
# --check takes one root and reads it only: nothing is touched, whatever it
# finds (its output is compared with the job's in test_check_mode).
case_ 2    empty   'says:usage: tarnwick --check IN_ROOT' - - --check
case_ 2    empty   'says:usage: tarnwick --check IN_ROOT' - - --check in out
case_ 2    empty   'says:usage: tarnwick --check IN_ROOT' - - in --check -- out
case_ 2    empty   usage   -       -      --check --shard 1/2 in
case_ 0    -       empty   -       -      --check in
case_ 0    -       empty   -       -      in --check
case_ 0    -       empty   -       -      --check -j 2 in
case_ 0    -       empty   -       -      --check -- -x
case_ 1    -       empty   -       broken:2 --check in
case_ 0    job     -       out     -      in out
case_ 0    job     -       out     -      -- in out
case_ 0    job     -       out     -      in -- out
case_ 0    job     -       out     -      -- -x out
case_ 0    job     -       out     -      -- --help out
case_ 0    job     -       --      -      in -- --
case_ 0    job     -       -x      -      -- in -x
case_ 0    job     -       out     -      - out

# Lazy imports for all (3.15) do not make the launcher's import lazy: the
# job runs, and a failed one still gets its line.
case_ 0    job     -       out     lazy_env    in out
case_ 0    job     -       out     lazy_option in out
case_ 1    -       'ends:tarnwick: stopped at sample 2/$samples, in/Annotations/$(listed 2)' part lazy_env+broken:2 in out
case_ 1    -       'ends:tarnwick: stopped at sample 2/$samples, in/Annotations/$(listed 2)' part lazy_option+broken:2 in out

# IN_ROOT must be a folder holding an Annotations folder: otherwise one line
# names the path, and nothing is made.
case_ 2    empty   'says:tarnwick: nowhere: no such folder' - - nowhere out
case_ 2    empty   'says:tarnwick: nowhere: no such folder' - - -- nowhere out
case_ 2    empty   'says:tarnwick: file: not a folder' - plain_file file out
case_ 2    empty   'says:tarnwick: file/x: no such folder' - plain_file file/x out
case_ 2    empty   'says:tarnwick: in/Annotations: no such folder' - no_annotations in out
case_ 2    empty   'says:tarnwick: in/Annotations: not a folder' - annotations_file in out
# ... and the job must be able to list it, and to search JPEGImages (without
# it, the job would make OUT and half a sample).
case_ 2    empty   'says:tarnwick: in/Annotations: permission denied' - unlistable_annotations in out
case_ 2    empty   'says:tarnwick: in/JPEGImages: permission denied' - unsearchable_images in out
case_ 2    empty   'says:tarnwick: in/JPEGImages: not a folder' - images_file in out
case_ 2    empty   'says:tarnwick: in/JPEGImages: no such folder' - no_images in out

# OUT_ROOT, where the job would make it, must not be IN_ROOT, be inside it or
# hold it, however the paths spell it: one line names both roots, and
# nothing is made or changed.
case_ 2    empty   'says:tarnwick: in: output is the input in' - - in in
case_ 2    empty   'says:tarnwick: ./in/: output is the input in' - - in ./in/
case_ 2    empty   'says:tarnwick: in/Annotations/..: output is the input in' - - in in/Annotations/..
case_ 2    empty   'says:tarnwick: in/Annotations: output is inside the input in' - - in in/Annotations
case_ 2    empty   'says:tarnwick: in/JPEGImages/sub: output is inside the input in' - images_sub in in/JPEGImages/sub
case_ 2    empty   'says:tarnwick: .: output holds the input in' - - in .
case_ 2    empty   'says:tarnwick: link: output is the input in' - link_to_in in link
case_ 2    empty   'says:tarnwick: out: output holds the input in' - in_inside_out in out
# An OUT_ROOT not there yet: where it would be made, through its links, with
# a ".." after a link (its target's parent), and past a ".." after a folder
# still to make.
case_ 2    empty   'says:tarnwick: in/new: output is inside the input in' - - in in/new
case_ 2    empty   'says:tarnwick: in/new/..: output is the input in' - - in in/new/..
case_ 2    empty   'says:tarnwick: link/new/deeper: output is inside the input in' - link_to_in in link/new/deeper
case_ 2    empty   'says:tarnwick: alink/../new: output is inside the input in' - link_to_annotations in alink/../new
case_ 2    empty   'says:tarnwick: new/../alink/../x: output is inside the input in' - link_to_annotations in new/../alink/../x
case_ 2    empty   'says:tarnwick: dangling/x: output is inside the input in' - dangling_into_in in dangling/x
# Near misses run: a sibling whose name starts with IN_ROOT's, or is the
# start of it, or differs in case only (another folder where case counts),
# and a link under OUT_ROOT that leads out of it.
case_ 0    job     -       in2     -      in in2
case_ 0    job     -       In      -      in In
case_ 0    job     -       ./-     -      -- -x ./-
case_ 0    job     -       out     link_in_out out/link out

# A failed job: after the traceback, a line names where it stopped.
case_ 1    -       'ends:tarnwick: stopped at sample 1/$samples, in/Annotations/$(listed 1)' part broken:1 in out
case_ 1    -       'ends:tarnwick: stopped at sample 2/$samples, in/Annotations/$(listed 2)' part broken:2 in out
case_ 1    -       'ends:tarnwick: stopped at sample $samples/$samples, in/Annotations/$(listed n)' part broken:n in out
case_ 1    -       'ends:tarnwick: stopped at sample 2/$samples, in/Annotations/$(listed 2)' part imageless:2 in out
case_ 1    -       'ends:tarnwick: stopped at sample $samples/$samples, in/Annotations/$(listed n)' part imageless:n in out
case_ 1    -       'ends:tarnwick: stopped at the output tree, file/out' part plain_file in file/out
case_ 1    -       'ends:tarnwick: stopped at the output tree, out/JPEGImages' part dangling_jpeg_out in out
# Each statement of the output tree's two folders failing, the folder it is
# about named, as the interpreter's command fails.
case_ 1    -       'stops:MakeJpgOutDir:tarnwick: stopped at the output tree, file/JPEGImages' part plain_file in file
case_ 1    -       'stops:TestJpgOutDir:tarnwick: stopped at the output tree, out/JPEGImages' part refused_exists:JPEGImages in out
case_ 1    -       'stops:MakeJpgOutDir:tarnwick: stopped at the output tree, out/JPEGImages' part readonly_out in out
case_ 1    -       'stops:TestXmlOutDir:tarnwick: stopped at the output tree, out/Annotations' part refused_exists:Annotations in out
case_ 1    -       'stops:MakeXmlOutDir:tarnwick: stopped at the output tree, out/Annotations' part dangling_annotations_out in out
case_ 1    -       'stops:MakeXmlOutDir:tarnwick: stopped at the output tree, out/Annotations' part readonly_out_holding_images in out
case_ 1    -       'ends:tarnwick: stopped at the listing of in/Annotations' part refused_listing in out
case_ 1    -       'ends:tarnwick: stopped at the listing of -x/Annotations' part refused_listing -- -x out
case_ 1    -       'ends:tarnwick: stopped before sample 1/$samples, in/Annotations/$(listed 1)' part 'positions:[]' in out
case_ 1    -       'ends:tarnwick: stopped before sample 3/$samples, in/Annotations/$(listed 3)' part 'positions:[0, 1]' in out
case_ 1    -       'ends:tarnwick: stopped after the last sample, $samples/$samples' part positions:real_range in out
case_ 1    -       'ends:tarnwick: stopped at a sample' part "positions:['x']" in out
case_ 1    -       'ends:tarnwick: stopped at a sample' part 'positions:[10 ** 6]' in out
case_ 1    -       'ends:tarnwick: stopped at sample 1/2' part odd_listing in out

# An unknown option is named on stderr.
work=$tmp/named
"$launcher" in out -q >"$work.out" 2>"$work.err" </dev/null
grep -qF -- '-q' "$work.err" || fail "tarnwick in out -q: stderr does not name -q: $(cat "$work.err")"

# The first line names PYTHON with -u.
first=$(head -n 1 "$launcher")
[ "$first" = "#!$python -u" ] || fail "first line of $launcher is '$first', expected '#!$python -u'"

# same LABEL WORK LAST COMMAND...: COMMAND, run in WORK on `in out`, prints
# (stdout and stderr in one file, as they are written) and exits as the
# interpreter's own command does on the same input, the build's module first
# on its path; then, unless LAST is empty, it prints the line LAST.
same() {
    what=$1 dir=$2 last_want=$3
    shift 3
    rm -rf "$dir/out"
    (cd "$dir" && PYTHONPATH=$build "$python" -u -c 'import tarnwick' in out >"$dir/want" 2>&1 </dev/null)
    want_rc=$?
    rm -rf "$dir/out"
    (cd "$dir" && "$@" in out >"$dir/got" 2>&1 </dev/null)
    got_rc=$?
    [ "$got_rc" -eq "$want_rc" ] || fail "$what: exit $got_rc, the interpreter's command exits $want_rc"
    cp "$dir/got" "$dir/got.job"
    if [ -n "$last_want" ]; then
        last_got=$(tail -n 1 "$dir/got")
        [ "$last_got" = "$last_want" ] || fail "$what: last line is '$last_got', expected '$last_want'"
        sed '$d' "$dir/got" >"$dir/got.job"
    fi
    cmp -s "$dir/want" "$dir/got.job" ||
        fail "$what: output differs from the interpreter's command (< command, > launcher${last_want:+, but its last line}):
$(diff "$dir/want" "$dir/got.job")"
}

# A finished job, and one that fails at its last sample (in the order the
# job lists them): the progress lines come before the traceback, which has
# no entry of the launcher's.
work=$tmp/same
mkdir "$work" && cp -R "$sample" "$work/in" || exit 1
same "tarnwick in out" "$work" "" "$launcher"
last=$(ls -f "$work/in/Annotations" | grep -v '^\.\.\{0,1\}$' | tail -n 1)
printf '<annotation><name>Dog</name>\n' >"$work/in/Annotations/$last"
stop="tarnwick: stopped at sample $samples/$samples, in/Annotations/$last"
same "tarnwick in out (failing at $last)" "$work" "$stop" "$launcher"
grep -q '^Traceback' "$work/got" || fail "tarnwick in out (failing at $last): no traceback: $(cat "$work/got")"
[ "$(grep -c ' lowercase$' "$work/got")" -eq $((samples - 1)) ] ||
    fail "tarnwick in out (failing at $last): expected $((samples - 1)) progress lines: $(cat "$work/got")"
grep -qF "$(basename -- "$launcher")\"" "$work/got" && fail "tarnwick in out: the traceback shows the launcher: $(cat "$work/got")"
# The same with lazy imports for all, against the command without them.
same "PYTHON_LAZY_IMPORTS=all tarnwick in out (failing at $last)" "$work" "$stop" \
    env PYTHON_LAZY_IMPORTS=all "$launcher"

# A tarnwick.py in the current folder comes first for both, as `-c` puts
# that folder first on the import path; it shows what the import sees, and
# a line that is not finished when the traceback comes.  Its traceback has
# no entry of the job's: the launcher adds no line.
probe=$tmp/probe
mkdir "$probe" && mkdir -p "$probe/in/Annotations" "$probe/in/JPEGImages" || exit 1
cat >"$probe/tarnwick.py" <<'PROBE'
import sys
sys.stdout.write('argv %r\npath %r\n__main__ %r\n'
                 % (sys.argv, sys.path, sorted(vars(sys.modules['__main__']))))
sys.stdout.write('unfinished ')
sys.stderr.write('error line\n')
raise RuntimeError('probe')
PROBE
same "tarnwick in out (tarnwick.py in the current folder)" "$probe" "" "$launcher"

# Started without -u (as an installer's rewritten first line starts it),
# Python 3 still writes each line as it comes; 2.7 cannot.
if "$python" -c 'import sys; sys.exit(sys.version_info[0] < 3)'; then
    same "$python tarnwick in out (failing at $last)" "$work" "$stop" "$python" "$launcher"
    same "$python tarnwick in out (tarnwick.py in the current folder)" "$probe" "" "$python" "$launcher"
    same "$python -X lazy_imports=all tarnwick in out (failing at $last)" "$work" "$stop" \
        "$python" -X lazy_imports=all "$launcher"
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
if [ "$skipped" -ne 0 ]; then
    echo "launcher: ok ($n cases, $skipped skipped)"
else
    echo "launcher: ok ($n cases)"
fi
