"""Traceback entries of a failed ``import tarnwick``.

Every case runs the real job in a fresh interpreter.  The child process
prepares the failure in its ``-c`` code (replaced functions, stand-in
modules, files laid out on disk), imports the module, formats the caught
exception with ``traceback.format_exception`` and writes a JSON report.
The same preparation is then run in front of ``oracle_job.py`` (the job as
plain Python, on the job's own line numbers) to learn what the interpreter
itself raises for that failure.

Environment: ``TARNWICK_BUILD_DIR`` is the folder holding tarnwick.so and
``TARNWICK_PYTHON`` the interpreter to run (default: this one).
"""

import errno
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from distutils.spawn import find_executable

from harness import (BUILD_DIR, CHILD_PY3, CHILD_VERSION, ORACLE, PYTHON,
                     Symlink as Link, build_tree, by_family, child_env,
                     os_error)

JOB_FILE = 'tarnwick.job'
FUNCTION = 'init tarnwick'
SETTINGS = '_tarnwick_runtime'
# The entry's name when the implementation position is shown.
SHOWN_NAME = re.compile(r'init tarnwick \(tarnwick\.so:(\d+)\)\Z')

XML = '<annotation><object><name>Dog</name><pose>Left</pose></object></annotation>\n'
JPG = '\xff\xd8\xff\xe0 not really an image \xff\xd9'


def setUpModule():
    module = os.environ.get('TARNWICK_MODULE', '')
    if not os.path.isfile(module):
        raise AssertionError('no module at %r (set TARNWICK_MODULE)' % module)


# ---------------------------------------------------------------------------
# Files on disk

def dataset(annotations=None, images=None, **more):
    """A tree holding the input root ``in`` (and any further top entries)."""
    tree = {'in': {'Annotations': {'a.xml': XML} if annotations is None
                   else annotations,
                   'JPEGImages': {'a.jpg': JPG} if images is None
                   else images}}
    tree.update(more)
    return tree


# ---------------------------------------------------------------------------
# The child program

# Fixed head of every child program; it has the same number of lines
# whatever is substituted, so that the preparation, the import statement and
# everything defined in the preparation sit on the same lines in the module
# run and in the oracle run.
_HEAD = r'''import sys, os, json, traceback, types
if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins
REPORT = %(report)r
_ABSENT = object()
extra = {}
def _t_read(path):
    with open(path, 'rb') as handle:
        return handle.read()
def _t_save():
    spaces = [(m, dict(vars(m))) for m in (builtins, os, os.path)]
    return spaces, dict(sys.modules), sys.stdout, sys.stderr
def _t_restore(saved):
    spaces, modules, out, err = saved
    for m, d in spaces:
        for k in list(vars(m)):
            if k not in d:
                delattr(m, k)
        for k, v in d.items():
            if vars(m).get(k, _ABSENT) is not v:
                setattr(m, k, v)
    for k, v in modules.items():
        if sys.modules.get(k) is not v:
            sys.modules[k] = v
    sys.stdout, sys.stderr = out, err
class RaisingTruth(object):
    def __nonzero__(self):
        extra['truth_tests'] = extra.get('truth_tests', 0) + 1
        raise ZeroDivisionError('truth test refused')
    __bool__ = __nonzero__
class LockedSettings(types.ModuleType):
    def __setattr__(self, name, value):
        extra['set_attempts'] = extra.get('set_attempts', 0) + 1
        raise AttributeError('settings are locked')
_t_installed = _ABSENT
def install(value):
    global _t_installed
    _t_installed = value
    m = types.ModuleType(%(settings)r)
    m.cline_in_traceback = value
    sys.modules[%(settings)r] = m
def install_locked():
    sys.modules[%(settings)r] = LockedSettings(%(settings)r)
%(settings_code)s
_t_saved = _t_save()
'''

