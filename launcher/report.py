# The text of a run's records, as the command writes it.

from records import FAILED
from streams import os_bytes, shown


def failures_text(run):
    """What a split run writes at its end: each failure's report and each
    early worker's line, in the order of their samples; then, with
    --keep-going, the list of the failed samples.  As bytes."""
    entries = [(sample.k, sample.report) for sample in run.samples if sample.outcome == FAILED]
    entries.extend((end.k, os_bytes(worker_end_line(end))) for end in run.worker_ends)
    entries.sort(key=lambda entry: entry[0])
    text = b''.join(report for _, report in entries)
    failed = run.failed()
    if run.keep_going and failed:
        text += os_bytes(failed_list(failed, run.total))
    return text


def worker_end_line(end):
    return ('tarnwick: the worker of samples %d-%d/%d (%s to %s) %s after %d of them%s\n'
            % (end.first, end.last, end.total, shown(end.first_path), shown(end.last_path),
               end.how, end.finished, end.tail))


def failed_list(failed, total):
    lines = ['tarnwick: %d of %d samples failed:\n' % (len(failed), total)]
    for sample in sorted(failed, key=lambda sample: sample.k):
        # A failure past a part's last sample names no annotation.
        where = shown(sample.paths['annotation']) if sample.name is not None else 'after the last sample'
        lines.append('  %d/%d %s: %s\n' % (sample.k, total, where, error_summary(sample)))
    return ''.join(lines)


def error_summary(sample):
    """'Type: message' of a failed sample, as its worker summed it up."""
    if sample.error_message:
        return '%s: %s' % (sample.error_type, sample.error_message)
    return sample.error_type


def stopped_line(run):
    """The line of a split run that a signal or a lost output stopped."""
    if run.stopped == 'lost output':
        return 'tarnwick: standard output: %s; every worker stopped\n' % run.lost_reason
    return ('tarnwick: %s after %d of %d samples; every worker stopped\n'
            % (run.stopped, run.converted, run.total))
