"""Who holds the job's objects, and when they are let go.

Every case runs the real job in a fresh interpreter (``harness.run_job``).
Before the import, the child replaces standard functions (``os.path.join``,
``os.listdir``, ``os.path.splitext``, ``os.path.exists``, ``range``,
``ElementTree.parse``, ``Element.iter``, ``ElementTree.write``,
``shutil.copy``, ``sys.argv`` and ``sys.stdout``) with ones whose results can
be watched, in one of two ways:

* tracked: the results are subclass instances (or wrappers) that record
  their own deletion, through a weak reference or ``__del__``; the
  module's exact-type short cuts do not apply to them, so they take its
  generic paths;
* plain: the results are the library's own objects (exact ``str``,
  ``tuple``, ``list``, ``ElementTree``), kept in a list of the test's; such
  an object counts as alive while anything else holds a reference to it
  (``sys.getrefcount`` above what the test itself accounts for).

Each wrapper first checks, when the job calls it, that everything the
earlier statements made and no longer bind is gone.  After the import, the
child compares what is still alive with what the namespace binds and what
that data holds (a tree its elements, a listing its entries, ``sys.argv``
its strings), and counts the references of every fresh bound value.  The
same child code is run in front of ``oracle_job.py`` (the job as plain
Python): whatever the oracle does is the reference, and its run shows that
every expectation here is met by the interpreter itself.

After a successful import the interpreter keeps a copy of the module's
dictionary in its extension cache, so each bound value has exactly one
holder more than in the oracle run; after a failed import there is no copy.
"""

import os
import re
import unittest

import failures
import harness
from constants import JOB_FILE, JOB_FUNCTION
from harness import CHILD_PY3, JobTestCase, dataset

# Seconds a child may take here: a sound child takes about one, a broken
# module can loop over corrupted memory, in the job or at the interpreter's
# exit, until it is killed.
CHILD_TIME_LIMIT = 60
# A reference count at least this high is an immortal object's (3.12 on).
IMMORTAL = 2 ** 29
JOB_ENTRY = re.compile(r'  File "%s", line (\d+), in %s'
                       % (re.escape(JOB_FILE), re.escape(JOB_FUNCTION)))


def setUpModule():
    harness.module_present()
    harness.TIMEOUT = min(harness.TIMEOUT, CHILD_TIME_LIMIT)


# ---------------------------------------------------------------------------
# Child side: observe.py (observable objects, checks at each call of the job,
# the census after the import), put in place by the setup.

# Post after the import (after a failed one the child has let go of the
# failure's traceback, so that library frames holding their arguments do
# not count).
AFTER_IMPORT = harness.child_call('observe', 'after_import',
                                  harness.case_value('ns'))

# Post of the survival cases: read everything, let go of the module and its
# namespace, collect, churn memory, and exit normally.
SURVIVE = harness.child_call('observe', 'survive', harness.case_value())


def observe(mode, strict=True, more=()):
    """Setup: the observation layer in ``mode``, then the calls ``more``."""
    return harness.child_call('observe', 'start', mode, strict) + list(more)


# ---------------------------------------------------------------------------
# Inputs

def document(label):
    return ('<annotation><folder>VOC</folder><object><name>%s</name>'
            '<part><name>Hand</name><box>1 2</box></part></object>'
            '<object><name>%s Two</name></object></annotation>'
            % (label, label))


def samples(bases):
    return dataset(dict((b + '.xml', document(b.upper())) for b in bases),
                   dict((b + '.jpg', 'JPEG ' + b) for b in bases))


FIVE = samples(['alpha', 'beta', 'gamma', 'delta', 'epsilon'])


# Holders (besides the namespace) of each fresh value the job binds, as the
# job's data says: sys.argv holds the two roots, the tree its root, the
# parent element the last `name` element.
SUCCESS_HOLDERS = {
    'in_dir': ['sys.argv'], 'out_dir': ['sys.argv'],
    'jpg_in_dir': [], 'xml_in_dir': [], 'jpg_out_dir': [], 'xml_out_dir': [],
    'names': [], 'num': [], 'i': [], 'basename': [], 'ext': [],
    'xml_in_file': [], 'tree': [], 'root': ['tree'],
    'name': ['parent element'], 'xml_out_file': [], 'jpg_in_file': [],
    'jpg_out_file': [],
}


