"""OUT holds whole samples only: after a run that a failure, Ctrl-C,
SIGTERM, a killed worker or --keep-going's failures stopped part-way
through samples, every annotation in OUT parses and has its image, every
file the run wrote is the serial run's (the oracle, on the same dataset
into a fresh OUT), every file that was in OUT before and that the run never
rewrote is as it was, and the end lists exactly the samples whose files
went.

TARNWICK_LAUNCHER is the build's launcher.  OUT is seeded with a previous
run's files and with files of no sample.  A sample is held where the test
needs it: at its annotation, a FIFO the test opens for writing, or half-way
through its image, a link to a pseudo-terminal the test writes into until
the copy has written part of it.  The random rounds signal at a number of
progress lines and /proc reads drawn from TARNWICK_TEST_SEED."""

import errno
import fcntl
import json
import os
import random
import re
import shutil
import signal
import subprocess
import time
import tty
import unittest
import uuid
import xml.etree.ElementTree as ElementTree

from support.summary import split_summary, summary_counts
from test_split_runs import (LAUNCHER, MARKER, SAMPLE, SAMPLES, SplitCase, default_interrupts,
                             guarded, holder_of, ids, processes_of, start, wait_in_read)

LAUNCHER_PY2 = b'(Python 2.' in subprocess.check_output([LAUNCHER, '--version'])
# The serial run's status after each signal: 2.7 exits 1 on an uncaught
# KeyboardInterrupt, 3.x dies by SIGINT.
STATUS = {signal.SIGINT: 1 if LAUNCHER_PY2 else -signal.SIGINT, signal.SIGTERM: -signal.SIGTERM}
# Before the interpreter has set its handler, SIGINT kills.
EARLY = {signal.SIGINT: -signal.SIGINT, signal.SIGTERM: -signal.SIGTERM}
ROUNDS = int(os.environ.get('TARNWICK_TEST_ROUNDS') or 6)
SEED = int(os.environ.get('TARNWICK_TEST_SEED') or random.randrange(1 << 30))
HEADER = re.compile(r'tarnwick: removed the files of (\d+) samples? that did not complete:$')
ENTRY = re.compile(r'  (\d+)/(\d+) (.*)$')
# A site customisation that sends SIGINT to the process once the job's
# copy has failed, when the launcher first looks at a signal's handler:
# the signal comes while the launcher takes the job's failure in, before
# it has set its own handling.
SIGNAL_AS_THE_JOB_FAILS = '''import os
import shutil
import signal

copy = shutil.copy
getsignal = signal.getsignal
failed = []


def failing_copy(*args, **kwargs):
    try:
        return copy(*args, **kwargs)
    except Exception:
        failed.append(True)
        raise


def signalling_getsignal(number):
    if failed and failed.pop():
        os.kill(os.getpid(), signal.SIGINT)
    return getsignal(number)


shutil.copy = failing_copy
signal.getsignal = signalling_getsignal
'''
# The number of write(2) in /proc/PID/syscall.
WRITE_CALL = {'x86_64': 1, 'aarch64': 64}.get(os.uname().machine, 1)
# Files of no sample, seeded into OUT: a previous run's sample that IN no
# longer has, and strays.
EXTRAS = {'Annotations/old.xml': None, 'JPEGImages/old.jpg': b'\xff\xd8old image',
          'Annotations/notes.txt': b'notes\n', 'JPEGImages/stray.jpg': b'\xff\xd8stray'}


def removed_entries(err):
    """([(k, n, id)] of the end's list of samples whose files went, [its
    problems]): the block after its header, each line 'k/n id'; the
    summary that ends the run counts them."""
    err, summary = split_summary(err)
    entries, problems = listed_entries(err)
    if summary is not None and summary_counts(summary)['removed'] != len(entries):
        problems.append('the summary counts %d half samples removed, %d listed'
                        % (summary_counts(summary)['removed'], len(entries)))
    return entries, problems


def listed_entries(err):
    lines = err.decode('utf-8', 'surrogateescape').split('\n')
    headers = [at for at, line in enumerate(lines) if HEADER.match(line)]
    if not headers:
        return [], ([] if not any('removed the files' in line for line in lines)
                    else ['a line about removed files that is not the header: %r' % err])
    if len(headers) > 1:
        return [], ['%d lists of removed samples' % len(headers)]
    count = int(HEADER.match(lines[headers[0]]).group(1))
    entries = []
    for line in lines[headers[0] + 1:]:
        match = ENTRY.match(line)
        if not match:
            break
        entries.append((int(match.group(1)), int(match.group(2)), match.group(3)))
    problems = []
    if count != len(entries) or count == 0:
        problems.append('the header says %d samples, %d listed' % (count, len(entries)))
    if ('1 sample ' in lines[headers[0]]) != (count == 1):
        problems.append('header %r' % lines[headers[0]])
    return entries, problems


