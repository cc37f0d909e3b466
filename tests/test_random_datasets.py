"""Random datasets, module against oracle.

A seeded generator (datasets.Generator) lays out a few hundred small input
trees: entry names of many shapes (plain ids, dots, no suffix, other suffixes, spaces, escaped
and odd bytes, leading dots, long names), `name` elements at many depths
(at the root, inside objects and parts, nested in each other, with
children and tail text), labels in several scripts and cases (Latin, Greek,
Cyrillic, Turkish dotted and dotless i, German sharp s, CJK, characters
outside the basic plane, mixed case), missing text (`<name/>`, empty,
whitespace only) and, now and then, a missing image or annotation, a
folder in their place or malformed XML, so that some datasets fail.

Each dataset is converted once by the module, in a fresh interpreter, and
once by the oracle; the oracle runs of many datasets share one interpreter
(each in a fresh namespace).  Both must give the same output files byte for
byte, the same standard output, the same exception (type, message, errno,
file name, statement line and the library frames below the job) and the
same bound names and values; the input must stay unchanged and the module's
child must exit normally with nothing on its standard error.

Environment: ``TARNWICK_RANDOM_DATASETS`` (default 300) datasets are made
from ``TARNWICK_RANDOM_SEED`` (default 20460); ``TARNWICK_RANDOM_CASE``
runs the single dataset of that dataset seed (printed on failure).
The module and the children's interpreter as for the other tests (see
harness.py).
"""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

import harness
from datasets import Generator
from harness import (JOB_FILE, JOB_FUNCTION, Symlink, build_tree, run_job,
                     snapshot)

COUNT = int(os.environ.get('TARNWICK_RANDOM_DATASETS') or 300)
SEED = int(os.environ.get('TARNWICK_RANDOM_SEED') or 20460)
ONLY = os.environ.get('TARNWICK_RANDOM_CASE')
WORKERS = 4
BATCH = 25          # oracle runs per interpreter


def dataset_seed(seed, index):
    return seed * 1000003 + index


# ---------------------------------------------------------------------------
# Running

MODULE_POST = harness.child_call('child_support', 'report_bound',
                                harness.case_value('ns'))


def run_oracle_batch(folder, cases):
    """Run the oracle on ``cases`` in one interpreter; fills case.oracle."""
    jobs_path = os.path.join(folder, 'jobs.json')
    report_path = os.path.join(folder, 'results.json')
    with open(jobs_path, 'w') as handle:
        json.dump([[c.in_dir, c.out_dir, c.oracle_stdout] for c in cases], handle)
    rc, stdout, stderr = harness.run_child(
        [harness.PYTHON, os.path.join(harness.HERE, 'oracle_batch.py'),
         jobs_path, report_path], folder)
    if rc != 0 or not os.path.exists(report_path):
        raise AssertionError(harness.child_failure(
            'oracle batch child', rc, stdout, stderr,
            case=', '.join(c.replay() for c in cases)))
    with open(report_path) as handle:
        results = json.load(handle)
    for case, result in zip(cases, results):
        with open(case.oracle_stdout, 'rb') as handle:
            result['stdout'] = harness.decoded(handle.read())
        case.oracle = result
        case.oracle_out = snapshot(case.out_dir) if os.path.lexists(
            case.out_dir) else None
        case.oracle_in = snapshot(case.in_dir)


class Case(object):
    """One dataset: where it lives and what each side did with it."""

    def __init__(self, index, seed, folder):
        self.index, self.seed = index, seed
        self.tree, self.out_tree = Generator(seed).dataset()
        self.in_dir = os.path.join(folder, 'in')
        self.out_dir = os.path.join(folder, 'out')
        self.oracle_stdout = os.path.join(folder, 'oracle-stdout')
        build_tree(self.in_dir, self.tree)
        self.before = snapshot(self.in_dir)
        self.lay_out()

    def lay_out(self):
        if os.path.lexists(self.out_dir):
            harness.remove(self.out_dir)
        if self.out_tree is not None:
            build_tree(self.out_dir, self.out_tree)

    def run_module(self):
        self.lay_out()
        self.crash = None
        try:
            self.module = run_job([self.in_dir, self.out_dir],
                                  post=MODULE_POST)
        except AssertionError as error:     # no report: the child died
            self.crash = str(error)
        self.module_out = (snapshot(self.out_dir)
                           if os.path.lexists(self.out_dir) else None)
        self.module_in = snapshot(self.in_dir)
        return self

    def replay(self):
        return ('dataset %d of seed %d: dataset seed %d (replay with '
                'TARNWICK_RANDOM_CASE=%d)' % (self.index, SEED, self.seed,
                                              self.seed))


