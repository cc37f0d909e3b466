"""Child side of every job run: the module or the oracle, once, in this process.

Run by the test driver (tests/support/job_runs.py) as ``python job_child.py ARGS...``,
so that ARGS are the job's ``sys.argv[1:]``.  What to run comes from the JSON
file named by TARNWICK_CHILD_CONFIG:

  report      where to write the report (JSON)
  mode        'module' (``import tarnwick``) or 'oracle' (oracle_job.py as a
              module named tarnwick)
  setup       the calls made before the import
  post        the calls made after the report's own findings
  uncaught    when true, a bare import first: its failure ends the child
  lowest_import_limit
              when true, the import runs at the lowest recursion limit at
              which it reaches the job's statements (extra['found'] says
              whether there is one)

A call is ``[module, function, args]``: ``function`` of the child file
``module`` (a module of this folder), called with ``args``, JSON data.  An
argument ``{"case": NAME}`` stands for the case namespace's value of NAME,
``{"case": null}`` for the case namespace itself.  The case namespace holds
``extra`` (the dict reported back, also child_support.EXTRA), ``ORACLE``,
``MODE`` (the config's mode) and ``saved_recursion_limit``; for the post
calls also ``mod`` (the module in sys.modules, or None) and ``ns`` (the
job's namespace, or None).

The import statement sits at module level here, one interpreted frame deep,
as in a program that imports the module.  Standard output stays exactly what
the job printed: the report goes to its own file.
"""

import json
import os
import sys
# Loaded before any setup can get in its way: the interpreter prints an
# uncaught exception with it.
import traceback
import types

if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins

import child_support
from constants import JOB_FILE

child_support.EXTRA = extra = {}

_config_path = os.environ.pop('TARNWICK_CHILD_CONFIG')
with open(_config_path) as _handle:
    _config = json.load(_handle)
del _handle
ORACLE = _config['oracle_path']

space = {
    'extra': extra, 'ORACLE': ORACLE, 'MODE': _config['mode'],
    'saved_recursion_limit': sys.getrecursionlimit(),
}


def _make_calls(calls):
    """Each call of ``calls`` in turn (see the module's docstring)."""
    for module, function, args in calls:
        target = getattr(__import__(module), function)
        target(*[_argument(value) for value in args])
        target = None


def _argument(value):
    """A call's argument as the call gets it: the case namespace's value
    for a stand-in, native strings for texts (2.7's are bytes, as in its
    source code)."""
    if isinstance(value, dict):
        if list(value) == ['case']:
            return space if value['case'] is None else space[value['case']]
        return dict((_argument(k), _argument(v)) for k, v in value.items())
    if isinstance(value, list):
        return [_argument(item) for item in value]
    if not isinstance(value, str) and isinstance(value, child_support.TEXT):
        return value.encode('utf-8')
    return value

_saved = child_support.save_state(builtins)
_report = {'ok': False, 'exc': None, 'extra': extra, 'post_error': None,
           'import_file': os.path.abspath(__file__), 'mode': _config['mode']}
_oracle_code = None
if _config['mode'] == 'oracle':
    _oracle_code = compile(child_support.read(ORACLE), ORACLE, 'exec')
_make_calls(_config.get('setup') or ())

if _config.get('uncaught'):
    # The import as a program's own: a failure ends the program (no report).
    import tarnwick

if _config.get('lowest_import_limit'):
    # The lowest recursion limit at which the import below reaches the
    # job's statements, tried by imports at the same depth as that one.
    _found = None
    for _limit in range(3, 200):
        try:
            sys.setrecursionlimit(_limit)
        except RuntimeError:
            continue
        try:
            import tarnwick
        except RuntimeError:
            sys.setrecursionlimit(space['saved_recursion_limit'])
            if child_support.job_namespace(sys.exc_info()[2]) is not None:
                _found = _limit
                break
        else:
            break
    sys.setrecursionlimit(space['saved_recursion_limit'])
    extra['found'] = _found is not None
    sys.setrecursionlimit(_found or space['saved_recursion_limit'])

_info = None
try:
    if _oracle_code is not None:
        # The oracle as a module named tarnwick, in the module table as an
        # imported module would be.
        _oracle = sys.modules['tarnwick'] = types.ModuleType('tarnwick')
        _report['import_line'] = sys._getframe().f_lineno + 1
        exec(_oracle_code, _oracle.__dict__)
    else:
        _report['import_line'] = sys._getframe().f_lineno + 1
        import tarnwick
    _report['ok'] = True
except BaseException:
    _info = sys.exc_info()

# The job's state, read before anything the setup replaced is put back.
child_support.restore_basics(_saved)
_failed_ns = None
if _info is not None:
    _report['exc'] = child_support.describe(_info[1], _info[2], ORACLE)
    _failed_ns = child_support.entry_namespace(_info[2], (JOB_FILE, ORACLE))
child_support.restore_all(_saved)
if _info is not None:
    _report['exc']['formatted'] = child_support.format_exception(_info)
_info = None
if hasattr(sys, 'exc_clear'):
    sys.exc_clear()

mod = sys.modules.get('tarnwick')
if not isinstance(mod, types.ModuleType):
    mod = None
ns = _failed_ns if _failed_ns is not None else (
    vars(mod) if mod is not None else None)
_failed_ns = None
_report['in_modules'] = 'tarnwick' in sys.modules
if ns is not None:
    _report.update(child_support.namespace_report(ns, builtins))
    # References to the module object beyond the interpreter's module table,
    # the name ``mod``, the name the import statement bound and the call's
    # own argument.  For a module in no table: beyond the list, the loop
    # name and the argument.
    if mod is not None:
        _report['extra_refs'] = (sys.getrefcount(mod) - 3
                                 - (globals().get('tarnwick') is mod))
    else:
        # A failed 3.x import's traceback runs through the import system's
        # frames, which hold the module; an exception in a reference cycle
        # (one raised by a generator, say) keeps them until a collection.
        import gc
        gc.collect()
        _gone = child_support.modules_of(ns)
        _report['extra_refs'] = sum(sys.getrefcount(_m) - 3 for _m in _gone)
        del _gone[:]
        del _gone
space['mod'] = mod
space['ns'] = ns
del mod, ns
_report['settings'] = child_support.settings_report()
if _config.get('post'):
    try:
        _make_calls(_config['post'])
    except BaseException:
        import traceback
        _report['post_error'] = traceback.format_exc()
with open(_config['report'], 'w') as _handle:
    _handle.write(json.dumps(child_support.jsonable(_report)))
