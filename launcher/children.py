# Child processes of the launcher: a split run's workers and the checking
# processes of --check --jobs.  Starting them, waiting for their output,
# the launcher's signals while they run, stopping and reaping them.

import errno
import fcntl
import os
import resource
import select
import signal
import subprocess
import sys

from streams import failure, write


class Terminated(BaseException):
    """SIGTERM reached the launcher."""


class Signals(object):
    """SIGINT and SIGTERM to the launcher, raised as KeyboardInterrupt and
    Terminated; while held (a child being started and not yet known, the
    children being stopped) kept, and raised when the hold ends.  A SIGINT
    the launcher was started ignoring stays ignored."""

    def __init__(self):
        self.holding = 0
        self.pending = None
        # The handlers run between the interpreter's steps, so a signal that
        # comes just before the launcher blocks waiting for its children
        # would wait there with it, until the next message.  The interpreter
        # also writes a byte into this pipe for each signal: the waits watch
        # it.
        self.fd, wakeup = os.pipe()
        for end in (self.fd, wakeup):
            fcntl.fcntl(end, fcntl.F_SETFL, fcntl.fcntl(end, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.previous_wakeup = signal.set_wakeup_fd(wakeup)
        self.wakeup = wakeup
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, self.handle)
        signal.signal(signal.SIGTERM, self.handle)

    def drain(self):
        """Empties the pipe the interpreter wrote into; the handler runs
        at the interpreter's next step."""
        try:
            while os.read(self.fd, 512):
                pass
        except OSError as error:
            if error.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
                raise

    def close(self):
        """The interpreter's own handling again."""
        signal.set_wakeup_fd(self.previous_wakeup)
        os.close(self.fd)
        os.close(self.wakeup)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, signal.default_int_handler)

    def handle(self, number, frame):
        if self.holding:
            self.pending = self.pending or number
            return
        self.throw(number)

    def throw(self, number):
        if number == signal.SIGINT:
            raise KeyboardInterrupt()
        raise Terminated()

    def hold(self):
        self.holding += 1

    def release(self):
        self.holding -= 1
        if not self.holding and self.pending is not None:
            number, self.pending = self.pending, None
            self.throw(number)


class Child(object):
    """A child process whose output the launcher reads on fd: started by
    spawn() or fork().  returncode, once it is reaped: its exit status, or
    minus the signal that killed it."""

    def __init__(self, pid, fd, process=None):
        self.pid = pid
        self.fd = fd
        self.process = process
        self.returncode = None

    def kill(self):
        """SIGTERM, when it still runs; SIGKILL for a forked one.  Until
        it sets its own handling, a forked child runs the launcher's
        handlers, which would hold a SIGTERM and lose it (one stopped just
        after its start would go on); its own SIGTERM is the default, which
        ends it as SIGKILL does."""
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGTERM if self.process is not None else signal.SIGKILL)
            except OSError as error:
                if error.errno != errno.ESRCH:
                    raise

    def end(self):
        """Waits for it; its pipe closed."""
        if self.returncode is not None:
            return
        if self.process is not None:
            self.returncode = self.process.wait()
            self.process.stdout.close()
            return
        status = os.waitpid(self.pid, 0)[1]
        if os.WIFSIGNALED(status):
            self.returncode = -os.WTERMSIG(status)
        else:
            self.returncode = os.WEXITSTATUS(status)
        os.close(self.fd)


def ignore_interrupts():
    """In the child before it runs: SIGINT ignored, which the interpreter
    then leaves so.  Ctrl-C reaches the launcher, which stops the
    children; a child never turns it into a failure of its own."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def interpreter_command(script):
    """This interpreter with the flags it runs with, on script."""
    flags = subprocess._args_from_interpreter_flags()
    return [sys.executable] + flags + ['-u', script]


def spawn(command, env, data):
    """A child running command with env, data on its stdin, its stdout
    read by the launcher."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=env, close_fds=True, preexec_fn=ignore_interrupts)
    child = Child(process.pid, process.stdout.fileno(), process)
    try:
        process.stdin.write(data)
        process.stdin.close()
    except (IOError, OSError):
        # It ended before it read its data: its end tells.
        pass
    return child


