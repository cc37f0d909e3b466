"""Every operation the job's statements make, compared with the script's.

The objects the statements get from the modules they import reach them
wrapped (fault_points.py), so that each operation on them is noted: the
module must make the script's operations, with the same arguments, in the
same order.  Then each operation in turn is made to fail, once per run: the
module must fail as the script does, at the script's line, and at an
implementation position of its own for each failure point of the statement
(POINTS below), the same in every sample.  So is each read of a job
variable that an operation can make fail: the variable is taken out of the
namespace at the operation before the read.
"""

import os
import re
import shutil
import tempfile
import unittest

import constants
import harness
from harness import build_tree, dataset
from job_lines import LINE, STATEMENTS

# Two samples, so that every step of the second repeats one of the first;
# one element without text, whose lowercasing is skipped.
XML = ('<annotation><object><name>Dog</name></object><object><name/></object>'
       '<object><name>CAT</name></object></annotation>')
LAYOUT = dataset({'a.xml': XML, 'b.xml': XML}, {'a.jpg': 'A', 'b.jpg': 'B'})

POST = harness.child_call('fault_points', 'stop_and_report')


def setup(fail_at, rebind_at, drop):
    """The settings module showing positions, then fault_points.start."""
    return (harness.child_call('child_support', 'install', True)
            + harness.child_call('fault_points', 'start', fail_at, rebind_at,
                                 *drop))


SHOWN = re.compile(constants.SHOWN_NAME)
WORKERS = 8

# The failure points of each statement, in order: the operations on wrapped
# objects each one covers, as a pattern over their kinds.  An attribute
# chain is one point; so are unpacking (its iteration) and 2.7's print
# statement (its writes and soft-space updates).
CHAIN = '(?:getattr )+'
POINTS = {
    LINE.ImportOs: ['import '],
    LINE.ImportSys: ['import '],
    LINE.ImportShutil: ['import '],
    LINE.ImportEtree: ['import ', 'getattr '],
    LINE.ImportElementTree: ['import ', 'getattr '],
    LINE.InDir: ['getattr ', 'getitem '],
    LINE.OutDir: ['getattr ', 'getitem '],
    LINE.TestOutDir: [CHAIN, 'call ', 'truth '],
    LINE.MakeOutDir: [CHAIN, 'call '],
    LINE.JpgInDir: [CHAIN, 'call '],
    LINE.XmlInDir: [CHAIN, 'call '],
    LINE.JpgOutDir: [CHAIN, 'call '],
    LINE.XmlOutDir: [CHAIN, 'call '],
    LINE.TestJpgOutDir: [CHAIN, 'call ', 'truth '],
    LINE.MakeJpgOutDir: [CHAIN, 'call '],
    LINE.TestXmlOutDir: [CHAIN, 'call ', 'truth '],
    LINE.MakeXmlOutDir: [CHAIN, 'call '],
    LINE.ListNames: [CHAIN, 'call '],
    LINE.CountNames: ['len '],
    LINE.ForEachPosition: ['call ', 'iter ', 'next '],
    LINE.SplitName: [CHAIN, 'getitem ', 'call ', 'iter (?:next )*'],
    LINE.XmlInFile: [CHAIN, 'add ', 'call '],
    LINE.Parse: [CHAIN, 'call '],
    LINE.GetRoot: [CHAIN, 'call '],
    LINE.ForEachName: [CHAIN, 'call ', 'iter ', 'next '],
    LINE.TestText: [CHAIN],
    LINE.LowerText: [CHAIN, 'call ', 'setattr '],
    LINE.XmlOutFile: [CHAIN, 'add ', 'call '],
    LINE.Write: [CHAIN, 'call '],
    LINE.JpgInFile: [CHAIN, 'add ', 'call '],
    LINE.JpgOutFile: [CHAIN, 'add ', 'call '],
    LINE.CopyImage: [CHAIN, 'call '],
    LINE.PrintProgress: ['format ', '(?:getattr |setattr |call )+'],
}


def point_of_each(ops):
    """For each operation, its failure point (line, index in the line's
    POINTS), from the script's record of lines; None where none matches."""
    points = [None] * len(ops)
    start = 0
    while start < len(ops):
        line = ops[start][2]
        end = start
        while end < len(ops) and ops[end][2] == line:
            end += 1
        kinds = ''.join(op[0] + ' ' for op in ops[start:end])
        pattern = '^%s$' % ''.join('(%s)?' % p for p in POINTS.get(line, ()))
        match = re.match(pattern, kinds) if line in POINTS else None
        if match:
            offsets = [len(''.join(op[0] + ' ' for op in ops[start:k]))
                       for k in range(start, end)]
            for k, offset in zip(range(start, end), offsets):
                for group in range(1, len(POINTS[line]) + 1):
                    if match.start(group) <= offset < match.end(group):
                        points[k] = (line, group - 1)
        start = end
    return points


