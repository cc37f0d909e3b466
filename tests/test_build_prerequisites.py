"""tools/check_build_prerequisites.py of the source tree TARNWICK_SOURCE_DIR,
run by TARNWICK_PYTHON (2.7 or 3.x: the check runs on both):

  1. its advice for a table of machines, each given as the text of its
     /etc/os-release, the packages its package lists have (or no apt at
     all), the interpreter and the needs found missing, handed to the
     check's advice function in a child: the lines and the route taken;
  2. its run on this machine, by TARNWICK_PYTHON and by the distribution's
     python3, with and without their site folders (without, the backend is
     not importable: the case of a system that lacks it), for both routes:
     every package it names is one `apt-cache show` knows, at the version
     needed, and where the backend is missing and no package brings it, the
     route is CMake.
"""

import json
import os
import re
import shutil
import subprocess
import unittest

from support import environment
from support.children import run_child
from support.folder_case import FolderTestCase, main

SOURCE = os.path.abspath(os.environ.get('TARNWICK_SOURCE_DIR')
                         or os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
CHECK = os.path.join(SOURCE, 'tools', 'check_build_prerequisites.py')
PYTHON = environment.PYTHON

# Prints the check's (route, lines) for the row given as JSON.
ADVICE = r'''import json, sys
sys.path.insert(0, sys.argv[1])
from check_build_prerequisites import advice
row = json.loads(sys.argv[2])
print(json.dumps(advice(row["route"], row["missing"], row["os_release"], row["lists"],
                        row["facts"])))
'''

BOOKWORM = ('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\n'
            'VERSION_ID="12"\nVERSION="12 (bookworm)"\nVERSION_CODENAME=bookworm\nID=debian\n')
SID = 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nNAME="Debian GNU/Linux"\nID=debian\n'
FOCAL = ('NAME="Ubuntu"\nVERSION="20.04.6 LTS (Focal Fossa)"\nID=ubuntu\nID_LIKE=debian\n'
         'PRETTY_NAME="Ubuntu 20.04.6 LTS"\n')
FEDORA = 'NAME="Fedora Linux"\nVERSION="40 (Forty)"\nID=fedora\nPRETTY_NAME="Fedora Linux 40"\n'

BOOKWORM_LISTS = {'cmake': '3.25.1-1', 'g++': '4:12.2.0-3', 'make': '4.3-4.1',
                  'ninja-build': '1.11.1-2~deb12u1', 'python3-dev': '3.11.2-1+b1',
                  'python3-venv': '3.11.2-1+b1', 'python3.11-dev': '3.11.2-6+deb12u6',
                  'python3.11-venv': '3.11.2-6+deb12u6'}
SID_LISTS = {'cmake': '4.1.2-1', 'g++': '4:15.2.0-1', 'make': '4.4.1-3',
             'ninja-build': '1.13.1-1', 'python3-dev': '3.13.7-1', 'python3-venv': '3.13.7-1',
             'python3.13-dev': '3.13.9-1', 'python3.13-venv': '3.13.9-1',
             'python3.14-dev': '3.14.0-4', 'python3-scikit-build-core': '0.12.2-1'}
FOCAL_LISTS = {'cmake': '3.16.3-1ubuntu1', 'g++': '4:9.3.0-1ubuntu2', 'make': '4.2.1-1.2',
               'python3-dev': '3.8.2-0ubuntu2', 'python3-venv': '3.8.2-0ubuntu2',
               'python3-scikit-build-core': '0.8.2-1'}

VERSIONS = ['3.8', '3.9', '3.10', '3.11', '3.12', '3.13', '3.14', '3.15']


def facts(executable='/usr/bin/python3', version='3.11', system=True, default=True, **more):
    given = {'executable': executable, 'version': version, 'system': system,
             'default': default, 'cmake_minimum': '3.20', 'python3': VERSIONS}
    given.update(more)
    return given


CMAKE_311 = ('route: CMake: cmake -S . -B build-3.11 -DTARNWICK_PYTHON=/usr/bin/python3'
             ' && cmake --build build-3.11 -j && cmake --install build-3.11 --prefix "$HOME/.local"')
PIP_PYTHON3 = ('route: pip: /usr/bin/python3 -m venv --system-site-packages venv'
               ' && venv/bin/pip install --no-build-isolation --no-index .')

# (label, route asked, needs missing, os-release, package lists, facts,
#  route taken, advice lines)
TABLE = [
    ('bookworm, only the backend missing: CMake', 'pip', ['backend'], BOOKWORM,
     BOOKWORM_LISTS, facts(), 'cmake',
     ['pip: not available on Debian GNU/Linux 12 (bookworm) without scikit-build-core 0.12 or'
      ' newer (no package of it)',
      'missing for the CMake route: nothing', CMAKE_311]),
    ('bookworm, more missing: the CMake route\'s packages only', 'pip',
     ['backend', 'venv', 'headers', 'cmake', 'make', 'ninja'], BOOKWORM, BOOKWORM_LISTS, facts(),
     'cmake',
     ['pip: not available on Debian GNU/Linux 12 (bookworm) without scikit-build-core 0.12 or'
      ' newer (no package of it)',
      'missing for the CMake route: the Python 3.11 headers, CMake 3.20 or newer, make',
      'install: sudo apt-get install python3-dev cmake make', CMAKE_311]),
    ('bookworm, CMake route asked', 'cmake', ['cxx'], BOOKWORM, BOOKWORM_LISTS, facts(), 'cmake',
     ['missing: a C++17 compiler', 'install: sudo apt-get install g++', CMAKE_311]),
    ('sid: the backend\'s package, and pip', 'pip', ['backend', 'venv'], SID, SID_LISTS,
     facts(version='3.13'), 'pip',
     ['missing: venv with pip for Python 3.13, scikit-build-core 0.12 or newer',
      'install: sudo apt-get install python3-venv python3-scikit-build-core', PIP_PYTHON3]),
    ('sid, a python3.X not the default: its own packages', 'pip', ['headers', 'backend'], SID,
     SID_LISTS, facts('/usr/bin/python3.14', '3.14', default=False), 'pip',
     ['missing: the Python 3.14 headers, scikit-build-core 0.12 or newer',
      'install: sudo apt-get install python3.14-dev python3-scikit-build-core',
      'route: pip: /usr/bin/python3.14 -m venv --system-site-packages venv'
      ' && venv/bin/pip install --no-build-isolation --no-index .']),
    ('sid, a package the lists lack', 'pip', ['venv'], SID, SID_LISTS,
     facts('/usr/bin/python3.14', '3.14', default=False), 'cmake',
     ['pip: not available on Debian GNU/Linux forky/sid without venv with pip for Python 3.14'
      ' (no package of it)',
      'missing for the CMake route: nothing',
      'route: CMake: cmake -S . -B build-3.14 -DTARNWICK_PYTHON=/usr/bin/python3.14'
      ' && cmake --build build-3.14 -j && cmake --install build-3.14 --prefix "$HOME/.local"']),
    ('sid, an interpreter of its own: no package for it', 'pip', ['headers', 'backend'], SID,
     SID_LISTS, facts('/opt/py/bin/python3.13', '3.13', system=False, default=False), 'cmake',
     ['pip: not available on Debian GNU/Linux forky/sid without scikit-build-core 0.12 or newer'
      ' (/opt/py/bin/python3.13 is not the distribution\'s interpreter)',
      'missing for the CMake route: the Python 3.13 headers',
      'no package: the Python 3.13 headers (/opt/py/bin/python3.13 is not the distribution\'s'
      ' interpreter)',
      'route: CMake: cmake -S . -B build-3.13 -DTARNWICK_PYTHON=/opt/py/bin/python3.13'
      ' && cmake --build build-3.13 -j && cmake --install build-3.13 --prefix "$HOME/.local"']),
    ('sid, neither ninja nor make: ninja-build', 'pip', ['make', 'ninja'], SID, SID_LISTS,
     facts(version='3.13'), 'pip',
     ['missing: ninja or make', 'install: sudo apt-get install ninja-build', PIP_PYTHON3]),
    ('sid, nothing missing', 'pip', [], SID, SID_LISTS, facts(version='3.13'), 'pip',
     ['missing: nothing', PIP_PYTHON3]),
    ('focal: packages too old', 'pip', ['backend', 'cmake', 'make', 'ninja'], FOCAL, FOCAL_LISTS,
     facts(version='3.8'), 'cmake',
     ['pip: not available on Ubuntu 20.04.6 LTS without scikit-build-core 0.12 or newer'
      ' (only python3-scikit-build-core 0.8.2)',
      'missing for the CMake route: CMake 3.20 or newer, make',
      'install: sudo apt-get install make',
      'no package: CMake 3.20 or newer (only cmake 3.16.3)',
      'route: CMake: cmake -S . -B build-3.8 -DTARNWICK_PYTHON=/usr/bin/python3'
      ' && cmake --build build-3.8 -j && cmake --install build-3.8 --prefix "$HOME/.local"']),
    ('a 2.7: pip needs 3.x, CMake takes it', 'pip', ['pip interpreter'], BOOKWORM,
     BOOKWORM_LISTS, facts('/opt/py/bin/python2.7', '2.7', system=False, default=False), 'cmake',
     ['pip: needs a 64-bit CPython 3.8 to 3.15; this is 2.7',
      'missing for the CMake route: nothing',
      'route: CMake: cmake -S . -B build && cmake --build build -j'
      ' && cmake --install build --prefix "$HOME/.local"']),
    ('no usable interpreter', 'cmake', ['interpreter', 'headers'], BOOKWORM, BOOKWORM_LISTS,
     facts('/usr/bin/pypy3', '3.9'), 'cmake',
     ['missing: a 64-bit CPython 2.7 or 3.8 to 3.15',
      'no package: a 64-bit CPython 2.7 or 3.8 to 3.15 (run this check with one)',
      'route: none for /usr/bin/pypy3']),
    ('package lists never fetched', 'cmake', ['cmake', 'cxx'], SID, {},
     facts(version='3.13', lists_fetched=False), 'cmake',
     ['missing: CMake 3.20 or newer, a C++17 compiler',
      'no package: CMake 3.20 or newer (no package of it); a C++17 compiler (no package of it)',
      'the package lists were never fetched: run sudo apt-get update, then this check again',
      'route: CMake: cmake -S . -B build-3.13 -DTARNWICK_PYTHON=/usr/bin/python3'
      ' && cmake --build build-3.13 -j && cmake --install build-3.13 --prefix "$HOME/.local"']),
    ('no apt: the needs, no package names', 'cmake', ['cmake', 'cxx', 'headers'], FEDORA, None,
     facts(), 'cmake',
     ['missing: the Python 3.11 headers, CMake 3.20 or newer, a C++17 compiler',
      'install: with the package manager of Fedora Linux 40 (no apt here: this check names no'
      ' packages)', CMAKE_311]),
    ('no apt, the backend missing: CMake', 'pip', ['backend'], FEDORA, None, facts(), 'cmake',
     ['pip: needs scikit-build-core 0.12 or newer, which this check cannot look up without apt;'
      ' installed, it makes the pip route possible',
      'missing for the CMake route: nothing', CMAKE_311]),
    ('no os-release, no apt', 'cmake', ['make'], None, None, facts(), 'cmake',
     ['missing: make',
      'install: with the package manager of this system (no apt here: this check names no'
      ' packages)', CMAKE_311]),
]


class AdviceTest(FolderTestCase):

    def test_table(self):
        for label, route, missing, os_release, lists, given, taken, lines in TABLE:
            with self.subTest(label):
                row = {'route': route, 'missing': missing, 'os_release': os_release,
                       'lists': lists, 'facts': given}
                rc, out, err = run_child([PYTHON, '-c', ADVICE, os.path.dirname(CHECK),
                                          json.dumps(row)], self.base)
                self.assertEqual(rc, 0, 'row %r: the advice child %s exited %s:\n%s'
                                 % (label, PYTHON, rc, err))
                got_route, got_lines = json.loads(out)
                self.assertEqual((taken, lines), (got_route, got_lines),
                                 'row %r: expected route and lines first, the check\'s second'
                                 % label)


def apt_version(name):
    """The version `apt-cache show` gives name (the first stanza), or None."""
    try:
        p = subprocess.Popen(['apt-cache', 'show', '--no-all-versions', name],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, LC_ALL='C'))
    except OSError:
        return None
    out = p.communicate()[0].decode('utf-8', 'replace')
    m = re.search(r'^Version: *(\S+)', out, re.M)
    return m.group(1) if p.returncode == 0 and m else None


