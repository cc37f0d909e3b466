"""Programs that embed the children's interpreter: where its library is,
building a host against it, and the interpreter a Py_GetVersion stand-in
takes effect in."""

import atexit
import json
import os
import shutil
import subprocess
import tempfile

from constants import HERE

from . import environment
from .children import child_failure, decoded, run_child
from .compilers import first_compiler
from .interpreter import probe_command


def library_info():
    """What the children's interpreter says about its library, for host
    programs (interpreter_probes.library_info, which the unit test's
    CMake reads too)."""
    rc, stdout, stderr = run_child(probe_command('library_info', '-E'), HERE)
    if rc != 0:
        raise AssertionError(child_failure('the library query', rc, stdout,
                                           stderr))
    return json.loads(stdout)


def shared_library(info):
    """The children's interpreter's shared library, or None when it has
    only the static archive."""
    shared = os.path.join(info['libdir'], info['ldlibrary'])
    if info['ldlibrary'].endswith('.so') and os.path.isfile(shared):
        return shared
    return None


def build_host(source, folder):
    """A program embedding the children's interpreter (``source``, built in
    ``folder``): against its shared library where it has one, else the
    static archive, its symbols exported for the modules it loads."""
    info = library_info()
    compiler = first_compiler([os.environ.get('CXX'), 'c++', 'g++', 'clang++'])
    if compiler is None:
        raise AssertionError('no C++ compiler (c++, g++, clang++) for the host')
    host = os.path.join(folder, os.path.splitext(os.path.basename(source))[0])
    command = [compiler, '-std=c++17', '-Wall', '-Wextra', '-Wno-register',
               '-I' + info['include'],
               '-DTARNWICK_HOST_HOME="%s"' % info['prefix'], source, '-o', host]
    if shared_library(info):
        name = info['ldlibrary'][len('lib'):-len('.so')]
        command += ['-L' + info['libdir'], '-l' + name,
                    '-Wl,-rpath,' + info['libdir']]
    else:
        # The archive needs the system libraries it was built against.
        command += ([os.path.join(info['libpl'], info['library'])]
                    + info['linkforshared'].split() + ['-lpthread', '-lutil'])
    command += info['libs'].split() + info['syslibs'].split()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    output = decoded(proc.communicate()[0])
    if proc.returncode != 0:
        raise AssertionError('building the host failed:\n%s\n%s'
                             % (' '.join(command), output))
    return host


_SHIM_HOSTS = {}


def shim_interpreter(shim, version, folder):
    """The command of an interpreter in which the preloaded ``shim`` (a
    Py_GetVersion answering ``version``) takes effect: the children's own,
    or, where its executable holds the interpreter library itself (so that
    its own Py_GetVersion wins over a preloaded one), the embedding host
    built against the shared library, run as the interpreter. None when
    neither can be had."""
    # The function as a module's call finds it: through the process's global
    # symbol lookup, where a preloaded library comes before every library
    # but none before the executable itself.
    candidates = [[environment.PYTHON]]
    info = library_info()
    if shared_library(info):
        if 'host' not in _SHIM_HOSTS:
            folder_of_host = tempfile.mkdtemp(prefix='tarnwick-host-')
            atexit.register(shutil.rmtree, folder_of_host, True)
            _SHIM_HOSTS['host'] = build_host(os.path.join(HERE, 'embed_host.cpp'),
                                             folder_of_host)
        candidates.append([_SHIM_HOSTS['host'], '--python'])
    for command in candidates:
        rc, stdout, stderr = run_child(probe_command('py_get_version',
                                                     interpreter=command), folder,
                                       {'LD_PRELOAD': shim})
        if rc == 0 and stdout == version:
            return command
    return None
