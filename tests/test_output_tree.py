"""Module entry, statement operations and output tree (lines 1 to 21).

Until traceback entries exist, the statement where a failure happened shows
through its effects: which names the namespace holds and which folders
exist.  Most cases run the oracle too, whose own traceback names the line;
the module must leave the same names, values and folders behind.
"""

import os
import unittest

import failures
import harness
from constants import JOB_FILE
from failures import DROP_OS_AT_LINE_10, replaced_exists
from harness import (CHILD_PY3, CHILD_VERSION, FINAL_NAMES, INTERPRETER_NAMES,
                     JobTestCase, Symlink, by_family, dataset,
                     expected_dunders, expected_extra_refs, names_upto)

EMPTY_INPUT = dataset({}, {})



def child(function, *args):
    """Setup or post: the call of ``function`` of output_tree_child.py."""
    return harness.child_call('output_tree_child', function, *args)


# Post: whether the modules the job bound are the real ones.
POST_IDENTITY = child('report_identity', harness.case_value('ns'))
# Post: the paths the replaced os.path.exists was asked about (and its
# answers' truth tests).
POST_TESTS = harness.child_call('failure_setups', 'report_exists_tests')


class SuccessTest(JobTestCase):

    def test_namespace_after_success_holds_exactly_the_job_names(self):
        # Relative roots with a trailing slash and missing parents: the
        # roots are taken as given and the output root is made with its
        # parents, then both sub-folders.
        args = lambda work: ['in/', 'deep/er/out/']
        module, oracle, mtree, otree = self.run_both(
            EMPTY_INPUT, args=args, post=POST_IDENTITY)
        self.assertTrue(module.ok, module)
        self.assertSameOutcome(module, oracle, mtree, otree)
        self.assertEqual(module.keys, FINAL_NAMES | INTERPRETER_NAMES)
        self.assertEqual(module.report['test_attr'], '{}')
        self.assertTrue(module.report['builtins_is_builtin_module'],
                        'the namespace\'s __builtins__ is not the built-in '
                        'module: %r' % module)
        self.assertEqual(os.path.dirname(module.report['file']),
                         harness.BUILD_DIR)
        self.assertEqual(module.extra, dict.fromkeys(
            ['os', 'sys', 'shutil', 'etree', 'ElementTree'], True))
        expected_values = {
            'in_dir': 'in/', 'out_dir': 'deep/er/out/',
            'jpg_in_dir': 'in/JPEGImages', 'xml_in_dir': 'in/Annotations',
            'jpg_out_dir': 'deep/er/out/JPEGImages',
            'xml_out_dir': 'deep/er/out/Annotations',
        }
        for key, value in expected_values.items():
            self.assertEqual(module.fp[key], ['value', 'str', repr(value)], key)
        self.assertEqual(module.fp['names'], ['value', 'list', '[]'])
        self.assertEqual(module.fp['num'], ['value', 'int', '0'])
        self.assertEqual(module.stdout, '')
        self.assertEqual(mtree, {
            'deep': ('dir',), 'deep/er': ('dir',), 'deep/er/out': ('dir',),
            'deep/er/out/JPEGImages': ('dir',),
            'deep/er/out/Annotations': ('dir',)})

    def test_existing_output_folders_are_used_as_they_are(self):
        cases = [
            ('root and both sub-folders present',
             {'out': {'JPEGImages': {'keep.jpg': 'old image'},
                      'Annotations': {'keep.xml': '<a/>'},
                      'notes.txt': 'untouched'}}),
            ('root present, sub-folders missing', {'out': {'x': 'y'}}),
            ('only Annotations present', {'out': {'Annotations': {}}}),
            ('only JPEGImages present', {'out': {'JPEGImages': {}}}),
            ('root is a link to a folder',
             {'out': Symlink('real'), 'real': {'Annotations': {}}}),
        ]
        for label, work_layout in cases:
            module, oracle, mtree, otree = self.run_both(EMPTY_INPUT,
                                                         work_layout)
            self.assertTrue(module.ok, '%s: %r' % (label, module))
            self.assertSameOutcome(module, oracle, mtree, otree, label)
            folder = 'real' if 'real' in work_layout else 'out'
            for sub in ('JPEGImages', 'Annotations'):
                self.assertEqual(mtree.get(folder + '/' + sub), ('dir',),
                                 label)
            # Whatever was there before is still there, unchanged.
            before = self.laid_out(work_layout)
            for key, value in before.items():
                self.assertEqual(mtree.get(key), value, '%s: %s' % (label, key))

    def laid_out(self, work_layout):
        folder = self.fresh('layout')
        harness.build_tree(folder, work_layout)
        return harness.snapshot(folder)

    def test_replaced_exists_results_are_truth_tested(self):
        # Lines 10, 18 and 20 test whatever os.path.exists returns.
        cases = [
            ('empty string is false: every folder is made', ('',),
             ['out', 'out/JPEGImages', 'out/Annotations']),
            ('None is false', (None,),
             ['out', 'out/JPEGImages', 'out/Annotations']),
            ('a non-empty list is true: nothing is made', ([0],), []),
            ('an object that is true', (None, 'asked true'), []),
        ]
        for label, answer, made in cases:
            module, oracle, mtree, otree = self.run_both(
                EMPTY_INPUT, setup=replaced_exists(*answer),
                post=POST_TESTS, args=lambda work: ['in', 'out'])
            self.assertSameOutcome(module, oracle, mtree, otree, label)
            self.assertTrue(module.ok, '%s: %r' % (label, module))
            self.assertEqual(sorted(mtree), sorted(made), label)
            # One truth test per line 10, 18 and 20 (the calls themselves
            # are compared with the oracle through the reported extras).
            asked = module.extra['tested'].count('asked')
            self.assertEqual(asked, 3 if 'asked true' in answer else 0, label)

    def test_name_missing_from_namespace_is_read_from_builtins(self):
        setup = DROP_OS_AT_LINE_10 + child('os_in_builtins')
        module, oracle, mtree, otree = self.run_both(EMPTY_INPUT, setup=setup)
        self.assertTrue(module.ok, module)
        self.assertSameOutcome(module, oracle, mtree, otree)
        self.assertNotIn('os', module.keys)
        self.assertEqual(mtree.get('out/Annotations'), ('dir',))


