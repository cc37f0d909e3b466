"""Who holds the job's objects, and when they are let go.

Every case runs the real job in a fresh interpreter (``harness.run_job``).
Before the import, the child replaces standard functions (``os.path.join``,
``os.listdir``, ``os.path.splitext``, ``os.path.exists``, ``range``,
``ElementTree.parse``, ``Element.iter``, ``ElementTree.write``,
``shutil.copy``, ``sys.argv`` and ``sys.stdout``) with ones whose results can
be watched, in one of two ways:

* tracked: the results are subclass instances (or wrappers) that record
  their own deletion, through a weak reference or ``__del__``; the
  module's exact-type short cuts do not apply to them, so they take its
  generic paths;
* plain: the results are the library's own objects (exact ``str``,
  ``tuple``, ``list``, ``ElementTree``), kept in a list of the test's; such
  an object counts as alive while anything else holds a reference to it
  (``sys.getrefcount`` above what the test itself accounts for).

Each wrapper first checks, when the job calls it, that everything the
earlier statements made and no longer bind is gone.  After the import, the
child compares what is still alive with what the namespace binds and what
that data holds (a tree its elements, a listing its entries, ``sys.argv``
its strings), and counts the references of every fresh bound value.  The
same child code is run in front of ``oracle_job.py`` (the job as plain
Python): whatever the oracle does is the reference, and its run shows that
every expectation here is met by the interpreter itself.

After a successful import the interpreter keeps a copy of the module's
dictionary in its extension cache, so each bound value has exactly one
holder more than in the oracle run; after a failed import there is no copy.

Environment: ``TARNWICK_BUILD_DIR`` is the folder holding tarnwick.so and
``TARNWICK_PYTHON`` the interpreter to run (default: this one).
"""

import os
import re
import subprocess
import threading
import unittest

import harness
from harness import JobTestCase, Symlink, dataset

JOB_FILE = 'tarnwick.job'
# Seconds a child may take here: a sound child takes about one, a broken
# module can loop over corrupted memory, in the job or at the interpreter's
# exit, until it is killed.
CHILD_TIME_LIMIT = 60
JOB_ENTRY = re.compile(r'  File "tarnwick\.job", line (\d+), in init tarnwick')


def setUpModule():
    module = os.environ.get('TARNWICK_MODULE', '')
    if not os.path.isfile(module):
        raise AssertionError('no module at %r (set TARNWICK_MODULE)' % module)
    harness.TIMEOUT = min(harness.TIMEOUT, CHILD_TIME_LIMIT)


# ---------------------------------------------------------------------------
# Child-side code: observable objects, checks at each call of the job, and
# the census after the import.  Runs after the harness prelude, which
# defines ``extra`` (reported back) and ``ORACLE``; the post code also sees
# ``ns`` (the module's namespace, when the module is in sys.modules).

