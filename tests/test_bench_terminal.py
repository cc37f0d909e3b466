"""The benchmark's sinks (bench/terminal.py): where a measured run's
stdout and stderr go.  Python 3.9+, as the benchmark's driver; ctest runs
it as bench_terminal, or python3 tests/test_bench_terminal.py.

A child writes more than a pipe or a terminal holds, on both its stdout
and its stderr, and tells what it was given; the sink must read every
byte while the child writes (else the child would never end: the hang
guard) and count them, \\n as a terminal writes it, \\r\\n."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                'bench'))
import terminal  # noqa: E402

# Writes the sizes of the chunks given, each to fd 1 then fd 2, lines of
# 'x' ended by \n; then, on fd 1, whether fds 1 and 2 are terminals and
# the columns fd 1 says it has (0: not a terminal).
CHILD = r'''
import fcntl, os, struct, sys, termios
for size in map(int, sys.argv[1:]):
    for fd in (1, 2):
        line = b'x' * 99 + b'\n'
        data = line * (size // 100)
        while data:
            data = data[os.write(fd, data):]
try:
    columns = struct.unpack('HHHH', fcntl.ioctl(1, termios.TIOCGWINSZ, b'\0' * 8))[1]
except OSError:
    columns = 0
os.write(1, b'|%d %d %d' % (os.isatty(1), os.isatty(2), columns))
'''

HANG_GUARD = 300

CHUNKS = [100, 300000, 7000]
LINES = sum(CHUNKS) // 100 * 2


def run(kind):
    """(exit status, bytes the sink counted, the end of what it read)."""
    sink = terminal.Sink(kind)
    fd = sink.open()
    try:
        child = subprocess.Popen([sys.executable, '-c', CHILD] + [str(c) for c in CHUNKS],
                                 stdin=subprocess.DEVNULL, stdout=fd, stderr=fd)
        sink.close_child_end()
        try:
            code = child.wait(HANG_GUARD)
        except subprocess.TimeoutExpired:
            # A sink that stops reading leaves the child blocked in write.
            child.kill()
            child.wait()
            code = 'still writing after %d s, killed' % HANG_GUARD
    finally:
        written = sink.finish()
    return code, written, sink.tail


class Sinks(unittest.TestCase):

    def test_sinks(self):
        # kind, bytes counted, isatty of fds 1 and 2 and columns as the child saw them
        on_pipe, on_tty = b'|0 0 0', b'|1 1 %d' % terminal.COLUMNS
        rows = [
            (terminal.NULL, None, None),
            (terminal.PIPE, LINES * 100 + len(on_pipe), on_pipe),
            (terminal.TTY, LINES * 101 + len(on_tty), on_tty),
        ]
        for kind, want_bytes, want_seen in rows:
            with self.subTest(kind):
                code, written, tail = run(kind)
                self.assertEqual(code, 0, '%s: the child failed; it wrote\n%r' % (kind, tail))
                seen = tail[tail.rfind(b'|'):] if want_seen else None
                self.assertEqual(seen, want_seen,
                                 '%s: isatty(1), isatty(2), columns the child saw' % kind)
                self.assertEqual(written, want_bytes,
                                 '%s: bytes counted (left), written (right)' % kind)
                if kind == terminal.TTY:
                    self.assertTrue(tail[:-len(on_tty)].endswith(b'x\r\n'),
                                    '%s: \\n not written as \\r\\n: %r' % (kind, tail[-20:]))


if __name__ == '__main__':
    unittest.main()
