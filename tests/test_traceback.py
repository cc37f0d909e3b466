"""Traceback entries of a failed ``import tarnwick``.

Every case runs the real job in a fresh interpreter (``harness.run_job``):
the child prepares the failure in its setup (replaced functions, stand-in
modules, files laid out on disk), imports the module, formats the caught
exception with ``traceback.format_exception`` and reports it.  The same
preparation is then run in front of ``oracle_job.py`` (the job as plain
Python, on the job's own line numbers) to learn what the interpreter
itself raises for that failure.
"""

import errno
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import constants
import failures
import harness
from constants import JOB_FILE, JOB_FUNCTION as FUNCTION, JPG, XML_LINE
from harness import CHILD_PY3, CHILD_VERSION, ORACLE, build_tree, os_error
from job_lines import LINE

# The entry's name when the implementation position is shown.
SHOWN_NAME = re.compile(constants.SHOWN_NAME)
# A formatted entry of the job's file: ``JOB_ENTRY % line`` (a number or a
# pattern) matches it, its group the entry's function name.
JOB_ENTRY = r'  File "%s", line %%s, in (.*)\n\Z' % re.escape(JOB_FILE)



def setUpModule():
    harness.module_present()


# ---------------------------------------------------------------------------
# Files on disk

def dataset(annotations=None, images=None, **more):
    """A tree holding the input root ``in`` (and any further top entries)."""
    tree = {'in': {'Annotations': {'a.xml': XML_LINE.format('a', 'Dog')}
                   if annotations is None
                   else annotations,
                   'JPEGImages': {'a.jpg': JPG} if images is None
                   else images}}
    tree.update(more)
    return tree


# ---------------------------------------------------------------------------
# Running a case

def settings(function, *args):
    """The calls that put the settings module in place (see
    child_support.install)."""
    return harness.child_call('child_support', function, *args)


def run_in(work, args=(), setup=(), oracle=False, settings_calls=(),
           flags=(), env=None, stdout_path=None, interpreter=None):
    """One child run in ``work``: the calls ``settings_calls``, then
    ``setup``."""
    result = harness.run_job(list(args), setup=list(settings_calls) + list(setup),
                             oracle=oracle, cwd=work, flags=flags, env=env,
                             stdout_path=stdout_path, interpreter=interpreter)
    # 3.x names the files of modules found through relative paths by their
    # absolute paths: the run's own folder is named alike in every run.
    if result.exc:
        result.exc['formatted'] = [_neutral_folder(text, work)
                                   for text in result.exc['formatted']]
        for entry in result.exc['entries']:
            entry['file'] = _neutral_folder(entry['file'], work)
    return result


def _neutral_folder(text, folder):
    for name in sorted(set([folder, os.path.realpath(folder)]), key=len,
                       reverse=True):
        text = text.replace(name + os.sep, '<work>' + os.sep)
    return text


def frame_line(filename, line, name):
    """A formatted entry without a source line."""
    return '  File "%s", line %d, in %s\n' % (filename, line, name)


def import_frame(outcome):
    """The child's entry of the import statement (or of the oracle's exec),
    with its source line."""
    with open(outcome.import_file) as handle:
        statement = handle.read().splitlines()[outcome.import_line - 1]
    return (frame_line(outcome.import_file, outcome.import_line, '<module>')
            + '    %s\n' % statement.strip())


# ---------------------------------------------------------------------------
# Every failure of the job (failures.FAILURES), each with its failure point

CASES = failures.FAILURES


# Outcomes already run in this process, by (case label, kind): each check
# of a row uses the runs it needs, and a run two checks need runs once.
_OUTCOMES = {}


def run_case(case, kind):
    """Run a case once: 'oracle', 'module' (settings absent) or 'shown'."""
    key = (case.name, kind)
    if key not in _OUTCOMES:
        work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        try:
            if case.input is not None:
                build_tree(os.path.join(work, 'in'), case.input)
            if case.work:
                build_tree(work, case.work)
            _OUTCOMES[key] = run_in(
                work, case.args(work), case.setup, oracle=kind == 'oracle',
                settings_calls=settings('install', True) if kind == 'shown'
                else (), flags=case.flags,
                stdout_path=failures.stdout_path(case))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return _OUTCOMES[key]


def outcomes(*kinds):
    """A row's run for run_rows: the case's outcomes of ``kinds``, by kind."""
    def run(case):
        return dict((kind, run_case(case, kind)) for kind in kinds)
    return run


def split_job_frame(outcome, is_job_frame):
    """(frames before, the job's frame, what follows) of a formatted trace."""
    formatted = outcome.formatted
    for index, text in enumerate(formatted):
        if is_job_frame(text):
            return formatted[:index], text, formatted[index + 1:]
    return formatted, None, []


def oracle_frame(text):
    return text.startswith('  File "%s", line ' % ORACLE)


