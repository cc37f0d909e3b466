"""Split runs on names a reader of lines would take apart, and on a
standard output that cannot write every name, against the serial run of
the same dataset (TARNWICK_LAUNCHER, the build's launcher).

A name may hold any byte but '/' and NUL, so a progress line may hold line
breaks: stdout is read as a run of whole progress lines, 'K/N ' and then
the rest up to ' lowercase\\n' (no name here holds that)."""

import os
import re
import shutil
import subprocess
import unittest
import uuid

from support.launcher_modules import launcher_module
from support.summary import without_summary
from support.trees import snapshot
from test_split_runs import (LAUNCHER, MARKER, SAMPLE, SAMPLES, SplitCase, default_interrupts,
                             guarded)

RECORD = re.compile(rb'(\d+)/(\d+) (.*?) lowercase\n', re.S)
STOPPED = re.compile(rb'tarnwick: stopped at sample (\d+)/(\d+), ')
# Where an encoding error's message puts the characters, in the line.
POSITIONS = re.compile(rb'( in position )(\d+)(?:-(\d+))?')

# The names, each with what it holds.  A name gets a first byte that puts
# it where its row wants it in the sorted order ('-' sorts between the two
# ranges), but for the one that leads with '-'.
KINDS = [
    ('a newline', b'a\nb'),
    ('a newline at the end', b'c\n'),
    ('a carriage return', b'd\re'),
    ('an ESC', b'f\x1b[2Jg'),
    ('bytes not UTF-8', b'h\xff\xfei'),
    ('a leading -', b'--help'),
]


def ordered_names(kinds):
    """The names of kinds, in this order when sorted by their bytes."""
    dash = [body[:1] for _, body in kinds].index(b'-')
    names = []
    for index, (_, body) in enumerate(kinds):
        if index == dash:
            names.append(body)
        else:
            names.append(bytes([(0x21 if index < dash else 0x61) + index]) + body)
    assert sorted(names) == names, names
    return names


def make_dataset(root, names):
    """root/Annotations and root/JPEGImages holding the samples names
    (bytes), made of the sample's files in turn."""
    for folder in ('Annotations', 'JPEGImages'):
        os.makedirs(os.path.join(root, folder))
    for index, name in enumerate(names):
        source = SAMPLES[index % len(SAMPLES)][:-len('.xml')]
        for folder, suffix in (('Annotations', '.xml'), ('JPEGImages', '.jpg')):
            shutil.copy(os.path.join(SAMPLE, folder, source + suffix),
                        os.path.join(os.fsencode(root), os.fsencode(folder),
                                     name + os.fsencode(suffix)))


def records(label, case, out):
    """[(k, n, rest)] of stdout, every byte of it in a progress line; rest
    is the line after 'K/N ' up to ' lowercase' (the id, padded)."""
    found = []
    at = 0
    while at < len(out):
        match = RECORD.match(out, at)
        case.assertTrue(match, '%s: no whole progress line at byte %d of stdout\n%r'
                        % (label, at, out))
        found.append((int(match.group(1)), int(match.group(2)), match.group(3)))
        at = match.end()
    return found


def sample_of(path):
    """The sample a path of OUT's tree belongs to (None: a folder)."""
    if os.sep not in path:
        return None
    return os.fsencode(os.path.splitext(os.path.basename(path))[0])


