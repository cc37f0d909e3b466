"""The launcher's split runs (--jobs, --shard, --keep-going) against the
serial run of the same dataset, which is the oracle.

TARNWICK_LAUNCHER is the build's launcher.  Every case works in a folder of
its own.  Nothing waits on time: a worker is held inside its job by an
annotation that is a FIFO, which the test opens for writing (that open
returns once the worker has opened it for reading); a one-process run to be
signalled is watched in /proc until it waits in its read."""

import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import uuid
from contextlib import contextmanager

from support.summary import without_summary
from support.trees import SameTree, snapshot

LAUNCHER = os.environ['TARNWICK_LAUNCHER']
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'sample')
SAMPLES = sorted(os.listdir(os.path.join(SAMPLE, 'Annotations')))
BROKEN = b'<annotation><name>Dog</name>\n'
PROGRESS = re.compile(rb'^(\d+)/(\d+) (\S+) +lowercase$')
# A progress line on a terminal: written with its pace, then again without
# it, erasing the rest of the line, when the next line comes or the run
# ends (the terminal writes \n as \r\n).
PACED = re.compile(rb'(\d+/\d+ \S+ +lowercase)(  \(\d+\.\d samples/s, \d+:\d\d:\d\d left\))'
                   rb'\r\1\x1b\[K\r\n')
# Every process of a run carries it in its environment: /proc finds them.
MARKER = 'TARNWICK_SPLIT_TEST_RUN'
# Not a timing of the run: how long a case waits before it calls the run
# hung, kills its processes and fails (a fault that blocks a worker for
# ever must fail the case, not hold the suite).
HUNG_AFTER = 120
# The number of read(2) in /proc/PID/syscall.
READ_CALL = {'x86_64': 0, 'aarch64': 63}.get(os.uname().machine, 0)


class Hung(Exception):
    pass


def expire(number, frame):
    raise Hung()


@contextmanager
def guarded(case, label, marker):
    """The block, failing the case naming label when it is still waiting
    after HUNG_AFTER seconds, the run's processes killed."""
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(HUNG_AFTER)
    try:
        yield
    except Hung:
        for pid in processes_of(marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        case.fail('%s: still waiting after %d s: hung' % (label, HUNG_AFTER))
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def ids(count):
    return ['s%03d' % index for index in range(1, count + 1)]


def make_dataset(root, names, broken=(), fifos=()):
    """root/Annotations and root/JPEGImages holding the samples names, made
    of the sample's files in turn by their number (so that a sample's files
    do not depend on the others); broken ones cut short, fifos FIFOs."""
    for folder in ('Annotations', 'JPEGImages'):
        os.makedirs(os.path.join(root, folder))
    for name in names:
        source = SAMPLES[int(name[1:]) % len(SAMPLES)][:-len('.xml')]
        annotation = os.path.join(root, 'Annotations', name + '.xml')
        if name in fifos:
            os.mkfifo(annotation)
        elif name in broken:
            with open(annotation, 'wb') as out:
                out.write(BROKEN)
        else:
            shutil.copy(os.path.join(SAMPLE, 'Annotations', source + '.xml'), annotation)
        shutil.copy(os.path.join(SAMPLE, 'JPEGImages', source + '.jpg'),
                    os.path.join(root, 'JPEGImages', name + '.jpg'))


def default_interrupts():
    # The launcher must get SIGINT as a shell's foreground job gets it,
    # whatever the driver was started with.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(args, cwd, marker, output=subprocess.PIPE):
    env = dict(os.environ)
    env[MARKER] = marker
    return subprocess.Popen([LAUNCHER] + list(args), cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=output,
                            stderr=output, preexec_fn=default_interrupts)


def run(args, cwd, case):
    """(exit status, stdout, stderr) of the launcher with args in cwd;
    stderr without the summary that ends the run (its time differs from
    run to run: tests/test_run_output.py checks it)."""
    marker = uuid.uuid4().hex
    with guarded(case, 'tarnwick %s' % ' '.join(args), marker):
        process = start(args, cwd, marker)
        out, err = process.communicate()
        return process.returncode, out, without_summary(err)


def run_on_terminal(args, cwd, case):
    """(exit status, transcript) of the launcher with args in cwd, its
    stdout and stderr one pseudo-terminal that writes \\n as \\r\\n; the
    transcript is every byte written to it, read until the run's last
    process has closed it."""
    marker = uuid.uuid4().hex
    master, slave = os.openpty()
    try:
        # \n written as \r\n and nothing else changed, as a new terminal is
        # set, whatever the system's default.
        attributes = termios.tcgetattr(slave)
        attributes[1] = termios.OPOST | termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        with guarded(case, 'tarnwick %s on a terminal' % ' '.join(args), marker):
            try:
                process = start(args, cwd, marker, slave)
            finally:
                os.close(slave)
                slave = None
            chunks = []
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError as error:
                    # EIO: no process has the terminal open any more.
                    if error.errno != errno.EIO:
                        raise
                    break
                if not data:
                    break
                chunks.append(data)
            process.wait()
            return process.returncode, b''.join(chunks)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)


