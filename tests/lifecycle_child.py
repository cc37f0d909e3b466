"""Child program of test_lifecycle.py: one import scenario, run with the
built module or with the job imported from source (oracle_import.py).

    <interpreter> lifecycle_child.py REPORT MODE CASE IN_ROOT OUT_ROOT

MODE is ``module`` or ``oracle``; CASE names a function below.  Each run
appends one JSON line to REPORT: an embedding host (embed_host.cpp) runs
this file once per interpreter lifetime, and a run's number is the count of
lines already there; the job's output root is OUT_ROOT.<number>.  Every
run lists the annotations in name order.
"""

import json
import os
import sys

# The tests' folder on the path (an embedding host does not put it there),
# for the child files imported below.
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import oracle_import
from constants import JOB_FILE

JOB_FILES = (JOB_FILE, oracle_import.ORACLE)
REPORT, MODE, CASE, IN_ROOT, OUT_ROOT = sys.argv[1:6]


def runs_so_far():
    if not os.path.exists(REPORT):
        return 0
    with open(REPORT) as handle:
        return len(handle.read().splitlines())


# The identity of the code object of the last failed import's job entry.
LAST_ENTRY = [None]


def attempt():
    """``import tarnwick``: [None, None] after success, else [the exception's
    type, the job line of its traceback entry]."""
    try:
        import tarnwick
    except BaseException as error:
        line, tb = None, sys.exc_info()[2]
        while tb is not None:
            if tb.tb_frame.f_code.co_filename in JOB_FILES:
                line = tb.tb_lineno
                LAST_ENTRY[0] = id(tb.tb_frame.f_code)
            tb = tb.tb_next
        del tb
        return [type(error).__name__, line]
    return [None, None]


def job_names(module):
    return sorted(k for k in vars(module) if not k.startswith('__'))


class Stream(object):
    """Standard output whose first write runs ``first`` (while the job runs,
    at its first progress line)."""

    def __init__(self, real, first):
        self.real, self.first, self.seen = real, first, None

    def write(self, text):
        if self.first is not None:
            first, self.first = self.first, None
            self.seen = first()
        return self.real.write(text)

    def flush(self):
        self.real.flush()


def with_stream(first):
    """The import with Stream(first) as standard output; then the retry."""
    real = sys.stdout
    sys.stdout = stream = Stream(real, first)
    try:
        outcome = attempt()
    finally:
        sys.stdout = real
    return {'first': outcome, 'seen while running': stream.seen,
            'in modules after the failure': 'tarnwick' in sys.modules,
            'retry': attempt(),
            'in modules after the retry': 'tarnwick' in sys.modules}


def nested_import():
    """An import of tarnwick while its job runs, then a failure of the job."""
    def inner():
        import tarnwick
        return tarnwick.__name__
    return with_stream(inner)


# Modules a case keeps alive past their import.
KEPT = []


def nested_import_keeping_the_module():
    """An import of tarnwick while its job runs, which keeps the module it
    gets alive; then a failure of the job."""
    def inner():
        import tarnwick
        KEPT.append(tarnwick)
        return tarnwick.__name__
    return with_stream(inner)


def reimport_after_the_module_died():
    """After success, the module out of sys.modules and collected: the
    next import."""
    import gc
    import weakref
    first = attempt()
    gone = weakref.ref(sys.modules.pop('tarnwick'))
    gc.collect()
    return {'first': first, 'died': gone() is None, 'second': attempt(),
            'num': getattr(sys.modules.get('tarnwick'), 'num', None)}


def module_made_in_another_thread():
    """Another thread makes a tarnwick module of its own (the create step
    alone, from the import record) while the job runs, then the job
    fails."""
    import importlib.util
    import threading
    made = []

    def body():
        record = importlib.util.find_spec('tarnwick')
        made.append(type(importlib.util.module_from_spec(record)).__name__)

    def inner():
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        return made
    return with_stream(inner)


def removed_while_running():
    """Standard output whose first write takes the module out of
    sys.modules while the job runs; then the retry."""
    return with_stream(lambda: sys.modules.pop('tarnwick', None) is not None)


