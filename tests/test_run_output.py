"""The end of every run and what a terminal shows (docs/report.md): the
summary on stderr, the status line, --verbose and --quiet, the JSON report
of --report, against the run itself (its progress lines, its stop lines)
and against the job (`python -u -c 'import tarnwick' IN OUT`).

TARNWICK_LAUNCHER is the build's launcher, its module beside it.  Runs are
held in their job by annotations that are FIFOs (test_split_runs.py), and
the status line's timing is driven by a clock of the test's own: nothing
waits on time."""

import json
import os
import re
import shutil
import signal
import subprocess
import unittest
import uuid

from support.launcher_modules import launcher_module
from support.summary import split_summary, summary_counts, without_summary
from support.trees import snapshot
from test_split_runs import (LAUNCHER, PROGRESS, SplitCase, fifo_paths, guarded, ids,
                             processes_of, rendered, run_on_terminal, wait_in_read)

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DOC = os.path.join(os.path.dirname(HERE), 'docs', 'report.md')
with open(LAUNCHER, 'rb') as handle:
    # '#!PYTHON -u': the interpreter the module beside the launcher is for.
    PYTHON = handle.readline()[2:].split()[0].decode()
PY2 = b'(Python 2.' in subprocess.check_output([LAUNCHER, '--version'])
INTERRUPTED = 1 if PY2 else -signal.SIGINT
# One write of the status line: '\r', the text, the rest of the line erased.
STATUS = re.compile(rb'\r(?P<k>[\d,]+)/(?P<n>[\d,]+) +(?P<percent>\d+)%'
                    rb'(?:  (?P<rate>[\d,]+\.\d) samples/s(?:  (?P<left>\d+:\d\d:\d\d) left)?)?'
                    rb'(?:  (?P<failed>[\d,]+) failed)?\x1b\[K')
ERASE = b'\r\x1b[K'
# What a terminal may get for a run of 2,000 samples.
TERMINAL_BUDGET = 64 * 1024
# From 3.13 the interpreter colours a traceback written to a terminal; the
# pipe run's, which the screen is compared with, has none.
os.environ['PYTHON_COLORS'] = '0'


def number(text):
    return int(text.replace(b',', b''))


# --- the report's schema, read from docs/report.md ---------------------------

def read_schema(path=SCHEMA_DOC):
    """The ```schema block of the doc as {key: (optional, [types])}, a type
    being 'string', 'integer', 'number', 'boolean', 'null', ('value', V),
    ('object', {...}) or ('list', type)."""
    with open(path) as handle:
        text = handle.read()
    block = text.split('```schema\n', 1)[1].split('```', 1)[0]
    lines = []
    for raw in block.split('\n'):
        line = raw.split('#', 1)[0].rstrip()
        if line:
            lines.append((len(line) - len(line.lstrip()), line.strip()))
    schema, rest = parse_object(lines, 0)
    assert not rest, rest
    return schema


def parse_object(lines, indent):
    found = {}
    while lines and lines[0][0] == indent:
        _, line = lines[0]
        lines = lines[1:]
        key, _, spec = line.partition(':')
        optional = key.endswith('?')
        children = None
        if lines and lines[0][0] > indent:
            children, lines = parse_object(lines, lines[0][0])
        found[key.rstrip('?')] = (optional, [parse_type(alternative.strip(), children)
                                             for alternative in (spec.split('|') if spec.strip()
                                                                 else ['object'])])
    return found, lines


def parse_type(text, children):
    if text.startswith('list of'):
        return ('list', parse_type(text[len('list of'):].strip() or 'object', children))
    if text == 'object':
        return ('object', children)
    if text.startswith('"'):
        return ('value', json.loads(text))
    if text[:1].isdigit():
        return ('value', int(text))
    assert text in ('string', 'integer', 'number', 'boolean', 'null'), text
    return text


def schema_problems(value, types, where='report'):
    """What in value does not match any of types: [] when it matches."""
    problems = []
    for kind in types:
        problems = type_problems(value, kind, where)
        if not problems:
            return []
    return problems


