"""The launcher's relay of its workers' messages: many messages taken from
one read, the progress lines written several to a write, and the number
of workers --jobs 0 starts.

A worker writes each finished sample's message before it starts the next,
and the launcher may find many of them in one read.  The end-to-end rows
hold the launcher stopped (SIGSTOP) while a worker finishes samples, kill
that worker, and only then let the launcher go on: every message it finds
is in its pipe at once, and it must still know each sample the worker
finished (the report's workers[].finished, the progress lines, the tree
against the serial run's).  Nothing waits on time but the hang guard.
"""

import errno
import json
import os
import shutil
import signal
import time
import unittest
import uuid

from support.launcher_modules import launcher_module
from support.trees import snapshot
from test_split_runs import (SAMPLE, SAMPLES, SplitCase, guarded, holder_of, ids,
                             progress_of, start, stop_lines)

options = launcher_module('options')
progress = launcher_module('progress')
split_run = launcher_module('split_run')
worker_protocol = launcher_module('worker_protocol')


def wait_stopped(pid):
    """Returns once pid is stopped by a signal (state T in /proc); the
    case's guard calls a wait that never ends hung."""
    while True:
        with open('/proc/%d/stat' % pid) as stat:
            if stat.read().rpartition(')')[2].split()[0] == 'T':
                return
        time.sleep(0.001)


def annotation_of(name):
    """The annotation make_dataset gives sample name."""
    source = SAMPLES[int(name[1:]) % len(SAMPLES)]
    with open(os.path.join(SAMPLE, 'Annotations', source), 'rb') as handle:
        return handle.read()


class KilledAfterOneRead(SplitCase):
    """--jobs 2 on 8 samples: the first worker (s001-s004) finishes
    `finished` samples while the launcher is stopped, then is killed at
    the next; the second worker runs freely meanwhile."""

    def run_row(self, finished):
        names = ids(8)
        gate, hold = names[0], names[finished]
        folder = self.folder('kill%d' % finished, names, fifos=[gate, hold])
        make_oracle = os.path.join(self.work, 'oracle%d' % finished)
        os.makedirs(make_oracle)
        shutil.copytree(os.path.join(folder, 'in'), os.path.join(make_oracle, 'in'),
                        ignore=shutil.ignore_patterns(gate + '.xml', hold + '.xml'))
        for name in (gate, hold):
            with open(os.path.join(make_oracle, 'in', 'Annotations', name + '.xml'), 'wb') as out:
                out.write(annotation_of(name))
        want = self.serial(make_oracle)[3]
        args = ['--jobs', '2', '--report', 'report.json', 'in', 'out']
        marker = uuid.uuid4().hex
        label = 'a worker killed after %d samples told in one read' % finished
        with guarded(self, label, marker):
            process = start(args, folder, marker)
            gate_path = os.path.join(folder, 'in', 'Annotations', gate + '.xml')
            hold_path = os.path.join(folder, 'in', 'Annotations', hold + '.xml')
            # Returns once the first worker reads its first annotation:
            # it has told nothing yet.
            writer = os.open(gate_path, os.O_WRONLY)
            os.kill(process.pid, signal.SIGSTOP)
            wait_stopped(process.pid)
            os.write(writer, annotation_of(gate))
            os.close(writer)
            # Returns once it opens the held annotation: every sample
            # before it is told, none read by the stopped launcher.
            holder = os.open(hold_path, os.O_WRONLY)
            try:
                worker = holder_of(marker, hold_path)
                os.kill(worker, signal.SIGKILL)
            finally:
                os.close(holder)
            os.kill(process.pid, signal.SIGCONT)
            out, err = process.communicate()
        self.assertEqual(process.returncode, 1, '%s: status; stderr:\n%s' % (label, err.decode()))
        self.assertEqual(stop_lines(err), [
            'tarnwick: the worker of samples 1-4/8 (in/Annotations/s001.xml to '
            'in/Annotations/s004.xml) was killed by SIGKILL after %d of them, without a '
            'traceback' % finished], label)
        with open(os.path.join(folder, 'report.json')) as handle:
            workers = json.load(handle)['workers']
        self.assertEqual([(w['first'], w['last'], w['finished']) for w in workers],
                         [(1, 4, finished)],
                         '%s: the report\'s workers (left), expected (right)' % label)
        kept = names[:finished] + names[4:]
        lines = progress_of(label, self, out)
        self.assertEqual(([k for k, _, _ in lines], sorted(i for _, _, i in lines)),
                         (list(range(1, len(kept) + 1)), kept),
                         '%s: k and the samples of the progress lines (left), expected (right)'
                         % label)
        got = snapshot(os.path.join(folder, 'out'))
        self.assertSameTree(label, dict((path, what) for path, what in want.items()
                                        if os.path.basename(path)[:4] in kept
                                        or os.path.basename(path) in ('Annotations',
                                                                      'JPEGImages')), got)

    def test_samples_told_in_one_read_are_known(self):
        for finished in (1, 2, 3):
            with self.subTest(finished=finished):
                self.run_row(finished)


