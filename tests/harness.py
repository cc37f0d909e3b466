"""Helpers shared by the tarnwick tests (the driver side).

The driver is the machine's Python 3; every case runs the job in a fresh
child interpreter, TARNWICK_PYTHON (2.7 or 3.x): either the built module
(``import tarnwick``) or the oracle script ``oracle_job.py``, which holds the
job's statements as plain Python on the same line numbers.  The child runs
``job_child.py`` (the one child protocol: the setup calls, the import, a
JSON report in a file of its own, the post calls), so that its standard
output stays exactly what the job printed.

Every child starts through run_child; a child that leaves no report fails
with child_failure's message (its signal, its case, its stderr's end).
Child code lives in files of this folder (job_child.py, child_support.py,
child_probes.py, failure_setups.py, observe.py and one *_child.py per test
file): a setup or post is a list of calls of their functions, with data for
arguments (child_call), and the interpreter's answers about itself come
from interpreter_probes.py.  A table whose rows run children goes through
run_rows: the runs in a pool, one subtest per row (on request stopping
early once children end by signals).  Names shared with the children come
from constants.py; the dataset generator is datasets.py's.

Environment: TARNWICK_MODULE is the built module's file (its folder goes on
the children's path; TARNWICK_BUILD_DIR names the folder instead),
TARNWICK_PYTHON the children's interpreter, TARNWICK_PRELOAD libraries every
child preloads (the sanitizer runtime for a sanitized build).
"""

import concurrent.futures
import contextlib
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from constants import (CHILD, HERE, JOB_FILE, JOB_FUNCTION, JPG, ORACLE,
                       TWO_OBJECTS_XML, XML, XML_LINE)

PYTHON = os.environ.get('TARNWICK_PYTHON') or 'python2.7'
MODULE_FILE = os.environ.get('TARNWICK_MODULE')
if MODULE_FILE:
    BUILD_DIR = os.path.dirname(os.path.abspath(MODULE_FILE))
else:
    BUILD_DIR = os.path.abspath(os.environ.get('TARNWICK_BUILD_DIR')
                                or os.path.join(os.path.dirname(HERE), 'build'))
TIMEOUT = 180
# Children a table's rows run at a time (see run_rows).
WORKERS = 4


def module_present():
    """Raise unless the built module is where the children will look."""
    if MODULE_FILE:
        if not os.path.isfile(MODULE_FILE):
            raise AssertionError('no module file %s (TARNWICK_MODULE)'
                                 % MODULE_FILE)
        return
    names = [n for n in os.listdir(BUILD_DIR) if n.startswith('tarnwick')
             and n.endswith('.so')] if os.path.isdir(BUILD_DIR) else []
    if not names:
        raise AssertionError('no tarnwick module in %s (set TARNWICK_MODULE)'
                             % BUILD_DIR)


# ---------------------------------------------------------------------------
# Starting children

# Libraries every child preloads first, such as the sanitizer runtime that a
# sanitized module needs in an interpreter built without it.
PRELOAD = os.environ.get('TARNWICK_PRELOAD', '')


def child_env(extra_env=None):
    """The environment of a child interpreter: the build's module first on
    the path, no interpreter settings of the caller's, ``extra_env`` on top
    (an ``LD_PRELOAD`` there comes after the preloads of the run)."""
    env = dict(os.environ)
    for key in ('PYTHONSTARTUP', 'PYTHONWARNINGS', 'PYTHONINSPECT',
                'PYTHONHOME', 'PYTHONVERBOSE', 'PYTHONIOENCODING',
                'PYTHONUNBUFFERED', 'LD_PRELOAD', 'PYTHONSAFEPATH',
                'PYTHONDEVMODE', 'PYTHONUTF8', 'PYTHONEXECUTABLE',
                '__PYVENV_LAUNCHER__'):
        env.pop(key, None)
    env['PYTHONPATH'] = BUILD_DIR
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    extra_env = dict(extra_env or {})
    preload = ' '.join(p for p in (PRELOAD, extra_env.pop('LD_PRELOAD', ''))
                       if p)
    if preload:
        env['LD_PRELOAD'] = preload
    env.update(extra_env)
    return env


def decoded(data):
    """A child's output as text; bytes that are not UTF-8 stay recoverable
    (os.fsencode gives them back)."""
    return data.decode('utf-8', 'surrogateescape')


# stdout_path values: a pipe whose reading end is already closed, and no
# file descriptor 1 at all (as ``>&-`` leaves it).
CLOSED_PIPE = object()
CLOSED_STDOUT = object()


