"""What test_check_mode.py expects of `tarnwick --check IN`, found by the
job itself on the same IN (see check_child.py), and the check's output
read back.

The job is run twice over: on the whole IN, where a serial run stops
(its position from the progress lines before it, its failure as the last
line of the interpreter's traceback), and once per listing entry with the
listing answering that entry alone (that entry's failure, and the
annotation it writes, paired with its input for the spellings).
"""

import os
import re
import xml.etree.ElementTree as ElementTree
from collections import Counter

from constants import HERE
from support.children import run_child
from support.environment import PYTHON
from support.launcher_modules import launcher_module

CHECK_CHILD = os.path.join(HERE, 'check_child.py')
PROBLEM = re.compile(r'(\d+)/(\d+) (.*?): (.*)\Z')
HINT = '  (likely: '
TABLE_HEAD = re.compile(r'labels the job would write, from (\d[\d,]*) annotations?:( none)?\Z')
TABLE_ROW = re.compile(r'  (.+?) +(\d[\d,]*)(?:  \((.*)\))?\Z')
NAMELESS = 'name elements without text, left as they are: '
OTHER_SPELLINGS = re.compile(r'(\d[\d,]*) other spellings (\d[\d,]*)\Z')
OTHERS = 'other spellings'


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ''


def number(text):
    return int(text.replace(',', ''))


class JobAnswers(object):
    """The job's answers for the dataset in work/in: ``stop`` (None when
    the whole run finished, else (k, n, 'Type: message')), ``problems``
    [(k, n, id, 'Type: message')], ``labels`` {label: Counter of
    spellings} and ``nameless`` from the annotations the per-entry runs
    wrote, one a sample, and ``annotations`` their number; ``run_labels``
    (labels, nameless) from the whole run's output when it finished."""

    def __init__(self, work, outs, prefix=()):
        in_dir = os.path.join(work, 'in')
        entries = os.listdir(os.path.join(in_dir, 'Annotations'))
        total = len(entries)
        whole = os.path.join(outs, 'whole')
        rc, stdout, stderr = run_child(
            list(prefix) + [PYTHON, '-u', '-c', 'import tarnwick', 'in', whole], work)
        self.stop = self.run_labels = None
        if rc:
            self.stop = (len(stdout.splitlines()) + 1, total, last_line(stderr))
        else:
            self.run_labels = label_table(
                in_dir, [(name, whole) for name in os.listdir(os.path.join(whole, 'Annotations'))])
        self.problems = []
        written = {}
        for position, entry in enumerate(entries):
            base = os.path.splitext(entry)[0]
            out = os.path.join(outs, str(position))
            rc, stdout, stderr = run_child(
                list(prefix) + [PYTHON, '-u', CHECK_CHILD, 'job', entry, 'in', out], work)
            if rc:
                self.problems.append((position + 1, total, base, last_line(stderr)))
            if whole_file(os.path.join(out, 'Annotations', base + '.xml')):
                written.setdefault(base + '.xml', out)
        self.labels, self.nameless = label_table(in_dir, written.items())
        self.annotations = len(written)


def whole_file(path):
    """Whether the job wrote path whole: a write that fails part-way (at
    the recursion limit) leaves a piece of the annotation."""
    try:
        ElementTree.parse(path)
    except (OSError, ElementTree.ParseError):
        return False
    return True


def label_table(in_dir, written):
    """({label: Counter of spellings}, count of name elements without
    text) of the annotations ``written`` [(name, output root)], each name
    element of the output paired with its input, in document order."""
    labels, nameless = {}, 0
    for name, out in written:
        source = ElementTree.parse(os.path.join(in_dir, 'Annotations', name)).getroot()
        result = ElementTree.parse(os.path.join(out, 'Annotations', name)).getroot()
        for before, after in zip(source.iter('name'), result.iter('name')):
            if after.text is None:
                nameless += 1
            else:
                labels.setdefault(after.text, Counter())[before.text] += 1
    return labels, nameless


class CheckOutput(object):
    """The check's standard output read back: ``problems`` [(k, n, id,
    'Type: message')], ``hints`` {id: hint}, ``labels`` {label: Counter of
    spellings, or None where the table shows none}, ``counts`` {label:
    count}, ``order`` the labels as listed, ``nameless``, ``annotations``
    and ``summary``, the last line; ``unread`` lines it could not place."""

    def __init__(self, stdout):
        self.problems, self.hints = [], {}
        self.labels, self.counts, self.order = {}, {}, []
        self.nameless, self.annotations, self.summary = 0, None, None
        self.unread = []
        in_table = False
        for line in stdout.splitlines():
            head = TABLE_HEAD.match(line)
            if line.startswith('tarnwick: '):
                self.summary = line
            elif head:
                in_table = True
                self.annotations = number(head.group(1))
            elif line.startswith(NAMELESS):
                self.nameless = number(line[len(NAMELESS):])
            elif in_table and TABLE_ROW.match(line):
                self.add_row(*TABLE_ROW.match(line).groups())
            elif not in_table and PROBLEM.match(line):
                self.add_problem(line)
            else:
                self.unread.append(line)

    def add_problem(self, line):
        text, _, hint = line.partition(HINT)
        k, n, base, failure = PROBLEM.match(text).groups()
        self.problems.append((int(k), int(n), base, failure))
        if hint:
            self.hints[base] = hint[:-1] if hint.endswith(')') else hint

    def add_row(self, shown, count, spellings):
        label = unquoted(shown)
        self.order.append(label)
        self.counts[label] = number(count)
        self.labels[label] = None
        if spellings is not None:
            self.labels[label] = Counter()
            for item in spellings.split(', '):
                others = OTHER_SPELLINGS.match(item)
                if others:
                    self.labels[label][OTHERS, number(others.group(1))] = number(others.group(2))
                    continue
                text, _, times = item.rpartition(' ')
                self.labels[label][unquoted(text)] = number(times)


def unquoted(shown):
    if len(shown) > 1 and shown[0] == shown[-1] == '"':
        return re.sub(r'\\x([0-9a-f]{2})', lambda m: chr(int(m.group(1), 16)), shown[1:-1])
    return shown


def shown_table(labels):
    """{label: Counter} as the check shows it: the spellings only where
    they are not the label alone, the most frequent SPELLINGS_SHOWN of
    them, the others as one (OTHERS, how many) key with their sum."""
    table = {}
    for label, spelled in labels.items():
        if set(spelled) == {label}:
            table[label] = None
            continue
        ranked = sorted(spelled.items(), key=lambda item: (-item[1], item[0]))
        table[label] = Counter(dict(ranked[:SPELLINGS_SHOWN]))
        rest = ranked[SPELLINGS_SHOWN:]
        if rest:
            table[label][OTHERS, len(rest)] = sum(n for _, n in rest)
    return table


# How many spellings of a label the check's table shows by name.
SPELLINGS_SHOWN = launcher_module('report').SPELLINGS_SHOWN
