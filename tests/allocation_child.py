"""Child side of test_allocation_failure.py: one step of the import swept
with allocation failure, each start in a child forked from this process.

    <interpreter> allocation_child.py CONFIG

CONFIG is a JSON file:

  step        'create' (3.x: importlib.util.module_from_spec, where the entry
              runs), 'exec' (3.x: the loader's exec_module, where the job
              runs), 'import' (2.7: imp.load_module, the entry running
              the job) or 'script' (3.x: the script's statements run as
              the module tarnwick's, in place of the execution step)
  in_dir      the input root
  scratch     the folder for each start's files: START.out and START.err
              (its standard output and error), START.json (its outcome) and
              START-out (the job's output root)
  workers     children at a time
  limit       seconds after which a child's alarm ends it (its default
              action: a hang shows as SIGALRM)
  max_hangs   hung children after which no further start is begun
  last_start  the start after which none is begun
  first_start the first start (default 0: one start alone, by hand, with
              gdb following the fork into the child, shows where it crashes)
  library     2.7: the preloaded library of nomemory_preload.c
  report      where this process writes the report (JSON)

Start N lets the first N allocations of the step succeed and refuses every
one after (_testcapi.set_nomemory(N, 0) on 3.x, the preloaded library's
function of the same meaning on 2.7).  Only the step itself is armed, with
everything else prepared beforehand: the library modules the job imports
loaded and used once (the script's statements run here on a scratch root),
the module's file found, and for 'exec' the module created unarmed.  The
interpreter's own import system, interpreted code on 3.x, is kept out of
the window: under MemoryError it can spin on its own.  The refusal ends
before anything else allocates, in the handler as after success.  Starts
are begun in order until one succeeds; those already begun then finish.

The report lists every run: its start, how its child ended (the signal, or
the exit status) and the outcome the child wrote: success, with the names
the job bound, or the exception and the step it came from.  After the
outcome is written, the failed module is let go (a collection) and the
child exits as the interpreter does, so that releasing a half-made module
and the interpreter's end run inside the hang guard too.

Works on 2.7 and 3.x; writes nothing to its own standard output.
"""

import gc
import json
import os
import signal
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
PY3 = sys.version_info[0] >= 3
NAME = 'tarnwick'

with open(sys.argv[1]) as _handle:
    CONFIG = json.load(_handle)
del _handle
STEP = CONFIG['step']
REFUSALS = CONFIG['refusals']

# ElementTree's Python classes on 3.x, as on 2.7, so that a crash of the
# library's own shows the library's frame, where the script crashes too:
# the accelerator's iterator crashes when its stack cannot be allocated
# (3.9 on, it releases a half-made iterator) called straight from the
# module's code, where nothing tells it from a crash of the module's.
if PY3:
    sys.modules['_elementtree'] = None

# The library modules of the job's statements, loaded and used once on a
# scratch root: their first use builds caches (codec lookups, the parser)
# that would otherwise be made, and fail, inside every start.
import shutil
import xml.etree.ElementTree


ORACLE = os.path.join(HERE, 'oracle_job.py')
with open(ORACLE) as _handle:
    SCRIPT = compile(_handle.read(), ORACLE, 'exec')
del _handle


def _warm_up():
    code = SCRIPT
    root = os.path.join(CONFIG['scratch'], 'warm-up')
    saved_argv, saved_stdout = sys.argv, sys.stdout
    sys.argv = [sys.argv[0], CONFIG['in_dir'], root]
    sys.stdout = open(os.devnull, 'w')
    try:
        exec(code, {'__name__': 'warm_up'})
    finally:
        sys.stdout.close()
        sys.argv, sys.stdout = saved_argv, saved_stdout
    shutil.rmtree(root)


_warm_up()

if PY3:
    import faulthandler
    import importlib.util
    import _testcapi
    SET_NOMEMORY = _testcapi.set_nomemory
    REMOVE_MEM_HOOKS = _testcapi.remove_mem_hooks
    SPEC = importlib.util.find_spec(NAME)
    if SPEC is None:
        raise SystemExit('no module %s on the path' % NAME)
    # A child that crashes or hangs shows where the interpreter was.
    faulthandler.enable()
    faulthandler.register(signal.SIGALRM, chain=True)
else:
    import ctypes
    import imp
    _library = ctypes.PyDLL(CONFIG['library'])
    _library.tarnwick_nomemory_functions.restype = ctypes.py_object
    _library.tarnwick_nomemory_functions.argtypes = []
    SET_NOMEMORY, REMOVE_MEM_HOOKS = _library.tarnwick_nomemory_functions()
    FOUND = imp.find_module(NAME)


# The armed steps' handlers are bare: 2.7 matches an exception against a
# class through a method lookup that allocates, so that while allocations
# are refused no `except SomeClass` matches.


def _refusal_works():
    """Whether the armed refusal fails an allocation (the library may not
    have been preloaded in front of the interpreter's allocator)."""
    set_nomemory, remove_mem_hooks = SET_NOMEMORY, REMOVE_MEM_HOOKS
    size = 4096
    set_nomemory(0, 0)
    try:
        b'x' * size
    except:
        remove_mem_hooks()
        return sys.exc_info()[0] is MemoryError
    remove_mem_hooks()
    return False


def collect():
    """Just before the refusal begins: a full collection, which also empties
    the interpreter's free lists, so that each start meets the same state
    whatever this process allocated before it forked (the numbering of the
    allocations then is the same from child to child)."""
    gc.collect()


