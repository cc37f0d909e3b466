"""Allocation failure swept over the import of a one-sample job
(tests/allocation_child.py): at every start from the step's first
allocation to one past its last, the import ends in an exception, or in
success with the script's whole output (standard output, output root and
the names bound, as tests/oracle_job.py gives them on the same
interpreter).  Never by a signal (a crash, an assertion's abort, the hang
guard's alarm), never in a success with output missing or different.  A
failed run leaves no more than the script's success: no entry the script
does not make, a file cut short at most (the library writes in order),
standard output a beginning of the script's.

3.x sweeps the create step (the entry) and the execution step (the job)
each on its own; 2.7, which has no _testcapi.set_nomemory, its single-phase
import, which runs the job inside the entry, through the library of
tests/nomemory_preload.c (TARNWICK_NOMEMORY_LIBRARY, preloaded after
TARNWICK_PRELOAD).  Each start is a child forked from one prepared
interpreter, with ElementTree's Python classes on 3.x as on 2.7.

The interpreter's own faults are not the module's: the refusal is bounded
(REFUSALS), which ends the interpreter's spin under MemoryError, and on 3.x
the script is swept the same way first, so that a crash of the module's run
inside the library, at a place where the script's run crashes too, passes
as the interpreter's.  The number of runs of each step, and what passed so,
go to standard error.
"""

import json
import os
import re
import signal
import sys
import time
import unittest

import harness
from failures import PYTHON_ELEMENT, sample_set
from harness import (CHILD_PY3, CHILD_VERSION, HERE, ORACLE, PYTHON, JobTestCase,
                     build_tree, first_difference, run_child,
                     run_job, short, snapshot, tree_difference)

CHILD = os.path.join(HERE, 'allocation_child.py')
LIBRARY = os.environ.get('TARNWICK_NOMEMORY_LIBRARY')

# Refused allocations from a start on: a failing run ends the refusal in
# its handler long before; the bound ends the interpreter's own spin
# (3.11 on: unwinding to a handler allocates the saved instruction offset,
# an int above the small ones, and on failure starts unwinding again).
REFUSALS = 100000
# The alarm of each child: a run takes well under a second, sanitized or
# on a debug interpreter.  Only a hung child meets it.
HANG_LIMIT = 60
# Hung children after which a step begins no further start: the build is
# broken, and each could take the limit.
MAX_HANGS = 3
LAST_START = 200000
# The prepared interpreter's own bound: hung children at most, in turn.
SWEEP_TIMEOUT = HANG_LIMIT * (MAX_HANGS + 1) + 300
# The sample's name has capitals, so that the lowercasing shows.
LAYOUT = sample_set('a')
EXPECTED = 'an exception, or success with the script\'s whole output'
INTERPRETER = 'Python %s (%s)' % ('.'.join(map(str, CHILD_VERSION)), PYTHON)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return 'signal %d' % number


def read(path, mode='r'):
    if not os.path.exists(path):
        return None
    with open(path, mode) as handle:
        return handle.read()


def tail(text, lines=15):
    found = (text or '').splitlines()[-lines:]
    return ''.join('    | %s\n' % line for line in found) or '    (empty)\n'


# faulthandler's innermost frame of a crashed child (3.x).
FRAME = re.compile(r'^  File "(.*)", line (\d+) in (.*)$')


def library_site(stderr):
    """Where a crashed 3.x child was, when that was the library's own code
    (not the import system's, the script's or this test's child): (file,
    line, function) of faulthandler's innermost frame, or None."""
    lines = (stderr or '').splitlines()
    for index, line in enumerate(lines):
        if line.endswith('(most recent call first):'):
            found = FRAME.match(lines[index + 1]) if index + 1 < len(lines) else None
            if not found:
                return None
            path = found.group(1)
            if path.startswith('<') or path in (CHILD, ORACLE):
                return None
            return (path, int(found.group(2)), found.group(3))
    return None


def site_text(site):
    return '%s:%d in %s' % (os.path.basename(site[1][0]), site[1][1], site[1][2])


def crash_sites(found):
    """The library sites at which runs of a sweep crashed: (signal, site)
    for each."""
    sites = set()
    for run in found['runs']:
        if run['signal'] and run['signal'] != signal.SIGALRM:
            site = library_site(read(os.path.join(found['scratch'],
                                                  '%d.err' % run['start'])))
            if site:
                sites.add((run['signal'], site))
    return sites