def type_problems(value, kind, where):
    simple = {'string': lambda v: isinstance(v, str), 'boolean': lambda v: isinstance(v, bool),
              'integer': lambda v: isinstance(v, int) and not isinstance(v, bool),
              'number': lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
              'null': lambda v: v is None}
    if isinstance(kind, str):
        return [] if simple[kind](value) else ['%s: %r is not %s' % (where, value, kind)]
    if kind[0] == 'value':
        return [] if value == kind[1] else ['%s: %r, expected %r' % (where, value, kind[1])]
    if kind[0] == 'list':
        if not isinstance(value, list):
            return ['%s: %r is not a list' % (where, value)]
        return [problem for index, item in enumerate(value)
                for problem in schema_problems(item, [kind[1]], '%s[%d]' % (where, index))]
    if not isinstance(value, dict):
        return ['%s: %r is not an object' % (where, value)]
    keys = kind[1]
    problems = ['%s: key %r is not in the schema' % (where, key) for key in value if key not in keys]
    for key, (optional, types) in keys.items():
        if key not in value:
            if not optional:
                problems.append('%s: key %r missing' % (where, key))
            continue
        problems.extend(schema_problems(value[key], types, '%s.%s' % (where, key)))
    return problems


SCHEMA = read_schema()


class RunCase(SplitCase):

    maxDiff = None

    def run_launcher(self, args, folder, env=None):
        marker = uuid.uuid4().hex
        with guarded(self, 'tarnwick %s' % ' '.join(args), marker):
            process = start_with_env(args, folder, marker, dict(os.environ, **(env or {})))
            out, err = process.communicate()
        return process.returncode, out, err

    def report_of(self, label, path):
        """The report at path, checked against the schema."""
        self.assertTrue(os.path.isfile(path), '%s: no report at %s' % (label, path))
        with open(path, 'rb') as handle:
            data = handle.read()
        return self.parsed_report(label, data)

    def parsed_report(self, label, data):
        try:
            document = json.loads(data.decode('ascii'))
        except ValueError as error:
            self.fail('%s: the report does not parse (%s):\n%r' % (label, error, data))
        problems = schema_problems(document, [('object', SCHEMA)])
        self.assertEqual(problems, [], '%s: the report against docs/report.md\'s schema' % label)
        return document

    def summary(self, label, err):
        """The counts of the summary that ends err."""
        rest, match = split_summary(err)
        self.assertIsNotNone(match, '%s: stderr does not end with the summary:\n%s'
                             % (label, err.decode(errors='replace')))
        return summary_counts(match), match, rest

    def signalled(self, args, folder, fifos, seen, number, serial):
        """(status, stdout, stderr) of the launcher sent signal number once
        its processes hold every FIFO and the lines of the samples seen are
        on stdout (the serial run: once it waits in its read)."""
        marker = uuid.uuid4().hex
        writers = []
        with guarded(self, 'tarnwick %s, signal %d' % (' '.join(args), number), marker):
            process = start_with_env(args, folder, marker, os.environ)
            try:
                for fifo in fifo_paths(folder, fifos):
                    writers.append(os.open(fifo, os.O_WRONLY))
                if serial:
                    wait_in_read(process.pid)
                head = b''
                while not all(re.search(rb' %s +lowercase\n' % name.encode(), head)
                              for name in seen):
                    data = os.read(process.stdout.fileno(), 65536)
                    self.assertTrue(data, 'stdout ended before the lines of %s: %r' % (seen, head))
                    head += data
                process.send_signal(number)
                out, err = process.communicate()
            finally:
                for writer in writers:
                    os.close(writer)
        self.assertEqual(processes_of(marker), [], 'processes of the run left')
        return process.returncode, head + out, err


