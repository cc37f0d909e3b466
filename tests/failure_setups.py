"""Child side of failures.py: the setups its rows name, one function each.

A row's setup is a list of calls of this file's functions (see
failures.setup and job_child.py); the child makes them before the import,
so that a failure inside one of them shows this file's line.  The observed_*
functions are the setups of test_references.py's runs, made after
observe.start('tracked'): they hand out observe.py's observable objects.

Each function imports what it replaces itself: a module imported here at
the top would be loaded before a setup that keeps it out (a stand-in
``xml``, a module table entry of None).  Works on 2.7 and 3.x.
"""

import os
import sys
import types

if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins

import child_support
from constants import HERE, SETTINGS

EXTRA = child_support.EXTRA


# -- the module table ----------------------------------------------------------

def module_missing(name):
    """``import name`` fails: the module table's entry is None."""
    sys.modules[name] = None


def drop_module(name):
    """The module table's entry of ``name`` taken out (3.x's from-import
    falls back to it)."""
    sys.modules.pop(name, None)


def python_element():
    """ElementTree's Element of its Python class: on 3.x its accelerator
    kept out before the first import (2.7's is written in Python anyway)."""
    sys.modules['_elementtree'] = None


def preload_job_modules():
    """The library modules the job imports, loaded before the setup that
    follows changes what they would find."""
    import shutil
    import xml.etree.ElementTree


def plain_module(name, package):
    """A plain module object as the module table's ``name`` (a package, with
    an empty search path, if ``package``)."""
    module = sys.modules[name] = types.ModuleType(name)
    if package:
        module.__path__ = []


def observed_module(name):
    """A tracked module object as the module table's ``name``."""
    from observe import TModule, track
    sys.modules[name] = track(TModule(name), 'module')


def plain_etree():
    """The real xml package, with a plain module as its ``etree``."""
    import xml
    xml.etree = types.ModuleType('xml.etree')
    sys.modules['xml.etree'] = xml.etree


class _Missing(AttributeError):
    pass


_ETREE_ERRORS = {'AttributeError subclass': _Missing, 'KeyError': KeyError}


def xml_raising_on_etree(error):
    """A stand-in ``xml`` module whose ``etree`` raises ``error`` (a key of
    _ETREE_ERRORS) with the argument 'etree'."""
    error_class = _ETREE_ERRORS[error]

    class _Xml(types.ModuleType):
        @property
        def etree(self):
            raise error_class('etree')
    sys.modules['xml'] = _Xml('xml')


def shadowed_element_tree():
    """xml.etree searches the folder ``shadowed`` of the tests first, whose
    ElementTree raises while imported, and its ElementTree is to be
    imported anew."""
    import xml.etree
    xml.etree.__path__.insert(0, os.path.join(HERE, 'shadowed'))
    sys.modules.pop('xml.etree.ElementTree', None)
    vars(xml.etree).pop('ElementTree', None)


class _RefusingFinder(object):
    """First on sys.meta_path: finds ``name`` as shadowed/refusing.py."""

    def __init__(self, name):
        self.name = name
        self.path = os.path.join(HERE, 'shadowed', 'refusing.py')
        if sys.version_info[0] >= 3:
            # Loaded here, not in the middle of the job's import.
            import importlib.util
            self.spec_from_file_location = importlib.util.spec_from_file_location

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        return self.spec_from_file_location(fullname, self.path)

    # 2.7's protocol.
    def find_module(self, fullname, path=None):
        return self if fullname == self.name else None

    def load_module(self, fullname):
        import imp
        return imp.load_source(fullname, self.path)


def refusing_import(name):
    """``import name`` fails inside the module found: shadowed/refusing.py
    stands in for it, and raises ValueError while imported.  ``name`` and
    its submodules are taken out of the module table (and out of the
    package's attributes) first, so that the import looks for it."""
    finder = _RefusingFinder(name)
    for key in list(sys.modules):
        if key == name or key.startswith(name + '.'):
            del sys.modules[key]
    parent, _, child = name.rpartition('.')
    if parent in sys.modules:
        space = vars(sys.modules[parent])
        if child in space:
            value = space.pop(child)
            child_support.UNDO.append(lambda: space.setdefault(child, value))
    sys.meta_path.insert(0, finder)


def drop_builtin(name):
    """``name`` taken out of the built-in module."""
    delattr(builtins, name)


# -- os.path.exists ------------------------------------------------------------

# The paths the replaced os.path.exists was called with (and 'asked' for
# each truth test of an 'asked true' answer).
EXISTS_TESTS = []


