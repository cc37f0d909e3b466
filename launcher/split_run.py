# The split run, the launcher's side: --jobs, --shard and --keep-going.
# The launcher lists IN_ROOT/Annotations once, makes the output tree by the
# job's own statements, and starts worker processes of this interpreter
# (this same script, see worker_main.py), each running the unchanged job on
# a contiguous part of the listing.  Their progress comes back to it on a
# pipe each; it prints the lines, counting across workers, and after the
# last worker the failures, in the order of the samples.

import errno
import marshal
import os
import signal
import sys

from children import (START_FAILURES, Signals, Terminated, cannot_start, end_by_sigterm, gather,
                      interpreter_command, part, signal_name, spawn, stop)
from job import hiding_hook, make_output_tree
from progress import LostOutput, Progress, progress_view
from records import FAILED, NOT_CONVERTED, RunRecord, SampleRecord, WorkerEnd
from report import failures_text, removed_text, stopped_line, strays_text
from report_file import ReportFile, end_run, interrupted_status
from stop_line import StopLine
from streams import text_setting, write, write_bytes
from whole_samples import OutputFiles, Removals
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


def is_sorted(options):
    """Whether the run takes the listing sorted by name, not in the job's
    own order."""
    return options.jobs > 1 or options.shard is not None


def run_order(options, names):
    """The samples this run converts, in the order its k counts them: the
    job's own listing when nothing splits it, else the listing sorted by
    name, and of that the shard's part."""
    return run_part(options, names)[0]


def run_part(options, names):
    """(run_order(), span): span is the shard's place in the whole sorted
    listing, {first, last, of} (1-based; last is first - 1 for an empty
    part), which --summarize maps k with; None without --shard."""
    if not is_sorted(options):
        return list(names), None
    ordered = sorted(names, key=name_key)
    if options.shard is None:
        return ordered, None
    k, n = options.shard
    first, ordered_part = part(ordered, k - 1, n)
    return ordered_part, {'first': first + 1, 'last': first + len(ordered_part),
                          'of': len(ordered)}


class Worker(object):
    """A worker process on names, the run's samples first, first + 1, ...
    of total, as the launcher sees it: its child process, the samples it
    finished, the failures it told, whether it told its end, and the first
    message it should not have sent.  output is the encoding and errors of
    the launcher's stdout (None: there is none), which the worker's job
    meets as the serial run's job would."""

    def __init__(self, script, roots, first, names, total, keep_going, signals, output=None):
        self.listing = os.path.join(roots[0], 'Annotations')
        self.first = first
        self.names = names
        self.total = total
        self.done = set()
        self.failures = []
        self.ended = False
        self.unexpected = None
        self.messages = Messages()
        env = dict(os.environ)
        env[WORKER_ENV] = '1'
        plan = marshal.dumps({'roots': list(roots), 'first': first, 'names': list(names),
                              'total': total, 'keep_going': keep_going, 'output': output})
        self.child = spawn(interpreter_command(script), env, plan, signals)
        self.fd = self.child.fd

    def feed(self, data):
        """The positions of the samples data finishes; keeps failures."""
        finished = []
        done, first = self.done, self.first
        last = first + len(self.names)
        for message in self.messages.feed(data):
            if message[0] == 'done':
                # open_position's test, without its call for each sample.
                position = message[1]
                if (first <= position < last and position not in done
                        and (not self.failures or self.open_position(position))):
                    done.add(position)
                    finished.append(position)
                elif self.unexpected is None:
                    self.unexpected = message
            elif message[0] == 'fail' and self.open_position(message[1], True):
                self.failures.append(message[1:])
            elif message[0] == 'end' and not self.ended:
                self.ended = True
            elif self.unexpected is None:
                self.unexpected = message
        return finished

    def open_position(self, position, after=False):
        """Whether position is one of this worker's samples that it has not
        finished or failed yet (with after, or the position after its last,
        where a failure past its samples is told)."""
        last = self.first + len(self.names) + (1 if after else 0)
        return (self.first <= position < last and position not in self.done
                and position not in set(failure[0] for failure in self.failures))

    def unfinished(self, told=0):
        """[(position, outcome)] of its samples that did not complete: those
        it failed (from its failure told on), and, once it has ended without
        telling its end, the one it was in (its first sample neither
        finished nor failed), whose files it may have opened."""
        last = self.first + len(self.names)
        found = [(failure[0], FAILED) for failure in self.failures[told:] if failure[0] < last]
        if self.child.returncode is not None and not self.ended:
            failed = set(failure[0] for failure in self.failures)
            for position in range(self.first, last):
                if position not in self.done and position not in failed:
                    found.append((position, NOT_CONVERTED))
                    break
        return found

    def end_record(self):
        """A WorkerEnd when it ended without finishing its part or telling
        its failure (killed, out of memory, or exited early), or when it
        sent a message that is not one of its part's (its progress cannot
        be trusted); else None."""
        status = self.child.returncode
        if self.unexpected is None and self.ended and status == (1 if self.failures else 0):
            return None
        tail = ', without a traceback'
        if self.unexpected is not None:
            how = 'sent an unexpected message, %s,' % unexpected_text(self.unexpected)
            tail = ''
        elif status is not None and status < 0:
            how = 'was killed by %s' % signal_name(-status)
        elif status:
            how = 'exited with status %d' % status
        else:
            how = 'ended'
        failed = set(failure[0] for failure in self.failures)
        positions = range(self.first, self.first + len(self.names))
        left = [p for p in positions if p not in self.done and p not in failed]
        return WorkerEnd(self.first + 1, self.first + len(self.names), self.total,
                         os.path.join(self.listing, self.names[0]),
                         os.path.join(self.listing, self.names[-1]), how, len(self.done),
                         (left[0] if left else positions[-1]) + 1, tail)


