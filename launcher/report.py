# The text of a run's records, as the command writes it: the failures, the
# summary, the lines of --check, and the JSON report.

import json
import os
import re
import sys
from collections import OrderedDict

import os

from records import FAILED
from settings import VERSION
from streams import native, os_bytes, shown


def failures_text(run):
    """What a split run writes at its end: each failure's report and each
    early worker's line, in the order of their samples; then, with
    --keep-going, the list of the failed samples; then the samples whose
    files the run removed; then the strays.  As bytes."""
    entries = [(sample.k, sample.report) for sample in run.samples if sample.outcome == FAILED]
    entries.extend((end.k, os_bytes(worker_end_line(end))) for end in run.worker_ends)
    entries.sort(key=lambda entry: entry[0])
    text = b''.join(report for _, report in entries)
    failed = run.failed()
    if run.keep_going and failed:
        text += os_bytes(failed_list(failed, run.total))
    return text + os_bytes(removed_text(run) + strays_text(run))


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


def removed_text(run):
    """The samples that did not complete and whose files the run removed,
    'k/n id' each in the order of k; then each file it could not remove.
    '' when there are none."""
    samples = sorted(run.removed, key=lambda sample: sample.k)
    lines = []
    removed = [sample for sample in samples if sample.removed_files]
    if removed:
        lines.append('tarnwick: removed the files of %s that did not complete:\n'
                     % plural(len(removed), 'sample'))
        lines.extend('  %d/%d %s\n' % (sample.k, run.total, shown(sample.id))
                     for sample in removed)
    for sample in samples:
        for path, reason in sample.kept_files:
            lines.append('tarnwick: cannot remove %s of sample %d/%d, which did not complete: '
                         '%s\n' % (shown(path), sample.k, run.total, reason))
    return ''.join(lines)


def stopped_line(run):
    """The line of a run that a signal or a lost output stopped."""
    workers = '; every worker stopped' if run.mode == 'split' else ''
    if run.stopped == 'lost output':
        return 'tarnwick: standard output: %s%s\n' % (run.lost_reason, workers)
    return ('tarnwick: %s after %d of %d samples%s\n'
            % (run.stopped, run.converted, run.total, workers))


def summary_line(run):
    """The last line of every run: 'tarnwick: C of N samples converted[,
    S skipped][, F failed][, R removed], in TIME (RATE samples/s), into
    OUT'."""
    counts = run.counts()
    text = 'tarnwick: {0:,} of {1} converted'.format(counts['converted'],
                                                   plural(counts['total'], 'sample'))
    others = ['{0:,} {1}'.format(counts[name], words) for name, words in
              (('skipped', 'skipped'), ('failed', 'failed'),
               ('removed', 'half sample removed' if counts['removed'] == 1
                else 'half samples removed')) if counts[name]]
    if others:
        text += ', ' + ', '.join(others) + ','
    text += ' in ' + duration(run.elapsed)
    if run.elapsed > 0:
        text += ' ({0:,.1f} samples/s)'.format(counts['converted'] / run.elapsed)
    return native(text + ', into ') + shown(run.roots[1]) + native('\n')