def exception_lines(case, oracle):
    """The expected last lines (format_exception_only) of the module's trace."""
    if case.module_exc:
        return ['%s: %s\n' % case.module_exc]
    _, _, rest = split_job_frame(oracle, oracle_frame)
    return [text for text in rest if not text.startswith('  File ')]


class FailingStatementsTest(unittest.TestCase):
    """One table: every failing statement gets its entry, in its place."""

    maxDiff = None

    def check_all(self, kinds, check):
        """``check(case, outcomes by kind)`` for every row, its runs of
        ``kinds`` made through harness.run_rows."""
        harness.run_rows(self, CASES, outcomes(*kinds),
                         lambda test, case, found: check(case, found))

    def test_rows_this_interpreter_cannot_have(self):
        for case in failures.UNAVAILABLE:
            with self.subTest(case=repr(case)):
                self.skipTest(case.unavailable)

    def check_oracle(self, case, oracle):
        """The preparation really makes the job fail at the case's line."""
        self.assertTrue(oracle.exc, 'the oracle did not fail: %r' % oracle)
        # The entry's first line (3.13 and later add the statement, marked
        # up below it).
        # The entry's first line and statement (3.13 and later mark up the
        # call below it).
        self.assertEqual(oracle.formatted[1].splitlines(True)[:2],
                         import_frame(oracle).splitlines(True), oracle)
        before, job, rest = split_job_frame(oracle, oracle_frame)
        self.assertTrue(job, 'no oracle frame: %r' % oracle)
        self.assertEqual(len(before), 2, oracle)
        self.assertTrue(job.startswith(frame_line(ORACLE, case.line,
                                                  '<module>')),
                        'the oracle failed elsewhere: %r' % oracle)

    def test_entry_right_after_the_import_frame(self):
        def check(case, found):
            oracle = found['oracle']
            self.check_oracle(case, oracle)
            module = found['module']
            self.assertEqual(module.rc, 0, module)
            self.assertEqual(module.stderr, '', module)
            self.assertTrue(module.exc, 'the import did not fail')
            formatted = module.formatted
            self.assertEqual(formatted[0],
                             'Traceback (most recent call last):\n')
            self.assertEqual(formatted[1], import_frame(module), module)
            # Exactly the entry: no implementation position (the settings
            # attribute was absent) and no source text below it.
            self.assertEqual(formatted[2],
                             frame_line(JOB_FILE, case.line, FUNCTION),
                             module)
            # Then the library frames that raised, and the exception, as the
            # interpreter has them for the same failure.
            _, _, oracle_rest = split_job_frame(oracle, oracle_frame)
            oracle_frames = [t for t in oracle_rest if t.startswith('  File ')]
            self.assertEqual(formatted[3:],
                             oracle_frames + exception_lines(case, oracle),
                             module)
            # An exception it was raised while handling (3.x) is shown as
            # the interpreter shows it for the same failure.
            self.assertEqual(module.chained, oracle.chained, module)
            # The entry's frame: the code object's first line is the line,
            # the globals are the module's namespace.
            entry = module.exc['entries'][1]
            self.assertEqual(
                (entry['file'], entry['line'], entry['first'], entry['name'],
                 entry['globals']),
                (JOB_FILE, case.line, case.line, FUNCTION, 'tarnwick'))
            if case.module_exc is None:
                self.assertEqual(
                    (module.exc['type'], module.exc['message'],
                     module.exc['args']),
                    (oracle.exc['type'], oracle.exc['message'],
                     oracle.exc['args']))
            else:
                self.assertEqual((module.exc['type'], module.exc['message']),
                                 case.module_exc)
                self.assertEqual(module.exc['type'], oracle.exc['type'])
            # The first failure created the settings attribute as False.
            self.assertEqual(module.settings,
                             {'is_module': True, 'has': True,
                              'is_false': True, 'kept': False})
        self.check_all(('oracle', 'module'), check)

    def test_position_shown_when_enabled(self):
        positions = {}

        def check(case, found):
            plain = found['module']
            shown = found['shown']
            self.assertEqual(shown.stderr, '', shown)
            self.assertTrue(shown.exc, 'the import did not fail')
            entry = shown.formatted[2]
            match = re.match(JOB_ENTRY % r'(\d+)', entry)
            self.assertTrue(match, 'not a job entry: %r' % shown)
            self.assertEqual(int(match.group(1)), case.line, entry)
            name = SHOWN_NAME.match(match.group(2))
            self.assertTrue(name, 'no position in %r' % entry)
            position = int(name.group(1))
            self.assertNotEqual(position, 0, entry)
            positions.setdefault(case.point, set()).add(position)
            # Everything else is as without the position.
            self.assertEqual(shown.formatted[:2] + shown.formatted[3:],
                             plain.formatted[:2] + plain.formatted[3:])
            self.assertEqual(shown.chained, plain.chained)
            self.assertEqual(shown.exc['entries'][1]['first'], case.line)
            self.assertEqual(shown.settings['kept'], True)
        self.check_all(('module', 'shown'), check)

        # Different failure points, also within one statement, have
        # different positions.
        owners = {}
        for point, found in sorted(positions.items()):
            for position in found:
                owners.setdefault(position, set()).add(point)
        shared = dict((p, sorted(o)) for p, o in owners.items() if len(o) > 1)
        self.assertEqual(shared, {}, 'positions shared by failure points')