def run_child(command, cwd, env=None, stdout_path=None, timeout=None):
    """Start ``command`` (a child interpreter, or a host program running
    one) with the children's environment (see child_env; ``env`` on top)
    and wait for it: (rc, stdout text, stderr text).  Standard input is
    empty; standard output goes to a pipe that is read, or to
    ``stdout_path`` (a file name, CLOSED_PIPE or CLOSED_STDOUT).  A child
    that outlives ``timeout`` seconds (default TIMEOUT) is killed, and its
    standard error says so at its end.  Every child of the tests starts
    here."""
    out_handle = None
    preexec = None
    if stdout_path is CLOSED_PIPE:
        reader, writer = os.pipe()
        os.close(reader)
        out_handle = os.fdopen(writer, 'wb')
    elif stdout_path is CLOSED_STDOUT:
        preexec = _close_stdout
    elif stdout_path is not None:
        out_handle = open(stdout_path, 'wb')
    timed_out = False
    try:
        with open(os.devnull, 'rb') as devnull:
            proc = subprocess.Popen(
                command, cwd=cwd, env=child_env(env), stdin=devnull,
                stdout=(out_handle if out_handle else None if preexec
                        else subprocess.PIPE),
                stderr=subprocess.PIPE, close_fds=True, preexec_fn=preexec)
        try:
            stdout, stderr = proc.communicate(timeout=timeout or TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            stdout, stderr = proc.communicate()
            timed_out = True
    finally:
        if out_handle:
            out_handle.close()
    stderr = decoded(stderr or b'')
    if timed_out:
        stderr += ('\n[killed by the tests after the timeout of %s s]\n'
                   % (timeout or TIMEOUT))
    return proc.returncode, decoded(stdout or b''), stderr


def stdout_target(name):
    """run_child's ``stdout_path`` for a table's value ``name``: a file
    name, 'closed pipe' or None (a pipe)."""
    return CLOSED_PIPE if name == 'closed pipe' else name


def _close_stdout():
    os.close(1)


def exit_status(rc):
    """A child's exit status in words: the signal that killed it, by name,
    or the status it exited with."""
    if rc is not None and rc < 0:
        try:
            return 'killed by %s' % signal.Signals(-rc).name
        except ValueError:
            return 'killed by signal %d' % -rc
    return 'exited with status %r' % (rc,)


def child_failure(what, rc, stdout, stderr, case=None, lines=20):
    """The message for a child that left no report: ``what`` it was, how it
    ended, the case it ran (default: the current one, see current_case), its
    standard output's end and the last ``lines`` lines of its standard
    error."""
    case = case or current_case() or 'no test case'
    tail = stderr.splitlines()[-lines:]
    return ('%s %s, wrote no report\n  case: %s\n  stdout (end): %r\n'
            '  stderr (last %d lines):\n%s'
            % (what, exit_status(rc), case, stdout[-500:], len(tail),
               ''.join('    | %s\n' % line for line in tail) or '    (empty)\n'))


# The case each thread is running, for the messages about its children.
_context = threading.local()


def current_case():
    """The test case (and row) the calling thread runs, or None."""
    return getattr(_context, 'case', None)


@contextlib.contextmanager
def running_case(label):
    """Name the calling thread's case ``label`` while the block runs."""
    saved = current_case()
    _context.case = label
    try:
        yield
    finally:
        _context.case = saved


# The driver's questions to the children's interpreter.
PROBES = os.path.join(HERE, 'interpreter_probes.py')


def probe_command(name, *flags, **options):
    """The command that asks the children's interpreter (``interpreter``:
    another command of it) the question ``name`` of interpreter_probes.py,
    with interpreter ``flags``."""
    return (list(options.get('interpreter') or [PYTHON]) + list(flags)
            + [PROBES, name])


def _child_version():
    """(major, minor) of the interpreter the children run."""
    rc, stdout, stderr = run_child(probe_command('version', '-E'), HERE)
    if rc != 0:
        raise AssertionError('%s cannot tell its version: %s\n%s'
                             % (PYTHON, exit_status(rc), stderr))
    return tuple(int(part) for part in stdout.split())


# The children's interpreter: its version, and whether it is of the 3.x
# family (no soft-space flag, text strings, `builtins`, the module absent
# from sys.modules while it initialises; after a failed import it is absent
# on both).
CHILD_VERSION = _child_version()
CHILD_PY3 = CHILD_VERSION[0] >= 3


def by_family(py2, py3):
    """``py2`` when the children run 2.7, ``py3`` when they run 3.x."""
    return py3 if CHILD_PY3 else py2


# The class of OSError that 3.x raises for an errno (2.7 raises the class
# the failing call chose, such as IOError or OSError).
_OS_ERROR_CLASSES = {
    errno.ENOENT: 'FileNotFoundError', errno.EEXIST: 'FileExistsError',
    errno.EISDIR: 'IsADirectoryError', errno.ENOTDIR: 'NotADirectoryError',
    errno.EPIPE: 'BrokenPipeError', errno.EACCES: 'PermissionError',
    errno.EPERM: 'PermissionError', errno.ESRCH: 'ProcessLookupError',
    errno.ECHILD: 'ChildProcessError', errno.EINTR: 'InterruptedError',
    errno.ECONNRESET: 'ConnectionResetError',
    errno.ECONNREFUSED: 'ConnectionRefusedError',
    errno.ECONNABORTED: 'ConnectionAbortedError',
    errno.ESHUTDOWN: 'BrokenPipeError', errno.ETIMEDOUT: 'TimeoutError',
    errno.EAGAIN: 'BlockingIOError', errno.EALREADY: 'BlockingIOError',
    errno.EINPROGRESS: 'BlockingIOError', errno.EWOULDBLOCK: 'BlockingIOError',
}


def os_error(py2_name, errno_value):
    """Type name of an environment error: ``py2_name`` on 2.7, the class
    3.x picks for ``errno_value`` there."""
    if not CHILD_PY3:
        return py2_name
    return _OS_ERROR_CLASSES.get(errno_value, 'OSError')


# Names the interpreter itself puts on a module that was imported; 3.x
# also gives every module a loader and an import record.
INTERPRETER_NAMES = frozenset(['__name__', '__doc__', '__package__', '__file__']
                              + by_family([], ['__loader__', '__spec__']))
# Names the job binds, in the order its statements bind them.
INTAKE_NAMES = ('os', 'sys', 'shutil', 'etree', 'ElementTree', 'in_dir',
                'out_dir', 'jpg_in_dir', 'xml_in_dir', 'jpg_out_dir',
                'xml_out_dir')
LIST_NAMES = ('names', 'num')
LOOP_NAMES = ('i', 'basename', 'ext', 'xml_in_file', 'tree', 'root', 'name',
              'xml_out_file', 'jpg_in_file', 'jpg_out_file')
FINAL_NAMES = frozenset(('__builtins__', '__test__') + INTAKE_NAMES + LIST_NAMES)


def names_upto(last):
    """The job names bound once the statement binding ``last`` ran."""
    order = INTAKE_NAMES + LIST_NAMES
    return frozenset(order[:order.index(last) + 1])


# ---------------------------------------------------------------------------
# Trees on disk

class Symlink(object):
    """A symbolic link in a tree description (target kept verbatim)."""

    def __init__(self, target):
        self.target = target


def build_tree(root, layout):
    """Create ``layout`` under ``root``.

    A dict is a folder (created even when empty), bytes a file with those
    bytes, text a file with its UTF-8 encoding and a Symlink a link.  Keys
    may be bytes (any bytes: a file name is bytes) or text.
    """
    if not os.path.isdir(root):
        os.makedirs(root)
    for key, value in layout.items():
        path = os.path.join(root, os.fsdecode(key))
        if isinstance(value, dict):
            build_tree(path, value)
        elif isinstance(value, Symlink):
            os.symlink(value.target, path)
        else:
            if isinstance(value, str):
                value = value.encode('utf-8')
            with open(path, 'wb') as handle:
                handle.write(value)


def dataset(annotations, images):
    """Tree description of an input root from two dicts of file contents."""
    return {'Annotations': dict(annotations), 'JPEGImages': dict(images)}


def snapshot(root):
    """Map every path below ``root`` (relative) to what is there."""
    result = {}
    if os.path.islink(root) or not os.path.isdir(root):
        return {'.': describe(root)}
    for dirpath, dirnames, filenames in os.walk(root):
        for entry in dirnames + filenames:
            path = os.path.join(dirpath, entry)
            result[os.path.relpath(path, root)] = describe(path)
    return result


def describe(path):
    if os.path.islink(path):
        return ('link', os.readlink(path))
    if os.path.isdir(path):
        return ('dir',)
    if os.path.isfile(path):
        with open(path, 'rb') as handle:
            return ('file', handle.read())
    if os.path.lexists(path):
        return ('other',)
    return None


def progress_line(position, total, basename):
    """The progress line as the driver reads it (see decoded), written out
    without str.format.

    ``basename`` is bytes or text (a file name, see os.fsdecode); 2.7 pads
    it by its bytes, 3.x by the characters its listing gives (one per byte
    that is not UTF-8).
    """
    name = basename if isinstance(basename, str) else os.fsdecode(basename)
    width = len(name) if CHILD_PY3 else len(os.fsencode(name))
    fill = ' ' * max(0, 20 - width)
    return '%d/%d %s%s lowercase\n' % (position, total, name, fill)


# ---------------------------------------------------------------------------
# Running the job in a fresh interpreter

def child_call(module, function, *args):
    """Setup or post calls (see job_child.py): one call of ``function`` of
    the child file ``module`` (a module of this folder, on the children's
    path) with ``args``, JSON data or case_value()'s stand-ins.  Calls add
    up as lists: ``child_call(...) + child_call(...)`` makes both, in
    order."""
    return [[module, function, list(args)]]


def case_value(name=None):
    """A call's argument that stands for the case namespace's value of
    ``name`` (``mod``, ``ns``, ``MODE``...) in the child, or for the case
    namespace itself when ``name`` is None."""
    return {'case': name}


def run_job(args, setup=(), post=(), oracle=False, cwd=None, flags=(),
            env=None, stdout_path=None, interpreter=None, **options):
    """Run the module (or the oracle) once in a fresh interpreter.

    ``args`` become sys.argv[1:]; the calls ``setup`` (see child_call) are
    made before the import, ``post`` after it (see job_child.py: the case
    namespace's ``mod``, ``ns`` and the dict ``extra`` for values to
    report).  Standard output goes to a pipe that is read, or to
    ``stdout_path`` (a file name or CLOSED_PIPE).  ``interpreter`` is the
    command of the children's interpreter (default: [PYTHON]).  ``options``
    go to the child as they are (see job_child.py).  Returns a Result.
    """
    scratch = tempfile.mkdtemp(prefix='tarnwick-run-')
    try:
        report_path = os.path.join(scratch, 'report.json')
        rc, stdout, stderr = _run_child_protocol(
            scratch, report_path, args, setup, post, oracle, cwd, flags, env,
            stdout_path, options, interpreter)
        report = None
        if os.path.exists(report_path):
            with open(report_path) as handle:
                try:
                    report = json.load(handle)
                except ValueError:
                    pass
        if report is None:
            raise AssertionError(child_failure(
                '%s child (%s)' % ('oracle' if oracle else 'module',
                                   ' '.join(os.fspath(a) for a in args)),
                rc, stdout, stderr))
        if report['post_error']:
            raise AssertionError('the post calls failed:\n' + report['post_error'])
        return Result(rc, stdout, stderr, report, oracle)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_uncaught(args, setup=(), cwd=None, flags=(), stdout_path=None):
    """The calls ``setup`` then a bare ``import tarnwick`` as a program's own, whose
    failure ends the child: (rc, stdout, stderr)."""
    scratch = tempfile.mkdtemp(prefix='tarnwick-run-')
    try:
        return _run_child_protocol(
            scratch, os.path.join(scratch, 'report.json'), args, setup, (),
            False, cwd, flags, None, stdout_path, {'uncaught': True})
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _run_child_protocol(scratch, report_path, args, setup, post, oracle, cwd,
                        flags, env, stdout_path, options, interpreter=None):
    for calls in (setup, post):
        if isinstance(calls, (str, bytes)):
            raise TypeError('setup and post are calls (see child_call), not '
                            'code: %r' % (calls[:60],))
    config_path = os.path.join(scratch, 'config.json')
    with open(config_path, 'w') as handle:
        json.dump(dict({'report': report_path,
                        'mode': 'oracle' if oracle else 'module',
                        'oracle_path': ORACLE, 'setup': list(setup),
                        'post': list(post)}, **options),
                  handle)
    extra_env = dict(env or {})
    extra_env['TARNWICK_CHILD_CONFIG'] = config_path
    command = (list(interpreter or [PYTHON]) + list(flags) + [CHILD]
               + [os.fspath(a) for a in args])
    return run_child(command, cwd or scratch, extra_env, stdout_path)


class Result(object):
    """Outcome of one child process."""

    def __init__(self, rc, stdout, stderr, report, oracle):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.report = report
        self.import_line = report['import_line']
        self.import_file = report['import_file']
        self.oracle = oracle
        self.ok = report['ok']
        self.exc = report['exc']
        self.extra = report['extra']
        self.settings = report['settings']
        self.keys = set(report.get('keys') or ())
        self.fp = report.get('fp') or {}

    @property
    def job_names(self):
        """Names bound in the namespace, without the double-underscore ones."""
        return set(k for k in self.keys if not k.startswith('__'))

    @property
    def line(self):
        """The oracle's failing line (only the oracle run knows it)."""
        return self.exc and self.exc['line']

    def exc_pair(self):
        return self.exc and (self.exc['type'], self.exc['message'])

    def lines(self):
        return self.stdout.splitlines(True)

    @property
    def formatted(self):
        """The formatted traceback of the exception itself."""
        return self.exc['formatted'][self._last_start():]

    @property
    def chained(self):
        """What the formatting shows before that: on 3.x the exceptions it
        was raised while handling, if any."""
        return self.exc['formatted'][:self._last_start()]

    def _last_start(self):
        starts = [index for index, text in enumerate(self.exc['formatted'])
                  if text == 'Traceback (most recent call last):\n']
        return starts[-1] if starts else 0

    def job_frames(self):
        """The traceback entries in the job's file."""
        return [entry for entry in (self.exc or {}).get('tb', ())
                if entry[0] == JOB_FILE]

    def job_line(self):
        """The line of the module's traceback entry (None when none)."""
        frames = self.job_frames()
        return frames[0][1] if frames else None

    def __repr__(self):
        return ('<%s rc=%r ok=%r exc=%r stdout=%r stderr=%r>'
                % ('oracle' if self.oracle else 'module', self.rc, self.ok,
                   self.exc and (self.exc['type'], self.exc['message'],
                                 self.exc['line']),
                   self.stdout[:300], self.stderr[-2000:]))


# ---------------------------------------------------------------------------
# Test case base

class JobTestCase(unittest.TestCase):
    """Base with temporary folders and module-versus-oracle runs."""

    maxDiff = None

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix='tarnwick-test-')
        self.addCleanup(shutil.rmtree, self.base, True)
        saved = current_case()
        _context.case = self.id()
        self.addCleanup(setattr, _context, 'case', saved)

    @contextlib.contextmanager
    def subTest(self, *msg, **params):
        """A subtest whose children's messages name it (see current_case)."""
        label = case_label(self, msg[0] if msg else None, params)
        with super(JobTestCase, self).subTest(*msg, **params):
            with running_case(label):
                yield

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def fresh(self, name):
        """A new empty scratch folder below the test's base folder."""
        folder = self.path(name)
        if os.path.lexists(folder):
            remove(folder)
        os.makedirs(folder)
        return folder

    def run_both(self, input_layout, work_layout=None, setup=(), post=(),
                 args=None, flags=(), env=None, kinds=(False, True),
                 stdout_path=None, folder='work', **options):
        """Run the module, then the oracle, on identical paths.

        Both runs happen in the folder ``work``: the input root ``in`` is
        built once from ``input_layout``; before each run everything else in
        ``work`` is removed and laid out anew from ``work_layout``.  The
        arguments are ``args(work)`` (default: the absolute paths of
        ``in`` and ``out``) and ``work`` is the current folder, so relative
        paths work too.  Returns (module result, oracle result, module tree,
        oracle tree); a tree maps the paths of ``work`` apart from ``in`` to
        what was there after the run.  The input must not change.  Runs in
        threads of their own each give a ``folder`` of their own instead of
        ``work``.
        """
        work = self.fresh(folder)
        in_dir = os.path.join(work, 'in')
        if input_layout is not None:
            build_tree(in_dir, input_layout)
        before = snapshot(in_dir) if input_layout is not None else None
        argv = ([in_dir, os.path.join(work, 'out')] if args is None
                else list(args(work)))
        results, trees = [], []
        for oracle in kinds:
            for entry in os.listdir(work):
                if entry != 'in':
                    remove(os.path.join(work, entry))
            if work_layout:
                build_tree(work, work_layout)
            results.append(run_job(argv, setup=setup, post=post,
                                   oracle=oracle, cwd=work, flags=flags,
                                   env=env, stdout_path=stdout_path,
                                   **options))
            tree = snapshot(work)
            trees.append(dict((k, v) for k, v in tree.items()
                              if k != 'in' and not k.startswith('in' + os.sep)))
        if input_layout is not None:
            self.assertEqual(before, snapshot(in_dir), 'the input changed')
        self.work, self.in_dir = work, in_dir
        self.out_dir = os.path.join(work, 'out')
        if len(kinds) == 1:
            return results[0], trees[0]
        return results[0], results[1], trees[0], trees[1]

    def run_failure(self, failure, setup=None, post=(), kinds=(False, True),
                    folder='work'):
        """run_both for a row of failures.FAILURES (``setup``: instead of
        the row's own)."""
        return self.run_both(
            failure.input, failure.work,
            setup=failure.setup if setup is None else setup, post=post,
            args=failure.args, flags=failure.flags,
            stdout_path=stdout_target(failure.stdout_path), kinds=kinds,
            folder=folder)

    def run_alone(self, input_layout, work_layout=None, **kwargs):
        """Like run_both for the module only: (result, tree)."""
        return self.run_both(input_layout, work_layout, kinds=(False,), **kwargs)

    # -- assertions --------------------------------------------------------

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


