"""Where the interpreter's own rules decide: the 3.x statement rules, other
interpreters in the process, and a second import after a failed one.

On 3.x line 43 is a call of whatever `print` names, a from-import falls back
to the module table, a class is subscripted through `__class_getitem__` and
a NameError carries its name; on 2.7 the same cases follow 2.7's rules.
Either way the module must do what the job does as a script on the same
interpreter (tests/oracle_job.py), so every case compares the two on every
variant.  Only the main interpreter runs the job: a sub-interpreter's import
fails and leaves the process as it was.  A failed import leaves no module
behind, so importing again after mending the input runs the job.
"""

import json
import os
import shutil
import tempfile

import harness
from failures import SORTED_LISTING, sample_set
from harness import (CHILD_PY3, CHILD_VERSION, HERE, JOB_FILE, ORACLE, PYTHON,
                     JobTestCase, build_tree, by_family, expected_extra_refs,
                     progress_line, remove, run_child, snapshot)
NOT_MAIN_INTERPRETER = 'tarnwick runs only in the main interpreter'


def job_lines(result):
    """The lines of the job's source in a result's traceback."""
    return [entry[1] for entry in result.exc['tb'] if entry[0] == JOB_FILE]


def last_line(text):
    lines = text.splitlines()
    return lines[-1] if lines else ''


class RowsCase(JobTestCase):

    def check_rows(self, rows, check):
        """``check(row)`` for every row, each a subTest named by its label."""
        for row in rows:
            with self.subTest(case=row['label']):
                check(row)

    def compare_with_oracle(self, row, layout):
        """Both runs on ``layout`` with the row's setup; the oracle's outcome
        must be the row's ``want`` (ok, failing line), the module's the
        same, its failure reported at the same job line."""
        module, oracle, mtree, otree = self.run_both(
            layout, setup=row.get('setup', ''))
        self.assertEqual((oracle.ok, oracle.line), row['want'],
                         'precondition: the oracle: %r' % oracle)
        self.assertSameOutcome(module, oracle, mtree, otree, row['label'],
                               module_exc=row.get('module_exc'))
        if not oracle.ok:
            self.assertEqual(job_lines(module), [oracle.line], module)
        return module, oracle


# ---------------------------------------------------------------------------
# Line 43: a statement on 2.7, a call of `print` on 3.x

class StandardOutputClosedTest(JobTestCase):
    """``tarnwick IN OUT >&-``: 3.x starts with ``sys.stdout`` None, where
    ``print`` writes nothing, so the job converts every sample and exits 0;
    2.7's print statement fails on the closed descriptor, as the script's."""

    def test_job_with_standard_output_closed(self):
        work = self.fresh('work')
        build_tree(os.path.join(work, 'in'), sample_set('a', 'b', 'c'))
        script = self.run_closed(work, [PYTHON, '-u', ORACLE, 'in', 'out'])
        runs = [('the launcher\'s command',
                 [PYTHON, '-u', '-c', 'import tarnwick', 'in', 'out'])]
        launcher = os.path.join(harness.BUILD_DIR, 'tarnwick')
        if os.path.isfile(launcher):
            runs.append(('the launcher', ['sh', launcher, 'in', 'out']))
        for label, command in runs:
            rc, stderr, tree = self.run_closed(work, command)
            self.assertEqual((rc, last_line(stderr), tree),
                             (script[0], last_line(script[1]), script[2]),
                             label)
            if CHILD_PY3:
                self.assertEqual((rc, stderr), (0, ''), label)
                self.assertEqual(len([k for k, v in tree.items()
                                      if v[0] == 'file']), 6, label)
            else:
                self.assertIn('Bad file descriptor', last_line(stderr), label)

    def run_closed(self, work, command):
        if os.path.lexists(os.path.join(work, 'out')):
            remove(os.path.join(work, 'out'))
        rc, _, stderr = run_child(command, work,
                                  stdout_path=harness.CLOSED_STDOUT)
        return rc, stderr, snapshot(os.path.join(work, 'out'))


