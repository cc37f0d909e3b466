"""Helpers of the child side (job_child.py and the setups it runs).

Works on 2.7 and 3.x: the child runs the interpreter under test.
"""

import os
import re
import sys
import types

from constants import CHILD, JOB_FILE, ORACLE, SETTINGS

PY3 = sys.version_info[0] >= 3
TEXT = type(u'')
# The dict the child reports back (set by job_child.py).
EXTRA = {}
# What a setup changed that restore_all does not put back: functions that
# do, called newest first by a child that imports more than once
# (attempts_child.py).
UNDO = []
_ABSENT = object()


def called_by_job(depth=1, hook=None):
    """Whether the function ``depth`` frames above the caller of this one
    (by default: the function that called this) was called by the job's
    statements: the oracle's, or the module's (which run in the frame of the
    import statement on 2.7, in the import system's innermost frame on
    3.x; ``hook``, the code of a Python ``__import__`` in place, in that
    one's frame on 2.7)."""
    frame = sys._getframe(depth + 1)
    if frame.f_code is hook:
        frame = frame.f_back
    code = frame.f_code
    if code.co_name == '<module>':
        return code.co_filename in (CHILD, ORACLE)
    return (PY3 and code.co_name == '_call_with_frames_removed'
            and code.co_filename.startswith('<frozen importlib._bootstrap'))


def read(path):
    with open(path, 'rb') as handle:
        return handle.read()


def text(value):
    """``value`` as text for the report (bytes decoded as UTF-8)."""
    if isinstance(value, TEXT):
        return value
    try:
        return value.decode('utf-8')
    except Exception:
        return repr(value)


