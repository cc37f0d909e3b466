# --summarize REPORT...: the --report files of the shards of one run (or
# one check) read as one run: its failed, skipped and removed samples, k
# counting in the whole sorted listing, its summary, and one report.

import json
import os
import sys
from collections import OrderedDict

from dataset_check import likely
from label_table import LabelTable
from options import Options, whole_number
from records import FAILED, NOT_CONVERTED, RunRecord, SampleRecord, StrayRecord, WorkerEnd
from report import (REPORT_VERSION, check_problem_line, check_summary, failed_list,
                    label_table_text, removed_text, report_document, report_json, report_path,
                    strays_text, summary_line)
from report_file import ReportFile
from split_run import name_key
from streams import failure, native, shown, write

# What every report of one run shares: the dataset, and the options that
# decide which samples a shard takes and how far it goes.  --jobs (0 is
# each node's own CPU count), -v, -q and --report may differ.
SAME_OPTIONS = (('check', '--check'), ('keep_going', '--keep-going'),
                ('skip_strays', '--skip-strays'))


class ShardReport(object):
    """One report read: its file, its document, and its shard (K, N), or
    None for a run of the whole listing."""

    def __init__(self, path, document):
        self.path = path
        self.document = document
        shard = document['options']['shard']
        self.shard = None if shard is None else tuple(count_value(n) for n in shard)

    def name(self):
        if self.shard is None:
            return 'the run of %s' % shown(self.path)
        return 'shard %d/%d (%s)' % (self.shard[0], self.shard[1], shown(self.path))


def count_value(value):
    """A count as the report gives it: an integer, or its digits."""
    if isinstance(value, bool):
        raise ValueError(value)
    if isinstance(value, (int, type(2 ** 64))):
        return value
    number = whole_number(value)
    if number is None:
        raise ValueError(value)
    return number


def refuse_summary(path, reason):
    """Exits 2 with 'tarnwick: PATH: REASON'."""
    write(sys.stderr, 'tarnwick: %s: %s\n' % (shown(path), reason))
    sys.exit(2)


# The keys a report of this version holds that the summary reads.
READ_KEYS = ('input', 'output', 'options', 'part', 'counts', 'failed', 'skipped', 'removed',
             'workers', 'labels', 'stopped', 'lost_reason', 'stop', 'elapsed', 'status')


def load_report(path):
    """The report at path, or exit 2 saying why it is none."""
    try:
        with open(path, 'rb') as handle:
            data = handle.read()
    except (IOError, OSError) as error:
        refuse_summary(path, 'cannot read the report: %s' % failure(error))
    try:
        document = json.loads(data.decode('ascii'))
    except ValueError:
        refuse_summary(path, 'not JSON: not a report of tarnwick')
    if not isinstance(document, dict) or document.get('report') != 'tarnwick':
        refuse_summary(path, 'not a report of tarnwick')
    if document.get('version') != REPORT_VERSION:
        refuse_summary(path, 'a report of version %s; this tarnwick reads version %d'
                       % (json.dumps(document.get('version')), REPORT_VERSION))
    if document.get('mode') == 'summary':
        refuse_summary(path, 'a summary\'s report: give the reports of the shards')
    missing = [key for key in READ_KEYS if key not in document]
    if missing:
        refuse_summary(path, 'a report without %s: made by an older tarnwick' % missing[0])
    try:
        return ShardReport(path, document)
    except (KeyError, TypeError, ValueError, AttributeError):
        refuse_summary(path, 'a report whose options tarnwick cannot read')


