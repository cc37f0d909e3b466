"""The launcher's parts, imported and called here, as tables: the option
parser, which samples each part and shard holds, the refusals of OUT, the
texts of the stop line, the check's hints and its label table, and the
terminal decisions of the progress lines.  The whole-command tests keep
the end-to-end contracts."""

import io
import os
import shutil
import sys
import tempfile
import unittest

from support.launcher_modules import launcher_module

options = launcher_module('options')
roots = launcher_module('roots')
split_run = launcher_module('split_run')
stop_line = launcher_module('stop_line')
dataset_check = launcher_module('dataset_check')
label_table = launcher_module('label_table')
report = launcher_module('report')
progress = launcher_module('progress')

USAGE = 'usage: tarnwick IN_ROOT OUT_ROOT\n'
CHECK_USAGE = 'usage: tarnwick --check IN_ROOT\n'


class Captured(object):
    """sys.stdout and sys.stderr as byte streams while a call runs: its
    result, or the status it exits with, and what it wrote."""

    def __init__(self, call, *args):
        saved = sys.stdout, sys.stderr
        out, err = io.BytesIO(), io.BytesIO()
        streams = (io.TextIOWrapper(out, 'utf-8', 'surrogateescape'),
                   io.TextIOWrapper(err, 'utf-8', 'surrogateescape'))
        sys.stdout, sys.stderr = streams
        self.status = None
        self.result = None
        try:
            self.result = call(*args)
        except SystemExit as stop:
            self.status = stop.code
        finally:
            sys.stdout, sys.stderr = saved
            for stream in streams:
                stream.flush()
                stream.detach()
        self.out = out.getvalue().decode('utf-8', 'surrogateescape')
        self.err = err.getvalue().decode('utf-8', 'surrogateescape')


def parsed(options_object):
    return (options_object.roots, options_object.check, options_object.jobs,
            options_object.shard, options_object.keep_going, options_object.skip_strays)


