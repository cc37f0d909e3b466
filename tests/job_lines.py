"""The job's statement lines, read from the table the module's statements
use (relabel/lines.h): ``LINE.CopyImage`` is 41, and ``STATEMENTS[41]``
the statement as the table writes it."""

import os
import re

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                     'relabel', 'lines.h')
_ENTRY = re.compile(r'^\s*k(\w+) = (\d+),\s*// (.*?)\s*$')


class _Lines(object):
    def __init__(self, entries):
        for name, number, _ in entries:
            setattr(self, name, number)


def _read(path):
    with open(path) as handle:
        found = [_ENTRY.match(text) for text in handle]
    entries = [(m.group(1), int(m.group(2)), m.group(3)) for m in found if m]
    if not entries:
        raise RuntimeError('no statement lines in %s' % path)
    return entries


ENTRIES = _read(TABLE)
LINE = _Lines(ENTRIES)
STATEMENTS = dict((number, text) for _, number, text in ENTRIES)
