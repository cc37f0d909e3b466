"""Where a measured run's stdout and stderr go: /dev/null, a pipe, or a
pseudo-terminal, the last two drained by a thread of the driver.

The thread reads everything as it comes, 64 KB at a time, and counts the
bytes, as a terminal emulator or a reader at the end of a pipe would: a
run never waits on a full pipe or terminal buffer for longer than the
thread takes to be scheduled.  What it read last is kept, for the message
of a run that failed.
"""

import errno
import fcntl
import os
import struct
import termios
import threading

NULL, PIPE, TTY = 'null', 'pipe', 'tty'
SINKS = (NULL, PIPE, TTY)

# The size the terminal tells the run (TIOCGWINSZ): rows, columns.
ROWS, COLUMNS = 24, 80
TAIL = 4000


class Sink(object):
    """One run's stdout and stderr: open() gives the file descriptor to
    hand the child, close_child_end() is called once the child has it,
    finish() waits for the end of the output and gives its byte count."""

    def __init__(self, kind):
        if kind not in SINKS:
            raise ValueError(kind)
        self.kind = kind
        self.reader = self.writer = None
        self.thread = None
        self.bytes = 0
        self.tail = b''
        self.error = None

    def open(self):
        if self.kind == NULL:
            self.writer = os.open(os.devnull, os.O_WRONLY)
            return self.writer
        if self.kind == PIPE:
            self.reader, self.writer = os.pipe()
        else:
            self.reader, self.writer = os.openpty()
            # \n written as \r\n and nothing else changed, as a new
            # terminal is set, whatever the system's default.
            attributes = termios.tcgetattr(self.writer)
            attributes[1] = termios.OPOST | termios.ONLCR
            termios.tcsetattr(self.writer, termios.TCSANOW, attributes)
            fcntl.ioctl(self.writer, termios.TIOCSWINSZ, struct.pack('HHHH', ROWS, COLUMNS, 0, 0))
        self.thread = threading.Thread(target=self.drain, daemon=True)
        self.thread.start()
        return self.writer

    def close_child_end(self):
        """The driver's copy of the child's end: once it is closed, the
        reader sees the end when the run's last process closes its own."""
        if self.writer is not None:
            os.close(self.writer)
            self.writer = None

    def drain(self):
        try:
            while True:
                try:
                    data = os.read(self.reader, 65536)
                except OSError as e:
                    # A terminal's master side reads EIO once no process
                    # holds the other side any more.
                    if e.errno == errno.EINTR:
                        continue
                    if e.errno == errno.EIO and self.kind == TTY:
                        break
                    raise
                if not data:
                    break
                self.bytes += len(data)
                self.tail = (self.tail + data)[-TAIL:]
        except Exception as e:
            self.error = e

    def finish(self):
        """The bytes the run wrote (None for /dev/null)."""
        self.close_child_end()
        if self.thread is None:
            return None
        self.thread.join()
        os.close(self.reader)
        self.reader = None
        if self.error is not None:
            raise self.error
        return self.bytes