# ---------------------------------------------------------------------------
# The settings attribute

def run_settings(settings_calls, args=()):
    work = tempfile.mkdtemp(prefix='tarnwick-tb-')
    try:
        return run_in(work, args, settings_calls=settings_calls)
    finally:
        shutil.rmtree(work, ignore_errors=True)


class SettingsTest(unittest.TestCase):
    """The settings attribute decides whether the position is shown."""

    maxDiff = None

    def entry_name(self, outcome):
        self.assertEqual(outcome.stderr, '', outcome)
        self.assertTrue(outcome.exc, 'the import did not fail')
        self.assertEqual(outcome.formatted[1], import_frame(outcome), outcome)
        match = re.match(JOB_ENTRY % LINE.InDir, outcome.formatted[2])
        self.assertTrue(match, outcome)
        return match.group(1)

    def assertOriginalException(self, outcome):
        """The failure of line 7 (no arguments), nothing else."""
        self.assertEqual(
            (outcome.exc['type'], outcome.exc['message'],
             outcome.formatted[3:]),
            ('IndexError', 'list index out of range',
             ['IndexError: list index out of range\n']), outcome)
        self.assertEqual(len(outcome.formatted), 4, outcome)
        self.assertEqual(outcome.chained, [], outcome)

    def test_values_decide_by_their_truth(self):
        cases = [
            (True, True), (1, True), ('yes', True), ([0], True),
            (2.5, True),
            (False, False), (0, False), ('', False), (None, False),
            ([], False),
        ]
        for value, shown in cases:
            with self.subTest(cline_in_traceback=repr(value)):
                outcome = run_settings(settings('install', value))
                name = self.entry_name(outcome)
                if shown:
                    match = SHOWN_NAME.match(name)
                    self.assertTrue(match, 'no position: %r' % name)
                    self.assertNotEqual(int(match.group(1)), 0)
                else:
                    self.assertEqual(name, FUNCTION)
                self.assertOriginalException(outcome)
                # A value that was there is left alone.
                self.assertTrue(outcome.settings['kept'], outcome.settings)

    def test_absent_settings_module_is_created_with_false(self):
        outcome = run_settings(())
        self.assertEqual(self.entry_name(outcome), FUNCTION)
        self.assertOriginalException(outcome)
        self.assertEqual(outcome.settings,
                         {'is_module': True, 'has': True, 'is_false': True,
                          'kept': False})

    def test_settings_module_without_the_attribute_gets_false(self):
        outcome = run_settings(settings('install_bare'))
        self.assertEqual(self.entry_name(outcome), FUNCTION)
        self.assertOriginalException(outcome)
        self.assertTrue(outcome.settings['is_false'], outcome.settings)

    def test_raising_truth_test_counts_as_false(self):
        outcome = run_settings(settings('install_raising_truth'))
        self.assertEqual(self.entry_name(outcome), FUNCTION)
        self.assertOriginalException(outcome)
        self.assertGreaterEqual(outcome.extra.get('truth_tests', 0), 1,
                                'the truth test was never asked')
        text = ''.join(outcome.formatted) + outcome.stderr + outcome.stdout
        self.assertNotIn('ZeroDivisionError', text)
        self.assertNotIn('truth test refused', text)
        self.assertTrue(outcome.settings['kept'], outcome.settings)

    def test_failing_to_record_the_default_is_ignored(self):
        outcome = run_settings(settings('install_locked'))
        self.assertEqual(self.entry_name(outcome), FUNCTION)
        self.assertOriginalException(outcome)
        self.assertGreaterEqual(outcome.extra.get('set_attempts', 0), 1,
                                'the default was never recorded')
        self.assertNotIn('settings are locked',
                         ''.join(outcome.formatted) + outcome.stderr)
        self.assertFalse(outcome.settings['has'], outcome.settings)

    def test_position_with_library_frames(self):
        # A failure inside library code: the named entry still comes right
        # after the import frame, the library's frames after it.
        work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        self.addCleanup(shutil.rmtree, work, True)
        build_tree(work, dataset(images={}))
        outcome = run_in(work, ('in', 'out'),
                         settings_calls=settings('install', True))
        self.assertEqual(outcome.formatted[1], import_frame(outcome))
        match = re.match(JOB_ENTRY % LINE.CopyImage, outcome.formatted[2])
        self.assertTrue(match and SHOWN_NAME.match(match.group(1)), outcome)
        library = [e['file'] for e in outcome.exc['entries'][2:]]
        self.assertTrue(library, outcome)
        self.assertTrue(all(os.path.basename(f).startswith('shutil.py')
                            for f in library), library)
        self.assertEqual(outcome.exc['type'], os_error('IOError', errno.ENOENT))