def check_case(test, case, ran):
    """The row of one dataset: the module did what the oracle did."""
    test.assertEqual(differences(case), [], 'module against oracle: '
                     + case.replay())


def differences(case):
    """How the module's run of ``case`` differs from the oracle's."""
    if case.crash:
        return ['module child: %s' % case.crash[-3000:]]
    module, oracle = case.module, case.oracle
    found = []
    if module.rc != 0 or module.stderr:
        found.append('module child: %s, stderr %r' % (
            harness.exit_status(module.rc), module.stderr[-2000:]))
    if case.module_in != case.before or case.oracle_in != case.before:
        found.append('the input changed')
    if module.ok != oracle['ok']:
        found.append('module %s, oracle %s' % (
            'succeeded' if module.ok else 'raised %r' % (module.exc_pair(),),
            'succeeded' if oracle['ok'] else 'raised %r at line %r' % (
                (oracle['exc']['type'], oracle['exc']['message']),
                oracle['exc']['line'])))
    elif not oracle['ok']:
        want, got = oracle['exc'], module.exc
        for key in ('type', 'message', 'errno', 'filename'):
            if got[key] != want[key]:
                found.append('exception %s: module %r, oracle %r'
                             % (key, got[key], want[key]))
        frames = [entry for entry in got['tb'] if entry[0] == JOB_FILE]
        if frames != [[JOB_FILE, want['line'], JOB_FUNCTION]]:
            found.append('job frames %r, oracle line %r' % (frames, want['line']))
        below = harness.frames_below(got['tb'], JOB_FILE)
        if below != harness.frames_below(want['tb'], harness.ORACLE):
            found.append('library frames below the job differ: module %r, '
                         'oracle %r' % (below, harness.frames_below(
                             want['tb'], harness.ORACLE)))
    if module.stdout != oracle['stdout']:
        found.append('stdout: module %r, oracle %r' % (module.stdout[:500],
                                                      oracle['stdout'][:500]))
    if case.module_out != case.oracle_out:
        found.append(harness.tree_difference(case.module_out, case.oracle_out,
                                             limit=30))
    if module.extra.get('bound') != oracle['bound']:
        got, want = module.extra.get('bound') or {}, oracle['bound']
        found.append('bound names: %r' % dict(
            (key, (got.get(key), want.get(key))) for key in set(got) | set(want)
            if got.get(key) != want.get(key)))
    return found


class RandomDatasetTest(unittest.TestCase):

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix='tarnwick-random-')
        self.addCleanup(shutil.rmtree, self.base, True)

    def test_random_datasets_match_the_oracle(self):
        started = time.time()
        if ONLY:
            seeds = [(0, int(ONLY))]
        else:
            seeds = [(k, dataset_seed(SEED, k)) for k in range(COUNT)]
        cases = [Case(k, seed, os.path.join(self.base, str(k)))
                 for k, seed in seeds]
        batches = [cases[k:k + BATCH] for k in range(0, len(cases), BATCH)]
        folders = dict((id(batch), tempfile.mkdtemp(dir=self.base))
                       for batch in batches)
        harness.pool_map(
            lambda batch: run_oracle_batch(folders[id(batch)], batch), batches)
        harness.run_rows(self, cases, Case.run_module, check_case,
                         name=Case.replay)
        outcomes = {}
        for case in cases:
            key = ('ok' if case.oracle['ok'] else
                   'line %s' % case.oracle['exc']['line'])
            outcomes[key] = outcomes.get(key, 0) + 1
        sys.stderr.write('\n%d random datasets of seed %d in %.1f s: %s\n' % (
            len(cases), SEED, time.time() - started,
            ', '.join('%s %d' % item for item in sorted(outcomes.items()))))
        if len(cases) >= 100:
            # The generator still reaches success and both per-sample
            # failures, at the parse and at the image copy.
            for key in ('ok', 'line 29', 'line 41'):
                self.assertIn(key, outcomes, 'seed %d: %r' % (SEED, outcomes))
            self.assertGreater(outcomes['ok'], len(cases) // 2,
                               'seed %d: %r' % (SEED, outcomes))


if __name__ == '__main__':
    harness.main()