def case_label(test, msg=None, params=None):
    """``test``'s id with a subtest's message and parameters."""
    parts = [test.id()]
    if msg is not None:
        parts.append('[%s]' % (msg,))
    if params:
        parts.append('(%s)' % ', '.join('%s=%s' % item
                                         for item in sorted(params.items())))
    return ' '.join(parts)


def worker_pool(workers=WORKERS):
    """The pool of threads in which the children of a table's rows run,
    ``workers`` at a time (see run_rows and pool_map)."""
    return concurrent.futures.ThreadPoolExecutor(max(1, workers))


def pool_map(function, items, workers=WORKERS):
    """``function(item)`` for every item, ``workers`` at a time in threads
    (each item's children run concurrently with the others'): the results
    in the order of ``items``.  The first exception is raised again once
    every call has ended."""
    with worker_pool(workers) as pool:
        futures = [pool.submit(function, item) for item in items]
    return [future.result() for future in futures]


# A child ended by a signal, in the message of a run that raised: a crash,
# or the time limit (see exit_status).
_SIGNALLED = re.compile(r'\brc -\d+\b|\bkilled by (SIG\w+|signal \d+)')
# run_rows's outcome of a row left unrun (see stop_after_signals).
_STOPPED = object()


def ended_by_signal(outcome):
    """Whether a row's outcome (a Result, an (rc, stdout, stderr) triple,
    or tuples and lists of those) or the exception its run raised tells of
    a child ended by a signal."""
    if isinstance(outcome, BaseException):
        return bool(_SIGNALLED.search(str(outcome)))
    if isinstance(outcome, Result):
        return outcome.rc is not None and outcome.rc < 0
    if isinstance(outcome, (tuple, list)):
        if (len(outcome) == 3 and isinstance(outcome[0], int)
                and isinstance(outcome[2], str)):
            return outcome[0] < 0
        return any(ended_by_signal(item) for item in outcome)
    return False