def starts_text(starts):
    """Starts as ranges: 3-7, 9."""
    ranges = []
    for start in sorted(starts):
        if ranges and ranges[-1][1] == start - 1:
            ranges[-1][1] = start
        else:
            ranges.append([start, start])
    return ', '.join('%d' % a if a == b else '%d-%d' % (a, b) for a, b in ranges)


def tree_of(root):
    """The entries below ``root`` (an empty tree when there is no root)."""
    return snapshot(root) if os.path.lexists(root) else {}


def beyond(tree, success):
    """What a failed run's tree holds beyond the script's success: entries
    the script does not make, files that are not a beginning of the
    script's."""
    problems = []
    for key in sorted(tree):
        got, want = tree[key], success.get(key)
        if want is None:
            problems.append('%s: %s, which the script does not make'
                            % (key, short(got)))
        elif got[0] == want[0] == 'file':
            if not want[1].startswith(got[1]):
                problems.append('%s: not a beginning of the script\'s file: %s'
                                % (key, first_difference(got[1], want[1])))
        elif got != want:
            problems.append('%s: %s, the script makes %s'
                            % (key, short(got), short(want)))
    return problems


class Script(object):
    """The script's run of the job: its standard output, output root and
    the names it binds."""

    def __init__(self, result, tree):
        self.stdout = result.stdout
        self.tree = tree
        self.names = sorted(result.job_names)