def failure(step):
    """The outcome of a step that raised (the refusal already ended)."""
    error = sys.exc_info()[1]
    try:
        message = str(error)
    except Exception:
        message = '<str() failed>'
    return {'ok': False, 'step': step, 'type': type(error).__name__,
            'message': message}


def execute(module, start):
    """The execution step on ``module``, as the import system runs it: the
    module in the module table while it runs, taken out after a failure.
    Armed at ``start``, or not armed when it is None."""
    set_nomemory, remove_mem_hooks = SET_NOMEMORY, REMOVE_MEM_HOOKS
    exec_module = SPEC.loader.exec_module
    sys.modules[NAME] = module
    if start is None:
        try:
            exec_module(module)
        except BaseException:
            sys.modules.pop(NAME, None)
            return failure('exec')
        return {'ok': True}
    collect()
    set_nomemory(start, start + REFUSALS)
    try:
        exec_module(module)
    except:
        remove_mem_hooks()
        sys.modules.pop(NAME, None)
        return failure('exec')
    remove_mem_hooks()
    return {'ok': True}


def script_step(start):
    set_nomemory, remove_mem_hooks = SET_NOMEMORY, REMOVE_MEM_HOOKS
    module = types.ModuleType(NAME)
    code = SCRIPT
    sys.modules[NAME] = module
    collect()
    set_nomemory(start, start + REFUSALS)
    try:
        exec(code, module.__dict__)
    except:
        remove_mem_hooks()
        sys.modules.pop(NAME, None)
        return failure('script')
    remove_mem_hooks()
    return {'ok': True}


def create_step(start):
    set_nomemory, remove_mem_hooks = SET_NOMEMORY, REMOVE_MEM_HOOKS
    module_from_spec = importlib.util.module_from_spec
    spec = SPEC
    collect()
    set_nomemory(start, start + REFUSALS)
    try:
        module = module_from_spec(spec)
    except:
        remove_mem_hooks()
        return failure('create')
    remove_mem_hooks()
    return execute(module, None)


def exec_step(start):
    return execute(importlib.util.module_from_spec(SPEC), start)


def import_step(start):
    set_nomemory, remove_mem_hooks = SET_NOMEMORY, REMOVE_MEM_HOOKS
    load_module = imp.load_module
    handle, path, description = FOUND
    collect()
    set_nomemory(start, start + REFUSALS)
    try:
        load_module(NAME, handle, path, description)
    except:
        remove_mem_hooks()
        return failure('import')
    remove_mem_hooks()
    return {'ok': True}


STEPS = {'create': create_step, 'exec': exec_step, 'import': import_step,
         'script': script_step}


def _redirect(fd, path):
    target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(target, fd)
    os.close(target)


def run_start(start):
    """A forked child's run of ``start``; ends the child."""
    files = os.path.join(CONFIG['scratch'], str(start))
    _redirect(1, files + '.out')
    _redirect(2, files + '.err')
    sys.argv = [sys.argv[0], CONFIG['in_dir'], files + '-out']
    signal.alarm(CONFIG['limit'])
    outcome = STEPS[STEP](start)
    # What the job wrote, flushed before anything can go wrong at the exit.
    sys.stdout.flush()
    outcome['in_modules'] = NAME in sys.modules
    module = sys.modules.get(NAME)
    if outcome['ok']:
        outcome['names'] = sorted(k for k in vars(module)
                                  if not k.startswith('__'))
    module = None
    if hasattr(sys, 'exc_clear'):
        sys.exc_clear()
    gc.collect()
    with open(files + '.json', 'w') as handle:
        json.dump(outcome, handle)
    sys.exit(0)


def _ending(status):
    if os.WIFSIGNALED(status):
        return {'signal': os.WTERMSIG(status), 'exit': None}
    return {'signal': None, 'exit': os.WEXITSTATUS(status)}


def sweep():
    """Every start from 0 until one succeeds (or max_hangs children hung,
    or last_start was begun), ``workers`` at a time: the runs, by start."""
    running = {}
    runs = []
    next_start = CONFIG.get('first_start', 0)
    succeeded = False
    hangs = 0
    while True:
        while (len(running) < CONFIG['workers'] and not succeeded
               and hangs < CONFIG['max_hangs']
               and next_start <= CONFIG['last_start']):
            pid = os.fork()
            if pid == 0:
                run_start(next_start)
            running[pid] = next_start
            next_start += 1
        if not running:
            break
        pid, status = os.waitpid(-1, 0)
        start = running.pop(pid)
        run = dict(_ending(status), start=start, outcome=None)
        path = os.path.join(CONFIG['scratch'], '%d.json' % start)
        if os.path.exists(path):
            with open(path) as handle:
                run['outcome'] = json.load(handle)
        if run['signal'] == signal.SIGALRM:
            hangs += 1
        if run['exit'] == 0 and run['outcome'] and run['outcome']['ok']:
            succeeded = True
        runs.append(run)
    runs.sort(key=lambda run: run['start'])
    return {'runs': runs, 'hangs': hangs, 'succeeded': succeeded,
            'next_start': next_start}


def main():
    report = {'refusal_works': _refusal_works()}
    if report['refusal_works']:
        report.update(sweep())
    with open(CONFIG['report'], 'w') as handle:
        json.dump(report, handle)


main()
