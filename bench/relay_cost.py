#!/usr/bin/env python
"""The launcher's own Python cost of relaying finished samples, in
microseconds a sample, without processes or waits: a worker's `done`
messages fed to split_run.Worker as reads of PER messages each, and their
progress lines written to the null device through a text stream as the
launcher's unbuffered stdout (Progress.samples where the source has it,
else one Progress.sample a line, as before).  Runs under any interpreter
the launcher runs on; the load of the machine moves it far less than a
timed run, since nothing sleeps.

    python3.13 bench/relay_cost.py BUILD [SOURCE]

BUILD is a configured build folder (its launcher/settings.py), SOURCE a
launcher/ folder (default: this checkout's), e.g. one of an older commit
extracted with `git archive COMMIT launcher | tar -x -C DIR`.
"""

import io
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 20000
PER_READ = (1, 3, 10, 100)


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        sys.exit(2)
    source = sys.argv[2] if len(sys.argv) == 3 else os.path.join(HERE, '..', 'launcher')
    sys.path[:0] = [os.path.abspath(source), os.path.join(os.path.abspath(sys.argv[1]),
                                                          'launcher')]
    import progress
    import split_run
    import worker_protocol
    order = ['s%06d.xml' % i for i in range(SAMPLES)]
    for per in PER_READ:
        worker = split_run.Worker.__new__(split_run.Worker)
        worker.first, worker.names, worker.total = 0, order, SAMPLES
        worker.done, worker.failures, worker.ended, worker.unexpected = set(), [], False, None
        worker.messages = worker_protocol.Messages()
        worker.child = type('Child', (), {'returncode': None})()
        null = os.open(os.devnull, os.O_WRONLY)
        if sys.version_info[0] >= 3:
            out = io.TextIOWrapper(io.FileIO(null, 'wb'), 'utf-8', 'strict', '\n', False, True)
        else:
            out = os.fdopen(null, 'w', 0)
        shown = progress.Progress(out, order)
        reads = iter([b''.join(worker_protocol.done_message(i) for i in range(s, s + per))
                      for s in range(0, SAMPLES, per)])
        together = hasattr(shown, 'samples')

        def relay():
            finished = worker.feed(next(reads))
            if together:
                shown.samples(finished)
            else:
                worker.unfinished(0)
                for position in finished:
                    shown.sample(position)
        seconds = timeit.timeit(relay, number=(SAMPLES + per - 1) // per)
        print('python %s, %s, %3d a read: %.2f us a sample' % (
            sys.version.split()[0], 'lines together' if together else 'a write a line', per,
            seconds / SAMPLES * 1e6))
        out.close()


if __name__ == '__main__':
    main()
