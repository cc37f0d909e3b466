#!/usr/bin/env python3
"""Tells what building tarnwick for this interpreter still needs, before a
build starts, the packages of this distribution that bring it, and which
route to take.

    python3 tools/check_build_prerequisites.py           the pip route
    python3 tools/check_build_prerequisites.py --cmake   the CMake route
    python3.13 tools/...                                 for another interpreter

The pip route needs a 64-bit CPython 3.8 to 3.15 with its headers, CMake
3.20 or newer, a C++17 compiler, ninja or make, venv with pip, and, for the
offline form, scikit-build-core 0.12 or newer importable by the interpreter.
The CMake route needs the same but venv and the build backend, make, and
takes 2.7 as well.  Prints one line per need, then the advice: what is
missing, the one command that installs it (only packages the package lists
have, asked with apt-cache, no network), and the route to take: the CMake
route when the pip route needs something no package brings.  Without apt,
it names what is needed, not packages.  Exits 0 when nothing is missing for
the route asked, 1 otherwise.  Standard library only; runs on 2.7 and 3.x.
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
OS_RELEASE = '/etc/os-release'
APT_LISTS = '/var/lib/apt/lists'
BACKEND_MINIMUM = '0.12'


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


def run(command, env=None):
    """(exit status, output) of command, or (None, reason) when it cannot start."""
    try:
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        out = p.communicate()[0].decode('utf-8', 'replace')
        return p.returncode, out
    except (IOError, OSError) as error:
        return None, str(error)


def version_tuple(text):
    return tuple(int(x) for x in re.findall(r'[0-9]+', text)[:3])


def upstream_version(text):
    """The upstream part of a package version: no epoch, no revision."""
    text = text.split(':', 1)[-1]
    return re.split(r'[-~+]', text, maxsplit=1)[0]


def cmake_minimum():
    m = re.search(r'cmake_minimum_required\s*\(\s*VERSION\s+([0-9.]+)',
                  source_text('CMakeLists.txt', ''))
    return m.group(1) if m else '3.20'


def python3_versions():
    versions = re.findall(r'^([0-9]+\.[0-9]+)$', source_text('cmake/python_versions.txt', '2.7\n'),
                          re.M)
    return [v for v in versions if v.startswith('3.')] or ['3.8', '3.15']


def parse_os_release(text):
    """The fields of an os-release file's text (None: no file)."""
    fields = {}
    for line in (text or '').splitlines():
        key, _, value = line.strip().partition('=')
        if key and not key.startswith('#'):
            fields[key] = value.strip().strip('"\'')
    return fields


def distribution_name(fields):
    name = fields.get('PRETTY_NAME') or ' '.join(
        v for v in (fields.get('NAME'), fields.get('VERSION')) if v)
    return name or 'this system'


def system_python():
    """True when this interpreter is the distribution's, under /usr/bin."""
    return os.path.realpath(sys.executable).startswith('/usr/bin/')


def default_python3():
    """True when this interpreter is the distribution's default python3."""
    return (system_python() and os.path.exists('/usr/bin/python3')
            and os.path.realpath('/usr/bin/python3') == os.path.realpath(sys.executable))


def python_facts():
    """What the advice needs to know of this interpreter and of the source tree."""
    return {'executable': sys.executable, 'version': '%d.%d' % sys.version_info[:2],
            'system': system_python(), 'default': default_python3(),
            'cmake_minimum': cmake_minimum(), 'python3': python3_versions()}


# --- the packages -------------------------------------------------------------

def candidate_packages(facts):
    """need -> the Debian-family package that would bring it, for the
    interpreter of facts; a need no package can bring is left out (another
    interpreter's headers, venv and backend are not the distribution's)."""
    python = 'python3' if facts['default'] else 'python' + facts['version']
    names = {'cmake': 'cmake', 'cxx': 'g++', 'make': 'make', 'ninja': 'ninja-build'}
    if facts['system']:
        names['headers'] = python + '-dev'
        names['venv'] = python + '-venv'
        if facts['version'].startswith('3.'):
            # Pure Python, in the folder every python3.X of the distribution reads.
            names['backend'] = 'python3-scikit-build-core'
    return names


def apt_package_lists(names):
    """{package: candidate version} for those of names apt's package lists
    (or the installed packages) have; None when there is no apt-cache."""
    apt_cache = which('apt-cache')
    if not apt_cache:
        return None
    env = dict(os.environ, LC_ALL='C', LANG='C')
    rc, out = run([apt_cache, 'policy'] + sorted(set(names)), env)
    if rc is None:
        return None
    found = {}
    for m in re.finditer(r'^(\S+):\n(?:[ \t]+.*\n)*?[ \t]+Candidate:[ \t]*(\S+)', out + '\n', re.M):
        if m.group(2) != '(none)':
            found[m.group(1).split(':')[0]] = m.group(2)
    return found