def reached(order, jobs, bad):
    """The samples a run of order over jobs parts reaches when bad fails
    and it does not go on: all but those after bad in bad's part."""
    result = []
    for index in range(jobs):
        part = order[index * len(order) // jobs:(index + 1) * len(order) // jobs]
        if bad in part:
            part = part[:part.index(bad) + 1]
        result.extend(part)
    return result


class NamesCase(SplitCase):

    def run_launcher(self, args, cwd, encoding=None):
        """(status, stdout, stderr) of the launcher with args in cwd, with
        PYTHONIOENCODING set to encoding (None: unset)."""
        env = dict(os.environ)
        env.pop('PYTHONIOENCODING', None)
        if encoding is not None:
            env['PYTHONIOENCODING'] = encoding
        marker = uuid.uuid4().hex
        env[MARKER] = marker
        label = '%starnwick %s' % ('PYTHONIOENCODING=%s ' % encoding if encoding else '',
                                   ' '.join(args))
        with guarded(self, label, marker):
            process = subprocess.Popen([LAUNCHER] + list(args), cwd=cwd, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, preexec_fn=default_interrupts)
            out, err = process.communicate()
        # Without the run's summary (tests/test_run_output.py).
        return process.returncode, out, without_summary(err)

    def names_folder(self, tag, names):
        path = os.path.join(self.work, tag)
        make_dataset(os.path.join(path, 'in'), names)
        return path

    def assertLines(self, label, got, want_rests, n):
        """got's lines: k running 1..n in order, n the run's, and the rest
        of each line ('ID  lowercase') those of want_rests."""
        self.assertEqual([k for k, _, _ in got], list(range(1, len(want_rests) + 1)),
                         '%s: k of the progress lines (left), expected 1..%d (right); lines %r'
                         % (label, len(want_rests), got))
        self.assertEqual(set(count for _, count, _ in got), set([n]) if got else set(),
                         '%s: n of the progress lines (left), the run\'s (right)' % label)
        self.assertEqual(sorted(rest for _, _, rest in got), sorted(want_rests),
                         '%s: the progress lines after K/N (left), the serial run\'s (right)'
                         % label)


class Names(NamesCase):
    """Any name the file system allows: converted and counted as in the
    serial run, at either end of the first and the last parts."""

    # (label, options) of one run, and the shards run one after another.
    RUNS = [('--jobs 2', ['--jobs', '2']), ('--jobs 3', ['--jobs', '3']),
            ('--keep-going', ['--keep-going']),
            ('--keep-going --jobs 3', ['--keep-going', '--jobs', '3'])]
    SHARDS = 2

    def test_names_are_converted_and_counted_as_in_the_serial_run(self):
        # Every turn of the list puts each name at each position once:
        # under --jobs 2 (parts 1-3, 4-6) and --jobs 3 (1-2, 3-4, 5-6) first
        # and last of the first and the last part.
        for turn in range(len(KINDS)):
            kinds = KINDS[turn:] + KINDS[:turn]
            names = ordered_names(kinds)
            row = 'names sorted as %s' % ', '.join(label for label, _ in kinds)
            folder = self.names_folder('names%d' % turn, names)
            want_rc, want_out, want_err = self.run_launcher(['in', 'serial'], folder)
            want_tree = snapshot(os.path.join(folder, 'serial'))
            want_lines = records(row + ': the serial run', self, want_out)
            self.assertEqual((want_rc, want_err), (0, b''), row + ': the serial run')
            self.assertEqual(sorted(rest.rstrip(b' ') for _, _, rest in want_lines), names,
                             row + ': the serial run\'s ids (left), the names (right)')
            want_rests = [rest for _, _, rest in want_lines]
            for label, options in self.RUNS:
                with self.subTest(row=row, run=label):
                    label = '%s: %s' % (row, label)
                    out_root = 'out-' + '-'.join(options).replace('--', '')
                    rc, out, err = self.run_launcher(options + ['in', out_root], folder)
                    self.assertEqual((rc, err.decode(errors='replace')), (0, ''),
                                     label + ': status and stderr')
                    self.assertSameTree(label, want_tree, snapshot(os.path.join(folder, out_root)))
                    self.assertLines(label, records(label, self, out), want_rests, len(names))
                    if options == ['--keep-going']:
                        # The job's own order: the serial run's stdout, byte for byte.
                        self.assertEqual(out, want_out, label + ': stdout (left), the serial '
                                         'run\'s (right)')
            with self.subTest(row=row, run='--shard K/%d --jobs 2' % self.SHARDS):
                union = {}
                rests = []
                for k in range(1, self.SHARDS + 1):
                    label = '%s: --shard %d/%d --jobs 2' % (row, k, self.SHARDS)
                    out_root = 'shard%d' % k
                    rc, out, err = self.run_launcher(
                        ['--shard', '%d/%d' % (k, self.SHARDS), '--jobs', '2', 'in', out_root],
                        folder)
                    self.assertEqual((rc, err.decode(errors='replace')), (0, ''),
                                     label + ': status and stderr')
                    lines = records(label, self, out)
                    self.assertLines(label, lines, [rest for _, _, rest in lines],
                                     len(names) // self.SHARDS)
                    rests.extend(rest for _, _, rest in lines)
                    union.update(snapshot(os.path.join(folder, out_root)))
                self.assertEqual(sorted(rests), sorted(want_rests),
                                 '%s: the shards\' lines after K/N (left), the serial run\'s '
                                 '(right)' % row)
                self.assertSameTree(row + ': the shards', want_tree, union)


class Encodings(NamesCase):
    """A standard output with another encoding or errors setting than the
    file names': the split run writes each line through the same stream,
    and a line the stream cannot write fails the sample as in the serial
    run, which decides whether it fails."""

    ENCODINGS = [None, 'utf-8', 'ascii', 'ascii:strict', 'utf-8:backslashreplace']
    # (label, options, parts, sorted order?, goes on after a failure?)
    RUNS = [('--jobs 2', ['--jobs', '2'], 2, True, False),
            ('--jobs 3', ['--jobs', '3'], 3, True, False),
            ('--shard 1/1', ['--shard', '1/1'], 1, True, False),
            ('--keep-going', ['--keep-going'], 1, False, True),
            ('--keep-going --jobs 2', ['--keep-going', '--jobs', '2'], 2, True, True)]
    # A name that is not UTF-8, first or last in the sorted order.
    ODD = [('first', b'a\xff'), ('last', b'z\xfe\xff')]

    def test_lines_meet_the_serial_run_s_stream(self):
        # 11 samples: the last one's k, 11, is wider than any part's own
        # count, so an error's positions tell whose line was encoded.
        plain = [b's%03d' % number for number in range(1, 11)]
        for where, bad in self.ODD:
            names = sorted(plain + [bad])
            folder = self.names_folder('enc-' + where, names)
            listing = [os.fsencode(name)[:-len('.xml')]
                       for name in os.listdir(os.path.join(folder, 'in', 'Annotations'))]
            # Every sample's files and line, where stdout writes every name.
            full_rc, full_out, full_err = self.run_launcher(['in', 'full'], folder)
            full_tree = snapshot(os.path.join(folder, 'full'))
            self.assertEqual((full_rc, full_err), (0, b''),
                             'the serial run without PYTHONIOENCODING')
            full_rests = dict((rest.rstrip(b' '), rest) for _, _, rest in
                              records('the serial run', self, full_out))
            for encoding in self.ENCODINGS:
                row = 'PYTHONIOENCODING=%s, %r %s' % (encoding, bad, where)
                serial = 'serial-%s' % encoding
                want_rc, want_out, want_err = self.run_launcher(['in', serial], folder, encoding)
                want_tree = snapshot(os.path.join(folder, serial))
                want_lines = records(row + ': the serial run', self, want_out)
                for label, options, parts, by_name, keep_going in self.RUNS:
                    with self.subTest(row=row, run=label):
                        label = '%s: %s' % (row, label)
                        out_root = 'out-%s-%s' % (encoding, '-'.join(options).replace('--', ''))
                        got = self.run_launcher(options + ['in', out_root], folder, encoding)
                        tree = snapshot(os.path.join(folder, out_root))
                        order = names if by_name else listing
                        if want_rc == 0:
                            self.converted(label, got, tree, want_lines, want_tree, len(names))
                        else:
                            self.failed(label, got, tree, (want_rc, want_err), order, bad,
                                        reached(order, parts, bad) if not keep_going else order,
                                        keep_going, full_rests, full_tree)
                        if options == ['--keep-going']:
                            # The job's own order: up to where the serial run
                            # stopped, its stdout byte for byte.
                            self.assertEqual(got[1][:len(want_out)], want_out,
                                             label + ': stdout (left), the serial run\'s (right)')

    def converted(self, label, got, tree, want_lines, want_tree, n):
        rc, out, err = got
        self.assertEqual((rc, err.decode(errors='replace')), (0, ''),
                         label + ': status and stderr, the serial run converted every sample')
        self.assertSameTree(label, want_tree, tree)
        self.assertLines(label, records(label, self, out), [rest for _, _, rest in want_lines], n)

    def failed(self, label, got, tree, want, order, bad, reach, keep_going, full_rests, full_tree):
        """got failed at bad as the serial run did (want: its status and
        stderr), reaching the samples reach of order."""
        rc, out, err = got
        want_rc, want_err = want
        n = len(order)
        stop = STOPPED.search(want_err)
        self.assertTrue(stop, '%s: no line where the serial run stopped in\n%r' % (label, want_err))
        k = order.index(bad) + 1
        # The files of the failed sample go, as in the serial run, which
        # lists it last: with the run's k, after --keep-going's list.
        removed = want_err.find(b'tarnwick: removed the files of ')
        tail = b''
        if removed >= 0:
            want_err, tail = want_err[:removed], want_err[removed:]
            tail = re.sub(rb'\n  \d+/\d+ ', b'\n  %d/%d ' % (k, n), tail)
        # The serial run's error, at the positions of the run's line of the
        # sample, whose k may be wider or narrower.
        shift = len(str(k)) - len(stop.group(1))
        report = POSITIONS.sub(lambda match: match.group(1) + b'-'.join(
            b'%d' % (int(number) + shift) for number in match.groups()[1:] if number), want_err)
        report = report.replace(stop.group(0), b'tarnwick: stopped at sample %d/%d, ' % (k, n))
        if keep_going:
            error = report[:report.index(b'tarnwick: stopped')].rstrip(b'\n').split(b'\n')[-1]
            report += (b'tarnwick: 1 of %d samples failed:\n  %d/%d in/Annotations/%s.xml: %s\n'
                       % (n, k, n, bad, error))
        report += tail
        self.assertEqual(rc, want_rc, '%s: status (left), the serial run\'s (right); stderr\n%s'
                         % (label, err.decode(errors='replace')))
        self.assertEqual(err.decode(errors='replace'), report.decode(errors='replace'),
                         '%s: stderr (left), the serial run\'s with the run\'s k (right)' % label)
        self.assertEqual(err, report, label + ': the bytes of stderr')
        printed = [name for name in reach if name != bad]
        self.assertLines(label, records(label, self, out),
                         [full_rests[name] for name in printed], n)
        kept = tuple(name for name in reach if name != bad or not tail)
        self.assertSameTree(label, dict((path, data) for path, data in full_tree.items()
                                        if sample_of(path) in (None,) + kept),
                            tree, 'the serial run\'s, of the samples it reached,')


class Stub(object):
    pass


class UnexpectedMessages(unittest.TestCase):
    """What a worker sends that the launcher does not expect is reported
    with the worker's part, never taken as a sample or crashing it."""

    def worker(self, first, names, total):
        # The launcher's view of a worker, without its process.
        split_run = launcher_module('split_run')
        worker = split_run.Worker.__new__(split_run.Worker)
        worker.listing = os.path.join('in', 'Annotations')
        worker.first, worker.names, worker.total = first, names, total
        worker.done, worker.failures, worker.ended, worker.unexpected = set(), [], False, None
        worker.messages = launcher_module('worker_protocol').Messages()
        worker.child = Stub()
        worker.child.returncode = 0
        return worker

    def test_unexpected_messages_are_reported(self):
        rows = [
            # data, finished positions, the message named (None: none)
            (b'done 3\ndone 4\ndone 5\nend\n', [3, 4, 5], None),
            (b'done 3\ndone 3\ndone 4\nend\n', [3, 4], 'done 3'),
            (b'done 3\ndone 6\nend\n', [3], 'done 6'),
            (b'done 2\ndone 3\nend\n', [3], 'done 2'),
            (b'done 3\nend\nend\n', [3], 'end'),
            (b'3/8 s004  lowercase\ndone 3\nend\n', [3], "'3/8 s004  lowercase'"),
            (b'done x\ndone 3\nend\n', [3], "'done x'"),
            (b'done 3 4\nend\n', [], "'done 3 4'"),
            (b'fail 3 x 1\ndone 3\nend\n', [3], "'fail 3 x 1'"),
            (b'fail 9 1 1\nxydone 3\nend\n', [3], 'fail 9'),
        ]
        for data, finished, named in rows:
            with self.subTest(data=data):
                worker = self.worker(3, ['s004.xml', 's005.xml', 's006.xml'], 8)
                got = []
                # Byte by byte: a message split over reads is taken whole.
                for at in range(len(data)):
                    got.extend(worker.feed(data[at:at + 1]))
                self.assertEqual(got, finished, '%r: the samples taken (left), expected (right)'
                                 % data)
                end = worker.end_record()
                if named is None:
                    self.assertIsNone(end, '%r: a report for a worker that did its part' % data)
                    continue
                self.assertIsNotNone(end, '%r: no report of the unexpected message' % data)
                text = launcher_module('report').worker_end_line(end)
                self.assertIn('the worker of samples 4-6/8 (in/Annotations/s004.xml to '
                              'in/Annotations/s006.xml) sent an unexpected message, %s,' % named,
                              text, '%r: the report' % data)


if __name__ == '__main__':
    unittest.main()
