"""Child side of the re-import table (test_interpreter_semantics.py): a
first import in the setup, whose failure the setup notes and gets over, so
that the run's own import is the second one; or, in the post code, a second
import after a successful one.

Each setup or post is ``import reimport_child`` and one call.  What it notes
goes to the report's extras.  Works on 2.7 and 3.x.
"""

import gc
import os
import sys

import child_support
from constants import JOB_FILE, ORACLE

EXTRA = child_support.EXTRA
# The module object the failed first import left in sys.modules, if any.
FIRST_MODULE = []


def first_import_of_partial_input():
    """The first import reads ``partial``, a copy of the input that lacks
    b.jpg, and fails at line 41; the run's import reads the real input."""
    argv = sys.argv[:]
    sys.argv[1] = 'partial'
    try:
        import tarnwick
    except IOError as first_error:
        EXTRA['first'] = [first_error.errno, first_error.filename]
    EXTRA['first_in_modules'] = 'tarnwick' in sys.modules
    sys.modules.pop('tarnwick', None)
    sys.argv = argv


def first_import_without_output_root():
    """The first import sees one argument and fails at line 8; the
    namespace it leaves is the traceback entry's."""
    argv = sys.argv[:]
    sys.argv = argv[:2]
    try:
        import tarnwick
    except IndexError as first_error:
        EXTRA['first'] = [str(first_error), sorted(
            k for k in child_support.job_namespace(sys.exc_info()[2])
            if not k.startswith('__'))]
    EXTRA['first_in_modules'] = 'tarnwick' in sys.modules
    FIRST_MODULE.append(sys.modules.pop('tarnwick', None))
    sys.argv = argv


def first_import_refused_by_warning():
    """The first import fails with the version warning made an error (the
    run's flags); then the warning is let through, so that the run's own
    import is the second one."""
    import warnings
    try:
        import tarnwick
    except RuntimeWarning as first_error:
        tb = sys.exc_info()[2]
        lines = []
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == JOB_FILE:
                lines.append(tb.tb_lineno)
            tb = tb.tb_next
        EXTRA['first'] = [type(first_error).__name__, lines]
        del first_error, tb
    EXTRA['first_in_modules'] = 'tarnwick' in sys.modules
    warnings.simplefilter('ignore', RuntimeWarning)


def first_import_with_exit_table_full():
    """2.7: the interpreter's table of exit functions filled (with a C
    function that does nothing harmful at the exit) before the first import,
    which needs a place in it; the table stays full for the run's import."""
    import ctypes
    at_exit = ctypes.pythonapi.Py_AtExit
    at_exit.argtypes = [ctypes.c_void_p]
    harmless = ctypes.cast(ctypes.CDLL(None).endpwent, ctypes.c_void_p)
    added = 0
    while added < 64 and at_exit(harmless) == 0:
        added += 1
    try:
        import tarnwick
    except ImportError as first_error:
        tb = sys.exc_info()[2]
        lines = []
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == JOB_FILE:
                lines.append(tb.tb_lineno)
            tb = tb.tb_next
        EXTRA['first'] = [str(first_error), lines]
        del first_error, tb
    EXTRA['first_in_modules'] = 'tarnwick' in sys.modules


def note_new_module(mod):
    """Post code: whether the run's module is a new one."""
    EXTRA['new_module'] = mod is not FIRST_MODULE[0]


def _job_namespace_and_line(tb):
    found = None, None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in (JOB_FILE, ORACLE):
            found = tb.tb_frame.f_globals, tb.tb_lineno
        tb = tb.tb_next
    return found


def first_import_then_mend(mode):
    """The first import (the module's, or for ``mode`` 'oracle' the oracle
    run as a module named tarnwick) fails at line 41, b.jpg missing; its
    namespace is reached through the traceback.  Then b.jpg is put in
    place."""
    try:
        if mode == 'oracle':
            with open(ORACLE) as source:
                exec(compile(source.read(), ORACLE, 'exec'),
                     {'__name__': 'tarnwick'})
        else:
            import tarnwick
    except EnvironmentError as first_error:
        gc.collect()
        ns, line = _job_namespace_and_line(sys.exc_info()[2])
        EXTRA['first'] = [first_error.errno, line]
        EXTRA['first_in_modules'] = 'tarnwick' in sys.modules
        EXTRA['first_names'] = sorted(k for k in ns if not k.startswith('__'))
        EXTRA['first_values'] = [repr(ns[k]) for k in
                                 ('num', 'i', 'basename', 'jpg_out_file')]
        EXTRA['first_modules'] = [
            ns[k] is sys.modules[m] for k, m in
            (('os', 'os'), ('ElementTree', 'xml.etree.ElementTree'))]
        del ns, first_error
    with open(os.path.join('in', 'JPEGImages', 'b.jpg'), 'wb') as image:
        image.write(b'JPEG of b')


def import_again(mod, ns):
    """Post code after success: the module's sys.modules entry removed, an
    import gets a new module holding the job's values."""
    del sys.modules['tarnwick']
    import tarnwick as again
    EXTRA['again'] = {
        'same module': again is mod,
        'same values': sorted(k for k in ns if not k.startswith('__')
                              and getattr(again, k) is ns[k]),
        'in modules': sys.modules.get('tarnwick') is again}