class OptionsTest(unittest.TestCase):

    # --jobs 0 on an idle machine: the load average is the machine's,
    # which moves between here and the parse.
    CPUS = options.auto_jobs(options.usable_cpus(), 0.0)

    def setUp(self):
        saved = options.load_average
        options.load_average = lambda: 0.0
        self.addCleanup(setattr, options, 'load_average', saved)
    # (arguments, (roots, check, jobs, shard, keep_going[, skip_strays])):
    # skip_strays is False where a row leaves it out.
    ACCEPTED = [
        (['in', 'out'], (['in', 'out'], False, 1, None, False)),
        (['-j3', 'in', 'out'], (['in', 'out'], False, 3, None, False)),
        (['--jobs=3', 'in', 'out'], (['in', 'out'], False, 3, None, False)),
        (['in', '--jobs', '3', 'out'], (['in', 'out'], False, 3, None, False)),
        (['-j', '007', 'in', 'out'], (['in', 'out'], False, 7, None, False)),
        (['--jobs', '0', 'in', 'out'], (['in', 'out'], False, CPUS, None, False)),
        (['--jobs', '2', '--jobs', '5', 'in', 'out'], (['in', 'out'], False, 5, None, False)),
        (['--shard', '2/3', 'in', 'out'], (['in', 'out'], False, 1, (2, 3), False)),
        (['--shard=1/1', 'in', 'out'], (['in', 'out'], False, 1, (1, 1), False)),
        (['-k', 'in', 'out'], (['in', 'out'], False, 1, None, True)),
        (['in', 'out', '--keep-going'], (['in', 'out'], False, 1, None, True)),
        (['--check', 'in'], (['in'], True, 1, None, False)),
        (['--check', '-j', '4', 'in'], (['in'], True, 4, None, False)),
        (['-', 'out'], (['-', 'out'], False, 1, None, False)),
        (['--', '-x', '--help'], (['-x', '--help'], False, 1, None, False)),
        (['-k', '--', '--check', 'out'], (['--check', 'out'], False, 1, None, True)),
        (['--skip-strays', 'in', 'out'], (['in', 'out'], False, 1, None, False, True)),
        (['in', 'out', '--skip-strays'], (['in', 'out'], False, 1, None, False, True)),
        (['--skip-strays', '-k', '-j2', '--shard', '1/4', 'in', 'out', '--skip-strays'],
         (['in', 'out'], False, 2, (1, 4), True, True)),
        (['--check', '--skip-strays', 'in'], (['in'], True, 1, None, False, True)),
        (['--check', '--shard', '1/2', '-k', 'in'], (['in'], True, 1, (1, 2), True)),
        (['--', '--skip-strays', 'out'], (['--skip-strays', 'out'], False, 1, None, False, False)),
    ]
    # (arguments, status, stderr): refused before anything is made.
    REFUSED = [
        (['in'], 2, USAGE),
        (['in', 'out', 'more'], 2, USAGE),
        ([], 2, USAGE),
        (['--check', 'in', 'out'], 2, CHECK_USAGE),
        (['--check'], 2, CHECK_USAGE),
        (['-x', 'in', 'out'], 2, 'tarnwick: unknown option -x\n' + USAGE),
        (['--jobs'], 2, 'tarnwick: option --jobs needs a value\n' + USAGE),
        (['in', 'out', '-j'], 2, 'tarnwick: option -j needs a value\n' + USAGE),
        (['--jobs', '-1', 'in', 'out'], 2,
         'tarnwick: --jobs -1: not a number of jobs (0 or more)\n' + USAGE),
        (['--jobs=', 'in', 'out'], 2,
         'tarnwick: --jobs : not a number of jobs (0 or more)\n' + USAGE),
        (['-jx', 'in', 'out'], 2, 'tarnwick: --jobs x: not a number of jobs (0 or more)\n' + USAGE),
        (['--jobs', '\u0663', 'in', 'out'], 2,
         'tarnwick: --jobs \u0663: not a number of jobs (0 or more)\n' + USAGE),
        (['--jobs', '1\n', 'in', 'out'], 2,
         "tarnwick: --jobs '1\\n': not a number of jobs (0 or more)\n" + USAGE),
        (['--shard', '0/3', 'in', 'out'], 2, 'tarnwick: --shard 0/3: not K/N with 1 <= K <= N\n' + USAGE),
        (['--shard', '4/3', 'in', 'out'], 2, 'tarnwick: --shard 4/3: not K/N with 1 <= K <= N\n' + USAGE),
        (['--shard', '1/0', 'in', 'out'], 2, 'tarnwick: --shard 1/0: not K/N with 1 <= K <= N\n' + USAGE),
        (['--shard', '3', 'in', 'out'], 2, 'tarnwick: --shard 3: not K/N with 1 <= K <= N\n' + USAGE),
        (['--shard', '1/2/3', 'in', 'out'], 2,
         'tarnwick: --shard 1/2/3: not K/N with 1 <= K <= N\n' + USAGE),
        (['--shard', ' 1/2', 'in', 'out'], 2,
         'tarnwick: --shard  1/2: not K/N with 1 <= K <= N\n' + USAGE),
        (['--summarize', '--check', 'r.json'], 2,
         'tarnwick: --summarize takes no --check: the reports tell how the run went\n' + USAGE),
        (['--skip-strays=1', 'in', 'out'], 2, 'tarnwick: unknown option --skip-strays=1\n' + USAGE),
        (['--skip-stray', 'in', 'out'], 2, 'tarnwick: unknown option --skip-stray\n' + USAGE),
        (['--skip-strays', 'in'], 2, USAGE),
        (['r.json', '--shard', '1/2', '--summarize'], 2,
         'tarnwick: --summarize takes no --shard: the reports tell how the run went\n' + USAGE),
        (['--summarize', '-j1', 'r.json'], 2,
         'tarnwick: --summarize takes no --jobs: the reports tell how the run went\n' + USAGE),
        (['--summarize', '--report', 'x.json'], 2, 'usage: tarnwick --summarize REPORT...\n'),
        # A bad option is refused even after --help.
        (['--help', '-x'], 2, 'tarnwick: unknown option -x\n' + USAGE),
    ]

    def test_accepted(self):
        for args, want in self.ACCEPTED:
            with self.subTest(args=args):
                run = Captured(options.parse, args)
                self.assertEqual((run.status, run.err), (None, ''), args)
                self.assertEqual(parsed(run.result), want + (False,) * (6 - len(want)))

    def test_refused(self):
        for args, status, err in self.REFUSED:
            with self.subTest(args=args):
                run = Captured(options.parse, args)
                self.assertEqual((run.status, run.out, run.err), (status, '', err))

    def test_help_and_version(self):
        version = 'tarnwick %s (Python %s, %s)\n' % (
            launcher_module('settings').VERSION, sys.version.split()[0], sys.executable)
        for args, want in ((['--help'], options.HELP), (['-h', 'in', 'out'], options.HELP),
                           (['--version', '--help'], version), (['in', '--version'], version)):
            with self.subTest(args=args):
                run = Captured(options.parse, args)
                self.assertEqual((run.status, run.out, run.err), (0, want, ''))
        for word in ('IN_ROOT', 'OUT_ROOT', '--check', '--jobs', '--shard', '--keep-going',
                     '--skip-strays', 'exit status'):
            self.assertIn(word, options.HELP)


