"""Child side: probes that setups put around the job's calls.

Each ``watch_*`` function replaces library functions with ones that note
what the job does; the notes are module-level lists the post code reports.
Import ElementTree's accelerator away first (failures.PYTHON_ELEMENT) where
the probe replaces a method of its Element.
"""

import os
import shutil
import sys
import weakref
from xml.etree import ElementTree as ET

if sys.version_info[0] >= 3:
    import builtins
else:
    import __builtin__ as builtins

import child_support


# -- the import operation (lines 1 to 5) -----------------------------------

IMPORT_CALLS = []       # one record per __import__ call made by the job
IMPORT_GLOBALS = []     # the globals each of those calls passed


def watch_imports(label):
    """Log the __import__ calls whose globals are the job's (a dict named
    'tarnwick': on 3.x the module is not in sys.modules yet).  ``label``
    'first' makes the first call install a new hook, 'second', that the
    later imports must fetch again."""
    real = builtins.__import__

    def logger(label):
        def hook(*args, **kwargs):
            globals_ = args[1] if len(args) > 1 else None
            if (isinstance(globals_, dict)
                    and globals_.get('__name__') == 'tarnwick'):
                name, globals_, locals_, fromlist, level = (
                    args + (None,) * 5)[:5]
                IMPORT_GLOBALS.append(globals_)
                IMPORT_CALLS.append([
                    label, len(args), sorted(kwargs), name,
                    type(locals_).__name__, locals_ == {},
                    locals_ is not globals_, type(fromlist).__name__,
                    list(fromlist or ()), level])
                if label == 'first':
                    builtins.__import__ = logger('second')
            return real(*args, **kwargs)
        return hook
    builtins.__import__ = logger(label)


def report_imports(ns):
    """Post: watch_imports's record, and whether each call's globals were
    the job's namespace ``ns``."""
    child_support.EXTRA['calls'] = IMPORT_CALLS
    child_support.EXTRA['namespace'] = [g is ns for g in IMPORT_GLOBALS]


# -- the order of the calls ----------------------------------------------------

CALL_LOG = []


def _shown(value):
    if isinstance(value, (str, type(u''), int, type(2 ** 70))):
        return value
    return type(value).__name__


def watch_calls():
    """Log every call of the library functions the job uses, in order."""
    def trace(owner, attr):
        real = getattr(owner, attr)

        def traced(*args, **kwargs):
            CALL_LOG.append([attr] + [_shown(a) for a in args]
                            + sorted([k, _shown(v)] for k, v in kwargs.items()))
            return real(*args, **kwargs)
        setattr(owner, attr, traced)
    for owner, attr in ((os.path, 'join'), (os.path, 'splitext'),
                        (os.path, 'exists'), (os, 'makedirs'),
                        (os, 'listdir'), (ET, 'parse'), (shutil, 'copy'),
                        (ET.ElementTree, 'getroot'),
                        (ET.ElementTree, 'write'), (ET.Element, 'iter')):
        trace(owner, attr)


# -- reads of `name` and of its text (lines 32 to 34) ------------------------

TEXT_EVENTS = []
_armed = []


class LoggedElement(ET.Element):
    """An element whose ``text`` logs its gets and sets.  The second get on
    the element of id 'first' rebinds the job's `name` to the element armed
    by the parse."""

    def _get(self):
        TEXT_EVENTS.append(['get', self.get('id')])
        if self.get('id') == 'first' and _armed:
            _armed[0] -= 1
            if _armed[0] == 0:
                child_support.job_namespace()['name'] = _armed.pop(1)
        return self.__dict__.get('_text')

    def _set(self, value):
        TEXT_EVENTS.append(['set', self.get('id'), value])
        self.__dict__['_text'] = value
    text = property(_get, _set)


def watch_text():
    """Parse into LoggedElements, arming the sibling of id 'second'."""
    child_support.capture_job_namespace()
    parse = ET.parse

    def logged_parse(source):
        builder = ET.TreeBuilder(element_factory=LoggedElement)
        tree = parse(source, ET.XMLParser(target=builder))
        second = [e for e in tree.iter('name') if e.get('id') == 'second']
        _armed[:] = [2, second[0]]
        del TEXT_EVENTS[:]
        return tree
    ET.parse = logged_parse


