"""What the driver asks the children's interpreter about itself.

``python interpreter_probes.py NAME``: the probe NAME writes its answer to
standard output (or fails, which is the answer for 'import_without_range').
Works on 2.7 and 3.x.
"""

import sys


def version():
    """The major and minor version, as "MAJOR MINOR"."""
    sys.stdout.write("%d %d" % sys.version_info[:2])


def debug_build():
    """Whether the interpreter keeps a total of references (a debug build)."""
    sys.stdout.write(str(hasattr(sys, "gettotalrefcount")))


def import_without_range():
    """An import with the built-in ``range`` gone (3.15's import system
    calls it itself)."""
    if sys.version_info[0] >= 3:
        import builtins
    else:
        import __builtin__ as builtins
    del builtins.range
    import colorsys


def set_nomemory():
    """Whether the interpreter's test module can make allocations fail."""
    try:
        import _testcapi
    except ImportError:
        _testcapi = None
    sys.stdout.write(str(hasattr(_testcapi, "set_nomemory")))


def py_get_version():
    """Py_GetVersion's answer, as a module's call finds the function:
    through the process's global symbol lookup."""
    import ctypes
    get = ctypes.pythonapi.Py_GetVersion
    get.restype = ctypes.c_char_p
    sys.stdout.write(get().decode("ascii"))


def library_info():
    """Where the interpreter's headers and library are, for host programs
    (JSON)."""
    import json
    import sysconfig
    v = sysconfig.get_config_var
    sys.stdout.write(json.dumps(dict(
        include=sysconfig.get_paths()['include'], prefix=sys.prefix,
        libdir=v('LIBDIR'), libpl=v('LIBPL'), ldlibrary=v('LDLIBRARY'),
        library=v('LIBRARY'), libs=v('LIBS') or '', syslibs=v('SYSLIBS') or '',
        linkforshared=v('LINKFORSHARED') or '')))


if __name__ == '__main__':
    globals()[sys.argv[1]]()