def unexpected_text(message):
    """A message the launcher did not take, as its report shows it."""
    if message[0] == 'unexpected':
        line = message[1]
        if sys.version_info[0] >= 3:
            line = line.decode('latin-1')
        return repr(line)
    return '%s %s' % (message[0], message[1]) if len(message) > 1 else message[0]


def worker_count(jobs, samples):
    """The workers a run of --jobs jobs starts on samples: one a sample at
    most, so that no part is empty."""
    return min(jobs, samples)


def run_split(options, names, script, strays=()):
    """The run over worker processes, each started from script; exits with
    its status.  strays, the entries --skip-strays left out of names (a
    StrayRecord each), are listed at the end in the run's order: every
    shard lists them all."""
    roots = options.roots
    order, span = run_part(options, names)
    if is_sorted(options):
        strays = sorted(strays, key=lambda stray: name_key(stray.name))
    record = RunRecord('split', roots, len(order), options.keep_going, strays, options.started)
    record.part = span
    report = ReportFile(options.report)
    try:
        make_output_tree(roots)
    except BaseException:
        sys.excepthook = ending_hook(sys.excepthook, record, options, report)
        raise
    removals = Removals(OutputFiles(roots[1], order), record, order)
    progress = Progress(sys.stdout, order, progress_view(options, sys.stdout))
    workers = []
    signals = Signals()
    try:
        try:
            signals.install()
        except START_FAILURES as error:
            cannot_start('the workers', 0, error)
        count = worker_count(options.jobs, len(order))
        for index in range(count):
            first, names_part = part(order, index, count)
            signals.hold()
            try:
                workers.append(Worker(script, roots, first, names_part, len(order),
                                      options.keep_going, signals, text_setting(sys.stdout)))
            except START_FAILURES as error:
                stop_workers(workers, removals)
                cannot_start('worker %d of %d' % (index + 1, count), len(workers), error,
                             removed_text(record))
            finally:
                signals.release()
        gather_workers(workers, progress, signals, removals)
        signals.hold()
        record.converted = progress.k
        collect(record, workers, order)
        record.end()
        failures = failures_text(record)
        progress.finish((lambda: write_bytes(sys.stderr, failures)) if failures else None)
        status = record.status()
        end_run(record, options, report, status)
        signals.finish()
    except KeyboardInterrupt:
        signals.settle()
        stop_workers(workers, removals)
        progress.finish()
        record.converted = progress.k
        record.end('interrupted')
        collect(record, workers, order, False)
        stopped = stopped_line(record) + removed_text(record) + strays_text(record)

        def tell(tb):
            write(sys.stderr, stopped)
            end_run(record, options, report, interrupted_status())
        sys.excepthook = hiding_hook(sys._getframe().f_code.co_filename, sys.excepthook,
                                     sys.version_info[0] >= 3, tell)
        raise
    except Terminated:
        stop_workers(workers, removals)
        progress.finish()
        record.converted = progress.k
        collect(record, workers, order, False)
        record.end('terminated')
        write(sys.stderr, stopped_line(record) + removed_text(record) + strays_text(record))
        end_run(record, options, report, -signal.SIGTERM)
        end_by_sigterm()
    except LostOutput as lost:
        signals.hold()
        stop_workers(workers, removals)
        record.converted = progress.k
        collect(record, workers, order, False)
        record.end('lost output', lost.reason)
        write(sys.stderr, stopped_line(record) + removed_text(record) + strays_text(record))
        end_run(record, options, report, 1)
        sys.exit(1)
    finally:
        signals.hold()
        stop_workers(workers, removals)
    sys.exit(status)


