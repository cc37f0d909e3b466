"""Child side of test_traceback.py's tables of several imports in one
process: ``python attempts_child.py CONFIG``.

CONFIG is a JSON file:

  mode      'module' (``import tarnwick``) or 'oracle' (oracle_job.py run
            as a module named tarnwick, in the module table while it runs
            and taken out when it fails, as the import system has a module
            imported from source)
  attempts  a list of imports, each {'argv': the job's arguments,
            'setting': True, False or None (the settings module taken out
            of the module table) for cline_in_traceback at the import's
            start, 'setup': calls (as job_child.py's) made before it;
            what they changed is put back after the import}
  report    where to write the report (JSON): one outcome per attempt

An outcome is ok, and for a failure the exception's type and message, the
traceback's entries (file, line, name, first line of the code object), the
formatted traceback of the exception itself split at the job's entry
(``before`` and ``after`` it, ``entry`` its own text, None without one), and
what the formatting shows before it (``chained``); after success, the job's
names.  Standard output is the job's.  Works on 2.7 and 3.x.
"""

import json
import sys
import traceback
import types

if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins

import child_support
from constants import JOB_FILE, ORACLE, SETTINGS

with open(sys.argv[1]) as _handle:
    CONFIG = json.load(_handle)
del _handle
ORACLE_CODE = compile(child_support.read(ORACLE), ORACLE, 'exec')
HEADER = 'Traceback (most recent call last):\n'


def set_setting(value):
    """The settings module's attribute ``value`` (one module kept from
    attempt to attempt, as a program flipping the setting would), or no
    settings module for None."""
    if value is None:
        sys.modules.pop(SETTINGS, None)
        return
    settings = sys.modules.get(SETTINGS)
    if not isinstance(settings, types.ModuleType):
        settings = sys.modules[SETTINGS] = types.ModuleType(SETTINGS)
    settings.cline_in_traceback = value


def native(value):
    """JSON data with its texts as the interpreter's native strings (2.7's
    are bytes)."""
    if isinstance(value, list):
        return [native(item) for item in value]
    if not isinstance(value, str) and isinstance(value, child_support.TEXT):
        return value.encode('utf-8')
    return value


def make_calls(calls):
    for module, function, args in calls:
        getattr(__import__(module), function)(*native(args))


def import_once():
    if CONFIG['mode'] == 'oracle':
        module = sys.modules['tarnwick'] = types.ModuleType('tarnwick')
        # A module made by hand has neither loader nor spec: without the
        # two names, 3.15's linecache does not warn of a spec without a
        # loader when the traceback is formatted.
        for name in ('__spec__', '__loader__'):
            module.__dict__.pop(name, None)
        try:
            exec(ORACLE_CODE, module.__dict__)
        except BaseException:
            sys.modules.pop('tarnwick', None)
            raise
        return module
    sys.modules.pop('tarnwick', None)
    import tarnwick
    return tarnwick


def split_formatted(formatted):
    """The formatted traceback: what comes before the exception's own,
    then its entries split at the job's."""
    starts = [i for i, text in enumerate(formatted) if text == HEADER]
    last = starts[-1] if starts else 0
    chained, own = formatted[:last], formatted[last:]
    marks = ('  File "%s", ' % JOB_FILE, '  File "%s", ' % ORACLE)
    jobs = [i for i, text in enumerate(own) if text.startswith(marks)]
    if not jobs:
        return {'chained': chained, 'before': own, 'entry': None, 'after': [],
                'job_entries': 0}
    at = jobs[0]
    return {'chained': chained, 'before': own[:at], 'entry': own[at],
            'after': own[at + 1:], 'job_entries': len(jobs)}


def attempt(spec):
    saved = child_support.save_state(builtins)
    saved_meta_path, saved_path = sys.meta_path[:], sys.path[:]
    set_setting(spec['setting'])
    sys.argv[1:] = native(spec['argv'])
    make_calls(spec.get('setup') or ())
    outcome = {'ok': False}
    info = None
    try:
        module = import_once()
        outcome['ok'] = True
        outcome['names'] = sorted(k for k in vars(module)
                                  if not k.startswith('__'))
        module = None
    except BaseException:
        info = sys.exc_info()
    sys.stdout.flush()
    child_support.restore_all(saved)
    sys.meta_path[:], sys.path[:] = saved_meta_path, saved_path
    while child_support.UNDO:
        child_support.UNDO.pop()()
    if info is not None:
        described = child_support.describe(info[1], info[2], ORACLE)
        outcome.update(type=described['type'], message=described['message'],
                       entries=described['entries'])
        outcome.update(split_formatted(child_support.format_exception(info)))
    info = None
    if hasattr(sys, 'exc_clear'):
        sys.exc_clear()
    return outcome


def main():
    outcomes = [attempt(spec) for spec in CONFIG['attempts']]
    with open(CONFIG['report'], 'w') as handle:
        handle.write(json.dumps(child_support.jsonable(outcomes)))


main()
