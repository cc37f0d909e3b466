#!/usr/bin/env python3
"""Tells what building tarnwick for this interpreter still needs, before a
build starts, and the packages that bring it.

    python3 tools/check_build_prerequisites.py           the pip route
    python3 tools/check_build_prerequisites.py --cmake   the CMake route
    python3.13 tools/...                                 for another interpreter

The pip route needs a 64-bit CPython 3.8 to 3.15 with its headers, CMake
3.20 or newer, a C++17 compiler, ninja or make, venv with pip, and, for the
offline form, scikit-build-core 0.12 or newer importable by the interpreter.
The CMake route needs the same but venv and the build backend, make, and
takes 2.7 as well.  Prints one line per need and exits 0 when nothing is
missing, 1 otherwise.  Standard library only; runs on 2.7 and 3.x.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def source_text(name, default):
    try:
        with open(os.path.join(SOURCE, name)) as f:
            return f.read()
    except (IOError, OSError):
        return default


def which(name):
    if hasattr(shutil, 'which'):
        return shutil.which(name)
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(folder or os.curdir, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def run(command):
    """(exit status, output) of command, or (None, reason) when it cannot start."""
    try:
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = p.communicate()[0].decode('utf-8', 'replace')
        return p.returncode, out
    except (IOError, OSError) as error:
        return None, str(error)


def version_tuple(text):
    return tuple(int(x) for x in re.findall(r'[0-9]+', text)[:3])


def family():
    """'debian' or 'fedora' from /etc/os-release, else None."""
    fields = {}
    try:
        with open('/etc/os-release') as f:
            for line in f:
                key, _, value = line.strip().partition('=')
                fields[key] = value.strip('"\'')
    except (IOError, OSError):
        return None
    ids = (fields.get('ID', '') + ' ' + fields.get('ID_LIKE', '')).split()
    if 'debian' in ids or 'ubuntu' in ids:
        return 'debian'
    if 'fedora' in ids:
        return 'fedora'
    return None


def system_python():
    """True when this interpreter is the distribution's, under /usr/bin."""
    return os.path.realpath(sys.executable).startswith('/usr/bin/')


def default_python3():
    """True when this interpreter is the distribution's default python3."""
    return (system_python() and os.path.exists('/usr/bin/python3')
            and os.path.realpath('/usr/bin/python3') == os.path.realpath(sys.executable))


def packages(need, fam):
    """The package bringing need on the family fam, or None."""
    short = '%d.%d' % sys.version_info[:2]
    if fam == 'debian':
        python = 'python3' if default_python3() else 'python' + short
        names = {'cmake': 'cmake', 'cxx': 'g++', 'make': 'make', 'ninja': 'ninja-build',
                 'headers': python + '-dev', 'venv': python + '-venv',
                 'backend': 'python3-scikit-build-core'}
    elif fam == 'fedora':
        python = 'python3' if default_python3() else 'python' + short
        names = {'cmake': 'cmake', 'cxx': 'gcc-c++', 'make': 'make', 'ninja': 'ninja-build',
                 'headers': python + '-devel', 'venv': python,
                 'backend': 'python3-scikit-build-core'}
    else:
        return None
    if need in ('headers', 'venv') and not system_python():
        return None
    if need == 'backend' and not default_python3():
        return None
    return names.get(need)


class Report(object):
    def __init__(self):
        self.missing = []

    def ok(self, what, detail):
        print('  ok       %s: %s' % (what, detail))

    def lack(self, need, what, detail):
        print('  MISSING  %s: %s' % (what, detail))
        self.missing.append(need)


def check_interpreter(report, cmake_route):
    versions = re.findall(r'^([0-9]+\.[0-9]+)$', source_text('cmake/python_versions.txt', '2.7\n'),
                          re.M)
    py3 = [v for v in versions if v.startswith('3.')] or ['3.8', '3.15']
    wanted = ('2.7 or ' if cmake_route else '') + '%s to %s' % (py3[0], py3[-1])
    short = '%d.%d' % sys.version_info[:2]
    impl = getattr(sys, 'implementation', None)
    name = impl.name if impl else 'cpython'
    bits = struct.calcsize('P') * 8
    version = '%d.%d.%d' % sys.version_info[:3]
    ok = (name == 'cpython' and bits == 64
          and (short in py3 or (cmake_route and short == '2.7')))
    text = '%s %s, %d-bit (%s)' % (name, version, bits, sys.executable)
    if ok:
        report.ok('interpreter', text)
    else:
        report.lack('interpreter', 'interpreter', '%s; need a 64-bit CPython %s' % (text, wanted))
    include = sysconfig.get_paths()['include']
    if os.path.isfile(os.path.join(include, 'Python.h')):
        report.ok('headers', os.path.join(include, 'Python.h'))
    else:
        report.lack('headers', 'headers', 'Python %s headers missing: no Python.h in %s'
                    % (version, include))
    return include


