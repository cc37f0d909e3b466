"""The launcher's runs and checks near the recursion limit, and the bytecode
caches they write, against the serial run and the interpreter itself.

TARNWICK_LAUNCHER is the build's launcher, run by the interpreter its first
line names (the build's).

- depth: the serial run finds, by bisection, the least depth of nesting
  at which an annotation stops the job (its walk over the names on 2.7,
  its write of the tree on 2.7 and 3.x); at depths around it, `--check`,
  `--check --jobs 2` and `--jobs 2` must give the serial run's outcome:
  the status, the RecursionError line (2.7: RuntimeError), the check's
  "would finish" or "would stop", and the tree of a run that finishes.
- bytecode: with PYTHONPYCACHEPREFIX a fresh folder (3.8+) and a folder
  of uncached copies of standard modules first on PYTHONPATH (the caches
  land beside them on 2.7), `--check` leaves both as the interpreter's own
  start-up leaves them, and a run writes what `python -c 'import tarnwick'`
  writes, with -B and PYTHONDONTWRITEBYTECODE as given.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from support.rows import Row, run_rows
from support.samples import depth_dataset
from support.trees import snapshot

LAUNCHER = os.environ.get('TARNWICK_LAUNCHER')
HERE = os.path.dirname(os.path.abspath(__file__))
JOINER = os.path.join(os.path.dirname(HERE), 'cmake', 'join_launcher.py')
SOURCE = os.path.join(os.path.dirname(HERE), 'launcher')
# Not a timing: how long a child may take before the row calls it hung.
HUNG_AFTER = 300
JPG = b'\xff\xd8\xff\xe0 not really an image\xff\xd9'
# The line a stopped run prints after the traceback.
STOPPED = 'tarnwick: stopped at '
RECURSION = re.compile(r'(RecursionError|RuntimeError): maximum recursion depth exceeded')
# Depths either side of the least one at which the serial run stops.
AROUND = range(-3, 4)


def interpreter():
    """The interpreter of the launcher's first line."""
    with open(LAUNCHER, 'rb') as handle:
        first = handle.readline().decode()
    return first[2:].split()[0]


def run(command, cwd, env=None):
    """(status, stdout, stderr) of command in cwd, the environment os's with
    env on top (a None value taken out)."""
    full = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    try:
        process = subprocess.run(command, cwd=cwd, env=full, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=HUNG_AFTER)
    except subprocess.TimeoutExpired:
        raise AssertionError('%s: still running after %d s: hung' % (' '.join(command), HUNG_AFTER))
    return (process.returncode, process.stdout.decode('utf-8', 'replace'),
            process.stderr.decode('utf-8', 'replace'))


def make_dataset(root, levels):
    depth_dataset(root, levels, JPG)


def failure_line(stderr):
    """The last line of the traceback a stopped run printed: the one before
    its first "tarnwick: stopped at" line.  None when there is none."""
    lines = stderr.splitlines()
    for index, line in enumerate(lines):
        if line.startswith(STOPPED):
            return lines[index - 1] if index else None
    return None


# The depth rows' children write no caches into the interpreter's tree.
QUIET = {'PYTHONDONTWRITEBYTECODE': '1'}


def serial_outcome(folder, levels):
    """(status, failure line, tree) of the serial run on a dataset nested
    levels deep, in folder."""
    make_dataset(os.path.join(folder, 'in'), levels)
    out = os.path.join(folder, 'serial')
    shutil.rmtree(out, True)
    rc, _, err = run([LAUNCHER, 'in', 'serial'], folder, QUIET)
    return rc, failure_line(err), snapshot(out)