# The modules the job imports, imported before `print` goes: importing
# shutil imports threading, which reads `print` on 3.8 and 3.9.
PRELOADED = 'import shutil, xml.etree.ElementTree\n'
# Child code for the print rows, which 2.7 compiles too (`print` is a keyword
# there, so the attribute is reached by name).
REBOUND_PRINT = '''
import sys
def _print(*args, **kwargs):
    extra.setdefault('calls', []).append(
        [[type(a).__name__ for a in args], sorted(kwargs)])
    sys.stdout.write('[%s]\\n' % ' '.join(str(a) for a in args))
setattr(builtins, 'print', _print)
'''
PRINT_ONCE = '''
import sys
def _once(*args):
    delattr(builtins, "print")
    sys.stdout.write('once: %s\\n' % args)
setattr(builtins, "print", _once)
'''
# Line 23's listdir binds `print` in the job's own namespace, which the
# name's reads consult before the built-in module.
PRINT_IN_NAMESPACE = '''
import os, sys
capture_job_namespace()
_sorted_listdir = os.listdir
def _binding_listdir(path):
    job_namespace()['print'] = lambda *a: sys.stdout.write('job: %s\\n' % a)
    return _sorted_listdir(path)
os.listdir = _binding_listdir
'''


class PrintTest(RowsCase):

    def test_print_as_the_interpreter_resolves_it(self):
        on_3 = lambda line: by_family((True, None), (False, line))
        rows = [
            {'label': 'builtins.print rebound', 'setup': REBOUND_PRINT,
             'want': (True, None),
             'first_line': by_family(progress_line(1, 2, 'a'),
                                     '[%s]\n' % progress_line(1, 2, 'a')[:-1])},
            {'label': 'builtins.print deleted',
             'setup': PRELOADED + "delattr(builtins, 'print')", 'want': on_3(43),
             'first_line': by_family(progress_line(1, 2, 'a'), None)},
            {'label': 'builtins.print deletes itself after one line',
             'setup': PRINT_ONCE, 'want': on_3(43),
             'first_line': by_family(progress_line(1, 2, 'a'),
                                     'once: %s\n' % progress_line(1, 2, 'a')[:-1])},
            {'label': 'print bound in the job namespace',
             'setup': PRINT_IN_NAMESPACE, 'want': (True, None),
             'first_line': by_family(progress_line(1, 2, 'a'),
                                     'job: %s\n' % progress_line(1, 2, 'a')[:-1])},
            {'label': 'sys.stdout is None', 'setup': 'import sys\nsys.stdout = None',
             'want': by_family((False, 43), (True, None)), 'first_line': None},
            {'label': 'sys.stdout deleted', 'setup': 'import sys\ndel sys.stdout',
             'want': (False, 43), 'first_line': None},
        ]
        layout = sample_set('a', 'b')

        def check(row):
            row['setup'] = SORTED_LISTING + row['setup']
            module, _ = self.compare_with_oracle(row, layout)
            # On 3.x the replacement is what printed.
            first = row.get('first_line', progress_line(1, 2, 'a'))
            self.assertEqual(module.stdout.splitlines(True)[:1],
                             [first] if first else [])
        self.check_rows(rows, check)


# A child program whose NameError at line 43 goes uncaught, so that the
# interpreter itself reports it (with its suggestion from 3.10 on, which
# needs the exception's name); the name is written out first.
UNCAUGHT_NAME_ERROR = r'''
import sys
if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins
import shutil, xml.etree.ElementTree
builtins.printf = getattr(builtins, "print")
delattr(builtins, "print")
try:
    %s
except NameError as error:
    sys.stderr.write('name: %%r\n' %% getattr(error, 'name', None))
    raise
'''
RUN_MODULE = 'import tarnwick'
RUN_ORACLE = ("with open(%r) as _source: exec(compile(_source.read(), %r, 'exec'), "
              "{'__name__': 'tarnwick'})" % (ORACLE, ORACLE))


class NameErrorTest(JobTestCase):

    def test_name_error_of_print_carries_the_name(self):
        work = self.fresh('work')
        build_tree(os.path.join(work, 'in'), sample_set('a'))
        outcomes = []
        for run in (RUN_MODULE, RUN_ORACLE):
            if os.path.lexists(os.path.join(work, 'out')):
                remove(os.path.join(work, 'out'))
            rc, stdout, stderr = run_child(
                [PYTHON, '-c', UNCAUGHT_NAME_ERROR % run, 'in', 'out'], work)
            lines = stderr.splitlines() or ['']
            outcomes.append((rc, stdout, lines[0], lines[-1]))
        module, oracle = outcomes
        self.assertEqual(module, oracle)
        if CHILD_PY3:
            name = "'print'" if CHILD_VERSION >= (3, 10) else 'None'
            self.assertEqual(module[2], 'name: %s' % name)
            self.assertTrue(module[3].startswith("NameError: name 'print' is "
                                                 "not defined"), module)
            self.assertEqual(module[1], '')
        else:
            self.assertEqual(module[0], 0)