def rendered(label, case, transcript):
    """The lines a terminal shows once it has been written transcript:
    \\r back to the line's start, \\n down a line, ESC [ K erasing from the
    cursor to the line's end, any other byte written over the cursor's."""
    lines = [bytearray()]
    row = column = 0
    at = 0
    while at < len(transcript):
        byte = transcript[at:at + 1]
        if transcript.startswith(b'\x1b[K', at):
            del lines[row][column:]
            at += 3
            continue
        if byte == b'\r':
            column = 0
        elif byte == b'\n':
            row += 1
            if row == len(lines):
                lines.append(bytearray())
        elif byte < b' ' or byte == b'\x7f':
            case.fail('%s: %r at byte %d, a control the terminal was not expected to get, in\n%r'
                      % (label, byte, at, transcript))
        else:
            line = lines[row]
            if len(line) < column:
                line.extend(b' ' * (column - len(line)))
            line[column:column + 1] = byte
            column += 1
        at += 1
    return [bytes(line) for line in lines]


def without_ids(lines):
    """lines with each progress line's id as <id>: which sample comes at
    which k is the workers' race, not the same in two runs."""
    shown = []
    for line in lines:
        match = PROGRESS.match(line)
        shown.append(line[:match.start(3)] + b'<id>' + line[match.end(3):] if match else line)
    return shown


def wait_in_read(pid):
    """Returns once pid waits in a read(2) (or has ended).  It polls the
    process's current call, which the kernel shows in /proc; the case's
    guard calls a wait that never ends hung."""
    while True:
        try:
            with open('/proc/%d/syscall' % pid) as call:
                if call.read().split()[:1] == [str(READ_CALL)]:
                    return
        except (IOError, OSError):
            return
        time.sleep(0.001)


def fifo_paths(folder, names):
    return [os.path.join(folder, 'in', 'Annotations', name + '.xml') for name in names]


def processes_of(marker, variable=MARKER):
    """The pids whose environment holds marker (as the value of
    variable)."""
    found = []
    needle = ('%s=%s' % (variable, marker)).encode()
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open('/proc/%s/environ' % pid, 'rb') as environ:
                if needle in environ.read().split(b'\0'):
                    found.append(int(pid))
        except (IOError, OSError):
            pass
    return found


def holder_of(marker, path):
    """The pid of the run's process that has path open, once one has: a
    FIFO's reader shows in /proc a moment after the writer's open returns
    (the case's guard calls a wait for ever hung)."""
    real = os.path.realpath(path)
    while True:
        for pid in processes_of(marker):
            fd_dir = '/proc/%d/fd' % pid
            try:
                for fd in os.listdir(fd_dir):
                    if os.path.realpath(os.path.join(fd_dir, fd)) == real:
                        return pid
            except (IOError, OSError):
                pass
        time.sleep(0.001)


def progress_of(label, case, out):
    """[(k, n, id)] of stdout, every line a whole progress line."""
    lines = []
    for line in out.split(b'\n')[:-1]:
        match = PROGRESS.match(line)
        case.assertTrue(match, '%s: not a whole progress line: %r in\n%s'
                        % (label, line, out.decode(errors='replace')))
        lines.append((int(match.group(1)), int(match.group(2)), match.group(3).decode()))
    case.assertTrue(out == b'' or out.endswith(b'\n'), '%s: last line unfinished: %r' % (label, out))
    return lines


def stop_lines(err):
    """The launcher's lines in err but the summary that ends the run."""
    return [line for line in without_summary(err).decode(errors='replace').split('\n')
            if line.startswith('tarnwick: ')]


