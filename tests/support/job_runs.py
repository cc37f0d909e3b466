"""One run of the job in a fresh interpreter, through job_child.py (the
one child protocol: the setup calls, the import, a JSON report in a file
of its own, the post calls), so that the child's standard output stays
exactly what the job printed."""

import json
import os
import shutil
import tempfile

from constants import CHILD, ORACLE

from . import environment
from .children import child_failure, run_child
from .results import Result


def child_call(module, function, *args):
    """Setup or post calls (see job_child.py): one call of ``function`` of
    the child file ``module`` (a module of this folder, on the children's
    path) with ``args``, JSON data or case_value()'s stand-ins.  Calls add
    up as lists: ``child_call(...) + child_call(...)`` makes both, in
    order."""
    return [[module, function, list(args)]]


def case_value(name=None):
    """A call's argument that stands for the case namespace's value of
    ``name`` (``mod``, ``ns``, ``MODE``...) in the child, or for the case
    namespace itself when ``name`` is None."""
    return {'case': name}


def run_job(args, setup=(), post=(), oracle=False, cwd=None, flags=(),
            env=None, stdout_path=None, interpreter=None, **options):
    """Run the module (or the oracle) once in a fresh interpreter.

    ``args`` become sys.argv[1:]; the calls ``setup`` (see child_call) are
    made before the import, ``post`` after it (see job_child.py: the case
    namespace's ``mod``, ``ns`` and the dict ``extra`` for values to
    report).  Standard output goes to a pipe that is read, or to
    ``stdout_path`` (a file name or CLOSED_PIPE).  ``interpreter`` is the
    command of the children's interpreter (default: [PYTHON]).  ``options``
    go to the child as they are (see job_child.py).  Returns a Result.
    """
    scratch = tempfile.mkdtemp(prefix='tarnwick-run-')
    try:
        report_path = os.path.join(scratch, 'report.json')
        rc, stdout, stderr = _run_child_protocol(
            scratch, report_path, args, setup, post, oracle, cwd, flags, env,
            stdout_path, options, interpreter)
        report = None
        if os.path.exists(report_path):
            with open(report_path) as handle:
                try:
                    report = json.load(handle)
                except ValueError:
                    pass
        if report is None:
            raise AssertionError(child_failure(
                '%s child (%s)' % ('oracle' if oracle else 'module',
                                   ' '.join(os.fspath(a) for a in args)),
                rc, stdout, stderr))
        if report['post_error']:
            raise AssertionError('the post calls failed:\n' + report['post_error'])
        return Result(rc, stdout, stderr, report, oracle)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_uncaught(args, setup=(), cwd=None, flags=(), stdout_path=None):
    """The calls ``setup`` then a bare ``import tarnwick`` as a program's own, whose
    failure ends the child: (rc, stdout, stderr)."""
    scratch = tempfile.mkdtemp(prefix='tarnwick-run-')
    try:
        return _run_child_protocol(
            scratch, os.path.join(scratch, 'report.json'), args, setup, (),
            False, cwd, flags, None, stdout_path, {'uncaught': True})
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _run_child_protocol(scratch, report_path, args, setup, post, oracle, cwd,
                        flags, env, stdout_path, options, interpreter=None):
    for calls in (setup, post):
        if isinstance(calls, (str, bytes)):
            raise TypeError('setup and post are calls (see child_call), not '
                            'code: %r' % (calls[:60],))
    config_path = os.path.join(scratch, 'config.json')
    with open(config_path, 'w') as handle:
        json.dump(dict({'report': report_path,
                        'mode': 'oracle' if oracle else 'module',
                        'oracle_path': ORACLE, 'setup': list(setup),
                        'post': list(post)}, **options),
                  handle)
    extra_env = dict(env or {})
    extra_env['TARNWICK_CHILD_CONFIG'] = config_path
    command = (list(interpreter or [environment.PYTHON]) + list(flags) + [CHILD]
               + [os.fspath(a) for a in args])
    return run_child(command, cwd or scratch, extra_env, stdout_path)
