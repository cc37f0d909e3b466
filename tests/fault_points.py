"""Child side of the operation tests: every object the job's statements
get from the modules they import reaches them wrapped, so that each
operation the statements make on it (attribute, call, item, length,
iteration, truth, addition, formatting, attribute store) is counted, noted
and, when asked, made to fail.

A setup calls start(fail_at, rebind_at, drop_at, drop_name) before the
import (0: fail nothing) and the post code stop(); OPS then holds (kind, detail, line) for every operation in
order, the line being the script's statement line (None for the module,
whose statements have no frame).  The wrapped objects hand the library their
targets, never themselves.
"""

import os
import sys
import weakref

try:
    import builtins
except ImportError:
    import __builtin__ as builtins

import child_support

PY3 = sys.version_info[0] >= 3
TEXT = str if PY3 else basestring  # noqa: F821 (2.7)
INTEGERS = (int,) if PY3 else (int, long)  # noqa: F821 (2.7)

OPS = []
# With ``rebind_at``: the wrapped objects still alive right after every job
# variable holding one was rebound, at that operation (their serials: the
# operation that made each, and its place among that operation's objects).
ALIVE = []
_state = {'active': False, 'fail_at': 0, 'rebind_at': 0, 'drop': (0, None),
          'count': 0}
_live = {}
_made = {}
_saved = {}


class Injected(Exception):
    """The failure made at the chosen operation."""


def _line():
    frame = sys._getframe(3)
    while frame is not None:
        if frame.f_code.co_filename == child_support.ORACLE:
            return frame.f_lineno
        frame = frame.f_back
    return None


def _op(kind, detail=''):
    if not _state['active']:
        return
    _state['count'] += 1
    count = _state['count']
    OPS.append((kind, detail, _line()))
    if count == _state['rebind_at']:
        _rebind_all()
    if count == _state['drop'][0]:
        vars(sys.modules['tarnwick']).pop(_state['drop'][1], None)
    if count == _state['fail_at']:
        raise Injected('operation %d: %s %s' % (count, kind, detail))


def _describe(value):
    if isinstance(value, Wrapped):
        value = object.__getattribute__(value, '_target')
    if isinstance(value, TEXT) or isinstance(value, INTEGERS) or value is None:
        return repr(value)
    return type(value).__name__


def wrap(value):
    if value is None or type(value) in INTEGERS:
        return value
    return _track(Wrapped(value))


def _track(obj):
    if _state['active']:
        made = _made[_state['count']] = _made.get(_state['count'], 0) + 1
        serial = (_state['count'], made)
        _live[serial] = weakref.ref(obj, lambda ref, s=serial: _live.pop(s, None))
    return obj


def _rebind_all():
    space = vars(sys.modules['tarnwick'])
    for name, value in list(space.items()):
        if isinstance(value, Wrapped):
            space[name] = None
    ALIVE[:] = sorted(s for s, ref in _live.items() if ref() is not None)


def unwrap(value):
    if isinstance(value, Wrapped):
        return object.__getattribute__(value, '_target')
    return value


class Wrapped(object):
    __slots__ = ('_target', '__weakref__')

    def __init__(self, target):
        object.__setattr__(self, '_target', target)

    def __repr__(self):
        return 'Wrapped(%r)' % (unwrap(self),)

    def __getattr__(self, name):
        _op('getattr', name)
        return wrap(getattr(unwrap(self), name))

    def __setattr__(self, name, value):
        _op('setattr', name)
        setattr(unwrap(self), name, unwrap(value))

    def __call__(self, *args, **kwargs):
        _op('call', ', '.join([_describe(a) for a in args]
                              + ['%s=%s' % (k, _describe(kwargs[k]))
                                 for k in sorted(kwargs)]))
        return wrap(unwrap(self)(*[unwrap(a) for a in args],
                                 **dict((k, unwrap(v)) for k, v in kwargs.items())))

    def __getitem__(self, index):
        _op('getitem', _describe(index))
        return wrap(unwrap(self)[unwrap(index)])

    def __len__(self):
        _op('len')
        return len(unwrap(self))

    def __iter__(self):
        _op('iter')
        return _track(Walk(iter(unwrap(self))))

    def __bool__(self):
        _op('truth')
        return bool(unwrap(self))
    __nonzero__ = __bool__

    def __add__(self, other):
        _op('add', _describe(other))
        return wrap(unwrap(self) + unwrap(other))

    def __format__(self, wanted):
        _op('format', repr(wanted))
        return format(unwrap(self), wanted)


class Walk(object):
    __slots__ = ('_iterator', '__weakref__')

    def __init__(self, iterator):
        self._iterator = iterator

    def __iter__(self):
        return self

    def __next__(self):
        _op('next')
        return wrap(next(self._iterator))
    next = __next__


def _import(name, globals=None, *args, **kwargs):
    module = _saved['import'](name, globals, *args, **kwargs)
    job = sys.modules.get('tarnwick')
    if not _state['active'] or job is None or globals is not vars(job):
        return module
    _op('import', name)
    return wrap(module)


def _range(*args):
    """The built-in ``range``, wrapped for the job's statements only (library
    code calls it too)."""
    if child_support.called_by_job(hook=_import.__code__):
        return Wrapped(_saved['range'])(*args)
    return _saved['range'](*args)


def start(fail_at=0, rebind_at=0, drop_at=0, drop_name=None):
    """Wraps what the job imports, the built-in ``range`` and, on 3.x, the
    built-in ``print`` (2.7's print statement writes to a wrapped
    ``sys.stdout``), counting from here; the listing comes sorted, the same
    in every run.  At operation ``drop_at`` the job's variable ``drop_name``
    is taken out of its namespace."""
    listdir = os.listdir
    os.listdir = lambda path: sorted(listdir(path))
    _saved['import'] = builtins.__import__
    builtins.__import__ = _import
    _saved['range'] = builtins.range
    builtins.range = _range
    if PY3:
        _saved['print'] = getattr(builtins, 'print')
        setattr(builtins, 'print', Wrapped(_saved['print']))
    else:
        _saved['stdout'] = sys.stdout
        sys.stdout = Wrapped(sys.stdout)
    _state.update(active=True, fail_at=fail_at, rebind_at=rebind_at,
                  drop=(drop_at, drop_name), count=0)


def stop():
    """Stops counting and puts back what start() replaced."""
    _state['active'] = False
    builtins.__import__ = _saved['import']
    builtins.range = _saved['range']
    if PY3:
        setattr(builtins, 'print', _saved['print'])
    else:
        sys.stdout = _saved['stdout']


def stop_and_report():
    """Post: stop(), then the operations and the objects found alive, as
    extra['ops'] and extra['alive']."""
    stop()
    child_support.EXTRA['ops'] = OPS
    child_support.EXTRA['alive'] = ALIVE