_TAIL = r'''except BaseException:
    _t_info = sys.exc_info()
else:
    _t_info = None
_t_restore(_t_saved)
def _t_report(info):
    report = {'extra': extra, 'exc': None, 'settings': None}
    s = sys.modules.get(%(settings)r)
    if s is not None:
        d = getattr(s, '__dict__', None) or {}
        value = d.get('cline_in_traceback', _ABSENT)
        report['settings'] = {
            'is_module': isinstance(s, types.ModuleType),
            'has': value is not _ABSENT,
            'is_false': value is False,
            'kept': value is _t_installed,
        }
    if info is not None:
        etype, value, tb = info
        entries = []
        while tb is not None:
            frame = tb.tb_frame
            code = frame.f_code
            entries.append({'file': code.co_filename, 'line': tb.tb_lineno,
                            'name': code.co_name,
                            'first': code.co_firstlineno,
                            'globals': frame.f_globals.get('__name__')})
            tb = tb.tb_next
        report['exc'] = {
            'type': etype.__name__,
            'message': str(value),
            'args': repr(getattr(value, 'args', None)),
            'formatted': traceback.format_exception(*info),
            'entries': entries,
        }
    with open(REPORT, 'w') as handle:
        json.dump(report, handle)
_t_report(_t_info)
'''

RUN_MODULE = 'import tarnwick'
RUN_ORACLE = ('exec(compile(_t_read(%r), %r, "exec"), {"__name__": "__main__"})'
              % (ORACLE, ORACLE))
# Setup for cases that replace methods of ElementTree's Element: on 3.x that
# is a C type unless its accelerator is kept out before the first import
# (2.7's ElementTree is written in Python anyway).
PYTHON_ELEMENT = by_family('', "sys.modules['_elementtree'] = None\n")


def child_code(report, setup='', run=RUN_MODULE, settings_code='pass'):
    """The -c program and the line of its import statement."""
    assert '\n' not in settings_code
    head = _HEAD % {'report': report, 'settings': SETTINGS,
                    'settings_code': settings_code}
    setup = textwrap.dedent(setup).strip('\n')
    if setup:
        head += setup + '\n'
    head += 'try:\n'
    code = head + '    ' + run + '\n' + _TAIL % {'settings': SETTINGS}
    return code, head.count('\n') + 1


class Outcome(object):
    """What one child process reported."""

    def __init__(self, report, import_line, rc, stdout, stderr, run=RUN_MODULE):
        self.import_line = import_line
        self.run = run
        self.rc, self.stdout, self.stderr = rc, stdout, stderr
        self.extra = report['extra']
        self.settings = report['settings']
        self.exc = report['exc']

    @property
    def formatted(self):
        """The formatted traceback of the exception itself."""
        return self.exc['formatted'][self._last_start():]

    @property
    def chained(self):
        """What the formatting shows before that: on 3.x the exceptions it
        was raised while handling, if any."""
        return self.exc['formatted'][:self._last_start()]

    def _last_start(self):
        starts = [index for index, text in enumerate(self.exc['formatted'])
                  if text == 'Traceback (most recent call last):\n']
        return starts[-1] if starts else 0

    def __repr__(self):
        return '<outcome rc=%r exc=%s stderr=%r>' % (
            self.rc, ''.join(self.exc['formatted']) if self.exc else None,
            self.stderr[-1500:])


def run_child(cwd, args=(), setup='', run=RUN_MODULE, settings_code='pass',
              flags=(), env=None):
    scratch = tempfile.mkdtemp(prefix='tarnwick-tb-report-')
    try:
        report_path = os.path.join(scratch, 'report.json')
        code, import_line = child_code(report_path, setup, run, settings_code)
        proc = subprocess.Popen(
            [PYTHON] + list(flags) + ['-c', code] + list(args),
            cwd=cwd, env=child_env(env), stdin=open(os.devnull, 'rb'),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, close_fds=True)
        stdout, stderr = proc.communicate()
        if not os.path.exists(report_path):
            raise AssertionError('child wrote no report (rc %r)\nstderr:\n%s'
                                 % (proc.returncode, stderr))
        with open(report_path) as handle:
            report = json.load(handle)
        # 3.x names the files of modules found through relative paths by
        # their absolute paths: the run's own folder is named alike in every
        # run.
        if report['exc']:
            report['exc']['formatted'] = [
                _neutral_folder(text, cwd) for text in report['exc']['formatted']]
            for entry in report['exc']['entries']:
                entry['file'] = _neutral_folder(entry['file'], cwd)
        return Outcome(report, import_line, proc.returncode, stdout, stderr,
                       run)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _neutral_folder(text, folder):
    for name in sorted(set([folder, os.path.realpath(folder)]), key=len,
                       reverse=True):
        text = text.replace(name + os.sep, '<work>' + os.sep)
    return text