class PartsTest(unittest.TestCase):
    """Which samples each worker's part and each shard holds."""

    def assert_parts(self, items, count, label):
        """The count parts of items: in order they make up items, each is
        contiguous at its first position, and their sizes differ by at
        most one."""
        parts = [split_run.part(items, index, count) for index in range(count)]
        joined = [item for _, piece in parts for item in piece]
        self.assertEqual(joined, items, label)
        at = 0
        for index, (first, piece) in enumerate(parts):
            self.assertEqual(first, at, '%s: part %d starts at %d, expected %d'
                             % (label, index, first, at))
            at += len(piece)
        sizes = set(len(piece) for _, piece in parts)
        self.assertLessEqual(max(sizes) - min(sizes), 1, '%s: sizes %s' % (label, sorted(sizes)))
        return parts

    def test_parts_of_every_size(self):
        for n in list(range(0, 12)) + [97, 1000]:
            items = ['s%04d.xml' % i for i in range(n)]
            for count in list(range(1, 14)) + [100, 1001]:
                with self.subTest(samples=n, parts=count):
                    self.assert_parts(items, count, '%d samples in %d parts' % (n, count))

    def test_a_million_shards(self):
        items = ['a.xml', 'b.xml', 'c.xml']
        parts = self.assert_parts(items, 10 ** 6, '3 samples in 10**6 shards')
        held = [(index + 1, piece) for index, (_, piece) in enumerate(parts) if piece]
        self.assertEqual([piece for _, piece in held], [['a.xml'], ['b.xml'], ['c.xml']])

    # (listing, options, the run's order).
    ORDERS = [
        (['b.xml', 'a.xml', 'c.xml'], {}, ['b.xml', 'a.xml', 'c.xml']),
        (['b.xml', 'a.xml', 'c.xml'], {'keep_going': True}, ['b.xml', 'a.xml', 'c.xml']),
        (['b.xml', 'a.xml', 'c.xml'], {'jobs': 2}, ['a.xml', 'b.xml', 'c.xml']),
        # By the names' bytes: capitals first, then small letters, then
        # what UTF-8 writes with high bytes.
        (['é.xml', 'b.xml', 'B.xml', '_.xml', '\udcff.xml', '-a.xml', 'a\n.xml'], {'jobs': 3},
         ['-a.xml', 'B.xml', '_.xml', 'a\n.xml', 'b.xml', 'é.xml', '\udcff.xml']),
        (['d', 'c', 'b', 'a', 'e'], {'shard': (1, 2)}, ['a', 'b']),
        (['d', 'c', 'b', 'a', 'e'], {'shard': (2, 2)}, ['c', 'd', 'e']),
        (['d', 'c', 'b', 'a', 'e'], {'shard': (3, 3), 'jobs': 4}, ['d', 'e']),
        (['a'], {'shard': (1, 3)}, []),
        (['a'], {'shard': (3, 3)}, ['a']),
        ([], {'shard': (1, 1)}, []),
    ]

    def test_run_order(self):
        for names, given, want in self.ORDERS:
            with self.subTest(names=names, options=given):
                chosen = options.Options()
                for key, value in given.items():
                    setattr(chosen, key, value)
                self.assertEqual(split_run.run_order(chosen, names), want)

    def test_shards_cover_the_listing_once(self):
        names = ['n%03d' % i for i in range(37)][::-1]
        for count in (1, 2, 5, 36, 37, 38, 1000):
            with self.subTest(shards=count):
                union = []
                for k in range(1, count + 1):
                    chosen = options.Options()
                    chosen.shard = (k, count)
                    union.extend(split_run.run_order(chosen, names))
                self.assertEqual(union, sorted(names))


