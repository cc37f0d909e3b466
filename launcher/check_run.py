# --check IN_ROOT: what the job would stop at on the input side, and the
# labels it would write, in the job's order, writing nothing; with --jobs N
# the samples are checked in N forked processes, stopped by SIGINT and
# SIGTERM as a split run's workers are.

import marshal
import os
import signal
import sys
import warnings

from children import (START_FAILURES, Signals, Terminated, cannot_start, end_by_sigterm, fork,
                      gather, part, send, stop)
from dataset_check import DatasetCheck
from job import eager_exec, hiding_hook
from job_depth import StandIn
from label_table import LabelTable
from records import FAILED, RunRecord, SampleRecord
from options import Options
from report import (CHECK_INTERRUPTED, CHECK_TERMINATED, check_interrupted_line,
                    check_problem_line, check_summary,
                    label_table_text, report_document, report_json, strays_text)
from report_file import ReportFile, interrupted_status
from split_run import name_key, run_part
from streams import shown, write

# What --check --link-images found, once the file systems passed.
LINKED_IMAGES = ('--link-images: %s and %s are on one file system: the images can be '
                 'hard-linked\n')


def check_dataset(root, entries, jobs=1, options=None, strays=()):
    """Prints a line for each sample a run on root would stop at, in the
    job's order, then the labels, then the strays, then a summary; exits 0
    when the run would finish, 1 when it would stop.  entries is the
    listing of root's Annotations, as the job lists it, less the strays
    that --skip-strays left out (a StrayRecord each, in the same order).
    With --report the report follows, also after SIGINT or SIGTERM; with
    the report on stdout the lines go to stderr."""
    options = options or Options()
    span = None
    if options.shard is not None:
        # The part a --shard run of the same options would convert, k
        # counting in it as the run counts, the strays in the run's order.
        entries, span = run_part(options, entries)
        strays = sorted(strays, key=lambda stray: name_key(stray.name))
    report = ReportFile(options.report)
    lines = sys.stderr if options.report == '-' else sys.stdout
    # The room of the job's statements in a serial run, found by the
    # serial run's own import from the serial run's depth: this function
    # stands where run_serial stands, and calls eager_exec as it does.
    stand_in = StandIn()
    with stand_in:
        eager_exec(stand_in.code, {'__name__': '__main__'}, eager=stand_in.eager)
    check = DatasetCheck(root, stand_in.room)
    total = len(entries)
    record = RunRecord('check', [root], total, False, strays, options.started)
    record.part = span
    labels = LabelTable()
    counted = set()
    terminating = report.target is not None and signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
    if terminating:
        signal.signal(signal.SIGTERM, raise_terminated)
    in_processes = jobs > 1 and total > 1
    quieting = not in_processes and signal.getsignal(signal.SIGINT) is signal.default_int_handler
    if quieting:
        signal.signal(signal.SIGINT, interrupt_quietly)
    try:
        if in_processes:
            results = iter(checked_in_processes(check, entries, jobs))
        else:
            results = (check.sample(entry) for entry in entries)
        # Each sample's line as it is checked (2.7's zip would check them
        # all first).
        for position, entry in enumerate(entries):
            problem, spellings = next(results)
            base = os.path.splitext(entry)[0]
            if problem is not None:
                sample = SampleRecord(position + 1, entry, [root], FAILED, problem[0], problem[1])
                sample.hint = problem[2]
                record.samples.append(sample)
                write(lines, check_problem_line(sample, total))
            # A base listed twice is one output file.
            if spellings is not None and base not in counted:
                counted.add(base)
                labels.add(spellings)
            record.converted = position + 1 - len(record.samples)
    except (KeyboardInterrupt, Terminated) as stop:
        # What was checked until then, in the report.
        interrupted = isinstance(stop, KeyboardInterrupt)
        record.end('interrupted' if interrupted else 'terminated')
        if report.target is not None:
            report.write(report_json(report_document(
                record, options, interrupted_status() if interrupted else -signal.SIGTERM,
                labels, len(counted))))
        if interrupted:
            if not in_processes:
                # The interrupt as the interpreter reports it, without the
                # entries of the check's own calls, and where it was.
                done = record.converted + len(record.samples)
                sys.excepthook = hiding_hook(
                    None, sys.excepthook, sys.version_info[0] >= 3,
                    lambda tb: write(sys.stderr, check_interrupted_line(done, total)))
            raise
        end_by_sigterm()
    finally:
        if terminating:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
        if quieting:
            signal.signal(signal.SIGINT, signal.default_int_handler)
    record.converted = total - len(record.samples)
    record.end()
    write(lines, label_table_text(labels, len(counted)))
    write(lines, strays_text(record))
    if options.link_images:
        write(lines, LINKED_IMAGES % (shown(os.path.join(root, 'JPEGImages')),
                                      shown(options.roots[1])))
    write(lines, check_summary(record, options.keep_going))
    if report.target is not None:
        report.write(report_json(report_document(record, options, record.status(), labels,
                                                 len(counted))))
    sys.exit(record.status())


