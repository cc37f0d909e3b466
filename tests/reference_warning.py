"""Issues sys.argv[1] as a RuntimeWarning at stack level 1 from C code that
the 3.x import machinery runs, as the module's version check does: the
interpreter places it in the machinery's innermost frame."""

import sys
import _warnings
import importlib._bootstrap

importlib._bootstrap._call_with_frames_removed(
    _warnings.warn, sys.argv[1], RuntimeWarning, 1)