@unittest.skipUnless(LAUNCHER, 'TARNWICK_LAUNCHER names no launcher')
class DepthTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix='tarnwick-depth-')
        cls.limit = cls.serial_limit()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, True)

    @classmethod
    def serial_limit(cls):
        """The least depth at which the serial run stops, by bisection."""
        folder = os.path.join(cls.base, 'bisection')
        os.makedirs(folder)
        finishes, stops = 200, 1 << 15
        for levels, expected in ((finishes, 0), (stops, 1)):
            rc = serial_outcome(folder, levels)[0]
            if rc != expected:
                raise AssertionError('precondition: the serial run at depth %d exits %d, not %d'
                                     % (levels, rc, expected))
        while stops - finishes > 1:
            middle = (finishes + stops) // 2
            if serial_outcome(folder, middle)[0]:
                stops = middle
            else:
                finishes = middle
        return stops

    def run_row(self, row):
        folder = os.path.join(self.base, 'depth-%d' % row.levels)
        os.makedirs(folder)
        serial = serial_outcome(folder, row.levels)
        checks = [run([LAUNCHER, '--check'] + options + ['in'], folder, QUIET)
                  for options in ([], ['--jobs', '2'])]
        rc, _, err = run([LAUNCHER, '--jobs', '2', 'in', 'split'], folder, QUIET)
        split = rc, failure_line(err), snapshot(os.path.join(folder, 'split'))
        return serial, checks, split

    def check_row(self, test, row, outcome):
        (rc, line, tree), checks, split = outcome
        stops = row.levels >= self.limit
        test.assertEqual(rc, 1 if stops else 0, 'precondition: the serial run\'s status')
        if stops:
            test.assertTrue(line and RECURSION.match(line),
                            'precondition: the serial run stops at the recursion limit, not at %r'
                            % line)
        for options, (check_rc, out, err) in zip(('--check', '--check --jobs 2'), checks):
            problems = [text.split(': ', 1)[1] for text in out.splitlines()
                        if re.match(r'\d+/2 b: ', text)]
            summary = out.splitlines()[-1] if out else ''
            would = 'would stop' if 'a run would stop' in summary else (
                'would finish' if 'a run would finish' in summary else summary)
            test.assertEqual((check_rc, would, problems, err),
                             (rc, 'would stop' if stops else 'would finish',
                              [line] if stops else [], ''),
                             '%s (status, summary, problem of b, stderr) against the serial run'
                             % options)
        split_rc, split_line, split_tree = split
        test.assertEqual((split_rc, split_line), (rc, line),
                         '--jobs 2 (status, failure line) against the serial run')
        if not stops:
            test.assertEqual(sorted(split_tree), sorted(tree), '--jobs 2: the files written')
            test.assertTrue(split_tree == tree, '--jobs 2: the files\' bytes differ from the serial run\'s')

    def test_outcome_around_the_serial_limit(self):
        rows = [Row('limit%+d (depth %d)' % (offset, self.limit + offset), levels=self.limit + offset)
                for offset in AROUND]
        run_rows(self, rows, self.run_row, self.check_row)


def cached_files(folder):
    """{path below folder: size} of its files."""
    found = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = os.path.getsize(path)
    return found


# Standard modules copied first onto PYTHONPATH, without caches: the
# launcher's own (subprocess), the job's (shutil, the xml package) and the
# check's (the same).  The interpreter's start-up imports none of them.
SHADOWED = ('subprocess', 'shutil', 'xml')


def shadow_copies(python, folder):
    """Copies of SHADOWED in folder, from python's standard library."""
    rc, out, err = run([python, '-c', 'import sys, %s; sys.stdout.write("\\n".join('
                        'm.__file__ for m in (%s)))' % (', '.join(SHADOWED), ', '.join(SHADOWED))],
                       folder, {'PYTHONPATH': None})
    if rc:
        raise AssertionError('cannot find the modules to copy: ' + err)
    for path in out.splitlines():
        if os.path.basename(path).startswith('__init__.py'):
            source = os.path.dirname(path)
            shutil.copytree(source, os.path.join(folder, os.path.basename(source)),
                            ignore=shutil.ignore_patterns('__pycache__', '*.pyc', '*.pyo'))
        else:
            shutil.copy(path[:-1] if path.endswith(('.pyc', '.pyo')) else path, folder)


# Each row: the launcher's arguments, and the commands whose caches together
# it must leave, all with the row's interpreter flags and environment.  A
# check leaves what the interpreter's start-up on a script leaves (an empty
# one: `-c pass` imports linecache on 3.13, to show the command's source); a
# run adds what the job writes (`python -c 'import tarnwick'`) and what the
# launcher's own imports write (--version, which imports them and stops).
EMPTY = 'empty.py'
START_UP = ('python', [EMPTY])
JOB = ('python', ['-c', 'import tarnwick', 'in', 'out'])
OWN_IMPORTS = ('launcher', ['--version'])
BYTECODE_ROWS = [
    Row('--check', run=['--check', 'in'], like=[START_UP]),
    Row('--check --jobs 2', run=['--check', '--jobs', '2', 'in'], like=[START_UP]),
    Row('the serial run', run=['in', 'out'], like=[JOB, OWN_IMPORTS]),
    Row('--jobs 2', run=['--jobs', '2', 'in', 'out'], like=[JOB, OWN_IMPORTS]),
    Row('the serial run with -B', flags=['-B'], run=['in', 'out'], like=[JOB, OWN_IMPORTS]),
    Row('--jobs 2 with -B', flags=['-B'], run=['--jobs', '2', 'in', 'out'], like=[JOB, OWN_IMPORTS]),
    Row('the serial run with PYTHONDONTWRITEBYTECODE', run=['in', 'out'], like=[JOB, OWN_IMPORTS],
        env={'PYTHONDONTWRITEBYTECODE': '1'}),
]


