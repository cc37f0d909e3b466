"""The child side of test_check_mode.py (2.7 and 3.x).

  check_child.py job ENTRY IN OUT
      the job, imported as `python -c 'import tarnwick' IN OUT` does, with
      the listing of IN/Annotations answering ENTRY alone: what the job
      does at that entry, its failure uncaught, so that the interpreter
      prints the traceback a user sees
  check_child.py reading REPORT LAUNCHER ARG...
      the launcher run as its script with ARGs, then the bytes this
      process read (rchar of /proc/self/io) written to REPORT
"""

import os
import sys


def job(entry, in_root, out_root):
    os.listdir = lambda path: [entry]
    sys.argv[:] = ['-c', in_root, out_root]
    sys.path.insert(0, '')
    import tarnwick  # noqa: F401  (the job runs while it is imported)


def reading(report, launcher, *args):
    import runpy
    sys.argv[:] = [launcher] + list(args)
    try:
        runpy.run_path(launcher, run_name='__main__')
    finally:
        with open('/proc/self/io') as counters:
            read = [line.split()[1] for line in counters
                    if line.startswith('rchar:')][0]
        with open(report, 'w') as handle:
            handle.write(read)


if __name__ == '__main__':
    {'job': job, 'reading': reading}[sys.argv[1]](*sys.argv[2:])