OBSERVE = r'''
import gc as _r_gc, os as _r_os, shutil as _r_shutil, sys as _r_sys
import types as _r_types, weakref as _r_weakref
from xml.etree import ElementTree as _r_et
try:
    import __builtin__ as _r_builtins
except ImportError:
    import builtins as _r_builtins

PLAIN = _R_MODE == 'plain'
TRACKED = _R_MODE == 'tracked'
STRICT = [_R_STRICT]
PROBLEMS = extra.setdefault('problems', [])
CALLS = extra.setdefault('calls', {})
KINDS = {}      # serial -> kind of every observable object made
CREATED = {}    # kind -> serials, in the order the objects were made
LIVE = {}       # tracked: serial -> kind, while the object lives
WEAK = {}       # tracked: serial -> weak reference
HELD = {}       # plain: serial -> the object, held by the test
IDS = {}        # plain: id of a held object -> serial
LINES = []      # progress lines written to the stream, held by the test
STATE = {'entry': -1, 'name': None}
HALF = {}       # the namespace, taken from the failure's job entry
TREE_CLASS = []
WRITE_FAILS = [False]
_r_next = [0]
_r_range = range
_r_refs = _r_sys.getrefcount


def _r_gone(serial, live=LIVE, weak=WEAK):
    try:
        live.pop(serial, None)
        weak.pop(serial, None)
    except Exception:
        pass


class Tracked(object):
    """Base of observable objects that take no weak reference."""
    __slots__ = ()

    def __del__(self, gone=_r_gone):
        try:
            gone(self.__dict__.get('_r_serial'))
        except Exception:
            pass


def track(obj, kind):
    _r_next[0] += 1
    serial = _r_next[0]
    KINDS[serial] = kind
    CREATED.setdefault(kind, []).append(serial)
    if PLAIN:
        HELD[serial] = obj
        IDS[id(obj)] = serial
        return obj
    obj.__dict__['_r_serial'] = serial
    LIVE[serial] = kind
    if not isinstance(obj, Tracked):
        WEAK[serial] = _r_weakref.ref(
            obj, lambda ref, s=serial, gone=_r_gone: gone(s))
    return obj


def serial_of(obj):
    if PLAIN:
        serial = IDS.get(id(obj))
        return serial if serial is not None and HELD[serial] is obj else None
    try:
        serial = vars(obj).get('_r_serial')
    except Exception:
        return None
    return serial if serial in KINDS else None


def object_of(serial):
    if PLAIN:
        return HELD.get(serial)
    ref = WEAK.get(serial)
    return ref() if ref is not None else None


def live(kind):
    """Serials of the objects of ``kind`` something (not the test) holds."""
    if PLAIN:
        return [s for s in CREATED.get(kind, ()) if _r_refs(HELD[s]) > 2]
    return [s for s in CREATED.get(kind, ()) if s in LIVE]


def latest(kind):
    return CREATED.get(kind, [])[-1:]


def problem(text):
    PROBLEMS.append(text)


def by_job():
    """Whether the wrapper calling this was called by the job's statements."""
    code = _r_sys._getframe(2).f_code
    return code.co_name == '<module>' and code.co_filename in ('<string>',
                                                                ORACLE)


def unwrap(value):
    return str.__add__(value, '') if isinstance(value, str) else value


def elements_below(element):
    """The element and everything below it, without calling ``iter``."""
    found = [element]
    k = 0
    while k < len(found):
        found.extend(list(found[k]))
        k += 1
    return found


def describe(serials):
    return '[%s]' % ', '.join('%d:%s' % (s, KINDS[s]) for s in sorted(serials))


def path_slots():
    # Four folder paths, then four file paths per entry: each later join
    # replaces the value of the one four joins before it.
    slots = {}
    for n, serial in enumerate(CREATED.get('path', [])):
        slots[n if n < 4 else 4 + (n - 4) % 4] = serial
    return list(slots.values())


def checkpoint(hook, held=()):
    """At a call of the job: nothing it no longer binds is still alive.

    ``held`` are serials of the call's own arguments.
    """
    CALLS[hook] = CALLS.get(hook, 0) + 1
    if not STRICT[0]:
        return
    where = '%s call of entry %d' % (hook, STATE['entry'])
    held = set(s for s in held if s is not None)
    expected = {
        'path': (path_slots(), ()),
        'split': ((), ()), 'walker': ((), ()), 'flag': ((), ()),
        'sum': ((), ()),
        # Line 43's ``i + 1`` may still be held while its line is written.
        'ordinal': ((), latest('ordinal') if hook == 'line' else ()),
        'tree': (latest('tree'), ()),
        'listing': (latest('listing'), ()),
        'positions': (latest('positions'), ()),
        'base': (latest('base'), ()), 'ext': (latest('ext'), ()),
    }
    if TRACKED:
        elements = set()
        for serial in latest('tree'):
            tree = object_of(serial)
            if tree is not None and tree.getroot() is not None:
                elements.update(serial_of(e)
                                for e in elements_below(tree.getroot()))
            tree = None
        name = object_of(STATE['name']) if STATE['name'] else None
        if name is not None:
            elements.update(serial_of(e) for e in elements_below(name))
        name = None
        expected['element'] = (elements, ())
    for kind, (must, may) in sorted(expected.items()):
        if kind not in CREATED:
            continue
        got = set(live(kind))
        must = set(must)
        missing = must - got
        unexpected = got - must - set(may) - held
        if missing or unexpected:
            problem('%s: %s alive %s, missing %s, should be gone %s'
                    % (where, kind, describe(got), describe(missing),
                       describe(unexpected)))
    if hook not in ('write', 'iter'):
        # The current tree is held by the namespace only (besides this
        # local and the argument), its root by the tree and the namespace.
        for serial in latest('tree'):
            tree = object_of(serial)
            if tree is None:
                continue
            count = _r_refs(tree) - (1 if PLAIN else 0)
            if count != 3:
                problem('%s: the tree has %d references, expected 3'
                        % (where, count))
            root = tree.getroot()
            tree = None
            if root is not None and _r_refs(root) != 4:
                problem('%s: the root has %d references, expected 4'
                        % (where, _r_refs(root)))
            root = None
    if LINES and _r_refs(LINES[-1]) != 2:
        problem('%s: the last progress line has %d references, expected 2'
                % (where, _r_refs(LINES[-1])))


class TStr(Tracked, str):
    def __add__(self, other):
        return track(TStr(str.__add__(self, other)), 'sum')


class TTuple(Tracked, tuple):
    pass


class Pos(Tracked, int):
    def __add__(self, other):
        return track(Pos(int.__add__(self, other)), 'ordinal')


class TList(list):
    pass


class TTree(_r_et.ElementTree):
    pass


class TElement(_r_et.Element):
    def __init__(self, *args, **kwargs):
        _r_et.Element.__init__(self, *args, **kwargs)
        track(self, 'element')


class TModule(_r_types.ModuleType):
    pass


class Flag(object):
    def __init__(self, value):
        self.value = bool(value)

    def __nonzero__(self):
        return self.value
    __bool__ = __nonzero__


class Walker(object):
    def __init__(self, inner):
        self.inner = iter(inner)

    def __iter__(self):
        return self

    def next(self):
        element = next(self.inner)
        STATE['name'] = serial_of(element)
        return element
    __next__ = next


class Stream(object):
    def __init__(self, inner):
        self.inner = inner

    def write(self, text):
        if text != '\n':
            checkpoint('line')
            LINES.append(text)
            if WRITE_FAILS[0]:
                raise IOError(28, 'No space left on device')
        self.inner.write(text)


TREE_CLASS.append(TTree)

_r_join = _r_os.path.join
def join(*parts):
    if not by_job():
        return _r_join(*parts)
    checkpoint('join', [serial_of(p) for p in parts])
    joined = _r_join(*[unwrap(p) for p in parts])
    return track(TStr(joined) if TRACKED else joined, 'path')

_r_listdir = _r_os.listdir
def listdir(path):
    if not by_job():
        return _r_listdir(path)
    checkpoint('listdir', [serial_of(path)])
    entries = sorted(_r_listdir(unwrap(path)))
    if TRACKED:
        entries = TList([track(TStr(e), 'entry') for e in entries])
    return track(entries, 'listing')

_r_splitext = _r_os.path.splitext
def splitext(path):
    if not by_job():
        return _r_splitext(path)
    STATE['entry'] += 1
    checkpoint('splitext', [serial_of(path)])
    parts = _r_splitext(unwrap(path))
    if TRACKED:
        parts = TTuple((track(TStr(parts[0]), 'base'),
                        track(TStr(parts[1]), 'ext')))
    return track(parts, 'split')

_r_exists = _r_os.path.exists
def exists(path):
    if not by_job():
        return _r_exists(path)
    checkpoint('exists', [serial_of(path)])
    found = _r_exists(path)
    return track(Flag(found), 'flag') if TRACKED else found

def positions(n):
    if not by_job():
        return _r_range(n)
    checkpoint('range')
    return track(TList([track(Pos(k), 'position') for k in _r_range(n)]),
                 'positions')

_r_parse = _r_et.parse
def parse(source, parser=None):
    if not by_job():
        return _r_parse(source, parser)
    checkpoint('parse', [serial_of(source)])
    # The library's parser object stays in a reference cycle after closing
    # (its builder holding the last element) until the collector runs;
    # emptying it leaves the tree's lifetime to reference counts alone.
    factory = TElement if TRACKED else _r_et.Element
    parser = _r_et.XMLParser(target=_r_et.TreeBuilder(element_factory=factory))
    try:
        if not TRACKED:
            return track(_r_parse(source, parser), 'tree')
        tree = track(TREE_CLASS[0](), 'tree')
        tree.parse(source, parser)
        return tree
    finally:
        vars(parser).clear()

_r_element_iter = _r_et.Element.iter
def element_iter(self, tag=None):
    if not by_job():
        return _r_element_iter(self, tag)
    checkpoint('iter')
    walker = _r_element_iter(self, tag)
    return track(Walker(walker) if TRACKED else walker, 'walker')

_r_write = _r_et.ElementTree.write
def tree_write(self, *args, **kwargs):
    if by_job():
        checkpoint('write', [serial_of(a) for a in args])
    return _r_write(self, *args, **kwargs)

_r_copy = _r_shutil.copy
def copy(source, target):
    if by_job():
        checkpoint('copy', [serial_of(source), serial_of(target)])
    return _r_copy(source, target)

if _R_MODE != 'none':
    _r_os.path.join = join
    _r_os.listdir = listdir
    _r_os.path.splitext = splitext
    _r_os.path.exists = exists
    _r_et.parse = parse
    try:
        _r_et.Element.iter = element_iter
    except TypeError:
        TElement.iter = element_iter
    try:
        _r_et.ElementTree.write = tree_write
    except TypeError:
        TTree.write = tree_write
    _r_shutil.copy = copy
    _r_sys.stdout = Stream(_r_sys.stdout)
if TRACKED:
    _r_builtins.range = positions
    _r_sys.argv = track(TList(_r_sys.argv[:1] + [track(TStr(a), 'arg')
                                                 for a in _r_sys.argv[1:]]),
                        'argv')

# The namespace of a failed import, from the traceback's job entry (a 3.x
# module is not in sys.modules after a failure).
if '_t_describe' in globals():
    _r_describe = _t_describe
    def _t_describe(exc, tb):
        walk = tb
        while walk is not None:
            if walk.tb_frame.f_code.co_filename == 'tarnwick.job':
                HALF['ns'] = walk.tb_frame.f_globals
            walk = walk.tb_next
        return _r_describe(exc, tb)


# -- after the import ------------------------------------------------------

def namespace():
    space = globals().get('ns')
    return space if space is not None else HALF.get('ns')


def shared(value):
    """Objects the interpreter shares: not the job's fresh objects."""
    if isinstance(value, _r_types.ModuleType):
        return True
    if value is None or value is True or value is False:
        return True
    if type(value) is int and -5 <= value <= 256:
        return True
    return type(value) in (str, type(u'')) and len(value) <= 1


def fresh_names(space):
    return sorted(k for k in space
                  if not k.startswith('__') and not shared(space[k]))


def label(holder, value, space):
    if holder is space:
        return 'namespace'
    if (type(holder) is dict and sorted(holder) == sorted(space)
            and all(holder[k] is space[k] for k in space)):
        return 'module copy'
    if holder is _r_sys.argv:
        return 'sys.argv'
    if holder is HELD:
        return 'test'
    tree = space.get('tree')
    if isinstance(tree, _r_et.ElementTree):
        if holder is getattr(tree, '__dict__', None):
            return 'tree'
        root = tree.getroot()
        for element in elements_below(root) if root is not None else ():
            if any(child is value for child in list(element)):
                parts = getattr(element, '__dict__', {})
                if (holder is element or holder is parts
                        or any(holder is v for v in parts.values())):
                    return 'parent element'
    return 'other %s' % type(holder).__name__


def holders(space, key):
    value = space[key]
    found = []
    for holder in _r_gc.get_referrers(value):
        if not isinstance(holder, _r_types.FrameType):
            found.append(label(holder, value, space))
    # The collector stops tracking tuples of atomic values: the test's own
    # split results are looked through directly.
    # (Plain loops: a generator expression here would hold ``value`` in a
    # closure cell, one more referrer.)
    for held in list(HELD.values()):
        if type(held) is tuple and not _r_gc.is_tracked(held):
            for item in held:
                if item is value:
                    found.append('test')
    return sorted(found)


def census(space, keys):
    """For each name: [references, holders]."""
    counts = {}
    for key in keys:
        counts[key] = _r_refs(space[key])
    return dict((key, [counts[key], holders(space, key)]) for key in keys)


def reachable(roots):
    """Serials of observable objects held by these values' data."""
    seen, found, todo = set(), set(), list(roots)
    while todo:
        value = todo.pop()
        if value is None or id(value) in seen:
            continue
        seen.add(id(value))
        serial = serial_of(value)
        if serial is not None:
            found.add(serial)
        # The containers' own iteration, whatever a subclass says.
        if isinstance(value, list):
            todo.extend([item for item in list.__iter__(value)])
        elif isinstance(value, tuple):
            todo.extend([item for item in tuple.__iter__(value)])
        elif isinstance(value, _r_et.ElementTree):
            todo.append(value.getroot())
        elif isinstance(value, _r_et.Element):
            todo.extend(list(value))
    return found


def check_alive(space, where):
    """Alive: exactly what the namespace (or sys) binds and its data holds."""
    _r_gc.collect()
    roots = list(space.values()) + [_r_sys.argv, _r_sys.modules.get('xml'),
                                    _r_sys.modules.get('xml.etree')]
    expected = reachable(roots)
    alive = set()
    for kind in CREATED:
        alive.update(live(kind))
    if alive != expected:
        problem('%s: alive but not bound %s; bound but gone %s'
                % (where, describe(alive - expected),
                   describe(expected - alive)))
    for k in _r_range(len(LINES)):
        if _r_refs(LINES[k]) != 2:
            problem('%s: progress line %d has %d references, expected 2'
                    % (where, k, _r_refs(LINES[k])))


def after_import(keys=None):
    space = namespace()
    if space is None:
        problem('no namespace after the import')
        return
    check_alive(space, 'after the import')
    if keys is None:
        keys = fresh_names(space)
    extra['census'] = census(space, [k for k in keys if k in space])
    extra['observed'] = dict((k, len(v)) for k, v in CREATED.items())
    # What sys holds and the job reads: no reference of the job's left.
    extra['sys_held'] = [_r_refs(_r_sys.argv)] + [
        _r_refs(_r_sys.modules[k]) for k in ('xml', 'xml.etree', 'shutil')]


def read_everything():
    """Reads every attribute of the (half-built) module, and its repr."""
    _r_gc.collect()
    space = namespace()
    module = _r_sys.modules.get('tarnwick')
    keys = sorted(space)
    for key in keys:
        value = getattr(module, key) if module is not None else space[key]
        repr(value)
    extra['read'] = keys
    repr(module)
'''