def run_rows(test, rows, run, check, workers=WORKERS, name=repr,
             stop_after_signals=None):
    """One subtest of ``test`` per row of a table whose rows run children.

    ``run(row)`` runs in a pool of ``workers`` threads and returns what the
    row's check needs; then, in the calling thread and in the order of
    ``rows``, ``check(test, row, result)`` runs inside
    ``test.subTest(row=name(row))``, as soon as that row's run has ended.
    An exception from ``run`` fails that row's subtest only.  The messages
    about a row's children name the row (see current_case).

    With ``stop_after_signals`` (a number), once that many rows' runs had a
    child ended by a signal (see ended_by_signal: the build is broken, and
    each further row could take the time limit), no further row is run:
    those rows' subtests are skipped.
    """
    rows = list(rows)
    labels = [name(row) for row in rows]
    base = test.id()
    signalled = []

    def run_one(index):
        if stop_after_signals and len(signalled) >= stop_after_signals:
            return _STOPPED
        with running_case('%s (row=%s)' % (base, labels[index])):
            try:
                result = run(rows[index])
            except BaseException as error:
                if ended_by_signal(error):
                    signalled.append(index)
                raise
        if ended_by_signal(result):
            signalled.append(index)
        return result

    with worker_pool(workers) as pool:
        futures = [pool.submit(run_one, index) for index in range(len(rows))]
        for row, label, future in zip(rows, labels, futures):
            with test.subTest(row=label):
                result = future.result()
                if result is _STOPPED:
                    test.skipTest('stopped: %d children ended by a signal'
                                  % stop_after_signals)
                check(test, row, result)