def raise_terminated(number, frame):
    raise Terminated()


def interrupt_quietly(number, frame):
    """SIGINT as the interpreter answers it, but that the file the check
    was opening is not warned of: the interrupt may come between a
    parser's open and its try, and the file is closed at exit."""
    if sys.version_info[0] >= 3:
        warnings.simplefilter('ignore', ResourceWarning)
    raise KeyboardInterrupt()


def checked_in_processes(check, entries, jobs):
    """check.sample()'s results for entries, in their order, from jobs
    forked processes, each on a contiguous part of them, as a split run's
    workers are.  A process that
    fails leaves its entries to be checked here, so the output never
    depends on it.  SIGINT and SIGTERM stop every process, as they stop
    the workers of a split run."""
    jobs = min(jobs, len(entries))
    children = []
    signals = Signals()
    try:
        try:
            signals.install()
        except START_FAILURES as error:
            cannot_start('the checking processes', 0, error)
        for index in range(jobs):
            signals.hold()
            try:
                # What the checker inherits and has no use for: the
                # signal pipe, the pipes of the checkers before it.
                inherited = [signals.fd, signals.wakeup] + [c.child.fd for c in children]
                children.append(start_checker(check, part(entries, index, jobs), signals,
                                              inherited))
            except START_FAILURES as error:
                stop([checker.child for checker in children])
                cannot_start('checking process %d of %d' % (index + 1, jobs), len(children),
                             error)
            finally:
                signals.release()
        by_child = dict((checker.child, checker) for checker in children)
        gather(list(by_child), signals, lambda child, data: by_child[child].chunks.append(data))
        results = []
        for checker in children:
            results.extend(checker.results())
        # One that comes from here on is answered once the interpreter's
        # own handling is back, as without --jobs.
        signals.hold()
        return results
    except KeyboardInterrupt:
        signals.settle()
        stop([checker.child for checker in children])
        sys.excepthook = hiding_hook(sys._getframe().f_code.co_filename, sys.excepthook,
                                     sys.version_info[0] >= 3,
                                     lambda tb: write(sys.stderr, CHECK_INTERRUPTED))
        raise
    except Terminated:
        stop([checker.child for checker in children])
        write(sys.stderr, CHECK_TERMINATED)
        # The caller writes the report, then ends by SIGTERM.
        raise
    finally:
        signals.close()


def start_checker(check, first_entries, signals, inherited):
    """A forked process checking entries, (first, entries) a part of the
    listing, its results marshalled on a
    pipe, closing the descriptors inherited first.  It dies with the
    launcher; where the system cannot tell it to, it stops at its next
    entry once the launcher is gone."""
    parent = os.getpid()
    entries = first_entries[1]

    def work(fd):
        found = []
        for entry in entries:
            if os.getppid() != parent:
                return False
            found.append(check.sample(entry))
        send(fd, marshal.dumps(found))
        return True
    return Checker(check, entries, fork(work, signals, inherited))


class Checker(object):
    """A forked checking process, as the launcher sees it: what it has
    sent so far."""

    def __init__(self, check, entries, child):
        self.check, self.entries, self.child = check, entries, child
        self.chunks = []

    def results(self):
        """Its results, once it has ended, or, when it failed, those of
        checking its entries here."""
        found = None
        if self.child.returncode == 0:
            try:
                found = marshal.loads(b''.join(self.chunks))
            except (EOFError, ValueError, TypeError):
                pass
        if not isinstance(found, list) or len(found) != len(self.entries):
            found = [self.check.sample(entry) for entry in self.entries]
        return found
