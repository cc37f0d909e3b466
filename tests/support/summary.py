"""The summary that ends every run of the command on stderr, read and taken
off: the tests that compare a run's stderr with another run's or with
the job's leave it out, as its time and rate differ from run to run
(tests/test_run_output.py checks its counts)."""

import re

# 'tarnwick: C of N samples converted[, S skipped][, F failed][, R half
# samples removed (1 half sample)], in TIME (RATE samples/s), into OUT' and
# its line end.
SUMMARY = re.compile(
    rb'tarnwick: (?P<converted>[\d,]+) of (?P<total>[\d,]+) samples? converted'
    rb'(?P<others>(?:, [\d,]+ (?:skipped|failed|half samples? removed))*)(?:,)?'
    rb' in (?P<time>\d+\.\d s|\d+:\d\d:\d\d)(?: \((?P<rate>[\d,]+\.\d) samples/s\))?'
    rb', into (?P<out>[^\r\n]*)(?P<end>\r?\n)\Z')


def split_summary(data):
    """(data without its last line, the summary's match) when data (bytes
    or text) ends with the summary, else (data, None)."""
    text = isinstance(data, str)
    raw = data.encode('utf-8', 'surrogateescape') if text else data
    start = raw.rfind(b'\n', 0, len(raw) - 1) + 1
    match = SUMMARY.match(raw, start)
    if match is None:
        return data, None
    rest = raw[:start]
    return (rest.decode('utf-8', 'surrogateescape') if text else rest), match


def without_summary(data):
    """data without the summary that ends it, if it does."""
    return split_summary(data)[0]


def summary_counts(match):
    """{converted, total, skipped, failed, removed} of a summary's match."""
    counts = {'converted': number(match.group('converted')), 'total': number(match.group('total')),
              'skipped': 0, 'failed': 0, 'removed': 0}
    for item in match.group('others').split(b', ')[1:]:
        count, _, words = item.partition(b' ')
        counts[{b'skipped': 'skipped', b'failed': 'failed',
                b'half sample removed': 'removed',
                b'half samples removed': 'removed'}[words]] = number(count)
    return counts


def number(text):
    return int(text.replace(b',', b''))