# Post code after a failed import: the failure's traceback goes first (in
# 2.7 it stays current after the except clause), so that library frames
# holding their arguments do not count.
AFTER_FAILURE = '''\
if hasattr(_r_sys, 'exc_clear'):
    _r_sys.exc_clear()
after_import()
'''

# Post code of the survival cases: read everything, let go of the module
# and its namespace, collect, churn memory, and exit normally.
SURVIVE = '''\
if hasattr(_r_sys, 'exc_clear'):
    _r_sys.exc_clear()
read_everything()
_r_sys.modules.pop('tarnwick', None)
HALF.clear()
mod = ns = None
_r_gc.collect()
_r_churn = [[str(k) * 3, (k, str(k))] for k in _r_range(200000)]
del _r_churn
_r_gc.collect()
extra['survived'] = True
'''


def observe(mode, strict=True, more=''):
    """Setup code: the observation layer in ``mode``, then ``more``."""
    head = '_R_MODE = %r\n_R_STRICT = %r\n' % (mode, strict)
    return head + OBSERVE + '\n' + more


# ---------------------------------------------------------------------------
# Inputs

def document(label):
    return ('<annotation><folder>VOC</folder><object><name>%s</name>'
            '<part><name>Hand</name><box>1 2</box></part></object>'
            '<object><name>%s Two</name></object></annotation>'
            % (label, label))


