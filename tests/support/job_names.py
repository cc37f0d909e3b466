"""What the job is expected to leave behind on the children's interpreter:
the names it binds, the module's double-underscore names and references,
and its progress lines."""

import os

from .interpreter import CHILD_PY3, by_family

# Names the interpreter itself puts on a module that was imported; 3.x
# also gives every module a loader and an import record.
INTERPRETER_NAMES = frozenset(['__name__', '__doc__', '__package__', '__file__']
                              + by_family([], ['__loader__', '__spec__']))
# Names the job binds, in the order its statements bind them.
INTAKE_NAMES = ('os', 'sys', 'shutil', 'etree', 'ElementTree', 'in_dir',
                'out_dir', 'jpg_in_dir', 'xml_in_dir', 'jpg_out_dir',
                'xml_out_dir')
LIST_NAMES = ('names', 'num')
LOOP_NAMES = ('i', 'basename', 'ext', 'xml_in_file', 'tree', 'root', 'name',
              'xml_out_file', 'jpg_in_file', 'jpg_out_file')
FINAL_NAMES = frozenset(('__builtins__', '__test__') + INTAKE_NAMES + LIST_NAMES)


def names_upto(last):
    """The job names bound once the statement binding ``last`` ran."""
    order = INTAKE_NAMES + LIST_NAMES
    return frozenset(order[:order.index(last) + 1])


def expected_dunders(ok):
    """Double-underscore names of the module after success or failure (3.x
    gives every module object a loader, an import record and its file before
    the job runs; 2.7 its file only after success)."""
    names = set(['__name__', '__doc__', '__package__', '__builtins__'])
    if CHILD_PY3:
        names |= set(['__loader__', '__spec__', '__file__'])
    if ok:
        names |= set(['__file__', '__test__'])
    return names


def expected_extra_refs(ok):
    """References to the module object beyond the interpreter's module table
    (as the child reports them). On 2.7 the module's own one, after success
    and after a failure alike (it keeps a failed module, out of the module
    table, alive until the next import); on 3.x none, as for a module
    imported from source."""
    return by_family(1, 0)


def progress_line(position, total, basename):
    """The progress line as the driver reads it (see children.decoded),
    written out without str.format.

    ``basename`` is bytes or text (a file name, see os.fsdecode); 2.7 pads
    it by its bytes, 3.x by the characters its listing gives (one per byte
    that is not UTF-8).
    """
    name = basename if isinstance(basename, str) else os.fsdecode(basename)
    width = len(name) if CHILD_PY3 else len(os.fsencode(name))
    fill = ' ' * max(0, 20 - width)
    return '%d/%d %s%s lowercase\n' % (position, total, name, fill)
