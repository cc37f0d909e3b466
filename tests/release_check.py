"""Post code of the release test: lets the imported module go and reports
how many references each object its state held lost with it.

``check(space)`` is called after the import with the child's case
namespace ``space``; it
takes every object the module reports to the cycle collector (its
dictionary and, on 3.x, everything its state holds), drops every other
reference to the module, collects, and writes into ``extra['release']``
whether the module went and each mortal object whose loss differs from the
number of times the module reported it; for the module's dictionary, both
figures (``extra['namespace']``).  Objects that a 3.x module's state holds by
design (the runtime-settings module, the built-in module and its ``range``)
are also counted apart from what the module reports (``extra['known']``:
name, references reported, references lost), so that a reference the module
neither reports nor releases shows.
"""

import gc
import sys
import weakref

from constants import SETTINGS

# Objects whose count never changes (3.12 and later).
IMMORTAL = 2 ** 29


def known_objects():
    """(name, object) of what the module's state holds by design."""
    builtins = sys.modules['builtins' if sys.version_info[0] >= 3 else '__builtin__']
    return [('settings module', sys.modules[SETTINGS]), ('built-in module', builtins),
            ('range', builtins.range)]


def check(space):
    extra = space['extra']
    # Garbage of earlier work (the import system's cycles) goes first.
    gc.collect()
    module = space.pop('mod')
    space.pop('ns', None)
    namespace = vars(module)
    held = gc.get_referents(module)
    counts = {}
    for obj in held:
        counts[id(obj)] = counts.get(id(obj), 0) + 1
    known = known_objects() if SETTINGS in sys.modules else []
    known_before = [sys.getrefcount(obj) for _, obj in known]
    keep = dict((id(obj), obj) for obj in held)
    del held
    before = dict((key, sys.getrefcount(obj)) for key, obj in keep.items())
    gone = weakref.ref(module)
    sys.modules.pop('tarnwick', None)
    # The import statement's name, and the script's module as the child
    # made it.
    for name in ('tarnwick', '_oracle'):
        vars(sys.modules['__main__']).pop(name, None)
    del module
    gc.collect()
    wrong = []
    for key, obj in keep.items():
        # (The small integers' counts move with any arithmetic meanwhile.)
        if before[key] >= IMMORTAL or type(obj) is int:
            continue
        lost = before[key] - sys.getrefcount(obj)
        if key == id(namespace):
            # Others may let go of it too, the child's own helpers among
            # them: the test compares the module's loss with the script's.
            extra['namespace'] = [counts[key], lost]
        elif lost != counts[key]:
            wrong.append([type(obj).__name__, repr(obj)[:60], counts[key], lost])
    extra['release'] = {'module gone': gone() is None, 'held': len(keep),
                        'wrong': sorted(wrong)}
    extra['known'] = [[name, counts.get(id(obj), 0), was - sys.getrefcount(obj)]
                      for (name, obj), was in zip(known, known_before)
                      if was < IMMORTAL]