def expected_dunders(ok):
    """Double-underscore names of the module after success or failure (3.x
    gives every module object a loader, an import record and its file before
    the job runs; 2.7 its file only after success)."""
    names = set(['__name__', '__doc__', '__package__', '__builtins__'])
    if CHILD_PY3:
        names |= set(['__loader__', '__spec__', '__file__'])
    if ok:
        names |= set(['__file__', '__test__'])
    return names


def expected_extra_refs(ok):
    """References to the module object beyond the interpreter's module table
    (as the child reports them). On 2.7 the module's own one, after success
    and after a failure alike (it keeps a failed module, out of the module
    table, alive until the next import); on 3.x none, as for a module
    imported from source."""
    return by_family(1, 0)


def short(entry):
    if entry is None:
        return 'absent'
    if entry[0] == 'file':
        data = entry[1]
        return 'file of %d bytes %r' % (len(data), data[:60])
    return repr(entry)


def first_difference(got, want):
    """Where two byte strings first differ, and the bytes from there."""
    at = next((k for k, (a, b) in enumerate(zip(got, want)) if a != b),
              min(len(got), len(want)))
    start = max(0, at - 20)
    return ('%d and %d bytes, first difference at byte %d:\n'
            '      module %r\n      oracle %r'
            % (len(got), len(want), at, got[start:at + 60],
               want[start:at + 60]))