def samples(bases):
    return dataset(dict((b + '.xml', document(b.upper())) for b in bases),
                   dict((b + '.jpg', 'JPEG ' + b) for b in bases))


TWO = samples(['alpha', 'beta'])
FIVE = samples(['alpha', 'beta', 'gamma', 'delta', 'epsilon'])


def in_out(work):
    return [os.path.join(work, 'in'), os.path.join(work, 'out')]


# Holders (besides the namespace) of each fresh value the job binds, as the
# job's data says: sys.argv holds the two roots, the tree its root, the
# parent element the last `name` element.
SUCCESS_HOLDERS = {
    'in_dir': ['sys.argv'], 'out_dir': ['sys.argv'],
    'jpg_in_dir': [], 'xml_in_dir': [], 'jpg_out_dir': [], 'xml_out_dir': [],
    'names': [], 'num': [], 'i': [], 'basename': [], 'ext': [],
    'xml_in_file': [], 'tree': [], 'root': ['tree'],
    'name': ['parent element'], 'xml_out_file': [], 'jpg_in_file': [],
    'jpg_out_file': [],
}


def success_census(keys, copy, test_held=()):
    """[references, holders] per name; ``copy``: the module's run."""
    result = {}
    for key in keys:
        holders = ['namespace'] + SUCCESS_HOLDERS[key]
        if copy:
            holders.append('module copy')
        if key in test_held:
            holders.append('test')
        # One reference per holder, and the one of getrefcount's argument.
        result[key] = [1 + len(holders), sorted(holders)]
    return result


