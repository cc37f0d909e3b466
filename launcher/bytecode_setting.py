# The first statements of the joined script (cmake/join_launcher.py puts
# this module first, before any other import): --check imports the
# launcher's modules and the check's with no bytecode cache written, so
# that it writes none anywhere (not under PYTHONPYCACHEPREFIX, not beside a
# standard module that has none yet).  A run keeps the interpreter's own
# setting (-B, PYTHONDONTWRITEBYTECODE) throughout, so its job writes what
# `python -c 'import tarnwick'` writes.  It imports nothing but sys, which
# is built in.

import sys


def asks_for_check(args):
    """Whether the command line args has --check among its options (before
    "--"), as options.parse() reads it."""
    for arg in args:
        if arg == '--':
            return False
        if arg == '--check':
            return True
    return False


if asks_for_check(sys.argv[1:]):
    sys.dont_write_bytecode = True
