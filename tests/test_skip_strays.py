"""--skip-strays: the entries of IN/Annotations that cannot be annotations
left out of the run, against the serial run of the same dataset with its
strays removed, which is the oracle.

TARNWICK_LAUNCHER is the build's launcher, run by the interpreter its
first line names (the build's).  Each row lays out a dataset with a stray
of every kind in a folder of its own, runs the launcher there, then
removes the strays from IN and runs the oracle on it: the row must exit
0, leave the oracle's tree, print the oracle's lines (k/n counting the
samples only) and name every stray with its reason, in the run's order.
Besides: strays in the middle of the parts of --jobs 3 (no part left
unconverted), a broken sample among strays with --keep-going, the depth
at which the serial run stops, and the rule itself, a table of the
launcher's function that decides it.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from support.summary import without_summary
from support.launcher_modules import launcher_module
from support.rows import Row, run_rows
from support.samples import depth_dataset as two_samples
from support.trees import SameTree, snapshot

LAUNCHER = os.path.abspath(os.environ['TARNWICK_LAUNCHER'])
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'sample')
SAMPLES = sorted(os.listdir(os.path.join(SAMPLE, 'Annotations')))
BROKEN = b'<annotation><name>Dog</name>\n'
# Not a timing of the run: how long a run may take before it is called
# hung (a FIFO taken for an annotation holds the job for ever).
HUNG_AFTER = 120

strays_module = launcher_module('strays')
records = launcher_module('records')
report = launcher_module('report')


def run(args, cwd, env=None):
    """(status, stdout, stderr) of the launcher with args in cwd.  A run
    still going after HUNG_AFTER is killed, with its workers, and fails
    naming itself."""
    full = dict(os.environ)
    full.update(env or {})
    process = subprocess.Popen([LAUNCHER] + list(args), cwd=cwd, env=full,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = process.communicate(timeout=HUNG_AFTER)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError('tarnwick %s in %s: still running after %d s: hung'
                             % (' '.join(args), cwd, HUNG_AFTER))
    return process.returncode, out, without_summary(err)


def ids(count):
    return ['s%03d' % index for index in range(1, count + 1)]


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    try:
        server.bind(path)
    finally:
        server.close()


# Every kind of stray: (entry, how it is made, the reason the run gives).
# A.XML holds a real annotation and has its image: the job would read
# A.xml.
STRAYS = [
    ('.ipynb_checkpoints', 'folder', 'a folder'),
    ('README.md', 'text', 'not named *.xml'),
    ('desktop.ini', 'text', 'not named *.xml'),
    ('.DS_Store', 'text', 'not named *.xml'),
    ('x.xml.bak', 'annotation', 'not named *.xml'),
    ('A.XML', 'annotation', 'named *.XML, not *.xml'),
    ('.xml', 'annotation', 'no id before .xml: the job would read .xml.xml'),
    ('pipe.xml', 'fifo', 'a named pipe'),
    ('socket.xml', 'socket', 'a socket'),
    ('gone.xml', 'dangling link', 'a dangling link to missing.xml'),
    ('folder.xml', 'folder link', 'a link to a folder'),
]


def make_entry(folder, name, how):
    path = os.path.join(folder, name)
    if how == 'folder':
        os.makedirs(os.path.join(path, 'inside'))
    elif how == 'text':
        with open(path, 'wb') as handle:
            handle.write(b'not an annotation\n')
    elif how == 'annotation':
        shutil.copy(os.path.join(SAMPLE, 'Annotations', SAMPLES[0]), path)
    elif how == 'fifo':
        os.mkfifo(path)
    elif how == 'socket':
        make_socket(path)
    elif how == 'dangling link':
        os.symlink('missing.xml', path)
    elif how == 'folder link':
        os.symlink('.ipynb_checkpoints', path)
    else:
        raise ValueError(how)


# A sample whose annotation is a link to a file: no stray.
LINKED = 's002'


def make_dataset(root, names, broken=(), strays=STRAYS):
    """root/Annotations and root/JPEGImages holding the samples names, made
    of the sample's files in turn by their number, broken ones cut short,
    LINKED's annotation a link to root/kept/LINKED.xml; then the strays,
    with an image for A.XML."""
    for folder in ('Annotations', 'JPEGImages', 'kept'):
        os.makedirs(os.path.join(root, folder))
    for name in names:
        source = SAMPLES[int(name[1:]) % len(SAMPLES)][:-len('.xml')]
        annotation = os.path.join(root, 'Annotations', name + '.xml')
        if name in broken:
            with open(annotation, 'wb') as out:
                out.write(BROKEN)
        elif name == LINKED:
            kept = os.path.join(root, 'kept', name + '.xml')
            shutil.copy(os.path.join(SAMPLE, 'Annotations', source + '.xml'), kept)
            os.symlink(os.path.join('..', 'kept', name + '.xml'), annotation)
        else:
            shutil.copy(os.path.join(SAMPLE, 'Annotations', source + '.xml'), annotation)
        shutil.copy(os.path.join(SAMPLE, 'JPEGImages', source + '.jpg'),
                    os.path.join(root, 'JPEGImages', name + '.jpg'))
    for name, how, _ in strays:
        make_entry(os.path.join(root, 'Annotations'), name, how)
    shutil.copy(os.path.join(SAMPLE, 'JPEGImages', SAMPLES[0][:-len('.xml')] + '.jpg'),
                os.path.join(root, 'JPEGImages', 'A.jpg'))


def remove_entries(root, names):
    for name in names:
        path = os.path.join(root, 'Annotations', name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def strays_block(strays, order):
    """The lines that list strays ((name, reason)), in the order of the
    names in order."""
    rank = dict((name, index) for index, name in enumerate(order))
    listed = sorted(strays, key=lambda stray: rank[stray[0]])
    count = len(listed)
    head = ('tarnwick: skipped %d entries of in/Annotations that are not annotations:' % count
            if count != 1 else
            'tarnwick: skipped 1 entry of in/Annotations that is not an annotation:')
    return '\n'.join([head] + ['  %s: %s' % stray for stray in listed]) + '\n'


def progress_ids(label, test, out):
    """[(k, n, id)] of stdout; every line must be a progress line."""
    found = []
    for line in out.decode('utf-8', 'replace').split('\n')[:-1]:
        parts = line.split()
        test.assertTrue(len(parts) == 3 and parts[2] == 'lowercase' and '/' in parts[0],
                        '%s: not a progress line: %r in\n%s' % (label, line, out.decode()))
        k, n = parts[0].split('/')
        found.append((int(k), int(n), parts[1]))
    return found


class StrayCase(SameTree, unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnwick-strays-')
        self.addCleanup(shutil.rmtree, self.work, True)


SAMPLE_IDS = ids(6)
# Each row: the runs (their OUTs, together one tree), whether the run
# takes the listing sorted by name (else in the job's own order, where its
# stdout is the oracle's byte for byte), whether it is a check, and for
# shards their number: shard K/N converts part K of N of the samples
# sorted, the strays left out before the listing is cut.
SHARDS = [['--skip-strays', '--shard', '%d/3' % k, 'in', 'out%d' % k] for k in (1, 2, 3)]
ROWS = [
    Row('--skip-strays', runs=[['--skip-strays', 'in', 'out']], sort=False),
    Row('--skip-strays --jobs 3', runs=[['--skip-strays', '--jobs', '3', 'in', 'out']], sort=True),
    Row('--skip-strays --jobs 8', runs=[['-j8', '--skip-strays', 'in', 'out']], sort=True),
    Row('--skip-strays --shard K/3', runs=SHARDS, sort=True, shards=3),
    Row('--skip-strays --shard K/2 --jobs 2',
        runs=[['--shard', '%d/2' % k, '-j', '2', 'in', 'out%d' % k, '--skip-strays']
              for k in (1, 2)], sort=True, shards=2),
    Row('--skip-strays --keep-going', runs=[['--skip-strays', '--keep-going', 'in', 'out']],
        sort=False),
    Row('--skip-strays -k --jobs 3', runs=[['-k', '--skip-strays', '--jobs', '3', 'in', 'out']],
        sort=True),
    Row('--check --skip-strays', runs=[['--check', '--skip-strays', 'in']], sort=False, check=True),
    Row('--check --skip-strays --jobs 3', runs=[['--skip-strays', '--check', '-j3', 'in']],
        sort=False, check=True),
]


class EveryKind(StrayCase):

    def run_row(self, row):
        folder = os.path.join(self.work, row.label.replace(' ', '_').replace('/', '-'))
        make_dataset(os.path.join(folder, 'in'), SAMPLE_IDS)
        annotations = os.path.join(folder, 'in', 'Annotations')
        listed = os.listdir(annotations)
        runs = []
        for args in row.runs:
            rc, out, err = run(args, folder)
            outs = [os.path.join(folder, arg) for arg in args if arg.startswith('out')]
            runs.append((args, rc, out, err, snapshot(outs[0]) if outs else None))
        remove_entries(os.path.join(folder, 'in'), [name for name, _, _ in STRAYS])
        left = os.listdir(annotations)
        oracle = run(['in', 'serial'], folder)
        oracle_check = run(['--check', 'in'], folder)
        return listed, left, runs, oracle, snapshot(os.path.join(folder, 'serial')), oracle_check

    def check_row(self, test, row, outcome):
        listed, left, runs, oracle, tree, oracle_check = outcome
        test.assertEqual((oracle[0], oracle[2]), (0, b''),
                         'precondition: the oracle, the serial run without the strays')
        stray_names = set(name for name, _, _ in STRAYS)
        order = sorted(listed, key=os.fsencode) if row.sort else listed
        block = strays_block([(name, reason) for name, _, reason in STRAYS], order)
        if row.get('check'):
            (args, rc, out, err, _), = runs
            lines = oracle_check[1].decode().split('\n')
            want = '\n'.join(lines[:-2]) + '\n' + block + lines[-2] + '\n'
            test.assertEqual((rc, out.decode(), err.decode()), (0, want, ''),
                             '%s: (status, stdout, stderr) against the check of the dataset '
                             'without its strays, their list before its summary' % ' '.join(args))
            return
        union = {}
        seen = []
        for index, (args, rc, out, err, got) in enumerate(runs):
            label = 'tarnwick ' + ' '.join(args)
            test.assertEqual((rc, err.decode()), (0, block), '%s: (status, stderr)' % label)
            lines = progress_ids(label, test, out)
            test.assertEqual([k for k, _, _ in lines], list(range(1, len(lines) + 1)),
                             '%s: k of the progress lines' % label)
            test.assertEqual(set(n for _, n, _ in lines), set([len(lines)]) if lines else set(),
                             '%s: n of the progress lines' % label)
            seen.extend(i for _, _, i in lines)
            if row.get('shards'):
                count = row.shards
                want = SAMPLE_IDS[index * len(SAMPLE_IDS) // count:
                                  (index + 1) * len(SAMPLE_IDS) // count]
                test.assertEqual(sorted(i for _, _, i in lines), want,
                                 '%s: the samples of the shard (right: its part of the samples)'
                                 % label)
            for path, data in got.items():
                if data[0] != 'dir' and path in union:
                    test.fail('%s: %s written by two of the runs' % (row.label, path))
                union[path] = data
        test.assertEqual(sorted(seen), SAMPLE_IDS, '%s: the samples of the progress lines' % row.label)
        test.assertSameTree(row.label, tree, union)
        if not row.sort:
            # The job's own order: the oracle's lines byte for byte, when
            # removing the strays kept the others' order (the file
            # system's doing: ext4 and tmpfs keep it).
            if [name for name in listed if name not in stray_names] != left:
                test.skipTest('removing the strays changed the order of the listing')
            test.assertEqual(runs[0][2], oracle[1], '%s: stdout against the oracle\'s' % row.label)

    def test_every_kind_of_stray(self):
        run_rows(self, ROWS, self.run_row, self.check_row)


class Parts(StrayCase):

    def test_strays_inside_the_parts_leave_no_hole(self):
        # Sorted, 9 samples and 3 strays are 12 entries, parts of 4 under
        # --jobs 3: s001 s002 s002a.md s003 | s004 s005 s005_checkpoints
        # s006 | s007 s008 s008~.bak s009.  Without the option each part
        # stops at its stray, before its last sample.
        strays = [('s002a.md', 'text', 'not named *.xml'),
                  ('s005_checkpoints', 'folder', 'a folder'),
                  ('s008~.bak', 'annotation', 'not named *.xml')]
        folder = os.path.join(self.work, 'parts')
        make_dataset(os.path.join(folder, 'in'), ids(9), strays=strays)
        rc, _, err = run(['--jobs', '3', 'in', 'without'], folder)
        converted = sorted(name[len('Annotations/'):-len('.xml')]
                           for name in snapshot(os.path.join(folder, 'without'))
                           if name.startswith('Annotations/'))
        self.assertEqual((rc, converted), (1, ['s001', 's002', 's004', 's005', 's007', 's008']),
                         'precondition: without --skip-strays each part stops at its stray; '
                         'stderr:\n%s' % err.decode())
        rc, out, err = run(['--jobs', '3', '--skip-strays', 'in', 'out'], folder)
        got = snapshot(os.path.join(folder, 'out'))
        remove_entries(os.path.join(folder, 'in'), [name for name, _, _ in strays])
        oracle = run(['in', 'serial'], folder)
        self.assertEqual(oracle[0], 0, 'precondition: the oracle\'s status')
        block = strays_block([(name, reason) for name, _, reason in strays],
                             sorted(name for name, _, _ in strays))
        self.assertEqual((rc, err.decode()), (0, block), '--jobs 3 --skip-strays: (status, stderr)')
        self.assertSameTree('--jobs 3 --skip-strays', snapshot(os.path.join(folder, 'serial')), got)
        self.assertEqual([(k, n) for k, n, _ in progress_ids('--jobs 3', self, out)],
                         [(k, 9) for k in range(1, 10)], '--jobs 3 --skip-strays: k/n')

    def test_a_broken_sample_among_strays_is_the_only_failure(self):
        names = ids(7)
        for extra in ([], ['--jobs', '3']):
            label = '--skip-strays --keep-going' + ''.join(' ' + arg for arg in extra)
            with self.subTest(label):
                folder = os.path.join(self.work, 'broken%d' % len(extra))
                make_dataset(os.path.join(folder, 'in'), names, broken=['s003'])
                annotations = os.path.join(folder, 'in', 'Annotations')
                listed = os.listdir(annotations)
                rc, out, err = run(['--skip-strays', '--keep-going'] + extra + ['in', 'out'], folder)
                got = snapshot(os.path.join(folder, 'out'))
                remove_entries(os.path.join(folder, 'in'), [name for name, _, _ in STRAYS])
                remove_entries(os.path.join(folder, 'in'), ['s003.xml'])
                os.unlink(os.path.join(folder, 'in', 'JPEGImages', 's003.jpg'))
                oracle = run(['in', 'serial'], folder)
                self.assertEqual(oracle[0], 0, 'precondition: the oracle\'s status')
                samples = [name for name in listed if name[:-len('.xml')] in names]
                order = sorted(samples) if extra else samples
                k = order.index('s003.xml') + 1
                block = strays_block([(name, reason) for name, _, reason in STRAYS],
                                     sorted(listed, key=os.fsencode) if extra else listed)
                want = ('tarnwick: stopped at sample %d/7, in/Annotations/s003.xml\n'
                        'tarnwick: 1 of 7 samples failed:\n'
                        '  %d/7 in/Annotations/s003.xml: ParseError: no element found: '
                        'line 2, column 0\n' % (k, k)) + block
                text = err.decode()
                self.assertEqual(rc, 1, '%s: status; stderr:\n%s' % (label, text))
                self.assertEqual(text.count('Traceback (most recent call last):'), 1,
                                 '%s: tracebacks in\n%s' % (label, text))
                tail = text[text.index('tarnwick: stopped at'):] if 'tarnwick: stopped at' in text else text
                self.assertEqual(tail, want, '%s: the end of stderr' % label)
                self.assertSameTree(label, snapshot(os.path.join(folder, 'serial')), got,
                                    'the serial run\'s without the strays and the broken sample')
                self.assertEqual([(k, n) for k, n, _ in progress_ids(label, self, out)],
                                 [(k, 7) for k in range(1, 7)], '%s: k/n' % label)
        with self.subTest('--check --skip-strays'):
            # The check's prediction: the check of the same IN without its
            # strays, their list before its summary.
            folder = os.path.join(self.work, 'broken-check')
            make_dataset(os.path.join(folder, 'in'), names, broken=['s003'])
            annotations = os.path.join(folder, 'in', 'Annotations')
            listed = os.listdir(annotations)
            rc, out, err = run(['--check', '--skip-strays', 'in'], folder)
            remove_entries(os.path.join(folder, 'in'), [name for name, _, _ in STRAYS])
            left = os.listdir(annotations)
            oracle_rc, oracle_out, _ = run(['--check', 'in'], folder)
            self.assertEqual(oracle_rc, 1, 'precondition: the oracle check\'s status')
            if [name for name in listed if name in left] != left:
                self.skipTest('removing the strays changed the order of the listing')
            lines = oracle_out.decode().split('\n')
            block = strays_block([(name, reason) for name, _, reason in STRAYS], listed)
            want = '\n'.join(lines[:-2]) + '\n' + block + lines[-2] + '\n'
            self.assertEqual((rc, out.decode(), err.decode()), (1, want, ''),
                             '--check --skip-strays: (status, stdout, stderr) against the check '
                             'of the dataset without its strays')


class ShardChecks(StrayCase):

    def test_a_shard_check_predicts_its_shard_run(self):
        # Nine samples among the strays, one annotation broken and one
        # image missing; each check of a shard says what that shard's run
        # does: its status, its counts, the samples it fails at (k of its
        # part), with -k and without.
        folder = os.path.join(self.work, 'shard-checks')
        make_dataset(os.path.join(folder, 'in'), ids(9), broken=['s004'])
        os.unlink(os.path.join(folder, 'in', 'JPEGImages', 's008.jpg'))
        # The failures the whole check finds: each is in exactly one shard.
        rc, _, _ = run(['--check', '--skip-strays', '-k', 'in', '--report', 'whole.json'], folder)
        whole = self.report(folder, 'whole.json')
        self.assertEqual((rc, sorted(f['id'] for f in whole['failed'])), (1, ['s004', 's008']),
                         'precondition: the whole check (status, failed ids)')
        for count in (1, 2, 3, 4, 12):
            found = []
            for keep_going in ([], ['-k']):
                for k in range(1, count + 1):
                    shard = ['--skip-strays', '--shard', '%d/%d' % (k, count)] + keep_going
                    label = ' '.join(shard)
                    with self.subTest(label):
                        out = 'out-%d-%d-%d' % (count, k, len(keep_going))
                        run_rc, _, _ = run(shard + ['in', out, '-q', '--report', out + '.json'],
                                           folder)
                        check_rc, _, _ = run(['--check'] + shard + ['in', '--report', 'c.json'],
                                             folder)
                        got, want = self.report(folder, 'c.json'), self.report(folder, out + '.json')
                        if keep_going:
                            found.extend(f['id'] for f in got['failed'])
                        else:
                            # The check lists every failure; the run stops
                            # at the first.
                            got['failed'] = got['failed'][:1]
                            for report in (got, want):
                                report['counts'] = None
                        self.assertEqual(
                            (check_rc, self.counts(got), self.failures(got),
                             got['options']['shard']),
                            (run_rc, self.counts(want), self.failures(want),
                             want['options']['shard']),
                            '--check %s: (status, counts, failures, shard) against the run\'s'
                            % label)
            self.assertEqual(sorted(found), ['s004', 's008'],
                             'the failures of the -k checks of %d shards together' % count)

    def report(self, folder, name):
        with open(os.path.join(folder, name)) as handle:
            return json.load(handle)

    def counts(self, report):
        # What the run removes of its failures is the run's own.
        counts = dict(report['counts'] or {})
        counts.pop('removed', None)
        return counts

    def failures(self, report):
        # The check names the type as the traceback's last line does, a
        # run's list by its own name.
        return [(f['k'], f['id'], f['annotation'], f['message']) for f in report['failed']]


def failure_line(err):
    """The traceback's last line, the one before the first stop line."""
    lines = err.decode('utf-8', 'replace').splitlines()
    for index, line in enumerate(lines):
        if line.startswith('tarnwick: stopped at '):
            return lines[index - 1] if index else None
    return None


