"""Starting child processes, and the message for one that left no report.

Every child of the tests starts through spawn_child (started and handed
back, for a test that signals it or talks to it) or run_child (started and
waited for), with the children's environment (child_env).
"""

import os
import signal
import subprocess

from . import environment
from .cases import current_case


def child_env(extra_env=None):
    """The environment of a child interpreter: the build's module first on
    the path, no interpreter settings of the caller's, ``extra_env`` on top
    (a value of None removes the variable; an ``LD_PRELOAD`` there comes
    after the preloads of the run)."""
    env = dict(os.environ)
    for key in ('PYTHONSTARTUP', 'PYTHONWARNINGS', 'PYTHONINSPECT',
                'PYTHONHOME', 'PYTHONVERBOSE', 'PYTHONIOENCODING',
                'PYTHONUNBUFFERED', 'LD_PRELOAD', 'PYTHONSAFEPATH',
                'PYTHONDEVMODE', 'PYTHONUTF8', 'PYTHONEXECUTABLE',
                'PYTHON_LAZY_IMPORTS', '__PYVENV_LAUNCHER__'):
        env.pop(key, None)
    env['PYTHONPATH'] = environment.BUILD_DIR
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    extra_env = dict(extra_env or {})
    preload = ' '.join(p for p in (environment.PRELOAD,
                                   extra_env.pop('LD_PRELOAD', None) or '')
                       if p)
    if preload:
        env['LD_PRELOAD'] = preload
    for key, value in extra_env.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def decoded(data):
    """A child's output as text; bytes that are not UTF-8 stay recoverable
    (os.fsencode gives them back)."""
    return data.decode('utf-8', 'surrogateescape')


# stdout_path values: a pipe whose reading end is already closed, and no
# file descriptor 1 at all (as ``>&-`` leaves it).
CLOSED_PIPE = object()
CLOSED_STDOUT = object()


def spawn_child(command, cwd, env=None, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=None):
    """Start ``command`` with the children's environment (see child_env;
    ``env`` on top) in ``cwd`` and return its Popen, for the caller to talk
    to, signal and wait for (wait_child).  Standard input is empty unless
    ``stdin`` says otherwise; ``stdout`` and ``stderr`` are Popen's."""
    return subprocess.Popen(command, cwd=cwd, env=child_env(env), stdin=stdin,
                            stdout=stdout, stderr=stderr, close_fds=True,
                            preexec_fn=preexec_fn)


def wait_child(proc, timeout=None):
    """Wait for a child of spawn_child, reading its pipes: (rc, stdout
    text, stderr text).  A child that outlives ``timeout`` seconds (default
    environment.TIMEOUT) is killed, and its standard error says so at its
    end."""
    timeout = timeout or environment.TIMEOUT
    timed_out = False
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        timed_out = True
    stderr = decoded(stderr or b'')
    if timed_out:
        stderr += ('\n[killed by the tests after the timeout of %s s]\n'
                   % timeout)
    return proc.returncode, decoded(stdout or b''), stderr


def run_child(command, cwd, env=None, stdout_path=None, timeout=None,
              merge_stderr=False):
    """Start ``command`` (a child interpreter, or a host program running
    one) as spawn_child does and wait for it (wait_child): (rc, stdout
    text, stderr text).  Standard input is empty; standard output goes to
    a pipe that is read, or to ``stdout_path`` (a file name, CLOSED_PIPE or
    CLOSED_STDOUT).  With ``merge_stderr`` standard error goes where
    standard output goes, in the order written, and the stderr text is
    empty."""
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
    try:
        proc = spawn_child(
            command, cwd, env=env,
            stdout=(out_handle if out_handle else None if preexec
                    else subprocess.PIPE),
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
            preexec_fn=preexec)
    finally:
        if out_handle:
            out_handle.close()
    return wait_child(proc, timeout)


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