class OutputRefusalTest(unittest.TestCase):
    """check_output's refusals of OUT, on a tree: in/, in2/, elsewhere/,
    and links to them."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='tarnwick-roots-')
        self.addCleanup(shutil.rmtree, self.top)
        for folder in ('in/Annotations', 'in/JPEGImages', 'in2', 'elsewhere'):
            os.makedirs(os.path.join(self.top, folder))
        os.symlink('in', os.path.join(self.top, 'link-to-in'))
        os.symlink('in/Annotations', os.path.join(self.top, 'link-into-in'))
        os.symlink('.', os.path.join(self.top, 'here'))
        os.symlink('missing', os.path.join(self.top, 'dangling'))
        self.saved = os.getcwd()
        os.chdir(self.top)
        self.addCleanup(os.chdir, self.saved)

    # (IN, OUT, None or the refusal's reason).
    ROWS = [
        ('in', 'out', None),
        ('in', 'in2', None),
        ('in', 'in2/x', None),
        ('in', 'elsewhere/new/deeper', None),
        ('in', '', None),
        ('in', 'in', 'output is the input in'),
        ('in', 'in/', 'output is the input in'),
        ('in', './in', 'output is the input in'),
        ('in', 'in/out', 'output is inside the input in'),
        ('in', 'in/Annotations/x/y', 'output is inside the input in'),
        ('in', 'new/../in/out', 'output is inside the input in'),
        ('in', 'link-to-in', 'output is the input in'),
        ('in', 'link-into-in/x', 'output is inside the input in'),
        ('in', 'here/in/x', 'output is inside the input in'),
        ('in', 'link-into-in/..', 'output is the input in'),
        ('in/Annotations', 'in', 'output holds the input in/Annotations'),
        ('in', '.', 'output holds the input in'),
        ('link-to-in', 'in/x', 'output is inside the input link-to-in'),
        ('', 'x', 'output is inside the input .'),
        ('in', 'dangling/x', None),
    ]

    def test_rows(self):
        for in_root, out_root, reason in self.ROWS:
            with self.subTest(input=in_root, output=out_root):
                run = Captured(roots.check_output, in_root, out_root)
                if reason is None:
                    self.assertEqual((run.status, run.err), (None, ''))
                else:
                    self.assertEqual((run.status, run.err),
                                     (2, 'tarnwick: %s: %s\n' % (out_root, reason)))


class StopLineTest(unittest.TestCase):
    """The line after a failed job's traceback, for each statement the job
    can fail at and what its namespace holds then."""

    settings = launcher_module('settings')
    NAMES = ['a.xml', 'b\n.xml', 'c.xml']
    SAMPLE = {'names': NAMES, 'num': 3, 'xml_in_dir': 'in/Annotations'}

    def rows(self):
        s = self.settings
        sample = dict(self.SAMPLE)
        return [
            (s.LINE_TEST_OUT_DIR, {'out_dir': 'o'}, 'tarnwick: stopped at the output tree, o'),
            (s.LINE_MAKE_JPG_OUT_DIR, {'jpg_out_dir': 'o/JPEGImages'},
             'tarnwick: stopped at the output tree, o/JPEGImages'),
            (s.LINE_MAKE_XML_OUT_DIR, {'xml_out_dir': 'o\x1b/Annotations'},
             "tarnwick: stopped at the output tree, 'o\\x1b/Annotations'"),
            (s.LINE_MAKE_OUT_DIR, {}, 'tarnwick: stopped at the output tree'),
            (s.LINE_COUNT_NAMES, {'xml_in_dir': 'in/Annotations'},
             'tarnwick: stopped at the listing of in/Annotations'),
            (s.LINE_COUNT_NAMES, {'xml_in_dir': 3}, 'tarnwick: stopped at the listing of the input'),
            (s.LINE_FOR_EACH_POSITION, dict(sample), 'tarnwick: stopped before sample 1/3, '
             'in/Annotations/a.xml'),
            (s.LINE_FOR_EACH_POSITION, dict(sample, i=0), 'tarnwick: stopped before sample 2/3, '
             "'in/Annotations/b\\n.xml'"),
            (s.LINE_FOR_EACH_POSITION, dict(sample, i=2),
             'tarnwick: stopped after the last sample, 3/3'),
            (s.LINE_FOR_EACH_POSITION, {'names': [], 'num': 0},
             'tarnwick: stopped at the loop over the samples, none listed'),
            (s.LINE_FOR_EACH_POSITION, {'i': 'x'}, 'tarnwick: stopped at the loop over the samples'),
            (s.LINE_PRINT_PROGRESS, dict(sample, i=1),
             "tarnwick: stopped at sample 2/3, 'in/Annotations/b\\n.xml'"),
            (s.LINE_COUNT_NAMES + 3, dict(sample, i=2),
             'tarnwick: stopped at sample 3/3, in/Annotations/c.xml'),
            (s.LINE_PRINT_PROGRESS, dict(sample, i=5), 'tarnwick: stopped at a sample'),
            (s.LINE_PRINT_PROGRESS, dict(sample, i=True), 'tarnwick: stopped at a sample'),
            (s.LINE_PRINT_PROGRESS, dict(sample, i=0, names=None), 'tarnwick: stopped at sample 1/3'),
            (s.LINE_PRINT_PROGRESS + 1, dict(sample, i=0), 'tarnwick: stopped at statement line %d'
             % (s.LINE_PRINT_PROGRESS + 1)),
            (s.LINE_PRINT_PROGRESS, None, 'tarnwick: stopped in the job'),
        ]

    def test_rows(self):
        for line, namespace, want in self.rows():
            with self.subTest(line=line, namespace=namespace):
                self.assertEqual(stop_line.StopLine().line(line, namespace), want)

    def test_a_workers_part_counts_in_the_run(self):
        namespace = dict(self.SAMPLE, i=1)
        stop = stop_line.StopLine(first=10, total=40)
        self.assertEqual(stop.line(self.settings.LINE_PRINT_PROGRESS, namespace),
                         "tarnwick: stopped at sample 12/40, 'in/Annotations/b\\n.xml'")
        self.assertEqual(stop.line(self.settings.LINE_FOR_EACH_POSITION, dict(namespace, i=2)),
                         'tarnwick: stopped after the last sample, 13/40')


class HintsTest(unittest.TestCase):
    """The check's hints: what is likely meant by a sample that would stop
    a run."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='tarnwick-hints-')
        self.addCleanup(shutil.rmtree, self.top)
        for folder in ('Annotations/sub.xml', 'JPEGImages'):
            os.makedirs(os.path.join(self.top, folder))
        for name in ('JPEGImages/b.JPG', 'JPEGImages/b.jpeg', 'JPEGImages/c.png'):
            open(os.path.join(self.top, name), 'w').close()
        os.symlink('gone.jpg', os.path.join(self.top, 'JPEGImages', 'd.jpg'))
        # The hints need no room for the job: no annotation is parsed.
        self.check = dataset_check.DatasetCheck(self.top, None)

    ANNOTATIONS = [
        ('a.xml', '.xml', ''),
        ('a.XML', '.XML', '  (likely: the annotation is named a.XML, the job reads a.xml)'),
        ('sub.xml', '.xml', ''),
        ('sub', '', '  (likely: Annotations/sub is not an annotation)'),
        ('README.md', '.md', '  (likely: Annotations/README.md is not an annotation)'),
        ('x\n.txt', '.txt', "  (likely: Annotations/'x\\n.txt' is not an annotation)"),
    ]

    def test_annotation_hints(self):
        os.makedirs(os.path.join(self.top, 'Annotations', 'sub'))
        rows = self.ANNOTATIONS + [('sub', '', '  (likely: Annotations/sub is a folder, '
                                                'not an annotation)')]
        del rows[3]
        for entry, ext, want in rows:
            with self.subTest(entry=entry):
                self.assertEqual(self.check.annotation_hint(entry, ext), want)

    def test_image_hints(self):
        missing = OSError(2, 'No such file or directory')
        missing.errno = 2
        rows = [
            ('b', missing, '  (likely: JPEGImages has b.JPG, b.jpeg)'),
            ('c', missing, '  (likely: JPEGImages has c.png)'),
            ('e', missing, ''),
            ('d', missing, '  (likely: JPEGImages/d.jpg is a link to gone.jpg, which is missing)'),
            ('b', PermissionError(13, 'Permission denied'), ''),
        ]
        for base, error, want in rows:
            with self.subTest(base=base, error=error):
                self.assertEqual(self.check.image_hint(base, error), want)


