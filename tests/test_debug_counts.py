"""On a debug interpreter (one built with Py_DEBUG, such as python3.14d): the
module is a debug build too, counting its own reference changes in the
interpreter's total, and the total grows per sample no more than the
script's does (sys.gettotalrefcount() across the import, compared with the
same run of tests/oracle_job.py).  Skipped, saying so, on a release
interpreter."""

import re
import subprocess
import unittest

import harness
from failures import sample_set
from harness import JobTestCase

# Setup and post of the runs: the interpreter's total just before the
# import and just after it, each after a collection, so that garbage the
# cycle collector has not reached yet (it runs when it will) counts in
# neither, and with the type attribute cache emptied, whose hold on names
# depends on their addresses.  So measured, a run's growth is the same in
# every run of it, busy machine or not (3.13d to 3.15d: the module's and the
# script's grow alike, 200 over the 100 samples), and the module may grow
# no more than the script: one reference kept per sample shows as 100.
BEFORE = harness.child_call('child_support', 'note_total_refcount', 'before')
AFTER = harness.child_call('child_support', 'note_total_refcount', 'after')


def child_is_debug():
    rc, stdout, stderr = harness.run_child(
        harness.probe_command('debug_build'),
        harness.HERE)
    return stdout.strip() == 'True'


@unittest.skipUnless(child_is_debug(), 'a release interpreter: it keeps no total '
                     'of references (sys.gettotalrefcount)')
class DebugCountsTest(JobTestCase):

    def test_module_uses_the_debug_counters(self):
        symbols = subprocess.check_output(['nm', '-D', '--undefined-only',
                                           harness.MODULE_FILE]).decode()
        self.assertTrue(re.search(r'RefTotal', symbols),
                        'the module imports no reference-total counter:\n' + symbols)

    def test_growth_per_sample_no_more_than_the_script(self):
        # Samples alike but for their names, so that what a sample costs the
        # interpreter's total is the same for each; the difference of two
        # sizes leaves out what the import costs once.
        growth = {}
        sizes = (10, 110)
        for count in sizes:
            layout = sample_set(*['s%04d' % k for k in range(count)])
            module, oracle, mtree, otree = self.run_both(layout, setup=BEFORE, post=AFTER)
            self.assertTrue(oracle.ok, 'precondition: the oracle: %r' % oracle)
            self.assertTrue(module.ok, module)
            self.assertTreesEqual(mtree, otree, '%d samples' % count)
            for result in (module, oracle):
                growth[result.oracle, count] = result.extra['after'] - result.extra['before']
        samples = sizes[1] - sizes[0]
        extra = dict((oracle, growth[oracle, sizes[1]] - growth[oracle, sizes[0]])
                     for oracle in (False, True))
        self.assertLessEqual(extra[False], extra[True],
                             'growth over %d more samples: module %d, script %d '
                             '(per sample %.2f against %.2f)'
                             % (samples, extra[False], extra[True],
                                float(extra[False]) / samples,
                                float(extra[True]) / samples))


if __name__ == '__main__':
    harness.main()