def ending_hook(previous, record, options, report):
    """An excepthook that reports through previous, then ends the run: a
    failure before any worker started."""
    def report_then_end(kind, value, tb):
        previous(kind, value, tb)
        line = StopLine().describe(tb)
        if line is not None:
            record.stop = line[len('tarnwick: '):]
        record.end('interrupted' if issubclass(kind, KeyboardInterrupt) else None)
        end_run(record, options, report,
                interrupted_status() if issubclass(kind, KeyboardInterrupt) else 1)
    return report_then_end


def stop_workers(workers, removals):
    """Every worker ended and waited for.  What each told before it ended
    is read to its end first, so that the sample it was in is known (the
    samples it finished are kept, not shown: stdout may be what held the
    launcher); then the files of every sample that did not complete go
    (removals)."""
    running = [worker for worker in workers if worker.child.returncode is None]
    for worker in running:
        worker.child.kill()
    for worker in running:
        worker.feed(read_to_end(worker.fd))
    stop([worker.child for worker in workers])
    for worker in workers:
        for position, outcome in worker.unfinished():
            removals.remove(position, outcome)


def read_to_end(fd):
    """What is left on a pipe whose writer is ending."""
    chunks = []
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError as error:
            # 2.7 does not retry a read that a signal cut short.
            if error.errno == errno.EINTR:
                continue
            data = b''
        if not data:
            return b''.join(chunks)
        chunks.append(data)


def gather_workers(workers, progress, signals, removals):
    """Writes each worker's plan and reads its messages until each has
    ended: a finished sample goes to the progress lines at once, a failure
    is kept and counted on the status line, and the files of a sample that
    did not complete go as soon as that is known."""
    by_child = dict((worker.child, worker) for worker in workers)
    # What the workers read after one wait told, shown together: one write
    # for many lines.
    finished = []
    failed = [0]

    def took(child, data):
        worker = by_child[child]
        failures = len(worker.failures)
        finished.extend(worker.feed(data))
        if len(worker.failures) > failures or worker.child.returncode is not None:
            for position, outcome in worker.unfinished(failures):
                removals.remove(position, outcome)
            failed[0] += len(worker.failures) - failures

    def show():
        positions = finished[:]
        del finished[:]
        count, failed[0] = failed[0], 0
        progress.samples(positions)
        for _ in range(count):
            progress.failure()
    gather(list(by_child), signals, took, show)


def collect(record, workers, order, ends=True):
    """The workers' failures and (with ends: not stopped by the launcher)
    their early ends, into the run's record."""
    for worker in workers:
        for position, report, summary in worker.failures:
            error_type, _, error_message = summary.partition(': ')
            name = order[position] if position < len(order) else None
            record.samples.append(SampleRecord(position + 1, name, record.roots, FAILED,
                                               error_type, error_message, report))
        end = worker.end_record() if ends else None
        if end is not None:
            record.worker_ends.append(end)
