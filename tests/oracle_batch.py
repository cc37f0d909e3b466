"""Child side: the oracle on several datasets in one interpreter.

``python oracle_batch.py JOBS REPORT``: JOBS is a JSON list of
[input root, output root, stdout file]; each job runs oracle_job.py in a
fresh namespace with its standard output going to its own file.  REPORT
gets one result per job: ok, the exception as job_child.py reports it, and
the bound names and values.
"""

import json
import os
import sys

import child_support
from constants import ORACLE


def native(text):
    """A path as sys.argv holds it (byte strings on 2.x)."""
    return text if isinstance(text, str) else text.encode('utf-8')


def main(jobs_path, report_path):
    with open(jobs_path) as handle:
        jobs = json.load(handle)
    code = compile(child_support.read(ORACLE), ORACLE, 'exec')
    saved_limit = sys.getrecursionlimit()
    saved_fd = os.dup(1)
    results = []
    for job in jobs:
        in_dir, out_dir, stdout_path = [native(part) for part in job]
        sys.stdout.flush()
        fd = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 1)
        os.close(fd)
        if hasattr(sys.stdout, 'softspace'):
            sys.stdout.softspace = 0
        sys.argv = ['-c', in_dir, out_dir]
        space = {'__name__': 'tarnwick'}
        result = {'ok': False, 'exc': None}
        try:
            exec(code, space)
            result['ok'] = True
        except BaseException as error:
            sys.setrecursionlimit(saved_limit)
            result['exc'] = child_support.describe(error, sys.exc_info()[2],
                                                   ORACLE)
            del error
        sys.stdout.flush()
        result['bound'] = child_support.bound_values(space)
        results.append(result)
    os.dup2(saved_fd, 1)
    with open(report_path, 'w') as handle:
        handle.write(json.dumps(child_support.jsonable(results)))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