def jsonable(value):
    """``value`` with every byte string made text, for json.dumps."""
    if isinstance(value, dict):
        return dict((text(k) if isinstance(k, bytes) else k, jsonable(v))
                    for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if isinstance(value, bytes):
        return text(value)
    return value


# -- state the setups change -------------------------------------------------

def save_state(builtins):
    spaces = []
    import os
    for module in (builtins, os, os.path):
        spaces.append((module, dict(vars(module))))
    return {'builtins': builtins, 'spaces': spaces,
            'builtin_module': sys.modules[builtins.__name__],
            'modules': dict(sys.modules), 'limit': sys.getrecursionlimit(),
            'streams': (sys.stdout, sys.stderr)}


def restore_basics(saved):
    """The recursion limit, the streams and the built-in module."""
    sys.setrecursionlimit(saved['limit'])
    sys.stdout, sys.stderr = saved['streams']
    builtins = saved['builtins']
    sys.modules[builtins.__name__] = saved['builtin_module']
    for key, value in saved['spaces'][0][1].items():
        setattr(builtins, key, value)


def restore_all(saved):
    """Also the attributes of os and os.path and the module table's entries
    (the ones there before; new entries stay)."""
    restore_basics(saved)
    for module, attributes in saved['spaces']:
        for key in list(vars(module)):
            if key not in attributes:
                delattr(module, key)
        for key, value in attributes.items():
            if vars(module).get(key, _ABSENT) is not value:
                setattr(module, key, value)
    for key, value in saved['modules'].items():
        if sys.modules.get(key) is not value:
            sys.modules[key] = value


def recursion_headroom():
    """Make the harness's restore of the recursion limit (after the job,
    through sys.setrecursionlimit, which the job never calls) raise it to
    at least 10000: the report serializes the bound tree at the restored
    limit, and trees nested deeper than the default need headroom.  The job
    itself runs at the interpreter's default limit."""
    set_limit = sys.setrecursionlimit
    sys.setrecursionlimit = lambda limit: set_limit(max(limit, 10000))


def lower_recursion_limit(levels):
    """The recursion limit ``levels`` lower: the job meets it as if its
    statements ran that many interpreted frames deeper."""
    sys.setrecursionlimit(sys.getrecursionlimit() - levels)


# -- the job's namespace -------------------------------------------------------

_seen_globals = []


def entry_namespace(tb, filenames=(JOB_FILE,)):
    """The globals of the last traceback entry in one of ``filenames``."""
    found = None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in filenames:
            found = tb.tb_frame.f_globals
        tb = tb.tb_next
    return found


def capture_job_namespace():
    """Have the built-in module's __import__ note the job's globals.

    A 3.x extension is not in sys.modules while it initialises; the
    globals its imports pass on are its namespace.  Installed on whatever
    module is the built-in one now (2.7 needs nothing).
    """
    if not PY3:
        return
    target = sys.modules['builtins']
    real = target.__import__

    def noting_import(*args, **kwargs):
        seen = args[1] if len(args) > 1 else kwargs.get('globals')
        if (isinstance(seen, dict) and seen.get('__name__') == 'tarnwick'
                and not any(g is seen for g in _seen_globals)):
            _seen_globals.append(seen)
        return real(*args, **kwargs)
    target.__import__ = noting_import


def job_namespace(tb=None):
    """The job's namespace: the module's in sys.modules, else that of the
    job's entry in traceback ``tb``, else the last one that
    capture_job_namespace() noted, else that of a module named tarnwick
    that the collector knows (a 3.x module while it initialises); None
    when there is none."""
    module = sys.modules.get('tarnwick')
    if isinstance(module, types.ModuleType):
        return vars(module)
    found = entry_namespace(tb)
    if found is not None:
        return found
    if _seen_globals:
        return _seen_globals[-1]
    import gc
    modules = [m for m in gc.get_objects()
               if isinstance(m, types.ModuleType) and m.__name__ == 'tarnwick']
    return vars(modules[-1]) if modules else None


def modules_of(space):
    """The module objects whose dictionary is ``space``."""
    import gc
    return [m for m in gc.get_referrers(space)
            if isinstance(m, types.ModuleType) and m.__dict__ is space]


# -- the report ----------------------------------------------------------------

def describe(exc, tb, oracle):
    try:
        message = str(exc)
    except Exception:
        message = TEXT(exc)
    info = {'type': type(exc).__name__, 'message': text(message),
            'args': text(repr(getattr(exc, 'args', None))),
            'errno': None, 'filename': None, 'tb': [], 'entries': [],
            'line': None}
    if isinstance(exc, EnvironmentError):
        info['errno'] = exc.errno
        if exc.filename is not None:
            info['filename'] = text(exc.filename)
    while tb is not None:
        frame = tb.tb_frame
        code = frame.f_code
        info['tb'].append([text(code.co_filename), tb.tb_lineno,
                           text(code.co_name)])
        name = frame.f_globals.get('__name__')
        info['entries'].append({
            'file': text(code.co_filename), 'line': tb.tb_lineno,
            'name': text(code.co_name), 'first': code.co_firstlineno,
            'globals': text(name) if isinstance(name, (bytes, TEXT)) else None})
        if code.co_filename == oracle:
            info['line'] = tb.tb_lineno
        tb = tb.tb_next
    return info


def format_exception(info):
    import traceback
    return [text(part) for part in traceback.format_exception(*info)]


def fingerprint(value):
    """What a bound value is, as the report shows it; a value that cannot
    be shown (a setup may have broken what shows it) says so."""
    try:
        return _fingerprint(value)
    except Exception as error:
        return ['unshown', type(value).__name__, type(error).__name__]


def _fingerprint(value):
    et = sys.modules.get('xml.etree.ElementTree')
    if isinstance(value, types.ModuleType):
        return ['module', value.__name__]
    if et is not None and isinstance(value, et.ElementTree):
        return ['tree', text(et.tostring(value.getroot(), 'utf-8'))]
    if et is not None and isinstance(value, et.Element):
        return ['element', text(et.tostring(value, 'utf-8'))]
    shown = re.sub(' at 0x[0-9a-fA-F]+', ' at 0x?', repr(value))
    return ['value', type(value).__name__, shown]


def bound_values(space):
    """The bound names and values of a namespace, as one text per name."""
    et = sys.modules.get('xml.etree.ElementTree')
    found = {}
    for key, value in space.items():
        if key.startswith('__'):
            continue
        if isinstance(value, types.ModuleType):
            found[key] = 'module ' + value.__name__
        elif et is not None and isinstance(value, et.ElementTree):
            found[key] = 'tree ' + repr(et.tostring(value.getroot(), 'utf-8'))
        elif et is not None and isinstance(value, et.Element):
            found[key] = 'element ' + repr(et.tostring(value, 'utf-8'))
        else:
            found[key] = '%s %s' % (type(value).__name__,
                                    re.sub(' at 0x[0-9a-fA-F]+', '', repr(value)))
    return found


def namespace_report(space, builtins):
    return {
        'keys': sorted(space),
        'fp': dict((k, fingerprint(v)) for k, v in space.items()
                   if not k.startswith('__')),
        'test_attr': repr(space['__test__']) if '__test__' in space else None,
        'file': space.get('__file__'),
        'builtins_is_builtin_module': space.get('__builtins__') is builtins,
    }


# -- the runtime-settings module (traceback entries) -----------------------------

_installed = [_ABSENT]


class RaisingTruth(object):
    def __nonzero__(self):
        EXTRA['truth_tests'] = EXTRA.get('truth_tests', 0) + 1
        raise ZeroDivisionError('truth test refused')
    __bool__ = __nonzero__


class LockedSettings(types.ModuleType):
    def __setattr__(self, name, value):
        EXTRA['set_attempts'] = EXTRA.get('set_attempts', 0) + 1
        raise AttributeError('settings are locked')


def install(value):
    """A settings module whose attribute is ``value``."""
    _installed[0] = value
    settings = types.ModuleType(SETTINGS)
    settings.cline_in_traceback = value
    sys.modules[SETTINGS] = settings


def install_locked():
    """A settings module that refuses to have its attribute set."""
    sys.modules[SETTINGS] = LockedSettings(SETTINGS)


def install_raising_truth():
    """A settings module whose attribute's truth test raises."""
    install(RaisingTruth())


def install_bare():
    """A settings module without the attribute."""
    sys.modules[SETTINGS] = types.ModuleType(SETTINGS)


def settings_report():
    found = sys.modules.get(SETTINGS)
    if found is None:
        return None
    attributes = getattr(found, '__dict__', None) or {}
    value = attributes.get('cline_in_traceback', _ABSENT)
    return {'is_module': isinstance(found, types.ModuleType),
            'has': value is not _ABSENT, 'is_false': value is False,
            'kept': value is _installed[0]}


# -- post calls ------------------------------------------------------------------

def report(key, module, attribute):
    """Post: ``attribute`` of the child file ``module``, as extra[key]."""
    EXTRA[key] = getattr(__import__(module), attribute)


def report_bound(ns):
    """Post: bound_values(ns), as extra['bound']."""
    EXTRA['bound'] = bound_values(ns)


def note_total_refcount(key):
    """The interpreter's total of references (a debug build's), after a
    collection (so that garbage the cycle collector has not reached yet
    counts in no total) and with the type attribute cache emptied, as
    extra[key].

    That cache holds a reference to each attribute name it keeps, in a slot
    picked by the name's address, so how many dead names it keeps alive
    changes from run to run with the address layout (ASLR): tens to hundreds
    of references over a hundred samples."""
    import gc
    # 3.13 deprecates _clear_type_cache for this, which also empties it.
    clear = (getattr(sys, '_clear_internal_caches', None)
             or sys._clear_type_cache)
    clear()
    gc.collect()
    EXTRA[key] = sys.gettotalrefcount()