def builtins_out_of_the_module_table():
    """The import with the built-in module out of sys.modules: what the
    job's namespace has as its built-ins, and what the table holds under
    that name afterwards."""
    name = 'builtins' if sys.version_info[0] >= 3 else '__builtin__'
    saved = sys.modules.pop(name)
    try:
        outcome = attempt()
        left = sys.modules.get(name)
    finally:
        sys.modules[name] = saved
    module = sys.modules.get('tarnwick')
    return {'import': outcome,
            'left in the table': None if left is None else type(left).__name__,
            'job builtins': type(vars(module).get('__builtins__')).__name__
            if module is not None else None,
            'num': getattr(module, 'num', None)}


def executed_again_after_a_failure():
    """One module object executed twice by its loader: the first execution
    fails (b.jpg missing), then the image is put in place."""
    import importlib.util
    record = importlib.util.find_spec('tarnwick')
    module = importlib.util.module_from_spec(record)
    outcomes = []
    for _ in range(2):
        try:
            record.loader.exec_module(module)
            outcomes.append(None)
        except BaseException as error:
            outcomes.append(type(error).__name__)
        with open(os.path.join(IN_ROOT, 'JPEGImages', 'b.jpg'), 'wb') as image:
            image.write(b'JPEG of b')
    return {'executions': outcomes, 'num': getattr(module, 'num', None),
            'names': job_names(module)}


def reimport_with_each_allocation_failing():
    """After success and the module's removal from sys.modules, the
    execution step of new module objects with one allocation failing at a
    time, the first to the last: each either fails (and runs nothing) or
    gives the finished job's values; none runs the job again."""
    import _testcapi
    import importlib.util
    first = attempt()
    finished = sys.modules.pop('tarnwick')
    record = importlib.util.find_spec('tarnwick')
    outcomes = []
    for start in range(10000):
        module = importlib.util.module_from_spec(record)
        _testcapi.set_nomemory(start, start + 1)
        try:
            record.loader.exec_module(module)
            error = None
        except BaseException as raised:
            error = raised
        _testcapi.remove_mem_hooks()
        if error is not None:
            outcomes.append(type(error).__name__)
            continue
        same = [k for k in job_names(finished)
                if vars(module).get(k) is vars(finished)[k]]
        outcomes.append('same values' if same == job_names(finished)
                        else 'values differ: %r' % same)
        # The step makes a few allocations: twenty successes in a row are
        # past its last.
        if outcomes[-20:] == ['same values'] * 20:
            break
    return {'first': first, 'outcomes': sorted(set(outcomes)),
            'ends with success': outcomes[-1] == 'same values'}


def interrupted():
    """Standard output whose second write (the end of the first progress
    line) interrupts the main thread, as a SIGINT arriving while the job's
    print runs: a chain of built-in calls, so that nothing interpreted runs,
    nor any check for signals, until the job's own code is done with it."""
    import functools
    import itertools
    try:
        import _thread as thread
    except ImportError:
        import thread

    class Trip(object):
        pass
    trip = Trip()
    trip.write = functools.partial(next, itertools.chain(
        [None], iter(thread.interrupt_main, 1)))
    # As in a program that has not imported it yet: importing it again runs
    # interpreted code of the import system.
    sys.modules.pop('atexit', None)
    real = sys.stdout
    sys.stdout = trip
    outcome = late = None
    try:
        try:
            outcome = attempt()
        finally:
            sys.stdout = real
        for _ in range(1000):
            job_names(sys)
    except KeyboardInterrupt:
        late = 'after the import'
    return {'import': outcome, 'late': late}


def create_without_a_frame():
    """The create step called from C with no Python frame (a thread started
    on a built-in), then the execution step."""
    import _imp
    import _thread
    import importlib.util
    import time
    record = importlib.util.find_spec('tarnwick')
    made = []
    _thread.start_new_thread(made.extend, (map(_imp.create_dynamic, [record]),))
    deadline = time.time() + 60
    while not made and time.time() < deadline:
        time.sleep(0.01)
    if not made:
        return {'created': False}
    module = made[0]
    _imp.exec_dynamic(module)
    return {'created': True, 'num': module.num, 'names': job_names(module),
            'in modules': 'tarnwick' in sys.modules}


def reimport_after_the_exit_functions():
    import atexit
    first = attempt()
    module = sys.modules['tarnwick']
    atexit._run_exitfuncs()
    del sys.modules['tarnwick']
    import tarnwick as again
    return {'first': first, 'same module': again is module,
            'same values': [k for k in job_names(module)
                            if vars(again).get(k) is vars(module)[k]],
            'names': job_names(module)}


