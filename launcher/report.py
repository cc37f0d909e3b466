# The text of a run's records, as the command writes it.

import os

from records import FAILED
from streams import native, os_bytes, shown


def failures_text(run):
    """What a split run writes at its end: each failure's report and each
    early worker's line, in the order of their samples; then, with
    --keep-going, the list of the failed samples; then the strays.  As
    bytes."""
    entries = [(sample.k, sample.report) for sample in run.samples if sample.outcome == FAILED]
    entries.extend((end.k, os_bytes(worker_end_line(end))) for end in run.worker_ends)
    entries.sort(key=lambda entry: entry[0])
    text = b''.join(report for _, report in entries)
    failed = run.failed()
    if run.keep_going and failed:
        text += os_bytes(failed_list(failed, run.total))
    return text + os_bytes(strays_text(run))


def strays_text(run):
    """The entries --skip-strays left out, each with its reason, in the
    run's order; '' when there are none."""
    if not run.strays:
        return ''
    count = len(run.strays)
    lines = ['tarnwick: skipped %d %s of %s that %s:\n'
             % (count, 'entry' if count == 1 else 'entries',
                shown(os.path.join(run.roots[0], 'Annotations')),
                'is not an annotation' if count == 1 else 'are not annotations')]
    lines.extend('  %s: %s\n' % (shown(stray.name), stray.reason) for stray in run.strays)
    return ''.join(lines)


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


# --check: a line for each sample a run would stop at, the table of the
# labels, the summary.

CHECK_INTERRUPTED = 'tarnwick: check interrupted; every checking process stopped\n'
CHECK_TERMINATED = 'tarnwick: check terminated; every checking process stopped\n'


def check_problem_line(sample, total):
    """'k/n ID: Type: message' and its hint, for a sample a run would stop
    at."""
    text = sample.error_type
    if sample.error_message:
        text = text + native(': ') + sample.error_message
    return (native('%d/%d %s: ' % (sample.k, total, shown(sample.id))) + text + sample.hint
            + native('\n'))


def check_summary(run):
    if not run.samples:
        return ('tarnwick: %s checked; a run would finish (unless writing '
                'OUT fails)\n' % plural(run.total, 'sample'))
    first = run.samples[0]
    return native('tarnwick: %d of %s would fail; a run would stop at sample '
                  '%d/%d, %s\n' % (len(run.samples), plural(run.total, 'sample'), first.k,
                                   run.total, shown(first.paths['annotation'])))


def plural(count, noun):
    return '{0:,} {1}{2}'.format(count, noun, '' if count == 1 else 's')


def label_table_text(table, annotations):
    """The table of the labels as text for the stream (see native())."""
    rows = sorted(((sum(spelled.values()), label, spelled)
                   for label, spelled in table.spellings.items()),
                  key=lambda row: (-row[0], row[1]))
    lines = [u'labels the job would write, from %s:%s'
             % (plural(annotations, 'annotation'), u'' if rows else u' none')]
    shown_labels = [shown_label(label) for _, label, _ in rows]
    label_width = min(32, max([columns(text) for text in shown_labels] or [0]))
    count_width = max([len(u'{0:,}'.format(row[0])) for row in rows] or [0])
    for (count, label, spelled), text in zip(rows, shown_labels):
        line = u'  %s%s  %s' % (text, u' ' * max(0, label_width - columns(text)),
                                u'{0:,}'.format(count).rjust(count_width))
        if list(spelled) != [label]:
            line += u'  (%s)' % u', '.join(spelling_items(spelled))
        lines.append(line.rstrip())
    if table.empty:
        lines.append(u'name elements without text, left as they are: '
                     u'{0:,}'.format(table.empty))
    return native(u'\n'.join(lines) + u'\n')


# A label's spellings shown by name, the most frequent first; the others
# are summed up in one item, so that a label spelled a hundred ways still
# takes one readable line.
SPELLINGS_SHOWN = 10


def spelling_items(spelled):
    ranked = sorted(((n, text) for text, n in spelled.items()),
                    key=lambda item: (-item[0], item[1]))
    items = [u'%s %s' % (shown_label(text), u'{0:,}'.format(n))
             for n, text in ranked[:SPELLINGS_SHOWN]]
    rest = ranked[SPELLINGS_SHOWN:]
    if rest:
        items.append(u'{0:,} other spellings {1:,}'.format(len(rest), sum(n for n, _ in rest)))
    return items


def shown_label(text):
    """text as the table shows it: as it is, or quoted with its control
    characters escaped when it has one or starts or ends with a blank."""
    if text and text == text.strip() and not any(ord(c) < 32 or ord(c) == 127 for c in text):
        return text
    return u'"%s"' % u''.join(
        u'\\x%02x' % ord(c) if ord(c) < 32 or ord(c) == 127 else c for c in text)


def columns(text):
    """The columns text takes on a terminal: two for a wide character, none
    for a combining one."""
    import unicodedata
    if not isinstance(text, type(u'')):
        return len(text)
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in ('W', 'F') else 1
               for c in text)