# ---------------------------------------------------------------------------
# Repeated failures in one process

class RepeatedFailureTest(unittest.TestCase):
    """A failed import can be tried again; entries reuse their code objects."""

    def test_code_objects_reused_per_line_and_per_position(self):
        work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        self.addCleanup(shutil.rmtree, work, True)
        report = os.path.join(work, 'report.json')
        rc, stdout, stderr = harness.run_child(
            [harness.PYTHON, os.path.join(harness.HERE, 'repeated_failures.py'),
             report], work)
        self.assertEqual((rc, stderr), (0, ''))
        with open(report) as handle:
            result = json.load(handle)
        names = result['names']
        self.assertEqual(len(names), 6, result)
        self.assertEqual([n[0] for n in names], [7, 7, 7, 7, 8, 8])
        self.assertEqual([n[1] for n in names[0::2]], [FUNCTION] * 3)
        for line, name in names[1::2]:
            self.assertTrue(SHOWN_NAME.match(name), name)
        self.assertNotEqual(names[1][1], names[5][1])
        # 2.7: 0 and 2 share line 7 without position, 1 and 3 line 7's
        # position. On 3.x every attempt is a module of its own, whose state
        # makes its own code objects.
        self.assertEqual(result['same'], harness.by_family([
            [True, False, True, False, False, False],
            [False, True, False, True, False, False],
            [True, False, True, False, False, False],
            [False, True, False, True, False, False],
            [False, False, False, False, True, False],
            [False, False, False, False, False, True],
        ], [[a == b for b in range(6)] for a in range(6)]))


# ---------------------------------------------------------------------------
# Several imports in one process: attempts_child.py runs a row's attempts in
# one interpreter, once with the module and once with the oracle (the job
# as a module imported from source, which runs again at each import).

ATTEMPTS_CHILD = os.path.join(harness.HERE, 'attempts_child.py')
# An entry's name with its position, the position masked: rows say where a
# position is shown; which one it is is checked apart.
POSITION = re.compile(r' \(%s:(\d+)\)' % re.escape(constants.IMPL_FILE))
SHOWN_FORM = FUNCTION + ' (%s:N)' % constants.IMPL_FILE


def attempt(argv=('in', 'out'), setting=None, setup=()):
    """One import of a row: the job's arguments, the settings attribute at
    its start (None: no settings module), the failure_setups.py calls made
    before it (put back after it)."""
    return {'argv': list(argv), 'setting': setting, 'setup': list(setup)}


def refusing(name, setting=None):
    """An import at which the job's import of ``name`` fails inside the
    module found (shadowed/refusing.py stands in for it)."""
    return attempt(setting=setting, setup=failures.setup('refusing_import', name))


def no_arguments(setting=None):
    return attempt((), setting)


def one_argument(setting=None):
    return attempt(('in',), setting)


def no_input_root(setting=None, setup=()):
    return attempt(('missing', 'out'), setting, setup)


def succeeding(setting=None):
    return attempt(setting=setting)


def run_attempts(row, oracle):
    """attempts_child.py's run of the row's attempts in a work folder of its
    own holding the input ``in``: (outcomes, standard output, the work
    folder's tree apart from ``in``)."""
    work = tempfile.mkdtemp(prefix='tarnwick-tb-')
    try:
        build_tree(work, dataset())
        config = os.path.join(work, 'config.json')
        report = os.path.join(work, 'report.json')
        with open(config, 'w') as handle:
            json.dump({'mode': 'oracle' if oracle else 'module',
                       'attempts': row.attempts, 'report': report}, handle)
        rc, stdout, stderr = harness.run_child(
            [harness.PYTHON, ATTEMPTS_CHILD, config], work)
        if rc != 0 or stderr or not os.path.exists(report):
            raise AssertionError(harness.child_failure(
                '%s child of %d attempts' % ('oracle' if oracle else 'module',
                                             len(row.attempts)),
                rc, stdout, stderr))
        with open(report) as handle:
            outcomes = json.load(handle)
        tree = dict((k, v) for k, v in harness.snapshot(work).items()
                    if k.split(os.sep)[0] not in ('in', 'config.json',
                                                  'report.json'))
        return outcomes, stdout, tree
    finally:
        shutil.rmtree(work, ignore_errors=True)


def attempts_runs(row):
    return run_attempts(row, False), run_attempts(row, True)


def oracle_line(outcome):
    """The line of the oracle's entry, None after success."""
    if outcome['ok']:
        return None
    entry = outcome['entry'] or ''
    match = re.match(r'  File "%s", line (\d+), in <module>\n'
                     % re.escape(ORACLE), entry)
    return int(match.group(1)) if match else ('no oracle entry: %r' % entry)