def check_cmake(report):
    text = source_text('CMakeLists.txt', '')
    m = re.search(r'cmake_minimum_required\s*\(\s*VERSION\s+([0-9.]+)', text)
    minimum = m.group(1) if m else '3.20'
    cmake = which('cmake')
    if not cmake:
        report.lack('cmake', 'CMake', 'need %s or newer, no cmake on PATH' % minimum)
        return
    rc, out = run([cmake, '--version'])
    found = re.search(r'version\s+([0-9][0-9.]*)', out or '')
    if rc != 0 or not found:
        report.lack('cmake', 'CMake', '%s does not run: %s' % (cmake, out.strip()))
    elif version_tuple(found.group(1)) < version_tuple(minimum):
        report.lack('cmake', 'CMake', '%s is %s, need %s or newer' % (cmake, found.group(1), minimum))
    else:
        report.ok('CMake', '%s (%s)' % (cmake, found.group(1)))


def check_compiler(report, include):
    names = [os.environ['CXX']] if os.environ.get('CXX') else ['c++', 'g++', 'clang++']
    found = [which(n) for n in names if which(n)]
    if not found:
        report.lack('cxx', 'C++17 compiler', 'none of %s on PATH' % ', '.join(names))
        return
    compiler = found[0]
    work = tempfile.mkdtemp(prefix='tarnwick-check-')
    try:
        source = os.path.join(work, 'check.cpp')
        with open(source, 'w') as f:
            if os.path.isfile(os.path.join(include, 'Python.h')):
                f.write('#include <Python.h>\n')
            f.write('#include <optional>\nint main() { std::optional<int> x(0); return *x; }\n')
        rc, out = run([compiler, '-std=c++17', '-fsyntax-only', '-I', include, source])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if rc == 0:
        report.ok('C++17 compiler', compiler)
    else:
        report.lack('cxx', 'C++17 compiler', '%s cannot compile C++17%s: %s' % (
            compiler, ' with Python.h' if os.path.isfile(os.path.join(include, 'Python.h')) else '',
            (out or '').strip().splitlines()[-1:] or ''))


def check_build_tool(report, cmake_route):
    tools = ['make'] if cmake_route else ['ninja', 'make']
    for tool in tools:
        path = which(tool)
        if path:
            report.ok('build tool', path)
            return
    report.lack('make' if cmake_route else 'ninja', 'build tool',
                'no %s on PATH' % ' or '.join(tools))


def check_venv(report):
    try:
        import venv  # noqa: F401
        import ensurepip
        ensurepip.version()
        report.ok('venv with pip', 'python -m venv can make an environment with pip')
    except Exception as error:
        report.lack('venv', 'venv with pip', 'python -m venv cannot make an environment with pip (%s)'
                    % error)


def check_backend(report):
    try:
        import scikit_build_core
        version = getattr(scikit_build_core, '__version__', '0')
    except ImportError:
        report.lack('backend', 'scikit-build-core',
                    'not importable by %s (the offline form needs it; with PyPI at hand, '
                    'pip fetches it)' % sys.executable)
        return
    if version_tuple(version) < (0, 12):
        report.lack('backend', 'scikit-build-core', 'version %s, need 0.12 or newer' % version)
    else:
        report.ok('scikit-build-core', version)


def main(argv):
    if any(a not in ('--cmake', '-h', '--help') for a in argv):
        sys.stderr.write('usage: %s [--cmake]\n' % os.path.basename(sys.argv[0]))
        return 2
    if '-h' in argv or '--help' in argv:
        print(__doc__.strip())
        return 0
    cmake_route = '--cmake' in argv
    print('Building tarnwick for %s, the %s route:' % (sys.executable, 'CMake' if cmake_route else 'pip'))
    report = Report()
    include = check_interpreter(report, cmake_route)
    check_cmake(report)
    check_compiler(report, include)
    check_build_tool(report, cmake_route)
    if not cmake_route:
        check_venv(report)
        check_backend(report)
    if not report.missing:
        print('Nothing missing.')
        return 0
    fam = family()
    names = [packages(need, fam) for need in report.missing]
    known = [n for n in names if n]
    if known:
        install = {'debian': 'sudo apt-get install', 'fedora': 'sudo dnf install'}[fam]
        print('Missing; to install: %s %s' % (install, ' '.join(sorted(set(known), key=known.index))))
    if len(known) < len(names):
        print('Missing; for the rest, see "Prerequisites" in README.md.')
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