def assert_clean_exit(test, result):
    test.assertEqual((result.rc, result.stderr), (0, ''),
                     'rc %d: %r' % (result.rc, result))


def no_problems(test, result, where):
    """Fails with every problem the child recorded."""
    problems = result.extra.get('problems')
    if problems:
        test.fail('%s: %d problems:\n%s' % (where, len(problems),
                                            '\n'.join(problems[:40])))


def job_line(result):
    """The line of the module's traceback entry (None when there is none)."""
    for filename, line, name in (result.exc or {}).get('tb', ()):
        if filename == JOB_FILE:
            return line
    return None


# ---------------------------------------------------------------------------
# After a successful import

class BoundValuesTest(JobTestCase):
    """Each fresh bound value: namespace, extension-cache copy, its data."""

    longMessage = True

    def census_runs(self, layout, setup, keys):
        post = 'after_import(%r)\n' % (list(keys) + ['__test__'],)
        module, oracle, mtree, otree = self.run_both(layout, setup=setup,
                                                     post=post)
        assert_clean_exit(self, module)
        assert_clean_exit(self, oracle)
        self.assertTrue(module.ok, module)
        self.assertTrue(oracle.ok, oracle)
        self.assertEqual(module.stdout, oracle.stdout)
        self.assertTreesEqual(mtree, otree)
        return module, oracle

    def check_census(self, module, oracle, keys, test_held=()):
        no_problems(self, oracle, 'the oracle run (the expectation)')
        no_problems(self, module, 'the module run')
        want_oracle = success_census(keys, False, test_held)
        self.assertEqual(dict((k, oracle.extra['census'][k]) for k in keys),
                         want_oracle, 'the oracle run (the expectation)')
        want_module = success_census(keys, True, test_held)
        got = dict((k, module.extra['census'][k]) for k in keys)
        wrong = dict((k, {'got': got[k], 'want': want_module[k]})
                     for k in keys if got[k] != want_module[k])
        self.assertEqual(wrong, {}, 'references of bound values')

    def test_plain_values_through_the_short_cuts(self):
        # Exact str, list, tuple, int and ElementTree values: 300 samples
        # make `num` and `i` fresh integers too.
        bases = ['sample_%03d' % k for k in range(300)]
        keys = sorted(SUCCESS_HOLDERS)
        module, oracle = self.census_runs(samples(bases),
                                          observe('none', strict=False),
                                          keys)
        self.check_census(module, oracle, keys)
        # `__test__` is the module's own: namespace and copy.
        self.assertEqual(module.extra['census']['__test__'],
                         [3, ['module copy', 'namespace']])

    def test_observable_values_through_the_generic_paths(self):
        # Subclass instances and wrappers everywhere; only the last
        # iteration's objects (and what their data holds) are alive.
        keys = sorted(set(SUCCESS_HOLDERS) - set(['num']))
        module, oracle = self.census_runs(FIVE, observe('tracked'), keys)
        self.check_census(module, oracle, keys)
        self.assertEqual(module.extra['observed'], oracle.extra['observed'])
        self.assertGreater(module.extra['observed'].get('element', 0), 20)

    def test_plain_values_held_by_the_test(self):
        # The library's own objects, also held by the test: one holder more.
        keys = sorted(set(SUCCESS_HOLDERS) - set(['num', 'i']))
        # (basename and ext through the test's split result.)
        held = ['names', 'tree', 'basename', 'ext', 'jpg_in_dir',
                'xml_in_dir', 'jpg_out_dir', 'xml_out_dir', 'xml_in_file',
                'xml_out_file', 'jpg_in_file', 'jpg_out_file']
        module, oracle = self.census_runs(FIVE, observe('plain'), keys)
        self.check_census(module, oracle, keys, test_held=held)