def attempt_view(outcome, entry):
    """What an attempt's outcome shows, with the job's entry as ``entry``."""
    if outcome['ok']:
        return {'ok': True, 'names': outcome['names']}
    return {'ok': False, 'exception': (outcome['type'], outcome['message']),
            'frames before the entry': len(outcome['before']),
            'entries of the job': outcome['job_entries'], 'entry': entry,
            'after the entry': outcome['after'],
            'chained': outcome['chained']}


def expected_views(row, oracle_outcomes):
    """Each attempt as the oracle's, its entry the module's: the oracle's
    line, the name as the row says the setting has it at the failure."""
    views = []
    for index, outcome in enumerate(oracle_outcomes):
        entry = None
        if not outcome['ok']:
            name = SHOWN_FORM if row.shown[index] else FUNCTION
            entry = frame_line(JOB_FILE, oracle_line(outcome), name)
        views.append(attempt_view(outcome, entry))
    return views


def module_views(outcomes):
    """Each attempt as the module's run has it, positions masked."""
    return [attempt_view(o, None if o['ok'] or o['entry'] is None else
                         POSITION.sub(' (%s:N)' % constants.IMPL_FILE, o['entry']))
            for o in outcomes]


def check_attempts(test, row, runs):
    (module, module_stdout, module_tree), (oracle, oracle_stdout, oracle_tree) = runs
    test.assertEqual([oracle_line(o) for o in oracle], row.lines,
                     'precondition: the oracle\'s attempts end so')
    test.assertEqual(module_views(module), expected_views(row, oracle))
    test.assertEqual((module_stdout, module_tree), (oracle_stdout, oracle_tree),
                     'standard output and work folder after the attempts')
    # A failure point shows one position whenever it is shown, and the
    # row's different lines show different ones.
    positions = {}
    for outcome, script in zip(module, oracle):
        for found in POSITION.findall(outcome.get('entry') or ''):
            positions.setdefault(oracle_line(script), set()).add(int(found))
    test.assertEqual(dict((line, len(found)) for line, found in positions.items()),
                     dict((line, 1) for line in positions),
                     'positions by line: %r' % positions)
    shown = list(positions.values())
    test.assertEqual(len(set().union(*shown)) if shown else 0, len(shown),
                     'positions by line: %r' % positions)


class AttemptsRow(harness.Row):
    """A row of several imports: ``attempts``, the oracle's line of each
    (None: success), whether the module's entry shows its position at each
    (default: never)."""

    def __init__(self, label, attempts, lines, shown=None, **fields):
        super(AttemptsRow, self).__init__(
            label, attempts=attempts, lines=lines,
            shown=shown or [False] * len(attempts), **fields)


LINES_OF_IMPORTS = [(LINE.ImportOs, 'os'), (LINE.ImportSys, 'sys'),
                    (LINE.ImportShutil, 'shutil'), (LINE.ImportEtree, 'xml.etree'),
                    (LINE.ImportElementTree, 'xml.etree.ElementTree')]

# Failures at the job's first lines and in its preparation, while nothing
# has made an entry yet, then a later import: with the cause put back (it
# succeeds) or still there (it fails alike).
EARLY_ROWS = [
    AttemptsRow('%s refusing to be imported, then imported again' % name,
                [refusing(name), succeeding()], [line, None])
    for line, name in LINES_OF_IMPORTS
] + [
    AttemptsRow('%s refusing twice, the position asked for the second time, '
                'then imported again' % name,
                [refusing(name), refusing(name, True), succeeding()],
                [line, line, None], shown=[False, True, False])
    for line, name in LINES_OF_IMPORTS[::2]
] + [
    AttemptsRow('the position asked for at the first failure, then not',
                [refusing('os', True), refusing('os', False), refusing('os', True)],
                [LINE.ImportOs] * 3, shown=[True, False, True]),
]
if not harness.import_needs_range():
    # The module looks range up before its first statement, and reports
    # its absence at the loop's line, as the script fails there.
    EARLY_ROWS += [
        AttemptsRow('range missing from the built-in module, then there again',
                    [attempt(setup=failures.PRELOADED + failures.setup('drop_builtin', 'range')),
                     succeeding()],
                    [LINE.ForEachPosition, None]),
        AttemptsRow('range missing twice, the position asked for the second time',
                    [attempt(setup=failures.PRELOADED + failures.setup('drop_builtin', 'range')),
                     attempt(setting=True, setup=failures.PRELOADED
                             + failures.setup('drop_builtin', 'range')),
                     succeeding()],
                    [LINE.ForEachPosition] * 2 + [None],
                    shown=[False, True, False]),
    ]

