# The command line: its options and roots, --help and --version.

import os
import sys
import time

from settings import VERSION
from streams import shown, write

USAGE = 'usage: tarnwick IN_ROOT OUT_ROOT'
CHECK_USAGE = 'usage: tarnwick --check IN_ROOT'
LINK_CHECK_USAGE = 'usage: tarnwick --check --link-images IN_ROOT OUT_ROOT'
SUMMARIZE_USAGE = 'usage: tarnwick --summarize REPORT...'
HELP = (USAGE + '\n' + CHECK_USAGE.replace('usage:', '      ') + '\n'
        + SUMMARIZE_USAGE.replace('usage:', '      ')) + '''

Copy the object-detection dataset in IN_ROOT to OUT_ROOT, lowercasing the
text of every <name> element of its annotations. One progress line is
printed per sample; on a terminal, one status line instead.

  IN_ROOT   the input dataset: IN_ROOT/Annotations/<id>.xml and
            IN_ROOT/JPEGImages/<id>.jpg
  OUT_ROOT  where the copy goes, in the same layout; its two folders are
            created when missing

options:
  --check           read IN_ROOT only: one line for each sample a run would
                    stop at on the input side, in the job's order, then the
                    labels it would write with their spellings; nothing is
                    written (with --jobs N, in N processes, the same lines;
                    with --shard K/N, the part a --shard K/N run converts,
                    k/n counting in it as that run counts)
  -j N, --jobs N    convert with N worker processes, each on a part of the
                    listing sorted by name; 0: one per CPU this process may
                    use that the machine's load average leaves idle, but
                    at least half of them; 1 (the default): the job alone,
                    in its own order
  --shard K/N       convert only part K of N (1 <= K <= N) of the listing
                    sorted by name, e.g. one task of a job array over a
                    shared file system; the N parts together are the whole
  -k, --keep-going  after a failing sample go on with the ones after it,
                    and list every failed sample at the end
  --link-images     hard-link each image into OUT_ROOT instead of copying
                    it (IN_ROOT's images and OUT_ROOT on one file system,
                    else exit 2): no space taken for them, but OUT_ROOT's
                    image and IN_ROOT's are one file, so editing either in
                    place edits both; the annotations are written as ever
                    (--check --link-images IN_ROOT OUT_ROOT: also checks
                    the file system)
  --skip-strays     leave out the entries of IN_ROOT/Annotations that cannot
                    be annotations (folders, named pipes, sockets, dangling
                    links, names not ending in exactly .xml: README.md,
                    .DS_Store, A.XML) and list them at the end, each with
                    its reason; a skipped entry is no failure (--check:
                    checks the others, and lists them)
  -v, --verbose     one progress line per sample on a terminal too, instead
                    of the status line
  -q, --quiet       no progress line and no status line, anywhere: only the
                    problems and the summary
  --report FILE     write a JSON report of the run or the check into FILE,
                    whole, also after an interrupt (docs/report.md); - for
                    stdout, which then holds the report alone
  --summarize REPORT...
                    read the --report files of the shards of one run (or
                    one check) and print the whole run's failed, skipped
                    and removed samples, k counting in the whole sorted
                    listing, and its summary; its time is the longest
                    shard's; with --report, one report of them all
  -h, --help        show this help and exit
  --version         show the version and exit
  --                end of options: the next two arguments (one with
                    --check) are the roots

With --jobs or --shard the progress lines come in the order the samples
finish, k counting them; n is the number of samples this run converts.
When stdout is a terminal, one status line rewritten in place stands for
them: k/n, the percentage, the rate, the time left and the failures so far.
Every run ends with a summary on stderr: the samples converted and failed,
the time taken, the rate, and OUT_ROOT.  Give every shard of one dataset
the same options: --skip-strays changes the listing that the N parts are
cut from.  --summarize exits 1 when a sample failed or a shard did not
complete, and 2 when a report is missing, unreadable, not tarnwick's, of
another version, of another dataset or options, given twice, or when a
shard has no report.

exit status:
  0    the job finished (--check: a run would finish, unless writing fails)
  1    the job failed; the interpreter printed the traceback, and a line
       after it tells where the job stopped, then the summary (--check: a
       run would stop, at the first sample listed); or a limit (open files,
       processes, memory) kept --jobs from starting its processes, as a
       line names it
  2    wrong arguments, or IN_ROOT is not a folder holding an Annotations
       folder that can be listed and a JPEGImages folder that can be
       searched, or OUT_ROOT is IN_ROOT, is inside it or holds it, through
       links too, or OUT_ROOT's Annotations or JPEGImages folder or an
       entry in one is a link into IN_ROOT, or a file the job would write
       there is a link (to anywhere) or a hard link of a file of IN_ROOT
       (with --link-images an output image may be its own input image),
       or, with --link-images, OUT_ROOT is on another file system than
       IN_ROOT/JPEGImages, or the --report file cannot be made (nothing was touched)
  126, 127  the interpreter tarnwick was built for is missing: the shell
       cannot start tarnwick (bash 5.3 exits 126, "bad interpreter"; older
       bash and dash exit 127, "not found")
'''