# ---------------------------------------------------------------------------
# Objects made per iteration

class PerIterationTest(JobTestCase):
    """What an iteration made is let go by the time the next one rebinds."""

    def expected_calls(self, mode, entries):
        calls = {'exists': 3, 'join': 4 + 4 * entries, 'listdir': 1,
                 'splitext': entries, 'parse': entries, 'iter': entries,
                 'write': entries, 'copy': entries, 'line': entries}
        if mode == 'tracked':
            calls['range'] = 1
        return calls

    def test_released_before_the_next_iteration(self):
        # At each call of the job (join, listdir, splitext, parse, iter,
        # write, copy, exists, range and each progress line written), the
        # observable objects alive are exactly the current ones: at most one
        # tree and its elements, the paths currently bound, no split result,
        # no element iterator, no `basename + suffix`, no `i + 1` of an
        # earlier line, and the previous progress line held by nothing.
        problems = []
        for mode in ('tracked', 'plain'):
            module, oracle, mtree, otree = self.run_both(
                FIVE, setup=observe(mode), post='after_import()\n')
            for kind, result in (('oracle', oracle), ('module', module)):
                where = '%s, %s' % (mode, kind)
                if result.rc or result.stderr or not result.ok:
                    problems.append('%s: rc %d: %r' % (where, result.rc,
                                                       result))
                    continue
                if result.extra['calls'] != self.expected_calls(mode, 5):
                    problems.append('%s: calls %r' % (where,
                                                      result.extra['calls']))
                problems.extend('%s: %s' % (where, p)
                                for p in result.extra['problems'])
            self.assertEqual(module.stdout, oracle.stdout, mode)
            self.assertTreesEqual(mtree, otree, mode)
        if problems:
            self.fail('\n'.join(problems))


# ---------------------------------------------------------------------------
# Failures

class Case(object):
    """A failure of the job at ``line``.

    ``layout`` is the input root (None: none), ``work`` more entries of the
    work folder, ``args`` the arguments from the work folder, ``setup`` runs
    after the observation layer.
    """

    def __init__(self, line, label, setup='', layout=TWO, work=None,
                 args=in_out):
        self.line, self.label, self.setup = line, label, setup
        self.layout, self.work, self.args = layout, work, args

    def __repr__(self):
        return 'line %d (%s)' % (self.line, self.label)


