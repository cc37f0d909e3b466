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

import errno
import json
import os
import shutil
import tempfile

import harness
from constants import OUT_DIRS
from failures import SORTED_LISTING, sample_set
from harness import (CHILD_PY3, CHILD_VERSION, FINAL_NAMES, HERE,
                     INTERPRETER_NAMES, JOB_FILE, LOOP_NAMES, ORACLE, PYTHON,
                     JobTestCase, Row, build_tree, by_family, dataset,
                     expected_extra_refs, names_upto, progress_line, remove,
                     run_child, snapshot)
from job_lines import LINE
from support.summary import without_summary
NOT_MAIN_INTERPRETER = 'tarnwick runs only in the main interpreter'


def child(function, *args):
    """Setup or post: the call of ``function`` of semantics_child.py."""
    return harness.child_call('semantics_child', function, *args)


def job_lines(result):
    """The lines of the job's source in a result's traceback."""
    return [entry[1] for entry in result.exc['tb'] if entry[0] == JOB_FILE]


def last_line(text):
    lines = text.splitlines()
    return lines[-1] if lines else ''


class RowsCase(JobTestCase):

    def check_rows(self, rows, run, check):
        """``run(row)`` for every Row in the pool, then ``check(row,
        outcome)``, one subtest a row (see harness.run_rows)."""
        harness.run_rows(self, rows, run,
                         lambda test, row, outcome: check(row, outcome))

    def both_runs(self, rows, layout, setup=()):
        """A row's run: the module's and the oracle's on ``layout``, with
        ``setup`` and then the row's own, in a folder of the row's own."""
        return lambda row: self.run_both(
            layout, setup=list(setup) + list(row.get('setup', ())),
            folder=row_folder(rows, row))

    def compare_with_oracle(self, row, runs):
        """The oracle's outcome of both runs must be the row's ``want`` (ok,
        failing line), the module's the same, its failure reported at the
        same job line."""
        module, oracle, mtree, otree = runs
        self.assertEqual((oracle.ok, oracle.line), row.want,
                         'precondition: the oracle: %r' % oracle)
        self.assertSameOutcome(module, oracle, mtree, otree, row.label,
                               module_exc=row.get('module_exc'))
        if not oracle.ok:
            self.assertEqual(job_lines(module), [oracle.line], module)
        return module, oracle


def row_folder(rows, row):
    """The work folder of a row's runs (rows run side by side)."""
    return 'row-%d' % rows.index(row)


# ---------------------------------------------------------------------------
# Line 43: a statement on 2.7, a call of `print` on 3.x

