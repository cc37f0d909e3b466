"""The assertions of a test case that compares the module with the oracle
(mixed into job_case.JobTestCase)."""

from .job_names import expected_dunders, expected_extra_refs
from .trees import tree_difference


class JobAssertions(object):

    def assertTreesEqual(self, got, want, msg=''):
        if got == want:
            return
        if got is None or want is None:
            self.fail('%s: output root %s' % (
                msg, 'missing' if got is None else 'unexpectedly present'))
        self.fail('%s: %s' % (msg, tree_difference(got, want)))

    def assertSameOutcome(self, module, oracle, mtree, otree, msg='',
                          module_exc=None):
        """Module and oracle did the same: output, stdout, exception, names.

        ``module_exc`` gives the module's own (type, message) where it
        differs from the interpreter's wording by design.
        """
        self.assertEqual(module.stderr, '', '%s: module stderr: %s'
                         % (msg, module.stderr))
        self.assertEqual(module.ok, oracle.ok, '%s: %r vs %r'
                         % (msg, module, oracle))
        if not oracle.ok:
            want = module_exc or oracle.exc_pair()
            self.assertEqual(module.exc_pair(), tuple(want), msg)
            # The module's own message still comes with the interpreter's
            # exception.
            self.assertEqual(module.exc['type'], oracle.exc['type'], msg)
            self.assertEqual(
                (module.exc['errno'], module.exc['filename']),
                (oracle.exc['errno'], oracle.exc['filename']), msg)
        self.assertEqual(module.stdout, oracle.stdout, msg + ': stdout')
        self.assertTreesEqual(mtree, otree, msg)
        self.assertEqual(module.job_names, oracle.job_names,
                         msg + ': bound names')
        self.assertEqual(module.fp, oracle.fp, msg + ': bound values')
        self.assertEqual(module.extra, oracle.extra, msg + ': reported extras')
        self.assertEqual(module.keys - module.job_names,
                         expected_dunders(module.ok), msg + ': dunder names')
        self.assertEqual(module.report['extra_refs'],
                         expected_extra_refs(module.ok),
                         msg + ': module references beyond the module table')

    def assertFailedWith(self, result, exc_type, message=None, msg=''):
        self.assertFalse(result.ok, '%s: import succeeded: %r' % (msg, result))
        self.assertEqual(result.exc['type'], exc_type, '%s: %r' % (msg, result))
        if message is not None:
            self.assertEqual(result.exc['message'], message, msg)