class FailureTest(JobTestCase):
    """The rows of failures.FAILURES with a work tree to show: the oracle's
    failing line, the exception, and the names and folders that show the
    module stopped at the same statement."""

    def test_failures_up_to_the_output_tree(self):
        self.check_failure_rows(failures.with_expectation('tree'))

    def check(self, failure, module, oracle, mtree, otree):
        expect = failure.expect
        self.assertEqual(oracle.line, failure.line, 'oracle %r' % oracle)
        self.assertFailedWith(oracle, expect['exc'][0])
        self.assertSameOutcome(module, oracle, mtree, otree,
                               module_exc=failure.module_exc)
        self.assertFailedWith(module, expect['exc'][0], expect['exc'][1])
        self.assertEqual(module.job_names, expect['bound'])
        # A module that failed is not left in the module table.
        self.assertFalse(module.report['in_modules'],
                         '%r: the failed module is in sys.modules' % failure)
        self.assertIsNone(module.report['test_attr'],
                          '%r: __test__ bound after the failure: %r'
                          % (failure, module.report['test_attr']))
        # 3.x names the module's file before the job runs, as for a module
        # imported from source; 2.7 only once it succeeded.
        self.assertEqual(module.report['file'] is None, not CHILD_PY3)
        if 'errno' in expect:
            self.assertEqual((module.exc['errno'], module.exc['filename']),
                             (expect['errno'], expect['filename']))
        self.assertEqual(mtree, expect['tree'], '%r: the work folder after the '
                         'failure (module, expected)' % failure)


