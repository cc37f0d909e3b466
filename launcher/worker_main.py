# A split run's worker: this script started by the launcher with WORKER_ENV
# set.  It reads its plan on stdin (marshalled: the roots, its part of the
# listing, the run's position of its first sample, the run's count,
# --keep-going, the launcher's stdout encoding and errors), imports the job
# with the listing answered by its part (job_on), and tells the launcher on
# stdout what happens.

# The plan comes marshalled: the launcher and its workers are one
# interpreter, and a literal parser would hold a large part several times
# over at once.
import marshal
import os
import sys

from children import send
from image_links import LINK_ENV, ImageLinks
from job import JobListing, eager_exec, job_code, set_import_path, unbuffer
from stop_line import StopLine
from streams import os_bytes
from worker_protocol import END, WORKER_ENV, done_message, failure_message


def work(script):
    """The worker, started from script: its part converted, exit 0; or its failures told, exit 1."""
    del os.environ[WORKER_ENV]
    if os.environ.pop(LINK_ENV, None) == '1':
        ImageLinks().install()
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
            attempt = Attempt(plan['roots'], names[offset:], plan['first'] + offset,
                              plan['total'], channel, plan.get('output'))
            # The job's import is made here: the script's top level calls
            # this function as it calls run_serial, so the job runs at the
            # serial run's depth, and a deep annotation reaches the
            # recursion limit where it does in the serial run.
            with attempt:
                eager_exec(job_code(), {'__name__': '__main__'})
            if attempt.outcome is None:
                break
            failed = True
            position = attempt.outcome[0]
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

    def done(self, position):
        self.send(done_message(position))

    def failure(self, position, report, summary):
        self.send(failure_message(position, report, summary))


class ProgressCatcher(object):
    """sys.stdout of the worker's job, which prints one line a sample: the
    line, then its end, a write of a newline alone (print's end, or the
    print statement's newline).  Each such end is a sample finished, told
    to the launcher by its position in the run.  The line itself is never
    a newline alone (it ends in "lowercase"), whatever the name in it
    holds, so no name can make one sample count twice.

    output is the launcher's stdout (encoding, errors), None when it has
    none: each line is encoded as that stream would encode the serial
    run's line of the sample, and raises as the stream would.  With total
    None the line is the serial run's own, encoded as it is.

    The serial run's job writes to one too (its lines shown as a status
    line, or not at all): its calls then use nothing but self and the
    built-ins, as __main__ holds none of the launcher's names."""

    softspace = 0

    def __init__(self, channel, first, total, output):
        self.channel = channel
        self.first = first
        self.total = total
        self.output = output
        self.default_encoding = sys.getdefaultencoding()
        self.count = 0

    def write(self, text):
        if text == '\n':
            self.channel.done(self.first + self.count)
            self.count += 1
            return
        self.encode(text)

    def encode(self, text):
        """text encoded as the launcher's stdout would encode it as the
        serial run's line, k and n those of the run (an error gives the
        serial run's positions).  2.7 writes a byte string as it is."""
        if self.output is None or not isinstance(text, type(u'')):
            return
        head, space, rest = text.partition(u' ')
        if (self.total is not None and space and head.replace(u'/', u'', 1).isdigit()
                and u'/' in head):
            text = u'%d/%d ' % (self.first + self.count + 1, self.total) + rest
        encoding, errors = self.output
        text.encode(encoding or self.default_encoding, errors or 'strict')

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


class Attempt(object):
    """One job on names, the run's samples first, first + 1, ... of total,
    its lines encoded for output (see ProgressCatcher), made in its with
    block (job_code() run by eager_exec), which it leaves
    without raising.  outcome, after it: None when the job finished; else
    its failure is told and outcome is (P,), P the position in names of the
    sample it failed at (None: elsewhere)."""

    def __init__(self, roots, names, first, total, channel, output=None):
        self.first = first
        self.total = total
        self.channel = channel
        self.listing = JobListing(roots, names)
        self.catcher = ProgressCatcher(channel, first, total, output)
        self.saved = None
        self.outcome = None

    def __enter__(self):
        self.saved = sys.stdout
        sys.stdout = self.catcher
        self.listing.__enter__()
        return self

    def __exit__(self, kind, value, tb):
        self.listing.__exit__(kind, value, tb)
        sys.stdout = self.saved
        if kind is None:
            return False
        own = sys._getframe().f_code.co_filename
        while tb is not None and tb.tb_frame.f_code.co_filename == own:
            tb = tb.tb_next
        cut_own_tail(tb, own)
        stop = StopLine(self.first, self.total)
        position = stop.failed_sample(tb)
        report = interpreter_report(kind, value, tb)
        line = stop.describe(tb)
        if line is not None:
            report += os_bytes(line + '\n')
        where = self.first + (self.catcher.count if position is None else position)
        self.channel.failure(where, report, summary(kind, value))
        self.outcome = (position,)
        return True


def cut_own_tail(tb, own):
    """tb without the entries from the first of the file own on: the
    catcher's, where the serial run's stream raises in no entry of its
    own.  2.7 cannot cut a traceback, but there the job's line is a byte
    string, which the catcher takes as the file would, raising nothing."""
    while tb is not None and tb.tb_next is not None:
        if tb.tb_next.tb_frame.f_code.co_filename == own:
            try:
                tb.tb_next = None
            except (AttributeError, TypeError):
                pass
            return
        tb = tb.tb_next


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
