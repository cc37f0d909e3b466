"""Child side of test_conversion.py: what its setups put in place before the
job's loop runs (listings, stand-ins for os.path.splitext and the built-in
range, streams, element iterators) and what its post code reads back.

Each setup is ``import conversion_child`` and one call; the replacements
are chosen by name from the tables below, so that the test's rows name them.
Works on 2.7 and 3.x.
"""

import os
import sys

if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins

import child_support

PY3 = sys.version_info[0] >= 3
# The real functions, taken when this module is first imported (before any
# setup replaces them).
_listdir = os.listdir
_split = os.path.splitext
_real_range = range


# -- iteration helpers ---------------------------------------------------------

def _gen(items):
    for item in items:
        yield item


def _gen_then(items, exc):
    """A generator of ``items`` that raises ``exc`` once they are out."""
    for item in items:
        yield item
    raise exc


class _Stop(StopIteration):
    pass


class _It(object):
    """An iterator that ends with a StopIteration subclass."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def next(self):
        if not self.items:
            raise _Stop()
        return self.items.pop(0)
    __next__ = next


class _Backwards(list):
    def __iter__(self):
        return reversed(self)


# -- the listing (line 23) --------------------------------------------------------

def fixed_listing(entries):
    """os.listdir answers ``entries`` whatever the folder."""
    os.listdir = lambda path: list(entries)


class Listing(object):
    def __len__(self):
        return 2

    def __iter__(self):
        return iter(["a.xml"])


class _Reversed(list):
    def __getitem__(self, i):
        return list.__getitem__(self, len(self) - 1 - i)


class _Neg(list):
    def __len__(self):
        return -1


def _deque(items):
    import collections
    return collections.deque(items)


LISTINGS = {
    'not subscriptable': lambda p: Listing(),
    'list subclass': lambda p: _Reversed(sorted(_listdir(p))),
    'tuple': lambda p: tuple(_listdir(p)),
    'mapping': lambda p: dict(enumerate(sorted(_listdir(p)))),
    'sorted deque': lambda p: _deque(sorted(_listdir(p))),
    'deque': lambda p: _deque(_listdir(p)),
    'negative length': lambda p: _Neg(_listdir(p)),
}


def listing(name):
    """os.listdir returns what LISTINGS[name] makes of the real listing."""
    os.listdir = LISTINGS[name]


# -- positions (line 26's range) --------------------------------------------------

def _values():
    # 2.7 has two integer types (and sys.maxint), 3.x one.
    if PY3:
        return [0.5, 5, -3, 2 ** 40, -(2 ** 40), 2 ** 70, sys.maxsize, -7]
    return [0.5, long(5), long(-3), 2 ** 40, -(2 ** 40), 2 ** 70,  # noqa: F821
            sys.maxint, -7]


VALUES = _values()

POSITIONS = {
    'negative': lambda n: [-1, -2],
    'too large': lambda n: [2 ** 70],
    'numbers': lambda n: VALUES,
    'list subclass': lambda n: _Backwards(_real_range(n)),
    'tuple': lambda n: tuple(_real_range(n)),
    'generator': lambda n: (k for k in _real_range(n)),
    'stop subclass': lambda n: _It(_real_range(n)),
    'fails half-way': lambda n: _gen_then([0], KeyError("half")),
}


def positions(name):
    """The built-in range, called with one argument (line 26's call), returns
    what POSITIONS[name] makes of it; the job's modules are imported
    first, before range is replaced."""
    import shutil
    import xml.etree.ElementTree
    choose = POSITIONS[name]

    def _positions(*args):
        if len(args) == 1:
            return choose(args[0])
        return _real_range(*args)
    builtins.range = _positions


def numbers_listing():
    """A mapping listing whose keys are VALUES, each naming a.xml, and the
    positions VALUES."""
    os.listdir = lambda p: dict((v, "a.xml") for v in VALUES)
    positions('numbers')


# -- os.path.splitext (line 27) --------------------------------------------------------

class _Tuple(tuple):
    def __iter__(self):
        return iter((self[0] + "_it", self[1]))


class _List(list):
    def __iter__(self):
        return iter([self[0] + "_it", self[1]])


ADDS = []


class _Base(str):
    def __add__(self, other):
        ADDS.append(other)
        return str.__add__(self, other)


def _generator(p):
    for part in _split(p):
        yield part


def _defaults(p, suffix=".xml", *more):
    return (_split(p)[0] + suffix[:0],) + _split(p)[1:]


def _make_closure(prefix):
    def split(p):
        return prefix + _split(p)[0], _split(p)[1]
    return split


class _Splitter(object):
    def split(self, p):
        return _split(p)

    def __call__(self, p):
        return _split(p)

    @classmethod
    def by_class(cls, p):
        return _split(p)


SPLITS = {
    # what the split name is unpacked from
    'three-item tuple': lambda p: (p, "", "x"),
    'three-item list': lambda p: [p, "", "x"],
    'one-item list': lambda p: [p],
    'one-item tuple': lambda p: (p,),
    'empty list': lambda p: [],
    'empty tuple': lambda p: (),
    'generator of one': lambda p: _gen([p]),
    'generator of none': lambda p: _gen([]),
    'generator of three': lambda p: _gen(_split(p) + ("x",)),
    'generator of two': lambda p: _gen(_split(p)),
    'stop subclass': lambda p: _It(_split(p)),
    'error while taking the items':
        lambda p: _gen_then(["x"], KeyError("taking")),
    'error while asking for a third item':
        lambda p: _gen_then(_split(p), ZeroDivisionError("third")),
    'tuple subclass': lambda p: _Tuple(_split(p)),
    'list subclass': lambda p: _List(_split(p)),
    # the base name the suffixes are added to
    'adding base': lambda p: (_Base(_split(p)[0]), ""),
    'no suffix taken': lambda p: (5, ".xml"),
    'unicode base': lambda p: (type(u"")(_split(p)[0]), _split(p)[1]),
    # kinds of callables
    'generator function': _generator,
    'function with defaults': _defaults,
    'closure': _make_closure(""),
    'bound method': _Splitter().split,
    'class method': _Splitter.by_class,
    'callable object': _Splitter(),
    'unbound method': _Splitter.split,
    'one-argument built-in': len,
    'type': tuple,
}


def splitext(name):
    """os.path.splitext is SPLITS[name]."""
    os.path.splitext = SPLITS[name]


def two_entries_and_splitext(name):
    """The listing a.xml, b.xml (in that order) and splitext(name)."""
    fixed_listing(["a.xml", "b.xml"])
    splitext(name)


# -- element iteration (line 32) ----------------------------------------------------------

def element_iter(how):
    """Element.iter("name") through an iterator ending with a StopIteration
    subclass (``how`` 'stop subclass') or one that fails at once ('fails').
    Import ElementTree's accelerator away first (failures.PYTHON_ELEMENT)."""
    from xml.etree import ElementTree
    real = ElementTree.Element.iter
    if how == 'stop subclass':
        ElementTree.Element.iter = lambda self, tag=None: (
            _It(real(self, tag)) if tag == "name" else real(self, tag))
    else:
        ElementTree.Element.iter = lambda self, tag=None: (
            _gen_then([], KeyError(tag)) if tag == "name" else real(self, tag))


# -- the progress line's stream (line 43) ---------------------------------------------------

WRITES = []


def record_stdout(softspace):
    """sys.stdout keeps what it is given in WRITES; its class has a
    soft-space flag of ``softspace``."""
    class _Recorder(object):
        def write(self, text):
            WRITES.append(text)
    _Recorder.softspace = softspace
    sys.stdout = _Recorder()


def set_softspace():
    """The real stdout with its soft-space flag left set by earlier code."""
    sys.stdout.softspace = 1


# -- the job's namespace, read again at each use ---------------------------------------------

def rebinding_split():
    """The first split rebinds the job's ``num`` and ``jpg_out_dir``."""
    child_support.capture_job_namespace()

    def _rebinding_split(path):
        ns = child_support.job_namespace()
        if ns['num'] != 99:
            ns['num'] = 99
            ns['jpg_out_dir'] = os.path.join(ns['out_dir'], 'Other')
            os.mkdir(ns['jpg_out_dir'])
        return _split(path)
    os.path.splitext = _rebinding_split