class LabelTableTest(unittest.TestCase):
    """The label table's layout: labels padded to the widest one's columns
    (at most 32), wide characters taking two, counts right-aligned."""

    ROWS = [
        ('no labels', [], 0,
         'labels the job would write, from 0 annotations: none\n'),
        ('one label, one annotation', [({'dog': 1}, 0)], 0,
         'labels the job would write, from 1 annotation:\n'
         '  dog  1\n'),
        ('spellings and counts', [({'Dog': 3, 'dog': 1}, 0), ({'cat': 12, 'DOG': 1}, 2)], 0,
         'labels the job would write, from 2 annotations:\n'
         '  cat  12\n'
         '  dog   5  (Dog 3, DOG 1, dog 1)\n'
         'name elements without text, left as they are: 2\n'),
        ('wide and combining characters', [({'猫': 2, 'Cafe\u0301': 1, 'ox': 1}, 0)], 0,
         'labels the job would write, from 1 annotation:\n'
         '  猫    2\n'
         '  cafe\u0301  1  (Cafe\u0301 1)\n'
         '  ox    1\n'),
        ('blanks and control characters', [({' dog': 1, 'a\tb': 1, '': 1}, 0)], 0,
         'labels the job would write, from 1 annotation:\n'
         '  ""        1\n'
         '  " dog"    1\n'
         '  "a\\x09b"  1\n'),
        ('thousands', [({'person': 1234567}, 0)], 0,
         'labels the job would write, from 1 annotation:\n'
         '  person  1,234,567\n'),
        ('a long label', [({'x' * 40: 1, 'y': 2}, 0)], 0,
         'labels the job would write, from 1 annotation:\n'
         '  y                                 2\n'
         '  ' + 'x' * 40 + '  1\n'),
    ]

    def test_rows(self):
        for label, found, _, want in self.ROWS:
            with self.subTest(row=label):
                table = label_table.LabelTable()
                for spellings in found:
                    table.add(spellings)
                self.assertEqual(report.label_table_text(table, len(found)), want)

    def test_a_label_spelled_many_ways_takes_one_line(self):
        spellings = {}
        for index in range(12):
            text = ''.join(c.upper() if index >> bit & 1 else c
                           for bit, c in enumerate('dogs'))
            spellings[text] = 12 - index
        table = label_table.LabelTable()
        table.add((spellings, 0))
        self.assertEqual(
            report.label_table_text(table, 1),
            'labels the job would write, from 1 annotation:\n'
            '  dogs  78  (dogs 12, Dogs 11, dOgs 10, DOgs 9, doGs 8, DoGs 7, dOGs 6, '
            'DOGs 5, dogS 4, DogS 3, 2 other spellings 3)\n')