class SplitCase(SameTree, unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnwick-split-')
        self.addCleanup(shutil.rmtree, self.work, True)

    def launch(self, args, cwd):
        return run(args, cwd, self)

    def folder(self, name, names, **kinds):
        """A case folder holding the dataset `in`."""
        path = os.path.join(self.work, name)
        make_dataset(os.path.join(path, 'in'), names, **kinds)
        return path

    def killing_worker(self, args, folder, name):
        """(status, stdout, stderr, marker) of the launcher with args in
        folder, the worker that opens the FIFO annotation name killed by
        SIGKILL there."""
        marker = uuid.uuid4().hex
        with guarded(self, 'tarnwick %s, a worker killed' % ' '.join(args), marker):
            process = start(args, folder, marker)
            fifo = os.path.join(folder, 'in', 'Annotations', name + '.xml')
            writer = os.open(fifo, os.O_WRONLY)
            try:
                worker = holder_of(marker, fifo)
                os.kill(worker, signal.SIGKILL)
            finally:
                os.close(writer)
            out, err = process.communicate()
        return process.returncode, out, err, marker

    def serial(self, folder, out='serial'):
        """The oracle: the serial run into folder/out; (status, stdout,
        stderr, tree)."""
        rc, stdout, stderr = self.launch(['in', out], folder)
        return rc, stdout, stderr, snapshot(os.path.join(folder, out))

    def assertProgress(self, label, out, names):
        """One whole line per sample of names, k running 1..n."""
        lines = progress_of(label, self, out)
        n = len(names)
        self.assertEqual([k for k, _, _ in lines], list(range(1, n + 1)),
                         '%s: k of the progress lines' % label)
        self.assertEqual(set(count for _, count, _ in lines), set([n]) if n else set(),
                         '%s: n of the progress lines' % label)
        self.assertEqual(sorted(i for _, _, i in lines), sorted(names),
                         '%s: the samples of the progress lines' % label)


class TreesAndProgress(SplitCase):

    def test_jobs_give_the_serial_tree(self):
        for jobs in (1, 2, 3, 8):
            for count in sorted(set([0, 1, jobs - 1, 13])):
                label = '--jobs %d on %d samples' % (jobs, count)
                with self.subTest(label):
                    folder = self.folder('j%d-%d' % (jobs, count), ids(count))
                    want_rc, want_out, want_err, want = self.serial(folder)
                    rc, out, err = self.launch(['--jobs', str(jobs), 'in', 'out'], folder)
                    self.assertEqual((rc, err), (0, b''), label)
                    self.assertSameTree(label, want, snapshot(os.path.join(folder, 'out')))
                    self.assertProgress(label, out, ids(count))
                    if jobs == 1:
                        self.assertEqual((rc, out, err), (want_rc, want_out, want_err),
                                         label + ': not the serial run\'s output')

    def test_jobs_1_is_the_serial_run_on_failure(self):
        folder = self.folder('one', ids(5), broken=['s003'])
        want = self.launch(['in', 'out'], folder)
        shutil.rmtree(os.path.join(folder, 'out'))
        for args in (['--jobs', '1'], ['-j', '1'], ['-j1'], ['--jobs=1']):
            got = self.launch(args + ['in', 'out'], folder)
            shutil.rmtree(os.path.join(folder, 'out'))
            self.assertEqual(got, want, '%s: not the serial run\'s status and output' % args)

    def test_jobs_0_uses_the_usable_cpus(self):
        folder = self.folder('zero', ids(7))
        want = self.serial(folder)[3]
        rc, out, err = self.launch(['--jobs', '0', 'in', 'out'], folder)
        self.assertEqual((rc, err), (0, b''), '--jobs 0')
        self.assertSameTree('--jobs 0', want, snapshot(os.path.join(folder, 'out')))
        self.assertProgress('--jobs 0', out, ids(7))

    def test_shards_make_up_the_serial_tree(self):
        names = ids(11)
        for shards in (1, 3, 4, 11, 13):
            for jobs in (1, 2):
                label = '%d shards, --jobs %d' % (shards, jobs)
                with self.subTest(label):
                    folder = self.folder('s%d-%d' % (shards, jobs), names)
                    want = self.serial(folder)[3]
                    union = {}
                    seen = []
                    for k in range(1, shards + 1):
                        out_root = 'out%d' % k
                        rc, out, err = self.launch(['--shard', '%d/%d' % (k, shards), '-j', str(jobs),
                                            'in', out_root], folder)
                        self.assertEqual((rc, err), (0, b''), '%s: shard %d' % (label, k))
                        lines = progress_of(label, self, out)
                        part = [i for _, _, i in lines]
                        self.assertProgress('%s: shard %d' % (label, k), out, part)
                        seen.extend(part)
                        for path, data in snapshot(os.path.join(folder, out_root)).items():
                            if data[0] != 'dir' and path in union:
                                self.fail('%s: %s in two shards' % (label, path))
                            union[path] = data
                    self.assertEqual(sorted(seen), names, '%s: the shards\' samples' % label)
                    self.assertSameTree(label, want, union)

    def test_shard_parts_do_not_depend_on_jobs(self):
        folder = self.folder('parts', ids(10))
        for k in (1, 2, 3):
            parts = []
            for jobs in (1, 3):
                rc, out, err = self.launch(['--shard', '%d/3' % k, '--jobs', str(jobs), 'in', 'o'], folder)
                self.assertEqual(rc, 0, err)
                parts.append(sorted(i for _, _, i in progress_of('shard', self, out)))
                shutil.rmtree(os.path.join(folder, 'o'))
            self.assertEqual(parts[0], parts[1], 'shard %d/3: --jobs 1 and --jobs 3 differ' % k)

    def test_output_tree_failure_is_the_serial_one(self):
        folder = self.folder('tree', ids(4))
        open(os.path.join(folder, 'file'), 'w').close()
        want = self.launch(['in', 'file/out'], folder)
        got = self.launch(['--jobs', '3', 'in', 'file/out'], folder)
        self.assertEqual(got, want, 'the output tree failing under --jobs 3')
        self.assertEqual(got[2].count(b'Traceback'), 1, got[2])


class Failures(SplitCase):

    def test_each_part_reports_its_first_failure(self):
        # Parts of 9 under --jobs 3: 1-3, 4-6, 7-9.
        rows = [
            # broken samples, those reported, progress count
            (['s002', 's005', 's008'], [2, 5, 8], 3),
            (['s004', 's005'], [4], 6),
            (['s009', 's001'], [1, 9], 5),
        ]
        for broken, reported, finished in rows:
            label = '--jobs 3 with %s broken' % broken
            with self.subTest(label):
                folder = self.folder('f' + '-'.join(broken), ids(9), broken=broken)
                rc, out, err = self.launch(['--jobs', '3', 'in', 'out'], folder)
                self.assertEqual(rc, 1, '%s: exit status; stderr:\n%s' % (label, err.decode()))
                want = ['tarnwick: stopped at sample %d/9, in/Annotations/s%03d.xml' % (k, k)
                        for k in reported]
                self.assertEqual(stop_lines(err), want, label)
                self.assertEqual(err.count(b'Traceback (most recent call last):'), len(reported),
                                 label + ': tracebacks')
                self.assertEqual(len(progress_of(label, self, out)), finished, label + ': progress lines')

    def test_a_killed_worker_fails_the_run_naming_its_part(self):
        folder = self.folder('kill', ids(4), fifos=['s003'])
        rc, out, err = self.killing_worker(['--jobs', '2', 'in', 'out'], folder, 's003')[:3]
        self.assertEqual(rc, 1, err.decode())
        self.assertEqual(stop_lines(err), [
            'tarnwick: the worker of samples 3-4/4 (in/Annotations/s003.xml to '
            'in/Annotations/s004.xml) was killed by SIGKILL after 0 of them, without a traceback'])
        self.assertEqual(sorted(i for _, _, i in progress_of('kill', self, out)), ['s001', 's002'])

    def test_signals_stop_every_worker(self):
        # (label, samples, the one-process command and its FIFO, the split
        # command and a FIFO in each of its processes' first samples).  The
        # check's processes take a contiguous half of the job's listing:
        # with two samples, one each.
        cases = [('--jobs 2', ids(4), ['in', 'out'], ['s001'], ['--jobs', '2', 'in', 'out'], ['s001', 's003']),
                 ('--check --jobs 2', ids(2), ['--check', 'in'], ['s001'], ['--check', '--jobs', '2', 'in'],
                  ['s001', 's002'])]
        for label, names, alone, alone_fifos, split, split_fifos in cases:
            for number in (signal.SIGINT, signal.SIGTERM):
                name = '%s %s' % (label, 'SIGINT' if number == signal.SIGINT else 'SIGTERM')
                with self.subTest(name):
                    # The one-process run's status under the signal, held at its FIFO.
                    tag = name.replace(' ', '_').replace('-', '')
                    serial = self.folder(tag + '-serial', names, fifos=alone_fifos)
                    want_rc = self.interrupted(alone, serial, fifo_paths(serial, alone_fifos), number,
                                               in_read=True)[0]
                    folder = self.folder(tag, names, fifos=split_fifos)
                    marker = uuid.uuid4().hex
                    rc, err = self.interrupted(split, folder, fifo_paths(folder, split_fifos), number, marker)
                    self.assertEqual(rc, want_rc, '%s: exit status, stderr:\n%s' % (name, err.decode()))
                    self.assertEqual(processes_of(marker), [], '%s: processes of the run left' % name)

    def interrupted(self, args, folder, fifos, number, marker=None, in_read=False):
        """(status, stderr) of the launcher sent signal number once a
        process of it has opened each of fifos; with in_read, once the
        launcher's own process waits in the read of it.  (An interpreter
        handles a signal between its steps: one that comes after the open
        and before the read would wait with the read, until data comes.)"""
        marker = marker or uuid.uuid4().hex
        writers = []
        with guarded(self, 'tarnwick %s sent signal %d' % (' '.join(args), number), marker):
            process = start(args, folder, marker)
            try:
                for fifo in fifos:
                    writers.append(os.open(fifo, os.O_WRONLY))
                if in_read:
                    wait_in_read(process.pid)
                process.send_signal(number)
                err = process.communicate()[1]
            finally:
                for writer in writers:
                    os.close(writer)
            return process.returncode, err


class KeepGoing(SplitCase):

    def test_keep_going_converts_every_other_sample(self):
        names = ids(12)
        broken = ['s002', 's003', 's010']
        for jobs in (None, 3):
            label = '--keep-going' + (' --jobs %d' % jobs if jobs else '')
            with self.subTest(label):
                folder = self.folder('k%s' % jobs, names, broken=broken)
                oracle = self.folder('k%s-oracle' % jobs, [n for n in names if n not in broken])
                want = self.serial(oracle)[3]
                args = ['-k'] + (['--jobs', str(jobs)] if jobs else []) + ['in', 'out']
                rc, out, err = self.launch(args, folder)
                self.assertEqual(rc, 1, '%s: exit status; stderr:\n%s' % (label, err.decode()))
                self.assertSameTree(label, want, snapshot(os.path.join(folder, 'out')))
                order = (sorted(names) if jobs else
                         [n[:-4] for n in os.listdir(os.path.join(folder, 'in', 'Annotations'))])
                listed = ['  %d/12 in/Annotations/%s.xml: ParseError: no element found: line 2, column 0'
                          % (order.index(n) + 1, n) for n in sorted(broken, key=order.index)]
                text = err.decode().split('\n')
                self.assertIn('tarnwick: 3 of 12 samples failed:', text, label)
                at = text.index('tarnwick: 3 of 12 samples failed:')
                self.assertEqual(text[at + 1:], listed + [''], label + ': the list of failures')
                lines = progress_of(label, self, out)
                self.assertEqual([k for k, _, _ in lines], list(range(1, 10)), label + ': k')
                if not jobs:
                    self.assertEqual([i for _, _, i in lines], [n for n in order if n not in broken],
                                     label + ': not the job\'s own order')

    def test_without_keep_going_the_first_failure_stops(self):
        folder = self.folder('nok', ids(6), broken=['s002', 's005'])
        want = self.launch(['in', 'out'], folder)
        self.assertEqual(want[0], 1)
        self.assertNotIn(b'samples failed', want[2])


class Terminal(SplitCase):
    """On a terminal, with --verbose, the last progress line also shows the
    pace, and is written again without it when the next one comes and at
    the end: what the screen shows at the end is what a pipe gets (without
    --verbose one status line stands for them: tests/test_run_output.py)."""

    maxDiff = None

    def test_the_screen_ends_as_the_pipe_run(self):
        rows = [
            # options, samples, broken
            (['--verbose', '--jobs', '2'], ids(5), []),
            # The failures are reported after the last line has lost its pace.
            (['-v', '--jobs', '3', '--keep-going'], ids(7), ['s004']),
        ]
        for index, (options, names, broken) in enumerate(rows):
            label = '%s on %d samples, broken %s' % (' '.join(options), len(names), broken)
            with self.subTest(label):
                folder = self.folder('terminal%d' % index, names, broken=broken)
                want_rc, want_out, want_err = self.launch(options + ['in', 'pipe'], folder)
                # A pipe gets whole lines, no pace.
                piped = progress_of(label + ' in a pipe', self, want_out)
                self.assertEqual([k for k, _, _ in piped], list(range(1, len(names) - len(broken) + 1)),
                                 '%s: k of the progress lines in a pipe' % label)
                rc, transcript = run_on_terminal(options + ['in', 'screen'], folder, self)
                transcript = without_summary(transcript)
                self.assertEqual(rc, want_rc, '%s: exit status on a terminal (left) and in a pipe '
                                 '(right); the terminal got\n%r' % (label, transcript))
                self.assertSameTree(label + ' on a terminal', snapshot(os.path.join(folder, 'pipe')),
                                    snapshot(os.path.join(folder, 'screen')), 'the pipe run\'s')

                screen = rendered(label, self, transcript)
                want = (want_out + want_err).split(b'\n')
                self.assertEqual(without_ids(screen), without_ids(want),
                                 '%s: the screen at the end (left) and the pipe run\'s stdout '
                                 'then stderr (right); the terminal got\n%r' % (label, transcript))
                self.assertEqual(sorted(i for _, _, i in piped),
                                 sorted(m.group(3).decode() for m in map(PROGRESS.match, screen) if m),
                                 '%s: the samples of the progress lines in a pipe (left) and '
                                 'on the screen (right)' % label)

                paced = []
                at = 0
                match = PACED.match(transcript, at)
                while match:
                    paced.append(match)
                    at = match.end()
                    match = PACED.match(transcript, at)
                self.assertEqual(len(paced), want_out.count(b'\n'),
                                 '%s: lines written with their pace, then without it (left), and '
                                 'the pipe run\'s lines (right); then came\n%r'
                                 % (label, transcript[at:]))
                self.assertEqual(transcript[at:], want_err.replace(b'\n', b'\r\n'),
                                 '%s: what the terminal got after the progress lines (left) and '
                                 'the pipe run\'s stderr (right)' % label)
                last = PROGRESS.match(paced[-1].group(1))
                if last.group(1) == last.group(2):
                    # Whatever the rate, nothing is left once the last sample is done.
                    self.assertTrue(paced[-1].group(2).endswith(b' 0:00:00 left)'),
                                    '%s: the pace of the last sample, %r, expected 0:00:00 left'
                                    % (label, paced[-1].group(0)))


class BadValues(SplitCase):

    def test_bad_values_exit_2_touching_nothing(self):
        rows = [
            ['--jobs', '-1', 'in', 'out'], ['--jobs', 'x', 'in', 'out'], ['-j', '2x', 'in', 'out'],
            ['--jobs=', 'in', 'out'], ['in', 'out', '-j'], ['--shard', '0/4', 'in', 'out'],
            ['--shard', '5/4', 'in', 'out'], ['--shard', '1/0', 'in', 'out'],
            ['--shard', '1', 'in', 'out'], ['--shard', 'a/b', 'in', 'out'],
            ['--shard=2/1', 'in', 'out'], ['in', 'out', '--jobs', '2', '--shard'],
        ]
        folder = self.folder('bad', ids(3))
        before = snapshot(folder)
        for args in rows:
            with self.subTest(args):
                rc, out, err = self.launch(args, folder)
                self.assertEqual((rc, out), (2, b''), '%s: %s' % (args, err.decode()))
                self.assertTrue(err.startswith(b'tarnwick: '), '%s: no message: %r' % (args, err))
                self.assertIn(b'usage: tarnwick', err, args)
                self.assertSameTree('%s touched files' % args, before, snapshot(folder))

    def test_help_describes_the_options(self):
        rc, out, err = self.launch(['--help'], self.work)
        self.assertEqual(rc, 0)
        for word in (b'--jobs', b'-j N', b'--shard K/N', b'--keep-going', b'-k'):
            self.assertIn(word, out, 'help does not mention %s' % word.decode())


if __name__ == '__main__':
    unittest.main()
