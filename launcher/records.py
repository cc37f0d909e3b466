# What a run did, as records: one for each sample that did not simply
# convert, one for each sample whose files it removed, one for each worker
# that ended without finishing its part, one for each entry --skip-strays
# left out, and one for the run.  The report module turns them into text.

import os
import time

CONVERTED = 'converted'
FAILED = 'failed'
NOT_CONVERTED = 'not converted'


class SampleRecord(object):
    """A sample of the run: k, its place in the run's order (1-based); its
    entry in the listing and its id (None for a failure a worker told
    after its last sample); its outcome; the exception's type and
    message when it failed; report, the bytes the interpreter wrote for
    its failure (the traceback and the stop line); its paths; for a
    sample that did not complete, the files of it that the run removed,
    and [(path, reason)] of those it could not remove."""

    def __init__(self, k, name, roots, outcome, error_type=None, error_message=None, report=b''):
        self.k = k
        self.name = name
        self.id = None if name is None else os.path.splitext(name)[0]
        self.outcome = outcome
        self.error_type = error_type
        self.error_message = error_message
        self.report = report
        self.removed_files = []
        self.kept_files = []
        self.paths = {}
        if name is None:
            return
        self.paths = {
            'annotation': os.path.join(roots[0], 'Annotations', name),
            'image': os.path.join(roots[0], 'JPEGImages', self.id + '.jpg'),
        }
        if len(roots) > 1:
            self.paths['output annotation'] = os.path.join(roots[1], 'Annotations', self.id + '.xml')
            self.paths['output image'] = os.path.join(roots[1], 'JPEGImages', self.id + '.jpg')


class WorkerEnd(object):
    """A worker that ended without finishing its part or telling its
    failure: its samples first..last (1-based) of total, their annotations,
    how it ended, how many of them it finished, and k, the first of them
    left unconverted; tail ends its line."""

    def __init__(self, first, last, total, first_path, last_path, how, finished, k,
                 tail=', without a traceback'):
        self.first, self.last, self.total = first, last, total
        self.tail = tail
        self.first_path, self.last_path = first_path, last_path
        self.how = how
        self.finished = finished
        self.k = k


class StrayRecord(object):
    """An entry of IN_ROOT/Annotations that --skip-strays left out of the
    run's listing: its name in the listing, and why it cannot be an
    annotation."""

    def __init__(self, name, reason):
        self.name = name
        self.reason = reason


class RunRecord(object):
    """A run: its mode ('serial', 'split', 'check'), its roots, the number
    of samples it takes (total) and of those converted, the records of the
    samples that failed, the workers that ended early, the entries left
    out as strays (in the run's order), whether --keep-going was given,
    what stopped it early (None, 'interrupted', 'terminated',
    'lost output' with lost_reason), and its elapsed time once ended,
    counted from started (the command's start, when given).

    removed holds the samples that did not complete and whose files it
    removed, or could not remove (a SampleRecord each); stop is the line
    that told where a serial run's job stopped (without its "tarnwick: "),
    None when it did not fail there."""

    def __init__(self, mode, roots, total, keep_going=False, strays=(), started=None):
        self.mode = mode
        self.roots = roots
        self.total = total
        self.keep_going = keep_going
        self.converted = 0
        self.samples = []
        self.worker_ends = []
        self.strays = list(strays)
        self.removed = []
        self.stop = None
        self.stopped = None
        self.lost_reason = None
        self.started = time.time() if started is None else started
        self.elapsed = None
        # A shard's place in the whole sorted listing (run_part()), and for
        # a summary the reports it was made of.
        self.part = None
        self.reports = None

    def end(self, stopped=None, lost_reason=None):
        self.stopped = stopped
        self.lost_reason = lost_reason
        self.elapsed = time.time() - self.started

    def failed(self):
        return [sample for sample in self.samples if sample.outcome == FAILED]

    def counts(self):
        """The counts the summary and the report give, by name."""
        return {'total': self.total, 'converted': self.converted,
                'skipped': len(self.strays), 'failed': len(self.failed()),
                'removed': len([sample for sample in self.removed if sample.removed_files])}

    def status(self):
        """The run's exit status when nothing stopped it: 1 when a sample
        failed or a worker ended early.  A stray is no failure."""
        return 1 if self.samples or self.worker_ends else 0
