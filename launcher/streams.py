# Writing to the standard streams, and paths and errors as messages show
# them.

import errno
import os
import sys


def write(stream, text, sys=sys, os=os):
    """Writes text to stream, as bytes as the arguments came on Python 3.
    A stream that is missing or fails is left alone: the exit status says
    what happened.  The modules are bound here: the excepthook writes when
    __main__ no longer holds the launcher's names."""
    if stream is None:
        return
    try:
        buffer = getattr(stream, 'buffer', None)
        if sys.version_info[0] >= 3 and buffer is not None:
            stream.flush()
            data = os.fsencode(text)
            while data:
                data = data[buffer.write(data):]
            buffer.flush()
        else:
            stream.write(text)
            stream.flush()
    except (IOError, OSError, TypeError, ValueError):
        pass


def fill_closed_standard_fds():
    """Each of descriptors 0, 1 and 2 that is closed opened on the null
    device the other way round (0 for writing, 1 and 2 for reading): no
    pipe or file of a split run takes its number (a signal pipe on 0 and
    1 would take the progress), and reading or writing it fails as on a
    closed one, with EBADF, as the serial run's reads and writes fail.
    Children inherit them so."""
    for fd, flags in ((0, os.O_WRONLY), (1, os.O_RDONLY), (2, os.O_RDONLY)):
        try:
            os.fstat(fd)
            continue
        except OSError as error:
            if error.errno != errno.EBADF:
                raise
        opened = os.open(os.devnull, flags)
        if opened != fd:
            os.dup2(opened, fd)
            os.close(opened)
        if hasattr(os, 'set_inheritable'):
            os.set_inheritable(fd, True)


def write_bytes(stream, data):
    """Writes data, bytes as another process wrote them, to stream."""
    if stream is None:
        return
    try:
        stream.flush()
        getattr(stream, 'buffer', stream).write(data)
        stream.flush()
    except (IOError, OSError, ValueError):
        pass


def text_setting(stream):
    """(encoding, errors) that stream encodes text with, as the interpreter
    set it up (either may be None on 2.7); None when there is no stream."""
    if stream is None:
        return None
    return getattr(stream, 'encoding', None), getattr(stream, 'errors', None)


def os_bytes(text):
    """text as the bytes a message writes."""
    if sys.version_info[0] >= 3:
        return os.fsencode(text)
    return text


def failure(error):
    """The reason an OSError gives, as a message shows it."""
    reason = error.strerror or 'cannot be read'
    return reason[:1].lower() + reason[1:]


def shown(path):
    """path as a message shows it: as it is, or quoted when it holds a
    line break or another control character."""
    if any(ord(c) < 32 or ord(c) == 127 for c in path):
        return repr(path)
    return path


def native(text):
    """text as the stream takes it: bytes on 2.7, whose listing gives byte
    names, text on 3.x."""
    if sys.version_info[0] < 3 and not isinstance(text, str):
        return text.encode('utf-8')
    return text