def upstream_tuple(version):
    upstream = re.split(r'[-~+]', version.split(':', 1)[-1], maxsplit=1)[0]
    return tuple(int(x) for x in re.findall(r'[0-9]+', upstream)[:3])


def interpreters():
    """(label, command) of the interpreters the check runs with here."""
    found = []
    seen = set()
    for python in (PYTHON, '/usr/bin/python3'):
        if python != PYTHON and not os.path.exists(python):
            continue
        rc, out, err = run_child([python, '-c', 'import sys; print(sys.executable)'], SOURCE)
        if rc != 0:
            raise AssertionError('%s does not run: %s' % (python, err))
        real = os.path.realpath(out.strip())
        if real in seen:
            continue
        seen.add(real)
        found.append((python, [python]))
        found.append((python + ' -S', [python, '-S']))
    return found


class MachineTest(FolderTestCase):

    def test_this_machine(self):
        has_apt = shutil.which('apt-cache') is not None
        backend_package = apt_version('python3-scikit-build-core')
        packaged_backend = (backend_package is not None
                            and upstream_tuple(backend_package) >= (0, 12))
        for label, command in interpreters():
            rc, out, err = run_child(command + ['-c', 'import sys; print(sys.executable)\n'
                                                'import scikit_build_core'], SOURCE)
            executable = out.strip()
            importable = rc == 0
            system = os.path.realpath(executable).startswith('/usr/bin/')
            for route in ('pip', 'cmake'):
                with self.subTest(interpreter=label, route=route):
                    args = command + [CHECK] + (['--cmake'] if route == 'cmake' else [])
                    rc, out, err = run_child(args, self.base)
                    shown = '$ %s\n%s%s' % (' '.join(args), out, err)
                    self.assertIn(rc, (0, 1), shown)
                    self.assertEqual(rc == 0, 'Nothing missing.' in out.splitlines(), shown)
                    self.assertEqual(err, '', shown)
                    install = [line for line in out.splitlines()
                               if line.startswith('  install: sudo apt-get install ')]
                    self.assertTrue(has_apt or not install, shown)
                    for name in ' '.join(install).split():
                        if name in ('install:', 'sudo', 'apt-get', 'install'):
                            continue
                        self.assertIsNotNone(apt_version(name),
                                             'names %s, which apt-cache show does not know:\n%s'
                                             % (name, shown))
                    if not packaged_backend:
                        self.assertNotIn('python3-scikit-build-core', out, shown)
                    routes = [line for line in out.splitlines() if line.startswith('  route: ')]
                    self.assertEqual(len(routes), 1, shown)
                    if route == 'cmake':
                        self.assertTrue(routes[0].startswith('  route: CMake: cmake -S . -B '),
                                        shown)
                    elif not importable and not (has_apt and packaged_backend and system):
                        self.assertTrue(routes[0].startswith('  route: CMake: cmake -S . -B '),
                                        'the backend is not importable and no package brings'
                                        ' it, yet the route is not CMake:\n' + shown)
                    elif not importable and executable.startswith('/usr/bin/python3'):
                        self.assertIn('python3-scikit-build-core', ' '.join(install), shown)


if __name__ == '__main__':
    main()