# -- what each iteration leaves alive -------------------------------------------

TREES, ELEMENTS, PARTS, ITERATORS = [], [], [], []


class _Parts(list):
    pass


def watch_documents():
    """Weak references to every parsed tree, element, split result and
    element iterator."""
    parse, split, element_iter = ET.parse, os.path.splitext, ET.Element.iter

    def tracking_parse(source):
        tree = parse(source)
        TREES.append(weakref.ref(tree))
        ELEMENTS.extend(weakref.ref(e) for e in tree.iter())
        return tree

    def tracking_split(path):
        parts = _Parts(split(path))
        PARTS.append(weakref.ref(parts))
        return parts

    def tracking_iter(self, tag=None):
        elements = element_iter(self, tag)
        ITERATORS.append(weakref.ref(elements))
        return elements
    ET.parse = tracking_parse
    os.path.splitext = tracking_split
    ET.Element.iter = tracking_iter


def documents_alive(space):
    """How many of the watched objects are alive, once cycles are gone."""
    import gc
    gc.collect()

    def alive(refs):
        return len([r for r in refs if r() is not None])
    return {'trees': alive(TREES),
            'last_tree_held': TREES[-1]() is space['tree'],
            'elements': alive(ELEMENTS), 'parts': alive(PARTS),
            'iterators': alive(ITERATORS)}


# -- the loop variables after the job ---------------------------------------------

def last_values(space):
    """Whether each loop variable holds what the last iteration bound."""
    return dict(
        i=space['i'] == space['num'] - 1,
        num=space['num'] == len(space['names']),
        names=space['names'] == os.listdir(space['xml_in_dir']),
        split=((space['basename'], space['ext'])
               == os.path.splitext(space['names'][-1])),
        xml_in_file=space['xml_in_file'] == os.path.join(
            space['xml_in_dir'], space['basename'] + '.xml'),
        xml_out_file=space['xml_out_file'] == os.path.join(
            space['xml_out_dir'], space['basename'] + '.xml'),
        jpg_in_file=space['jpg_in_file'] == os.path.join(
            space['jpg_in_dir'], space['basename'] + '.jpg'),
        jpg_out_file=space['jpg_out_file'] == os.path.join(
            space['jpg_out_dir'], space['basename'] + '.jpg'),
        tree=isinstance(space['tree'], ET.ElementTree),
        root=space['tree'].getroot() is space['root'],
        name=('name' not in space
              or list(space['root'].iter('name'))[-1] is space['name']),
    )


# -- how deep the job's call of tree.write runs -------------------------------------

WRITE_DEPTH = []


def _levels_left():
    try:
        return 1 + _levels_left()
    except RuntimeError:            # RecursionError on 3.x is one
        return 0


def watch_write_depth():
    """A stand-in for ElementTree.write notes, at the first call, how many
    more nested interpreted calls fit below it and the files of the
    interpreted frames above it (the caller's first).  The stand-in is one
    frame, as the real method is."""
    real_write = ET.ElementTree.write

    def probing_write(self, *args, **kwargs):
        if not WRITE_DEPTH:
            files = []
            frame = sys._getframe(1)
            while frame is not None:
                files.append(frame.f_code.co_filename)
                frame = frame.f_back
            WRITE_DEPTH.append([_levels_left(), files])
        return real_write(self, *args, **kwargs)
    ET.ElementTree.write = probing_write


# -- post calls ------------------------------------------------------------------

def report_last_values(ns):
    """Post: last_values(ns), as extra['checks']."""
    child_support.EXTRA['checks'] = last_values(ns)


def report_text_events(count):
    """Post: the first ``count`` of watch_text's events, as extra['events']."""
    child_support.EXTRA['events'] = TEXT_EVENTS[:count]


def report_documents_alive(ns):
    """Post: documents_alive(ns), into extra."""
    child_support.EXTRA.update(documents_alive(ns))


def report_write_depth():
    """Post: watch_write_depth's finding, as extra['probe']."""
    child_support.EXTRA['probe'] = WRITE_DEPTH[0]
