# The progress a run shows: the lines of a split run, written by the
# launcher as its workers finish samples, or the status line of a run on a
# terminal.

import fcntl
import math
import os
import select
import struct
import termios
import time

from streams import failure


class LostOutput(Exception):
    """Standard output failed: the run cannot show its progress."""

    def __init__(self, reason):
        Exception.__init__(self, reason)
        self.reason = reason


def is_terminal(stream):
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False


# What a run shows of its progress on its stdout: a line per sample, the
# status line, or nothing.
LINES = 'lines'
STATUS = 'status'


# A write of at most PIPE_BUF bytes into a pipe is all done or not at all:
# a signal cannot cut it part-way through a line.
PIPE_BUF = getattr(select, 'PIPE_BUF', 512)


def char_width(stream):
    """The most bytes an ASCII character takes in stream's encoding (a
    byte order mark counted in), 1 where the stream writes bytes as
    they are."""
    encoding = getattr(stream, 'encoding', None)
    if not encoding:
        return 1
    try:
        return len(u'a'.encode(encoding))
    except (LookupError, UnicodeError):
        return 4


def pieces(lines, width):
    """(index of its first line, text) of lines joined in order into
    pieces that take at most PIPE_BUF bytes written, a longer line in a
    piece of its own.  A character takes at most width bytes in an ASCII
    line (one in a byte string), ten times that in any other (an escape
    of the errors setting: backslashreplace writes one as up to ten)."""
    if len(lines) * max(len(line) for line in lines) * 10 * width <= PIPE_BUF:
        # The usual read: a few lines, one write whatever they hold.
        yield 0, ''.join(lines)
        return
    start, size, taken = 0, 0, []
    for index, line in enumerate(lines):
        ascii = getattr(line, 'isascii', None)
        cost = len(line) * (1 if isinstance(line, bytes) else
                            width if ascii is not None and ascii() else 10 * width)
        if taken and size + cost > PIPE_BUF:
            yield start, ''.join(taken)
            start, size, taken = index, 0, []
        taken.append(line)
        size += cost
    if taken:
        yield start, ''.join(taken)


def progress_view(options, stream):
    """LINES, STATUS or None for a run with options whose stdout is stream:
    nothing with --quiet or with the report on stdout, the status line on
    a terminal unless --verbose asks for the lines, else the lines."""
    if options.quiet or options.report == '-':
        return None
    if options.verbose or not is_terminal(stream):
        return LINES
    return STATUS


