"""The module's life in a process, tried as embedding programs and hostile
scripts would try it (tests/lifecycle_child.py): imports while the job runs,
an interrupt at its last call, a create step with no Python frame, imports
after success, exit functions, and several interpreter lifetimes in one
process (tests/embed_host.cpp).  Where the job imported from source gives
the answer, the module must give the same (tests/oracle_import.py); after a
successful import, importing again gives the finished job's values without a
second job, as 2.7 does."""

import json
import os
import shutil
import tempfile
import unittest

import harness
from failures import sample_set
from harness import (CHILD_PY3, HERE, PYTHON, JobTestCase, build_tree,
                     progress_line, run_child, snapshot)
from job_lines import LINE

CHILD = os.path.join(HERE, 'lifecycle_child.py')
HOST_SOURCE = os.path.join(HERE, 'embed_host.cpp')

GOOD = sample_set('a', 'b')
# b.jpg missing: the job fails at line 41 of its second sample.
BROKEN = sample_set('a', 'b')
del BROKEN['JPEGImages']['b.jpg']
BOTH_LINES = progress_line(1, 2, 'a') + progress_line(2, 2, 'b')


class Run(object):
    """What one child run left: its exit status, output, the outcome of each
    of its runs of lifecycle_child.py, what its exit function saw, and the
    work folder without the input."""

    def __init__(self, rc, stdout, stderr, outcomes, exit_record, tree):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr
        self.outcomes, self.exit_record, self.tree = outcomes, exit_record, tree

    def __repr__(self):
        return '<run %s outcomes=%r stderr=%r>' % (
            harness.exit_status(self.rc), self.outcomes, self.stderr[-2000:])


class LifecycleCase(JobTestCase):

    host = None

    def run_case(self, case, layout, mode, rounds=None, env=None):
        """lifecycle_child.py's ``case`` on ``layout`` in a fresh folder:
        directly, or ``rounds`` times in the embedding host."""
        work = self.fresh('work-' + mode)
        build_tree(os.path.join(work, 'in'), layout)
        report = os.path.join(self.base, 'report-' + mode)
        for path in (report, report + '.exit'):
            if os.path.exists(path):
                os.remove(path)
        command = [CHILD, report, mode, case, 'in', 'out']
        if rounds is None:
            command = [PYTHON] + command
        else:
            command = [self.host, str(rounds)] + command
        rc, stdout, stderr = run_child(command, work, env=env)
        outcomes = exit_record = None
        if os.path.exists(report):
            with open(report) as handle:
                outcomes = [json.loads(line) for line in handle.read().splitlines()]
        if os.path.exists(report + '.exit'):
            with open(report + '.exit') as handle:
                exit_record = json.load(handle)
        tree = dict((k, v) for k, v in snapshot(work).items()
                    if k != 'in' and not k.startswith('in' + os.sep))
        return Run(rc, stdout, stderr, outcomes, exit_record, tree)

    def assertSameRun(self, module, oracle, label):
        self.assertEqual((oracle.rc, oracle.stderr), (0, ''),
                         'precondition: the oracle: %r' % oracle)
        self.assertEqual((module.rc, module.stderr), (0, ''), label)
        self.assertEqual(module.outcomes, oracle.outcomes, label)
        self.assertEqual(module.exit_record, oracle.exit_record, label)
        self.assertEqual(module.stdout, oracle.stdout, label)
        self.assertTreesEqual(module.tree, oracle.tree, label)

    def compare_rows(self, rows, check):
        """Each row (label, case, layout, options) run with the module and
        with the oracle: the same outcome, output and files; then
        ``check(label, module run)``."""
        for label, case, layout, options in rows:
            with self.subTest(case=label):
                oracle = self.run_case(case, layout, 'oracle', **options)
                module = self.run_case(case, layout, 'module', **options)
                self.assertSameRun(module, oracle, label)
                check(label, module)


