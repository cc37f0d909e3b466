"""Child program of the sub-interpreter cases in test_interpreter_semantics.py.

    <interpreter> subinterp_child.py REPORT MODE STEPS IN_ROOT OUT_ROOT

MODE is ``module`` (``import tarnwick`` finds the built module) or
``oracle`` (``import tarnwick`` finds oracle_job.py through the import
system, as a module imported from source, in every interpreter).

Each character of STEPS is one ``import tarnwick``, in order: ``m`` in this
(the main) interpreter, ``s`` in a new sub-interpreter whose ``sys.argv`` is
the job's (its job would succeed), ``f`` in a new sub-interpreter whose
``sys.argv`` names an input root that does not exist (its job would fail),
``i`` in a new sub-interpreter of the interpreter's own sub-interpreter
module with its default settings (from 3.12 on: isolated, with a GIL of its
own), its ``sys.argv`` the job's.  ``t`` is the main interpreter's import
with two threads started at its first progress line, each importing in a
sub-interpreter of its own (``s`` and ``i``) into an output root of its own
(OUT_ROOT.s, OUT_ROOT.i) while the main job goes on; they are joined after
the main import.  Sub-interpreters come from 3.x's
``_testcapi.run_in_subinterp`` or, on 2.7, from the ``_subinterp`` module of
the tests' host program (subinterp_host.cpp).  Every interpreter lists the
annotations in name order, as the tests' oracle runs do.

REPORT receives JSON: one outcome per step, ``[kind, exception type or None,
message or None, the job line of the traceback entry, what the step saw]``;
a sub-interpreter's outcome also holds what it printed.
"""

import json
import os
import sys
import threading

import oracle_import
from constants import JOB_FILE

ORACLE = oracle_import.ORACLE

# What every interpreter does first: the listing in name order.
SORTED = r'''
import os
_listdir = os.listdir
os.listdir = lambda path: sorted(_listdir(path))
'''

# The code each sub-interpreter runs; it appends its outcome to a file.
SUB_CODE = r'''
import json, sys
try:
    from io import StringIO
except ImportError:
    from StringIO import StringIO
sys.argv = %(argv)r
_stdout, sys.stdout = sys.stdout, StringIO()
try:
    import tarnwick
except BaseException as error:
    tb, line = sys.exc_info()[2], None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in (%(job_file)r, %(oracle)r):
            line = tb.tb_lineno
        tb = tb.tb_next
    outcome = [type(error).__name__, str(error), line]
    del tb, error
else:
    outcome = [None, None, None]
printed, sys.stdout = sys.stdout.getvalue(), _stdout
# The module's own settings module (for traceback entries) aside.
seen = {'modules': sorted(k for k in sys.modules if 'tarnwick' in k
                          and k != '_tarnwick_runtime'),
        'num': getattr(sys.modules.get('tarnwick'), 'num', None),
        'printed': printed}
with open(%(path)r, 'a') as handle:
    handle.write(json.dumps(outcome + [seen]) + '\n')
'''


def sub_runner():
    try:
        from _testcapi import run_in_subinterp
    except ImportError:
        from _subinterp import run_in_subinterp
    return run_in_subinterp


def isolated_runner():
    """Runs code in a new interpreter of the default kind, then destroys it;
    0 when the code ran."""
    try:
        import _interpreters as interpreters
    except ImportError:
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            return sub_runner()

    def run(code):
        interpreter = interpreters.create()
        try:
            # 3.13 returns what the code raised; earlier versions raise.
            return 0 if interpreters.run_string(interpreter, code) is None else -1
        except Exception:
            return -1
        finally:
            interpreters.destroy(interpreter)
    return run


class Sub(object):
    """One sub-interpreter import, its outcome read from a scratch file."""

    def __init__(self, mode, argv, scratch, runner):
        self.code = SORTED + SUB_CODE % {'argv': argv, 'path': scratch,
                                         'oracle': ORACLE, 'job_file': JOB_FILE}
        if mode == 'oracle':
            self.code = oracle_import.FINDER + self.code
        self.scratch = scratch
        self.runner = runner
        open(scratch, 'w').close()

    def run(self):
        status = self.runner(self.code)
        with open(self.scratch) as handle:
            lines = handle.read().splitlines()
        if status != 0 or len(lines) != 1:
            return ['sub', 'status %r' % status, None, None, lines]
        return ['sub'] + json.loads(lines[0])


def in_main_interpreter():
    try:
        import tarnwick
    except BaseException as error:
        return ['main', type(error).__name__, str(error), None, None]
    return ['main', None, None, None,
            {'num': tarnwick.num,
             'names': sorted(k for k in vars(tarnwick) if not k.startswith('__'))}]


def with_threads(mode, scratch, out_root):
    """The main import, with two sub-interpreter imports in threads started
    at its first progress line and joined after it."""
    import builtins
    subs = [Sub(mode, [sys.argv[0], sys.argv[1], out_root + '.' + kind],
                '%s.%s' % (scratch, kind), runner)
            for kind, runner in (('s', sub_runner()), ('i', isolated_runner()))]
    results = [None, None]

    def start(index):
        def body():
            results[index] = subs[index].run()
        thread = threading.Thread(target=body)
        thread.start()
        return thread
    threads = []
    real_print = getattr(builtins, 'print')

    def first_print(*args, **kwargs):
        if not threads:
            threads.extend(start(k) for k in range(len(subs)))
        return real_print(*args, **kwargs)
    setattr(builtins, 'print', first_print)
    try:
        outcome = in_main_interpreter()
    finally:
        setattr(builtins, 'print', real_print)
    for thread in threads:
        thread.join()
    return [outcome] + results


def main():
    report, mode, steps = sys.argv[1:4]
    sys.argv[1:] = sys.argv[4:]
    if mode == 'oracle':
        oracle_import.install()
    exec(SORTED, {})
    scratch = report + '.sub'
    outcomes = []
    for step in steps:
        if step == 'm':
            outcomes.append(in_main_interpreter())
        elif step == 't':
            outcomes.extend(with_threads(mode, scratch, sys.argv[2]))
        elif step == 'f':
            argv = [sys.argv[0], report + '.missing', sys.argv[2]]
            outcomes.append(Sub(mode, argv, scratch, sub_runner()).run())
        else:
            runner = isolated_runner() if step == 'i' else sub_runner()
            outcomes.append(Sub(mode, list(sys.argv), scratch, runner).run())
        # What each step printed is out before the next one starts.
        sys.stdout.flush()
    with open(report, 'w') as handle:
        handle.write(json.dumps(outcomes))


if __name__ == '__main__':
    main()