UNMEASURABLE = '''
class Unmeasurable(TList):
    def __len__(self):
        raise ValueError('no length today')
_r_os.listdir = lambda path: track(
    Unmeasurable([track(TStr('alpha.xml'), 'entry')]), 'listing')
'''
THOUSAND = '''
class Thousand(TList):
    def __len__(self):
        return 1000
_r_os.listdir = lambda path: track(
    Thousand([track(TStr('alpha.xml'), 'entry')]), 'listing')
def refusing(n):
    raise ValueError('no range today')
_r_builtins.range = refusing
'''
REFUSING_POSITIONS = '''
class Refusing(object):
    def __iter__(self):
        return self
    def next(self):
        raise LookupError('no next position')
    __next__ = next
_r_builtins.range = lambda n: track(Refusing(), 'positions')
'''
UNINDEXABLE = '''
class Unindexable(TList):
    def __getitem__(self, index):
        raise KeyError('no item %r' % (index,))
_r_os.listdir = lambda path: track(
    Unindexable([track(TStr('alpha.xml'), 'entry')]), 'listing')
'''
SPLIT_INTO = '''
_r_os.path.splitext = lambda path: track(
    TTuple([track(TStr(p), 'base') for p in %r]), 'split')
'''
SPLIT_ITERATOR = '''
class Parts(object):
    def __init__(self):
        self.items = [track(TStr(p), 'base') for p in ('alpha', '.xml', '')]
    def __iter__(self):
        return self
    def next(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)
    __next__ = next
_r_os.path.splitext = lambda path: track(Parts(), 'split')
'''
UNWRITABLE = '''
class Unwritable(TTree):
    def write(self, *args, **kwargs):
        raise IOError(28, 'No space left on device')
TREE_CLASS[0] = Unwritable
'''
UNFORMATTABLE = '''
class Unformattable(TStr):
    def __format__(self, wanted):
        raise ValueError('no format for %r' % (wanted,))
_r_os.path.splitext = lambda path: track(TTuple((
    track(Unformattable('alpha'), 'base'), track(TStr('.xml'), 'ext'))),
    'split')
'''

CASES = [
    Case(4, 'xml package without etree',
         "_r_sys.modules['xml'] = track(TModule('xml'), 'module')\n"),
    Case(5, 'xml.etree package without ElementTree',
         "_r_sys.modules['xml.etree'] = track(TModule('xml.etree'), "
         "'module')\n"),
    Case(7, 'no arguments', args=lambda work: []),
    Case(8, 'one argument', args=lambda work: in_out(work)[:1]),
    Case(11, 'output root below a regular file', work={'blocker': 'file'},
         args=lambda work: [os.path.join(work, 'in'),
                            os.path.join(work, 'blocker', 'out')]),
    Case(19, 'output root is a regular file', work={'out': 'file'}),
    Case(21, 'output Annotations is a dangling link',
         work={'out': {'JPEGImages': {}, 'Annotations': Symlink('nowhere')}}),
    Case(23, 'input root missing', layout=None),
    Case(24, 'length of the listing raises', UNMEASURABLE),
    Case(26, 'range raises (a fresh count bound)', THOUSAND),
    Case(26, 'positions iterator raises', REFUSING_POSITIONS),
    Case(27, 'listing item access raises', UNINDEXABLE),
    Case(27, 'split result of one item', SPLIT_INTO % (('alpha',),)),
    Case(27, 'split result of three items',
         SPLIT_INTO % (('alpha', '.xml', ''),)),
    Case(27, 'split result iterating three items', SPLIT_ITERATOR),
    Case(29, 'annotation missing',
         layout=dataset({'notes.txt': document('N')}, {'notes.jpg': 'N'})),
    Case(29, 'second annotation malformed',
         layout=dataset({'alpha.xml': document('A'),
                         'beta.xml': '<annotation><object><name>Cut'},
                        {'alpha.jpg': 'A', 'beta.jpg': 'B'})),
    Case(37, 'tree write raises', UNWRITABLE),
    Case(37, 'output annotation is a folder',
         work={'out': {'Annotations': {'alpha.xml': {}}}}),
    Case(41, 'second image missing',
         layout=dataset({'alpha.xml': document('A'),
                         'beta.xml': document('B')}, {'alpha.jpg': 'A'})),
    Case(43, 'base name refuses formatting', UNFORMATTABLE),
    Case(43, 'stream write raises', 'WRITE_FAILS[0] = True\n'),
]


# A child ended by a signal: a crash, or the time limit (a module looping
# over corrupted memory, say).  After two such cases a table stops early:
# the build is broken, and each further case could take the time limit.
KILLED = re.compile(r'\brc -\d+\b')


def check_cases(test, cases, check):
    """Runs ``check`` for every case; fails once with every problem."""
    problems = []
    killed = 0
    for case in cases:
        try:
            check(case)
            continue
        except AssertionError as error:
            problems.append('%r: %s' % (case, error))
        except Exception as error:
            # Such as a report the child could not finish writing.
            problems.append('%r: %s: %s' % (case, type(error).__name__, error))
        killed += bool(KILLED.search(problems[-1]))
        if killed == 2:
            problems.append('(stopped: two children ended by a signal)')
            break
    if problems:
        test.fail('%d of %d cases:\n\n%s' % (len(problems), len(cases),
                                             '\n\n'.join(problems)))


