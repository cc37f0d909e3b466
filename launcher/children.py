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


# prctl(2): the signal a process gets when its parent ends (Linux).
PR_SET_PDEATHSIG = 1


class Terminated(BaseException):
    """SIGTERM reached the launcher."""


class Signals(object):
    """SIGINT and SIGTERM to the launcher, raised as KeyboardInterrupt and
    Terminated once install() has set them up; while held (a child being
    started and not yet known, the children being stopped) kept, and raised
    when the hold ends.  The first one decides how the run ends: a second
    one (Ctrl-C while a supervisor stops the job) is let go, and settle()
    keeps it out on the way out.  A signal the launcher was started
    ignoring stays ignored, in it and in its children, as in the serial
    run."""

    NUMBERS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.holding = 0
        self.first = None
        self.thrown = False
        self.fd = self.wakeup = None
        self.ignored = [number for number in self.NUMBERS
                        if signal.getsignal(number) is signal.SIG_IGN]
        self.taken = [number for number in self.NUMBERS if number not in self.ignored]

    def install(self):
        """The handlers and the wakeup pipe in place.  Called inside the
        run's try: a signal may raise as soon as a handler is there."""
        # The handlers run between the interpreter's steps, so a signal that
        # comes just before the launcher blocks waiting for its children
        # would wait there with it, until the next message.  The interpreter
        # also writes a byte into this pipe for each signal: the waits watch
        # it.
        self.fd, self.wakeup = os.pipe()
        for end in (self.fd, self.wakeup):
            fcntl.fcntl(end, fcntl.F_SETFL, fcntl.fcntl(end, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.previous_wakeup = signal.set_wakeup_fd(self.wakeup)
        for number in self.taken:
            signal.signal(number, self.handle)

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
        """The interpreter's own handling again, when no signal ended the
        run; one that came while held is then sent again, to be answered
        as the serial run answers it."""
        if self.thrown or self.fd is None:
            return
        self.hold()
        # Blocked while the dispositions change, where the interpreter can:
        # one that comes meanwhile is then answered by the new one.
        block = getattr(signal, 'pthread_sigmask', None)
        if block is not None:
            block(signal.SIG_BLOCK, self.taken)
        signal.set_wakeup_fd(self.previous_wakeup)
        os.close(self.fd)
        os.close(self.wakeup)
        self.fd = self.wakeup = None
        for number in self.taken:
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT
                          else signal.SIG_DFL)
        if block is not None:
            block(signal.SIG_UNBLOCK, self.taken)
        if self.first is not None:
            os.kill(os.getpid(), self.first)

    def finish(self):
        """At the end of a split run, its report written: one that came
        while held ends it now; later ones are let go."""
        self.release()
        self.hold()

    def settle(self):
        """On the way out after the first signal: the other one can no
        longer change how the launcher ends, not even once the interpreter's
        teardown has put back the default action of the signals it
        handles."""
        other = signal.SIGTERM if self.first == signal.SIGINT else signal.SIGINT
        if other in self.taken:
            keep_out(other)

    def handle(self, number, frame):
        # Nothing but Python here: a disposition changed while the other
        # signal is already on its way makes the interpreter complain
        # about it (3.x) or call what is no handler (2.7).
        if self.first is not None:
            return
        self.first = number
        if not self.holding:
            self.throw()

    def throw(self):
        self.thrown = True
        if self.first == signal.SIGINT:
            raise KeyboardInterrupt()
        raise Terminated()

    def hold(self):
        self.holding += 1

    def release(self):
        self.holding -= 1
        if not self.holding and self.first is not None and not self.thrown:
            self.throw()

    def child_setup(self):
        """What a child runs first, in the child: SIGINT ignored (Ctrl-C
        reaches the launcher, which stops the children; a child never turns
        it into a failure of its own), SIGTERM as the launcher was started
        with it, and the child bound to the launcher's life."""
        launcher = os.getpid()
        term = signal.SIG_IGN if signal.SIGTERM in self.ignored else signal.SIG_DFL
        die_with_parent = parent_death_call()

        def setup():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, term)
            if die_with_parent is not None:
                die_with_parent()
            # A launcher gone before the kernel was told leaves the child
            # to another parent.
            if os.getppid() != launcher:
                os._exit(1)
        return setup