@unittest.skipUnless(LAUNCHER, 'TARNWICK_LAUNCHER names no launcher')
class BytecodeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix='tarnwick-bytecode-')
        cls.python = interpreter()
        cls.pristine = os.path.join(cls.base, 'pristine')
        os.makedirs(cls.pristine)
        shadow_copies(cls.python, cls.pristine)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, True)

    def fresh(self, top):
        """top/work with a dataset, top/prefix empty and top/shadow the
        uncached copies, all made anew; the environment that uses them."""
        shutil.rmtree(top, True)
        make_dataset(os.path.join(top, 'work', 'in'), 3)
        open(os.path.join(top, 'work', EMPTY), 'w').close()
        os.makedirs(os.path.join(top, 'prefix'))
        shutil.copytree(self.pristine, os.path.join(top, 'shadow'))
        module_folder = os.path.dirname(os.path.abspath(LAUNCHER))
        return {'PYTHONPYCACHEPREFIX': os.path.join(top, 'prefix'),
                'PYTHONPATH': os.path.join(top, 'shadow') + os.pathsep + module_folder,
                'PYTHONDONTWRITEBYTECODE': None}

    def caches_after(self, top, command, env):
        """(status, stderr, {folder: cached_files}) after command in a fresh
        top."""
        full = self.fresh(top)
        full.update(env)
        rc, _, err = run(command, os.path.join(top, 'work'), full)
        return rc, err, dict((name, cached_files(os.path.join(top, name)))
                             for name in ('prefix', 'shadow'))

    def command(self, kind, args, flags):
        if kind == 'python':
            return [self.python] + flags + args
        return [self.python] + flags + ['-u', LAUNCHER] + args

    def run_row(self, row):
        top = os.path.join(self.base, 'row-%d' % BYTECODE_ROWS.index(row))
        flags = row.get('flags', [])
        env = row.get('env', {})
        like = [(' '.join(args),) + self.caches_after(top, self.command(kind, args, flags), env)
                for kind, args in row.like]
        return like, self.caches_after(top, self.command('launcher', row.run, flags), env)

    def check_row(self, test, row, outcome):
        like, (rc, err, caches) = outcome
        expected = {'prefix': {}, 'shadow': {}}
        for label, like_rc, like_err, written in like:
            test.assertEqual(like_rc, 0, 'precondition: %s failed: %s' % (label, like_err))
            for name in expected:
                expected[name].update(written[name])
        test.assertEqual(rc, 0, 'the launcher failed: ' + err)
        said = ' and '.join(label for label, _, _, _ in like)
        for name in ('prefix', 'shadow'):
            test.assertEqual(sorted(set(caches[name]) - set(expected[name])), [],
                             'caches in %s that %s do not write' % (name, said))
            test.assertEqual(sorted(set(expected[name]) - set(caches[name])), [],
                             'caches in %s that %s write and the launcher does not' % (name, said))
            test.assertEqual(caches[name], expected[name], 'the sizes of the caches in %s' % name)

    def test_caches_as_the_interpreter_writes_them(self):
        run_rows(self, BYTECODE_ROWS, self.run_row, self.check_row)

    def test_precondition_the_copies_get_caches(self):
        """The launcher's own imports and a plain import of the copies
        write caches, beyond the start-up's, beside the copies or under the
        prefix: the rows' folders, left as the start-up leaves them, mean
        something."""
        top = os.path.join(self.base, 'precondition')
        start = self.caches_after(top, self.command(*START_UP + ([],)), {})
        runs = [('the launcher\'s own imports', self.command(*OWN_IMPORTS + ([],))),
                ('an import of the copies',
                 [self.python, '-c', 'import ' + ', '.join(SHADOWED) + ', xml.etree.ElementTree'])]
        for label, command in runs:
            rc, err, caches = self.caches_after(top, command, {})
            self.assertEqual(rc, 0, err)
            written = [path for name in caches for path in set(caches[name]) - set(start[2][name])]
            self.assertTrue([path for path in written if os.path.basename(path).startswith(SHADOWED)],
                            '%s wrote no cache of the copies: the rows prove nothing (%s)'
                            % (label, written))

    def test_the_first_module_imports_from_no_other(self):
        """The joiner refuses a first module that takes a name from another
        module (it could not come first)."""
        folder = tempfile.mkdtemp(prefix='tarnwick-join-', dir=self.base)
        copy = os.path.join(folder, 'launcher')
        shutil.copytree(SOURCE, copy)
        with open(os.path.join(copy, 'bytecode_setting.py'), 'a') as handle:
            handle.write('\nfrom streams import shown\n')
        settings = os.path.join(os.path.dirname(os.path.abspath(LAUNCHER)), 'launcher', 'settings.py')
        process = subprocess.run([sys.executable, JOINER, os.path.join(folder, 'joined'), '#!python',
                                  copy, settings], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((process.returncode, 'comes first' in process.stderr.decode()), (1, True),
                         'the joiner on a first module that imports: ' + process.stderr.decode())


if __name__ == '__main__':
    unittest.main(verbosity=2)