def duration(seconds):
    """12.4 s, or 1:02:03 from a minute on."""
    if seconds < 59.95:
        return '%.1f s' % seconds
    whole = int(seconds + 0.5)
    return '%d:%02d:%02d' % (whole // 3600, whole // 60 % 60, whole % 60)


# --check: a line for each sample a run would stop at, the table of the
# labels, the summary.

CHECK_INTERRUPTED = 'tarnwick: check interrupted; every checking process stopped\n'
CHECK_TERMINATED = 'tarnwick: check terminated; every checking process stopped\n'


def check_interrupted_line(done, total):
    return 'tarnwick: check interrupted after %d of %d samples\n' % (done, total)


def check_problem_line(sample, total):
    """'k/n ID: Type: message' and its hint, for a sample a run would stop
    at."""
    text = sample.error_type
    if sample.error_message:
        text = text + native(': ') + sample.error_message
    return (native('%d/%d %s: ' % (sample.k, total, shown(sample.id))) + text + sample.hint
            + native('\n'))


def check_summary(run, keep_going=False):
    if not run.samples:
        return ('tarnwick: %s checked; a run would finish (unless writing '
                'OUT fails)\n' % plural(run.total, 'sample'))
    if keep_going:
        return ('tarnwick: %d of %s would fail; a run would convert the other %s\n'
                % (len(run.samples), plural(run.total, 'sample'),
                   '{0:,}'.format(run.total - len(run.samples))))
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


# The JSON report (docs/report.md): its keys stay as they are; a new one
# may come, in a new version of the format when it changes what an old
# reader would take.
REPORT_VERSION = 1
# The lone surrogates that stand for the bytes of a name that are not
# UTF-8 (surrogateescape).
ESCAPED = re.compile(u'[\udc80-\udcff]')
# A whole UTF-8 sequence (RFC 3629: no surrogates, nothing past U+10FFFF).
UTF8 = re.compile(b'[\x00-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]'
                  b'|[\xe1-\xec\xee\xef][\x80-\xbf]{2}|\xed[\x80-\x9f][\x80-\xbf]'
                  b'|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}'
                  b'|\xf4[\x80-\x8f][\x80-\xbf]{2}')


def escaped_text(data):
    """bytes as the report's text: UTF-8, and each byte that is not part of
    a UTF-8 sequence as the lone surrogate U+DC80..U+DCFF
    (surrogateescape), on 2.7 as on 3.x."""
    if sys.version_info[0] >= 3:
        return data.decode('utf-8', 'surrogateescape')
    parts = []
    at = 0
    while at < len(data):
        match = UTF8.match(data, at)
        if match:
            parts.append(match.group(0).decode('utf-8'))
            at = match.end()
        else:
            parts.append(u'%c' % (0xdc00 + ord(data[at:at + 1])))
            at += 1
    return u''.join(parts)


def report_path(path):
    """A path (3.x: as the file system encoding decoded it; 2.7: bytes) as
    the report's text, or None."""
    if path is None:
        return None
    if sys.version_info[0] >= 3:
        return escaped_text(os.fsencode(path))
    if isinstance(path, str):
        return escaped_text(path)
    return path


def report_text(text):
    """A message or a label as the report's text, or None: 2.7's byte
    strings as their UTF-8."""
    if text is None or sys.version_info[0] >= 3 or not isinstance(text, str):
        return text
    return escaped_text(text)


def hint_text(hint):
    """What --check's hint says is likely, or None."""
    hint = report_text(hint or None)
    if hint and hint.startswith(u'  (likely: ') and hint.endswith(u')'):
        return hint[len(u'  (likely: '):-1]
    return hint or None


def report_document(run, options, status, table=None, annotations=0):
    """The report of run (docs/report.md) as ordered keys; status is the
    exit status the command ends with (minus the signal that ends it).
    table and annotations: the labels of a check."""
    out = run.roots[1] if len(run.roots) > 1 else None
    document = OrderedDict([
        ('report', 'tarnwick'),
        ('version', REPORT_VERSION),
        ('tarnwick', VERSION),
        ('python', OrderedDict([('version', sys.version.split()[0]),
                                ('executable', report_path(sys.executable or None))])),
        ('mode', run.mode),
        ('input', report_path(run.roots[0])),
        ('output', report_path(out)),
        ('options', OrderedDict([
            ('check', options.check), ('jobs', options.jobs),
            ('shard', [json_count(n) for n in options.shard] if options.shard else None),
            ('keep_going', options.keep_going), ('skip_strays', options.skip_strays),
            ('link_images', getattr(options, 'link_images', False)),
            ('verbose', options.verbose),
            ('quiet', options.quiet), ('report', report_path(options.report))])),
        ('part', OrderedDict((name, run.part[name]) for name in ('first', 'last', 'of'))
         if run.part is not None else None),
        ('counts', OrderedDict((name, run.counts()[name]) for name in
                               ('total', 'converted', 'skipped', 'failed', 'removed'))),
        ('failed', [failed_item(sample, run.mode == 'check' or options.check)
                    for sample in sorted(run.failed(), key=lambda sample: sample.k)]),
        ('skipped', [stray_item(stray) for stray in run.strays]),
        ('removed', [removed_item(sample) for sample in sorted(run.removed,
                                                              key=lambda sample: sample.k)
                     if sample.removed_files]),
        ('workers', [OrderedDict([('first', end.first), ('last', end.last),
                                  ('how', end.how.rstrip(',')), ('finished', end.finished)])
                     for end in run.worker_ends]),
        ('labels', labels_item(table, annotations) if table is not None else None),
        ('stopped', run.stopped),
        ('lost_reason', run.lost_reason),
        ('stop', report_text(run.stop)),
        ('elapsed', round(run.elapsed, 3)),
        ('status', status),
        ('reports', run.reports),
    ])
    document['escaped_bytes'] = has_escapes(document)
    return document


def has_escapes(value):
    """Whether a text in value holds an escaped byte."""
    if isinstance(value, dict):
        return any(has_escapes(item) for item in value.values())
    if isinstance(value, list):
        return any(has_escapes(item) for item in value)
    return isinstance(value, type(u'')) and ESCAPED.search(value) is not None


def report_json(document):
    """The report's text: ASCII, so that the escapes of bytes that are not
    UTF-8 come through any reader."""
    return json.dumps(document, indent=2, ensure_ascii=True, separators=(',', ': ')) + '\n'


def failed_item(sample, check):
    item = OrderedDict([
        ('k', sample.k), ('id', report_path(sample.id)),
        ('annotation', report_path(sample.paths.get('annotation'))),
        ('type', report_text(sample.error_type)), ('message', report_text(sample.error_message))])
    if check:
        item['hint'] = hint_text(getattr(sample, 'hint', None))
    return item


def json_count(number):
    """number as the report gives a count: an integer, or beyond what a
    64-bit integer holds, its digits as a string (a reader's integers, and
    on 3.11+ the interpreter's conversion of them, stop short of it)."""
    if number < 2 ** 63:
        return number
    # By pieces of a thousand digits: str() refuses more than 4300 on 3.11+.
    pieces = []
    while number >= PIECE:
        number, rest = divmod(number, PIECE)
        pieces.append('%0*d' % (PIECE_DIGITS, rest))
    return str(number) + ''.join(reversed(pieces))


PIECE_DIGITS = 1000
PIECE = 10 ** PIECE_DIGITS


def stray_item(stray):
    item = name_item(stray.name)
    item['reason'] = stray.reason
    return item


def removed_item(sample):
    return OrderedDict([('k', sample.k)] + list(name_item(sample.name).items()))


def name_item(name):
    return OrderedDict([('id', report_path(os.path.splitext(name)[0])),
                        ('entry', report_path(name))])


def labels_item(table, annotations):
    rows = sorted(((sum(spelled.values()), label, spelled)
                   for label, spelled in table.spellings.items()),
                  key=lambda row: (-row[0], row[1]))
    return OrderedDict([
        ('annotations', annotations),
        ('labels', [OrderedDict([
            ('label', report_text(label)), ('count', count),
            ('spellings', [OrderedDict([('text', report_text(text)), ('count', n)])
                           for n, text in sorted(((n, text) for text, n in spelled.items()),
                                                 key=lambda item: (-item[0], item[1]))])])
            for count, label, spelled in rows]),
        ('without_text', table.empty)])