# The setting on, off and on again (and the reverse) in one process, at one
# statement and at different ones: each entry has the form the setting had
# when it was made.
FORM_ROWS = [
    AttemptsRow('on, off, on at one statement',
                [no_arguments(True), no_arguments(False), no_arguments(True)],
                [LINE.InDir] * 3, shown=[True, False, True]),
    AttemptsRow('off, on, off at one statement',
                [no_arguments(False), no_arguments(True), no_arguments(False)],
                [LINE.InDir] * 3, shown=[False, True, False]),
    AttemptsRow('no settings module, on, none again',
                [no_arguments(), no_arguments(True), no_arguments()],
                [LINE.InDir] * 3, shown=[False, True, False]),
    AttemptsRow('on, off, on at different statements',
                [no_arguments(True), one_argument(False), no_input_root(True),
                 one_argument(True), no_arguments(False)],
                [LINE.InDir, LINE.OutDir, LINE.ListNames, LINE.OutDir, LINE.InDir],
                shown=[True, False, True, True, False]),
    AttemptsRow('off, on, off at different statements',
                [one_argument(False), no_arguments(True), one_argument(False),
                 no_input_root(True), no_input_root(False), no_arguments(True)],
                [LINE.OutDir, LINE.InDir, LINE.OutDir, LINE.ListNames,
                 LINE.ListNames, LINE.InDir],
                shown=[False, True, False, True, False, True]),
    AttemptsRow('a first line and a later one alternating',
                [refusing('os', True), no_arguments(False), refusing('os', False),
                 no_arguments(True), succeeding(True)],
                [LINE.ImportOs, LINE.InDir, LINE.ImportOs, LINE.InDir, None],
                shown=[True, False, False, True, False]),
    AttemptsRow('turned on while the job runs',
                [no_input_root(False, failures.setup('setting_at_exists', True)),
                 no_input_root(False), no_arguments(True),
                 no_input_root(False, failures.setup('setting_at_exists', True))],
                [LINE.ListNames] * 2 + [LINE.InDir, LINE.ListNames],
                shown=[True, False, True, True]),
    AttemptsRow('turned off while the job runs',
                [no_input_root(True, failures.setup('setting_at_exists', False)),
                 no_input_root(True), no_arguments(False),
                 no_input_root(True, failures.setup('setting_at_exists', False))],
                [LINE.ListNames] * 2 + [LINE.InDir, LINE.ListNames],
                shown=[False, True, False, False]),
]


class AttemptsTest(unittest.TestCase):
    """Several imports in one process, each entry against the oracle's."""

    maxDiff = None

    def test_early_failures_then_another_import(self):
        harness.run_rows(self, EARLY_ROWS, attempts_runs, check_attempts)

    def test_entry_forms_as_the_setting_says_at_each_failure(self):
        harness.run_rows(self, FORM_ROWS, attempts_runs, check_attempts)


# ---------------------------------------------------------------------------
# An allocation refused while the module is set up: allocation_child.py
# sweeps the import's steps, each start in a child of its own refusing one
# allocation (so that making the entry, which comes after, is not refused),
# until a failure's entry is past the job's first line.

ALLOCATION_CHILD = os.path.join(harness.HERE, 'allocation_child.py')
NOMEMORY_LIBRARY = os.environ.get('TARNWICK_NOMEMORY_LIBRARY')
# Starts after which a sweep that has not reached the job's statements fails.
LAST_SETUP_START = 5000
HANG_LIMIT = 60
SETTING_NAMES = {None: 'no settings module', False: 'the setting off',
                 True: 'the setting on'}


def setup_sweep(step, setting, refusals=1, until='statements'):
    return harness.Row('%s step, %s' % (step, SETTING_NAMES[setting]),
                       step=step, setting=setting, refusals=refusals,
                       until=until)


# 3.x: the create step (the entry and the interpreter's module creation;
# refused from a start on, to its end) makes no entry; the execution step
# (its state, the record of a finished job, the namespace, the name table,
# line 1) with each setting.  2.7: the init function's whole import.
SETUP_SWEEPS = harness.by_family(
    [setup_sweep('import', setting) for setting in (None, False, True)],
    [setup_sweep('create', None, refusals=100000, until='success')]
    + [setup_sweep('exec', setting) for setting in (None, False, True)])


def setup_entry(start, outcome, setting, entries_from):
    """What a failed start's traceback should be and what it is: (the job's
    entries, the exception's lines, whether the job's entry is the last).
    ``entries_from`` is the first start that had an entry: before it the
    module has no namespace yet, and no entry, as the script has none for a
    failure before its first statement.  From it on the preparation's steps
    count as line 1, as line 1 itself does: one entry there, named as the
    setting says, nothing below it (no library code runs)."""
    jobs = [(i, line, name) for i, (path, line, name)
            in enumerate(outcome['entries']) if path == JOB_FILE]
    found = ([(line, POSITION.sub(' (%s:N)' % constants.IMPL_FILE, name))
              for _, line, name in jobs],
             outcome['exception_only'],
             bool(jobs) and jobs[-1][0] == len(outcome['entries']) - 1)
    if entries_from is None or start < entries_from:
        return ([], ['MemoryError\n'], False), found
    return ([(LINE.ImportOs, SHOWN_FORM if setting else FUNCTION)],
            ['MemoryError\n'], True), found


