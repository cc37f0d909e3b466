"""What the children's interpreter is: its version and family, and its
answers to the questions of interpreter_probes.py."""

import errno
import os

from constants import HERE

from . import environment
from .children import exit_status, run_child

# The driver's questions to the children's interpreter.
PROBES = os.path.join(HERE, 'interpreter_probes.py')


def probe_command(name, *flags, **options):
    """The command that asks the children's interpreter (``interpreter``:
    another command of it) the question ``name`` of interpreter_probes.py,
    with interpreter ``flags``."""
    return (list(options.get('interpreter') or [environment.PYTHON])
            + list(flags) + [PROBES, name])


def _child_version():
    """(major, minor) of the interpreter the children run."""
    rc, stdout, stderr = run_child(probe_command('version', '-E'), HERE)
    if rc != 0:
        raise AssertionError('%s cannot tell its version: %s\n%s'
                             % (environment.PYTHON, exit_status(rc), stderr))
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
