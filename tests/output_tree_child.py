"""Child side of test_output_tree.py: the stand-ins its setups put in place
for the job's first statements (the built-in module, __import__, the
recursion limit, a finder, os.path.exists's results) and what its post code
reads back.

Its setups and post functions are called by the child (see
harness.child_call).  Works on 2.7 and 3.x.
"""

import os
import sys
import types

if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins

import child_support

EXTRA = child_support.EXTRA


def report_identity(ns):
    """Post code: whether the modules the job bound are the real ones."""
    if ns is None:
        return
    for key, module in (('os', 'os'), ('sys', 'sys'), ('shutil', 'shutil'),
                        ('etree', 'xml.etree'),
                        ('ElementTree', 'xml.etree.ElementTree')):
        if key in ns:
            EXTRA[key] = ns[key] is sys.modules.get(module)


def asked_true(tests):
    """A class whose instances are true, noting 'asked' in ``tests`` at each
    truth test."""
    class _True(object):
        def __nonzero__(self):
            tests.append("asked")
            return True
        __bool__ = __nonzero__
    return _True


def os_in_builtins():
    builtins.os = os


# The stand-in for the built-in module (raising_builtins).
STAND_IN = []


def raising_builtins():
    """The built-in module in sys.modules replaced by a module subclass,
    holding the same names, whose failed attribute lookups raise KeyError."""
    class _Builtins(types.ModuleType):
        def __getattr__(self, name):
            raise KeyError(name)
    stand_in = _Builtins(builtins.__name__)
    stand_in.__dict__.update(vars(builtins))
    sys.modules[builtins.__name__] = stand_in
    STAND_IN.append(stand_in)


# The paths the replaced os.path.exists was called with (limit_after_imports).
SEEN = []


def limit_now(limit):
    sys.setrecursionlimit(limit)


def limit_after_imports(exists):
    """__import__ sets the recursion limit to 2 once line 5's import is done,
    and os.path.exists notes its paths: by an interpreted function
    (``exists`` 'function') or a one-argument built-in ('built-in')."""
    real_import = builtins.__import__

    def _limiting_import(*args):
        module = real_import(*args)
        if args[0] == "xml.etree":
            sys.setrecursionlimit(2)
        return module
    builtins.__import__ = _limiting_import
    if exists == 'function':
        os.path.exists = lambda path: SEEN.append(path) or False
    else:
        os.path.exists = SEEN.append


def direct_finder():
    """A finder, first on sys.meta_path, that hands out the module's record
    at once and keeps the import machinery shallow (3.x)."""
    import importlib.util
    import shutil
    import xml.etree.ElementTree
    record = importlib.util.find_spec('tarnwick')

    class _Direct(object):
        @staticmethod
        def find_spec(name, path=None, target=None):
            return record if name == 'tarnwick' else None
    sys.meta_path.insert(0, _Direct)


# The module __import__ hands out for shutil (fake_shutil).
FAKE_SHUTIL = types.ModuleType("shutil")


def fake_shutil():
    """__import__ returns FAKE_SHUTIL for shutil."""
    real_import = builtins.__import__

    def _hook(name, *rest):
        if name == "shutil":
            return FAKE_SHUTIL
        return real_import(name, *rest)
    builtins.__import__ = _hook


def report_stand_in_builtins(ns):
    """Post: whether the job's namespace has raising_builtins's stand-in as
    its built-in module."""
    EXTRA['builtins'] = ns['__builtins__'] is STAND_IN[0]


def report_fake_shutil(ns):
    """Post: whether the job bound fake_shutil's module."""
    EXTRA['fake'] = ns.get('shutil') is FAKE_SHUTIL