class SetupAllocationFailureTest(harness.JobTestCase):
    """Every failure while the module is set up has its one entry at line 1
    (none before the module has its namespace), named as the setting asks,
    above the bare MemoryError; an import after it then does the whole job,
    as the script's run does."""

    def setUp(self):
        super(SetupAllocationFailureTest, self).setUp()
        if CHILD_PY3 and not harness.has_set_nomemory():
            self.skipTest('the interpreter has no _testcapi.set_nomemory')
        if not CHILD_PY3 and not (NOMEMORY_LIBRARY and os.path.isfile(NOMEMORY_LIBRARY)):
            self.fail('no library to refuse allocations on 2.7: '
                      'TARNWICK_NOMEMORY_LIBRARY=%r' % (NOMEMORY_LIBRARY,))
        self.in_dir = self.path('in')
        build_tree(self.in_dir, failures.sample_set('a'))
        work = self.fresh('script')
        script = harness.run_job([self.in_dir, os.path.join(work, 'out')],
                                 setup=failures.PYTHON_ELEMENT, oracle=True,
                                 cwd=work)
        self.assertTrue(script.ok, 'precondition: the script: %r' % script)
        self.script = (script.stdout, harness.snapshot(os.path.join(work, 'out')),
                       sorted(script.job_names))

    def sweep(self, row):
        name = '%s-%s' % (row.step, row.setting)
        scratch = self.fresh('sweep-' + name)
        report = self.path('report-%s.json' % name)
        config = self.path('config-%s.json' % name)
        with open(config, 'w') as handle:
            json.dump({'step': row.step, 'in_dir': self.in_dir,
                       'scratch': scratch, 'workers': harness.WORKERS,
                       'limit': HANG_LIMIT, 'max_hangs': 3,
                       'last_start': LAST_SETUP_START, 'refusals': row.refusals,
                       'library': NOMEMORY_LIBRARY, 'report': report,
                       'setting': row.setting, 'until': row.until,
                       'again': True}, handle)
        env = {'PYTHONHASHSEED': '0'}
        if not CHILD_PY3:
            env['LD_PRELOAD'] = NOMEMORY_LIBRARY
        rc, stdout, stderr = harness.run_child(
            [harness.PYTHON, ALLOCATION_CHILD, config], scratch, env,
            timeout=HANG_LIMIT * 4 + 600)
        if rc != 0 or not os.path.exists(report):
            raise AssertionError(harness.child_failure(
                'the sweep of the %s step' % row.step, rc, stdout, stderr))
        with open(report) as handle:
            found = json.load(handle)
        self.assertTrue(found['refusal_works'],
                        'an armed refusal did not fail an allocation')
        return scratch, found

    def test_entry_of_each_setup_failure_and_the_import_after_it(self):
        harness.run_rows(self, SETUP_SWEEPS, self.sweep, self.check_sweep,
                         workers=1)

    def check_sweep(self, test, row, swept):
        scratch, found = swept
        runs = found['runs']
        self.assertTrue(found['ended'], 'no start up to %d %s'
                        % (found['next_start'] - 1,
                           'reached the job\'s statements'
                           if row.until == 'statements' else 'succeeded'))
        last = runs[-1]['start']
        if row.until == 'statements':
            # The first start whose failure is past line 1 ends the setup.
            last = min(r['start'] for r in runs if r['outcome']
                       and not r['outcome']['ok']
                       and any(e[0] == JOB_FILE and e[1] > LINE.ImportOs
                               for e in r['outcome']['entries'])) - 1
        failed = [r for r in runs if r['start'] <= last and r['outcome']
                  and not r['outcome']['ok']]
        entries_from = min([r['start'] for r in failed
                            if any(e[0] == JOB_FILE for e in r['outcome']['entries'])]
                           or [None])
        problems = []
        for run in runs:
            if run['start'] > last:
                continue
            start, outcome = run['start'], run['outcome']
            files = os.path.join(scratch, str(start))
            if run['signal'] or run['exit'] != 0 or outcome is None:
                problems.append((start, 'ended by signal %s, exit %s, outcome %r'
                                 % (run['signal'], run['exit'], outcome)))
                continue
            if outcome['ok']:
                # A refusal the interpreter got over: the whole job.
                if outcome['names'] != self.script[2]:
                    problems.append((start, 'succeeded binding %r, the script %r'
                                     % (outcome['names'], self.script[2])))
                continue
            if row.until == 'statements':
                want, got = setup_entry(start, outcome, row.setting, entries_from)
                if got != want:
                    problems.append((start, 'failed with %r\n    expected %r'
                                     % (got, want)))
            elif any(e[0] == JOB_FILE for e in outcome['entries']):
                problems.append((start, 'an entry of the job, which never ran: %r'
                                 % outcome['entries']))
            again = outcome['again']
            with open(files + '.out', 'rb') as handle:
                stdout = handle.read().decode('utf-8', 'surrogateescape')
            tree = (harness.snapshot(files + '-out')
                    if os.path.lexists(files + '-out') else {})
            got = (again['ok'], again.get('names'), stdout, tree)
            want = (True, self.script[2], self.script[0], self.script[1])
            if got != want:
                problems.append((start, 'the import after it: %r\n    expected %r'
                                 % (got, want)))
        sys.stderr.write('%s: starts 0 to %d, %d failed, entries from start %s\n'
                         % (row.label, last, len(failed), entries_from))
        self.assertEqual(problems[:5], [], '%d starts went wrong, the first of them'
                         % len(problems))