class AllocationFailureTest(JobTestCase):

    def setUp(self):
        super(AllocationFailureTest, self).setUp()
        self.in_dir = self.path('in')
        build_tree(self.in_dir, LAYOUT)
        work = self.fresh('script')
        result = run_job([self.in_dir, os.path.join(work, 'out')],
                         setup=PYTHON_ELEMENT, oracle=True, cwd=work)
        self.assertTrue(result.ok, 'precondition: the script: %r' % result)
        self.script = Script(result, tree_of(os.path.join(work, 'out')))

    def sweep(self, step):
        """allocation_child.py's sweep of ``step``: its report."""
        scratch = self.fresh('sweep-' + step)
        report = self.path('report-%s.json' % step)
        config = self.path('config-%s.json' % step)
        with open(config, 'w') as handle:
            json.dump({'step': step, 'in_dir': self.in_dir, 'scratch': scratch,
                       'workers': harness.WORKERS, 'limit': HANG_LIMIT,
                       'max_hangs': MAX_HANGS, 'last_start': LAST_START,
                       'refusals': REFUSALS, 'library': LIBRARY,
                       'report': report}, handle)
        env = {'PYTHONHASHSEED': '0'}
        if not CHILD_PY3:
            env['LD_PRELOAD'] = LIBRARY
        began = time.time()
        rc, stdout, stderr = run_child([PYTHON, CHILD, config], scratch, env,
                                       timeout=SWEEP_TIMEOUT)
        seconds = time.time() - began
        found = read(report)
        if rc != 0 or found is None:
            self.fail(harness.child_failure('the sweep of the %s step' % step,
                                            rc, stdout, stderr))
        found = json.loads(found)
        found['scratch'] = scratch
        found['seconds'] = seconds
        return found

    def verdict(self, step, run, scratch, excused):
        """(what went wrong, details) for one run, or None when it did what
        it must; a crash at one of the ``excused`` sites (see crash_sites) is
        noted there by its start and passes."""
        files = os.path.join(scratch, str(run['start']))
        stderr = read(files + '.err')
        if run['signal'] and run['signal'] != signal.SIGALRM:
            site = library_site(stderr)
            if (run['signal'], site) in excused:
                excused[run['signal'], site].append(run['start'])
                return None
        if run['signal']:
            if run['signal'] == signal.SIGALRM:
                kind = ('hung: ended by the guard\'s alarm after %d s (SIGALRM)'
                        % HANG_LIMIT)
            else:
                kind = 'killed by %s (signal %d)' % (signal_name(run['signal']),
                                                     run['signal'])
            return kind, 'stderr (end):\n' + tail(stderr)
        if run['exit'] != 0:
            return ('exited with status %d' % run['exit'],
                    'stderr (end):\n' + tail(stderr))
        outcome = run['outcome']
        if outcome is None:
            return 'exited without its outcome', 'stderr (end):\n' + tail(stderr)
        stdout = read(files + '.out', 'rb').decode('utf-8', 'surrogateescape')
        tree = tree_of(files + '-out')
        script = self.script
        if outcome['ok']:
            differences = []
            if stdout != script.stdout:
                differences.append('stdout %r, the script\'s %r'
                                   % (stdout, script.stdout))
            if tree != script.tree:
                differences.append(tree_difference(tree, script.tree))
            if outcome['names'] != script.names:
                differences.append('names bound %r, the script\'s %r'
                                   % (outcome['names'], script.names))
            if differences:
                return 'success with output missing or different', '\n'.join(differences)
            return None
        if step == 'create' and outcome['step'] == 'exec':
            return ('the create step succeeded and then the job, with no '
                    'allocation refused, failed',
                    '%s: %s' % (outcome['type'], outcome['message']))
        problems = []
        if not script.stdout.startswith(stdout):
            problems.append('stdout %r, not a beginning of the script\'s %r'
                            % (stdout, script.stdout))
        problems.extend(beyond(tree, script.tree))
        if step == 'import' and outcome['in_modules']:
            problems.append('the module is in sys.modules after the failed import')
        if problems:
            return ('failed with %s, leaving more than the script\'s success'
                    % outcome['type'], '\n'.join(problems))
        return None

    def check_step(self, step, excused_sites=()):
        """The sweep of ``step``, a row for each stretch of starts that went
        wrong alike; crashes at ``excused_sites`` pass."""
        found = self.sweep(step)
        excused = dict((site, []) for site in excused_sites)
        self.assertTrue(found['refusal_works'],
                        '%s: an armed refusal did not fail an allocation' % INTERPRETER)
        runs = found['runs']
        first_success = next((run['start'] for run in runs
                              if run['exit'] == 0 and run['outcome']
                              and run['outcome']['ok']), None)
        sys.stderr.write('%s, %s step: %s runs (%d begun), %.1f s\n'
                         % (INTERPRETER, step,
                            'no success in' if first_success is None
                            else first_success + 1, len(runs), found['seconds']))
        with self.subTest(step=step, starts='all'):
            if first_success is None:
                self.fail('%s, %s step: no start up to %d succeeded (%s)'
                          % (INTERPRETER, step, found['next_start'] - 1,
                             '%d children hung' % found['hangs']
                             if found['hangs'] >= MAX_HANGS
                             else 'the last start'))
        # Consecutive starts that went wrong alike are one row.
        groups = []
        for run in runs:
            verdict = self.verdict(step, run, found['scratch'], excused)
            if verdict is None:
                continue
            if groups and groups[-1][0] == verdict[0] and groups[-1][2] == run['start'] - 1:
                groups[-1][2] = run['start']
                continue
            groups.append([verdict[0], run['start'], run['start'], verdict[1]])
        for site, starts in sorted(excused.items()):
            if starts:
                sys.stderr.write('  passed as the interpreter\'s own: starts %s killed by %s at %s, '
                                 'where the script crashes too\n'
                                 % (starts_text(starts), signal_name(site[0]), site_text(site)))
        for kind, first, last, details in groups:
            starts = '%d' % first if first == last else '%d-%d' % (first, last)
            with self.subTest(step=step, starts=starts):
                self.fail('%s, %s step, start%s %s (%d run%s): %s\n'
                          '  expected: %s\n  start %d: %s'
                          % (INTERPRETER, step, '' if first == last else 's',
                             starts, last - first + 1, '' if first == last else 's',
                             kind, EXPECTED, first, details))

    @unittest.skipUnless(CHILD_PY3, '2.7 has one step: test_import')
    def test_create_step(self):
        self.check_step('create')

    @unittest.skipUnless(CHILD_PY3, '2.7 has one step: test_import')
    def test_exec_step(self):
        # The script swept the same way first: where it crashes inside the
        # library, the interpreter crashes (its extension modules release
        # objects they have half made), and a crash of the module's run at
        # the same place is the interpreter's too.
        script = self.sweep('script')
        sites = crash_sites(script)
        sys.stderr.write('%s, the script in place of the execution step: %d runs begun; '
                         'crashes in the library: %s\n'
                         % (INTERPRETER, len(script['runs']),
                            ', '.join('%s at %s' % (signal_name(site[0]), site_text(site))
                                      for site in sorted(sites)) or 'none'))
        self.check_step('exec', sites)

    @unittest.skipIf(CHILD_PY3, '3.x sweeps its two steps on their own')
    def test_import(self):
        self.assertTrue(LIBRARY and os.path.isfile(LIBRARY),
                        'no library to refuse allocations on 2.7: TARNWICK_NOMEMORY_LIBRARY=%r '
                        '(tests/CMakeLists.txt builds it for the 2.7 variants)' % (LIBRARY,))
        self.check_step('import')


if __name__ == '__main__':
    harness.main()
