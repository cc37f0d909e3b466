"""The command's counts and the limits of the system, against the serial
run of the same dataset.

Counts: --jobs and --shard values of any size, or that cannot be a count.
Each run gives exit 2 having made nothing, or a run whose tree is the
serial run's (of the samples its shard holds).  Every run is under a limit
of address space and of CPU time, so that a launcher that sizes something
by the asked count fails its row instead of taking the machine.

Limits: open files (RLIMIT_NOFILE) and processes (RLIMIT_NPROC) too low for
the workers asked for: one "tarnwick:" line naming the limit, exit 1, no
traceback, no process of the run left; under the same limits a serial run
(and a split run that fits) still converts the whole dataset.

TARNWICK_LAUNCHER is the build's launcher.  Every case works in a folder of
its own.
"""

import errno
import os
import pwd
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import uuid

from support.launcher_modules import launcher_module
from support.summary import without_summary
from support.trees import snapshot
from test_split_runs import processes_of as marked_processes

LAUNCHER = os.environ['TARNWICK_LAUNCHER']
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'sample')
# Every process of a run carries it in its environment: /proc finds them.
MARKER = 'TARNWICK_LIMITS_TEST_RUN'
# Not a timing of the run: how long a case waits before it calls the run
# hung, kills its processes and fails.
HUNG_AFTER = 120
# Of every run: a correct one needs a small part of each.
MEMORY = 2 << 30
CPU_SECONDS = 10
PROGRESS = re.compile(rb'^(\d+)/(\d+) (\S+) +lowercase$')


def big(lead, zeros):
    """(digits, value) of lead followed by zeros 0s: the value is made
    without converting the digits, which 3.11+ refuses beyond 4300."""
    return lead + '0' * zeros, int(lead) * 10 ** zeros


# 5000 digits each.
HUGE, HUGE_VALUE = big('1', 4999)
HALF, HALF_VALUE = big('5', 4998)
TWICE = big('2', 4999)[0]


def make_dataset(root, count, fifos=False):
    """root/Annotations and root/JPEGImages holding count samples s001...,
    made of the sample's files in turn; with fifos, every annotation a
    FIFO, which holds a process that opens it for ever."""
    names = sorted(os.listdir(os.path.join(SAMPLE, 'Annotations')))
    for folder in ('Annotations', 'JPEGImages'):
        os.makedirs(os.path.join(root, folder))
    for index in range(count):
        source = names[index % len(names)][:-len('.xml')]
        name = 's%03d' % (index + 1)
        if fifos:
            os.mkfifo(os.path.join(root, 'Annotations', name + '.xml'))
        else:
            shutil.copy(os.path.join(SAMPLE, 'Annotations', source + '.xml'),
                        os.path.join(root, 'Annotations', name + '.xml'))
        shutil.copy(os.path.join(SAMPLE, 'JPEGImages', source + '.jpg'),
                    os.path.join(root, 'JPEGImages', name + '.jpg'))
    return ['s%03d' % (index + 1) for index in range(count)]


def limiting(limits):
    """A preexec function setting each (RLIMIT_..., soft) of limits, hard
    limits left as they are, and SIGINT as a shell's job gets it."""
    def apply():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for kind, soft in limits:
            hard = resource.getrlimit(kind)[1]
            if hard != resource.RLIM_INFINITY:
                soft = min(soft, hard)
            resource.setrlimit(kind, (soft, hard))
    return apply


def processes_of(marker):
    return marked_processes(marker, MARKER)


def how_ended(rc):
    """For a status that is a signal, which one, naming the limits'."""
    if rc >= 0:
        return ''
    if -rc == signal.SIGXCPU:
        return ' (killed by SIGXCPU: over the limit of %d s of CPU time)' % CPU_SECONDS
    return ' (killed by signal %d)' % -rc


def kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def uids_running():
    """The real uids of the processes there are."""
    uids = set()
    for pid in os.listdir('/proc'):
        try:
            with open('/proc/%s/status' % pid) as status:
                for line in status:
                    if line.startswith('Uid:'):
                        uids.add(int(line.split()[1]))
        except (IOError, OSError, ValueError):
            pass
    return uids