def entry_difference(got, want):
    """One tree entry of the module's run against the oracle's."""
    if (got is not None and want is not None and got[0] == want[0] == 'file'):
        return 'files differ: ' + first_difference(got[1], want[1])
    return 'module %s, oracle %s' % (short(got), short(want))


def tree_difference(got, want, limit=40):
    """What differs between the module's tree and the oracle's, entry by
    entry (files with their first differing bytes)."""
    if got is None or want is None:
        return 'output root %s' % ('missing' if got is None else
                                   'present, the oracle made none')
    lines = ['output trees differ:']
    for key in sorted(set(got) | set(want)):
        if got.get(key) != want.get(key):
            lines.append('  %s: %s' % (key, entry_difference(got.get(key),
                                                             want.get(key))))
    return '\n'.join(lines[:limit])


def frames_below(tb, filename):
    """The traceback entries (as reported) after the first in ``filename``;
    None when there is none in it."""
    tb = [tuple(entry) for entry in tb]
    for index, entry in enumerate(tb):
        if entry[0] == filename:
            return tb[index + 1:]
    return None


def remove(path):
    if os.path.islink(path) or not os.path.isdir(path):
        os.remove(path)
    else:
        shutil.rmtree(path)


_IMPORT_NEEDS_RANGE = []


def import_needs_range():
    """Why the children's import system cannot import anything without the
    built-in ``range`` (3.15's calls it), or None where it can."""
    if not _IMPORT_NEEDS_RANGE:
        rc, stdout, stderr = run_child(probe_command('import_without_range'),
                                       HERE)
        _IMPORT_NEEDS_RANGE.append(
            None if rc == 0 else 'the interpreter\'s import system calls range '
            'itself, so no import gets as far as a module without it')
    return _IMPORT_NEEDS_RANGE[0]