# ---------------------------------------------------------------------------
# A failure before the module exists

class EarlyFailureTest(unittest.TestCase):
    """The version warning, made an error, fails before the module exists."""

    maxDiff = None
    BUILT = '%d.%d' % CHILD_VERSION
    # A running version of another major.minor: for 3.x one whose minor
    # number shares the build's leading digit (3.1 for a 3.10 build, 3.80
    # for a 3.8 build), which only a comparison of whole numbers tells apart.
    if not CHILD_PY3:
        FAKE, SHOWN = '2.6.9 (fake)', '2.6'
    elif CHILD_VERSION[1] >= 10:
        SHOWN = '3.%d' % (CHILD_VERSION[1] // 10)
        FAKE = SHOWN + '.0 (fake)'
    else:
        SHOWN = '3.%d0' % CHILD_VERSION[1]
        FAKE = SHOWN + '.1 (fake)'

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        self.addCleanup(shutil.rmtree, self.work, True)
        self.shim = harness.compile_shim(self.work, self.FAKE)
        self.interpreter = harness.shim_interpreter(self.shim, self.FAKE, self.work)
        if self.interpreter is None:
            self.skipTest('a preloaded Py_GetVersion takes no effect: the '
                          'interpreter holds its own, and it has no shared '
                          'library to embed')
        build_tree(self.work, dataset())

    def run_early(self, settings_calls):
        return run_in(self.work, ('in', 'out'), settings_calls=settings_calls,
                      flags=('-W', 'error'), env={'LD_PRELOAD': self.shim},
                      interpreter=self.interpreter)

    def test_no_entry_of_the_module(self):
        for settings_code in ('', 'install(True)'):
            with self.subTest(settings=settings_code or 'absent'):
                outcome = self.run_early(
                    settings('install', True) if settings_code else ())
                self.assertEqual(outcome.stderr, '', outcome)
                self.assertTrue(outcome.exc, 'the import did not fail')
                self.assertEqual(outcome.formatted, [
                    'Traceback (most recent call last):\n',
                    import_frame(outcome),
                    "RuntimeWarning: compiletime version %s of module 'tarnwick' "
                    "does not match runtime version %s\n" % (self.BUILT, self.SHOWN),
                ], settings_code)
                self.assertEqual(outcome.chained, [], settings_code)
                self.assertEqual(len(outcome.exc['entries']), 1)
                # No statement ran and no entry was attempted.
                out = os.path.join(self.work, 'out')
                self.assertFalse(os.path.exists(out), '%r: the output root '
                                 'was made: %r' % (settings_code,
                                                   harness.snapshot(out)))
                if not settings_code:
                    self.assertIsNone(outcome.settings,
                                      'the settings module was looked at')

    def test_import_after_it_does_the_whole_job(self):
        # The first import refused by the warning, the second with the
        # warning let through: the job as the script's run does it.
        outcome = self.run_early(harness.child_call(
            'reimport_child', 'first_import_refused_by_warning'))
        script = run_in(self.work, ('in', 'script-out'), oracle=True)
        self.assertTrue(script.ok, 'precondition: the script: %r' % script)
        self.assertEqual(
            (outcome.extra, outcome.ok, outcome.stderr, outcome.stdout,
             sorted(outcome.job_names),
             harness.snapshot(os.path.join(self.work, 'out'))),
            ({'first': ['RuntimeWarning', []], 'first_in_modules': False},
             True, '', script.stdout, sorted(script.job_names),
             harness.snapshot(os.path.join(self.work, 'script-out'))))


@unittest.skipIf(CHILD_PY3, '3.x registers no exit function')
class ExitTableFullTest(unittest.TestCase):
    """2.7: without a place in the interpreter's table of exit functions the
    init function fails before the module exists, each time it is called."""

    maxDiff = None

    def test_no_entry_and_the_same_failure_again(self):
        work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        self.addCleanup(shutil.rmtree, work, True)
        build_tree(work, dataset())
        outcome = run_in(work, ('in', 'out'), setup=harness.child_call(
            'reimport_child', 'first_import_with_exit_table_full'))
        self.assertEqual(
            (outcome.extra, outcome.stderr, outcome.formatted,
             os.path.exists(os.path.join(work, 'out'))),
            ({'first': [FUNCTION, []], 'first_in_modules': False}, '',
             ['Traceback (most recent call last):\n', import_frame(outcome),
              'ImportError: %s\n' % FUNCTION], False))


if __name__ == '__main__':
    harness.main()
