# The job in this interpreter: imported as `python -u -c 'import tarnwick'`
# imports it, with its streams and import path as that command has them.

import errno
import os
import sys

from settings import MODULE, MODULEDIR
from stop_line import StopLine

def unbuffer():
    """On Python 3 started without -u: sys.stdout and sys.stderr as -u makes
    them, text written straight through to the descriptor.  Only the
    interpreter's own streams are replaced: they leave their descriptor
    open when they go."""
    if sys.version_info[0] < 3:
        return
    import io
    for name in ('stdout', 'stderr'):
        stream = getattr(sys, name)
        raw = getattr(getattr(stream, 'buffer', None), 'raw', None)
        if (getattr(stream, 'write_through', True)
                or getattr(raw, 'closefd', True)):
            continue
        stream.flush()
        raw = io.FileIO(stream.fileno(), 'wb', closefd=False)
        raw.name = '<%s>' % name
        replacement = io.TextIOWrapper(raw, stream.encoding, stream.errors,
                                       '\n', False, True)
        replacement.mode = 'w'
        setattr(sys, name, replacement)
        if getattr(sys, '__%s__' % name) is stream:
            setattr(sys, '__%s__' % name, replacement)


def set_import_path(script):
    """The import path of `python -c`: the current folder first instead of
    this script's folder (which the interpreter put there), then the module
    folder when it holds the module."""
    here = os.path.dirname(os.path.realpath(script))
    first = 0
    if sys.path and os.path.realpath(sys.path[0] or os.curdir) == here:
        sys.path[0] = ''
        first = 1
    if MODULEDIR:
        folder = os.path.normpath(os.path.join(here, MODULEDIR))
        if os.path.isfile(os.path.join(folder, MODULE)):
            sys.path.insert(first, folder)


def hiding_hook(own, previous, py3, tell):
    """An excepthook that reports through previous, as the interpreter
    would, without the entries of the file own that lead to the import
    (own None: without any entry); then tell(tb) adds its line.  It runs
    when __main__ no longer holds the launcher's names."""
    def report(kind, value, tb):
        while tb is not None and own in (None, tb.tb_frame.f_code.co_filename):
            tb = tb.tb_next
        if py3 and isinstance(value, BaseException):
            value.__traceback__ = tb
        try:
            previous(kind, value, tb)
        finally:
            tell(tb)
    return report


def eager_filter(previous):
    """A lazy-imports filter (3.15) that keeps __main__'s import of the
    module eager and leaves every other import to previous (None: lazy as
    the setting makes it).  The job's own imports are then what the
    interpreter's setting makes them."""
    def lazy(importer, name, fromlist):
        if importer == '__main__' and name == 'tarnwick' and fromlist is None:
            return False
        return previous is None or previous(importer, name, fromlist)
    return lazy


def job_code():
    """`import tarnwick` compiled as `-c` compiles it."""
    source = 'import tarnwick'
    code = compile(source, '<string>', 'exec', 0, True)
    if sys.version_info >= (3, 13):
        # From 3.13 `-c` registers its source, so that a traceback shows
        # the statement's text under its "<string>" entry: by its code
        # objects where linecache keeps a cache of them, else (3.13.0) by
        # the file name.
        import linecache
        if hasattr(linecache, '_interactive_cache'):
            linecache._register_code(code, source, '<string>')
        else:
            linecache.cache['<string>'] = (len(source), None, [source + '\n'],
                                           '<string>')
    return code


def eager_exec(code, namespace, system=sys, eager=eager_filter):
    """exec(code, namespace), the import of tarnwick in it eager.  With
    3.15's lazy imports set to all (-X lazy_imports=all,
    PYTHON_LAZY_IMPORTS) the statement would only bind a lazy name that
    nothing uses: no job, exit 0.  A filter is the one switch that makes
    this import eager and no other; the caller's own filter is back in
    place when the import is done.  Its names are bound here: the serial
    run calls it when __main__ no longer holds the launcher's."""
    lazy_filter = getattr(system, 'get_lazy_imports_filter', None)
    if lazy_filter is not None:
        previous = lazy_filter()
        system.set_lazy_imports_filter(eager(previous))
    try:
        exec(code, namespace)
    finally:
        if lazy_filter is not None:
            system.set_lazy_imports_filter(previous)


class JobListing(object):
    """While in use (with): sys.argv the real roots, and the job's one
    listing, of ROOT/Annotations, answered with names.  Every other call of
    the job is its own.  It finds its modules through self: the serial run
    uses it when __main__ no longer holds the launcher's names."""

    def __init__(self, roots, names):
        self.roots = roots
        self.names = names
        self.sys = sys
        self.os = os
        self.listing = os.path.join(roots[0], 'Annotations')
        self.real_listdir = os.listdir

    def __enter__(self):
        self.sys.argv[:] = ['-c'] + list(self.roots)
        self.os.listdir = self.answered
        return self

    def __exit__(self, kind, value, tb):
        self.os.listdir = self.real_listdir

    def answered(self, path):
        if path == self.listing:
            self.os.listdir = self.real_listdir
            return list(self.names)
        return self.real_listdir(path)


def job_on(roots, names):
    """The job, imported as the serial run imports it but in a namespace of
    its own, with sys.argv the real roots and its listing answered with
    names (JobListing).  A failure propagates."""
    with JobListing(roots, names):
        eager_exec(job_code(), {'__name__': '__main__'})


def lost_race(roots, value, raced, os=os, errno=errno):
    """The folder of the output tree (OUT, OUT/JPEGImages, OUT/Annotations)
    whose os.makedirs failed in value because another process made it
    after the job's test found it missing: a shard started beside this run
    on the same OUT.  None when value is any other failure, when the entry
    is not a folder (then the failure is the job's), or when that folder
    was already raced for in raced (a test that keeps finding it missing).
    Its names are bound here: the serial run calls it when __main__ no
    longer holds the launcher's."""
    if not isinstance(value, EnvironmentError) or value.errno != errno.EEXIST:
        return None
    folder = value.filename
    tree = [roots[1]] + [os.path.join(roots[1], name) for name in ('JPEGImages', 'Annotations')]
    if folder not in tree or folder in raced or not os.path.isdir(folder):
        return None
    return folder


def make_output_tree(roots):
    """OUT_ROOT and its two folders, made by the job's own statements before
    any worker starts: the job on an empty listing.  A folder another
    process made between the job's test and its os.makedirs is made: the
    job runs again, and its test finds it.  Any other failure is the
    serial run's, traceback and last line, exit 1."""
    own = sys._getframe().f_code.co_filename
    raced = []
    while True:
        try:
            job_on(roots, [])
            return
        except BaseException:
            folder = lost_race(roots, sys.exc_info()[1], raced)
            if folder is None:
                sys.excepthook = hiding_hook(own, sys.excepthook, sys.version_info[0] >= 3,
                                             StopLine().tell)
                raise
            raced.append(folder)
        if hasattr(sys, 'exc_clear'):
            sys.exc_clear()