class DuringTheJobTest(LifecycleCase):

    def test_as_the_job_imported_from_source(self):
        rows = [
            ('an import while the job runs, then a failure', 'nested_import',
             BROKEN, {}),
            ('an exit function registered before the import reads its values',
             'exit_function_reads_the_values', GOOD, {}),
            ('the built-in module out of sys.modules',
             'builtins_out_of_the_module_table', GOOD, {}),
        ]
        if CHILD_PY3:
            rows += [
                ('a module made in another thread, then a failure',
                 'module_made_in_another_thread', BROKEN, {}),
                ('one module object executed again after its job failed',
                 'executed_again_after_a_failure', BROKEN, {}),
                # (2.7 keeps the finished module, and its job, to the end.)
                ('an import after the finished module died',
                 'reimport_after_the_module_died', GOOD, {}),
                ('an import while the job runs keeps the module, then a failure',
                 'nested_import_keeping_the_module', BROKEN, {}),
            ]
        def check(label, module):
            outcome = module.outcomes[0]
            if 'died' in outcome:
                self.assertEqual((outcome['died'], outcome['second'], outcome['num']),
                                 (True, [None, None], 2), '%s: %r' % (label, outcome))
                self.assertEqual(module.stdout, BOTH_LINES * 2, label)
            elif 'executions' in outcome:
                self.assertEqual((outcome['executions'], outcome['num']),
                                 (['FileNotFoundError', None], 2), label)
            elif 'job builtins' in outcome:
                # The interpreter's own built-ins, as the source's frame has
                # them, and nothing empty registered in their place.
                self.assertEqual((outcome['import'], outcome['job builtins'],
                                  outcome['num']), ([None, None], 'dict', 2), label)
            elif 'retry' in outcome:
                # The failed import is not left behind: the retry runs the
                # job again, and fails again.
                self.assertEqual(outcome['first'], ['FileNotFoundError' if CHILD_PY3
                                                    else 'IOError', LINE.CopyImage], label)
                self.assertEqual(outcome['retry'], outcome['first'], label)
                self.assertFalse(outcome['in modules after the failure'], label)
                self.assertEqual(module.stdout, progress_line(1, 2, 'a') * 2, label)
            else:
                self.assertEqual(module.exit_record['num'], 2, label)
        self.compare_rows(rows, check)

    def test_taken_out_of_sys_modules_while_the_job_runs(self):
        # The import fails once the job is done, and the retry runs the job
        # again. On 2.7 the job imported from source dies with its module
        # (its globals become None: AttributeError at line 27); the module
        # keeps itself alive, finishes the job, and then fails as that
        # import fails when the module is missing afterwards.
        label = 'the module taken out of sys.modules while the job runs'
        oracle = self.run_case('removed_while_running', GOOD, 'oracle')
        module = self.run_case('removed_while_running', GOOD, 'module')
        if CHILD_PY3:
            self.assertSameRun(module, oracle, label)
        else:
            self.assertEqual((module.rc, module.stderr), (0, ''), module)
            self.assertEqual(oracle.outcomes[0]['first'], ['AttributeError', LINE.SplitName],
                             'precondition: %r' % oracle)
            self.assertTreesEqual(module.tree, oracle.tree, label)
        outcome = module.outcomes[0]
        self.assertEqual(
            (outcome['first'][0], outcome['in modules after the failure'],
             outcome['retry'], outcome['in modules after the retry']),
            ('KeyError' if CHILD_PY3 else 'ImportError', False, [None, None], True),
            '%s: %r' % (label, outcome))
        self.assertEqual(module.stdout, BOTH_LINES * 2, label)

    def test_an_interrupt_at_the_last_call_is_not_lost(self):
        # The interrupt arrives in the job's write of its progress line; the
        # next interpreted code raises it, inside the import. (The line it
        # is raised at depends on where that code runs: the script's own
        # loop, or the next call the module makes.)
        for label, layout in (('one sample', sample_set('a')),
                              ('two samples', GOOD)):
            with self.subTest(case=label):
                for mode in ('oracle', 'module'):
                    run = self.run_case('interrupted', layout, mode)
                    self.assertEqual((run.rc, run.stderr), (0, ''), (mode, run))
                    outcome = run.outcomes[0]
                    self.assertEqual((outcome['import'][0], outcome['late']),
                                     ('KeyboardInterrupt', None), (mode, run))
                    self.assertTrue(run.tree['out.0/Annotations/a.xml'], (mode, run))

    @unittest.skipUnless(CHILD_PY3, 'the 3.x create step: 2.7 has none')
    def test_create_step_without_a_frame_then_execution(self):
        oracle = self.run_case('lifetime', GOOD, 'oracle')
        module = self.run_case('create_without_a_frame', GOOD, 'module')
        self.assertEqual((module.rc, module.stderr), (0, ''), module)
        self.assertEqual(module.outcomes, [{
            'created': True, 'num': 2, 'in modules': False,
            'names': module.outcomes[0].get('names')}])
        self.assertEqual(module.stdout, oracle.stdout)
        self.assertEqual(module.stdout, BOTH_LINES)
        self.assertTreesEqual(module.tree, oracle.tree)