class Messages(unittest.TestCase):
    """A worker's messages taken apart whole however the reads cut them."""

    FAIL_REPORT = b'Traceback\n  done 9\nend\n'
    STREAM = (b'done 3\n' + worker_protocol.failure_message(4, FAIL_REPORT, b'E: x\ny')
              + b'done 5\nnot a message\ndone 6\nend\n')
    WANT = [('done', 3), ('fail', 4, FAIL_REPORT, 'E: x\ny'), ('done', 5),
            ('unexpected', b'not a message'), ('done', 6), ('end',)]

    def test_every_cut_gives_the_same_messages(self):
        for size in range(1, len(self.STREAM) + 1):
            with self.subTest(read=size):
                messages = worker_protocol.Messages()
                got = []
                for at in range(0, len(self.STREAM), size):
                    got.extend(messages.feed(self.STREAM[at:at + size]))
                self.assertEqual(got, self.WANT, 'reads of %d bytes: messages (left), '
                                 'expected (right)' % size)

    def test_a_worker_takes_every_sample_of_one_read(self):
        for count in (1, 2, 3, 100, 6000):
            with self.subTest(count=count):
                worker = split_run.Worker.__new__(split_run.Worker)
                worker.first, worker.names, worker.total = 10, ['x'] * count, 10 + count
                worker.done, worker.failures, worker.ended, worker.unexpected = (
                    set(), [], False, None)
                worker.messages = worker_protocol.Messages()
                data = b''.join(worker_protocol.done_message(10 + i) for i in range(count))
                got = worker.feed(data + worker_protocol.END)
                self.assertEqual((got[:3], got[-3:], len(got), worker.ended, worker.unexpected),
                                 (list(range(10, 10 + count))[:3],
                                  list(range(10, 10 + count))[-3:], count, True, None),
                                 '%d messages in one read: (first, last, count, ended, '
                                 'unexpected) taken (left), expected (right)' % count)


class Stream(object):
    """A stdout that is neither a terminal nor a file: each write kept,
    encoded as a text stream of encoding and errors would; fails with
    EPIPE from write number fail_at (1-based) on."""

    def __init__(self, encoding='utf-8', errors='surrogateescape', fail_at=None):
        self.encoding, self.errors, self.fail_at = encoding, errors, fail_at
        self.writes = []

    def isatty(self):
        return False

    def write(self, text):
        if self.fail_at is not None and len(self.writes) + 1 >= self.fail_at:
            raise IOError(errno.EPIPE, 'Broken pipe')
        self.writes.append(text.encode(self.encoding, self.errors))

    def flush(self):
        pass