class Progress(object):
    """One line a finished sample, 'k/n id lowercase' as the job prints it,
    k counting the samples finished across the workers, n those of the
    run.  On a terminal the last line also shows the rate and the time
    left, and is written again without them when the next one comes.
    With view STATUS one status line stands for the lines; with None
    nothing is shown."""

    LINE = '{}/{} {:20} lowercase'

    def __init__(self, stream, order, view=LINES):
        self.stream = stream
        self.order = order
        self.view = view
        self.k = 0
        self.started = time.time()
        self.terminal = is_terminal(stream)
        self.paced = None
        self.status = None
        self.width = char_width(stream)
        if view == STATUS and stream is not None:
            self.status = StatusLine(stream, len(order))
            try:
                self.status.start()
            except (IOError, OSError, ValueError):
                # The next write tells.
                pass

    def sample(self, position):
        """Shows the sample at position of the run's order as finished."""
        self.k += 1
        if self.view != LINES:
            if self.status is not None:
                self.guarded(self.status.sample)
            return
        line = self.LINE.format(self.k, len(self.order),
                                os.path.splitext(self.order[position])[0])
        if not self.terminal:
            self.emit(line + '\n')
            return
        text = self.settled() + line + self.pace()
        self.paced = line
        self.emit(text)

    def samples(self, positions):
        """Shows the samples at positions as finished, in that order: in a
        pipe or a file, their lines in as few writes as keep each write
        whole (pieces())."""
        if self.view != LINES or self.terminal or self.stream is None:
            for position in positions:
                self.sample(position)
            return
        if not positions:
            return
        k, n, order, line = self.k, len(self.order), self.order, self.LINE
        splitext = os.path.splitext
        lines = []
        for position in positions:
            k += 1
            lines.append(line.format(k, n, splitext(order[position])[0]) + '\n')
        if len(lines) == 1:
            self.k = k
            self.emit(lines[0])
            return
        for at, text in pieces(lines, self.width):
            # Counted up to the line whose write fails, as when each line
            # was a write of its own.
            self.k = k - len(lines) + at + 1
            self.emit(text)
        self.k = k

    def failure(self):
        """Counts a sample that failed, on the status line."""
        if self.status is not None:
            self.guarded(self.status.sample, True)

    def settled(self):
        """The text that writes the last line again without its pace."""
        if self.paced is None:
            return ''
        return '\r' + self.paced + '\x1b[K\n'

    def pace(self):
        elapsed = time.time() - self.started
        rate = self.k / elapsed if elapsed > 0 else 0.0
        left = int((len(self.order) - self.k) / rate + 0.5) if rate else 0
        return '  (%.1f samples/s, %d:%02d:%02d left)' % (
            rate, left // 3600, left // 60 % 60, left % 60)

    def finish(self, above=None):
        """The last line without its pace, or the status line drawn for
        the last time and kept; above() writes what goes above it, the
        failures.  A lost output is left so."""
        try:
            if self.status is not None:
                if above is not None:
                    self.guarded(self.status.erase)
                    above()
                self.guarded(self.status.finish)
                return
            text = self.settled()
            self.paced = None
            if text:
                self.emit(text)
        except LostOutput:
            pass
        if above is not None:
            above()

    def guarded(self, call, *args):
        """call(*args), a failure of the stream raised as LostOutput."""
        try:
            call(*args)
        except (IOError, OSError, ValueError) as error:
            raise LostOutput(failure(error) if isinstance(error, EnvironmentError)
                             else str(error))

    def emit(self, text):
        """Writes text at once; LostOutput when standard output fails.
        None (3.x with stdout closed) shows nothing.  The text goes through
        the stream itself, encoded as the serial run's job would have its
        line encoded (a worker's job met that encoding first)."""
        if self.stream is None:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except (IOError, OSError, ValueError) as error:
            raise LostOutput(failure(error) if isinstance(error, EnvironmentError)
                             else str(error))


class StatusLine(object):
    """The status line of a run on a terminal, rewritten in place: k/n
    (k the samples done, converted or failed), the percentage, the rate
    and the time left once they can be estimated, the failures so far.
    It is rewritten at most every GAP seconds, and then only when STEP of
    the run has been done or HOLD seconds have passed, so that a terminal
    gets a bounded amount of output whatever the run's size and pace.

    Its methods use nothing but self and the built-ins: the serial run's
    job calls them (through its sys.stdout) while __main__ holds none of
    the launcher's names.  A write that fails raises the stream's error."""

    GAP = 0.1
    HOLD = 0.5
    STEPS = 500
    # The rate is estimated from the first sample on, once ESTIMATE_AFTER
    # seconds and ESTIMATE_SAMPLES samples have passed, then smoothed over
    # about SMOOTHING seconds.
    ESTIMATE_AFTER = 1.0
    ESTIMATE_SAMPLES = 3
    SMOOTHING = 5.0
    ERASE = '\r\x1b[K'

    def __init__(self, stream, total, columns=None):
        self.stream = stream
        self.total = total
        self.step = max(1, total // self.STEPS)
        self.clock = getattr(time, 'monotonic', time.time)
        self.exp = math.exp
        self.columns = columns or terminal_columns(stream)
        self.done = 0
        self.failed = 0
        self.first = None
        self.rate = None
        self.rated = None
        self.drawn = None
        self.shown = ''

    def start(self):
        self.draw(self.clock())

    def sample(self, failed=False):
        """One sample more done; rewrites the line when that is due."""
        self.done += 1
        if failed:
            self.failed += 1
        now = self.clock()
        if self.first is None:
            self.first = (now, self.done)
        self.estimate(now)
        at, done = self.drawn
        if now - at >= self.GAP and (self.done - done >= self.step or now - at >= self.HOLD):
            self.draw(now)

    def estimate(self, now):
        """The smoothed rate, once it can be estimated: from the first
        sample on (a split run's workers take a while to start)."""
        start, first = self.first
        if self.rate is None:
            if now - start >= self.ESTIMATE_AFTER and self.done - first >= self.ESTIMATE_SAMPLES:
                self.rate = (self.done - first) / (now - start)
                self.rated = (now, self.done)
            return
        at, done = self.rated
        if now - at >= self.GAP:
            weight = 1.0 - self.exp(-(now - at) / self.SMOOTHING)
            self.rate += weight * ((self.done - done) / (now - at) - self.rate)
            self.rated = (now, self.done)

    def text(self):
        percent = self.done * 100 // self.total if self.total else 100
        text = '{0:,}/{1:,} {2:3d}%'.format(self.done, self.total, percent)
        if self.rate is not None:
            text += '  {0:,.1f} samples/s'.format(self.rate)
            if self.rate > 0:
                left = int((self.total - self.done) / self.rate + 0.5)
                text += '  %d:%02d:%02d left' % (left // 3600, left // 60 % 60, left % 60)
        if self.failed:
            text += '  {0:,} failed'.format(self.failed)
        return text[:max(1, self.columns - 1)]

    def draw(self, now):
        self.drawn = (now, self.done)
        self.shown = self.text()
        self.emit('\r' + self.shown + '\x1b[K')

    def erase(self):
        """Takes the line off the screen, for text to be written there."""
        if self.shown:
            self.shown = ''
            self.emit(self.ERASE)

    def redraw(self):
        """The line again, below what was written after erase()."""
        self.draw(self.clock())

    def finish(self):
        """The line for the last time, kept on the screen."""
        self.draw(self.clock())
        self.shown = ''
        self.emit('\n')

    def emit(self, text):
        self.stream.write(text)
        self.stream.flush()


def terminal_columns(stream):
    """The width of the terminal stream writes to, else 80."""
    try:
        columns = struct.unpack('hh', fcntl.ioctl(stream.fileno(), termios.TIOCGWINSZ,
                                                 b'\0' * 4))[1]
    except Exception:
        columns = 0
    return columns or 80