def arranged(reports):
    """The reports of one run in the order of their shards, or exit 2: a
    report of another run, a shard given twice, a whole run's report beside
    others, shards without a report."""
    first = reports[0]
    for report in reports[1:]:
        for key, option in SAME_OPTIONS:
            here = bool(report.document['options'][key])
            if here != bool(first.document['options'][key]):
                refuse_summary(report.path, 'not of the run of %s: a run %s %s, that one %s it'
                               % (shown(first.path), ('without', 'with')[here], option,
                                  ('without', 'with')[not here]))
        for key in ('input', 'output'):
            if report.document[key] != first.document[key]:
                refuse_summary(report.path, 'not of the run of %s: its %s is %s, not %s'
                               % (shown(first.path), key, shown_json(report.document[key]),
                                  shown_json(first.document[key])))
    whole = [report for report in reports if report.shard is None]
    if whole and len(reports) > 1:
        refuse_summary(whole[0].path, 'the report of a whole run, not of a shard: give it alone')
    if whole:
        return reports
    count = first.shard[1]
    listed = first.document['part']['of']
    by_k = {}
    for report in reports:
        if report.shard[1] != count:
            refuse_summary(report.path, 'shard %d/%d, not one of the %d shards of %s'
                           % (report.shard[0], report.shard[1], count, shown(first.path)))
        if report.document['part']['of'] != listed:
            refuse_summary(report.path, 'its listing has %d samples, that of %s %d: another '
                           'dataset, or one changed between the shards'
                           % (report.document['part']['of'], shown(first.path), listed))
        if report.shard[0] in by_k:
            refuse_summary(report.path, 'shard %d/%d again: %s is its report too'
                           % (report.shard[0], count, shown(by_k[report.shard[0]].path)))
        by_k[report.shard[0]] = report
    gaps = missing_shards(sorted(by_k), count)
    if gaps:
        # A shard without a report may not have run: the tree is not
        # known to be complete.
        named = ['%d/%d' % (low, count) if low == high else '%d-%d/%d' % (low, high, count)
                 for low, high in gaps]
        if len(gaps) == 1 and gaps[0][0] == gaps[0][1]:
            refuse_line = 'tarnwick: shard %s has no report\n' % named[0]
        else:
            refuse_line = 'tarnwick: shards %s have no report\n' % ', '.join(named)
        write(sys.stderr, refuse_line)
        sys.exit(2)
    return [by_k[k] for k in sorted(by_k)]


def shown_json(value):
    return 'none' if value is None else shown(value)


def missing_shards(ks, count):
    """[(low, high)] of the shards 1..count not in ks (sorted), as ranges:
    count may be far beyond the number of reports."""
    gaps = []
    expected = 1
    for k in ks + [count + 1]:
        if k > expected:
            gaps.append((expected, k - 1))
        expected = k + 1
    return gaps


def native_path(text):
    """A path of a report as this interpreter names it (3.x: the file
    system's text; 2.7: bytes)."""
    if text is None:
        return None
    data = report_bytes(text)
    if sys.version_info[0] >= 3:
        return os.fsdecode(data)
    return data


def native_text(text):
    """A message, type or reason of a report as the streams take it."""
    if text is None or sys.version_info[0] >= 3:
        return text
    return report_bytes(text)


def report_bytes(text):
    """The bytes a report's text stands for: its UTF-8, each lone
    surrogate U+DC80..U+DCFF the byte it escapes."""
    if sys.version_info[0] >= 3:
        return text.encode('utf-8', 'surrogateescape')
    return b''.join(chr(ord(c) - 0xdc00) if 0xdc80 <= ord(c) <= 0xdcff else c.encode('utf-8')
                    for c in text)