def start_with_env(args, cwd, marker, env):
    env = dict(env)
    env['TARNWICK_SPLIT_TEST_RUN'] = marker
    return subprocess.Popen([LAUNCHER] + list(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def stopped_samples(err):
    """The k of each 'stopped at sample k/n' line."""
    return [int(k) for k in re.findall(rb'^tarnwick: stopped at sample (\d+)/\d+', err, re.M)]


class Ends(RunCase):
    """Each row's summary and report against the run: the samples converted
    are its progress lines, those failed its stop lines; the report's
    counts are the summary's."""

    # label, options, samples, broken (each one fails), FIFOs held until a
    # signal, the samples whose lines come before it, signal, exit status
    ROWS = [
        ('success', [], 6, [], [], [], None, 0),
        ('success, --jobs 3', ['--jobs', '3'], 7, [], [], [], None, 0),
        ('a failing sample', [], 6, ['s003'], [], [], None, 1),
        ('a failing sample, --jobs 2', ['-j', '2'], 6, ['s002'], [], [], None, 1),
        ('--keep-going with failures', ['--keep-going'], 7, ['s002', 's006'], [], [], None, 1),
        ('--keep-going --jobs 3 with failures', ['-k', '-j', '3'], 9, ['s001', 's005', 's006'],
         [], [], None, 1),
        ('SIGINT', [], 5, [], ['s003'], [], signal.SIGINT, INTERRUPTED),
        ('SIGINT, --jobs 2', ['--jobs', '2'], 6, [], ['s002', 's005'], ['s001', 's004'],
         signal.SIGINT, INTERRUPTED),
        ('SIGTERM', [], 5, [], ['s004'], [], signal.SIGTERM, -signal.SIGTERM),
        # s001 fails before s002 is done: its line tells the launcher has read the failure.
        ('SIGTERM, --keep-going --jobs 2', ['-k', '-j', '2'], 6, ['s001'], ['s003', 's005'],
         ['s002', 's004'], signal.SIGTERM, -signal.SIGTERM),
    ]

    def test_rows(self):
        for label, options, count, broken, fifos, seen, number, want_rc in self.ROWS:
            with self.subTest(label):
                tag = re.sub(r'\W+', '_', label)
                failed = len(broken)
                folder = self.folder(tag, ids(count), broken=broken, fifos=fifos)
                args = options + ['--report', 'report.json', 'in', 'out']
                if number is None:
                    rc, out, err = self.run_launcher(args, folder)
                else:
                    rc, out, err = self.signalled(args, folder, fifos, seen, number, not options)
                lines = [line for line in out.split(b'\n') if line]
                self.assertTrue(all(PROGRESS.match(line) for line in lines),
                                '%s: stdout is not progress lines:\n%r' % (label, out))
                self.assertEqual(rc, want_rc, '%s: exit status; stderr:\n%s'
                                 % (label, err.decode(errors='replace')))
                counts, match, rest = self.summary(label, err)
                want = {'total': count, 'converted': len(lines), 'failed': failed,
                        'skipped': 0, 'removed': 0}
                self.assertEqual(counts, want, '%s: the summary\'s counts (left), the run\'s '
                                 'progress lines and failures (right); stderr:\n%s'
                                 % (label, err.decode(errors='replace')))
                self.assertEqual(match.group('out'), b'out', label + ': the summary\'s OUT')
                if number is not None:
                    # The summary comes after the line that tells the interrupt.
                    last = rest.rstrip(b'\n').split(b'\n')[-1]
                    self.assertTrue(last.startswith(b'tarnwick: '), '%s: the line before the '
                                    'summary: %r' % (label, last))
                report = self.report_of(label, os.path.join(folder, 'report.json'))
                self.assertEqual(report['counts'], counts,
                                 '%s: the report\'s counts (left), the summary\'s (right)' % label)
                self.assertEqual(report['status'], rc, label + ': the report\'s status')
                if number is None:
                    self.assertEqual([item['k'] for item in report['failed']],
                                     stopped_samples(err),
                                     '%s: the k of the report\'s failures (left), of the stop '
                                     'lines (right)' % label)
                self.assertEqual(sorted(item['id'] for item in report['failed']), broken,
                                 label + ': the ids of the report\'s failures')
                self.assertEqual(report['stopped'], {None: None, signal.SIGINT: 'interrupted',
                                                     signal.SIGTERM: 'terminated'}[number], label)
                self.assertEqual(sorted(os.listdir(folder)), ['in', 'out', 'report.json'],
                                 label + ': the report\'s temporary file left')

class Interrupted(RunCase):
    """A check's report after a signal, and a run's end after its
    standard output is lost."""

    def test_check_report_after_a_signal(self):
        rows = [('SIGINT', signal.SIGINT, [], INTERRUPTED, 'interrupted'),
                ('SIGTERM', signal.SIGTERM, [], -signal.SIGTERM, 'terminated'),
                ('SIGTERM, --jobs 2', signal.SIGTERM, ['--jobs', '2'], -signal.SIGTERM,
                 'terminated')]
        for label, number, options, want_rc, stopped in rows:
            with self.subTest(label):
                folder = self.folder('check' + re.sub(r'\W+', '_', label), ids(4), broken=['s001'],
                                     fifos=['s003', 's004'])
                fifos = ['s003', 's004'] if options else ['s003']
                rc, out, err = self.signalled(['--check', '--report', 'r.json'] + options + ['in'],
                                              folder, fifos, [], number, not options)
                self.assertEqual(rc, want_rc, '%s: exit status; stderr:\n%s' % (label, err.decode()))
                report = self.report_of(label, os.path.join(folder, 'r.json'))
                self.assertEqual((report['stopped'], report['status']), (stopped, rc), label)
                self.assertEqual(sorted(os.listdir(folder)), ['in', 'r.json'], label)

    def test_lost_output_ends_with_the_summary(self):
        # The serial run's job fails at its first line; a split run's
        # first sample is converted, its line is what fails.
        rows = [('serial', [], None, 0, 1), ('--jobs 2', ['--jobs', '2'], 'lost output', 1, 0)]
        for label, options, stopped, converted, failed in rows:
            with self.subTest(label):
                folder = self.folder('lost' + re.sub(r'\W+', '_', label), ids(4))
                reader, writer = os.pipe()
                os.close(reader)
                marker = uuid.uuid4().hex
                try:
                    with guarded(self, label + ' into a closed pipe', marker):
                        process = subprocess.Popen(
                            [LAUNCHER, '--report', 'r.json'] + options + ['in', 'out'], cwd=folder,
                            env=dict(os.environ, TARNWICK_SPLIT_TEST_RUN=marker),
                            stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE)
                        err = process.communicate()[1]
                finally:
                    os.close(writer)
                self.assertEqual(process.returncode, 1, err.decode())
                counts = self.summary(label, err)[0]
                self.assertEqual((counts['converted'], counts['failed']), (converted, failed),
                                 '%s: the summary after a lost output:\n%s' % (label, err.decode()))
                report = self.report_of(label, os.path.join(folder, 'r.json'))
                self.assertEqual((report['counts'], report['stopped'], report['status']),
                                 (counts, stopped, 1), label)


class Pipe(RunCase):
    """In a pipe: without options the job's lines byte for byte, its status
    and stderr, then the summary; --quiet prints no progress line."""

    def test_stdout_is_the_job_s(self):
        rows = [('6 samples', 6, []), ('a failing sample', 6, ['s004'])]
        for label, count, broken in rows:
            with self.subTest(label):
                folder = self.folder(re.sub(r'\W+', '_', label), ids(count), broken=broken)
                job = subprocess.run([PYTHON, '-u', '-c', 'import tarnwick', 'in', 'job'],
                                     cwd=folder, env=dict(os.environ, PYTHONPATH=os.path.dirname(
                                         os.path.abspath(LAUNCHER))),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                rc, out, err = self.run_launcher(['in', 'out'], folder)
                self.assertEqual((rc, out), (job.returncode, job.stdout),
                                 '%s: status and stdout (left), the job\'s (right)' % label)
                rest = self.summary(label, err)[2]
                if broken:
                    # The job's traceback, then the line naming where it stopped.
                    self.assertEqual(rest.split(b'\n')[:-2], job.stderr.split(b'\n')[:-1],
                                     label + ': stderr (left), the job\'s (right)')
                else:
                    self.assertEqual(rest, job.stderr, label + ': stderr before the summary')
                self.assertSameTree(label, snapshot(os.path.join(folder, 'job')),
                                    snapshot(os.path.join(folder, 'out')), 'the job\'s')

    def test_quiet_prints_no_progress_line(self):
        rows = [('serial', []), ('--jobs 2', ['--jobs', '2']), ('--keep-going', ['-k'])]
        for label, options in rows:
            with self.subTest(label):
                folder = self.folder('quiet' + re.sub(r'\W+', '_', label), ids(5), broken=['s003'])
                want_rc, want_out, want_err = self.run_launcher(options + ['in', 'loud'], folder)
                rc, out, err = self.run_launcher(['-q'] + options + ['in', 'out'], folder)
                self.assertEqual((rc, out), (want_rc, b''), label + ': status and stdout with -q')
                self.assertTrue(want_out, label + ': the run without -q printed nothing')
                self.assertEqual(without_summary(err), without_summary(want_err),
                                 label + ': stderr with -q (left) and without (right)')
                self.assertEqual(self.summary(label, err)[0], self.summary(label, want_err)[0],
                                 label + ': the summary\'s counts with -q and without')
                self.assertSameTree(label, snapshot(os.path.join(folder, 'loud')),
                                    snapshot(os.path.join(folder, 'out')), 'the run\'s without -q')


class Report(RunCase):

    def test_report_on_stdout(self):
        rows = [('serial', [], 'in', 'out'), ('--jobs 2', ['--jobs', '2'], 'in', 'out'),
                ('--check', ['--check'], 'in', None)]
        for label, options, root, out_root in rows:
            with self.subTest(label):
                folder = self.folder('stdout' + re.sub(r'\W+', '_', label), ids(5), broken=['s002'])
                roots = [root] + ([out_root] if out_root else [])
                rc, out, err = self.run_launcher(options + ['--report', '-'] + roots, folder)
                self.assertEqual(rc, 1, '%s: exit status; stderr:\n%s' % (label, err.decode()))
                report = self.parsed_report(label, out)
                self.assertEqual(report['counts']['failed'], 1, label)
                self.assertEqual((report['failed'][0]['id'], report['failed'][0]['annotation']),
                                 ('s002', 'in/Annotations/s002.xml'), label)
                if out_root:
                    self.assertEqual(self.summary(label, err)[0], report['counts'], label)
                else:
                    # The check's own lines went to stderr.
                    self.assertIn(b'labels the job would write', err, label)
                    self.assertIn('hint', report['failed'][0], label)
                    self.assertEqual(report['labels']['annotations'], 4, label)

    def test_check_report_holds_its_lines_and_labels(self):
        folder = self.folder('check', ids(6), broken=['s004'])
        os.remove(os.path.join(folder, 'in', 'JPEGImages', 's002.jpg'))
        rc, out, err = self.run_launcher(['--check', '--report', 'r.json', 'in'], folder)
        report = self.report_of('--check', os.path.join(folder, 'r.json'))
        self.assertEqual(report['status'], rc)
        problems = [line for line in out.decode().split('\n') if re.match(r'\d+/6 ', line)]
        self.assertEqual(['%d/6 %s: %s: %s%s' % (item['k'], item['id'], item['type'],
                                                item['message'],
                                                '  (likely: %s)' % item['hint'] if item['hint']
                                                else '')
                          for item in report['failed']], problems,
                         'the report\'s failures (left), the check\'s lines (right)')
        table = re.findall(r'^  (\S+) +(\d+)', out.decode(), re.M)
        self.assertEqual([(row['label'], str(row['count'])) for row in report['labels']['labels']],
                         table, 'the report\'s labels (left), the check\'s table (right)')

    def test_names_that_are_not_utf8_come_back(self):
        rows = [('not UTF-8', b'h\xff\xfei', True), ('UTF-8', 'café'.encode(), False)]
        for label, name, escaped in rows:
            with self.subTest(label):
                folder = self.folder('names' + str(escaped), [])
                annotations = os.path.join(folder, 'in', 'Annotations').encode()
                with open(os.path.join(annotations, name + b'.xml'), 'wb') as handle:
                    handle.write(b'<annotation><name>Dog</name>\n')
                rc, out, err = self.run_launcher(['--report', 'r.json', 'in', 'out'], folder)
                report = self.report_of(label, os.path.join(folder, 'r.json'))
                item = report['failed'][0]
                self.assertEqual((item['id'].encode('utf-8', 'surrogateescape'),
                                  item['annotation'].encode('utf-8', 'surrogateescape'),
                                  report['escaped_bytes']),
                                 (name, b'in/Annotations/' + name + b'.xml', escaped),
                                 label + ': the name\'s bytes from the report (left), the name\'s')

    def test_a_report_that_cannot_be_made_refuses_the_run(self):
        folder = self.folder('refused', ids(2))
        rows = [('a missing folder', 'none/r.json', b'no such file or directory'),
                ('a folder', 'in', b'a folder, not a file')]
        for label, target, reason in rows:
            with self.subTest(label):
                before = snapshot(folder)
                rc, out, err = self.run_launcher(['--report', target, 'in', 'out'], folder)
                self.assertEqual((rc, out, err), (2, b'', b'tarnwick: %s: cannot write the report: '
                                                  b'%s\n' % (target.encode(), reason)), label)
                self.assertSameTree(label, before, snapshot(folder), 'the folder before')


class Terminal(RunCase):
    """A pseudo-terminal as stdout and stderr."""

    def statuses(self, label, transcript):
        found = [match for match in STATUS.finditer(transcript)]
        self.assertTrue(found, '%s: no status line in\n%r' % (label, transcript[-2000:]))
        return found

    def test_status_line_and_summary(self):
        for label, options in (('serial', []), ('--jobs 4', ['--jobs', '4'])):
            with self.subTest(label):
                folder = self.folder('big' + re.sub(r'\W+', '_', label), ids(2000))
                rc, transcript = run_on_terminal(options + ['in', 'out'], folder, self)
                self.assertEqual(rc, 0, '%s: exit status; the terminal got\n%r'
                                 % (label, transcript[-2000:]))
                self.assertLess(len(transcript), TERMINAL_BUDGET,
                                '%s: bytes written to the terminal for 2,000 samples' % label)
                statuses = self.statuses(label, transcript)
                done = [number(match.group('k')) for match in statuses]
                self.assertEqual(done, sorted(done), label + ': k of the status lines')
                for match in statuses:
                    if number(match.group('k')) <= 3:
                        self.assertIsNone(match.group('rate'), '%s: a rate before it can be '
                                          'estimated: %r' % (label, match.group(0)))
                last = statuses[-1]
                self.assertEqual((last.group('k'), last.group('n'), last.group('percent')),
                                 (b'2,000', b'2,000', b'100'), label + ': the last status')
                self.assertFalse(PROGRESS.search(transcript.replace(b'\r\n', b'\n')),
                                 label + ': a progress line on the terminal')
                # The last status stays, the summary below it.
                screen = rendered(label, self, transcript)
                self.assertEqual(screen[-1], b'', label)
                self.assertEqual(screen[-3], last.group(0)[1:-3], label + ': the screen\'s '
                                 'line above the summary')
                counts = self.summary(label, screen[-2] + b'\n')[0]
                self.assertEqual((counts['converted'], counts['total']), (2000, 2000), label)
                self.assertSameTree(label, self.serial(folder)[3],
                                    snapshot(os.path.join(folder, 'out')))

    def test_failures_print_above_the_status_line(self):
        rows = [('serial', [], ['s003'], 1), ('--keep-going --jobs 2', ['-k', '-j', '2'],
                                               ['s002', 's005'], 2)]
        for label, options, broken, failed in rows:
            with self.subTest(label):
                folder = self.folder('above' + re.sub(r'\W+', '_', label), ids(6), broken=broken)
                want_rc, _, want_err = self.run_launcher(options + ['in', 'pipe'], folder)
                rc, transcript = run_on_terminal(options + ['in', 'out'], folder, self)
                self.assertEqual(rc, want_rc, label + ': exit status on a terminal and in a pipe')
                last = self.statuses(label, transcript)[-1]
                self.assertEqual(number(last.group('failed') or b'0'), failed,
                                 '%s: the failures of the last status %r' % (label, last.group(0)))
                screen = rendered(label, self, transcript)
                # The pipe's stderr, then the last status, then the summary.
                self.assertEqual(screen[:-3], without_summary(want_err).split(b'\n')[:-1],
                                 '%s: the screen above the last status (left), the pipe run\'s '
                                 'stderr (right); the terminal got\n%r' % (label, transcript))
                self.assertEqual(screen[-3], last.group(0)[1:-3], label)
                self.assertEqual(self.summary(label, screen[-2] + b'\n')[0],
                                 self.summary(label, want_err)[0], label + ': the summary')

    def test_verbose_and_quiet(self):
        # (label, options, what the screen shows but the summary: the pipe
        # run's stdout, or nothing)
        rows = [('-v', ['-v'], True), ('--verbose', ['--verbose'], True), ('-q', ['-q'], False),
                ('--quiet --jobs 2', ['--quiet', '--jobs', '2'], False)]
        for label, options, lines in rows:
            with self.subTest(label):
                folder = self.folder('vq' + re.sub(r'\W+', '_', label), ids(5))
                want_rc, want_out, _ = self.run_launcher(options + ['in', 'pipe'], folder)
                rc, transcript = run_on_terminal(options + ['in', 'out'], folder, self)
                self.assertEqual(rc, 0, label)
                self.assertIsNone(STATUS.search(transcript), label + ': a status line')
                shown = without_summary(transcript).replace(b'\r\n', b'\n')
                if lines and '--jobs' not in options:
                    self.assertEqual(shown, want_out, label + ': the terminal (left), the pipe '
                                     'run\'s stdout (right)')
                self.assertEqual(shown, self.job_lines(folder) if lines else b'',
                                 label + ': what the terminal shows but the summary')
                self.assertIsNotNone(split_summary(transcript)[1], label + ': no summary')

    def job_lines(self, folder):
        job = subprocess.run([PYTHON, '-u', '-c', 'import tarnwick', 'in', 'job'], cwd=folder,
                             env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(LAUNCHER))),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        shutil.rmtree(os.path.join(folder, 'job'))
        return job.stdout

    @unittest.skipIf(PY2, '2.7 writes the job\'s byte strings as they are, whatever the setting')
    def test_a_line_stdout_cannot_write_fails_as_in_a_pipe(self):
        folder = self.folder('strict', [])
        annotations = os.path.join(folder, 'in', 'Annotations').encode()
        images = os.path.join(folder, 'in', 'JPEGImages').encode()
        for name in (b'a', b'b\xff', b'c'):
            shutil.copy(os.path.join(HERE, '..', 'sample', 'Annotations', '000001.xml').encode(),
                        os.path.join(annotations, name + b'.xml'))
            shutil.copy(os.path.join(HERE, '..', 'sample', 'JPEGImages', '000001.jpg').encode(),
                        os.path.join(images, name + b'.jpg'))
        env = {'PYTHONIOENCODING': 'ascii'}
        want_rc, _, want_err = self.run_launcher(['in', 'pipe'], folder, env)
        self.assertEqual(want_rc, 1, want_err.decode(errors='replace'))
        os.environ['PYTHONIOENCODING'] = 'ascii'
        try:
            rc, transcript = run_on_terminal(['in', 'out'], folder, self)
        finally:
            del os.environ['PYTHONIOENCODING']
        screen = rendered('strict', self, transcript)
        self.assertEqual(rc, want_rc, 'exit status on a terminal and in a pipe')
        self.assertEqual(screen[:-3], without_summary(want_err).split(b'\n')[:-1],
                         'the screen above the last status (left), the pipe run\'s stderr (right)')


class Estimate(unittest.TestCase):
    """The status line with the test's own clock."""

    class Stream(object):
        def __init__(self):
            self.data = []

        def write(self, text):
            self.data.append(text)

        def flush(self):
            pass

    def status_line(self, total):
        progress = launcher_module('progress')
        stream = self.Stream()
        line = progress.StatusLine(stream, total, columns=200)
        clock = [0.0]
        line.clock = lambda: clock[0]
        line.start()
        return line, stream, clock

    def test_time_left_follows_the_pace(self):
        # (label, samples, seconds before the first, seconds between two,
        # most the rewrites may take)
        rows = [('a slow start', 2000, 5.0, 0.002, None),
                ('a steady pace', 600, 0.0, 0.05, None),
                # 2,000 samples as slow as a busy machine could make them.
                ('a slow run of 2,000', 2000, 1.0, 0.05, TERMINAL_BUDGET)]
        for label, total, start, gap, budget in rows:
            with self.subTest(label):
                line, stream, clock = self.status_line(total)
                clock[0] = start
                texts = []
                for k in range(1, total + 1):
                    line.sample()
                    texts.append((k, clock[0], line.text()))
                    clock[0] += gap
                line.finish()
                for k, now, text in texts:
                    estimable = k >= 4 and now - start >= 1.0
                    self.assertEqual('left' in text, estimable,
                                     '%s: %r at sample %d, %.2f s' % (label, text, k, now))
                    if estimable:
                        left = re.search(r'(\d+):(\d\d):(\d\d) left', text).groups()
                        seconds = int(left[0]) * 3600 + int(left[1]) * 60 + int(left[2])
                        truth = (total - k) * gap
                        self.assertLessEqual(abs(seconds - truth), max(1.5, truth * 0.05),
                                             '%s: %r at sample %d, %.1f s left in truth'
                                             % (label, text, k, truth))
                written = ''.join(stream.data)
                self.assertTrue(written.endswith('\r%s\x1b[K\n' % line.text()), label)
                self.assertIn(' 100%', line.text(), label)
                if budget:
                    self.assertLess(len(written.encode()), budget, label + ': bytes written')


if __name__ == '__main__':
    unittest.main()