# The depth rows' children write no caches into the interpreter's tree.
QUIET = {'PYTHONDONTWRITEBYTECODE': '1'}
DEPTH_STRAYS = [('.DS_Store', 'text', 'not named *.xml'),
                ('.ipynb_checkpoints', 'folder', 'a folder')]


def depth_dataset(root, levels, strays):
    """Two samples, a plain one and one nested levels deep (so that --jobs
    2 has a worker each), and strays."""
    two_samples(root, levels, b'\xff\xd8 not really an image \xff\xd9')
    for name, how, _ in strays:
        make_entry(os.path.join(root, 'Annotations'), name, how)


class Depth(StrayCase):
    """The serial run with --skip-strays imports the job from the serial
    run's frame: an annotation stops it at the depth where it stops the
    serial run of the dataset without strays; so --jobs 2 and --check."""

    def serial(self, levels):
        folder = os.path.join(self.work, 'serial')
        depth_dataset(os.path.join(folder, 'in'), levels, [])
        shutil.rmtree(os.path.join(folder, 'out'), True)
        rc, _, err = run(['in', 'out'], folder, QUIET)
        return rc, failure_line(err)

    def test_the_depth_where_the_serial_run_stops(self):
        finishes, stops = 200, 1 << 15
        self.assertEqual((self.serial(finishes)[0], self.serial(stops)[0]), (0, 1),
                         'precondition: the serial run at depths %d and %d' % (finishes, stops))
        while stops - finishes > 1:
            middle = (finishes + stops) // 2
            if self.serial(middle)[0]:
                stops = middle
            else:
                finishes = middle
        block = strays_block([(name, reason) for name, _, reason in DEPTH_STRAYS],
                             sorted(name for name, _, _ in DEPTH_STRAYS))
        for levels in (stops - 2, stops - 1, stops, stops + 1):
            want_rc, want_line = self.serial(levels)
            folder = os.path.join(self.work, 'depth-%d' % levels)
            depth_dataset(os.path.join(folder, 'in'), levels, DEPTH_STRAYS)
            for args in (['--skip-strays', 'in', 'out'], ['--skip-strays', '-j2', 'in', 'split']):
                label = 'depth %d (the serial run stops from %d): %s' % (levels, stops, ' '.join(args))
                with self.subTest(label):
                    rc, _, err = run(args, folder, QUIET)
                    self.assertEqual((rc, failure_line(err)), (want_rc, want_line),
                                     '%s: (status, failure line) against the serial run\'s; '
                                     'stderr:\n%s' % (label, err.decode()))
                    self.assertTrue(err.decode().endswith(block), '%s: the strays at the end of\n%s'
                                    % (label, err.decode()))
            with self.subTest('depth %d: --check --skip-strays' % levels):
                rc, out, err = run(['--check', '--skip-strays', 'in'], folder, QUIET)
                self.assertEqual((rc, err), (want_rc, b''),
                                 'depth %d: --check --skip-strays (status, stderr) against the '
                                 'serial run\'s status' % levels)
                problems = [line.split(': ', 1)[1] for line in out.decode().splitlines()
                            if re.match(r'\d/2 b: ', line)]
                self.assertEqual(problems, [want_line] if want_line else [],
                                 'depth %d: --check --skip-strays, the problem of b against the '
                                 'serial run\'s failure line' % levels)


