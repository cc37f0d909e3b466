# The room the job's recursive calls have before the recursion limit, for
# --check.  The job's walk over its names (2.7) and its write of the tree
# take a level for each level of elements, so whether a deep annotation
# stops the job depends on how deep the job's statements already are: the
# check makes those calls with the room they have in a serial run, to the
# frame.
#
# The interpreter counts one number against the limit (3.12+: Python
# frames, C calls apart): a frame is one, and some calls made by C code one
# more.  Both are measured here by that count itself, as the room below a
# frame (room_below), never by counting frames.

import sys

# The module StandIn serves: a name no module has.
STAND_IN = '_tarnwick_check_stand_in'

# The levels by which the job's statements run above the stand-in's body.
# 3.x: an extension's execution step runs where importlib's own loaders run
# a module's code, less the frame of that code.  2.7: the import calls an
# extension's init function directly, but a loader's load_module through
# a bound method called from C (a level for the method, one for its
# function), then its frame, then the body's frame.
STAND_IN_LEVELS = 1 if sys.version_info[0] >= 3 else 4


def room_below():
    """How many frames the caller can still have below it."""
    return deeper(2)


def deeper(levels):
    try:
        return deeper(levels + 1)
    except RuntimeError:
        # RecursionError on 3.x: this frame is the last that fitted.
        return levels


class StandIn(object):
    """A finder and loader of the one module STAND_IN, whose body measures
    its room.  Imported as the serial run imports the job, from the same
    depth, it finds the room of the job's statements in a serial run
    (room, after the import), as the import machinery of this interpreter
    has them.  In use (with) it is first on sys.meta_path; afterwards the
    module is gone again."""

    def __init__(self):
        self.room = None
        self.code = compile('import ' + STAND_IN, '<string>', 'exec', 0, True)
        self.body = compile('room = room_below()', STAND_IN, 'exec', 0, True)

    def __enter__(self):
        sys.meta_path.insert(0, self)
        return self

    def __exit__(self, kind, value, tb):
        sys.meta_path.remove(self)
        sys.modules.pop(STAND_IN, None)

    def eager(self, previous):
        """The lazy-imports filter (3.15) that keeps this import eager."""
        def lazy(importer, name, fromlist):
            if name == STAND_IN:
                return False
            return previous is None or previous(importer, name, fromlist)
        return lazy

    def prepared(self, module):
        """The namespace the body runs in."""
        namespace = module.__dict__
        namespace['room_below'] = room_below
        return namespace

    def measured(self, namespace):
        self.room = namespace['room'] + STAND_IN_LEVELS

    # 3.x: importlib asks for a spec, then runs the module through the
    # helper its own loaders run a module's code through, the extension
    # loader's execution step included.
    def find_spec(self, name, path=None, target=None):
        if name != STAND_IN:
            return None
        from importlib.machinery import ModuleSpec
        return ModuleSpec(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        import builtins
        from importlib import _bootstrap
        namespace = self.prepared(module)
        # exec by name is a statement to 2.7's parser.
        _bootstrap._call_with_frames_removed(vars(builtins)['exec'], self.body, namespace)
        self.measured(namespace)

    # 2.7: the import asks for a loader, then calls its load_module.
    def find_module(self, name, path=None):
        return self if name == STAND_IN else None

    def load_module(self, name):
        import types
        module = sys.modules.setdefault(name, types.ModuleType(name))
        module.__loader__ = self
        namespace = self.prepared(module)
        exec(self.body, namespace)
        self.measured(namespace)
        return module