def frame_line(filename, line, name):
    """A formatted entry without a source line."""
    return '  File "%s", line %d, in %s\n' % (filename, line, name)


def import_frame(outcome):
    """The -c program's entry of the import statement (3.13 and later show
    the statement of a -c program too)."""
    entry = frame_line('<string>', outcome.import_line, '<module>')
    if CHILD_VERSION >= (3, 13):
        entry += '    %s\n' % outcome.run
    return entry


# ---------------------------------------------------------------------------
# One case per failing statement (and per failure point within a statement)

class Case(object):
    """A failure of the job.

    ``point`` names the failure point: cases with different points must
    show different implementation positions.  ``module_exc`` is the
    module's own (type, message) where it differs from the interpreter's
    wording by design.
    """

    def __init__(self, label, line, point, args=('in', 'out'), tree=None,
                 setup='', module_exc=None):
        self.label, self.line, self.point = label, line, point
        self.args, self.tree, self.setup = args, tree, setup
        self.module_exc = module_exc

    def __repr__(self):
        return 'line %d (%s)' % (self.line, self.label)


CASES = [
    Case('os missing', 1, 'import os',
         setup="sys.modules['os'] = None"),
    Case('sys missing', 2, 'import sys',
         setup="sys.modules['sys'] = None"),
    Case('shutil missing', 3, 'import shutil',
         setup="sys.modules['shutil'] = None"),
    Case('xml package without etree', 4, 'from xml import etree',
         setup="sys.modules['xml'] = types.ModuleType('xml')",
         module_exc=by_family(None, ('ImportError', 'cannot import name etree'))),
    Case('ElementTree raising while imported', 5, 'from xml.etree import',
         tree={'shadow': {'ElementTree.py':
                          'x = 1\nraise ValueError("shadowed ElementTree")\n'}},
         setup="""
             import xml.etree
             xml.etree.__path__.insert(0, 'shadow')
         """),
    Case('no arguments', 7, 'argv[1]', args=()),
    Case('one argument', 8, 'argv[2]', args=('in',)),
    Case('output root below a regular file', 11, 'makedirs out_dir',
         args=('in', 'blocker/out'), tree={'blocker': 'not a folder'}),
    Case('output root is a regular file', 19, 'makedirs jpg_out_dir',
         tree=dataset(out='not a folder')),
    Case('output Annotations is a dangling link', 21, 'makedirs xml_out_dir',
         tree=dataset(out={'JPEGImages': {}, 'Annotations': Link('nowhere')})),
    Case('input root missing', 23, 'listdir'),
    Case('length of the listing raises', 24, 'len',
         setup="""
             class Listing(object):
                 def __len__(self):
                     raise ValueError('no length today')
             os.listdir = lambda path: Listing()
         """),
    Case('range raises', 26, 'range call', tree=dataset(),
         setup="""
             import shutil, xml.etree.ElementTree
             def refusing_range(n):
                 raise ValueError('no range today')
             builtins.range = refusing_range
         """),
    Case('range gives no iterable', 26, 'range iter', tree=dataset(),
         setup="""
             import shutil, xml.etree.ElementTree
             builtins.range = lambda n: 5
         """),
    Case('positions iterator raises', 26, 'range next', tree=dataset(),
         setup="""
             import shutil, xml.etree.ElementTree
             class Positions(object):
                 def __iter__(self):
                     return self
                 def next(self):
                     raise LookupError('no next position')
                 __next__ = next
             builtins.range = lambda n: Positions()
         """),
    Case('range missing from the built-in module', 26, 'range lookup',
         tree=dataset(), setup="""
             import shutil, xml.etree.ElementTree
             del builtins.range
         """),
    Case('listing item access raises', 27, 'names[i]', tree=dataset(),
         setup="""
             class Listing(object):
                 def __len__(self):
                     return 1
                 def __getitem__(self, index):
                     raise KeyError('no item %r' % (index,))
             os.listdir = lambda path: Listing()
         """),
    Case('listing is a set', 27, 'names[i]', tree=dataset(),
         setup="os.listdir = lambda path: set(['a.xml'])",
         module_exc=('TypeError', "'set' object is not subscriptable")),
    Case('splitext raising in the library', 27, 'splitext', tree=dataset(),
         setup="os.listdir = lambda path: [5]"),
    Case('splitext giving one item', 27, 'unpack', tree=dataset(),
         setup="os.path.splitext = lambda p: ('a',)",
         module_exc=by_family(None, ('ValueError',
                                     'need more than 1 value to unpack'))),
    Case('splitext giving three items', 27, 'unpack', tree=dataset(),
         setup="os.path.splitext = lambda p: ('a', '.xml', '')",
         module_exc=('ValueError', 'too many values to unpack (expected 2)')),
    Case('base name not a string', 28, 'join xml_in_file', tree=dataset(),
         setup="os.path.splitext = lambda p: (5, '.xml')"),
    Case('annotation missing', 29, 'parse',
         tree=dataset(annotations={'notes.txt': XML})),
    Case('annotation malformed', 29, 'parse',
         tree=dataset(annotations={'a.xml': '<annotation><name>'})),
    Case('parse gives no tree', 30, 'getroot', tree=dataset(),
         setup="""
             import xml.etree.ElementTree as et
             et.parse = lambda source: object()
         """),
    Case('iter gives no iterable', 32, 'iter', tree=dataset(),
         setup=PYTHON_ELEMENT + textwrap.dedent("""
             import xml.etree.ElementTree as et
             et.Element.iter = lambda self, tag=None: 5
         """)),
    Case('output annotation is a folder', 37, 'write',
         tree=dataset(out={'Annotations': {'a.xml': {}}})),
    Case('image missing', 41, 'copy', tree=dataset(images={})),
    Case('base name cannot be formatted', 43, 'format', tree=dataset(),
         setup="""
             class Base(object):
                 def __add__(self, suffix):
                     return 'a' + suffix
                 def __format__(self, wanted):
                     raise ValueError('no format for %r' % (wanted,))
             os.path.splitext = lambda p: (Base(), '.xml')
         """),
    Case('stdout write raises', 43, 'print', tree=dataset(),
         setup="""
             class Stream(object):
                 def write(self, text):
                     raise IOError(28, 'No space left on device')
             sys.stdout = Stream()
         """),
    Case('stdout missing', 43, 'print', tree=dataset(),
         setup="del sys.stdout"),
]