class Rule(unittest.TestCase):
    """strays.stray_reason, the launcher's function, on one entry of each
    kind and name."""

    # (entry, how it is made, the reason; None: an annotation).
    ROWS = [
        ('a.xml', 'annotation', None),
        ('.a.xml', 'annotation', None),
        ('a..xml', 'annotation', None),
        ('a.xml.xml', 'annotation', None),
        ('a b.xml', 'annotation', None),
        ('a\nb.xml', 'annotation', None),
        ('empty.xml', 'empty', None),
        ('link.xml', 'link to a.xml', None),
        ('link2.xml', 'link to link.xml', None),
        ('A.XML', 'annotation', 'named *.XML, not *.xml'),
        ('a.Xml', 'annotation', 'named *.Xml, not *.xml'),
        ('x.xml.bak', 'annotation', 'not named *.xml'),
        ('a.xml~', 'annotation', 'not named *.xml'),
        ('a.xml ', 'annotation', 'not named *.xml'),
        ('xml', 'annotation', 'not named *.xml'),
        ('README.md', 'annotation', 'not named *.xml'),
        ('desktop.ini', 'empty', 'not named *.xml'),
        ('.DS_Store', 'empty', 'not named *.xml'),
        ('.xml', 'annotation', 'no id before .xml: the job would read .xml.xml'),
        ('..xml', 'annotation', 'no id before .xml: the job would read ..xml.xml'),
        ('folder', 'folder', 'a folder'),
        ('folder.xml', 'folder', 'a folder'),
        ('pipe.xml', 'fifo', 'a named pipe'),
        ('socket.xml', 'socket', 'a socket'),
        ('dangling.xml', 'link to missing.xml', 'a dangling link to missing.xml'),
        ('deep.xml', 'link to a.xml/x', 'a dangling link to a.xml/x'),
        ('loop.xml', 'link to loop.xml', 'a dangling link to loop.xml'),
        ('odd.xml', 'link to mis\nsing', "a dangling link to 'mis\\nsing'"),
        ('dir.xml', 'link to folder', 'a link to a folder'),
        ('fifo.xml', 'link to pipe.xml', 'a link to a named pipe'),
        ('null.xml', 'link to /dev/null', 'a link to a character device'),
        # Gone since the listing: left to the job.
        ('gone.xml', 'nothing', None),
    ]

    def test_the_rule(self):
        folder = tempfile.mkdtemp(prefix='tarnwick-rule-')
        self.addCleanup(shutil.rmtree, folder, True)
        for name, how, _ in self.ROWS:
            path = os.path.join(folder, name)
            if how.startswith('link to '):
                os.symlink(how[len('link to '):], path)
            elif how == 'empty':
                open(path, 'wb').close()
            elif how != 'nothing':
                make_entry(folder, name, how)
        for name, how, want in self.ROWS:
            with self.subTest(entry=name, made=how):
                self.assertEqual(strays_module.stray_reason(folder, name), want,
                                 '%r (%s): the reason (right: expected)' % (name, how))

    def test_split_keeps_the_listing_order(self):
        root = tempfile.mkdtemp(prefix='tarnwick-split-')
        self.addCleanup(shutil.rmtree, root, True)
        annotations = os.path.join(root, 'Annotations')
        os.makedirs(annotations)
        listing = ['z.xml', 'README.md', 'b.xml', '.ipynb_checkpoints', 'a.xml', 'A.XML']
        for name in listing:
            make_entry(annotations, name, 'folder' if name.startswith('.') else 'annotation')
        samples, strays = strays_module.split_strays(root, listing)
        self.assertEqual((samples, [(stray.name, stray.reason) for stray in strays]),
                         (['z.xml', 'b.xml', 'a.xml'],
                          [('README.md', 'not named *.xml'), ('.ipynb_checkpoints', 'a folder'),
                           ('A.XML', 'named *.XML, not *.xml')]))

    def test_the_list_of_strays(self):
        # (IN, strays, the text).
        rows = [
            ('in', [], ''),
            ('in', [('.DS_Store', 'not named *.xml')],
             'tarnwick: skipped 1 entry of in/Annotations that is not an annotation:\n'
             '  .DS_Store: not named *.xml\n'),
            ('/data/v oc', [('b\nc', 'not named *.xml'), ('a', 'a folder')],
             'tarnwick: skipped 2 entries of /data/v oc/Annotations that are not annotations:\n'
             "  'b\\nc': not named *.xml\n"
             '  a: a folder\n'),
        ]
        for root, strays, want in rows:
            with self.subTest(root=root, strays=strays):
                run_record = records.RunRecord('serial', [root, 'out'], 3, False,
                                               [records.StrayRecord(*stray) for stray in strays])
                self.assertEqual(report.strays_text(run_record), want)
                self.assertEqual(run_record.status(), 0, 'a stray is no failure')


if __name__ == '__main__':
    unittest.main()