class Options(object):
    """What the command line asks for: the two roots (one for --check; the
    report files for --summarize),
    the number of worker processes (1: the serial run), the shard (None,
    or (K, N)), whether to go on after a failing sample, whether only
    to check IN, whether to leave the strays of IN's listing out, and
    whether to hard-link the images instead of copying them; how
    much progress to show (verbose, quiet); the file of the JSON report
    (None: none, '-': stdout); and when the command started, which the
    run's time counts from."""

    def __init__(self):
        self.roots = []
        self.check = False
        self.jobs = 1
        self.shard = None
        self.keep_going = False
        self.skip_strays = False
        self.link_images = False
        self.verbose = False
        self.quiet = False
        self.report = None
        self.summarize = False
        self.started = time.time()


def parse(args):
    """The options of the command line; exits for --help, --version or an
    error.

    Options may come anywhere before "--".  Anything there that starts with
    "-" (but "-" alone) and is not one of ours, or one of ours with a bad
    value, is refused, wherever it is, rather than taken for a root;
    otherwise the first of --help and --version decides."""
    option = None
    jobs_given = False
    options = Options()
    args = list(args)
    while args:
        arg = args.pop(0)
        if arg == '--':
            options.roots.extend(args)
            break
        name, value = option_value(arg)
        if arg in ('-h', '--help', '--version'):
            option = option or arg
        elif arg in ('-k', '--keep-going'):
            options.keep_going = True
        elif arg in ('-v', '--verbose'):
            options.verbose = True
        elif arg in ('-q', '--quiet'):
            options.quiet = True
        elif arg == '--check':
            options.check = True
        elif arg == '--skip-strays':
            options.skip_strays = True
        elif arg == '--summarize':
            options.summarize = True
        elif arg == '--link-images':
            options.link_images = True
        elif name in ('--jobs', '--shard', '--report'):
            if value is None:
                if not args:
                    usage_error('option %s needs a value' % arg)
                value = args.pop(0)
            if name == '--jobs':
                options.jobs = jobs_value(value)
                jobs_given = True
            elif name == '--report':
                if not value:
                    usage_error('--report needs a file name (- for stdout)')
                options.report = value
            else:
                options.shard = shard_value(value)
        elif arg.startswith('-') and arg != '-':
            usage_error('unknown option %s' % arg)
        else:
            options.roots.append(arg)
    if option in ('-h', '--help'):
        write(sys.stdout, HELP)
        sys.exit(0)
    if option == '--version':
        write(sys.stdout, version_line())
        sys.exit(0)
    if options.verbose and options.quiet:
        usage_error('--verbose and --quiet ask for opposite things: give one')
    if options.summarize:
        # It reads reports only: what decides a run is in them.
        for given, text in ((options.check, '--check'), (jobs_given, '--jobs'),
                            (options.shard, '--shard'), (options.keep_going, '--keep-going'),
                            (options.skip_strays, '--skip-strays'),
                            (options.link_images, '--link-images')):
            if given:
                usage_error('--summarize takes no %s: the reports tell how the run went' % text)
        if not options.roots:
            write(sys.stderr, SUMMARIZE_USAGE + '\n')
            sys.exit(2)
        return options
    # --check --link-images also looks at where OUT would be.
    if len(options.roots) != (1 if options.check and not options.link_images else 2):
        usage = USAGE
        if options.check:
            usage = LINK_CHECK_USAGE if options.link_images else CHECK_USAGE
        write(sys.stderr, usage + '\n')
        sys.exit(2)
    return options


