# --check IN_ROOT: what the job would stop at on the input side, and the
# labels it would write, in the job's order, writing nothing; with --jobs N
# the samples are checked in N forked processes, stopped by SIGINT and
# SIGTERM as a split run's workers are.

import marshal
import os
import sys

from children import Signals, Terminated, end_by_sigterm, fork, send, stop, wait_readable
from dataset_check import DatasetCheck
from job import hiding_hook
from label_table import LabelTable, plural
from streams import native, shown, write


def check_dataset(root, entries, jobs=1):
    """Prints a line for each sample a run on root would stop at, in the
    job's order, then the labels, then a summary; exits 0 when the run
    would finish, 1 when it would stop.  entries is the listing of
    root's Annotations, as the job lists it."""
    # The check imports modules the job does not need yet: their caches
    # must not be written beside them.
    sys.dont_write_bytecode = True
    check = DatasetCheck(root)
    total = len(entries)
    if jobs > 1 and total > 1:
        results = checked_in_processes(check, entries, jobs)
    else:
        results = (check.sample(entry) for entry in entries)
    labels = LabelTable()
    problems = []
    counted = set()
    for position, (entry, (problem, spellings)) in enumerate(zip(entries, results)):
        base = os.path.splitext(entry)[0]
        if problem is not None:
            problems.append((position, entry))
            write(sys.stdout, native('%d/%d %s: ' % (position + 1, total, shown(base)))
                  + problem + native('\n'))
        # A base listed twice is one output file.
        if spellings is not None and base not in counted:
            counted.add(base)
            labels.add(spellings)
    write(sys.stdout, labels.report(len(counted)))
    write(sys.stdout, check_summary(check, problems, total))
    sys.exit(1 if problems else 0)


def check_summary(check, problems, total):
    if not problems:
        return ('tarnwick: %s checked; a run would finish (unless writing '
                'OUT fails)\n' % samples_text(total))
    position, entry = problems[0]
    return native('tarnwick: %d of %s would fail; a run would stop at sample '
                  '%d/%d, %s\n' % (len(problems), samples_text(total), position + 1,
                                   total, shown(os.path.join(check.xml_dir, entry))))


def samples_text(count):
    return plural(count, 'sample')


def checked_in_processes(check, entries, jobs):
    """check.sample()'s results for entries, in their order, from jobs
    forked processes, each taking every jobs-th entry.  A process that
    fails leaves its entries to be checked here, so the output never
    depends on it.  SIGINT and SIGTERM stop every process, as they stop
    the workers of a split run."""
    jobs = min(jobs, len(entries))
    children = []
    signals = Signals()
    try:
        signals.install()
        for index in range(jobs):
            signals.hold()
            try:
                children.append(start_checker(check, entries[index::jobs], signals))
            finally:
                signals.release()
        results = [None] * len(entries)
        for index, checker in enumerate(children):
            results[index::jobs] = checker.results(signals)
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
        end_by_sigterm()
    finally:
        signals.close()


CHECK_INTERRUPTED = 'tarnwick: check interrupted; every checking process stopped\n'
CHECK_TERMINATED = 'tarnwick: check terminated; every checking process stopped\n'


def start_checker(check, entries, signals):
    """A forked process checking entries, its results marshalled on a
    pipe.  It dies with the launcher; where the system cannot tell it to,
    it stops at its next entry once the launcher is gone."""
    parent = os.getpid()

    def work(fd):
        found = []
        for entry in entries:
            if os.getppid() != parent:
                return False
            found.append(check.sample(entry))
        send(fd, marshal.dumps(found))
        return True
    return Checker(check, entries, fork(work, signals))


class Checker(object):
    """A forked checking process, as the launcher sees it."""

    def __init__(self, check, entries, child):
        self.check, self.entries, self.child = check, entries, child

    def results(self, signals):
        """Its results, or, when it failed, those of checking its entries
        here."""
        chunks = []
        while True:
            if not wait_readable([self.child.fd], signals):
                continue
            chunk = os.read(self.child.fd, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
        self.child.end()
        found = None
        if self.child.returncode == 0:
            try:
                found = marshal.loads(b''.join(chunks))
            except (EOFError, ValueError, TypeError):
                pass
        if not isinstance(found, list) or len(found) != len(self.entries):
            found = [self.check.sample(entry) for entry in self.entries]
        return found
