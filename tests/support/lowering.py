"""Lowercasing as the children's interpreter does it, by a child started
once and kept (each version lowercases with the case mappings of its own
Unicode version; 3.x with the full ones: U+0130 becomes two characters)."""

import atexit
import json
import os
import subprocess

from constants import HERE

from . import environment

# The interpreter that lowercases texts for child_lower(), started once.
_lower_server = []


def _stop_lower_server():
    for proc in _lower_server:
        try:
            proc.stdin.close()
            proc.wait()
        except (OSError, IOError):
            pass


def child_lower(texts):
    """``texts`` lowercased as the children's interpreter lowercases them."""
    texts = list(texts)
    if not texts:
        return []
    if not _lower_server:
        _lower_server.append(subprocess.Popen(
            [environment.PYTHON, '-E', os.path.join(HERE, 'lower_server.py')],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True,
            universal_newlines=True))
        atexit.register(_stop_lower_server)
    proc = _lower_server[0]
    proc.stdin.write(json.dumps([_as_text(t) for t in texts]) + '\n')
    proc.stdin.flush()
    answer = proc.stdout.readline()
    if not answer:
        raise AssertionError('the lowercasing interpreter %s stopped'
                             % environment.PYTHON)
    return json.loads(answer)


def _as_text(value):
    return value if isinstance(value, str) else value.decode('utf-8')


def lowering_problems(source, result):
    """How ``result`` differs from ``source`` with only `name` texts lowered
    (as the children's interpreter lowers them, see child_lower).

    Both are annotation documents as bytes; returns a list of texts, empty
    when the result is right.
    """
    from xml.etree import ElementTree
    problems = []
    try:
        result.decode('utf-8')
    except UnicodeDecodeError:
        problems.append('not UTF-8')
    before = list(ElementTree.fromstring(source).iter())
    after = list(ElementTree.fromstring(result).iter())
    if len(before) != len(after):
        return problems + ['%d elements instead of %d'
                           % (len(after), len(before))]
    named = [old for old in before if old.tag == 'name' and old.text is not None]
    lowered = dict(zip([id(old) for old in named],
                       child_lower(old.text for old in named)))
    for old, new in zip(before, after):
        want = old.text
        if old.tag == 'name' and want is not None:
            want = lowered[id(old)]
        got = (new.tag, new.attrib, new.text, new.tail)
        if got != (old.tag, old.attrib, want, old.tail):
            problems.append('%r: got %r, want %r'
                            % (old.tag, got, (old.tag, old.attrib, want,
                                              old.tail)))
    return problems
