"""Child side of test_interpreter_semantics.py: the stand-ins its setups put
in place where the interpreter's own rules decide (what `print` names, what
a from-import finds, a class as the listing).

Each setup is ``import semantics_child`` and one call.  Works on 2.7 and 3.x
(2.7 compiles this file too: `print` is reached by name).
"""

import os
import sys

if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins

import child_support

_listdir = os.listdir


# -- line 43: `print` ---------------------------------------------------------

def preload():
    """The modules the job imports, imported before `print` goes: importing
    shutil imports threading, which reads `print` on 3.8 and 3.9."""
    import shutil
    import xml.etree.ElementTree


def rebind_print():
    """builtins.print notes each call's argument types and keywords and
    writes its arguments in brackets."""
    def _print(*args, **kwargs):
        child_support.EXTRA.setdefault('calls', []).append(
            [[type(a).__name__ for a in args], sorted(kwargs)])
        sys.stdout.write('[%s]\n' % ' '.join(str(a) for a in args))
    setattr(builtins, 'print', _print)


def delete_print():
    preload()
    delattr(builtins, 'print')


def print_once():
    """builtins.print writes one line and deletes itself."""
    def _once(*args):
        delattr(builtins, "print")
        sys.stdout.write('once: %s\n' % args)
    setattr(builtins, "print", _once)


def print_rebound_by_its_argument():
    """The base name's formatting (inside the building of line 43's
    argument) rebinds builtins.print: the call goes to the `print` read
    before the argument was built, and the rebound one to the next line's."""
    real_splitext = os.path.splitext

    def _rebound(*args):
        sys.stdout.write('rebound: %s\n' % args)

    class Base(str):
        def __format__(self, spec):
            setattr(builtins, 'print', _rebound)
            return str.__format__(str(self), spec)

    def _splitext(path):
        base, ext = real_splitext(path)
        return Base(base), ext
    os.path.splitext = _splitext


def print_in_namespace():
    """Line 23's listdir binds `print` in the job's own namespace, which the
    name's reads consult before the built-in module."""
    child_support.capture_job_namespace()
    real = os.listdir

    def _binding_listdir(path):
        child_support.job_namespace()['print'] = (
            lambda *a: sys.stdout.write('job: %s\n' % a))
        return real(path)
    os.listdir = _binding_listdir


def no_stdout(how):
    """sys.stdout None (``how`` 'none') or deleted ('deleted')."""
    if how == 'none':
        sys.stdout = None
    else:
        del sys.stdout


def uncaught_name_error(mode):
    """A program's NameError at line 43 that goes uncaught, so that the
    interpreter itself reports it (with its suggestion from 3.10 on, which
    needs the exception's name); the name is written out first.  ``mode``
    'module' imports the module, 'oracle' runs the oracle as a module named
    tarnwick."""
    preload()
    builtins.printf = getattr(builtins, "print")
    delattr(builtins, "print")
    try:
        if mode == 'module':
            import tarnwick
        else:
            with open(child_support.ORACLE) as source:
                exec(compile(source.read(), child_support.ORACLE, 'exec'),
                     {'__name__': 'tarnwick'})
    except NameError as error:
        sys.stderr.write('name: %r\n' % getattr(error, 'name', None))
        raise


# -- lines 4 and 5: the from-imports ------------------------------------------------

def drop_attributes(*dotted):
    """The job's packages imported, then the attributes ``dotted`` (such
    as 'xml.etree') deleted from their packages' modules."""
    import xml.etree.ElementTree
    for name in dotted:
        package, attribute = name.rsplit('.', 1)
        delattr(sys.modules[package], attribute)


class _StandIn(object):
    pass


def stand_in_xml(name_kind, import_etree):
    """sys.modules['xml'] a stand-in object: no `__path__`, so the import
    system hands it back as it is, and only the attributes given; its
    ``__name__`` 'xml' (``name_kind`` 'text'), absent ('none') or 42
    ('number').  ``import_etree``: xml.etree imported first, so that it is
    in the module table."""
    if import_etree:
        import xml.etree
    xml = _StandIn()
    if name_kind == 'text':
        xml.__name__ = 'xml'
    elif name_kind == 'number':
        xml.__name__ = 42
    sys.modules['xml'] = xml


# -- line 27: `names[i]` when the listing is a class ----------------------------------

class _Meta(type):
    """Gives the listing class a length, for line 24."""
    def __len__(cls):
        return len(cls.entries)


class _MetaWithItems(_Meta):
    def __getitem__(cls, position):
        return cls.entries[::-1][position]


CLASS_ATTRIBUTES = {
    '__class_getitem__': lambda: {'__class_getitem__':
                                  lambda cls, i: cls.entries[i]},
    '__class_getitem__ is None': lambda: {'__class_getitem__': None},
    '__class_getitem__ raises': lambda: {'__class_getitem__':
                                         lambda cls, i: {}[i]},
    'no __class_getitem__': lambda: {},
}


def class_listing(attributes, meta_items=False):
    """os.listdir returns a class made by _Meta (or, with ``meta_items``,
    _MetaWithItems, which subscripts the entries backwards) with
    CLASS_ATTRIBUTES[attributes] and the real listing, sorted, as its
    ``entries``."""
    meta = _MetaWithItems if meta_items else _Meta

    def _class_listing(path):
        attrs = CLASS_ATTRIBUTES[attributes]()
        attrs['entries'] = sorted(_listdir(path))
        return meta('_Listing', (object,), attrs)
    os.listdir = _class_listing


if __name__ == '__main__':
    # ``python semantics_child.py MODE ARGS...``: uncaught_name_error(MODE)
    # with the job's arguments ARGS.
    uncaught_name_error(sys.argv.pop(1))