_HAS_SET_NOMEMORY = []


def has_set_nomemory():
    """Whether the children's interpreter has _testcapi.set_nomemory."""
    if not _HAS_SET_NOMEMORY:
        rc, stdout, stderr = run_child(probe_command('set_nomemory'), HERE)
        _HAS_SET_NOMEMORY.append(rc == 0 and stdout.strip() == 'True')
    return _HAS_SET_NOMEMORY[0]


_SHIM_HOSTS = {}


def shim_interpreter(shim, version, folder):
    """The command of an interpreter in which the preloaded ``shim`` (a
    Py_GetVersion answering ``version``) takes effect: the children's own,
    or, where its executable holds the interpreter library itself (so that
    its own Py_GetVersion wins over a preloaded one), the embedding host
    built against the shared library, run as the interpreter. None when
    neither can be had."""
    # The function as a module's call finds it: through the process's global
    # symbol lookup, where a preloaded library comes before every library
    # but none before the executable itself.
    candidates = [[PYTHON]]
    info = library_info()
    if shared_library(info):
        if 'host' not in _SHIM_HOSTS:
            import atexit
            folder_of_host = tempfile.mkdtemp(prefix='tarnwick-host-')
            atexit.register(shutil.rmtree, folder_of_host, True)
            _SHIM_HOSTS['host'] = build_host(os.path.join(HERE, 'embed_host.cpp'),
                                             folder_of_host)
        candidates.append([_SHIM_HOSTS['host'], '--python'])
    for command in candidates:
        rc, stdout, stderr = run_child(probe_command('py_get_version',
                                                     interpreter=command), folder,
                                       {'LD_PRELOAD': shim})
        if rc == 0 and stdout == version:
            return command
    return None


def compile_shim(folder, version):
    """Build a preload library whose Py_GetVersion returns ``version``."""
    source = os.path.join(folder, 'shim.c')
    library = os.path.join(folder, 'shim.so')
    with open(source, 'w') as handle:
        handle.write('#ifdef __cplusplus\nextern "C"\n#endif\n'
                     'const char *Py_GetVersion(void) { return "%s"; }\n'
                     % version)
    compilers = [os.environ.get('CC'), 'cc', 'gcc', 'clang', 'c++', 'g++']
    compiler = next((c for c in compilers if c and on_path(c)), None)
    if compiler is None:
        raise AssertionError('no compiler (cc, gcc, clang, c++, g++) to build the '
                             'Py_GetVersion stand-in')
    subprocess.check_call([compiler, '-shared', '-fPIC', '-o', library,
                           source])
    return library