# ---------------------------------------------------------------------------
# Lines 4 and 5: `from xml import etree`, `from xml.etree import ElementTree`

# A stand-in object for the package `xml`: no `__path__`, so the import
# system hands it back as it is, and only the attributes given.
STAND_IN_XML = '''
import sys
class _StandIn(object):
    pass
_xml = _StandIn()
%s
sys.modules['xml'] = _xml
'''


class FromImportTest(RowsCase):

    def test_from_import_falls_back_to_the_module_table(self):
        fails_on_2 = lambda line: by_family((False, line), (True, None))
        own = {'module_exc': ('ImportError', 'cannot import name etree')}
        rows = [
            {'label': 'line 4: xml without its etree attribute',
             'setup': 'import xml.etree.ElementTree\ndel sys.modules["xml"].etree',
             'want': fails_on_2(4)},
            {'label': 'line 5: xml.etree without its ElementTree attribute',
             'setup': ('import xml.etree.ElementTree\n'
                       'del sys.modules["xml.etree"].ElementTree'),
             'want': fails_on_2(5)},
            {'label': 'lines 4 and 5: neither attribute',
             'setup': ('import xml.etree.ElementTree\n'
                       'del sys.modules["xml"].etree\n'
                       'del sys.modules["xml.etree"].ElementTree'),
             'want': fails_on_2(4)},
            {'label': 'line 4: a stand-in named xml, xml.etree in the table',
             'setup': 'import xml.etree\n' + STAND_IN_XML % "_xml.__name__ = 'xml'",
             'want': fails_on_2(4)},
            dict(own, label='line 4: a stand-in named xml, no xml.etree',
                 setup=STAND_IN_XML % "_xml.__name__ = 'xml'", want=(False, 4)),
            dict(own, label='line 4: a stand-in without a name, xml.etree in '
                 'the table', setup='import xml.etree\n' + STAND_IN_XML % '',
                 want=(False, 4)),
            dict(own, label='line 4: a stand-in whose name is no text',
                 setup='import xml.etree\n' + STAND_IN_XML % '_xml.__name__ = 42',
                 want=(False, 4)),
        ]
        layout = sample_set('a')

        def check(row):
            row['setup'] = 'import sys\n' + row['setup']
            module, _ = self.compare_with_oracle(row, layout)
            if module.ok:
                self.assertEqual((module.fp['etree'], module.fp['ElementTree']),
                                 (['module', 'xml.etree'],
                                  ['module', 'xml.etree.ElementTree']))
        self.check_rows(rows, check)


# ---------------------------------------------------------------------------
# Line 27: `names[i]` when line 23's listing is a class

# os.listdir returns a class made by the metaclass named in the row, with the
# row's attributes and the real listing, sorted, as its `entries`; the
# metaclass gives the class a length, for line 24.
CLASS_LISTING = '''
import os
class _Meta(type):
    def __len__(cls):
        return len(cls.entries)
class _MetaWithItems(_Meta):
    def __getitem__(cls, position):
        return cls.entries[::-1][position]
_listdir = os.listdir
def _class_listing(path):
    attrs = %s
    attrs['entries'] = sorted(_listdir(path))
    return %s('_Listing', (object,), attrs)
os.listdir = _class_listing
'''