def read_all(fd):
    """What fd gives until its writing end is closed: a pseudo-terminal
    may give it in pieces, and ends with EIO."""
    chunks = []
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    return b''.join(chunks)


class TerminalTest(unittest.TestCase):
    """The pace ("R samples/s, H:MM:SS left") is shown on a terminal only,
    and the last line is written again without it at the end."""

    def stream(self, kind):
        if kind == 'terminal':
            master, slave = os.openpty()
            self.addCleanup(os.close, master)
            return os.fdopen(slave, 'w'), master
        if kind == 'pipe':
            reader, writer = os.pipe()
            self.addCleanup(os.close, reader)
            return os.fdopen(writer, 'w'), reader
        if kind == 'file':
            handle = tempfile.TemporaryFile('w+')
            return handle, None
        if kind == 'closed':
            handle = tempfile.TemporaryFile('w+')
            handle.close()
            return handle, None
        return None, None

    def test_each_stream(self):
        for kind, terminal in (('terminal', True), ('pipe', False), ('file', False),
                               ('closed', False), ('none', False)):
            with self.subTest(stream=kind):
                stream, _ = self.stream(kind)
                shown = progress.Progress(stream, ['a.xml', 'b.xml'])
                self.assertEqual(shown.terminal, terminal)
                if stream is not None and not stream.closed:
                    stream.close()

    def test_lines_on_a_terminal_and_in_a_pipe(self):
        for kind in ('terminal', 'pipe'):
            with self.subTest(stream=kind):
                stream, reader = self.stream(kind)
                shown = progress.Progress(stream, ['a.xml', 'b.xml'])
                shown.sample(1)
                shown.sample(0)
                shown.finish()
                stream.close()
                data = read_all(reader).decode()
                lines = ('1/2 b                    lowercase', '2/2 a                    lowercase')
                if kind == 'pipe':
                    self.assertEqual(data, '%s\n%s\n' % lines)
                else:
                    paced = r'  \(\d+\.\d samples/s, \d+:\d\d:\d\d left\)'
                    self.assertRegex(data, r'\A%s%s\r%s\x1b\[K\r\n%s%s\r%s\x1b\[K\r\n\Z' % (
                        lines[0], paced, lines[0], lines[1], paced, lines[1]))
                    self.assertIn('0:00:00 left', data)


if __name__ == '__main__':
    unittest.main()