# What holds the module's values besides what holds the script's: on 2.7 the
# interpreter's copy of the module's dictionary, kept for later imports; 3.x
# keeps no copy (it calls the entry again instead).
MODULE_ONLY_HOLDERS = [] if CHILD_PY3 else ['module copy']


def success_census(keys, module, test_held=()):
    """[references, holders] per name; ``module``: the module's run."""
    result = {}
    for key in keys:
        holders = ['namespace'] + SUCCESS_HOLDERS[key]
        if module:
            holders += MODULE_ONLY_HOLDERS
        if key in test_held:
            holders.append('test')
        # One reference per holder, and the one of getrefcount's argument.
        result[key] = [1 + len(holders), sorted(holders)]
    return result


def assert_clean_exit(test, result):
    test.assertEqual((result.rc, result.stderr), (0, ''),
                     'rc %d: %r' % (result.rc, result))


def no_problems(test, result, where):
    """Fails with every problem the child recorded."""
    problems = result.extra.get('problems')
    if problems:
        test.fail('%s: %d problems:\n%s' % (where, len(problems),
                                            '\n'.join(problems[:40])))


def job_line(result):
    """The line of the module's traceback entry (None when there is none)."""
    return result.job_line()


# ---------------------------------------------------------------------------
# After a successful import

class BoundValuesTest(JobTestCase):
    """Each fresh bound value: namespace, 2.7's extension-cache copy, its data."""

    longMessage = True

    def census_runs(self, layout, setup, keys):
        post = harness.child_call('observe', 'after_import',
                                  harness.case_value('ns'),
                                  list(keys) + ['__test__'])
        module, oracle, mtree, otree = self.run_both(layout, setup=setup,
                                                     post=post)
        assert_clean_exit(self, module)
        assert_clean_exit(self, oracle)
        self.assertTrue(module.ok, module)
        self.assertTrue(oracle.ok, oracle)
        self.assertEqual(module.stdout, oracle.stdout)
        self.assertTreesEqual(mtree, otree)
        return module, oracle

    def check_census(self, module, oracle, keys, test_held=()):
        no_problems(self, oracle, 'the oracle run (the expectation)')
        no_problems(self, module, 'the module run')
        # An immortal value's count says nothing of who holds it (3.15 hands
        # out cached integers where another run makes fresh ones).
        keys = [k for k in keys if max(module.extra['census'][k][0],
                                       oracle.extra['census'][k][0]) < IMMORTAL]
        want_oracle = success_census(keys, False, test_held)
        self.assertEqual(dict((k, oracle.extra['census'][k]) for k in keys),
                         want_oracle, 'the oracle run (the expectation)')
        # The module's run: the oracle's holders on the same interpreter,
        # and those of the module alone.
        want_module = dict(
            (k, [count + len(MODULE_ONLY_HOLDERS),
                 sorted(holders + MODULE_ONLY_HOLDERS)])
            for k, (count, holders) in oracle.extra['census'].items()
            if k in keys)
        self.assertEqual(want_module, success_census(keys, True, test_held),
                         'precondition: the oracle holds as expected')
        got = dict((k, module.extra['census'][k]) for k in keys)
        wrong = dict((k, {'got': got[k], 'want': want_module[k]})
                     for k in keys if got[k] != want_module[k])
        self.assertEqual(wrong, {}, 'references of bound values')

    def test_plain_values_through_the_short_cuts(self):
        # Exact str, list, tuple, int and ElementTree values: 300 samples
        # make `num` and `i` fresh integers too.
        bases = ['sample_%03d' % k for k in range(300)]
        keys = sorted(SUCCESS_HOLDERS)
        module, oracle = self.census_runs(samples(bases),
                                          observe('none', strict=False),
                                          keys)
        self.check_census(module, oracle, keys)
        # `__test__` is the module's own: the namespace's, and the copy's.
        test_holders = sorted(['namespace'] + MODULE_ONLY_HOLDERS)
        self.assertEqual(module.extra['census']['__test__'],
                         [1 + len(test_holders), test_holders])

    def test_observable_values_through_the_generic_paths(self):
        # Subclass instances and wrappers everywhere; only the last
        # iteration's objects (and what their data holds) are alive.
        keys = sorted(set(SUCCESS_HOLDERS) - set(['num']))
        module, oracle = self.census_runs(FIVE, observe('tracked'), keys)
        self.check_census(module, oracle, keys)
        self.assertEqual(module.extra['observed'], oracle.extra['observed'])
        self.assertGreater(module.extra['observed'].get('element', 0), 20)

    def test_plain_values_held_by_the_test(self):
        # The library's own objects, also held by the test: one holder more.
        keys = sorted(set(SUCCESS_HOLDERS) - set(['num', 'i']))
        # (basename and ext through the test's split result.)
        held = ['names', 'tree', 'basename', 'ext', 'jpg_in_dir',
                'xml_in_dir', 'jpg_out_dir', 'xml_out_dir', 'xml_in_file',
                'xml_out_file', 'jpg_in_file', 'jpg_out_file']
        module, oracle = self.census_runs(FIVE, observe('plain'), keys)
        self.check_census(module, oracle, keys, test_held=held)