def apt_lists_fetched():
    try:
        return any('Packages' in n for n in os.listdir(APT_LISTS))
    except (IOError, OSError):
        return False


# --- the advice ---------------------------------------------------------------

def need_text(need, facts, route):
    py3 = facts['python3']
    return {
        'interpreter': 'a 64-bit CPython %s%s to %s' % ('2.7 or ' if route == 'cmake' else '',
                                                        py3[0], py3[-1]),
        'headers': 'the Python %s headers' % facts['version'],
        'cmake': 'CMake %s or newer' % facts['cmake_minimum'],
        'cxx': 'a C++17 compiler',
        'make': 'make',
        'build tool': 'ninja or make',
        'venv': 'venv with pip for Python %s' % facts['version'],
        'backend': 'scikit-build-core %s or newer' % BACKEND_MINIMUM,
    }[need]


def route_needs(route, missing, facts):
    """The needs of route that missing holds, in the order checked."""
    if route == 'cmake':
        if 'interpreter' in missing:
            return ['interpreter']
        order = ['headers', 'cmake', 'cxx', 'make']
    else:
        if 'interpreter' in missing or not facts['version'].startswith('3.'):
            return ['interpreter']
        order = ['headers', 'cmake', 'cxx', 'build tool', 'venv', 'backend']
    found = set(missing)
    if 'make' in found and 'ninja' in found:
        found.add('build tool')
    return [n for n in order if n in found]


def packaged(need, facts, lists):
    """The package of the lists that brings need, or None."""
    names = candidate_packages(facts)
    if need == 'build tool':
        choices = [names['ninja'], names['make']]
    elif need in names:
        choices = [names[need]]
    else:
        return None
    minimum = {'cmake': facts['cmake_minimum'], 'backend': BACKEND_MINIMUM}.get(need)
    for name in choices:
        if name in lists and (minimum is None or version_tuple(upstream_version(lists[name]))
                              >= version_tuple(minimum)):
            return name
    return None


def why_no_package(need, facts, lists):
    names = candidate_packages(facts)
    if need == 'interpreter':
        return 'run this check with one'
    if need in ('headers', 'venv', 'backend') and need not in names:
        return '%s is not the distribution\'s interpreter' % facts['executable']
    name = names.get(need)
    if name in lists:
        return 'only %s %s' % (name, upstream_version(lists[name]))
    return 'no package of it'


def cmake_commands(facts):
    if facts['version'].startswith('2.'):
        return ('cmake -S . -B build && cmake --build build -j'
                ' && cmake --install build --prefix "$HOME/.local"')
    build = 'build-' + facts['version']
    return ('cmake -S . -B %s -DTARNWICK_PYTHON=%s && cmake --build %s -j'
            ' && cmake --install %s --prefix "$HOME/.local"'
            % (build, facts['executable'], build, build))


def pip_commands(facts):
    return ('%s -m venv --system-site-packages venv'
            ' && venv/bin/pip install --no-build-isolation --no-index .' % facts['executable'])


def advice(route, missing, os_release, lists, facts):
    """(route taken, advice lines) for the route asked ('pip' or 'cmake'),
    the needs missing, the text of /etc/os-release (None: none), the
    package lists ({package: candidate version}, None: no apt) and facts
    (python_facts, with 'lists_fetched' when the lists were read)."""
    where = distribution_name(parse_os_release(os_release))
    lists_known = lists is not None
    lists = lists or {}
    lines = []
    taken = route
    if route == 'pip' and 'interpreter' not in missing:
        blocked = [n for n in route_needs('pip', missing, facts)
                   if n in ('interpreter', 'venv', 'backend')
                   and not (lists_known and packaged(n, facts, lists))]
        if blocked:
            taken = 'cmake'
            if blocked == ['interpreter']:
                lines.append('pip: needs %s; this is %s' % (need_text('interpreter', facts, 'pip'),
                                                            facts['version']))
            elif lists_known:
                lines.append('pip: not available on %s without %s' % (where, ', '.join(
                    '%s (%s)' % (need_text(n, facts, 'pip'), why_no_package(n, facts, lists))
                    for n in blocked)))
            else:
                lines.append('pip: needs %s, which this check cannot look up without apt;'
                             ' installed, it makes the pip route possible'
                             % ' and '.join(need_text(n, facts, 'pip') for n in blocked))
    needs = route_needs(taken, missing, facts)
    lines.append('missing%s: %s' % (' for the CMake route' if taken != route else '',
                                    ', '.join(need_text(n, facts, taken) for n in needs)
                                    or 'nothing'))
    if lists_known:
        install = []
        for n in needs:
            name = packaged(n, facts, lists)
            if name and name not in install:
                install.append(name)
        if install:
            lines.append('install: sudo apt-get install %s' % ' '.join(install))
        rest = [n for n in needs if not packaged(n, facts, lists)]
        if rest:
            lines.append('no package: %s' % '; '.join(
                '%s (%s)' % (need_text(n, facts, taken), why_no_package(n, facts, lists))
                for n in rest))
            if not facts.get('lists_fetched', True):
                lines.append('the package lists were never fetched: run sudo apt-get update,'
                             ' then this check again')
    elif needs:
        lines.append('install: with the package manager of %s (no apt here: this check names'
                     ' no packages)' % where)
    if 'interpreter' in needs:
        lines.append('route: none for %s' % facts['executable'])
    elif taken == 'cmake':
        lines.append('route: CMake: %s' % cmake_commands(facts))
    else:
        lines.append('route: pip: %s' % pip_commands(facts))
    return taken, lines