def sample_of(rel):
    """The id a file of OUT belongs to, by the job's names; None for none."""
    parts = rel.split('/')
    if len(parts) == 2 and parts[0] == 'Annotations' and parts[1].endswith('.xml'):
        return parts[1][:-4]
    if len(parts) in (2, 3) and parts[0] == 'JPEGImages' and parts[1].endswith('.jpg') and (
            len(parts) == 2 or parts[2] == parts[1]):
        return parts[1][:-4]
    return None


def tree_of(root):
    """rel -> (lstat key, bytes) of each file below root, rel -> 'dir' of
    each folder."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            status = os.lstat(path)
            if os.path.isdir(path):
                found[rel] = 'dir'
                continue
            with open(path, 'rb') as handle:
                data = handle.read()
            found[rel] = ((status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns),
                          data)
    return found


def image_of(tree, base):
    """The rel of base's image in tree: where the job's copy puts it."""
    rel = 'JPEGImages/%s.jpg' % base
    return rel + '/%s.jpg' % base if tree.get(rel) == 'dir' else rel


def read(path):
    try:
        with open(path, 'rb') as handle:
            return handle.read()
    except (IOError, OSError):
        return None


def order_of(options, folder):
    """The samples a run takes, in the order its k counts them."""
    names = os.listdir(os.path.join(folder, 'in', 'Annotations'))
    if '--jobs' in options or '--shard' in options:
        names = sorted(names)
    if '--shard' in options:
        k, n = map(int, options[options.index('--shard') + 1].split('/'))
        names = names[(k - 1) * len(names) // n:k * len(names) // n]
    return [os.path.splitext(name)[0] for name in names]


def parts_of(options, order):
    """The workers' parts of order (the serial run's one part)."""
    jobs = int(options[options.index('--jobs') + 1]) if '--jobs' in options else 1
    count = min(jobs, len(order)) or 1
    return [order[index * len(order) // count:(index + 1) * len(order) // count]
            for index in range(count)]


class Held(object):
    """A sample held half-way through its image: IN's image a link to a
    pseudo-terminal, into which the test writes until the copy has written
    part of OUT's image (start() once OUT is laid out)."""

    def __init__(self, case, folder, base):
        self.master, self.slave = os.openpty()
        case.addCleanup(os.close, self.master)
        case.addCleanup(os.close, self.slave)
        tty.setraw(self.slave)
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        image = os.path.join(folder, 'in', 'JPEGImages', base + '.jpg')
        os.remove(image)
        os.symlink(os.ttyname(self.slave), image)
        self.terminal = os.ttyname(self.slave)
        self.output = os.path.join(folder, 'out', 'JPEGImages', base + '.jpg')
        self.data = os.urandom(1 << 19)
        self.before = None

    def start(self):
        self.before = mtime(self.output)

    def step(self):
        """Whether OUT's image has part of it; else writes some more."""
        try:
            if mtime(self.output) != self.before and os.path.getsize(self.output) > 0:
                return True
        except OSError:
            pass
        try:
            written = os.write(self.master, self.data[:4096])
            self.data = self.data[written:] or self.data
        except OSError as error:
            if error.errno != errno.EAGAIN:
                raise
        return False


