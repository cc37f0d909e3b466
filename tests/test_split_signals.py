"""Signals and standard streams of the launcher's runs over processes
(--jobs, --shard, --keep-going, --check --jobs), each against the serial
run (the launcher without those options) under the same signal or with the
same streams closed.

TARNWICK_LAUNCHER is the build's launcher.  Nothing waits on time but the
guards that call a case hung: processes are held by FIFOs (an annotation,
or a worker's sitecustomize, opened by the test for writing), and the
moments a signal is sent at are things the test sees in /proc."""

import errno
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import time
import uuid
from contextlib import contextmanager

from support.summary import without_summary
from support.trees import snapshot
from test_split_runs import (HUNG_AFTER, LAUNCHER, MARKER, SAMPLE, SAMPLES, SplitCase, ids,
                             processes_of, wait_in_read)

# How long the run's processes may take to be gone once the launcher has
# ended, and a launcher to end once it was signalled while a worker
# starts: not timings, guards (the answer comes at once).
GONE_AFTER = 15
ANSWER_AFTER = 20
# Rounds of each signal on each run (more for a longer soak); the moments
# are drawn from SEED.
ROUNDS = int(os.environ.get('TARNWICK_TEST_ROUNDS') or 8)
SEED = int(os.environ.get('TARNWICK_TEST_SEED') or random.randrange(1 << 30))
# The signals that end any process that does not ignore them, the launcher
# writing nothing.
FATAL = ('SIGHUP', 'SIGUSR1', 'SIGALRM', 'SIGKILL')
START_FIFO_ENV = 'TARNWICK_TEST_START_FIFO'
SITECUSTOMIZE = '''import os
if 'TARNWICK_WORKER' in os.environ:
    # A worker slow to start: held until the test closes the FIFO.
    with open(os.environ[%r], 'rb') as held:
        held.read()
''' % START_FIFO_ENV


class Run(object):
    """A run over processes and its serial counterpart, on a dataset of
    names whose FIFOs are fifos; held(listing) is the FIFOs that hold
    every process of the run at its first sample, listing being the
    job's order of the annotations."""

    def __init__(self, label, split, serial, names, fifos, held, stop_line, converts=None):
        self.label, self.split, self.serial = label, split, serial
        self.names, self.fifos, self.held = names, fifos, held
        # The samples it converts, of the serial run's.
        self.converts = converts or names
        # The launcher's line after the first of SIGINT and SIGTERM.
        self.stop_line = stop_line

    @property
    def check(self):
        return '--check' in self.split

    def part(self, tree):
        """Of the serial run's tree, what this run makes."""
        return dict((path, what) for path, what in tree.items()
                    if what[0] == 'dir' or os.path.splitext(os.path.basename(path))[0]
                    in self.converts)


VERBS = {'SIGINT': 'interrupted', 'SIGTERM': 'terminated'}
RUN_STOPPED = r'tarnwick: %s after \d+ of \d+ samples; every worker stopped'
CHECK_STOPPED = r'tarnwick: check %s; every checking process stopped'
RUNS = [
    # --jobs 2 on the sorted listing: parts s001-s002 and s003-s004.
    Run('--jobs 2', ['--jobs', '2', 'in', 'out'], ['in', 'out'], ids(4), ['s001', 's003'],
        lambda listing: ['s001', 's003'], RUN_STOPPED),
    # Shard 2 of 3 of six: s003-s004, one worker.
    Run('--shard 2/3', ['--shard', '2/3', 'in', 'out'], ['in', 'out'], ids(6), ['s003'],
        lambda listing: ['s003'], RUN_STOPPED, ['s003', 's004']),
    # One worker on the job's own order: held at whichever comes first.
    Run('--keep-going', ['--keep-going', 'in', 'out'], ['in', 'out'], ids(3), ids(3),
        lambda listing: listing[:1], RUN_STOPPED),
    # Each checker takes half of the entries: one each.
    Run('--check --jobs 2', ['--check', '--jobs', '2', 'in'], ['--check', 'in'], ids(2), ids(2),
        lambda listing: listing, CHECK_STOPPED),
]


def signal_number(name):
    return getattr(signal, name)


def source_annotation(name):
    """The bytes make_dataset() takes the annotation of name from."""
    source = SAMPLES[int(name[1:]) % len(SAMPLES)]
    with open(os.path.join(SAMPLE, 'Annotations', source), 'rb') as handle:
        return handle.read()


