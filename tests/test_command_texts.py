"""The command's texts and statuses on the paths the other whole-command
tests leave out, each against the serial run where there is one: the
lines of an interrupted split run, a split run's traceback, --keep-going
with a worker that dies, a lost standard output, --jobs 0 under a CPU
affinity.

TARNWICK_LAUNCHER is the build's launcher; the helpers are the split
runs' (test_split_runs.py)."""

import os
import re
import signal
import subprocess
import unittest
import uuid

from support.summary import without_summary
from test_split_runs import (SplitCase, guarded, ids, processes_of, progress_of, start, stop_lines,
                             wait_in_read)
from test_whole_samples import removed_entries

# The interpreter's exit on an uncaught KeyboardInterrupt: status 1 on 2.7,
# death by SIGINT from 3.8, as the serial run ends.
LAUNCHER_PY2 = b'(Python 2.' in subprocess.check_output([os.environ['TARNWICK_LAUNCHER'], '--version'])
INTERRUPTED = 1 if LAUNCHER_PY2 else -signal.SIGINT
TRACEBACK = re.compile(rb'Traceback \(most recent call last\):\n(?:  .*\n)+\S.*\n')


def tracebacks(err):
    return TRACEBACK.findall(err)


class Interrupted(SplitCase):
    """SIGINT and SIGTERM to a split run whose workers wait in their first
    samples, and to a check waiting in its first: the one line the launcher
    adds.  A check's row names the samples done before it (None: any)."""

    ROWS = [
        (signal.SIGINT, ['--jobs', '2'], 'tarnwick: interrupted after 0 of 4 samples; every worker stopped'),
        (signal.SIGTERM, ['--jobs', '2'], 'tarnwick: terminated after 0 of 4 samples; every worker stopped'),
        (signal.SIGINT, ['--shard', '1/1', '--jobs', '2'],
         'tarnwick: interrupted after 0 of 4 samples; every worker stopped'),
        (signal.SIGTERM, ['--keep-going', '--jobs', '2'],
         'tarnwick: terminated after 0 of 4 samples; every worker stopped'),
        (signal.SIGINT, ['--check'], 'tarnwick: check interrupted after %d of 4 samples'),
        (signal.SIGINT, ['--check', '--jobs', '2'],
         'tarnwick: check interrupted; every checking process stopped'),
        (signal.SIGTERM, ['--check', '--jobs', '2'],
         'tarnwick: check terminated; every checking process stopped'),
    ]

    def test_rows(self):
        for number, options, line in self.ROWS:
            label = '%s %s' % (' '.join(options), signal.Signals(number).name)
            with self.subTest(label):
                folder = self.folder(label.replace(' ', '_').replace('/', '-'), ids(4),
                                     fifos=['s001', 's003'])
                marker = uuid.uuid4().hex
                writers = []
                waiting = ['s001', 's003']
                roots = ['in', 'out']
                if '--check' in options:
                    # The check takes the job's order, and waits in the
                    # first FIFO it comes to.
                    listed = [name[:-len('.xml')] for name in
                              os.listdir(os.path.join(folder, 'in', 'Annotations'))]
                    waiting = [next(name for name in listed if name in waiting)]
                    roots = ['in']
                    if '%d' in line:
                        line = line % listed.index(waiting[0])
                with guarded(self, label, marker):
                    process = start(options + roots, folder, marker)
                    try:
                        for name in waiting:
                            writers.append(os.open(os.path.join(folder, 'in', 'Annotations',
                                                                name + '.xml'), os.O_WRONLY))
                        if options == ['--check']:
                            # Signalled in its read, not on its way there:
                            # a signal just before a blocking read(2) is
                            # answered once the read returns.
                            wait_in_read(process.pid)
                        process.send_signal(number)
                        out, err = process.communicate()
                        err = without_summary(err)
                    finally:
                        for writer in writers:
                            os.close(writer)
                self.assertEqual(out, b'', label)
                self.assertEqual(stop_lines(err), [line], '%s: stderr:\n%s' % (label, err.decode()))
                if number == signal.SIGINT:
                    # The interrupt as the interpreter reports it, without
                    # the launcher's own entries: none is the job's.
                    self.assertEqual(err, b'KeyboardInterrupt\n' + line.encode() + b'\n', label)
                    self.assertEqual(process.returncode, INTERRUPTED, label)
                else:
                    self.assertEqual(err, line.encode() + b'\n', label)
                    self.assertEqual(process.returncode, -signal.SIGTERM, label)
                self.assertEqual(processes_of(marker), [], label + ': processes left')


class SplitTraceback(SplitCase):

    def test_a_failing_sample_reads_as_in_the_serial_run(self):
        # One sample, so that its position is the same in every run.
        names = ['s001', 's002', 's003']
        for options in (['--jobs', '2'], ['--shard', '1/1'], ['--keep-going']):
            label = ' '.join(options)
            with self.subTest(label):
                folder = self.folder(label.replace(' ', '_').replace('/', '-'), names,
                                     broken=['s003'])
                os.rename(os.path.join(folder, 'in', 'Annotations', 's001.xml'),
                          os.path.join(folder, 'in', 'Annotations', 's000.xml'))
                os.rename(os.path.join(folder, 'in', 'JPEGImages', 's001.jpg'),
                          os.path.join(folder, 'in', 'JPEGImages', 's000.jpg'))
                serial = self.launch(['in', 'serial'], folder)
                got = self.launch(options + ['in', 'out'], folder)
                self.assertEqual((got[0], serial[0]), (1, 1), label)
                self.assertEqual(tracebacks(got[2]), tracebacks(serial[2]),
                                 '%s: the traceback differs from the serial run\'s' % label)
                self.assertEqual(len(tracebacks(serial[2])), 1, serial[2].decode())
                order = sorted(os.listdir(os.path.join(folder, 'in', 'Annotations')))
                k = order.index('s003.xml') + 1
                want = ['tarnwick: stopped at sample %d/3, in/Annotations/s003.xml' % k]
                if options == ['--keep-going']:
                    want.append('tarnwick: 1 of 3 samples failed:')
                self.assertEqual(stop_lines(got[2]), want, label)