def keep_out(number):
    """Signal number can no longer reach the launcher: blocked where the
    interpreter can block it (3.x; a pending one then stays pending and no
    disposition changes under it), else ignored."""
    if hasattr(signal, 'pthread_sigmask'):
        signal.pthread_sigmask(signal.SIG_BLOCK, [number])
    else:
        signal.signal(number, signal.SIG_IGN)


def parent_death_call():
    """A call that has the kernel kill the calling process (SIGKILL) when
    its parent ends, however that ends; None where the system has none.
    Made in the launcher: the child only calls it.  ctypes is the
    launcher's import alone, not the job's: its caches are not written, so
    that a split run leaves the caches the serial run leaves."""
    writes = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        return None
    finally:
        sys.dont_write_bytecode = writes
    prctl.restype = ctypes.c_int
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                      ctypes.c_ulong]
    return lambda: prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Child(object):
    """A child process whose output the launcher reads on fd: started by
    spawn() or fork().  returncode, once it is reaped: its exit status, or
    minus the signal that killed it.  A spawned child's input is written
    by feed(), as its pipe takes it."""

    def __init__(self, pid, fd, process=None, input_fd=None, data=b''):
        self.pid = pid
        self.fd = fd
        self.process = process
        self.input_fd = input_fd
        self.data = data
        self.returncode = None

    def feed(self):
        """Writes what its input pipe takes now, never waiting; the pipe is
        closed once all is written, or when the child has gone."""
        try:
            while self.data:
                self.data = self.data[os.write(self.input_fd, self.data):]
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                return
            if error.errno != errno.EPIPE:
                raise
            # It ended before it read its data: its end tells.
        self.close_input()

    def close_input(self):
        # Forgotten before it is closed: a signal's exception can come
        # between any two steps, and the stop that follows closes again.
        fd, self.input_fd, self.data = self.input_fd, None, b''
        if fd is not None:
            os.close(fd)

    def kill(self):
        """Ends it when it still runs: SIGKILL, which a child that keeps an
        inherited SIGTERM ignored cannot ignore."""
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError as error:
                if error.errno != errno.ESRCH:
                    raise

    def end(self):
        """Waits for it; its pipes closed."""
        if self.returncode is not None:
            return
        self.close_input()
        if self.process is not None:
            self.returncode = self.process.wait()
            self.process.stdout.close()
            return
        while True:
            try:
                status = os.waitpid(self.pid, 0)[1]
                break
            except OSError as error:
                # 2.7 does not retry a call that a signal cut short.
                if error.errno == errno.EINTR:
                    continue
                # Reaped by a wait that a signal's exception cut short
                # before it kept the status: as subprocess takes it.
                if error.errno != errno.ECHILD:
                    raise
                status = 0
                break
        if os.WIFSIGNALED(status):
            self.returncode = -os.WTERMSIG(status)
        else:
            self.returncode = os.WEXITSTATUS(status)
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)


def interpreter_command(script):
    """This interpreter with the flags it runs with, on script."""
    flags = subprocess._args_from_interpreter_flags()
    return [sys.executable] + flags + ['-u', script]


def spawn(command, env, data, signals):
    """A child running command with env, its stdout read by the launcher;
    data goes to its stdin through feed(), from the launcher's waits:
    written here, a plan larger than the pipe would hold the launcher until
    the child's interpreter is up to read it, deaf to signals."""
    reader, writer = os.pipe()
    try:
        process = subprocess.Popen(command, stdin=reader, stdout=subprocess.PIPE, env=env,
                                   close_fds=True, preexec_fn=signals.child_setup())
    except BaseException:
        os.close(writer)
        raise
    finally:
        os.close(reader)
    fcntl.fcntl(writer, fcntl.F_SETFL, fcntl.fcntl(writer, fcntl.F_GETFL) | os.O_NONBLOCK)
    return Child(process.pid, process.stdout.fileno(), process, writer, data)