class FailureTemporariesTest(JobTestCase):
    """After a failure at any line no temporary of the statement is alive."""

    def test_only_what_the_namespace_binds_survives_a_failure(self):
        def check(case):
            setup = observe('tracked', more=case.setup)
            module, oracle, mtree, otree = self.run_both(
                case.layout, case.work, setup=setup, post=AFTER_FAILURE,
                args=case.args)
            # The oracle shows the case fails where it says, and meets every
            # expectation below.
            self.assertFalse(oracle.ok, 'the oracle did not fail')
            self.assertEqual(oracle.line, case.line, oracle)
            no_problems(self, oracle, 'the oracle run (the expectation)')
            assert_clean_exit(self, module)
            self.assertFalse(module.ok, 'the import did not fail')
            self.assertEqual((module.exc['type'], job_line(module)),
                             (oracle.exc['type'], case.line), module)
            no_problems(self, module, 'the module run')
            self.assertEqual(module.extra['calls'], oracle.extra['calls'])
            self.assertEqual(module.extra['observed'],
                             oracle.extra['observed'])
            self.assertEqual(module.extra['sys_held'],
                             oracle.extra['sys_held'],
                             'references of sys.argv and sys.modules entries')
            # Every fresh value still bound: the same holders as in the
            # oracle (there is no module copy after a failure), and no
            # reference but those of its holders.
            census = module.extra['census']
            self.assertEqual(census, oracle.extra['census'])
            for key, (count, holders) in sorted(census.items()):
                self.assertEqual(count, 1 + len(holders), key)
                self.assertIn('namespace', holders, key)
        check_cases(self, CASES, check)


# ---------------------------------------------------------------------------
# The process after a failed import

def run_uncaught(work, args, setup):
    """``setup`` then a bare ``import tarnwick``: (rc, stdout, stderr)."""
    code = ('extra = {}\nORACLE = %r\n' % harness.ORACLE + setup.rstrip()
            + '\nimport tarnwick\n')
    proc = subprocess.Popen([harness.PYTHON, '-c', code] + list(args),
                            cwd=work, env=harness.child_env(None),
                            stdin=open(os.devnull, 'rb'),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            close_fds=True)
    timer = threading.Timer(harness.TIMEOUT, proc.kill)
    timer.start()
    try:
        stdout, stderr = proc.communicate()
    finally:
        timer.cancel()
    return proc.returncode, stdout, stderr


def traceback_problems(stderr, line, exc_type):
    """How ``stderr`` differs from exactly one traceback of the failure."""
    lines = stderr.splitlines()
    if not lines or lines[0] != 'Traceback (most recent call last):':
        return ['no traceback first']
    problems = []
    entries = [n for n, text in enumerate(lines) if JOB_ENTRY.match(text)]
    if (len(entries) != 1
            or JOB_ENTRY.match(lines[entries[0]]).group(1) != str(line)):
        problems.append('not one job entry at line %d' % line)
    last = lines[-1].split(':')[0]
    if not (last == exc_type or last.endswith('.' + exc_type)):
        problems.append('last line %r is not the %s' % (last, exc_type))
    for text in lines[1:-1]:
        if not text.startswith('  '):
            problems.append('stray line %r' % text)
    return problems


class SurvivalTest(JobTestCase):
    """After any failed import the process goes on and exits cleanly."""

    def test_process_survives_a_failed_import(self):
        def check(case):
            setup = observe('tracked', more=case.setup)
            result, tree = self.run_alone(case.layout, case.work, setup=setup,
                                          post=SURVIVE, args=case.args)
            self.assertFalse(result.ok, 'the import did not fail')
            self.assertEqual(job_line(result), case.line, result)
            assert_clean_exit(self, result)
            self.assertTrue(result.extra.get('survived'), result)
            self.assertEqual(result.extra['read'], sorted(result.keys))
            self.assertTrue(set(['__name__', '__builtins__'])
                            <= set(result.extra['read']), result.extra['read'])
            # Uncaught: the interpreter prints the traceback, tears down
            # the half-built module with everything else, and exits with 1.
            for entry in os.listdir(self.work):
                if entry != 'in':
                    harness.remove(os.path.join(self.work, entry))
            if case.work:
                harness.build_tree(self.work, case.work)
            rc, stdout, stderr = run_uncaught(self.work, case.args(self.work),
                                              setup)
            self.assertEqual(rc, 1, 'rc %r, stderr:\n%s' % (rc, stderr))
            self.assertEqual(traceback_problems(stderr, case.line,
                                                result.exc['type']), [],
                             stderr)
        check_cases(self, CASES, check)


if __name__ == '__main__':
    unittest.main(verbosity=2)