class StandardOutputClosedTest(JobTestCase):
    """``tarnwick IN OUT >&-``: 3.x starts with ``sys.stdout`` None, where
    ``print`` writes nothing, so the job converts every sample and exits 0;
    2.7's print statement fails on the closed descriptor, as the script's
    (and the launcher adds the line that names the sample it stopped at,
    and removes that sample's files, which it lists)."""

    def test_job_with_standard_output_closed(self):
        work = self.fresh('work')
        build_tree(os.path.join(work, 'in'), sample_set('a', 'b', 'c'))
        script = self.run_closed(work, [PYTHON, '-u', ORACLE, 'in', 'out'])
        runs = [('the launcher\'s command',
                 [PYTHON, '-u', '-c', 'import tarnwick', 'in', 'out'], None)]
        launcher = os.path.join(harness.BUILD_DIR, 'tarnwick')
        gone = ()
        if os.path.isfile(launcher):
            first = os.listdir(os.path.join(work, 'in', 'Annotations'))[0]
            base = os.path.splitext(first)[0]
            stop = ('tarnwick: stopped at sample 1/3, %s\n'
                    'tarnwick: removed the files of 1 sample that did not complete:\n'
                    '  1/3 %s\n' % (os.path.join('in', 'Annotations', first), base))
            runs.append(('the launcher', [launcher, 'in', 'out'],
                         None if CHILD_PY3 else stop))
            if not CHILD_PY3:
                gone = (os.path.join('Annotations', base + '.xml'),
                        os.path.join('JPEGImages', base + '.jpg'))
        for label, command, stop in runs:
            rc, stderr, tree = self.run_closed(work, command)
            want_tree = script[2]
            if stop is not None:
                self.assertEqual(stderr[-len(stop):], stop, label)
                stderr = stderr[:-len(stop)]
                want_tree = dict((path, what) for path, what in want_tree.items()
                                 if path not in gone)
            self.assertEqual((rc, last_line(stderr), tree),
                             (script[0], last_line(script[1]), want_tree),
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
        # The launcher's summary, which its own tests check, left out.
        return rc, without_summary(stderr), snapshot(os.path.join(work, 'out'))


class PrintTest(RowsCase):

    def test_print_as_the_interpreter_resolves_it(self):
        on_3 = lambda line: by_family((True, None), (False, line))
        rows = [
            Row('builtins.print rebound', setup=child('rebind_print'),
                want=(True, None),
                first_line=by_family(progress_line(1, 2, 'a'),
                                     '[%s]\n' % progress_line(1, 2, 'a')[:-1])),
            Row('builtins.print deleted',
                setup=child('delete_print'), want=on_3(LINE.PrintProgress),
                first_line=by_family(progress_line(1, 2, 'a'), None)),
            Row('builtins.print deletes itself after one line',
                setup=child('print_once'), want=on_3(LINE.PrintProgress),
                first_line=by_family(progress_line(1, 2, 'a'),
                                     'once: %s\n' % progress_line(1, 2, 'a')[:-1])),
            Row('print bound in the job namespace',
                setup=child('print_in_namespace'), want=(True, None),
                first_line=by_family(progress_line(1, 2, 'a'),
                                     'job: %s\n' % progress_line(1, 2, 'a')[:-1])),
            Row('print rebound while its argument is built',
                setup=child('print_rebound_by_its_argument'), want=(True, None)),
            Row('sys.stdout is None', setup=child('no_stdout', 'none'),
                want=by_family((False, LINE.PrintProgress), (True, None)),
                first_line=None),
            Row('sys.stdout deleted',
                setup=child('no_stdout', 'deleted'),
                want=(False, LINE.PrintProgress), first_line=None),
        ]
        layout = sample_set('a', 'b')

        def check(row, runs):
            module, _ = self.compare_with_oracle(row, runs)
            # On 3.x the replacement is what printed.
            first = row.get('first_line', progress_line(1, 2, 'a'))
            self.assertEqual(module.stdout.splitlines(True)[:1],
                             [first] if first else [], row.label)
        self.check_rows(rows, self.both_runs(rows, layout, SORTED_LISTING),
                        check)


# A child program whose NameError at line 43 goes uncaught (see
# semantics_child.uncaught_name_error), with the module or the oracle: the
# program's first argument says which.
UNCAUGHT_NAME_ERROR = os.path.join(HERE, 'semantics_child.py')


class NameErrorTest(JobTestCase):

    def test_name_error_of_print_carries_the_name(self):
        work = self.fresh('work')
        build_tree(os.path.join(work, 'in'), sample_set('a'))
        outcomes = []
        for run in ('module', 'oracle'):
            if os.path.lexists(os.path.join(work, 'out')):
                remove(os.path.join(work, 'out'))
            rc, stdout, stderr = run_child(
                [PYTHON, UNCAUGHT_NAME_ERROR, run, 'in', 'out'], work)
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

class FromImportTest(RowsCase):

    def test_from_import_falls_back_to_the_module_table(self):
        fails_on_2 = lambda line: by_family((False, line), (True, None))
        own = {'module_exc': ('ImportError', 'cannot import name etree')}
        rows = [
            Row('line 4: xml without its etree attribute',
                setup=child('drop_attributes', 'xml.etree'),
                want=fails_on_2(4)),
            Row('line 5: xml.etree without its ElementTree attribute',
                setup=child('drop_attributes', 'xml.etree.ElementTree'),
                want=fails_on_2(5)),
            Row('lines 4 and 5: neither attribute',
                setup=child('drop_attributes', 'xml.etree',
                            'xml.etree.ElementTree'),
                want=fails_on_2(4)),
            Row('line 4: a stand-in named xml, xml.etree in the table',
                setup=child('stand_in_xml', 'text', True),
                want=fails_on_2(4)),
            Row('line 4: a stand-in named xml, no xml.etree',
                setup=child('stand_in_xml', 'text', False),
                want=(False, LINE.ImportEtree), **own),
            Row('line 4: a stand-in without a name, xml.etree in the table',
                setup=child('stand_in_xml', 'none', True),
                want=(False, LINE.ImportEtree), **own),
            Row('line 4: a stand-in whose name is no text',
                setup=child('stand_in_xml', 'number', True),
                want=(False, LINE.ImportEtree), **own),
        ]
        layout = sample_set('a')

        def check(row, runs):
            module, _ = self.compare_with_oracle(row, runs)
            if module.ok:
                self.assertEqual((module.fp['etree'], module.fp['ElementTree']),
                                 (['module', 'xml.etree'],
                                  ['module', 'xml.etree.ElementTree']),
                                 row.label)
        self.check_rows(rows, self.both_runs(rows, layout), check)


# ---------------------------------------------------------------------------
# Line 27: `names[i]` when line 23's listing is a class

class ClassListingTest(RowsCase):

    def test_subscripting_a_class(self):
        own = ('TypeError', "'_Meta' object is not subscriptable")
        own_from_310 = own if CHILD_VERSION >= (3, 10) else None
        def listing(attrs, meta_items=False):
            return child('class_listing', attrs, meta_items)

        rows = [
            Row('__class_getitem__',
                want=by_family((False, LINE.SplitName), (True, None)),
                setup=listing('__class_getitem__'),
                module_exc=by_family(own, None)),
            Row('__class_getitem__ is None', want=(False, LINE.SplitName),
                setup=listing('__class_getitem__ is None'),
                module_exc=by_family(own, own_from_310)),
            Row('__class_getitem__ raises', want=(False, LINE.SplitName),
                setup=listing('__class_getitem__ raises'),
                module_exc=by_family(own, None)),
            Row('no __class_getitem__', want=(False, LINE.SplitName),
                setup=listing('no __class_getitem__'),
                module_exc=by_family(own, own_from_310)),
            Row('the metaclass subscripts first', want=(True, None),
                setup=listing('__class_getitem__', True), meta_items=True),
        ]
        layout = sample_set('a', 'b')

        def check(row, runs):
            module, _ = self.compare_with_oracle(row, runs)
            if module.ok:
                first = 'b' if row.get('meta_items') else 'a'
                self.assertEqual(module.stdout.splitlines(True)[0],
                                 progress_line(1, 2, first), row.label)
        self.check_rows(rows, self.both_runs(rows, layout), check)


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
            Row('a sub-interpreter whose job would succeed, then the main',
                steps='sm'),
            Row('a sub-interpreter whose job would fail, then the main',
                steps='fm'),
            Row('three sub-interpreters, then the main', steps='sfsm'),
            Row('the main, then a sub-interpreter', steps='msm'),
        ]
        if CHILD_PY3:
            rows += [
                Row('an isolated sub-interpreter, then the main', steps='imi'),
                Row('sub-interpreters in threads while the main job runs',
                    steps='ts'),
            ]
        layout = sample_set('a', 'b')

        def run(row):
            """The oracle imported as usual, then the steps with the module
            (and, on 3.x, with the oracle) in the same folder."""
            folder = row_folder(rows, row)
            oracle, otree = self.run_both(layout, setup=SORTED_LISTING,
                                          kinds=(True,), folder=folder)
            return (oracle, otree, self.run_steps(folder, row.steps, 'module'),
                    self.run_steps(folder, row.steps, 'oracle')
                    if CHILD_PY3 else None)

        def check(row, outcome):
            oracle, otree, (steps, rc, stdout, stderr, mtree), want = outcome
            self.assertTrue(oracle.ok, 'precondition: %r' % oracle)
            self.assertEqual((rc, stderr), (0, ''), row.label)
            if CHILD_PY3:
                self.assertEqual((want[1], want[3]), (0, ''), 'precondition: the oracle')
                self.assertEqual(steps, want[0], row.label)
                self.assertEqual(stdout, want[2], row.label)
                self.assertTreesEqual(mtree, want[4], row.label)
                return
            self.assertEqual(mtree, otree, row.label)
            self.assertEqual(stdout, oracle.stdout, row.label)
            main = ['main', None, None, None,
                    {'num': 2, 'names': sorted(oracle.job_names)}]
            self.assertEqual(steps, expected_steps_27(row.steps, main),
                             row.label)
        self.check_rows(rows, run, check)

    def run_steps(self, folder, steps, mode):
        """The child on the folders of run_both's ``folder``, its outputs
        removed first."""
        work = self.path(folder)
        for entry in os.listdir(work):
            if entry != 'in':
                remove(os.path.join(work, entry))
        report = self.path(folder + '-report.json')
        if os.path.exists(report):
            os.remove(report)
        rc, stdout, stderr = run_child(
            [self.interpreter, SUB_CHILD, report, mode, steps,
             os.path.join(work, 'in'), os.path.join(work, 'out')], work)
        steps = None
        if os.path.exists(report):
            with open(report) as handle:
                steps = json.load(handle)
        tree = snapshot(work)
        tree = dict((k, v) for k, v in tree.items()
                    if k != 'in' and not k.startswith('in' + os.sep))
        return steps, rc, stdout, stderr, tree