class AfterSuccessTest(LifecycleCase):
    """The job runs once per finished module, whatever exit functions ran:
    an import after the module left sys.modules gets a new module holding
    the finished job's values, and a reload is the same module again."""

    def test_no_second_job(self):
        rows = [
            ('import again after the exit functions ran',
             'reimport_after_the_exit_functions'),
            ('reload', 'reload_after_success'),
        ]
        if CHILD_PY3:
            # (2.7 loads a module file once per path, each with a job of its own.)
            rows.append(('a copy of the module file loaded after success',
                         'load_a_copy_after_success'))
        if harness.has_set_nomemory():
            rows.append(('import again, each allocation of its execution '
                         'failing in turn', 'reimport_with_each_allocation_failing'))
        oracle = self.run_case('lifetime', GOOD, 'oracle')
        for label, case in rows:
            with self.subTest(case=label):
                module = self.run_case(case, GOOD, 'module')
                self.assertEqual((module.rc, module.stderr), (0, ''), module)
                self.assertEqual(module.stdout, BOTH_LINES, label)
                self.assertTreesEqual(module.tree, oracle.tree, label)
                outcome = module.outcomes[0]
                self.assertEqual(outcome['first'], [None, None], label)
                if 'outcomes' in outcome:
                    # Nothing but MemoryError, and the values once the
                    # failure lands past the step.
                    self.assertEqual((outcome['outcomes'], outcome['ends with success']),
                                     (['MemoryError', 'same values'], True), label)
                elif 'names' in outcome:
                    self.assertFalse(outcome['same module'], label)
                    self.assertTrue(outcome.get('own file', True),
                                    '%s: the module took the finished one\'s file or spec: %r'
                                    % (label, outcome))
                    self.assertEqual(outcome['same values'], outcome['names'], label)
                else:
                    self.assertEqual((outcome['same module'], outcome['num']),
                                     (True, 2), label)


class LifetimesTest(LifecycleCase):
    """Several interpreter lifetimes in one embedding program: each imports
    the module and runs the job, as each runs the script."""

    @classmethod
    def setUpClass(cls):
        info = harness.library_info()
        if not harness.shared_library(info):
            raise unittest.SkipTest('the interpreter has no shared library to embed '
                                    '(%s in %s)' % (info['ldlibrary'], info['libdir']))
        cls.folder = tempfile.mkdtemp(prefix='tarnwick-embed-')
        cls.host = harness.build_host(HOST_SOURCE, cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def test_every_lifetime_runs_the_job(self):
        # The debug allocator makes an object of a finalised lifetime that is
        # used again fail at once.
        env = {'PYTHONMALLOC': 'debug'} if CHILD_PY3 else None
        rows = [('three lifetimes', 'lifetime', GOOD, {'rounds': 3, 'env': env})]
        if CHILD_PY3:
            rows += [
                ('exit functions cleared after each import',
                 'lifetime_exit_functions_cleared', GOOD, {'rounds': 3, 'env': env}),
                ('no exit functions module', 'lifetime_without_exit_functions',
                 GOOD, {'rounds': 3, 'env': env}),
            ]
        def check(label, module):
            self.assertEqual([o['import'] for o in module.outcomes],
                             [[None, None]] * 3, label)
            self.assertEqual(module.stdout, BOTH_LINES * 3, label)
        self.compare_rows(rows, check)

    def test_every_lifetime_fails_afresh(self):
        # Each lifetime's failed import has a traceback entry of its own
        # making. 2.7 frees little at its finalisation, so an object of an
        # earlier lifetime kept by the module would still be there, under
        # the same identity.
        oracle = self.run_case('lifetime_failing', BROKEN, 'oracle', rounds=3)
        module = self.run_case('lifetime_failing', BROKEN, 'module', rounds=3)
        codes = [o.pop('entry code') for o in module.outcomes]
        for outcome in oracle.outcomes:
            outcome.pop('entry code')
        self.assertSameRun(module, oracle, 'three failing lifetimes')
        self.assertEqual([o['import'] for o in module.outcomes],
                         [[harness.os_error('IOError', 2), LINE.CopyImage]] * 3)
        if not CHILD_PY3:
            self.assertEqual(len(set(codes)), 3, codes)

    def test_no_lifetime_touches_an_earlier_ones_values(self):
        # A failed job's values belong to their lifetime: released there or
        # never (2.7 keeps them to its end, and the end forgets them), never
        # by the module in a later lifetime.
        runs = {}
        for mode in ('oracle', 'module'):
            final = os.path.join(self.base, 'report-%s.final' % mode)
            if os.path.exists(final):
                os.remove(final)
            runs[mode] = self.run_case('lifetime_failing_noting_finalisers', BROKEN, mode,
                                       rounds=3)
            self.assertEqual(
                [o['import'] for o in runs[mode].outcomes],
                [[harness.os_error('IOError', 2), LINE.CopyImage]] * 3, '%s: %r' % (mode, runs[mode]))
            notes = []
            if os.path.exists(final):
                with open(final) as handle:
                    notes = handle.read().splitlines()
            late = [n for n in notes if n.split(', ')[0][len('made in '):] !=
                    n.split(', ')[1][len('finalised in '):]]
            self.assertEqual((late, runs[mode].stderr), ([], ''),
                             '%s: values finalised in a later lifetime: %r' % (mode, notes))


if __name__ == '__main__':
    harness.main()