# --- the checks ---------------------------------------------------------------

class Report(object):
    """The lines of the route asked, and every need found missing."""

    def __init__(self):
        self.missing = []

    def ok(self, what, detail, shown=True):
        if shown:
            print('  ok       %s: %s' % (what, detail))

    def lack(self, need, what, detail, shown=True):
        if shown:
            print('  MISSING  %s: %s' % (what, detail))
        self.missing.append(need)


def check_interpreter(report, cmake_route, facts):
    py3 = facts['python3']
    wanted = ('2.7 or ' if cmake_route else '') + '%s to %s' % (py3[0], py3[-1])
    short = facts['version']
    impl = getattr(sys, 'implementation', None)
    name = impl.name if impl else 'cpython'
    bits = struct.calcsize('P') * 8
    version = '%d.%d.%d' % sys.version_info[:3]
    usable = name == 'cpython' and bits == 64 and (short in py3 or short == '2.7')
    text = '%s %s, %d-bit (%s)' % (name, version, bits, sys.executable)
    if not usable:
        report.lack('interpreter', 'interpreter', '%s; need a 64-bit CPython %s' % (text, wanted))
    elif short == '2.7' and not cmake_route:
        # The CMake route takes it: the advice turns to it.
        report.lack('pip interpreter', 'interpreter', '%s; pip needs a 64-bit CPython %s'
                    % (text, wanted))
    else:
        report.ok('interpreter', text)
    include = sysconfig.get_paths()['include']
    if os.path.isfile(os.path.join(include, 'Python.h')):
        report.ok('headers', os.path.join(include, 'Python.h'))
    else:
        report.lack('headers', 'headers', 'Python %s headers missing: no Python.h in %s'
                    % (version, include))
    return include


def check_cmake(report, minimum):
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
    """Both tools are looked for: the CMake route, the pip route's way out,
    needs make."""
    tools = ['make'] if cmake_route else ['ninja', 'make']
    paths = dict((tool, which(tool)) for tool in ('ninja', 'make'))
    shown = [paths[t] for t in tools if paths[t]]
    if shown:
        report.ok('build tool', shown[0])
    for tool in ('ninja', 'make'):
        if not paths[tool]:
            report.lack(tool, 'build tool', 'no %s on PATH' % ' or '.join(tools),
                        shown=not shown and tool == tools[0])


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
    if version_tuple(version) < version_tuple(BACKEND_MINIMUM):
        report.lack('backend', 'scikit-build-core', 'version %s, need %s or newer'
                    % (version, BACKEND_MINIMUM))
    else:
        report.ok('scikit-build-core', version)


def read_os_release():
    try:
        with open(OS_RELEASE) as f:
            return f.read()
    except (IOError, OSError):
        return None


def main(argv):
    if any(a not in ('--cmake', '-h', '--help') for a in argv):
        sys.stderr.write('usage: %s [--cmake]\n' % os.path.basename(sys.argv[0]))
        return 2
    if '-h' in argv or '--help' in argv:
        print(__doc__.strip())
        return 0
    cmake_route = '--cmake' in argv
    route = 'cmake' if cmake_route else 'pip'
    print('Building tarnwick for %s, the %s route:' % (sys.executable, 'CMake' if cmake_route else 'pip'))
    facts = python_facts()
    report = Report()
    include = check_interpreter(report, cmake_route, facts)
    check_cmake(report, facts['cmake_minimum'])
    check_compiler(report, include)
    check_build_tool(report, cmake_route)
    if not cmake_route and facts['version'].startswith('3.'):
        check_venv(report)
        check_backend(report)
    asked = route_needs(route, report.missing, facts)
    os_release = read_os_release()
    lists = None
    if asked:
        lists = apt_package_lists(candidate_packages(facts).values())
        facts['lists_fetched'] = apt_lists_fetched()
    taken, lines = advice(route, report.missing, os_release, lists, facts)
    if not asked:
        print('Nothing missing.')
    else:
        print('Advice for %s:' % distribution_name(parse_os_release(os_release)))
    for line in lines:
        if asked or line.startswith('route:'):
            print('  ' + line)
    return 1 if asked else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