class Lines(unittest.TestCase):
    """Progress.samples() writes the bytes that a sample() call a line
    writes, each write at most PIPE_BUF bytes (a pipe takes such a write
    whole: a signal cannot cut a line), and counts k as they do when a
    write fails."""

    ROWS = [
        # label, names, encoding, errors, whether fewer writes than lines
        ('ascii', ['s%05d.xml' % i for i in range(300)], 'utf-8', 'strict', True),
        ('not UTF-8', ['n\udcff\udcfe%03d.xml' % i for i in range(300)], 'utf-8',
         'backslashreplace', True),
        ('line breaks', ['a\nb%03d.xml' % i for i in range(300)], 'utf-8', 'strict', True),
        ('wide', ['\u00e9t\u00e9%03d.xml' % i for i in range(300)], 'utf-16-le', 'strict', True),
        ('one long name', ['x' * 5000 + '.xml', 'y.xml', 'z.xml'], 'utf-8', 'strict', False),
        ('one line', ['only.xml'], 'utf-8', 'strict', False),
    ]

    def shown(self, names, encoding, errors, batch, fail_at=None):
        stream = Stream(encoding, errors, fail_at)
        shown = progress.Progress(stream, names)
        positions = list(range(len(names)))[::-1]
        try:
            if batch:
                shown.samples(positions[:1])
                shown.samples(positions[1:])
            else:
                for position in positions:
                    shown.sample(position)
        except progress.LostOutput:
            pass
        return stream.writes, shown.k

    def test_the_bytes_of_a_line_a_write(self):
        for label, names, encoding, errors, together in self.ROWS:
            with self.subTest(label):
                one, k_one = self.shown(names, encoding, errors, False)
                many, k_many = self.shown(names, encoding, errors, True)
                self.assertEqual(b''.join(many), b''.join(one),
                                 '%s: the lines written together differ from a line a write'
                                 % label)
                self.assertEqual(k_many, k_one, '%s: k' % label)
                longest = max(len(data) for data in one)
                self.assertEqual([len(data) for data in many
                                  if len(data) > max(progress.PIPE_BUF, longest)], [],
                                 '%s: writes above PIPE_BUF %d' % (label, progress.PIPE_BUF))
                if together:
                    self.assertLess(len(many), len(one), '%s: no lines written together'
                                    % label)

    def test_a_failed_write_counts_its_first_line(self):
        names = ['s%05d.xml' % i for i in range(300)]
        for fail_at in (1, 2, 3):
            with self.subTest(fail_at=fail_at):
                writes, k = self.shown(names, 'utf-8', 'strict', True, fail_at)
                written = sum(data.count(b'\n') for data in writes)
                self.assertEqual(k, written + 1, 'write %d failed: k (left), the lines written '
                                 'and the one that failed (right)' % fail_at)


class JobsZero(unittest.TestCase):
    """--jobs 0: the CPUs this process may use that the load average
    leaves idle, at least half of them (rounded up), never more than the
    samples."""

    ROWS = [
        # CPUs available, load average, samples, workers
        (1, 0.0, 100, 1),
        (1, 6.0, 100, 1),
        (2, 0.0, 100, 2),
        (2, 0.6, 100, 1),
        (4, 0.0, 100, 4),
        (4, 1.4, 100, 3),
        (15, 0.0, 20000, 15),
        (15, 0.4, 20000, 15),
        (15, 0.5, 20000, 14),
        (15, 5.0, 20000, 10),
        (15, 8.0, 20000, 8),
        (15, 13.0, 20000, 8),
        (15, 60.0, 20000, 8),
        (16, 12.0, 20000, 8),
        (64, 3.2, 20000, 61),
        (15, 0.0, 3, 3),
        (15, 9.0, 5, 5),
        (15, 0.0, 0, 0),
    ]

    def test_the_rule(self):
        for cpus, load, samples, workers in self.ROWS:
            with self.subTest(cpus=cpus, load=load, samples=samples):
                got = split_run.worker_count(options.auto_jobs(cpus, load), samples)
                self.assertEqual(got, workers, '%d CPUs, load %.1f, %d samples: workers (left), '
                                 'expected (right)' % (cpus, load, samples))


if __name__ == '__main__':
    unittest.main()
