"""What the environment says about the run: the children's interpreter, the
built module, and the limits on children.

TARNWICK_MODULE is the built module's file (its folder goes on the
children's path; TARNWICK_BUILD_DIR names the folder instead),
TARNWICK_PYTHON the children's interpreter, TARNWICK_PRELOAD libraries every
child preloads (the sanitizer runtime for a sanitized build).
"""

import os

from constants import HERE

PYTHON = os.environ.get('TARNWICK_PYTHON') or 'python2.7'
MODULE_FILE = os.environ.get('TARNWICK_MODULE')
if MODULE_FILE:
    BUILD_DIR = os.path.dirname(os.path.abspath(MODULE_FILE))
else:
    BUILD_DIR = os.path.abspath(os.environ.get('TARNWICK_BUILD_DIR')
                                or os.path.join(os.path.dirname(HERE), 'build'))
# Seconds a child may run (read at each start: a test file may lower it).
TIMEOUT = 180
# Libraries every child preloads first, such as the sanitizer runtime that a
# sanitized module needs in an interpreter built without it.
PRELOAD = os.environ.get('TARNWICK_PRELOAD', '')


def module_present():
    """Raise unless the built module is where the children will look."""
    if MODULE_FILE:
        if not os.path.isfile(MODULE_FILE):
            raise AssertionError('no module file %s (TARNWICK_MODULE)'
                                 % MODULE_FILE)
        return
    names = [n for n in os.listdir(BUILD_DIR) if n.startswith('tarnwick')
             and n.endswith('.so')] if os.path.isdir(BUILD_DIR) else []
    if not names:
        raise AssertionError('no tarnwick module in %s (set TARNWICK_MODULE)'
                             % BUILD_DIR)
