# The split run, the launcher's side: --jobs, --shard and --keep-going.
# The launcher lists IN_ROOT/Annotations once, makes the output tree by the
# job's own statements, and starts worker processes of this interpreter
# (this same script, see worker_main.py), each running the unchanged job on
# a contiguous part of the listing.  Their progress comes back to it on a
# pipe each; it prints the lines, counting across workers, and after the
# last worker the failures, in the order of the samples.

import marshal
import os
import sys

from children import (Signals, Terminated, end_by_sigterm, interpreter_command, signal_name,
                      spawn, stop, wait_ready)
from job import hiding_hook, make_output_tree
from progress import LostOutput, Progress
from streams import os_bytes, shown, write, write_bytes
from worker_protocol import WORKER_ENV, Messages


def is_split(options):
    """Whether the command line asks for more than the serial run."""
    return options.jobs > 1 or options.shard is not None or options.keep_going


def name_key(name):
    """A file name's sort key: its bytes, so that 2.7 and 3.x (and so every
    shard of a run, whatever runs it) sort a listing alike."""
    if sys.version_info[0] >= 3:
        return os.fsencode(name)
    return name


def part(items, index, count):
    """(first, items) of part index (0-based) of count contiguous parts of
    nearly equal size; the parts of every index make up items, in order."""
    first = index * len(items) // count
    return first, items[first:(index + 1) * len(items) // count]


def run_order(options, names):
    """The samples this run converts, in the order its k counts them: the
    job's own listing when nothing splits it, else the listing sorted by
    name, and of that the shard's part."""
    if options.jobs == 1 and options.shard is None:
        return list(names)
    ordered = sorted(names, key=name_key)
    if options.shard is not None:
        k, n = options.shard
        ordered = part(ordered, k - 1, n)[1]
    return ordered


class Worker(object):
    """A worker process on names, the run's samples first, first + 1, ...
    of total, as the launcher sees it: its child process, the samples it
    finished, the failures it told, whether it told its end."""

    def __init__(self, script, roots, first, names, total, keep_going, signals):
        self.listing = os.path.join(roots[0], 'Annotations')
        self.first = first
        self.names = names
        self.total = total
        self.done = set()
        self.failures = []
        self.ended = False
        self.messages = Messages()
        env = dict(os.environ)
        env[WORKER_ENV] = '1'
        plan = marshal.dumps({'roots': list(roots), 'first': first, 'names': list(names),
                              'total': total, 'keep_going': keep_going})
        self.child = spawn(interpreter_command(script), env, plan, signals)
        self.fd = self.child.fd

    def feed(self, data):
        """The positions of the samples data finishes; keeps failures."""
        finished = []
        for message in self.messages.feed(data):
            if message[0] == 'done':
                self.done.add(message[1])
                finished.append(message[1])
            elif message[0] == 'fail':
                self.failures.append(message[1:])
            else:
                self.ended = True
        return finished

    def death(self):
        """(position, report, None) when it ended without finishing its
        part or telling its failure: killed, out of memory, or exited
        early.  position is its first sample left unconverted."""
        status = self.child.returncode
        if self.ended and status == (1 if self.failures else 0):
            return None
        if status is not None and status < 0:
            how = 'was killed by %s' % signal_name(-status)
        elif status:
            how = 'exited with status %d' % status
        else:
            how = 'ended'
        failed = set(failure[0] for failure in self.failures)
        positions = range(self.first, self.first + len(self.names))
        left = [p for p in positions if p not in self.done and p not in failed]
        text = ('tarnwick: the worker of samples %d-%d/%d (%s to %s) %s after %d of them,'
                ' without a traceback\n'
                % (self.first + 1, self.first + len(self.names), self.total,
                   shown(os.path.join(self.listing, self.names[0])),
                   shown(os.path.join(self.listing, self.names[-1])), how, len(self.done)))
        return (left[0] if left else positions[-1]), os_bytes(text), None


def run_split(options, names, script):
    """The run over worker processes, each started from script; exits with
    its status."""
    roots = options.roots
    order = run_order(options, names)
    make_output_tree(roots)
    progress = Progress(sys.stdout, order)
    workers = []
    signals = Signals()
    try:
        signals.install()
        for index in range(options.jobs):
            first, names_part = part(order, index, options.jobs)
            if names_part:
                signals.hold()
                try:
                    workers.append(Worker(script, roots, first, names_part, len(order),
                                          options.keep_going, signals))
                finally:
                    signals.release()
        gather(workers, progress, signals)
        signals.hold()
        progress.finish()
        status = report_failures(workers, roots, order, options.keep_going)
        signals.finish()
    except KeyboardInterrupt:
        signals.settle()
        stop_workers(workers)
        progress.finish()
        stopped = ('tarnwick: interrupted after %d of %d samples; every worker stopped\n'
                   % (progress.k, len(order)))
        sys.excepthook = hiding_hook(sys._getframe().f_code.co_filename, sys.excepthook,
                                     sys.version_info[0] >= 3,
                                     lambda tb: write(sys.stderr, stopped))
        raise
    except Terminated:
        stop_workers(workers)
        progress.finish()
        write(sys.stderr, 'tarnwick: terminated after %d of %d samples; every worker stopped\n'
              % (progress.k, len(order)))
        end_by_sigterm()
    except LostOutput as lost:
        signals.hold()
        stop_workers(workers)
        write(sys.stderr, 'tarnwick: standard output: %s; every worker stopped\n' % lost.reason)
        sys.exit(1)
    finally:
        signals.hold()
        stop_workers(workers)
    sys.exit(status)


def stop_workers(workers):
    stop([worker.child for worker in workers])


def gather(workers, progress, signals):
    """Writes each worker's plan and reads its messages until each has
    ended: a finished sample goes to the progress lines at once, a failure
    is kept.  Nothing here waits but for the pipes and the signals."""
    open_fds = dict((worker.fd, worker) for worker in workers)
    while open_fds:
        inputs = dict((worker.child.input_fd, worker) for worker in open_fds.values()
                      if worker.child.input_fd is not None)
        ready, writable = wait_ready(list(open_fds), list(inputs), signals)
        for fd in writable:
            inputs[fd].child.feed()
        for fd in ready:
            worker = open_fds[fd]
            data = os.read(fd, 65536)
            if not data:
                del open_fds[fd]
                worker.child.end()
                continue
            for position in worker.feed(data):
                progress.sample(position)


def report_failures(workers, roots, order, keep_going):
    """Writes each failure, in the order of its sample; the status."""
    entries = []
    for worker in workers:
        entries.extend(worker.failures)
        death = worker.death()
        if death is not None:
            entries.append(death)
    entries.sort(key=lambda entry: entry[0])
    for entry in entries:
        write_bytes(sys.stderr, entry[1])
    failed = [entry for entry in entries if entry[2] is not None]
    if keep_going and failed:
        listing = os.path.join(roots[0], 'Annotations')
        lines = ['tarnwick: %d of %d samples failed:\n' % (len(failed), len(order))]
        for position, text, summary in failed:
            lines.append('  %d/%d %s: %s\n' % (position + 1, len(order),
                                              shown(os.path.join(listing, order[position])),
                                              summary))
        write(sys.stderr, ''.join(lines))
    return 1 if entries else 0