# ---------------------------------------------------------------------------
# Objects made per iteration

class PerIterationTest(JobTestCase):
    """What an iteration made is let go by the time the next one rebinds."""

    def expected_calls(self, mode, entries):
        calls = {'exists': 3, 'join': 4 + 4 * entries, 'listdir': 1,
                 'splitext': entries, 'parse': entries, 'iter': entries,
                 'write': entries, 'copy': entries, 'line': entries}
        if mode == 'tracked':
            calls['range'] = 1
        return calls

    def test_released_before_the_next_iteration(self):
        # At each call of the job (join, listdir, splitext, parse, iter,
        # write, copy, exists, range and each progress line written), the
        # observable objects alive are exactly the current ones: at most one
        # tree and its elements, the paths currently bound, no split result,
        # no element iterator, no `basename + suffix`, no `i + 1` of an
        # earlier line, and the previous progress line held by nothing.
        for mode in ('tracked', 'plain'):
            module, oracle, mtree, otree = self.run_both(
                FIVE, setup=observe(mode), post=AFTER_IMPORT)
            for kind, result in (('oracle', oracle), ('module', module)):
                with self.subTest(mode=mode, run=kind):
                    assert_clean_exit(self, result)
                    self.assertTrue(result.ok, result)
                    self.assertEqual(result.extra['calls'],
                                     self.expected_calls(mode, 5))
                    no_problems(self, result, '%s, %s' % (mode, kind))
            with self.subTest(mode=mode, run='module against oracle'):
                self.assertEqual(module.stdout, oracle.stdout)
                self.assertTreesEqual(mtree, otree)


# ---------------------------------------------------------------------------
# Failures

# Every failure of the job (failures.FAILURES), in its observed form where
# it has one.
CASES = [case for case in failures.FAILURES if case.references]


def observed_setup(case):
    """The observation layer, then the case's own setup."""
    return observe('tracked', more=case.observed if case.observed is not None
                   else case.setup)


# After two rows whose children ended by a signal (a crash, or the time
# limit: a module looping over corrupted memory, say) a table stops early:
# the build is broken, and each further row could take the time limit.
STOP_AFTER_SIGNALS = 2


def folder_of(case):
    """The work folder of ``case``'s runs, its own among the rows'."""
    return 'case%d' % CASES.index(case)


def check_cases(test, run, check):
    """``run(case)`` and ``check(case, outcome)`` for every row of CASES
    through harness.run_rows, which stops after STOP_AFTER_SIGNALS rows had
    a child ended by a signal."""
    harness.run_rows(test, CASES, run,
                     lambda test, case, outcome: check(case, outcome),
                     stop_after_signals=STOP_AFTER_SIGNALS)


