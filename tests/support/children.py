"""Starting child processes, and the message for one that left no report.

Every child of the tests starts through run_child, with the children's
environment (child_env).
"""

import os
import signal
import subprocess

from . import environment
from .cases import current_case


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
    env['PYTHONPATH'] = environment.BUILD_DIR
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    extra_env = dict(extra_env or {})
    preload = ' '.join(p for p in (environment.PRELOAD,
                                   extra_env.pop('LD_PRELOAD', '')) if p)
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
    that outlives ``timeout`` seconds (default environment.TIMEOUT) is
    killed, and its standard error says so at its end.  Every child of the
    tests starts here."""
    timeout = timeout or environment.TIMEOUT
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
            stdout, stderr = proc.communicate(timeout=timeout)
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
                   % timeout)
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