def option_value(arg):
    """(NAME, VALUE) for an option that takes a value: "--jobs=3",
    "-j3" (VALUE given), "--jobs", "-j" (VALUE None); else (None, None)."""
    for name, short in (('--jobs', '-j'), ('--shard', None), ('--report', None)):
        if arg == name or arg == short:
            return name, None
        if arg.startswith(name + '='):
            return name, arg[len(name) + 1:]
        if short and arg.startswith(short):
            return name, arg[len(short):]
    return None, None


def whole_number(text):
    """text as a whole number written in the digits 0-9, else None.  Read
    in pieces: int() refuses more than 4300 digits on 3.11+, and takes time
    quadratic in their number before that."""
    if not text or not all(c in '0123456789' for c in text):
        return None
    value = 0
    for start in range(0, len(text), 1000):
        piece = text[start:start + 1000]
        value = value * 10 ** len(piece) + int(piece)
    return value


def jobs_value(text):
    """The number of workers --jobs asks for: 0 is auto_jobs().  No
    listing is longer than sys.maxsize, and a run starts at most one
    worker per sample, so a larger count asks for no more."""
    jobs = whole_number(text)
    if jobs is None:
        usage_error('--jobs %s: not a number of jobs (0 or more)' % shown(text))
    return min(jobs, sys.maxsize) or auto_jobs(usable_cpus(), load_average())


def auto_jobs(cpus, load):
    """The workers of --jobs 0 on a process that may use cpus CPUs while
    the machine's 1-minute load average is load: the CPUs the rest of the
    machine leaves idle, but at least half of them.  A worker more than the
    idle CPUs waits for one, and a split run ends with its slowest worker:
    on 15 CPUs at a load of 8 to 13, 14 workers took longer than 8.  Below
    half, a run would give up the share of a busy machine that its workers
    get as other tasks do (docs/performance.md)."""
    idle = cpus - int(load + 0.5)
    return max(1, min(cpus, max((cpus + 1) // 2, idle)))


def load_average():
    """The 1-minute load average, 0.0 where the system does not tell."""
    try:
        return os.getloadavg()[0]
    except (AttributeError, OSError):
        return 0.0


def shard_value(text):
    """(K, N) of --shard K/N, 1 <= K <= N.  N may be any size: beyond the
    number of samples most parts are empty, each of the others holds one."""
    parts = text.split('/')
    if len(parts) == 2:
        k, n = whole_number(parts[0]), whole_number(parts[1])
        if k is not None and n is not None and 1 <= k <= n:
            return k, n
    usage_error('--shard %s: not K/N with 1 <= K <= N' % shown(text))


def usable_cpus():
    """The CPUs this process may run on: its affinity where the interpreter
    tells it (3.x), else the mask the kernel shows (2.7 on Linux), else
    the CPUs online."""
    affinity = getattr(os, 'sched_getaffinity', None)
    if affinity is not None:
        return len(affinity(0)) or 1
    try:
        with open('/proc/self/status') as status:
            for line in status:
                if line.startswith('Cpus_allowed:'):
                    mask = int(line.split(':', 1)[1].replace(',', ''), 16)
                    return bin(mask).count('1') or 1
    except (IOError, OSError, ValueError):
        pass
    try:
        return max(1, os.sysconf('SC_NPROCESSORS_ONLN'))
    except (AttributeError, OSError, ValueError):
        return 1


def usage_error(message):
    """Exits 2 with 'tarnwick: MESSAGE' and the usage line."""
    write(sys.stderr, 'tarnwick: %s\n%s\n' % (message, USAGE))
    sys.exit(2)


def version_line():
    """tarnwick VERSION (Python X.Y.Z, INTERPRETER): the interpreter the
    job runs in, as sys.executable names it; a link to it (a venv's python)
    is named as it is, not resolved."""
    python = 'Python ' + sys.version.split()[0]
    if sys.executable:
        python += ', ' + sys.executable
    return 'tarnwick %s (%s)\n' % (VERSION, python)