class ClassListingTest(RowsCase):

    def test_subscripting_a_class(self):
        own = ('TypeError', "'_Meta' object is not subscriptable")
        own_from_310 = own if CHILD_VERSION >= (3, 10) else None
        rows = [
            {'label': '__class_getitem__', 'want': by_family((False, 27), (True, None)),
             'attrs': "{'__class_getitem__': lambda cls, i: cls.entries[i]}",
             'module_exc': by_family(own, None)},
            {'label': '__class_getitem__ is None', 'want': (False, 27),
             'attrs': "{'__class_getitem__': None}",
             'module_exc': by_family(own, own_from_310)},
            {'label': '__class_getitem__ raises', 'want': (False, 27),
             'attrs': "{'__class_getitem__': lambda cls, i: {}[i]}",
             'module_exc': by_family(own, None)},
            {'label': 'no __class_getitem__', 'want': (False, 27),
             'attrs': '{}', 'module_exc': by_family(own, own_from_310)},
            {'label': 'the metaclass subscripts first', 'want': (True, None),
             'attrs': "{'__class_getitem__': lambda cls, i: cls.entries[i]}",
             'meta': '_MetaWithItems'},
        ]
        layout = sample_set('a', 'b')

        def check(row):
            row['setup'] = CLASS_LISTING % (row['attrs'], row.get('meta', '_Meta'))
            module, _ = self.compare_with_oracle(row, layout)
            if module.ok:
                first = 'b' if row.get('meta') else 'a'
                self.assertEqual(module.stdout.splitlines(True)[0],
                                 progress_line(1, 2, first))
        self.check_rows(rows, check)


# ---------------------------------------------------------------------------
# Other interpreters in the process

HOST_SOURCE = os.path.join(HERE, 'subinterp_host.cpp')
SUB_CHILD = os.path.join(HERE, 'subinterp_child.py')

def expected_steps_27(steps, main):
    """The outcomes subinterp_child.py reports on 2.7 for ``steps``, ``main``
    the main interpreter's import: only the main interpreter runs the job;
    once it has the module, 2.7 hands other interpreters a copy of its
    namespace without calling the entry."""
    refused = ['sub', 'ImportError', NOT_MAIN_INTERPRETER, None,
               {'modules': [], 'num': None, 'printed': ''}]
    after = ['sub', None, None, None,
             {'modules': ['tarnwick'], 'num': 2, 'printed': ''}]
    outcomes, imported = [], False
    for step in steps:
        if step == 'm':
            outcomes.append(main)
            imported = True
        else:
            outcomes.append(after if imported else refused)
    return outcomes