# ---------------------------------------------------------------------------
# A second import: after a failed one, or after success

def reimport(function, *args):
    """Setup or post: the call of ``function`` of reimport_child.py."""
    return harness.child_call('reimport_child', function, *args)


def _mended_input():
    broken = sample_set('a', 'b')
    del broken['JPEGImages']['b.jpg']
    return broken


_SECOND_AFTER_A = (progress_line(1, 2, 'a') + progress_line(1, 2, 'a')
                   + progress_line(2, 2, 'b'))
_ALL_NAMES = FINAL_NAMES | INTERPRETER_NAMES | set(LOOP_NAMES)

# The re-import cases.  Each row runs the module (and, with 'oracle', the
# oracle too, each on an input laid out anew) on ``input`` with ``work``
# beside it, in a folder of its own; the setup's first import fails and is
# got over, or the post code imports a second time.  The run's import must
# succeed; 'extra' is the report's extras in full, 'extra_has' some of
# them; 'stdout', 'keys', 'test_attr', 'tree' (the work folder without the
# input) are what they say; 'files' entries of the tree, 'contains' bytes
# in a file of it; 'refs' whether the module is referenced as after
# success; the input stays as it was unless 'mends'.
REIMPORT_ROWS = [
    Row('after a failed image copy, from a partial copy of the input',
        input=dataset({'a.xml': '<a><name>A</name></a>',
                       'b.xml': '<b><name>NEW</name></b>'},
                      {'a.jpg': 'A', 'b.jpg': 'B'}),
        work={'partial': dataset({'a.xml': '<a><name>A</name></a>',
                                  'b.xml': '<b><name>OLD</name></b>'},
                                 {'a.jpg': 'A'})},
        setup=SORTED_LISTING + reimport('first_import_of_partial_input'),
        args=lambda work: ['in', 'out'],
        extra={'first': [errno.ENOENT, 'partial/JPEGImages/b.jpg'],
               'first_in_modules': False},
        stdout=_SECOND_AFTER_A, keys=_ALL_NAMES, refs=True,
        files={'out/JPEGImages/b.jpg': ('file', b'B')},
        contains=('out/Annotations/b.xml', b'<name>new</name>')),
    Row('after a failure at line 8, the output root missing from argv',
        input=dataset({}, {}),
        setup=reimport('first_import_without_output_root'),
        post=reimport('note_new_module', harness.case_value('mod')),
        extra={'first': ['list index out of range',
                         sorted(names_upto('in_dir'))],
               'first_in_modules': False, 'new_module': True},
        stdout='', keys=FINAL_NAMES | INTERPRETER_NAMES, test_attr='{}',
        refs=True, tree=OUT_DIRS),
    Row('after mending the input that failed at line 41',
        input=_mended_input(), oracle=True, mends=True,
        setup=SORTED_LISTING + reimport('first_import_then_mend',
                                        harness.case_value('MODE')),
        args=lambda work: ['in', 'out'],
        extra_has={'first': [errno.ENOENT, 41], 'first_in_modules': False},
        stdout=_SECOND_AFTER_A, keys=_ALL_NAMES, refs=True),
    Row('after success, the module taken out of sys.modules',
        input=sample_set('a', 'b'), setup=SORTED_LISTING,
        post=reimport('import_again', harness.case_value('mod'),
                      harness.case_value('ns')),
        # 2.7 from its copy of the namespace, 3.x from the finished module,
        # which the interpreter's record still reaches: the job's values
        # without a second run.
        extra={'again': {'same module': False, 'in modules': True,
                         'same values': sorted(_ALL_NAMES - set(
                             k for k in _ALL_NAMES if k.startswith('__')))}},
        stdout=progress_line(1, 2, 'a') + progress_line(2, 2, 'b'),
        keys=_ALL_NAMES),
]


