# The progress lines of a split run, written by the launcher as its workers
# finish samples.

import os
import time

from streams import failure


class LostOutput(Exception):
    """Standard output failed: the run cannot show its progress."""

    def __init__(self, reason):
        Exception.__init__(self, reason)
        self.reason = reason


class Progress(object):
    """One line a finished sample, 'k/n id lowercase' as the job prints it,
    k counting the samples finished across the workers, n those of the
    run.  On a terminal the last line also shows the rate and the time
    left, and is written again without them when the next one comes."""

    LINE = '{}/{} {:20} lowercase'

    def __init__(self, stream, order):
        self.stream = stream
        self.order = order
        self.k = 0
        self.started = time.time()
        try:
            self.terminal = stream is not None and stream.isatty()
        except (AttributeError, ValueError):
            self.terminal = False
        self.paced = None

    def sample(self, position):
        """Shows the sample at position of the run's order as finished."""
        self.k += 1
        line = self.LINE.format(self.k, len(self.order),
                                os.path.splitext(self.order[position])[0])
        if not self.terminal:
            self.emit(line + '\n')
            return
        text = self.settled() + line + self.pace()
        self.paced = line
        self.emit(text)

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

    def finish(self):
        """The last line without its pace; a lost output is left so."""
        text = self.settled()
        self.paced = None
        if text:
            try:
                self.emit(text)
            except LostOutput:
                pass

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
