"""Which test case (and row) each thread runs, so that the messages about
its children name it."""

import contextlib
import threading

_context = threading.local()


def current_case():
    """The test case (and row) the calling thread runs, or None."""
    return getattr(_context, 'case', None)


@contextlib.contextmanager
def running_case(label):
    """Name the calling thread's case ``label`` while the block runs."""
    saved = current_case()
    _context.case = label
    try:
        yield
    finally:
        _context.case = saved


def case_label(test, msg=None, params=None):
    """``test``'s id with a subtest's message and parameters."""
    parts = [test.id()]
    if msg is not None:
        parts.append('[%s]' % (msg,))
    if params:
        parts.append('(%s)' % ', '.join('%s=%s' % item
                                         for item in sorted(params.items())))
    return ' '.join(parts)


def enter_case(label):
    """Name the calling thread's case ``label`` until the returned function
    is called (for a case's setUp and its cleanup)."""
    saved = current_case()
    _context.case = label
    return lambda: setattr(_context, 'case', saved)