class FailureTemporariesTest(JobTestCase):
    """After a failure at any line no temporary of the statement is alive."""

    def test_only_what_the_namespace_binds_survives_a_failure(self):
        def run(case):
            return self.run_failure(case, setup=observed_setup(case),
                                    post=AFTER_IMPORT, folder=folder_of(case))

        def check(case, outcome):
            module, oracle, mtree, otree = outcome
            # The oracle shows the case fails where it says, and meets every
            # expectation below.
            self.assertFalse(oracle.ok, 'the oracle did not fail')
            self.assertEqual(oracle.line, case.line, oracle)
            no_problems(self, oracle, 'the oracle run (the expectation)')
            assert_clean_exit(self, module)
            self.assertFalse(module.ok, 'the import did not fail')
            self.assertEqual((module.exc['type'], job_line(module)),
                             (oracle.exc['type'], case.line), module)
            no_problems(self, module, 'the module run')
            self.assertEqual(module.extra['calls'], oracle.extra['calls'])
            self.assertEqual(module.extra['observed'],
                             oracle.extra['observed'])
            self.assertEqual(module.extra['sys_held'],
                             oracle.extra['sys_held'],
                             'references of sys.argv and sys.modules entries')
            # Every fresh value still bound: the same holders as in the
            # oracle (there is no module copy after a failure), and no
            # reference but those of its holders.
            census = module.extra['census']
            self.assertEqual(census, oracle.extra['census'])
            for key, (count, holders) in sorted(census.items()):
                if count >= IMMORTAL:
                    continue  # the interpreter counts no references of it
                self.assertEqual(count, 1 + len(holders), key)
                self.assertIn('namespace', holders, key)
        check_cases(self, run, check)


# ---------------------------------------------------------------------------
# The process after a failed import

def traceback_problems(stderr, line, exc_type):
    """How ``stderr`` differs from exactly one traceback of the failure,
    with the job's one entry (3.x may show first, as exceptions that one
    was raised while handling, those of the library code that failed)."""
    every = stderr.splitlines()
    if not every or every[0] != 'Traceback (most recent call last):':
        return ['no traceback first']
    last = max(n for n, text in enumerate(every)
               if text == 'Traceback (most recent call last):')
    lines = every[last:]
    problems = []
    if any(JOB_ENTRY.match(text) for text in every[:last]):
        problems.append('a job entry in an exception it was raised while '
                        'handling')
    entries = [n for n, text in enumerate(lines) if JOB_ENTRY.match(text)]
    if (len(entries) != 1
            or JOB_ENTRY.match(lines[entries[0]]).group(1) != str(line)):
        problems.append('not one job entry at line %d' % line)
    last = lines[-1].split(':')[0]
    if not (last == exc_type or last.endswith('.' + exc_type)):
        problems.append('last line %r is not the %s' % (last, exc_type))
    for text in lines[1:-1]:
        if not text.startswith('  '):
            problems.append('stray line %r' % text)
    return problems


class SurvivalTest(JobTestCase):
    """After any failed import the process goes on and exits cleanly."""

    def test_process_survives_a_failed_import(self):
        def run(case):
            folder = folder_of(case)
            setup = observed_setup(case)
            result, tree = self.run_failure(case, setup=setup, post=SURVIVE,
                                            kinds=(False,), folder=folder)
            # Uncaught: the interpreter prints the traceback, tears down
            # the half-built module with everything else, and exits with 1.
            work = self.path(folder)
            for entry in os.listdir(work):
                if entry != 'in':
                    harness.remove(os.path.join(work, entry))
            if case.work:
                harness.build_tree(work, case.work)
            uncaught = harness.run_uncaught(
                case.args(work), setup, cwd=work, flags=case.flags,
                stdout_path=failures.stdout_path(case))
            return result, uncaught

        def check(case, outcome):
            result, (rc, stdout, stderr) = outcome
            self.assertFalse(result.ok, 'the import did not fail')
            self.assertEqual(job_line(result), case.line, result)
            assert_clean_exit(self, result)
            self.assertTrue(result.extra.get('survived'), result)
            self.assertEqual(result.extra['read'], sorted(result.keys))
            self.assertTrue(set(['__name__', '__builtins__'])
                            <= set(result.extra['read']), result.extra['read'])
            self.assertEqual(rc, 1, 'rc %r, stderr:\n%s' % (rc, stderr))
            self.assertEqual(traceback_problems(stderr, case.line,
                                                result.exc['type']), [],
                             stderr)
        check_cases(self, run, check)