def own_processes():
    """How many processes (threads count too) run under this real uid."""
    uid = os.getuid()
    count = 0
    for pid in os.listdir('/proc'):
        try:
            with open('/proc/%s/status' % pid) as status:
                fields = dict(line.split(':', 1) for line in status if ':' in line)
            if int(fields['Uid'].split()[0]) == uid:
                count += int(fields['Threads'])
        except (IOError, OSError, ValueError, KeyError):
            pass
    return count


# Exits 3 when a fork is refused for the process limit, 0 when it succeeds.
FORK_PROBE = '''
import errno, os
try:
    pid = os.fork()
except OSError as error:
    raise SystemExit(3 if error.errno == errno.EAGAIN else 4)
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
'''


def process_limit():
    """(prefix, ROOM, None): a command prefix under which RLIMIT_NPROC
    binds, and the limit that leaves room for the launcher and three more
    processes; or (None, None, why not)."""
    if os.geteuid() == 0:
        # The kernel counts processes by real uid and lets uid 0, and
        # CAP_SYS_RESOURCE or CAP_SYS_ADMIN, pass the limit.  A real uid no
        # process has, so that nothing else counts; the effective uid stays
        # 0, so that the interpreter (pyenv's is under /root, which only
        # uid 0 enters) and the case folders stay reachable.
        if not shutil.which('setpriv'):
            return None, None, 'root, and no setpriv to run as another real uid'
        taken = uids_running()
        uid = random.randrange(1 << 20, 1 << 30)
        while uid in taken or known_user(uid):
            uid = random.randrange(1 << 20, 1 << 30)
        prefix = ['setpriv', '--ruid=%d' % uid, '--bounding-set=-sys_resource,-sys_admin', '--']
        base = 1
    else:
        prefix = []
        base = own_processes()
    probe = subprocess.run(prefix + [sys.executable, '-c', FORK_PROBE],
                           preexec_fn=limiting([(resource.RLIMIT_NPROC, base)]),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if probe.returncode != 3:
        return None, None, ('a fork under RLIMIT_NPROC %d with %s was not refused (exit %d: %r)'
                            % (base, prefix or 'no prefix', probe.returncode, probe.stdout))
    return prefix, base + 3, None


def known_user(uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


class LimitCase(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnwick-limits-')
        self.addCleanup(shutil.rmtree, self.work, True)

    def folder(self, name, count, fifos=False):
        """A case folder holding the dataset `in` of count samples; their
        names."""
        path = os.path.join(self.work, name)
        return path, make_dataset(os.path.join(path, 'in'), count, fifos)

    def launch(self, label, args, cwd, limits=(), prefix=()):
        """(status, stdout, stderr, left) of the launcher with args in cwd,
        under limits and the memory and CPU limits of every run; left are
        the processes of the run still there once the launcher has ended
        (killed then).  Its output goes to files, not pipes, which a
        process left behind would hold open."""
        marker = uuid.uuid4().hex
        env = dict(os.environ)
        env[MARKER] = marker
        limits = [(resource.RLIMIT_AS, MEMORY), (resource.RLIMIT_CPU, CPU_SECONDS)] + list(limits)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(list(prefix) + [LAUNCHER] + list(args), cwd=cwd, env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       preexec_fn=limiting(limits))
            try:
                process.wait(timeout=HUNG_AFTER)
            except subprocess.TimeoutExpired:
                kill(processes_of(marker) + [process.pid])
                process.wait()
                self.fail('%s: still waiting after %d s: hung' % (label, HUNG_AFTER))
            left = processes_of(marker)
            kill(left)
            out.seek(0)
            err.seek(0)
            return process.returncode, out.read(), without_summary(err.read()), left

    def assertRan(self, label, got, want_tree, tree, names):
        """A run that finished: exit 0, nothing on stderr, want_tree
        written, one whole progress line per sample of names, k 1..n, no
        process left."""
        rc, out, err, left = got
        self.assertEqual((rc, err.decode(errors='replace')), (0, ''),
                         '%s: exit status and stderr%s' % (label, how_ended(rc)))
        self.assertEqual(left, [], '%s: processes of the run left after it' % label)
        if want_tree != tree:
            self.fail('%s: tree differs from the serial run\'s: missing %s, extra %s, differing %s'
                      % (label, sorted(set(want_tree) - set(tree)), sorted(set(tree) - set(want_tree)),
                         sorted(p for p in set(want_tree) & set(tree) if want_tree[p] != tree[p])))
        lines = [PROGRESS.match(line) for line in out.split(b'\n')[:-1]]
        self.assertTrue(all(lines) and (out == b'' or out.endswith(b'\n')),
                        '%s: not whole progress lines:\n%s' % (label, out.decode(errors='replace')))
        got_lines = sorted((int(m.group(1)), int(m.group(2))) for m in lines)
        self.assertEqual(got_lines, [(k, len(names)) for k in range(1, len(names) + 1)],
                         '%s: k/n of the progress lines (left) and of the run\'s samples (right)'
                         % label)
        self.assertEqual(sorted(m.group(3).decode() for m in lines), sorted(names),
                         '%s: the samples of the progress lines' % label)


def shown_options(options):
    """options as a row's label, each cut to 40 characters."""
    return ' '.join(option[:40] + ('...' if len(option) > 40 else '') for option in options)


def part_of(tree, names):
    """The serial run's tree for the samples names only."""
    keep = set(['Annotations', 'JPEGImages'])
    for name in names:
        keep.add(os.path.join('Annotations', name + '.xml'))
        keep.add(os.path.join('JPEGImages', name + '.jpg'))
    return dict((path, data) for path, data in tree.items() if path in keep)


def shard_part(names, k, n):
    """The samples of shard k/n: part k-1 of n of the sorted listing, as
    the README gives it."""
    ordered = sorted(names)
    return ordered[(k - 1) * len(ordered) // n:k * len(ordered) // n]


class Counts(LimitCase):

    def test_counts_of_any_size(self):
        folder, names = self.folder('counts', 4)
        serial = self.launch('the serial run', ['in', 'serial'], folder)
        self.assertEqual(serial[0], 0, 'the serial run failed: %r' % (serial[2],))
        want = snapshot(os.path.join(folder, 'serial'))
        rows = [
            # options, the samples the run converts (k, n of the shard)
            (['--jobs', str(10 ** 10)], None),
            (['--jobs', str(10 ** 8)], None),
            (['-j', HUGE], None),
            (['--jobs', '0' * 5000 + '3'], None),
            (['--shard', '1/' + HUGE], (1, HUGE_VALUE)),
            (['--shard', '%s/%s' % (HALF, HUGE)], (HALF_VALUE, HUGE_VALUE)),
            (['--shard=%s/%s' % (HUGE, HUGE), '--jobs', HUGE], (HUGE_VALUE, HUGE_VALUE)),
            (['--shard', '%s2/%s3' % ('0' * 5000, '0' * 5000)], (2, 3)),
        ]
        for index, (options, shard) in enumerate(rows):
            label = shown_options(options)
            with self.subTest(label):
                samples = names if shard is None else shard_part(names, *shard)
                out_root = 'out%d' % index
                got = self.launch(label, options + ['in', out_root], folder)
                self.assertRan(label, got, part_of(want, samples),
                               snapshot(os.path.join(folder, out_root)), samples)

    def test_check_counts_of_any_size(self):
        folder, names = self.folder('check', 4)
        want = self.launch('--check', ['--check', 'in'], folder)[:3]
        self.assertEqual(want[0], 0, '--check failed: %r' % (want[2],))
        for jobs in (str(10 ** 10), HUGE):
            label = '--check --jobs %s' % jobs[:40]
            with self.subTest(label):
                got = self.launch(label, ['--check', '--jobs', jobs, 'in'], folder)[:3]
                self.assertEqual(got, want, '%s (left) against --check alone (right)' % label)

    def test_what_is_no_count_is_refused_making_nothing(self):
        rows = [
            ['--jobs', '-1'], ['--jobs='], ['-j', 'x'], ['--jobs', '1e3'], ['--jobs', ' 3'],
            ['--jobs', '+3'], ['--jobs', '1_0'], ['--jobs', '\u0663'], ['--jobs', '\uff13'],
            ['--jobs', '-' + HUGE], ['--jobs', HUGE + 'x'],
            ['--shard', '2/1'], ['--shard', '0/4'], ['--shard', '0/' + HUGE], ['--shard', '-1/4'],
            ['--shard', '1/0'], ['--shard', ''], ['--shard', '1/4/'], ['--shard', '\u0663/\u0664'],
            ['--shard', '%s/%s' % (TWICE, HUGE)], ['--shard', '%s0/%s' % (HUGE, HUGE)],
            ['--shard', '1/' + HUGE + '/' + HUGE], ['--check', '--jobs', '\u0663'],
        ]
        folder, names = self.folder('bad', 3)
        before = snapshot(folder)
        for options in rows:
            label = shown_options(options)
            with self.subTest(label):
                args = options + (['in'] if '--check' in options else ['in', 'out'])
                rc, out, err, _ = self.launch(label, args, folder)
                self.assertEqual((rc, out), (2, b''), '%s: exit status and stdout; stderr:\n%s'
                                 % (label, err.decode(errors='replace')[-2000:]))
                text = err.decode(errors='replace')
                self.assertTrue(text.startswith('tarnwick: --') and 'usage: tarnwick' in text,
                                '%s: not a usage error:\n%s' % (label, text[-2000:]))
                self.assertNotIn('Traceback', text, label)
                self.assertFalse(os.path.lexists(os.path.join(folder, 'out')), '%s: made OUT' % label)
                self.assertEqual(snapshot(folder), before, '%s: changed the case folder' % label)


# One line, naming the limit reached and its value.
CANNOT_START = re.compile(r'tarnwick: cannot start (worker|checking process) (\d+) of (\d+): '
                          r'(.*?)(?:; stopped the (\d+) started)?\n\Z')
FILES_REASON = 'too many open files (the limit of open files, ulimit -n, is %d)'
PROCESSES_REASON = 'too many processes (the limit of processes of this user, ulimit -u, is %d)'


# What a row expects: the run of the whole dataset, the refusal, or either.
RUNS, REFUSED, EITHER = 'runs', 'refused', 'either'


class Limits(LimitCase):
    """The launcher holds its standard streams, its signal pipe (two ends)
    and a pipe from each child; starting one takes up to six descriptors
    more for a moment (--check: two).  So ulimit -n 14 leaves room for the
    serial run and --jobs 2, not for 8 workers; --check --jobs 8 fits with
    one descriptor to spare (which of the two outcomes depends on the
    interpreter's own descriptors), and under ulimit -n 10 it cannot.  The
    limit of processes leaves room for three more than the launcher.

    A refusal is run on a dataset of FIFOs, which hold every child that
    started in its first sample until it is stopped: one the launcher left
    behind is found once it has ended."""

    def test_workers_beyond_a_limit(self):
        folder, names = self.folder('limits', 10)
        held = self.folder('held', 10, fifos=True)[0]
        serial = self.launch('the serial run', ['in', 'serial'], folder)
        self.assertEqual(serial[0], 0, 'the serial run failed: %r' % (serial[2],))
        want = snapshot(os.path.join(folder, 'serial'))
        want_check = self.launch('--check', ['--check', 'in'], folder)[:3]
        nproc_prefix, processes, why_not = process_limit()
        files = lambda count: ((resource.RLIMIT_NOFILE, count), [],
                               FILES_REASON % count)
        procs = ((resource.RLIMIT_NPROC, processes), nproc_prefix,
                 PROCESSES_REASON % (processes or 0))
        rows = [
            # label, options, (limit, prefix, its reason), what a row expects
            ('ulimit -n 14, serial', [], files(14), RUNS),
            ('ulimit -n 14, --jobs 2', ['--jobs', '2'], files(14), RUNS),
            ('ulimit -n 14, --jobs 8', ['--jobs', '8'], files(14), REFUSED),
            ('ulimit -n 14, --check --jobs 8', ['--check', '--jobs', '8'], files(14), EITHER),
            ('ulimit -n 10, --check', ['--check'], files(10), RUNS),
            ('ulimit -n 10, --check --jobs 8', ['--check', '--jobs', '8'], files(10), REFUSED),
            ('ulimit -u, serial', [], procs, RUNS),
            ('ulimit -u, --jobs 8', ['--jobs', '8'], procs, REFUSED),
            ('ulimit -u, --check --jobs 8', ['--check', '--jobs', '8'], procs, REFUSED),
        ]
        for index, (label, options, (limit, prefix, reason), expect) in enumerate(rows):
            with self.subTest(label):
                if limit[0] == resource.RLIMIT_NPROC and why_not:
                    self.skipTest('the process limit does not bind here: ' + why_not)
                check = '--check' in options
                out_root = 'out%d' % index
                args = options + (['in'] if check else ['in', out_root])
                rc, out, err, left = self.launch(label, args, held if expect == REFUSED else folder,
                                                 [limit], prefix)
                self.assertEqual(left, [], '%s: processes of the run left after it' % label)
                text = err.decode(errors='replace')
                self.assertNotIn('Traceback', text, label)
                refused = CANNOT_START.match(text) if rc == 1 else None
                if expect == RUNS or (expect == EITHER and not refused):
                    if check:
                        self.assertEqual((rc, out, err), want_check,
                                         '%s (left) against --check without a limit (right)' % label)
                    else:
                        self.assertRan(label, (rc, out, err, left), want,
                                       snapshot(os.path.join(folder, out_root)), names)
                    continue
                self.assertEqual((rc, out), (1, b''), '%s: exit status and stdout; stderr:\n%s'
                                 % (label, text))
                self.assertTrue(refused, '%s: stderr is not one line saying what could not start '
                                'and why:\n%s' % (label, text))
                what, k, n, said, started = refused.groups()
                self.assertEqual((what, n, said),
                                 ('checking process' if check else 'worker', '8', reason),
                                 '%s: what could not start, of how many, and why' % label)
                self.assertEqual(int(started or 0), int(k) - 1,
                                 '%s: the number stopped, against the one that failed' % label)


class Reasons(unittest.TestCase):
    """Why a start failed, for the failures no row can bring about here
    (memory, the system's table of files): each names its limit with this
    process's value."""

    def test_each_failure_names_its_limit(self):
        children = launcher_module('children')

        def soft(kind, unit=1):
            value = resource.getrlimit(kind)[0]
            return 'is unlimited' if value == resource.RLIM_INFINITY else 'is %d' % (value // unit)
        rows = [
            (OSError(errno.EMFILE, 'Too many open files'),
             ['too many open files', 'ulimit -n', soft(resource.RLIMIT_NOFILE)]),
            (OSError(errno.ENFILE, 'Too many open files in system'),
             ['the system has too many open files', '/proc/sys/fs/file-max']),
            (OSError(errno.EAGAIN, 'Resource temporarily unavailable'),
             ['too many processes', 'ulimit -u', soft(resource.RLIMIT_NPROC)]),
            (OSError(errno.ENOMEM, 'Cannot allocate memory'),
             ['out of memory', 'ulimit -v', soft(resource.RLIMIT_AS, 1024)]),
            (MemoryError(), ['out of memory', 'ulimit -v', soft(resource.RLIMIT_AS, 1024)]),
            (OSError(errno.ENOENT, 'No such file or directory'), ['no such file or directory']),
        ]
        for error, words in rows:
            with self.subTest(repr(error)):
                reason = children.start_failure(error)
                missing = [word for word in words if word not in reason]
                self.assertEqual(missing, [], '%r: %r lacks these' % (error, reason))


if __name__ == '__main__':
    unittest.main()