class Fifo(object):
    """A sample held at its annotation, a FIFO: held once a process of the
    run has opened it for reading; release() writes the annotation."""

    def __init__(self, case, folder, base):
        self.path = os.path.join(folder, 'in', 'Annotations', base + '.xml')
        self.text = read(self.path)
        os.remove(self.path)
        os.mkfifo(self.path)
        self.fd = None
        case.addCleanup(self.close)

    def step(self):
        if self.fd is None:
            try:
                self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
        return self.fd is not None

    def release(self):
        """Writes the annotation; a reader gone (the run ended) reads none."""
        fcntl.fcntl(self.fd, fcntl.F_SETFL, fcntl.fcntl(self.fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        try:
            os.write(self.fd, self.text)
        except BrokenPipeError:
            pass
        self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def mtime(path):
    try:
        return os.lstat(path).st_mtime_ns
    except OSError:
        return None


def proc_call(pid):
    """The number of the call pid waits in (None: it has ended)."""
    try:
        with open('/proc/%d/syscall' % pid) as call:
            return int(call.read().split()[0])
    except (IOError, OSError, ValueError, IndexError):
        return None


def poll(condition):
    """Returns once condition() holds; the case's guard calls it hung."""
    while not condition():
        time.sleep(0.001)


class WholeCase(SplitCase):

    def dataset(self, name, count, sizes=None):
        """A case folder holding IN with count samples s001..., each an
        annotation of sample/ in turn and an image of random bytes (sizes:
        a function of the sample's index giving its size, else the
        sample's own image), and oracle/, the serial run on it."""
        folder = os.path.join(self.work, name)
        inn = os.path.join(folder, 'in')
        for sub in ('Annotations', 'JPEGImages'):
            os.makedirs(os.path.join(inn, sub))
        for index, base in enumerate(ids(count)):
            source = SAMPLES[index % len(SAMPLES)][:-len('.xml')]
            shutil.copy(os.path.join(SAMPLE, 'Annotations', source + '.xml'),
                        os.path.join(inn, 'Annotations', base + '.xml'))
            image = os.path.join(inn, 'JPEGImages', base + '.jpg')
            if sizes is None:
                shutil.copy(os.path.join(SAMPLE, 'JPEGImages', source + '.jpg'), image)
            else:
                with open(image, 'wb') as handle:
                    handle.write(os.urandom(sizes(index)))
        rc, out, err = self.launch(['in', 'oracle'], folder)
        self.assertEqual(rc, 0, 'the oracle run: %s' % err.decode())
        return folder

    def seed(self, folder, bases, out='out'):
        """OUT holding the oracle's files of bases and EXTRAS; its tree."""
        for sub in ('Annotations', 'JPEGImages'):
            os.makedirs(os.path.join(folder, out, sub))
        for base in bases:
            for rel in ('Annotations/%s.xml' % base, 'JPEGImages/%s.jpg' % base):
                shutil.copy(os.path.join(folder, 'oracle', rel), os.path.join(folder, out, rel))
        for rel, data in EXTRAS.items():
            if data is None:
                shutil.copy(os.path.join(folder, 'oracle', 'Annotations', 's001.xml'),
                            os.path.join(folder, out, rel))
            else:
                with open(os.path.join(folder, out, rel), 'wb') as handle:
                    handle.write(data)
        return tree_of(os.path.join(folder, out))

    def whole_problems(self, folder, order, before, err, expect=None):
        """What is wrong with OUT after a run on order (ids, in the order
        of k) whose stderr is err, OUT having been before: the whole
        samples' rules, and, with expect, each sample's state: 'whole' (the
        oracle's files), 'kept' (its files as before), 'removed' (none of
        its files), 'annotation removed' (its annotation gone, its image as
        before: the run never opened it)."""
        out = os.path.join(folder, 'out')
        after = tree_of(out)
        samples = set(order)
        problems = []
        entries, listing_problems = removed_entries(err)
        problems.extend(listing_problems)
        listed = set()
        for k, n, base in entries:
            if n != len(order) or not 1 <= k <= n or order[k - 1] != base:
                problems.append('listed as %d/%d %s; the run has %s at %d/%d' % (
                    k, n, base, order[k - 1] if 1 <= k <= len(order) else None, k, len(order)))
            listed.add(base)
        if len(listed) != len(entries):
            problems.append('a sample listed twice: %r' % entries)

        def oracle(rel):
            if rel.startswith('Annotations/'):
                return read(os.path.join(folder, 'oracle', rel))
            path = os.path.join(folder, 'in', 'JPEGImages', rel.split('/')[1])
            return read(path) if os.path.isfile(path) and not os.path.islink(path) else None

        def untouched(rel):
            return rel in before and after.get(rel) == before[rel]

        for rel, what in sorted(after.items()):
            if what == 'dir':
                continue
            base = sample_of(rel)
            if rel.endswith('.xml') and rel.startswith('Annotations/'):
                try:
                    ElementTree.parse(os.path.join(out, rel))
                except ElementTree.ParseError as error:
                    problems.append('%s does not parse: %s' % (rel, error))
                image = image_of(after, base)
                if image not in after:
                    problems.append('%s has no image %s' % (rel, image))
            if base not in samples:
                if not untouched(rel):
                    problems.append('%s, no file of the run\'s samples, changed' % rel)
            elif not untouched(rel):
                want = oracle(rel)
                if what[1] != want:
                    problems.append('%s: written by the run, not whole: %d bytes, %s'
                                    % (rel, len(what[1]), 'and IN has no plain file of it'
                                       if want is None else 'the oracle\'s %d' % len(want)))
                if base in listed:
                    problems.append('%s: listed as removed, but its file %s is the run\'s'
                                    % (base, rel))
        for rel, what in sorted(before.items()):
            if rel in after:
                continue
            base = sample_of(rel)
            if base not in samples or what == 'dir':
                problems.append('%s, in OUT before the run, no file of its samples, is gone' % rel)
            elif base not in listed:
                problems.append('%s, in OUT before the run, is gone; %s is not listed'
                                % (rel, base))
        for base, state in sorted((expect or {}).items()):
            rels = ['Annotations/%s.xml' % base, image_of(after, base)]
            if state == 'whole':
                wrong = [rel for rel in rels if rel not in after or after[rel][1] != oracle(rel)]
            elif state == 'kept':
                wrong = [rel for rel in rels if (rel in before) != (rel in after)
                         or (rel in after and not untouched(rel))]
            elif state == 'removed':
                wrong = [rel for rel in rels if rel in after]
            else:
                wrong = [rels[0]] if rels[0] in after else []
                wrong += [rel for rel in rels[1:] if (rel in before) != (rel in after)
                          or (rel in after and not untouched(rel))]
            if wrong:
                problems.append('%s: expected %s, but not so: %s (before: %s; after: %s)' % (
                    base, state, ', '.join(wrong), describe(before, rels), describe(after, rels)))
            if (state in ('removed', 'annotation removed')) != (base in listed):
                problems.append('%s (%s): %s' % (base, state, 'not listed' if base not in listed
                                                 else 'listed'))
        return problems

    def assertEnds(self, label, err, want):
        """stderr ends with want, then the summary (if the run's reader has
        not taken it off)."""
        text = err.decode(errors='replace')
        rest = split_summary(text)[0]
        self.assertEqual(rest[len(rest) - len(want):], want, '%s: the end of stderr before '
                         'the summary (left), expected (right); stderr:\n%s' % (label, text))

    def assertWhole(self, label, folder, order, before, err, expect=None):
        problems = self.whole_problems(folder, order, before, err, expect)
        if problems:
            self.fail('%s:\n  %s\nstderr:\n%s' % (label, '\n  '.join(problems),
                                                   err.decode(errors='replace')))

    def held_run(self, label, options, folder, hold, signal_number=None, kill=None):
        """(status, stdout, stderr) of the launcher on folder with options,
        signalled with signal_number (or its worker holding the
        pseudo-terminal of kill killed) once every sample of hold is held;
        Fifo samples of hold are then released."""
        marker = uuid.uuid4().hex
        for held in hold:
            if isinstance(held, Held):
                held.start()
        with guarded(self, label, marker):
            process = start(options + ['in', 'out'], folder, marker)
            poll(lambda: all([held.step() for held in hold]) or process.poll() is not None)
            if process.poll() is not None:
                self.fail('%s: ended before it was held: %r' % (label, process.communicate()))
            if kill is not None:
                worker = holder_of(marker, kill.terminal)
                os.kill(worker, signal.SIGKILL)
                for held in hold:
                    if isinstance(held, Fifo):
                        held.release()
            else:
                if not options:
                    # The serial run's job reads the held image itself: a
                    # signal just before its read(2) would be answered only
                    # once the read returns.
                    wait_in_read(process.pid)
                process.send_signal(signal_number)
            out, err = process.communicate()
        self.assertEqual(processes_of(marker), [], '%s: processes left' % label)
        return process.returncode, out, err


def describe(tree, rels):
    return ', '.join('%s %s' % (rel, 'absent' if rel not in tree else 'a folder'
                                if tree[rel] == 'dir' else '%d bytes' % len(tree[rel][1]))
                     for rel in rels)


def removed_lines(order, bases):
    """The end's list for bases, as the launcher writes it."""
    if not bases:
        return ''
    ks = sorted(order.index(base) + 1 for base in bases)
    return ('tarnwick: removed the files of %d sample%s that did not complete:\n'
            % (len(ks), '' if len(ks) == 1 else 's')
            + ''.join('  %d/%d %s\n' % (k, len(order), order[k - 1]) for k in ks))


# Runs stopped with a sample half-way through its image: (label, options,
# the sample held in its image, the one held at its annotation), by the
# run's order: serial and -k alone take the listing's, the others the
# sorted one, s001-s003 and s004-s006 for --jobs 2, s004 and s005-s006 for
# shard 2/2 over two workers.
HELD_RUNS = [
    ('serial', [], 2, None),
    ('--keep-going', ['--keep-going'], 2, None),
    ('--jobs 2', ['--jobs', '2'], 's002', 's005'),
    ('--jobs 2 --keep-going', ['--jobs', '2', '--keep-going'], 's002', 's005'),
    ('--shard 2/2 --jobs 2', ['--shard', '2/2', '--jobs', '2'], 's005', 's004'),
]
# Seeded with a previous run's files: a held sample of some runs, others.
SEEDED = ['s002', 's004', 's005']


class Stopped(WholeCase):
    """SIGINT and SIGTERM while a sample is half-way through its image (and
    another waits at its annotation): that sample's files go and are
    listed, the files of the waiting one and of the samples not reached
    stay as they were."""

    def test_signals_mid_sample(self):
        for label, options, image_held, at_annotation in HELD_RUNS:
            for number in (signal.SIGINT, signal.SIGTERM):
                row = '%s %s' % (label, signal.Signals(number).name)
                with self.subTest(row):
                    folder = self.dataset(re.sub(r'\W', '_', row), 6)
                    order = order_of(options, folder)
                    in_image = image_held if isinstance(image_held, str) else order[image_held]
                    hold = [Held(self, folder, in_image)]
                    if at_annotation:
                        hold.append(Fifo(self, folder, at_annotation))
                    order = order_of(options, folder)
                    before = self.seed(folder, SEEDED)
                    rc, out, err = self.held_run(row, options, folder, hold, number)
                    self.assertEqual(rc, STATUS[number], '%s: exit status (left), the serial '
                                     'run\'s under the signal (right); stderr:\n%s'
                                     % (row, err.decode()))
                    expect = {}
                    for part in parts_of(options, order):
                        stop = min(part.index(base) for base in (in_image, at_annotation)
                                   if base in part)
                        for at, base in enumerate(part):
                            expect[base] = 'whole' if at < stop else 'kept'
                    expect[in_image] = 'removed'
                    self.assertWhole(row, folder, order, before, err, expect)
                    self.assertEnds(row, err, removed_lines(order, [in_image]))

    def test_a_stop_reads_what_the_workers_told(self):
        # --jobs 2: s001-s003 and s004-s006.  The launcher is held writing
        # s001's line into a full stdout while the first worker finishes
        # s002 and is half-way through s003's image, the second held at
        # s004's annotation: SIGINT must find s002 done, and s003 the one
        # to remove, from what the first worker told and the launcher had
        # not read yet.
        label = '--jobs 2, stdout full'
        folder = self.dataset('full_stdout', 6)
        second, first = Fifo(self, folder, 's002'), Fifo(self, folder, 's004')
        held = Held(self, folder, 's003')
        order = order_of(['--jobs', '2'], folder)
        before = self.seed(folder, SEEDED)
        held.start()
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        fcntl.fcntl(writer, fcntl.F_SETFL, os.O_NONBLOCK)
        try:
            while True:
                os.write(writer, b'x' * 4096)
        except BlockingIOError:
            pass
        fcntl.fcntl(writer, fcntl.F_SETFL, 0)
        marker = uuid.uuid4().hex
        with guarded(self, label, marker):
            try:
                process = subprocess.Popen(
                    [LAUNCHER, '--jobs', '2', 'in', 'out'], cwd=folder,
                    env=dict(os.environ, **{MARKER: marker}), stdin=subprocess.DEVNULL,
                    stdout=writer, stderr=subprocess.PIPE, preexec_fn=default_interrupts)
            finally:
                os.close(writer)
            poll(lambda: all([first.step(), second.step()]))
            poll(lambda: proc_call(process.pid) in (WRITE_CALL, None))
            second.release()
            poll(lambda: held.step() or process.poll() is not None)
            process.send_signal(signal.SIGINT)
            err = process.communicate()[1]
        self.assertEqual(processes_of(marker), [], '%s: processes left' % label)
        self.assertEqual(process.returncode, STATUS[signal.SIGINT],
                         '%s: exit status; stderr:\n%s' % (label, err.decode()))
        self.assertWhole(label, folder, order, before, err,
                         {'s001': 'whole', 's002': 'whole', 's003': 'removed', 's004': 'kept',
                          's005': 'kept', 's006': 'kept'})
        self.assertEnds(label, err, removed_lines(order, ['s003']))

    def test_a_signal_as_the_job_fails(self):
        # The serial run: the listing's second image missing, and SIGINT
        # while the launcher takes the failure in.  Wherever the
        # interpreter raises it, the sample's annotation goes.
        label = 'serial, SIGINT as a sample fails'
        folder = self.dataset('late', 4)
        order = order_of([], folder)
        os.remove(os.path.join(folder, 'in', 'JPEGImages', order[1] + '.jpg'))
        site = os.path.join(folder, 'site')
        os.mkdir(site)
        with open(os.path.join(site, 'sitecustomize.py'), 'w') as handle:
            handle.write(SIGNAL_AS_THE_JOB_FAILS)
        before = self.seed(folder, [])
        marker = uuid.uuid4().hex
        with guarded(self, label, marker):
            process = subprocess.Popen(
                [LAUNCHER, 'in', 'out'], cwd=folder,
                env=dict(os.environ, PYTHONPATH=site, **{MARKER: marker}),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=default_interrupts)
            err = process.communicate()[1]
        # The signal may end the run as an interrupt does: it came first.
        self.assertIn(process.returncode, (1, STATUS[signal.SIGINT]),
                      '%s: exit status; stderr:\n%s' % (label, err.decode()))
        self.assertWhole(label, folder, order, before, err,
                         {order[0]: 'whole', order[1]: 'annotation removed', order[2]: 'kept',
                          order[3]: 'kept'})
        self.assertEnds(label, err, removed_lines(order, [order[1]]))

    def test_an_ignored_sigterm_stays_ignored(self):
        # The serial run started with SIGTERM ignored: the signal does
        # nothing, and the run goes on to the end.
        folder = self.dataset('ignored', 4)
        fifo = Fifo(self, folder, order_of([], folder)[1])
        order = order_of([], folder)
        before = self.seed(folder, [base for base in SEEDED if base in order])
        marker = uuid.uuid4().hex
        env = dict(os.environ, TARNWICK_SPLIT_TEST_RUN=marker)
        with guarded(self, 'serial, SIGTERM ignored', marker):
            process = subprocess.Popen(
                [LAUNCHER, 'in', 'out'], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
            poll(fifo.step)
            process.send_signal(signal.SIGTERM)
            fifo.release()
            out, err = process.communicate()
        self.assertEqual((process.returncode, split_summary(err)[0]), (0, b''),
                         'status and stderr (but its summary) of the run that ignores SIGTERM')
        self.assertWhole('serial, SIGTERM ignored', folder, order, before, err,
                         dict((base, 'whole') for base in order))


# A worker killed (SIGKILL) with its sample half-way through its image;
# the other worker, held at its annotation, then finishes its part.
KILLED_RUNS = [
    ('--keep-going', ['--keep-going'], 2, None),
    ('--jobs 2', ['--jobs', '2'], 's002', 's005'),
    ('--jobs 2 --keep-going', ['--jobs', '2', '--keep-going'], 's002', 's005'),
]


class KilledWorker(WholeCase):
    """The launcher removes the files of the sample its killed worker was
    in, and lists it after the worker's line."""

    def test_a_killed_worker_leaves_no_half_sample(self):
        for label, options, in_image, at_annotation in KILLED_RUNS:
            with self.subTest(label):
                folder = self.dataset(re.sub(r'\W', '_', label), 6)
                order = order_of(options, folder)
                in_image = in_image if isinstance(in_image, str) else order[in_image]
                held = Held(self, folder, in_image)
                hold = [held] + ([Fifo(self, folder, at_annotation)] if at_annotation else [])
                order = order_of(options, folder)
                before = self.seed(folder, SEEDED)
                rc, out, err = self.held_run(label, options, folder, hold, kill=held)
                self.assertEqual(rc, 1, '%s: exit status; stderr:\n%s' % (label, err.decode()))
                self.assertIn(b') was killed by SIGKILL after ', err, label)
                expect = {}
                for part in parts_of(options, order):
                    reached = part.index(in_image) if in_image in part else len(part)
                    for at, base in enumerate(part):
                        expect[base] = 'whole' if at < reached else 'kept'
                expect[in_image] = 'removed'
                self.assertWhole(label, folder, order, before, err, expect)
                self.assertEnds(label, err, removed_lines(order, [in_image]))


def permission_prefix(folder):
    """Words before the launcher under which a file of mode 0 cannot be
    read (root passes permission bits by); None when there are none."""
    locked = os.path.join(folder, 'locked')
    with open(locked, 'wb') as handle:
        handle.write(b'x')
    os.chmod(locked, 0)
    candidates = [[]]
    if os.geteuid() == 0 and shutil.which('setpriv'):
        candidates = [['setpriv', '--bounding-set=-dac_override,-dac_read_search']]
    for prefix in candidates:
        try:
            if subprocess.call(prefix + ['cat', locked], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) != 0:
                return prefix
        except OSError:
            pass
    return None


# Each way a sample fails, and what it leaves of that sample: a broken
# annotation stops before anything is written; an image that cannot be
# opened after the annotation is written leaves the annotation to remove;
# one whose read fails leaves both.
KINDS = [
    ('s002', 'a broken annotation', 'kept'),
    ('s003', 'a missing image', 'annotation removed'),
    ('s004', 'an image that is a named pipe', 'annotation removed'),
    ('s005', 'an image that is a folder', 'annotation removed'),
    ('s006', 'an unreadable image', 'annotation removed'),
    ('s007', 'an image whose read fails', 'removed'),
    ('s008', 'an image whose read fails, copied into a folder of its name', 'removed'),
]
FAILING_RUNS = [('serial', []), ('--keep-going', ['-k']), ('--jobs 3', ['--jobs', '3']),
                ('--keep-going --jobs 3', ['-k', '--jobs', '3'])]


class Failures(WholeCase):
    """Every kind of failing sample, with and without --keep-going: the
    files the run wrote for it go, and no other."""

    def break_samples(self, folder, kinds):
        inn = os.path.join(folder, 'in')
        for base, kind, _ in kinds:
            image = os.path.join(inn, 'JPEGImages', base + '.jpg')
            if kind == 'a broken annotation':
                with open(os.path.join(inn, 'Annotations', base + '.xml'), 'wb') as handle:
                    handle.write(b'<annotation><name>Dog</name>\n')
                continue
            os.remove(image)
            if kind == 'an image that is a named pipe':
                os.mkfifo(image)
            elif kind == 'an image that is a folder':
                os.mkdir(image)
            elif kind == 'an unreadable image':
                shutil.copy(os.path.join(folder, 'oracle', 'JPEGImages', base + '.jpg'), image)
                os.chmod(image, 0)
            elif kind.startswith('an image whose read fails'):
                # Reading a process's memory at address 0 fails (EIO) once
                # the copy has opened its output.
                os.symlink('/proc/self/mem', image)

    def test_failing_samples(self):
        prefix = permission_prefix(self.work)
        kinds = [kind for kind in KINDS if prefix is not None or kind[1] != 'an unreadable image']
        if prefix is None:
            print('an unreadable image left out: permission bits do not bind here')
        for label, options in FAILING_RUNS:
            with self.subTest(label):
                folder = self.dataset(re.sub(r'\W', '_', label), 9)
                self.break_samples(folder, kinds)
                order = order_of(options, folder)
                self.seed(folder, ['s002', 's003', 's007'])
                os.mkdir(os.path.join(folder, 'out', 'JPEGImages', 's008.jpg'))
                before = tree_of(os.path.join(folder, 'out'))
                marker = uuid.uuid4().hex
                with guarded(self, label, marker):
                    process = subprocess.Popen(
                        (prefix or []) + [LAUNCHER, '--report', 'report.json'] + options
                        + ['in', 'out'], cwd=folder,
                        env=dict(os.environ, TARNWICK_SPLIT_TEST_RUN=marker),
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    out, err = process.communicate()
                self.assertEqual(process.returncode, 1, '%s: %s' % (label, err.decode()))
                states = dict((base, state) for base, _, state in kinds)
                expect = {}
                removed = []
                for part in parts_of(options, order):
                    going = True
                    for base in part:
                        expect[base] = states.get(base, 'whole') if going else 'kept'
                        if going and expect[base] != 'kept' and expect[base] != 'whole':
                            removed.append(base)
                        if base in states and '-k' not in options:
                            going = False
                self.assertWhole(label, folder, order, before, err, expect)
                self.assertEnds(label, err, removed_lines(order, removed))
                with open(os.path.join(folder, 'report.json')) as handle:
                    report = json.load(handle)
                want = sorted((order.index(base) + 1, base, base + '.xml') for base in removed)
                self.assertEqual(([(item['k'], item['id'], item['entry'])
                                   for item in report['removed']], report['counts']['removed']),
                                 (want, len(want)), '%s: the report\'s removed samples and '
                                 'their count (left), expected (right)' % label)
                self.assertEqual(tree_of(os.path.join(folder, 'out')).get('JPEGImages/s008.jpg'),
                                 'dir', '%s: the folder the copy went into' % label)

    def test_a_file_that_cannot_be_removed_is_named(self):
        # OUT/JPEGImages append-only: files are made there, none removed.
        folder = self.dataset('append_only', 4)
        self.break_samples(folder, [('s003', 'an image whose read fails', 'removed')])
        images = os.path.join(folder, 'out', 'JPEGImages')
        os.makedirs(images)
        os.makedirs(os.path.join(folder, 'out', 'Annotations'))
        try:
            made = subprocess.call(['chattr', '+a', images], stderr=subprocess.DEVNULL) == 0
        except OSError:
            made = False
        if not made:
            self.skipTest('no append-only folders here (chattr +a)')
        self.addCleanup(subprocess.call, ['chattr', '-a', images])
        rc, out, err = self.launch(['-k', 'in', 'out'], folder)
        order = order_of([], folder)
        k = order.index('s003') + 1
        self.assertEqual(rc, 1, err.decode())
        self.assertEnds('a file that cannot be removed', err, removed_lines(order, ['s003'])
                        + 'tarnwick: cannot remove out/JPEGImages/s003.jpg of sample %d/4, '
                          'which did not complete: operation not permitted\n' % k)
        self.assertFalse(os.path.exists(os.path.join(folder, 'out', 'Annotations', 's003.xml')))


# The random rounds: (label, options); a broken annotation (s005) and a
# missing image (s011) among 24 samples of images up to 400 kB.
RANDOM_RUNS = [('serial', []), ('--jobs 3', ['--jobs', '3']),
               ('--keep-going --jobs 2', ['-k', '--jobs', '2']),
               ('--shard 2/2 --jobs 2', ['--shard', '2/2', '--jobs', '2'])]


class RandomMoments(WholeCase):
    """SIGINT, SIGTERM, or SIGKILL to a worker at random moments: OUT holds
    whole samples, and the files of no other."""

    def test_random_moments(self):
        draw = random.Random(SEED)
        sizes = lambda index: draw.randrange(20000, 400000)
        source = self.dataset('source', 24, sizes)
        with open(os.path.join(source, 'in', 'Annotations', 's005.xml'), 'wb') as handle:
            handle.write(b'<annotation><name>Dog</name>\n')
        os.remove(os.path.join(source, 'in', 'JPEGImages', 's011.jpg'))
        for label, options in RANDOM_RUNS:
            for index in range(ROUNDS):
                actions = ['SIGINT', 'SIGTERM'] + (['SIGKILL to a worker'] if options else [])
                action = draw.choice(actions)
                lines = draw.randrange(12)
                reads = draw.randrange(40)
                row = ('%s, round %d: %s after %d progress lines and %d reads '
                       '(TARNWICK_TEST_SEED=%d)' % (label, index, action, lines, reads, SEED))
                with self.subTest(row):
                    folder = os.path.join(self.work, 'round-%s-%d' % (re.sub(r'\W', '_', label),
                                                                      index))
                    os.mkdir(folder)
                    for sub in ('in', 'oracle'):
                        os.symlink(os.path.join(source, sub), os.path.join(folder, sub))
                    order = order_of(options, folder)
                    before = self.seed(folder, ids(24)[::3])
                    rc, err = self.signalled(row, options, folder, action, lines, reads)
                    # Its status unless stopped: the second shard has no
                    # failing sample.
                    allowed = [0 if options[:1] == ['--shard'] else 1]
                    if action == 'SIGKILL to a worker':
                        allowed.append(1)
                    else:
                        number = getattr(signal, action)
                        allowed.extend([STATUS[number], EARLY[number]])
                    self.assertIn(rc, allowed, '%s: exit status; stderr:\n%s' % (row, err.decode()))
                    self.assertWhole(row, folder, order, before, err)

    def signalled(self, label, options, folder, action, lines, reads):
        marker = uuid.uuid4().hex
        with guarded(self, label, marker):
            process = start(options + ['in', 'out'], folder, marker)
            for _ in range(lines):
                if not process.stdout.readline():
                    break
            for _ in range(reads):
                try:
                    with open('/proc/%d/stat' % process.pid) as stat:
                        stat.read()
                except (IOError, OSError):
                    break
            if action == 'SIGKILL to a worker':
                workers = sorted(set(processes_of(marker)) - set([process.pid]))
                try:
                    os.kill(random.Random(label).choice(workers), signal.SIGKILL)
                except (IndexError, ProcessLookupError):
                    # None left, or it has just ended: the run goes on.
                    pass
            else:
                process.send_signal(getattr(signal, action))
            out, err = process.communicate()
        self.assertEqual(processes_of(marker), [], '%s: processes left' % label)
        return process.returncode, err


if __name__ == '__main__':
    unittest.main()