def listing(folder):
    """The annotations' names in the job's order, without their suffix."""
    return [entry[:-len('.xml')] for entry in os.listdir(os.path.join(folder, 'in', 'Annotations'))]


def fifo_path(folder, name):
    return os.path.join(folder, 'in', 'Annotations', name + '.xml')


def proc_status(pid):
    """/proc/PID/status as a dict; {} once the process is reaped."""
    try:
        with open('/proc/%d/status' % pid) as status:
            return dict(line.rstrip('\n').split(':\t', 1) for line in status if ':\t' in line)
    except (IOError, OSError):
        return {}


def in_mask(status, field, number):
    return bool(int(status.get(field, '0'), 16) >> (number - 1) & 1)


def kept_out(status, name):
    """Whether the process blocks or ignores signal name, as the launcher
    keeps the second signal out.  A block of every signal is not that: the
    interpreter makes one around its forks (3.14+), and a signal sent then
    is still answered in the order of the numbers once it is over.  The
    launcher never blocks SIGUSR2."""
    number = signal_number(name)
    if in_mask(status, 'SigIgn', number):
        return True
    return in_mask(status, 'SigBlk', number) and not in_mask(status, 'SigBlk', signal.SIGUSR2)


def ended(status):
    return not status or status.get('State', '').startswith(('Z', 'X'))


class Hung(Exception):
    pass


