"""Post code of the release test: lets the imported module go and reports
how many references each object its state held lost with it.

``check(space)`` is called after the import with the child's case
namespace ``space``; it
takes every object the module reports to the cycle collector (its
dictionary and, on 3.x, everything its state holds), drops every other
reference to the module, collects, and writes into ``extra['release']``
whether the module went and each mortal object whose loss differs from the
number of times the module reported it; for the module's dictionary, both
figures (``extra['namespace']``).
"""

import gc
import sys
import weakref

# Objects whose count never changes (3.12 and later).
IMMORTAL = 2 ** 29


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