class ModuleOwnFailureTest(JobTestCase):
    """Failures with no counterpart in the oracle."""

    def test_missing_range_fails_before_any_statement(self):
        if harness.import_needs_range():
            self.skipTest(harness.import_needs_range())
        module, tree = self.run_alone(
            EMPTY_INPUT, setup=failures.setup('drop_builtin', 'range'))
        self.assertFailedWith(module, 'NameError',
                              "name 'range' is not defined")
        self.assertEqual(module.keys, expected_dunders(False))
        self.assertTrue(module.report['builtins_is_builtin_module'],
                        'the namespace\'s __builtins__ is not the built-in '
                        'module without range: %r' % module)
        self.assertEqual(module.report['extra_refs'], expected_extra_refs(False))
        self.assertEqual(tree, {})
        self.assertEqual(module.stdout, '')

    def test_name_error_replaces_what_the_builtins_lookup_raised(self):
        # The built-in module is a module subclass whose failed attribute
        # lookups raise KeyError; the job's read of `os` at line 11 must
        # still end in NameError.
        # 3.x library modules import names from the built-in module (shutil's
        # bz2 does): those the job imports are loaded before the stand-in.
        setup = (by_family([], failures.PRELOADED) +
                 child('raising_builtins') + DROP_OS_AT_LINE_10)
        post = child('report_stand_in_builtins', harness.case_value('ns'))
        module, tree = self.run_alone(EMPTY_INPUT, setup=setup, post=post)
        self.assertFailedWith(module, 'NameError', "name 'os' is not defined")
        self.assertEqual(module.job_names, names_upto('out_dir') - set(['os']))
        self.assertEqual(module.extra, {'builtins': True})
        self.assertEqual(tree, {})

    @unittest.skipIf(CHILD_PY3, 'on 3.x the import machinery runs Python '
                     'frames around the module, and a limit cannot be set at '
                     'or below the current depth: no limit lets the import '
                     'start while every call of the job is too deep (see '
                     'test_recursion_limit_met_in_the_first_statements)')
    def test_recursion_limit_reached_by_a_call(self):
        # At the limit of 2 the import itself still starts, and every call
        # the job makes is one level too deep.  The limit is set before the
        # import (the first call is line 1's, of a built-in taking any
        # arguments), or by a replaced __import__ once line 5 is done (the
        # next call is line 10's, of whatever os.path.exists is).
        cases = [
            ('at line 1', child('limit_now', 2), set()),
            ('at line 10, an interpreted function',
             child('limit_after_imports', 'function'), names_upto('out_dir')),
            ('at line 10, a one-argument built-in',
             child('limit_after_imports', 'built-in'), names_upto('out_dir')),
        ]
        for label, setup, bound in cases:
            module, tree = self.run_alone(
                EMPTY_INPUT, setup=setup,
                post=harness.child_call('child_support', 'report', 'seen',
                                        'output_tree_child', 'SEEN'))
            self.assertFailedWith(
                module, 'RuntimeError', 'maximum recursion depth exceeded '
                'while calling a Python object', label)
            self.assertEqual(module.job_names, bound, label)
            # The call failed on entry: the callee never ran.
            self.assertFalse(module.extra['seen'], label)
            self.assertEqual(tree, {}, label)

    @unittest.skipUnless(CHILD_PY3 and CHILD_VERSION < (3, 12),
                         'the 3.x form of the recursion case, for 3.8 to '
                         '3.11 (2.7 runs test_recursion_limit_reached_by_a_'
                         'call; from 3.12 on the recursion limit governs '
                         'interpreted frames only, not the C-level counter '
                         'that the job\'s calls count)')
    def test_recursion_limit_met_in_the_first_statements(self):
        # 3.x: a finder that hands out the module's record at once keeps the
        # import machinery shallow; the lowest limit at which the import
        # reaches the job's statements fails one of them (which one depends on
        # how deep the version's import machinery is). That statement's
        # names stay unbound and the ones before it are bound.
        setup = child('direct_finder')
        module, tree = self.run_alone(EMPTY_INPUT, setup=setup,
                                      lowest_import_limit=True)
        self.assertEqual(module.extra, {'found': True}, module)
        self.assertFailedWith(module, 'RecursionError', msg=repr(module))
        self.assertTrue(module.exc['message'].startswith(
            'maximum recursion depth exceeded'), module)
        lines = [entry[1] for entry in module.exc['tb']
                 if entry[0] == JOB_FILE]
        self.assertEqual(len(lines), 1, module)
        before = {1: set(), 2: set(['os']), 3: set(['os', 'sys']),
                  4: names_upto('shutil'), 5: names_upto('etree'),
                  10: names_upto('out_dir')}
        self.assertIn(lines[0], before, module)
        self.assertEqual(module.job_names, before[lines[0]], module)
        self.assertEqual(tree, {})
        self.assertEqual(module.stdout, '')


class ImportOperationTest(JobTestCase):

    def test_import_calls_builtin_import_with_five_arguments(self):
        for label, later in (('the same hook each time', 'same'),
                             ('the hook is fetched again for each import',
                              'second')):
            first = 'same' if later == 'same' else 'first'
            module, tree = self.run_alone(
                EMPTY_INPUT,
                setup=harness.child_call('child_probes', 'watch_imports', first),
                post=harness.child_call('child_probes', 'report_imports',
                                        harness.case_value('ns')))
            self.assertTrue(module.ok, '%s: %r' % (label, module))
            # 3.x refuses level -1 (relative, then absolute): it gets 0.
            level = by_family(-1, 0)
            want = []
            for index, (name, fromlist) in enumerate(
                    [('os', []), ('sys', []), ('shutil', []),
                     ('xml', ['etree']), ('xml.etree', ['ElementTree'])]):
                hook = first if index == 0 else later
                want.append([hook, 5, [], name, 'dict', True, True, 'list',
                             fromlist, level])
            self.assertEqual(module.extra['calls'], want, label)
            self.assertEqual(module.extra['namespace'], [True] * 5, label)

    def test_whatever_import_returns_is_bound(self):
        setup = child('fake_shutil')
        post = child('report_fake_shutil', harness.case_value('ns'))
        module, oracle, mtree, otree = self.run_both(EMPTY_INPUT, setup=setup,
                                                     post=post)
        self.assertSameOutcome(module, oracle, mtree, otree)
        self.assertEqual(module.extra, {'fake': True})