def merged(reports, options):
    """(record, labels table or None, annotations, the options of the
    reports) of the run the reports make up."""
    first = reports[0].document
    roots = [native_path(first['input'])]
    if first['output'] is not None:
        roots.append(native_path(first['output']))
    record = RunRecord('summary', roots, 0, bool(first['options']['keep_going']), (),
                       options.started)
    check = bool(first['options']['check'])
    table = LabelTable() if check else None
    annotations = 0
    strays = OrderedDict()
    jobs = 1
    elapsed = 0.0
    record.reports = []
    for report in reports:
        document = report.document
        part = document['part']
        shift = part['first'] - 1 if part is not None and report.shard is not None else 0
        counts = document['counts']
        record.total += counts['total']
        record.converted += counts['converted']
        for item in document['failed']:
            sample = SampleRecord(item['k'] + shift, entry_of(item), roots, FAILED,
                                  native_text(item['type']), native_text(item['message']))
            hint = item.get('hint')
            sample.hint = likely(native_text(hint)) if hint else native('')
            record.samples.append(sample)
        for item in document['removed']:
            sample = SampleRecord(item['k'] + shift, native_path(item['entry']), roots,
                                  NOT_CONVERTED)
            # The report tells that its files went, not which.
            sample.removed_files = [None]
            record.removed.append(sample)
        for item in document['skipped']:
            strays.setdefault(item['entry'], StrayRecord(native_path(item['entry']),
                                                         native_text(item['reason'])))
        for item in document['workers']:
            record.worker_ends.append(WorkerEnd(item['first'] + shift, item['last'] + shift,
                                                part['of'] if part else counts['total'],
                                                None, None, native_text(item['how']),
                                                item['finished'], item['first'] + shift))
        if check and document['labels'] is not None:
            labels = document['labels']
            annotations += labels['annotations']
            table.empty += labels['without_text']
            for row in labels['labels']:
                spelled = table.spellings.setdefault(row['label'], {})
                for item in row['spellings']:
                    spelled[item['text']] = spelled.get(item['text'], 0) + item['count']
        if record.stopped is None and document['stopped'] is not None:
            record.stopped = document['stopped']
            record.lost_reason = native_text(document['lost_reason'])
        if record.stop is None and document['stop'] is not None:
            record.stop = native_text(document['stop'])
        jobs = max(jobs, document['options']['jobs'])
        # The shards ran side by side or one after the other: no wall
        # time of the whole is known, the longest shard's is a floor.
        elapsed = max(elapsed, document['elapsed'])
        record.reports.append(OrderedDict([
            ('file', report_path(report.path)), ('shard', document['options']['shard']),
            ('status', document['status']), ('stopped', document['stopped'])]))
    record.samples.sort(key=lambda sample: sample.k)
    record.strays = sorted(strays.values(), key=lambda stray: name_key(stray.name))
    record.elapsed = elapsed
    shared = Options()
    shared.check = check
    shared.keep_going = bool(first['options']['keep_going'])
    shared.skip_strays = bool(first['options']['skip_strays'])
    # Linked when every shard linked its images.
    shared.link_images = all(report.document['options'].get('link_images') for report in reports)
    shared.jobs = jobs
    shared.verbose, shared.quiet, shared.report = options.verbose, options.quiet, options.report
    return record, table, annotations, shared


def entry_of(item):
    """The listing entry of a failed sample, from its annotation's path;
    None for a failure after a worker's last sample."""
    if item['annotation'] is None:
        return None
    return os.path.basename(native_path(item['annotation']))


def incomplete_line(report, of):
    """'tarnwick: shard K/N (FILE) did not complete: WHY' for a report of a
    run that did not end by itself, else None."""
    document = report.document
    shift = document['part']['first'] - 1 if report.shard and document['part'] else 0
    if document['stopped'] == 'lost output':
        why = 'standard output: %s' % native_text(document['lost_reason'])
    elif document['stopped'] is not None:
        why = document['stopped']
    elif document['workers']:
        why = '; '.join('the worker of samples %d-%d/%d %s after %d of them'
                        % (item['first'] + shift, item['last'] + shift, of,
                           native_text(item['how']).rstrip(','), item['finished'])
                        for item in document['workers'])
    elif document['stop'] is not None and not document['failed']:
        why = native_text(document['stop'])
    elif document['status'] != 0 and not document['failed']:
        why = 'exit status %d' % document['status']
    else:
        return None
    return native('tarnwick: %s did not complete: ' % report.name()) + why + native('\n')


def summarize(options):
    """Reads the reports options.roots names, prints the whole run's
    failures, removals and strays (a check's lines, labels and strays) and
    its summary, writes its report with --report, and exits: 0 when every
    sample converted (would convert) and every shard completed, else 1."""
    reports = arranged([load_report(path) for path in options.roots])
    try:
        record, table, annotations, shared = merged(reports, options)
    except (KeyError, TypeError, ValueError, AttributeError, IndexError):
        refuse_summary(options.roots[0], 'a report tarnwick cannot read as one of this version')
    report = ReportFile(options.report)
    incomplete = [line for line in (incomplete_line(r, record.total) for r in reports) if line]
    status = 1 if record.samples or incomplete else 0
    if shared.check:
        lines = sys.stderr if options.report == '-' else sys.stdout
        for sample in record.samples:
            write(lines, check_problem_line(sample, record.total))
        write(lines, label_table_text(table, annotations))
        write(lines, strays_text(record))
        for line in incomplete:
            write(sys.stderr, line)
        write(lines, check_summary(record))
    else:
        failed = record.failed()
        if failed:
            write(sys.stderr, failed_list(failed, record.total))
        write(sys.stderr, removed_text(record) + strays_text(record))
        for line in incomplete:
            write(sys.stderr, line)
        write(sys.stderr, summary_line(record))
    if report.target is not None:
        report.write(report_json(report_document(record, shared, status, table, annotations)))
    sys.exit(status)