class ReimportTest(JobTestCase):

    def test_second_imports(self):
        harness.run_rows(self, REIMPORT_ROWS, self.run_row, check_reimport)

    def run_row(self, row):
        """[(result, work tree without the input, input before, input
        after)] of the module's run, then the oracle's with 'oracle'."""
        runs = []
        for oracle in (False, True) if row.get('oracle') else (False,):
            work = self.fresh('%s-%s' % (REIMPORT_ROWS.index(row),
                                         'oracle' if oracle else 'module'))
            in_dir = os.path.join(work, 'in')
            build_tree(in_dir, row.input)
            build_tree(work, row.get('work') or {})
            before = snapshot(in_dir)
            args = row.get('args') or (
                lambda work: [in_dir, os.path.join(work, 'out')])
            result = harness.run_job(list(args(work)), setup=row.setup,
                                     post=row.get('post', ()), oracle=oracle,
                                     cwd=work)
            tree = dict((k, v) for k, v in snapshot(work).items()
                        if k != 'in' and not k.startswith('in' + os.sep)
                        and k != 'partial'
                        and not k.startswith('partial' + os.sep))
            runs.append((result, tree, before, snapshot(in_dir)))
        return runs


def check_reimport(test, row, runs):
    module, mtree, before, after = runs[0]
    label = row.label
    if len(runs) > 1:
        oracle, otree = runs[1][:2]
        test.assertTrue(oracle.ok, 'precondition: %r' % oracle)
        test.assertSameOutcome(module, oracle, mtree, otree, label)
    test.assertTrue(module.ok, module)
    if not row.get('mends'):
        test.assertEqual(after, before, 'the input changed')
    if 'extra' in row:
        test.assertEqual(module.extra, row.extra)
    for key, want in row.get('extra_has', {}).items():
        test.assertEqual(module.extra.get(key), want, 'extra %r: %r'
                         % (key, module.extra))
    test.assertEqual(module.stdout, row.stdout)
    test.assertEqual(module.keys, row.keys)
    if 'test_attr' in row:
        test.assertEqual(module.report['test_attr'], row.test_attr)
    if row.get('refs'):
        test.assertEqual(module.report['extra_refs'], expected_extra_refs(True))
    if 'tree' in row:
        test.assertEqual(mtree, row.tree)
    for path, want in row.get('files', {}).items():
        test.assertEqual(mtree.get(path), want, path)
    if 'contains' in row:
        path, text = row.contains
        test.assertIn(text, mtree[path][1], path)


if __name__ == '__main__':
    harness.main()
