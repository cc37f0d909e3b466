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
  first_start the first start (default 0; to see one start crash under
              gdb, begin a few starts earlier with the same workers: the
              numbering can shift by a call with what this process did
              before it forked)
  refusals    how many allocations are refused from a start on
  library     2.7: the preloaded library of nomemory_preload.c
  report      where this process writes the report (JSON)
  setting     when given, the runtime-settings module's cline_in_traceback
              for the whole sweep (null: no settings module)
  until       'success' (the default): no start is begun after a run
              succeeded; 'statements': none after a run failed with the
              job's entry past its first line, the job's statements begun
  again       when true, a start whose step failed imports the module
              again, nothing refused, and reports that import's outcome
              too (its output goes where the step's would have)

Start N lets the first N allocations of the step succeed and refuses the
next `refusals` (_testcapi.set_nomemory(N, N + refusals) on 3.x, the
preloaded library's call of the same meaning on 2.7).  Only the step itself
is armed, with everything else prepared beforehand: the library modules
the job imports loaded and used once (the script's statements run here on a
scratch root), the module's file found, and for 'exec' the module created
unarmed.  A plain import would run the interpreter's import system under
refusal too, interpreted code on 3.x that can spin on its own.  The refusal
ends before anything else allocates.  Starts are begun in order until one
succeeds; those already begun then finish.

The report lists every run: its start, how its child ended (the signal, or
the exit status) and the outcome the child wrote: success, with the names
the job bound, or the exception, its traceback's entries and the step it
came from.  The failed
module is let go (a collection) before the outcome is written, so that
releasing a half-made module runs inside the hang guard too.

Works on 2.7 and 3.x; writes nothing to its own standard output.
"""

import gc
import json
import os
import signal
import sys
import traceback
import types

from constants import JOB_FILE, SETTINGS

HERE = os.path.dirname(os.path.abspath(__file__))
PY3 = sys.version_info[0] >= 3
NAME = 'tarnwick'

with open(sys.argv[1]) as _handle:
    CONFIG = json.load(_handle)
del _handle
STEP = CONFIG['step']
REFUSALS = CONFIG['refusals']

if 'setting' in CONFIG:
    sys.modules.pop(SETTINGS, None)
    if CONFIG['setting'] is not None:
        _settings = sys.modules[SETTINGS] = types.ModuleType(SETTINGS)
        _settings.cline_in_traceback = CONFIG['setting']
        del _settings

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
    SPEC = importlib.util.find_spec(NAME)
    if SPEC is None:
        raise SystemExit('no module %s on the path' % NAME)
    # A child that crashes or hangs shows where the interpreter was.
    faulthandler.enable()
    faulthandler.register(signal.SIGALRM, chain=True)

    def call_refusing(start, stop, function, args):
        """``function(*args)`` with the allocations after the first
        ``start`` refused up to the ``stop``-th; the refusal ends first
        thing in the handler (bare: nothing is matched while it lasts) as
        after success."""
        set_nomemory, remove_mem_hooks = (_testcapi.set_nomemory,
                                          _testcapi.remove_mem_hooks)
        set_nomemory(start, stop)
        try:
            result = function(*args)
        except:
            remove_mem_hooks()
            raise
        remove_mem_hooks()
        return result
else:
    import ctypes
    import imp
    _library = ctypes.PyDLL(CONFIG['library'])
    _library.tarnwick_nomemory_call.restype = ctypes.py_object
    _library.tarnwick_nomemory_call.argtypes = []
    # The same in C (nomemory_preload.c): 2.7's calls from Python code
    # allocate their argument tuples and its handlers match exceptions
    # through allocating look-ups, so the refusal begins and ends around
    # the call itself.
    call_refusing = _library.tarnwick_nomemory_call()
    FOUND = imp.find_module(NAME)


def _refusal_works():
    """Whether an armed refusal fails an allocation (the library may not
    have been preloaded in front of the interpreter's allocator)."""
    import operator
    try:
        call_refusing(0, 0, operator.mul, (b'x', 4096))
    except MemoryError:
        return True
    return False


def collect():
    """Just before the refusal begins: a full collection, which also empties
    the interpreter's free lists, so that each start meets the same state
    whatever this process allocated before it forked (the numbering of the
    allocations then is the same from child to child).  2.7's collection
    leaves the lists' and dicts' free lists as they were: they are filled
    instead."""
    gc.collect()
    if not PY3:
        filler = [([], {}) for _ in range(100)]
        del filler


def failure(step):
    """The outcome of a step that raised (the refusal already ended)."""
    kind, error, tb = sys.exc_info()
    try:
        message = str(error)
    except Exception:
        message = '<str() failed>'
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append([code.co_filename, tb.tb_lineno, code.co_name])
        tb = tb.tb_next
    return {'ok': False, 'step': step, 'type': type(error).__name__,
            'message': message, 'entries': entries,
            'exception_only': traceback.format_exception_only(kind, error)}


def job_lines(outcome):
    """The lines of the job's entries in a failed outcome's traceback."""
    return [line for path, line, _ in outcome.get('entries', ())
            if path in (JOB_FILE, ORACLE)]


def import_again():
    """The module imported again, nothing refused: the outcome."""
    sys.modules.pop(NAME, None)
    try:
        module = __import__(NAME)
    except BaseException:
        return failure('again')
    return {'ok': True, 'names': sorted(k for k in vars(module)
                                        if not k.startswith('__'))}


def refused_step(step, start, function, args, module=None):
    """``function(*args)`` as step ``step`` with the refusal from ``start``
    on (see REFUSALS): (its outcome, its result).  ``module``, when given,
    is in the module table while it runs, as the import system has it, and
    taken out after a failure."""
    if module is not None:
        sys.modules[NAME] = module
    collect()
    try:
        result = call_refusing(start, start + REFUSALS, function, args)
    except BaseException:
        sys.modules.pop(NAME, None)
        return failure(step), None
    return {'ok': True}, result


def create_step(start):
    """The module created with the refusal; then its job run as usual."""
    outcome, module = refused_step('create', start,
                                   importlib.util.module_from_spec, (SPEC,))
    if not outcome['ok']:
        return outcome
    sys.modules[NAME] = module
    try:
        SPEC.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(NAME, None)
        return failure('exec')
    return outcome


def exec_step(start):
    module = importlib.util.module_from_spec(SPEC)
    return refused_step('exec', start, SPEC.loader.exec_module, (module,),
                        module)[0]


def script_step(start):
    # eval runs the statements' code object as exec would (exec is a
    # statement on 2.7).
    module = types.ModuleType(NAME)
    return refused_step('script', start, eval, (SCRIPT, module.__dict__),
                        module)[0]


def import_step(start):
    return refused_step('import', start, imp.load_module, (NAME,) + FOUND)[0]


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
    if CONFIG.get('again') and not outcome['ok']:
        outcome['again'] = import_again()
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
    sys.stderr.flush()
    # Not the interpreter's end: there the objects its own error paths
    # released once too often go (3.13d frees a constant of ElementTree's
    # that way, the script's run alike), and nothing tells them from the
    # module's.
    os._exit(0)


def _ending(status):
    if os.WIFSIGNALED(status):
        return {'signal': os.WTERMSIG(status), 'exit': None}
    return {'signal': None, 'exit': os.WEXITSTATUS(status)}


def ends_sweep(run):
    """Whether no start is begun after ``run`` (see the config's until)."""
    outcome = run['outcome']
    if run['exit'] != 0 or not outcome:
        return False
    if CONFIG.get('until', 'success') == 'success':
        return outcome['ok']
    return not outcome['ok'] and any(line > 1 for line in job_lines(outcome))


def sweep():
    """Every start from 0 until one ends the sweep (see ends_sweep; or
    max_hangs children hung, or last_start was begun), ``workers`` at a
    time: the runs, by start."""
    running = {}
    runs = []
    next_start = CONFIG.get('first_start', 0)
    ended = False
    hangs = 0
    while True:
        while (len(running) < CONFIG['workers'] and not ended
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
        if ends_sweep(run):
            ended = True
        runs.append(run)
    runs.sort(key=lambda run: run['start'])
    return {'runs': runs, 'hangs': hangs, 'ended': ended,
            'next_start': next_start}


def main():
    report = {'refusal_works': _refusal_works()}
    if report['refusal_works']:
        report.update(sweep())
    with open(CONFIG['report'], 'w') as handle:
        json.dump(report, handle)


main()
