"""Child side of test_call_forms: stand-ins for the objects whose methods
the job calls as ``x.m(...)``, each a different way for ``x.m`` to be
found.  ``install(form)`` puts one form in place before the job runs;
every stand-in notes what it was asked in ``CALLS``, which the test
compares between the module and the job run as a script.

Runs in the child interpreter, 2.7 or 3.x.
"""

import shutil
from xml.etree import ElementTree

CALLS = []

_real_parse = ElementTree.parse
_RealTree = ElementTree.ElementTree
_real_getroot = _RealTree.getroot
_real_write = _RealTree.write
_real_copy = shutil.copy


def note(*what):
    CALLS.append(' '.join(str(part) for part in what))


def _tree_of(source, cls=_RealTree):
    return cls(element=_real_parse(source).getroot())


class PropertyTree(_RealTree):
    """``getroot`` and ``write`` are properties that hand out callables."""

    @property
    def getroot(self):
        note('property getroot')
        return lambda: _real_getroot(self)

    @property
    def write(self):
        note('property write')

        def write(file, encoding=None):
            note('write from property', encoding)
            return _real_write(self, file, encoding=encoding)
        return write


class StaticTree(_RealTree):
    """``write`` is a staticmethod (no tree passed) and ``getroot`` a
    classmethod (the class passed, not the tree)."""

    @staticmethod
    def write(file, encoding=None):
        note('static write', encoding)
        with open(file, 'wb') as handle:
            handle.write(b'<written by="staticmethod"/>\n')

    @classmethod
    def getroot(cls):
        note('class getroot', cls.__name__)
        return ElementTree.fromstring('<annotation><name>From CLASS</name></annotation>')


class Delegating(object):
    """No methods of its own: ``__getattr__`` hands out the real tree's."""

    def __init__(self, tree):
        self.tree = tree

    def __getattr__(self, name):
        note('__getattr__', name)
        return getattr(self.tree, name)


class Watching(_RealTree):
    """Every attribute read goes through its own ``__getattribute__``."""

    def __getattribute__(self, name):
        if not name.startswith('_'):
            note('__getattribute__', name)
        return _RealTree.__getattribute__(self, name)


class NoMethods(object):
    """Neither ``getroot`` nor anything that would find it."""


class CallableWrite(object):
    """An instance attribute that is callable but not a function."""

    def __init__(self, tree):
        self.tree = tree

    def __call__(self, *args, **kwargs):
        note('callable write', len(args), sorted(kwargs.items()))
        return _real_write(self.tree, *args, **kwargs)


class Shouting(str):
    """A text whose ``lower`` is its own."""

    def lower(self):
        note('Shouting.lower', str(self))
        return str.lower(self) + '!'


class IterElement(ElementTree.Element):
    """An element whose ``iter`` is its own."""

    def iter(self, tag=None):
        note('IterElement.iter', tag)
        return ElementTree.Element.iter(self, tag)


def _shadowing(source):
    tree = _tree_of(source)

    def getroot():
        note('instance getroot')
        return _real_getroot(tree)

    def write(file, encoding=None):
        note('instance write', encoding)
        return _real_write(tree, file, encoding=encoding)
    tree.getroot = getroot
    tree.write = write
    return tree


def _callable_write(source):
    tree = _tree_of(source)
    tree.write = CallableWrite(tree)
    return tree


def _shouting_texts(source):
    tree = _tree_of(source)
    for element in tree.getroot().iter('name'):
        element.text = Shouting(element.text)
    return tree


def _iter_elements(source):
    builder = ElementTree.TreeBuilder(element_factory=IterElement)
    return _RealTree(element=_real_parse(source, ElementTree.XMLParser(target=builder)).getroot())


def _module_getattr():
    # A module-level __getattr__ (3.7 on) is asked for a name the module's
    # dictionary lacks; 2.7 does not ask it, so there `shutil.copy` fails.
    del shutil.copy

    def __getattr__(name):
        note('shutil.__getattr__', name)
        if name == 'copy':
            return _real_copy
        raise AttributeError(name)
    shutil.__getattr__ = __getattr__


def _module_subclass():
    # A module whose class is a subclass of the module type, with a
    # property of the same name as an entry of its dictionary: the
    # property wins, as for any class with a data descriptor (3.5 on lets
    # a module's class be reassigned; 2.7 refuses, and the job runs as is).
    import types

    class NotedModule(types.ModuleType):
        @property
        def copy(self):
            note('NotedModule.copy')
            return _real_copy
    try:
        shutil.__class__ = NotedModule
    except TypeError:
        note('module class not assignable')


PARSERS = {
    'instance attributes shadow the methods': _shadowing,
    'properties': lambda source: _tree_of(source, PropertyTree),
    'staticmethod and classmethod': lambda source: _tree_of(source, StaticTree),
    'class with __getattr__': lambda source: Delegating(_tree_of(source)),
    'class with __getattribute__': lambda source: _tree_of(source, Watching),
    'no such method': lambda source: NoMethods(),
    'callable instance attribute with a keyword': _callable_write,
    'text subclass with its own lower': _shouting_texts,
    'element subclass with its own iter': _iter_elements,
}
MODULE_FORMS = {
    'module __getattr__ on shutil': _module_getattr,
    'module of a subclass of the module type': _module_subclass,
}
FORMS = sorted(PARSERS) + sorted(MODULE_FORMS)


def install(form):
    if form in MODULE_FORMS:
        MODULE_FORMS[form]()
        return
    parser = PARSERS[form]

    def parse(source):
        note('parse')
        return parser(source)
    ElementTree.parse = parse