def fork(work, inherited=()):
    """A forked child running work(fd), fd the pipe its output goes into;
    it exits 0 when work returns True, else 1.  It leaves without the
    interpreter's teardown, which would flush what the parent owns.  The
    launcher alone answers signals.  The child closes the descriptors of
    inherited first: under a low limit of open files its work needs
    them."""
    reader, writer = os.pipe()
    try:
        pid = os.fork()
    except BaseException:
        os.close(reader)
        os.close(writer)
        raise
    if pid == 0:
        status = 1
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.set_wakeup_fd(-1)
            os.close(reader)
            for fd in inherited:
                os.close(fd)
            if work(writer):
                status = 0
        finally:
            os._exit(status)
    os.close(writer)
    return Child(pid, reader)


# What starting a child runs out of: a limit of this process (ulimit), or
# the system's.
START_FAILURES = (EnvironmentError, MemoryError)


def cannot_start(what, started, error, after=''):
    """Exits 1 with one line: what could not be started, and why, naming
    the limit that was reached; started children were stopped before.
    after follows it (what stopping them left to say)."""
    line = 'tarnwick: cannot start %s: %s' % (what, start_failure(error))
    if started:
        line += '; stopped the %d started' % started
    write(sys.stderr, line + '\n' + after)
    sys.exit(1)


def start_failure(error):
    """The reason of a failed start as a user can act on it."""
    number = getattr(error, 'errno', None)
    if number == errno.EMFILE:
        return 'too many open files (%s)' % limit('open files', 'n', resource.RLIMIT_NOFILE)
    if number == errno.ENFILE:
        return 'the system has too many open files (its limit is /proc/sys/fs/file-max)'
    if number == errno.EAGAIN:
        # fork(2) says so for RLIMIT_NPROC, and for the system's or a
        # control group's limit on processes.
        return 'too many processes (%s)' % limit('processes of this user', 'u',
                                                 resource.RLIMIT_NPROC)
    if number == errno.ENOMEM or isinstance(error, MemoryError):
        return 'out of memory (%s)' % limit('virtual memory', 'v', resource.RLIMIT_AS, 1024)
    if number is not None and getattr(error, 'strerror', None):
        return failure(error)
    return str(error) or type(error).__name__


def limit(what, flag, kind, unit=1):
    """'the limit of WHAT, ulimit -FLAG, is N': this process's soft limit
    in the shell's unit; when there is none, the system's is to blame."""
    soft = resource.getrlimit(kind)[0]
    if soft == resource.RLIM_INFINITY:
        return 'ulimit -%s is unlimited: a limit of the system was reached' % flag
    return 'the limit of %s, ulimit -%s, is %d' % (what, flag, soft // unit)


def send(fd, data):
    """Writes all of data to fd."""
    while data:
        data = data[os.write(fd, data):]


def wait_readable(fds, signals):
    """Those of fds that can be read, or none when a signal came."""
    try:
        ready = select.select(fds + [signals.fd], [], [])[0]
    except select.error as error:
        # 2.7 does not retry a call that a signal cut short.
        if error.args[0] == errno.EINTR:
            return []
        raise
    if signals.fd in ready:
        signals.drain()
        ready.remove(signals.fd)
    return ready


def stop(children):
    """Every child still running ended (SIGTERM) and waited for."""
    for child in children:
        child.kill()
    for child in children:
        child.end()


def end_by_sigterm():
    """Ends the launcher as SIGTERM ends a one-process run: killed by it."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)
    os._exit(128 + signal.SIGTERM)


def signal_name(number):
    """SIGKILL for 9, and the like."""
    for name in dir(signal):
        if (name.startswith('SIG') and not name.startswith('SIG_')
                and getattr(signal, name) == number):
            return name
    return 'signal %d' % number
