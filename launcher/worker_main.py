# A split run's worker: this script started by the launcher with WORKER_ENV
# set.  It reads its plan on stdin (marshalled: the roots, its part of the
# listing, the run's position of its first sample, the run's count,
# --keep-going), imports the job with the listing answered by its part
# (job_on), and tells the launcher on stdout what happens.

# The plan comes marshalled: the launcher and its workers are one
# interpreter, and a literal parser would hold a large part several times
# over at once.
import marshal
import os
import sys

from children import send
from job import job_on, set_import_path, unbuffer
from stop_line import StopLine
from streams import os_bytes
from worker_protocol import END, WORKER_ENV, done_message, failure_message


def work(script):
    """The worker, started from script: its part converted, exit 0; or its failures told, exit 1."""
    del os.environ[WORKER_ENV]
    plan = read_plan()
    # The job reads nothing on stdin; the plan's pipe is done.
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    unbuffer()
    set_import_path(script)
    channel = Channel(1)
    names = plan['names']
    failed = False
    offset = 0
    try:
        while offset < len(names):
            outcome = attempt(plan['roots'], names[offset:], plan['first'] + offset,
                              plan['total'], channel)
            if outcome is None:
                break
            failed = True
            position = outcome[0]
            # A failure that is not at a sample leaves nothing to go on with.
            if position is None or not plan['keep_going']:
                break
            offset += position + 1
        channel.send(END)
    except EnvironmentError:
        # The launcher is gone.
        os._exit(1)
    sys.exit(1 if failed else 0)


def read_plan():
    """The plan; a plan cut short is a launcher that died while writing it
    (its death kills this process too, a moment later): exit 1, quietly."""
    chunks = []
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        chunks.append(data)
    try:
        return marshal.loads(b''.join(chunks))
    except (EOFError, ValueError, TypeError):
        os._exit(1)


class Channel(object):
    """The pipe to the launcher."""

    def __init__(self, fd):
        self.fd = fd

    def send(self, data):
        send(self.fd, data)

    def failure(self, position, report, summary):
        self.send(failure_message(position, report, summary))


class ProgressCatcher(object):
    """sys.stdout of the worker's job: each line it prints is a sample
    finished, told to the launcher by its position in the run."""

    softspace = 0

    def __init__(self, channel, first):
        self.channel = channel
        self.first = first
        self.count = 0
        self.pending = ''

    def write(self, text):
        self.pending += text
        while '\n' in self.pending:
            self.pending = self.pending.split('\n', 1)[1]
            self.channel.send(done_message(self.first + self.count))
            self.count += 1

    def flush(self):
        pass


class Capture(object):
    """sys.stderr while the interpreter's excepthook writes a report."""

    softspace = 0

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def isatty(self):
        return False

    def data(self):
        """What was written, as the bytes stderr would have written."""
        if sys.version_info[0] >= 3:
            encoding = getattr(sys.__stderr__, 'encoding', None) or 'utf-8'
            return ''.join(self.parts).encode(encoding, 'backslashreplace')
        return b''.join(part.encode('utf-8', 'backslashreplace')
                        if isinstance(part, type(u'')) else part
                        for part in self.parts)


def attempt(roots, names, first, total, channel):
    """One job on names, the run's samples first, first + 1, ... of total.
    None when it finishes; else its failure is told and (P,) returned, P
    the position in names of the sample it failed at (None: elsewhere)."""
    catcher = ProgressCatcher(channel, first)
    saved = sys.stdout
    sys.stdout = catcher
    try:
        job_on(roots, names)
        return None
    except BaseException:
        kind, value, tb = sys.exc_info()
    finally:
        sys.stdout = saved
    own = sys._getframe().f_code.co_filename
    while tb is not None and tb.tb_frame.f_code.co_filename == own:
        tb = tb.tb_next
    stop = StopLine(first, total)
    position = stop.failed_sample(tb)
    report = interpreter_report(kind, value, tb)
    line = stop.describe(tb)
    if line is not None:
        report += os_bytes(line + '\n')
    where = first + (catcher.count if position is None else position)
    channel.failure(where, report, summary(kind, value))
    return (position,)


def interpreter_report(kind, value, tb):
    """The traceback as the interpreter's excepthook writes it."""
    capture = Capture()
    saved = sys.stderr
    sys.stderr = capture
    if sys.version_info[0] >= 3 and isinstance(value, BaseException):
        value.__traceback__ = tb
    try:
        sys.excepthook(kind, value, tb)
    finally:
        sys.stderr = saved
    return capture.data()


def summary(kind, value):
    """'TYPE: MESSAGE' of an exception, as bytes."""
    try:
        message = str(value)
    except Exception:
        message = repr(value)
    text = getattr(kind, '__name__', 'exception') + (': ' + message if message else '')
    if sys.version_info[0] >= 3:
        return text.encode('utf-8', 'backslashreplace')
    return text