def load_a_copy_after_success():
    """After success, a copy of the module file in another folder loaded
    under the same name: the finished job's values in a module that keeps
    its own file and spec."""
    import importlib.util
    import shutil
    first = attempt()
    module = sys.modules['tarnwick']
    folder = os.path.abspath('copy')
    os.mkdir(folder)
    path = os.path.join(folder, os.path.basename(module.__file__))
    shutil.copy(module.__file__, path)
    record = importlib.util.spec_from_file_location('tarnwick', path)
    again = importlib.util.module_from_spec(record)
    record.loader.exec_module(again)
    shutil.rmtree(folder)
    return {'first': first, 'same module': again is module,
            'same values': [k for k in job_names(module)
                            if vars(again).get(k) is vars(module)[k]],
            'names': job_names(module),
            'own file': again.__file__ == path and again.__spec__ is record
            and again.__spec__.origin == path}


def reload_after_success():
    first = attempt()
    module = sys.modules['tarnwick']
    try:
        from importlib import reload
    except ImportError:
        import __builtin__
        reload = __builtin__.reload
    again = reload(module)
    return {'first': first, 'same module': again is module,
            'num': again.num}


def exit_function_reads_the_values():
    """An exit function registered before the import reads the job's values
    at the interpreter's exit (into REPORT.exit)."""
    import atexit

    def at_exit():
        module = sys.modules.get('tarnwick')
        seen = None
        if module is not None:
            seen = {'num': module.num, 'names': job_names(module),
                    'basename': str(module.basename),
                    'tree': type(module.tree).__name__}
        with open(REPORT + '.exit', 'w') as handle:
            json.dump(seen, handle)
    atexit.register(at_exit)
    return {'import': attempt()}


def lifetime():
    """One interpreter lifetime's import (the host runs several)."""
    outcome = attempt()
    module = sys.modules.get('tarnwick')
    return {'import': outcome,
            'num': getattr(module, 'num', None) if module else None}


def lifetime_failing():
    """As lifetime(), for a job that fails: also the identity of the
    traceback entry's code object."""
    outcome = lifetime()
    outcome['entry code'] = LAST_ENTRY[0]
    return outcome


def lifetime_failing_noting_finalisers():
    """As lifetime_failing(), the job's base names noting their finalisation
    into REPORT.final as "made in lifetime M, finalised in lifetime F", F
    read from REPORT.lifetime, which each run writes first. The finaliser
    uses only the posix module's functions, which a later lifetime still
    has."""
    run = runs_so_far()
    marker = REPORT + '.lifetime'
    with open(marker, 'w') as handle:
        handle.write(str(run))
    final = REPORT + '.final'

    class Noted(str):
        def __del__(self, made=('made in lifetime %d, finalised in lifetime ' % run).encode(),
                    marker=marker, final=final, open_=os.open, read=os.read, write=os.write,
                    close=os.close,
                    flags=(os.O_WRONLY | os.O_APPEND | os.O_CREAT, os.O_RDONLY)):
            # No built-in is read here: a later lifetime has none of this one's.
            handle = open_(marker, flags[1])
            now = read(handle, 20)
            close(handle)
            handle = open_(final, flags[0], 0o644)
            write(handle, made + now + b'\n')
            close(handle)

    real = os.path.splitext

    def splitext(path):
        base, ext = real(path)
        return Noted(base), ext
    os.path.splitext = splitext
    try:
        outcome = lifetime()
    finally:
        os.path.splitext = real
    return outcome


def lifetime_exit_functions_cleared():
    """As lifetime(), its exit functions cleared after the import."""
    import atexit
    outcome = lifetime()
    atexit._clear()
    return outcome


def lifetime_without_exit_functions():
    """As lifetime(), with the exit functions' module unavailable."""
    sys.modules['atexit'] = None
    return lifetime()


def main():
    run = runs_so_far()
    sys.argv[1:] = [IN_ROOT, '%s.%d' % (OUT_ROOT, run)]
    if MODE == 'oracle':
        oracle_import.install()
    listdir = os.listdir
    os.listdir = lambda path: sorted(listdir(path))
    outcome = globals()[CASE]()
    sys.stdout.flush()
    with open(REPORT, 'a') as handle:
        handle.write(json.dumps(outcome) + '\n')


if __name__ == '__main__':
    main()