class _RaisingTruth(object):
    def __nonzero__(self):
        raise ZeroDivisionError("no truth")
    __bool__ = __nonzero__


def replaced_exists(answer, kind=None):
    """os.path.exists replaced: it notes each path and answers ``answer``
    (a fresh copy of it), or for a ``kind`` a fresh object: 'raising truth'
    (whose truth test raises ZeroDivisionError) or 'asked true' (true,
    noting 'asked' at each truth test)."""
    import os.path
    if kind == 'asked true':
        import output_tree_child
        made = output_tree_child.asked_true(EXISTS_TESTS)
    elif kind == 'raising truth':
        made = _RaisingTruth
    elif kind is None:
        def made():
            return list(answer) if isinstance(answer, list) else answer
    else:
        raise ValueError('no answer of kind %r' % (kind,))

    def _fake_exists(path):
        EXISTS_TESTS.append(path)
        return made()
    os.path.exists = _fake_exists


def setting_at_exists(value):
    """os.path.exists replaced: its first call sets the settings module's
    attribute to ``value`` (the module made first if there is none), as a
    program changing the setting while the job runs would."""
    import os.path
    exists = os.path.exists
    calls = []

    def _setting_exists(path):
        if not calls:
            settings = sys.modules.get(SETTINGS)
            if settings is None:
                settings = sys.modules[SETTINGS] = types.ModuleType(SETTINGS)
            settings.cline_in_traceback = value
        calls.append(path)
        return exists(path)
    os.path.exists = _setting_exists


def report_exists_tests():
    """Post: the replaced os.path.exists's record, as extra['tested']."""
    EXTRA['tested'] = EXISTS_TESTS


def drop_os_at_exists():
    """os.path.exists replaced so that line 10's call takes `os` out of the
    namespace again; line 11 then has to find `os` some other way."""
    import os.path
    exists = os.path.exists

    def _drop_os(path):
        child_support.job_namespace().pop('os', None)
        return exists(path)
    os.path.exists = _drop_os


# -- os.listdir ----------------------------------------------------------------

def sorted_listing():
    """os.listdir in sorted order (a, b, c), so that b is the middle one."""
    listdir = os.listdir
    os.listdir = lambda path: sorted(listdir(path))


class _Unmeasurable(object):
    def __len__(self):
        raise ValueError('no length today')


class _Unindexable(object):
    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise KeyError('no item %r' % (index,))


def listing(kind):
    """os.listdir answering a listing of ``kind``: 'no length' (its length
    raises), 'no items' (one long, its item access raises), 'set' (a set of
    a.xml) or 'number' (a list of the number 5)."""
    if kind == 'no length':
        os.listdir = lambda path: _Unmeasurable()
    elif kind == 'no items':
        os.listdir = lambda path: _Unindexable()
    elif kind == 'set':
        os.listdir = lambda path: set(['a.xml'])
    elif kind == 'number':
        os.listdir = lambda path: [5]
    else:
        raise ValueError('no listing of kind %r' % (kind,))


def observed_listing(kind):
    """os.listdir answering a tracked listing of one tracked entry whose
    list is of ``kind``: 'no length' (its length raises), 'thousand' (a
    thousand long, so that `num` is a fresh count) or 'no items' (its item
    access raises)."""
    from observe import TList, TStr, track

    class Unmeasurable(TList):
        def __len__(self):
            raise ValueError('no length today')

    class Thousand(TList):
        def __len__(self):
            return 1000

    class Unindexable(TList):
        def __getitem__(self, index):
            raise KeyError('no item %r' % (index,))
    made = {'no length': Unmeasurable, 'thousand': Thousand,
            'no items': Unindexable}[kind]
    os.listdir = lambda path: track(made([track(TStr('alpha.xml'), 'entry')]),
                                    'listing')


# -- range ---------------------------------------------------------------------

def _refuse(error):
    raise error


class _Positions(object):
    def __iter__(self):
        return self

    def next(self):
        raise LookupError('no next position')
    __next__ = next


def _job_answer(kind):
    if kind == 'raising':
        return lambda n: _refuse(ValueError('no range today'))
    if kind == 'five':
        return lambda n: 5
    if kind == 'refusing positions':
        return lambda n: _Positions()
    if kind == 'tracked refusing positions':
        from observe import track

        class Refusing(object):
            def __iter__(self):
                return self

            def next(self):
                raise LookupError('no next position')
            __next__ = next
        return lambda n: track(Refusing(), 'positions')
    raise ValueError('no range answer of kind %r' % (kind,))