def on_path(program):
    """Whether ``program`` (a path, or a name looked up on PATH) can be run."""
    return shutil.which(program) is not None


def library_info():
    """What the children's interpreter says about its library, for host
    programs."""
    rc, stdout, stderr = run_child(probe_command('library_info', '-E'), HERE)
    if rc != 0:
        raise AssertionError(child_failure('the library query', rc, stdout,
                                           stderr))
    return json.loads(stdout)


def shared_library(info):
    """The children's interpreter's shared library, or None when it has
    only the static archive."""
    shared = os.path.join(info['libdir'], info['ldlibrary'])
    if info['ldlibrary'].endswith('.so') and os.path.isfile(shared):
        return shared
    return None


def build_host(source, folder):
    """A program embedding the children's interpreter (``source``, built in
    ``folder``): against its shared library where it has one, else the
    static archive, its symbols exported for the modules it loads."""
    info = library_info()
    compilers = [os.environ.get('CXX'), 'c++', 'g++', 'clang++']
    compiler = next((c for c in compilers if c and on_path(c)), None)
    if compiler is None:
        raise AssertionError('no C++ compiler (c++, g++, clang++) for the host')
    host = os.path.join(folder, os.path.splitext(os.path.basename(source))[0])
    command = [compiler, '-std=c++17', '-Wall', '-Wextra', '-Wno-register',
               '-I' + info['include'],
               '-DTARNWICK_HOST_HOME="%s"' % info['prefix'], source, '-o', host]
    if shared_library(info):
        name = info['ldlibrary'][len('lib'):-len('.so')]
        command += ['-L' + info['libdir'], '-l' + name,
                    '-Wl,-rpath,' + info['libdir']]
    else:
        # The archive needs the system libraries it was built against.
        command += ([os.path.join(info['libpl'], info['library'])]
                    + info['linkforshared'].split() + ['-lpthread', '-lutil'])
    command += info['libs'].split() + info['syslibs'].split()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    output = decoded(proc.communicate()[0])
    if proc.returncode != 0:
        raise AssertionError('building the host failed:\n%s\n%s'
                             % (' '.join(command), output))
    return host


def main():
    unittest.main(verbosity=2)


# The interpreter that lowercases texts for child_lower(), started once.
_lower_server = []


def _stop_lower_server():
    for proc in _lower_server:
        try:
            proc.stdin.close()
            proc.wait()
        except (OSError, IOError):
            pass


def child_lower(texts):
    """``texts`` lowercased as the children's interpreter lowercases them.

    Each version lowercases text with the case mappings of its own Unicode
    version (3.x with the full ones: U+0130 becomes two characters), so the
    children's interpreter is asked.
    """
    texts = list(texts)
    if not texts:
        return []
    if not _lower_server:
        import atexit
        _lower_server.append(subprocess.Popen(
            [PYTHON, '-E', os.path.join(HERE, 'lower_server.py')],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True,
            universal_newlines=True))
        atexit.register(_stop_lower_server)
    proc = _lower_server[0]
    proc.stdin.write(json.dumps([_as_text(t) for t in texts]) + '\n')
    proc.stdin.flush()
    answer = proc.stdout.readline()
    if not answer:
        raise AssertionError('the lowercasing interpreter %s stopped' % PYTHON)
    return json.loads(answer)


def _as_text(value):
    return value if isinstance(value, str) else value.decode('utf-8')


def lowering_problems(source, result):
    """How ``result`` differs from ``source`` with only `name` texts lowered
    (as the children's interpreter lowers them, see child_lower).

    Both are annotation documents as bytes; returns a list of texts, empty
    when the result is right.
    """
    from xml.etree import ElementTree
    problems = []
    try:
        result.decode('utf-8')
    except UnicodeDecodeError:
        problems.append('not UTF-8')
    before = list(ElementTree.fromstring(source).iter())
    after = list(ElementTree.fromstring(result).iter())
    if len(before) != len(after):
        return problems + ['%d elements instead of %d'
                           % (len(after), len(before))]
    named = [old for old in before if old.tag == 'name' and old.text is not None]
    lowered = dict(zip([id(old) for old in named],
                       child_lower(old.text for old in named)))
    for old, new in zip(before, after):
        want = old.text
        if old.tag == 'name' and want is not None:
            want = lowered[id(old)]
        got = (new.tag, new.attrib, new.text, new.tail)
        if got != (old.tag, old.attrib, want, old.tail):
            problems.append('%r: got %r, want %r'
                            % (old.tag, got, (old.tag, old.attrib, want,
                                              old.tail)))
    return problems