# Outcomes already run in this process, by (case label, kind).
_OUTCOMES = {}


def run_case(case, kind):
    """Run a case once: 'oracle', 'module' (settings absent) or 'shown'."""
    key = (case.label, kind)
    if key not in _OUTCOMES:
        work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        try:
            if case.tree:
                build_tree(work, case.tree)
            _OUTCOMES[key] = run_child(
                work, case.args, case.setup,
                RUN_ORACLE if kind == 'oracle' else RUN_MODULE,
                'install(True)' if kind == 'shown' else 'pass')
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return _OUTCOMES[key]


def split_job_frame(outcome, is_job_frame):
    """(frames before, the job's frame, what follows) of a formatted trace."""
    formatted = outcome.formatted
    for index, text in enumerate(formatted):
        if is_job_frame(text):
            return formatted[:index], text, formatted[index + 1:]
    return formatted, None, []


def oracle_frame(text):
    return text.startswith('  File "%s", line ' % ORACLE)


def module_frame(text):
    return text.startswith('  File "%s", line ' % JOB_FILE)


def exception_lines(case, oracle):
    """The expected last lines (format_exception_only) of the module's trace."""
    if case.module_exc:
        return ['%s: %s\n' % case.module_exc]
    _, _, rest = split_job_frame(oracle, oracle_frame)
    return [text for text in rest if not text.startswith('  File ')]


