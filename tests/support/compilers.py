"""Compilers found on the machine, and the preload library that makes
Py_GetVersion answer a chosen version."""

import os
import shutil
import subprocess


def on_path(program):
    """Whether ``program`` (a path, or a name looked up on PATH) can be run."""
    return shutil.which(program) is not None


def first_compiler(candidates):
    """The first of ``candidates`` (None entries skipped) that can be run,
    or None."""
    return next((c for c in candidates if c and on_path(c)), None)


def compile_shim(folder, version):
    """Build a preload library whose Py_GetVersion returns ``version``."""
    source = os.path.join(folder, 'shim.c')
    library = os.path.join(folder, 'shim.so')
    with open(source, 'w') as handle:
        handle.write('#ifdef __cplusplus\nextern "C"\n#endif\n'
                     'const char *Py_GetVersion(void) { return "%s"; }\n'
                     % version)
    compiler = first_compiler([os.environ.get('CC'), 'cc', 'gcc', 'clang',
                               'c++', 'g++'])
    if compiler is None:
        raise AssertionError('no compiler (cc, gcc, clang, c++, g++) to build the '
                             'Py_GetVersion stand-in')
    subprocess.check_call([compiler, '-shared', '-fPIC', '-o', library,
                           source])
    return library