class SubInterpreterTest(RowsCase):
    """``import tarnwick`` in sub-interpreters and in the main interpreter of
    one process (tests/subinterp_child.py): 3.x's ``_testcapi`` makes the
    sub-interpreters, and its sub-interpreter module isolated ones; on 2.7 a
    host program embedding the interpreter library does
    (tests/subinterp_host.cpp). On 3.x every interpreter does what the job
    imported from source does in it; on 2.7 only the main one runs it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='tarnwick-host-')
        if CHILD_PY3:
            cls.interpreter = PYTHON
        else:
            cls.interpreter = harness.build_host(HOST_SOURCE, cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def test_each_interpreter_as_the_job_imported_from_source(self):
        rows = [
            {'label': 'a sub-interpreter whose job would succeed, then the main',
             'steps': 'sm'},
            {'label': 'a sub-interpreter whose job would fail, then the main',
             'steps': 'fm'},
            {'label': 'three sub-interpreters, then the main',
             'steps': 'sfsm'},
            {'label': 'the main, then a sub-interpreter', 'steps': 'msm'},
        ]
        if CHILD_PY3:
            rows += [
                {'label': 'an isolated sub-interpreter, then the main',
                 'steps': 'imi'},
                {'label': 'sub-interpreters in threads while the main job runs',
                 'steps': 'ts'},
            ]
        layout = sample_set('a', 'b')

        def check(row):
            oracle, otree = self.run_both(layout, setup=SORTED_LISTING,
                                          kinds=(True,))
            self.assertTrue(oracle.ok, 'precondition: %r' % oracle)
            steps, rc, stdout, stderr, mtree = self.run_steps(row['steps'], 'module')
            self.assertEqual((rc, stderr), (0, ''))
            if CHILD_PY3:
                want = self.run_steps(row['steps'], 'oracle')
                self.assertEqual((want[1], want[3]), (0, ''), 'precondition: the oracle')
                self.assertEqual(steps, want[0])
                self.assertEqual(stdout, want[2])
                self.assertTreesEqual(mtree, want[4], row['label'])
                return
            self.assertEqual(mtree, otree)
            self.assertEqual(stdout, oracle.stdout)
            main = ['main', None, None, None,
                    {'num': 2, 'names': sorted(oracle.job_names)}]
            self.assertEqual(steps, expected_steps_27(row['steps'], main))
        self.check_rows(rows, check)

    def run_steps(self, steps, mode):
        """The child on the folders of the last run_both, its outputs removed
        first."""
        for entry in os.listdir(self.work):
            if entry != 'in':
                remove(os.path.join(self.work, entry))
        report = self.path('report.json')
        rc, stdout, stderr = run_child(
            [self.interpreter, SUB_CHILD, report, mode, steps, self.in_dir,
             self.out_dir], self.work)
        steps = None
        if os.path.exists(report):
            with open(report) as handle:
                steps = json.load(handle)
        tree = snapshot(self.work)
        tree = dict((k, v) for k, v in tree.items()
                    if k != 'in' and not k.startswith('in' + os.sep)
)
        return steps, rc, stdout, stderr, tree


# ---------------------------------------------------------------------------
# A second import after a failed one

# The first import fails at line 41: b.jpg is missing.  The setup then puts
# b.jpg in place, and the run's own import is the second one.  The failed
# attempt's namespace is reached through the traceback.
SECOND_IMPORT = '''
import os, sys
def _job_namespace_and_line(tb):
    found = None, None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in ('tarnwick.job', ORACLE):
            found = tb.tb_frame.f_globals, tb.tb_lineno
        tb = tb.tb_next
    return found
try:
    %s
except EnvironmentError as _first_error:
    import gc
    gc.collect()
    _ns, _line = _job_namespace_and_line(sys.exc_info()[2])
    extra['first'] = [_first_error.errno, _line]
    extra['first_in_modules'] = 'tarnwick' in sys.modules
    extra['first_names'] = sorted(k for k in _ns if not k.startswith('__'))
    extra['first_values'] = [repr(_ns[k]) for k in ('num', 'i', 'basename', 'jpg_out_file')]
    extra['first_modules'] = [_ns[k] is sys.modules[m] for k, m in
                              (('os', 'os'), ('ElementTree', 'xml.etree.ElementTree'))]
    del _ns, _first_error
with open(os.path.join('in', 'JPEGImages', 'b.jpg'), 'wb') as _image:
    _image.write(b'JPEG of b')
'''


class SecondImportTest(JobTestCase):

    def test_import_again_after_mending_the_input(self):
        broken = sample_set('a', 'b')
        del broken['JPEGImages']['b.jpg']
        results, trees = [], []
        work = self.fresh('work')
        for run, oracle in ((RUN_MODULE, False), (RUN_ORACLE, True)):
            for entry in os.listdir(work):
                remove(os.path.join(work, entry))
            build_tree(os.path.join(work, 'in'), broken)
            results.append(harness.run_job(
                ['in', 'out'], setup=SORTED_LISTING + SECOND_IMPORT % run,
                oracle=oracle, cwd=work))
            trees.append(snapshot(os.path.join(work, 'out')))
        module, oracle = results
        self.assertTrue(oracle.ok, 'precondition: %r' % oracle)
        self.assertSameOutcome(module, oracle, trees[0], trees[1], 'second import')
        self.assertEqual(module.extra['first'][1], 41, module.extra)
        self.assertFalse(module.extra['first_in_modules'])
        self.assertEqual(module.stdout, progress_line(1, 2, 'a')
                         + progress_line(1, 2, 'a') + progress_line(2, 2, 'b'))
        self.assertEqual(module.report['extra_refs'], expected_extra_refs(True))


    def test_import_again_after_success(self):
        # The job ran once; an import after the module's sys.modules entry
        # is removed gets a new module holding the job's values without
        # running it again (2.7 from its copy of the namespace, 3.x from the
        # finished module, which the interpreter's record still reaches).
        again = (
            "del sys.modules['tarnwick']\n"
            "import tarnwick as _again\n"
            "extra['again'] = {'same module': _again is mod,\n"
            "    'same values': sorted(k for k in ns if not k.startswith('__')"
            " and getattr(_again, k) is ns[k]),\n"
            "    'in modules': sys.modules.get('tarnwick') is _again}\n")
        module, tree = self.run_alone(sample_set('a', 'b'), setup=SORTED_LISTING,
                                      post=again)
        self.assertTrue(module.ok, module)
        self.assertEqual(module.report['post_error'], None)
        self.assertEqual(module.stdout, progress_line(1, 2, 'a')
                         + progress_line(2, 2, 'b'))
        self.assertEqual(module.extra['again'], {
            'same module': False, 'in modules': True,
            'same values': sorted(module.job_names)})


if __name__ == '__main__':
    harness.main()