class FailingStatementsTest(unittest.TestCase):
    """One table: every failing statement gets its entry, in its place."""

    maxDiff = None

    def check_all(self, check):
        problems = []
        for case in CASES:
            try:
                check(case)
            except AssertionError as error:
                problems.append('%r: %s' % (case, error))
        if problems:
            self.fail('%d of %d cases:\n\n%s' % (len(problems), len(CASES),
                                                 '\n\n'.join(problems)))

    def check_oracle(self, case, oracle):
        """The preparation really makes the job fail at the case's line."""
        self.assertTrue(oracle.exc, 'the oracle did not fail: %r' % oracle)
        # The entry's first line (3.13 and later add the statement, marked
        # up below it).
        self.assertEqual(oracle.formatted[1].splitlines(True)[0],
                         frame_line('<string>', oracle.import_line, '<module>'),
                         oracle)
        before, job, rest = split_job_frame(oracle, oracle_frame)
        self.assertTrue(job, 'no oracle frame: %r' % oracle)
        self.assertEqual(len(before), 2, oracle)
        self.assertTrue(job.startswith(frame_line(ORACLE, case.line,
                                                  '<module>')),
                        'the oracle failed elsewhere: %r' % oracle)

    def test_entry_right_after_the_import_frame(self):
        def check(case):
            oracle = run_case(case, 'oracle')
            self.check_oracle(case, oracle)
            module = run_case(case, 'module')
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
        self.check_all(check)

    def test_position_shown_when_enabled(self):
        positions = {}

        def check(case):
            plain = run_case(case, 'module')
            shown = run_case(case, 'shown')
            self.assertEqual(shown.stderr, '', shown)
            self.assertTrue(shown.exc, 'the import did not fail')
            entry = shown.formatted[2]
            match = re.match(r'  File "tarnwick\.job", line (\d+), in (.*)\n\Z',
                             entry)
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
        self.check_all(check)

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

def run_settings(settings_code, args=(), setup=''):
    work = tempfile.mkdtemp(prefix='tarnwick-tb-')
    try:
        return run_child(work, args, setup, RUN_MODULE, settings_code)
    finally:
        shutil.rmtree(work, ignore_errors=True)


class SettingsTest(unittest.TestCase):
    """The settings attribute decides whether the position is shown."""

    maxDiff = None

    def entry_name(self, outcome):
        self.assertEqual(outcome.stderr, '', outcome)
        self.assertTrue(outcome.exc, 'the import did not fail')
        self.assertEqual(outcome.formatted[1], import_frame(outcome), outcome)
        match = re.match(r'  File "tarnwick\.job", line 7, in (.*)\n\Z',
                         outcome.formatted[2])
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
            ('True', True), ('1', True), ('"yes"', True), ('[0]', True),
            ('2.5', True),
            ('False', False), ('0', False), ('""', False), ('None', False),
            ('[]', False),
        ]
        problems = []
        for value, shown in cases:
            outcome = run_settings('install(%s)' % value)
            try:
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
            except AssertionError as error:
                problems.append('cline_in_traceback = %s: %s' % (value, error))
        if problems:
            self.fail('\n\n'.join(problems))

    def test_absent_settings_module_is_created_with_false(self):
        outcome = run_settings('pass')
        self.assertEqual(self.entry_name(outcome), FUNCTION)
        self.assertOriginalException(outcome)
        self.assertEqual(outcome.settings,
                         {'is_module': True, 'has': True, 'is_false': True,
                          'kept': False})

    def test_settings_module_without_the_attribute_gets_false(self):
        outcome = run_settings(
            "sys.modules[%r] = types.ModuleType(%r)" % (SETTINGS, SETTINGS))
        self.assertEqual(self.entry_name(outcome), FUNCTION)
        self.assertOriginalException(outcome)
        self.assertTrue(outcome.settings['is_false'], outcome.settings)

    def test_raising_truth_test_counts_as_false(self):
        outcome = run_settings('install(RaisingTruth())')
        self.assertEqual(self.entry_name(outcome), FUNCTION)
        self.assertOriginalException(outcome)
        self.assertGreaterEqual(outcome.extra.get('truth_tests', 0), 1,
                                'the truth test was never asked')
        text = ''.join(outcome.formatted) + outcome.stderr + outcome.stdout
        self.assertNotIn('ZeroDivisionError', text)
        self.assertNotIn('truth test refused', text)
        self.assertTrue(outcome.settings['kept'], outcome.settings)

    def test_failing_to_record_the_default_is_ignored(self):
        outcome = run_settings('install_locked()')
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
        outcome = run_child(work, ('in', 'out'), settings_code='install(True)')
        self.assertEqual(outcome.formatted[1], import_frame(outcome))
        match = re.match(r'  File "tarnwick\.job", line 41, in (.*)\n\Z',
                         outcome.formatted[2])
        self.assertTrue(match and SHOWN_NAME.match(match.group(1)), outcome)
        library = [e['file'] for e in outcome.exc['entries'][2:]]
        self.assertTrue(library, outcome)
        self.assertTrue(all(os.path.basename(f).startswith('shutil.py')
                            for f in library), library)
        self.assertEqual(outcome.exc['type'], os_error('IOError', errno.ENOENT))