# ---------------------------------------------------------------------------
# At the interpreter's exit

# After the import: a weak reference to each of the job's last document
# objects, kept by `sys` with the case namespace (its `mod` and `ns`),
# whose callback notes in exit.log whether the standard modules still work
# when the object goes (observe.watch_exit).
EXIT_PROBE = harness.child_call('observe', 'watch_exit', harness.case_value())


class ExitTest(JobTestCase):
    """The job's objects go at the interpreter's exit when the script's do."""

    def test_job_objects_go_with_the_namespace(self):
        module, oracle, mtree, otree = self.run_both(
            samples(['a', 'b']), post=EXIT_PROBE)
        assert_clean_exit(self, module)
        assert_clean_exit(self, oracle)
        self.assertEqual(module.report['post_error'], None)
        def notes(tree):
            return sorted(tree.get('exit.log', ('file', b''))[1].splitlines())
        # On 3.x the script's objects go in the exit's collection, while
        # every module still works. 2.7 clears the modules first, the
        # script's namespace with them; the module keeps its own to the end.
        self.assertEqual(notes(otree),
                         [b'root gone, modules working',
                          b'tree gone, modules working'] if CHILD_PY3 else
                         [b'root gone, modules cleared',
                          b'tree gone, modules cleared'],
                         'precondition: the oracle')
        # (On 2.7 the module's objects outlive even the weak references.)
        self.assertEqual(notes(mtree), notes(otree) if CHILD_PY3 else [])


    @unittest.skipUnless(CHILD_PY3, '2.7 keeps the module and its state to the end of the process')
    def test_the_module_lets_go_of_each_reference_once(self):
        # Everything the module reports holding loses exactly the references
        # it reported when the module goes: a reference released twice by
        # the module's clear or free shows as a loss of one too many.
        post = harness.child_call('release_check', 'check', harness.case_value())
        module, oracle, _, _ = self.run_both(samples(['a', 'b']), post=post)
        for label, result in (('script', oracle), ('module', module)):
            with self.subTest(run=label):
                assert_clean_exit(self, result)
                release = result.extra['release']
                self.assertEqual((release['module gone'], release['wrong']), (True, []),
                                 'objects as (type, value, references reported, lost): %r'
                                 % release)
        self.assertGreater(module.extra['release']['held'], 10,
                           'the module reports its state: %r' % module.extra)
        # What the state holds by design is reported once and lost once,
        # counted apart from what the module reports.
        known = module.extra['known']
        self.assertEqual(known, [[name, 1, 1] for name, _, _ in known],
                         '(object, references reported, lost) for the objects the state holds')
        self.assertTrue(known, 'no object of the state counted: %r' % module.extra)
        # The namespace: the module's own reference and its state's, where
        # the script's module has one.
        script_reported, script_lost = oracle.extra['namespace']
        self.assertEqual(module.extra['namespace'], [script_reported + 1, script_lost + 1],
                         'namespace references (reported, lost): module against script')

    def test_import_succeeds_without_exit_functions(self):
        # Letting go at the exit is the module's own affair: with the exit
        # functions' module unavailable the job's outcome is the script's.
        setup = harness.child_call('failure_setups', 'module_missing', 'atexit')
        module, oracle, mtree, otree = self.run_both(samples(['a', 'b']),
                                                     setup=setup)
        assert_clean_exit(self, module)
        self.assertTrue(oracle.ok, 'precondition: %r' % oracle)
        self.assertSameOutcome(module, oracle, mtree, otree, 'no atexit')


if __name__ == '__main__':
    harness.main()