def job_range(kind):
    """The job's ``range(n)`` answered by _job_answer(kind), every other
    call of range by the real one (library code calls it too: 3.15's
    ElementTree, the interpreter's printing of a traceback)."""
    answer = _job_answer(kind)
    real_range = range

    def _job_range(*args):
        if len(args) == 1 and child_support.called_by_job():
            return answer(args[0])
        return real_range(*args)
    builtins.range = _job_range


# -- os.path.splitext ----------------------------------------------------------

def splitext_giving(parts):
    """os.path.splitext answering a tuple of ``parts``."""
    import os.path
    os.path.splitext = lambda p: tuple(parts)


class _Parts(object):
    """Iterates over its items, with no length and no item access."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return self

    def next(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)
    __next__ = next


def splitext_iterating(parts):
    """os.path.splitext answering an object that iterates over ``parts``."""
    import os.path
    os.path.splitext = lambda path: _Parts(list(parts))


class _Base(object):
    def __add__(self, suffix):
        return 'a' + suffix

    def __format__(self, wanted):
        raise ValueError('no format for %r' % (wanted,))


def splitext_unformattable():
    """os.path.splitext answering a base name whose formatting raises."""
    import os.path
    os.path.splitext = lambda p: (_Base(), '.xml')


def observed_splitext(parts):
    """os.path.splitext answering a tracked tuple of tracked ``parts``."""
    from observe import TStr, TTuple, track
    os.path.splitext = lambda path: track(
        TTuple([track(TStr(p), 'base') for p in parts]), 'split')


def observed_splitext_iterating(parts):
    """os.path.splitext answering a tracked object that iterates over
    tracked ``parts``."""
    from observe import TStr, track
    os.path.splitext = lambda path: track(
        _Parts([track(TStr(p), 'base') for p in parts]), 'split')


def observed_splitext_unformattable():
    """os.path.splitext answering a tracked base name whose formatting
    raises, and a tracked suffix."""
    from observe import TStr, TTuple, track

    class Unformattable(TStr):
        def __format__(self, wanted):
            raise ValueError('no format for %r' % (wanted,))
    os.path.splitext = lambda path: track(TTuple((
        track(Unformattable('a'), 'base'), track(TStr('.xml'), 'ext'))), 'split')


# -- ElementTree ---------------------------------------------------------------

def parse_gives_no_tree():
    import xml.etree.ElementTree as et
    et.parse = lambda source: object()


def iter_gives_number():
    """Element.iter answering 5 (needs python_element() first on 3.x)."""
    import xml.etree.ElementTree as et
    et.Element.iter = lambda self, tag=None: 5


def iter_dropping(names):
    """Element.iter whose iterator, once exhausted (the end of line 32's
    loop), takes ``names`` out of the job's namespace (needs
    python_element() first on 3.x)."""
    import xml.etree.ElementTree as et
    real = et.Element.iter

    def _iter(self, tag=None):
        for item in real(self, tag):
            yield item
        space = child_support.job_namespace()
        for name in names:
            space.pop(name, None)
    et.Element.iter = _iter


def _refusing_write(self, *args, **kwargs):
    raise IOError(28, 'No space left on device')


def refusing_write():
    import xml.etree.ElementTree as et
    et.ElementTree.write = _refusing_write


def observed_refusing_write():
    """The observed trees' class one whose write raises."""
    from observe import TREE_CLASS, TTree

    class Unwritable(TTree):
        def write(self, *args, **kwargs):
            raise IOError(28, 'No space left on device')
    TREE_CLASS[0] = Unwritable


# -- sys.stdout ----------------------------------------------------------------

_STREAM_ERRORS = {'EnvironmentError': EnvironmentError, 'IOError': IOError}


def raising_stdout(error, message, flush):
    """sys.stdout an object whose write raises ``error`` (a key of
    _STREAM_ERRORS) with errno 28 and ``message``; with a flush that does
    nothing if ``flush``."""
    error_class = _STREAM_ERRORS[error]

    class _Stream(object):
        def write(self, text):
            raise error_class(28, message)
    if flush:
        _Stream.flush = lambda self: None
    sys.stdout = _Stream()


def observed_write_fails():
    """The observed stream's writes raise."""
    from observe import WRITE_FAILS
    WRITE_FAILS[0] = True


def close_stdout():
    sys.stdout.close()


def drop_stdout():
    del sys.stdout