# ---------------------------------------------------------------------------
# Repeated failures in one process

_RETRY = r'''
import sys, types, json
settings = types.ModuleType('_tarnwick_runtime')
sys.modules['_tarnwick_runtime'] = settings
codes, names = [], []
for shown, argv in [(False, []), (True, []), (False, []), (True, []),
                    (False, ['in']), (True, ['in'])]:
    settings.cline_in_traceback = shown
    sys.argv[1:] = argv
    sys.modules.pop('tarnwick', None)
    try:
        import tarnwick
    except IndexError:
        entry = sys.exc_info()[2].tb_next
        codes.append(entry.tb_frame.f_code)
        names.append([entry.tb_lineno, entry.tb_frame.f_code.co_name])
same = [[a is b for b in codes] for a in codes]
with open(%r, 'w') as handle:
    json.dump({'names': names, 'same': same}, handle)
'''


class RepeatedFailureTest(unittest.TestCase):
    """A failed import can be tried again; entries reuse their code objects."""

    def test_code_objects_reused_per_line_and_per_position(self):
        work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        self.addCleanup(shutil.rmtree, work, True)
        report = os.path.join(work, 'report.json')
        proc = subprocess.Popen([PYTHON, '-c', _RETRY % report], cwd=work,
                                env=child_env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        stdout, stderr = proc.communicate()
        self.assertEqual((proc.returncode, stderr), (0, ''))
        with open(report) as handle:
            result = json.load(handle)
        names = result['names']
        self.assertEqual(len(names), 6, result)
        self.assertEqual([n[0] for n in names], [7, 7, 7, 7, 8, 8])
        self.assertEqual([n[1] for n in names[0::2]], [FUNCTION] * 3)
        for line, name in names[1::2]:
            self.assertTrue(SHOWN_NAME.match(name), name)
        self.assertNotEqual(names[1][1], names[5][1])
        # 0 and 2: line 7 without position; 1 and 3: line 7's position.
        self.assertEqual(result['same'], [
            [True, False, True, False, False, False],
            [False, True, False, True, False, False],
            [True, False, True, False, False, False],
            [False, True, False, True, False, False],
            [False, False, False, False, True, False],
            [False, False, False, False, False, True],
        ])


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
        compiler = os.environ.get('CC') or 'cc'
        if not find_executable(compiler):
            self.skipTest('no C compiler (%s) to build the version shim'
                          % compiler)
        self.work = tempfile.mkdtemp(prefix='tarnwick-tb-')
        self.addCleanup(shutil.rmtree, self.work, True)
        source = os.path.join(self.work, 'shim.c')
        self.shim = os.path.join(self.work, 'shim.so')
        with open(source, 'w') as handle:
            handle.write('const char *Py_GetVersion(void) '
                         '{ return "%s"; }\n' % self.FAKE)
        subprocess.check_call([compiler, '-shared', '-fPIC', '-o', self.shim,
                               source])
        build_tree(self.work, dataset())

    def run_early(self, settings_code):
        return run_child(self.work, ('in', 'out'), settings_code=settings_code,
                         flags=('-W', 'error'), env={'LD_PRELOAD': self.shim})

    def test_no_entry_of_the_module(self):
        for settings_code in ('pass', 'install(True)'):
            outcome = self.run_early(settings_code)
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
            self.assertFalse(os.path.exists(os.path.join(self.work, 'out')))
            if settings_code == 'pass':
                self.assertIsNone(outcome.settings,
                                  'the settings module was looked at')


if __name__ == '__main__':
    unittest.main(verbosity=2)
