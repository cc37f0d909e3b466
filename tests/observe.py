"""Child side of the reference tests: observable objects, checks at each
call of the job, and the census after the import.

A setup calls start(mode) before the import; the post code calls
after_import(ns) (or read_everything(ns)) with the job's namespace.
"""

import gc as _r_gc, os as _r_os, shutil as _r_shutil, sys as _r_sys
import types as _r_types, weakref as _r_weakref
# On 3.x, ElementTree's elements are of its Python class (as on 2.7), whose
# ``iter`` can be watched, not of its accelerator's type.
if _r_sys.version_info[0] >= 3 and 'xml.etree.ElementTree' not in _r_sys.modules:
    _r_sys.modules['_elementtree'] = None
from xml.etree import ElementTree as _r_et
try:
    import __builtin__ as _r_builtins
except ImportError:
    import builtins as _r_builtins

import child_support

PY3 = _r_sys.version_info[0] >= 3
# Set by start(): the mode, and whether calls check what is alive.
MODE = ['none']
PLAIN = TRACKED = False
STRICT = [True]
EXTRA = {}      # the child's report (child_support.EXTRA), from start()
PROBLEMS = []
CALLS = {}
KINDS = {}      # serial -> kind of every observable object made
CREATED = {}    # kind -> serials, in the order the objects were made
LIVE = {}       # tracked: serial -> kind, while the object lives
WEAK = {}       # tracked: serial -> weak reference
HELD = {}       # plain: serial -> the object, held by the test
IDS = {}        # plain: id of a held object -> serial
LINES = []      # progress lines written to the stream, held by the test
STATE = {'entry': -1, 'name': None}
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
    return child_support.called_by_job(2)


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
        # local, and the argument where this interpreter counts it), its
        # root by the tree and the namespace.
        for serial in latest('tree'):
            tree = object_of(serial)
            if tree is None:
                continue
            count = _r_refs(tree) - (1 if PLAIN else 0)
            if count != 2 + ARGUMENT_OF_A_LOCAL:
                problem('%s: the tree has %d references, expected %d'
                        % (where, count, 2 + ARGUMENT_OF_A_LOCAL))
            root = tree.getroot()
            tree = None
            if root is not None and _r_refs(root) != 3 + ARGUMENT_OF_A_LOCAL:
                problem('%s: the root has %d references, expected %d'
                        % (where, _r_refs(root), 3 + ARGUMENT_OF_A_LOCAL))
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
        # 3.x's text stream holds what it was given until it writes it out.
        self.inner.flush()

    def flush(self):
        # (As the interpreter's own stream: nothing to flush once closed.)
        if not self.inner.closed:
            self.inner.flush()

    def close(self):
        self.inner.close()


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

def positions(*args):
    # Library code calls range too, with any arguments (3.15's ElementTree).
    if len(args) != 1 or not by_job():
        return _r_range(*args)
    n = args[0]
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
        # (3.x's accelerated parser has no attributes to empty.)
        if hasattr(parser, '__dict__'):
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

def start(mode, strict=True):
    """Put the observation layer in place: ``mode`` 'tracked', 'plain' or
    'none' (only the census after the import); ``strict``: every call of
    the job checks what is still alive."""
    global PLAIN, TRACKED, EXTRA
    EXTRA = child_support.EXTRA
    MODE[0] = mode
    PLAIN, TRACKED = mode == 'plain', mode == 'tracked'
    STRICT[0] = strict
    EXTRA['problems'] = PROBLEMS
    EXTRA['calls'] = CALLS
    if mode != 'none':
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


# -- after the import ------------------------------------------------------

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


def _dunder(key):
    return isinstance(key, str) and key.startswith('__')


def label(holder, value, space):
    if holder is space:
        return 'namespace'
    # The interpreter's copy of the module's dictionary, made when the
    # initialisation returned: on 3.x before the import system adds its own
    # names to the module.
    # (with None for its loader and import record then).
    if (type(holder) is dict and holder is not space
            and all(_dunder(k) or (k in space and holder[k] is space[k])
                    for k in holder)
            and all(k in holder for k in space if not k.startswith('__'))):
        return 'module copy'
    if holder is _r_sys.argv:
        return 'sys.argv'
    if holder is HELD:
        return 'test'
    tree = space.get('tree')
    if isinstance(tree, _r_et.ElementTree):
        # (3.13 keeps an object's attributes inline: the object itself
        # refers to them.)
        if holder is tree or holder is getattr(tree, '__dict__', None):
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


def _argument_of_a_local():
    """1 where sys.getrefcount(x) of a local x counts the reference its
    argument holds, 0 where the interpreter lends the local's (3.14 on)."""
    probe = object()
    return _r_refs(probe) - 1


ARGUMENT_OF_A_LOCAL = _argument_of_a_local()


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


def after_import(space, keys=None):
    """The census after the import: ``space`` is the job's namespace."""
    if space is None:
        problem('no namespace after the import')
        return
    check_alive(space, 'after the import')
    if keys is None:
        keys = fresh_names(space)
    EXTRA['census'] = census(space, [k for k in keys if k in space])
    EXTRA['observed'] = dict((k, len(v)) for k, v in CREATED.items())
    # What sys holds and the job reads: no reference of the job's left.
    held = [_r_sys.modules.get(k) for k in ('xml', 'xml.etree', 'shutil')]
    EXTRA['sys_held'] = [_r_refs(_r_sys.argv)] + [
        None if m is None else _r_refs(m) - 1 for m in held]
    del held[:]


def read_everything(space):
    """Reads every attribute of the (half-built) module, and its repr."""
    _r_gc.collect()
    module = _r_sys.modules.get('tarnwick')
    keys = sorted(space)
    for key in keys:
        value = getattr(module, key) if module is not None else space[key]
        repr(value)
    EXTRA['read'] = keys
    repr(module)


def churn():
    """Lets go of what is unreachable, churns memory and collects again."""
    _r_gc.collect()
    made = [[str(k) * 3, (k, str(k))] for k in _r_range(200000)]
    del made
    _r_gc.collect()


def survive(case):
    """Post of the survival cases, in the case namespace ``case``: read
    everything, let go of the module and its namespace, collect, churn
    memory; the child then exits normally."""
    read_everything(case['ns'])
    _r_sys.modules.pop('tarnwick', None)
    case['mod'] = case['ns'] = None
    churn()
    child_support.EXTRA['survived'] = True


class _ExitWatch(_r_weakref.ref):
    pass


def watch_exit(case):
    """After the import: a weak reference to each of the job's last document
    objects (in the case namespace ``case``'s ``ns``), kept by `sys` (whose
    dictionary the exit clears late) together with ``case`` itself, so that
    the case's ``mod`` and ``ns`` stay held until then; the callback notes
    in exit.log whether the standard modules still work when the object
    goes."""
    log = _r_os.open('exit.log', _r_os.O_WRONLY | _r_os.O_CREAT | _r_os.O_TRUNC,
                     420)

    # Only its defaults: at the exit, 2.7 sets this module's names to None.
    def gone(ref, os=_r_os, log=log, Exception=Exception):
        try:
            os.path.join('a', 'b')
            note = 'modules working'
        except Exception:
            note = 'modules cleared'
        os.write(log, ('%s gone, %s\n' % (ref.key, note)).encode('ascii'))
    _r_sys.exit_watch = [case]
    for key in ('tree', 'root'):
        _r_sys.exit_watch.append(_ExitWatch(case['ns'][key], gone))
        _r_sys.exit_watch[-1].key = key