def run(fail_at, oracle, rebind_at=0, drop=(0, None)):
    work = tempfile.mkdtemp(prefix='tarnwick-ops-')
    try:
        build_tree(os.path.join(work, 'in'), LAYOUT)
        return harness.run_job(['in', 'out'], setup=setup(fail_at, rebind_at, drop),
                               post=POST, oracle=oracle, cwd=work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def outcome(result, message=False):
    """What the row compares: success, or the exception and the line; the
    message where the failure is the one made (elsewhere the module may
    word its own) or ``message`` asks for it."""
    if result.ok:
        return ('ok',)
    line = result.line if result.oracle else result.job_line()
    if not message and result.exc['type'] != 'Injected':
        return (result.exc['type'], None, line)
    return (result.exc['type'], result.exc['message'], line)


# Job variables, from the statements: what they bind (the imports
# included), and which of those each statement reads.
STRING = re.compile(r'"[^"]*"')
TARGET = re.compile(r'(?:for (?P<loop>\w+) in |(?P<plain>\w+(?:, \w+)*) = )')


def bound_and_read(text):
    """The names a statement binds and the names it reads."""
    if text.startswith(('import ', 'from ')):
        return [text.split()[-1]], []
    body = STRING.sub('""', text)
    match = TARGET.match(body)
    bound = []
    if match:
        bound = re.findall(r'\w+', match.group('loop') or match.group('plain'))
        body = body[match.end():]
    return bound, re.findall(r'(?<![.\w])[A-Za-z_]\w*', body)


VARIABLES = set(name for text in STATEMENTS.values()
                for name in bound_and_read(text)[0])
READS = dict((line, sorted(set(bound_and_read(text)[1]) & VARIABLES))
             for line, text in STATEMENTS.items())


def read_candidates(ops):
    """(operation, variable) pairs: at each operation, each variable its
    statement reads and, at a statement's last one, those the next reads."""
    pairs = []
    for k, op in enumerate(ops, 1):
        names = set(READS.get(op[2], ()))
        if k < len(ops) and ops[k][2] != op[2]:
            names |= set(READS.get(ops[k][2], ()))
        pairs.extend((k, name) for name in sorted(names))
    return pairs


def read_point(ops, script, name):
    """The read that failed in ``script`` (a run that took ``name`` out):
    (line, operations of its statement before it, name, sample), or None
    where the run failed otherwise."""
    if (script.ok or script.exc['type'] != 'NameError'
            or "'%s'" % name not in script.exc['message']):
        return None
    done = len(script.extra['ops'])
    before = 0
    while before < done and ops[done - 1 - before][2] == script.line:
        before += 1
    sample = sum(1 for op in ops[:done] if op[2] == LINE.ForEachPosition
                 and op[0] == 'next')
    return (script.line, before, name, sample)


def point_name(point):
    """A failure point as the messages name it: (line, index in POINTS) or
    (line, operations before it, variable) of a read."""
    if len(point) == 2:
        return 'line %d: %s' % (point[0], POINTS[point[0]][point[1]].strip())
    return 'line %d: read of %s after %d of its operations' % (
        point[0], point[2], point[1])


def describe_read(point):
    line, before, name, sample = point
    return 'read of %s at line %d after %d of its operations (sample %d)' % (
        name, line, before, sample)


def shown_position(result):
    for entry in (result.exc or {}).get('tb', ()):
        if entry[0] == harness.JOB_FILE:
            match = SHOWN.match(entry[2])
            return int(match.group(1)) if match else None
    return None


class OperationsTest(harness.JobTestCase):

    @classmethod
    def setUpClass(cls):
        harness.module_present()
        cls.script = run(0, True)
        cls.module = run(0, False)

    def test_the_scripts_operations_in_its_order(self):
        self.assertTrue(self.script.ok, self.script)
        self.assertTrue(self.module.ok, self.module)
        want = [tuple(op[:2]) for op in self.script.extra['ops']]
        got = [tuple(op[:2]) for op in self.module.extra['ops']]
        for index, (expected, actual) in enumerate(zip(want, got)):
            self.assertEqual(
                actual, expected, 'operation %d (line %s): module %r, script %r'
                % (index + 1, self.script.extra['ops'][index][2], actual, expected))
        self.assertEqual(len(got), len(want), 'operations: module %d, script %d'
                         % (len(got), len(want)))

    def test_every_operation_described(self):
        ops = self.script.extra['ops']
        missing = [(k + 1, op) for k, op in enumerate(ops)
                   if point_of_each(ops)[k] is None]
        self.assertEqual(missing, [], 'operations no failure point covers')

    def rows(self):
        """The script's operations, numbered from 1: (number, kind, detail, line)."""
        return [(k + 1,) + tuple(op) for k, op in enumerate(self.script.extra['ops'])]

    def run_rows(self, run_pair, check):
        """For each operation a run of the script and one of the module,
        compared by ``check(script, module, row)``, one subtest a row."""
        harness.run_rows(self, self.rows(), run_pair,
                         lambda test, row, pair: check(pair[0], pair[1], row),
                         workers=WORKERS,
                         name=lambda row: 'operation %d at line %s: %s(%s)'
                         % (row[0], row[3], row[1], row[2]))

    def test_each_operation_failing(self):
        """Each operation, and each read of a job variable, made to fail in
        turn: the module fails as the script does, each failure point at a
        position of its own, the same in every sample."""
        ops = self.script.extra['ops']
        points = point_of_each(ops)
        positions = {}

        def note(point, row_name, module):
            position = shown_position(module)
            self.assertIsNotNone(position, module)
            positions.setdefault(point, {})[row_name] = position

        def check(script, module, row):
            k, _, _, line = row
            self.assertEqual(outcome(module), outcome(script),
                             'module (actual) against script (expected)')
            injected = (not script.ok and script.exc['type'] == 'Injected'
                        and script.exc['message'].startswith('operation %d:' % k))
            if injected:
                self.assertEqual(script.line, line, script)
                note(points[k - 1], 'operation %d' % k, module)
        self.run_rows(lambda row: (run(row[0], True), run(row[0], False)), check)

        reads = self.read_failures()

        def check_read(test, row, module):
            script, drop = reads[row]
            self.assertEqual(outcome(module, True), outcome(script, True),
                             'module (actual) against script (expected)')
            # The same read in every sample is one failure point.
            note(row[:3], 'variable %s dropped at operation %d' % (row[2], drop[0]),
                 module)
        harness.run_rows(self, sorted(reads),
                         lambda row: run(0, False, drop=reads[row][1]),
                         check_read, workers=WORKERS, name=describe_read)
        # One position for each failure point, the same in every sample,
        # and no position shared by two points.
        owners = {}
        for point, found in sorted(positions.items(), key=repr):
            with self.subTest(point=point_name(point)):
                self.assertEqual(len(set(found.values())), 1,
                                 'positions by row: %r' % (found,))
            for position in found.values():
                owners.setdefault(position, set()).add(point_name(point))
        shared = dict((p, sorted(o)) for p, o in owners.items() if len(o) > 1)
        self.assertEqual(shared, {}, 'positions shared by failure points')

    def read_failures(self):
        """Each read of a job variable that an operation can make fail (the
        variable taken out of the namespace at the operation before it), as
        the script shows it: {(line, ops of the statement before it,
        variable, sample): (script's run, (operation, variable))}.  A read
        right after its variable's binding has no operation before it."""
        ops = self.script.extra['ops']
        candidates = read_candidates(ops)
        runs = harness.pool_map(lambda drop: run(0, True, drop=drop),
                                candidates, workers=WORKERS)
        found = {}
        for drop, script in zip(candidates, runs):
            point = read_point(ops, script, drop[1])
            if point is not None:
                found.setdefault(point, (script, drop))
        return found

    def test_nothing_held_past_its_statement(self):
        """At each operation every job variable holding a wrapped object is
        rebound: what stays alive is what the running statement holds, and
        the module holds nothing the script has let go of."""
        def alive(result):
            return set(tuple(s) for s in result.extra['alive'])

        def check(script, module, row):
            self.assertEqual(outcome(module), outcome(script),
                             'module (actual) against script (expected)')
            held = sorted(alive(module) - alive(script))
            self.assertEqual(held, [], 'alive in the module only (made by operation, '
                             'its n-th object): %r; alive in the script: %r'
                             % (held, sorted(alive(script))))
        self.run_rows(lambda row: (run(0, True, row[0]), run(0, False, row[0])), check)


class LineTableTest(unittest.TestCase):

    def test_each_line_is_the_scripts(self):
        with open(harness.ORACLE) as handle:
            script = handle.read().splitlines()
        for number, text in sorted(STATEMENTS.items()):
            with self.subTest(line=number):
                self.assertEqual(text, script[number - 1].strip())


if __name__ == '__main__':
    harness.main()