def _versions_3x(minor):
    """The 3.x table for a build for 3.<minor>: the major and minor numbers
    are compared in full, so a minor number that shares the build's first
    digit, or has it followed by more digits, is a different version."""
    if minor >= 10:
        prefix, longer = '3.%d' % (minor // 10), '3.%d5' % minor
    else:
        prefix, longer = '3.%d' % (minor - 1), '3.%d0' % minor
    return [
        (prefix + '.0 (fake)', prefix),
        (longer + '.1 (fake)', longer),
        ('2.7.18 (fake)', '2.7'),
        ('4.%d.0 (fake)' % minor, '4.%d' % minor),
        ('3.%d.99 (fake)' % minor, None),
        ('3.%d (fake)' % minor, None),
        ('3.%d+' % minor, None),
    ]


def warning_text(module, message, interpreter):
    """What the interpreter writes for the module's warning: on 2.7 it is
    placed at the child's import statement; on 3.x it is what a run of
    reference_warning.py (a warning issued at stack level 1 by C code that
    the import machinery runs, as the module's version check does) writes
    on the same interpreter."""
    if not CHILD_PY3:
        return '%s:%d: RuntimeWarning: %s\n  import tarnwick\n' % (
            module.import_file, module.import_line, message)
    rc, stdout, stderr = harness.run_child(
        interpreter + [os.path.join(harness.HERE, 'reference_warning.py'),
                       message], harness.HERE)
    if rc or not stderr.startswith('<frozen importlib.'):
        raise AssertionError('reference warning failed: rc %r, %r'
                             % (rc, stderr))
    return stderr


class VersionCheckTest(JobTestCase):
    """The running version comes from an interposed Py_GetVersion."""

    # (reported version, text the warning names or None for no warning)
    VERSIONS = by_family([
        ('2.6.9 (fake)', '2.6'),
        ('3.7.1 (fake)', '3.7'),
        ('1.7.2 (fake)', '1.7'),
        ('2.7.99 (fake)', None),
        ('2.75 (fake)', None),      # only characters 0 and 2 are compared
        ('2-7 (fake)', None),
    ], _versions_3x(CHILD_VERSION[1]))
    BUILT = '%d.%d' % CHILD_VERSION

    def test_version_mismatch_warns_and_proceeds(self):
        for version, shown in self.VERSIONS:
            shim = harness.compile_shim(self.fresh('shim'), version)
            interpreter = harness.shim_interpreter(shim, version, self.base)
            if interpreter is None:
                self.skipTest('a preloaded Py_GetVersion takes no effect: the '
                              'interpreter holds its own, and it has no shared '
                              'library to embed')
            for flags in ((), ('-W', 'error')):
                label = '%s with flags %r' % (version, flags)
                module, tree = self.run_alone(
                    EMPTY_INPUT, env={'LD_PRELOAD': shim}, flags=flags,
                    interpreter=interpreter)
                made = {'out': ('dir',), 'out/JPEGImages': ('dir',),
                        'out/Annotations': ('dir',)}
                message = ("compiletime version %s of module 'tarnwick' "
                           "does not match runtime version %s"
                           % (self.BUILT, shown))
                if shown is None:
                    self.assertTrue(module.ok, '%s: %r' % (label, module))
                    self.assertEqual(module.stderr, '', label)
                    self.assertEqual(tree, made, label)
                elif not flags:
                    self.assertEqual(
                        module.stderr,
                        warning_text(module, message, interpreter), label)
                    self.assertTrue(module.ok, '%s: %r' % (label, module))
                    self.assertEqual(module.keys,
                                     FINAL_NAMES | INTERPRETER_NAMES, label)
                    self.assertEqual(tree, made, label)
                else:
                    self.assertFailedWith(module, 'RuntimeWarning', message,
                                          label)
                    self.assertFalse(module.report['in_modules'], label)
                    # Before the module existed: no namespace to report.
                    self.assertEqual(module.keys, set(), label)
                    self.assertEqual(module.exc['tb'][-1][0], harness.CHILD,
                                     label)
                    self.assertEqual(tree, {}, label)


if __name__ == '__main__':
    harness.main()