def fork(work, signals, inherited=()):
    """A forked child running work(fd), fd the pipe its output goes into;
    it exits 0 when work returns True, else 1.  It leaves without the
    interpreter's teardown, which would flush what the parent owns.  The
    launcher alone answers signals.  The child closes the descriptors of
    inherited first: under a low limit of open files its work needs
    them."""
    setup = signals.child_setup()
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
            setup()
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


# The shortest time between two reads of the children's pipes: each wake
# of the launcher costs it tens of microseconds, whatever it reads.
PACE = 0.002


def gather(children, signals, took, settle=None):
    """Feeds each child's input and reads its output until every one has
    closed it, reaping each then: took(child, data) gets what a read
    gives (b'' once the child has closed it and is reaped), with the
    signals held, so that what a child told is never read and then lost to
    a signal's exception; what it returns, when not None, is called once
    they are released, and then settle(), when given, once for all the
    children read after the same wait.  Nothing here waits but for the
    pipes and the signals."""
    open_fds = dict((child.fd, child) for child in children)
    inputs = dict((child.input_fd, child) for child in children if child.input_fd is not None)
    while open_fds:
        if inputs:
            for fd in [fd for fd, child in inputs.items() if child.input_fd != fd]:
                del inputs[fd]
        ready, writable = wait_ready(list(open_fds), list(inputs), signals)
        for fd in writable:
            inputs[fd].feed()
        if not ready:
            continue
        afters = []
        # One hold for every pipe that is ready: what they told is taken
        # together, then shown together.
        signals.hold()
        try:
            for fd in ready:
                child = open_fds[fd]
                data = os.read(fd, 65536)
                if not data:
                    del open_fds[fd]
                    child.end()
                after = took(child, data)
                if after is not None:
                    afters.append(after)
        finally:
            signals.release()
        for after in afters:
            after()
        if settle is not None:
            settle()
        # The next read comes PACE later at the soonest, or at a signal:
        # what the children tell meanwhile waits in their pipes, which
        # hold thousands of messages, and is taken by the one wake.
        wait_ready([], [], signals, PACE)


def part(items, index, count):
    """(first, items) of part index (0-based) of count contiguous parts of
    nearly equal size; the parts of every index make up items, in order."""
    first = index * len(items) // count
    return first, items[first:(index + 1) * len(items) // count]


def wait_ready(readable, writable, signals, timeout=None):
    """(those of readable that can be read, those of writable that can be
    written), both empty when a signal came or timeout seconds passed."""
    try:
        ready, open_to_write = select.select(readable + [signals.fd], writable, [],
                                             timeout)[:2]
    except select.error as error:
        # 2.7 does not retry a call that a signal cut short.
        if error.args[0] == errno.EINTR:
            return [], []
        raise
    if signals.fd in ready:
        signals.drain()
        ready.remove(signals.fd)
    return ready, open_to_write


def stop(children):
    """Every child still running ended (SIGKILL) and waited for."""
    for child in children:
        child.kill()
    for child in children:
        child.end()


def end_by_sigterm():
    """Ends the launcher as SIGTERM ends a one-process run: killed by it
    (a SIGINT that comes meanwhile is let go).  Where it can, with SIGTERM
    blocked while its default action goes back in place, then let in."""
    keep_out(signal.SIGINT)
    block = getattr(signal, 'pthread_sigmask', None)
    if block is not None:
        block(signal.SIG_BLOCK, [signal.SIGTERM])
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)
    if block is not None:
        block(signal.SIG_UNBLOCK, [signal.SIGTERM])
    os._exit(128 + signal.SIGTERM)


def signal_name(number):
    """SIGKILL for 9, and the like."""
    for name in dir(signal):
        if (name.startswith('SIG') and not name.startswith('SIG_')
                and getattr(signal, name) == number):
            return name
    return 'signal %d' % number