@contextmanager
def within(case, label, marker, seconds, detail=lambda: ''):
    """The block, failing the case naming label (and what detail() tells)
    when it is still waiting after seconds, the run's processes killed.
    A guard around it goes on counting."""
    def expire(number, frame):
        raise Hung()
    began = time.time()
    previous = signal.signal(signal.SIGALRM, expire)
    outer = signal.alarm(seconds)
    try:
        yield
    except Hung:
        text = detail()
        for pid in processes_of(marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        case.fail('%s: still waiting after %d s%s' % (label, seconds, text))
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
        if outer:
            signal.alarm(max(1, int(outer - (time.time() - began))))


def described(pids):
    """pid: command line, for each of pids."""
    lines = []
    for pid in pids:
        try:
            with open('/proc/%d/cmdline' % pid, 'rb') as cmdline:
                command = cmdline.read().replace(b'\0', b' ').decode(errors='replace')
        except (IOError, OSError):
            command = '(gone)'
        lines.append('\n  %d: %s' % (pid, command))
    return ''.join(lines)


def launch(args, cwd, marker, ignore_term=False, close=(), env=None, session=False):
    """The launcher with args in cwd, its stdout and stderr pipes (those
    in close closed instead, and stdin too when 0 is in it), every signal
    the tests send at its default unless ignore_term leaves SIGTERM
    ignored."""
    environment = dict(os.environ, **(env or {}))
    environment[MARKER] = marker

    def setup():
        for name in ('SIGINT', 'SIGTERM', 'SIGHUP', 'SIGUSR1', 'SIGALRM'):
            signal.signal(signal_number(name), signal.SIG_DFL)
        if ignore_term:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for fd in close:
            os.close(fd)
    return subprocess.Popen([LAUNCHER] + list(args), cwd=cwd, env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=setup,
                            start_new_session=session)


def poll(condition):
    """Returns once condition() holds; the case's guard calls a wait that
    never ends hung."""
    while not condition():
        time.sleep(0.001)


def open_writer(path, process):
    """A descriptor writing into the FIFO path once a process has it open
    for reading; None when the launcher process has ended first."""
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            if process.poll() is not None:
                return None
            time.sleep(0.001)
            continue
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return fd


def reap(process):
    """A launcher a failed case left: killed, waited for, its pipes closed."""
    if process.poll() is None:
        process.kill()
        process.wait()
    for stream in (process.stdout, process.stderr):
        if stream is not None:
            stream.close()


class SignalCase(SplitCase):

    serial_statuses = {}

    def start(self, args, cwd, marker, **how):
        process = launch(args, cwd, marker, **how)
        self.addCleanup(reap, process)
        return process

    def serial_status(self, check, name):
        """(exit status, stderr) of the serial run (check is --check's)
        under signal name, sent while it waits in the read of its first
        annotation (a FIFO)."""
        key = (check, name)
        if key not in self.serial_statuses:
            folder = self.folder('serial-%s-%s' % ('check' if check else 'run', name), ids(1),
                                 fifos=ids(1))
            args = ['--check', 'in'] if check else ['in', 'out']
            marker = uuid.uuid4().hex
            with within(self, 'the serial run sent %s' % name, marker, HUNG_AFTER):
                process = self.start(args, folder, marker)
                writer = open_writer(fifo_path(folder, 's001'), process)
                try:
                    wait_in_read(process.pid)
                    process.send_signal(signal_number(name))
                    err = without_summary(process.communicate()[1])
                finally:
                    if writer is not None:
                        os.close(writer)
            self.serial_statuses[key] = (process.returncode, err.decode(errors='replace'))
        return self.serial_statuses[key]

    def assertNoneLeft(self, label, marker):
        """Every process of the run gone, the launcher reaped."""
        with within(self, '%s: processes of the run left after the launcher ended'
                    % label, marker, GONE_AFTER, lambda: described(processes_of(marker))):
            poll(lambda: not processes_of(marker))


def exception_line(err):
    """The last line of a report that is not the launcher's own."""
    return [line for line in err.split('\n') if line and not line.startswith('tarnwick: ')][-1:]


class SignalsToTheLauncher(SignalCase):
    """Fatal signals and pairs of SIGINT and SIGTERM at moments drawn from
    the launcher's start to every process held in its job."""

    # The moments: right after the launcher's exec (fatal signals only: a
    # SIGINT there is the interpreter's own), once it catches SIGTERM (the
    # run's handlers are in place), once a child of it exists, once every
    # process is held at its FIFO.
    MOMENTS = ('exec', 'handlers', 'child', 'held')

    def test_fatal_signals_leave_no_process(self):
        for name in FATAL:
            for run in RUNS:
                with self.subTest('%s %s' % (run.label, name)):
                    self.rounds(run, [name], self.MOMENTS)

    def test_sigint_and_sigterm_in_either_order(self):
        for pair in (['SIGINT', 'SIGTERM'], ['SIGTERM', 'SIGINT']):
            for run in RUNS:
                with self.subTest('%s %s' % (run.label, '+'.join(pair))):
                    self.rounds(run, pair, self.MOMENTS[1:])

    def rounds(self, run, names, moments):
        draw = random.Random('%d %s %s' % (SEED, run.label, names))
        for index in range(ROUNDS):
            moment = draw.choice(moments)
            reads = draw.randrange(50)
            # The second signal either once the launcher has taken the
            # first (it then ignores both), or after a few reads: then
            # both may be pending when its handler runs, which the
            # interpreter calls in the order of their numbers, so either
            # can be the one it takes first.
            gap = draw.choice(('taken', draw.randrange(50)))
            label = ('%s %s, round %d: at %r and %d reads after%s (TARNWICK_TEST_SEED=%d)'
                     % (run.label, '+'.join(names), index, moment, reads,
                        '' if len(names) == 1 else ', the second %s' % (
                            'once the first is taken' if gap == 'taken' else '%d reads later' % gap),
                        SEED))
            rc, err = self.signalled(label, run, names, moment, reads, gap, index)
            lines = err.split('\n')[:-1]
            own = [line for line in lines if line.startswith('tarnwick: ')]
            others = [line for line in lines if not line.startswith('tarnwick: ')]
            if names[0] in FATAL:
                want_rc = self.serial_status(run.check, names[0])[0]
                self.assertEqual(rc, want_rc, '%s: exit status (left), the serial run\'s under '
                                 '%s (right); stderr:\n%s' % (label, names[0], err))
                self.assertEqual(err, '', '%s: stderr of a launcher killed by %s' % (label, names[0]))
                continue
            self.assertEqual(len(own), 1, '%s: one "tarnwick:" line expected, stderr:\n%s'
                             % (label, err))
            taken = [name for name in names
                     if re.match(run.stop_line % VERBS[name] + '$', own[0])]
            self.assertTrue(taken, '%s: %r, expected a line like %r' % (
                label, own[0], run.stop_line % VERBS[names[0]]))
            if gap == 'taken':
                self.assertEqual(taken[0], names[0], '%s: the signal the run ended by (left), '
                                 'the first (right); stderr:\n%s' % (label, err))
            want_rc, want_err = self.serial_status(run.check, taken[0])
            self.assertEqual(rc, want_rc, '%s: exit status (left), the serial run\'s under %s '
                             '(right); stderr:\n%s' % (label, taken[0], err))
            # The report of the serial run's exception, without the
            # launcher's entries; after SIGTERM none.
            want = exception_line(want_err) if taken[0] == 'SIGINT' else []
            self.assertEqual(others, want, '%s: stderr besides the line (left), the serial '
                             'run\'s exception line (right); stderr:\n%s' % (label, err))

    def signalled(self, label, run, names, moment, reads, gap, index):
        """(status, stderr) of run's launcher sent names in turn, the
        first at moment and reads of its /proc entry after; the second
        once it has taken the first, or gap reads later."""
        folder = self.folder('%s-%s-%d' % (re.sub(r'\W', '', run.label), '-'.join(names), index),
                             run.names, fifos=run.fifos)
        marker = uuid.uuid4().hex
        writers = []
        try:
            with within(self, label, marker, HUNG_AFTER):
                process = self.start(run.split, folder, marker)
                status = lambda: proc_status(process.pid)
                if moment == 'handlers':
                    poll(lambda: ended(status()) or in_mask(status(), 'SigCgt', signal.SIGTERM))
                elif moment == 'child':
                    poll(lambda: ended(status()) or set(processes_of(marker)) - set([process.pid]))
                elif moment == 'held':
                    for name in run.held(listing(folder)):
                        writers.append(open_writer(fifo_path(folder, name), process))
                for _ in range(reads):
                    status()
                process.send_signal(signal_number(names[0]))
                for name in names[1:]:
                    if gap == 'taken':
                        with within(self, '%s: the launcher neither ended nor kept %s out '
                                    'after %s' % (label, name, names[0]), marker, GONE_AFTER):
                            poll(lambda: ended(status()) or kept_out(status(), name))
                    else:
                        for _ in range(gap):
                            status()
                    process.send_signal(signal_number(name))
                process.wait()
            # Before the FIFOs let go of a process that outlived it (which
            # also holds the launcher's stdout and stderr).
            self.assertNoneLeft(label, marker)
            err = without_summary(process.communicate()[1])
        finally:
            for writer in writers:
                if writer is not None:
                    os.close(writer)
        return process.returncode, err.decode(errors='replace')


class SignalsWhileStarting(SignalCase):

    def test_signal_while_a_worker_starts(self):
        # Each part's plan is larger than a pipe holds: it cannot be taken
        # before the worker's interpreter is up, which a sitecustomize
        # holds.
        names = ['n%03d-%s' % (index, 'x' * 200) for index in range(800)]
        site = os.path.join(self.work, 'site')
        os.makedirs(site)
        with open(os.path.join(site, 'sitecustomize.py'), 'w') as handle:
            handle.write(SITECUSTOMIZE)
        rows = [('--jobs 2', ['--jobs', '2']), ('--keep-going', ['--keep-going'])]
        for label, options in rows:
            for name in ('SIGINT', 'SIGTERM'):
                row = '%s, %s while a worker starts' % (label, name)
                with self.subTest(row):
                    folder = os.path.join(self.work, re.sub(r'\W', '', row))
                    for sub in ('Annotations', 'JPEGImages'):
                        os.makedirs(os.path.join(folder, 'in', sub))
                    for entry in names:
                        open(os.path.join(folder, 'in', 'Annotations', entry + '.xml'), 'w').close()
                    start_fifo = os.path.join(folder, 'start')
                    os.mkfifo(start_fifo)
                    want_rc, want_err = self.serial_status(False, name)
                    marker = uuid.uuid4().hex
                    env = {'PYTHONPATH': os.pathsep.join(
                        [site] + [p for p in [os.environ.get('PYTHONPATH')] if p]),
                        START_FIFO_ENV: start_fifo}
                    writer = None
                    try:
                        with within(self, row, marker, HUNG_AFTER):
                            process = self.start(options + ['in', 'out'], folder, marker, env=env)
                            # Returns once a worker is in its start.
                            writer = open_writer(start_fifo, process)
                            process.send_signal(signal_number(name))
                        with within(self, '%s: the launcher has not ended' % row, marker,
                                    ANSWER_AFTER):
                            process.wait()
                        self.assertNoneLeft(row, marker)
                        err = without_summary(process.communicate()[1]).decode(errors='replace')
                    finally:
                        if writer is not None:
                            os.close(writer)
                    self.assertEqual(process.returncode, want_rc,
                                     '%s: exit status (left), the serial run\'s (right); stderr:\n%s'
                                     % (row, err))
                    want = ('tarnwick: %s after 0 of 800 samples; every worker stopped'
                            % VERBS[name])
                    self.assertEqual(err.split('\n')[-2:], [want, ''], '%s: stderr:\n%s' % (row, err))

    def test_sigterm_ignored_from_the_start_is_kept(self):
        # SIGTERM, ignored by the launcher's parent, sent to every process
        # of the run once each is held: the run finishes as the serial run
        # does under it.
        for run in RUNS:
            with self.subTest(run.label):
                tag = re.sub(r'\W', '', run.label)
                serial = self.folder(tag + '-serial', run.names, fifos=run.names)
                want = self.ignoring(run.serial, serial, lambda listing: listing[:1])
                folder = self.folder(tag, run.names, fifos=run.fifos)
                got = self.ignoring(run.split, folder, run.held)
                label = '%s, SIGTERM ignored from the start and sent to the run' % run.label
                self.assertEqual(got[0], want[0], '%s: exit status (left), the serial run\'s '
                                 '(right); stderr:\n%s' % (label, got[2].decode()))
                self.assertEqual(got[2], want[2], '%s: stderr (left), the serial run\'s (right)'
                                 % label)
                if run.check:
                    self.assertEqual(got[1], want[1], '%s: the check\'s output (left), the serial '
                                     'check\'s (right)' % label)
                    continue
                self.assertSameTree(label, run.part(snapshot(os.path.join(serial, 'out'))),
                                    snapshot(os.path.join(folder, 'out')))
                self.assertProgress(label, got[1], run.converts)

    def ignoring(self, args, folder, held):
        """(status, stdout, stderr) of the launcher started with SIGTERM
        ignored, in a session of its own that gets SIGTERM once the FIFOs
        held(listing) are open in it; then every FIFO gets its annotation,
        those held first, the others in the job's order."""
        marker = uuid.uuid4().hex
        order = listing(folder)
        fifos = [name for name in order if os.path.exists(fifo_path(folder, name))
                 and not os.path.isfile(fifo_path(folder, name))]
        first = held(order)
        with within(self, 'tarnwick %s with SIGTERM ignored' % ' '.join(args), marker, HUNG_AFTER):
            process = self.start(args, folder, marker, ignore_term=True, session=True)
            writers = [open_writer(fifo_path(folder, name), process) for name in first]
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
            for name, writer in zip(first, writers):
                if writer is not None:
                    os.write(writer, source_annotation(name))
                    os.close(writer)
            for name in fifos:
                if name not in first:
                    writer = open_writer(fifo_path(folder, name), process)
                    if writer is None:
                        break
                    os.write(writer, source_annotation(name))
                    os.close(writer)
            out, err = process.communicate()
            err = without_summary(err)
        return process.returncode, out, err


class ClosedStreams(SignalCase):

    def test_closed_standard_streams_give_the_serial_status(self):
        # stdin, stdout and stderr closed, alone and together.
        sets = [(0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)]
        shown = {0: 'stdin', 1: 'stdout', 2: 'stderr'}
        for run in RUNS:
            folder = self.folder('closed' + re.sub(r'\W', '', run.label), run.names)
            for closed in sets:
                label = '%s with %s closed' % (run.label, ', '.join(shown[fd] for fd in closed))
                with self.subTest(label):
                    want = self.closed_run(run.serial, folder, closed)
                    got = self.closed_run(run.split, folder, closed)
                    self.assertEqual(got[0], want[0], '%s: exit status (left), the serial run\'s '
                                     '(right); stderr: %r' % (label, got[1]))
                    if not run.check and want[0] == 0:
                        self.assertSameTree(label, run.part(want[2]), got[2])

    def closed_run(self, args, folder, closed):
        """(status, stderr, tree of out) of the launcher in folder with the
        descriptors closed."""
        out = os.path.join(folder, 'out')
        if os.path.exists(out):
            shutil.rmtree(out)
        marker = uuid.uuid4().hex
        with within(self, 'tarnwick %s with %s closed' % (' '.join(args), closed), marker,
                    HUNG_AFTER):
            process = self.start(args, folder, marker, close=closed)
            err = without_summary(process.communicate()[1])
        return process.returncode, err, snapshot(out)


if __name__ == '__main__':
    import unittest
    unittest.main()