class KeepGoingWithADeadWorker(SplitCase):

    def test_a_killed_worker_and_a_failing_sample(self):
        # --jobs 2 on 6: s001-s003, s004-s006.  s002 fails; the second
        # worker is killed while it waits in s005.
        folder = self.folder('dead', ids(6), broken=['s002'], fifos=['s005'])
        rc, out, err, marker = self.killing_worker(['--keep-going', '--jobs', '2', 'in', 'out'],
                                                   folder, 's005')
        err = without_summary(err)
        self.assertEqual(rc, 1, err.decode())
        self.assertEqual(stop_lines(err), [
            'tarnwick: stopped at sample 2/6, in/Annotations/s002.xml',
            'tarnwick: the worker of samples 4-6/6 (in/Annotations/s004.xml to '
            'in/Annotations/s006.xml) was killed by SIGKILL after 1 of them, without a traceback',
            'tarnwick: 1 of 6 samples failed:'])
        self.assertTrue(err.endswith(b'tarnwick: 1 of 6 samples failed:\n'
                                     b'  2/6 in/Annotations/s002.xml: ParseError: no element found: '
                                     b'line 2, column 0\n'), err.decode())
        self.assertEqual(sorted(i for _, _, i in progress_of('dead', self, out)),
                         ['s001', 's003', 's004'])
        self.assertEqual(processes_of(marker), [])


class LostOutput(SplitCase):
    """Standard output a pipe nobody reads any more."""

    def run_into_closed_pipe(self, args, folder):
        reader, writer = os.pipe()
        os.close(reader)
        marker = uuid.uuid4().hex
        try:
            with guarded(self, 'tarnwick %s into a closed pipe' % ' '.join(args), marker):
                env = dict(os.environ)
                process = subprocess.Popen(
                    [os.environ['TARNWICK_LAUNCHER']] + args, cwd=folder,
                    env=dict(env, TARNWICK_SPLIT_TEST_RUN=marker), stdin=subprocess.DEVNULL,
                    stdout=writer, stderr=subprocess.PIPE)
                err = process.communicate()[1]
        finally:
            os.close(writer)
        return process.returncode, without_summary(err), marker

    def test_split_runs_stop_with_one_line(self):
        folder = self.folder('lost', ids(4))
        serial = self.run_into_closed_pipe(['in', 'serial'], folder)
        self.assertEqual(serial[0], 1, serial[1].decode())
        for options in (['--jobs', '2'], ['--shard', '1/1'], ['--keep-going']):
            label = ' '.join(options)
            with self.subTest(label):
                rc, err, marker = self.run_into_closed_pipe(options + ['in', 'out'], folder)
                line = b'tarnwick: standard output: broken pipe; every worker stopped\n'
                self.assertEqual((rc, err[:len(line)]), (serial[0], line), label)
                # Then, when a worker was stopped in a sample it had begun
                # to write, the list of those whose files went: none left.
                removed, problems = removed_entries(err[len(line):])
                self.assertEqual((problems, bool(removed)), ([], len(err) > len(line)),
                                 '%s: stderr after its line: %r' % (label, err[len(line):]))
                for _, _, base in removed:
                    self.assertFalse(os.path.exists(os.path.join(folder, 'out', 'Annotations',
                                                                 base + '.xml')), label)
                self.assertEqual(processes_of(marker), [], label + ': processes left')


@unittest.skipUnless(hasattr(os, 'sched_setaffinity') and len(os.sched_getaffinity(0)) >= 3,
                     'needs three CPUs this process may use')
class Affinity(SplitCase):
    """--jobs 0 takes a worker for each CPU the process may use that the
    load leaves idle, at least half of them: with every sample broken, each
    worker reports its first, one line each, so the lines tell how many
    started (the load is the machine's, so any count of that range)."""

    def test_jobs_0_follows_the_affinity(self):
        cpus = sorted(os.sched_getaffinity(0))
        folder = self.folder('affinity', ids(6), broken=ids(6))
        for count in (1, 2, 3):
            with self.subTest(cpus=count):
                chosen = set(cpus[:count])
                process = subprocess.Popen(
                    [os.environ['TARNWICK_LAUNCHER'], '--jobs', '0', 'in', 'out%d' % count],
                    cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, chosen))
                out, err = process.communicate()
                workers = len(stop_lines(err))
                self.assertTrue((count + 1) // 2 <= workers <= count,
                                '%d CPUs: %d workers, not %d to %d:\n%s'
                                % (count, workers, (count + 1) // 2, count, err.decode()))
                # One worker is the serial run: the job's own listing order.
                if workers == 1:
                    continue
                first = [1 + index * 6 // workers for index in range(workers)]
                self.assertEqual(stop_lines(err),
                                 ['tarnwick: stopped at sample %d/6, in/Annotations/s%03d.xml' % (k, k)
                                  for k in first], 'workers for %d CPUs' % count)


if __name__ == '__main__':
    unittest.main()
