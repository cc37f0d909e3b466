"""Child program of the sub-interpreter cases in test_interpreter_semantics.py.

    <interpreter> subinterp_child.py REPORT STEPS IN_ROOT OUT_ROOT

Each character of STEPS is one ``import tarnwick``, in order: ``m`` in this
(the main) interpreter, ``s`` in a new sub-interpreter whose ``sys.argv`` is
the job's (its job would succeed), ``f`` in a new sub-interpreter whose
``sys.argv`` names an input root that does not exist (its job would fail),
``i`` in a new sub-interpreter of the interpreter's own sub-interpreter
module with its default settings (from 3.12 on: isolated, with a GIL of its
own), its ``sys.argv`` the job's.  Sub-interpreters come from 3.x's
``_testcapi.run_in_subinterp`` or, on 2.7, from the ``_subinterp`` module of
the tests' host program (subinterp_host.cpp).  The job sees IN_ROOT and
OUT_ROOT as its arguments in the main interpreter, and its listing of the
annotations in name order, as the tests' oracle runs do.

REPORT receives JSON: one outcome per step, ``[kind, exception type or None,
message or None, what the step saw]``.
"""

import json
import os
import sys

# The code each sub-interpreter runs; it appends its outcome to a file.
SUB_CODE = r'''
import json, sys
sys.argv = %(argv)r
try:
    import tarnwick
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = [None, None]
seen = {'modules': sorted(k for k in sys.modules if 'tarnwick' in k),
        'num': getattr(sys.modules.get('tarnwick'), 'num', None)}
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
        import _xxsubinterpreters as interpreters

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


def in_sub_interpreter(argv, path, runner):
    status = runner(SUB_CODE % {'argv': argv, 'path': path})
    with open(path) as handle:
        lines = handle.read().splitlines()
    open(path, 'w').close()
    if status != 0 or len(lines) != 1:
        return ['sub', 'status %r' % status, None, lines]
    return ['sub'] + json.loads(lines[0])


def in_main_interpreter():
    try:
        import tarnwick
    except BaseException as error:
        return ['main', type(error).__name__, str(error), None]
    return ['main', None, None,
            {'num': tarnwick.num,
             'names': sorted(k for k in vars(tarnwick) if not k.startswith('__'))}]


def main():
    report, steps = sys.argv[1], sys.argv[2]
    sys.argv[1:] = sys.argv[3:]
    listdir = os.listdir
    os.listdir = lambda path: sorted(listdir(path))
    scratch = report + '.sub'
    open(scratch, 'w').close()
    outcomes = []
    for step in steps:
        if step == 'm':
            outcomes.append(in_main_interpreter())
        elif step == 'f':
            argv = [sys.argv[0], report + '.missing', sys.argv[2]]
            outcomes.append(in_sub_interpreter(argv, scratch, sub_runner()))
        else:
            runner = isolated_runner() if step == 'i' else sub_runner()
            outcomes.append(in_sub_interpreter(list(sys.argv), scratch, runner))
        # What each step printed is out before the next one starts.
        sys.stdout.flush()
    with open(report, 'w') as handle:
        handle.write(json.dumps(outcomes))


if __name__ == '__main__':
    main()
