"""Configure's choice of interpreter on a machine without a usable 2.7,
made here with a PATH of a folder of links before /usr/bin and /bin, and a
HOME without pyenv: the python3 on PATH is taken and named with "no usable
2.7"; a python3 that cannot be used stops configure saying why; a usable
2.7 is still taken first, and -DTARNWICK_PYTHON still decides.

TARNWICK_CMAKE is cmake, TARNWICK_SOURCE_DIR the source tree,
TARNWICK_FALLBACK_PYTHON3 a usable 3.x (`-`: none, and the test is
skipped), TARNWICK_FALLBACK_PYTHON27 a usable 2.7 or `-`.  Exits 77 when
skipped.
"""

import os
import re
import unittest

from support.children import run_child
from support.folder_case import FolderTestCase, main
from support.rows import Row, run_rows
from support.trees import Symlink, build_tree

CMAKE = os.environ.get('TARNWICK_CMAKE') or 'cmake'
SOURCE = os.environ['TARNWICK_SOURCE_DIR']
PYTHON3 = os.environ.get('TARNWICK_FALLBACK_PYTHON3', '-')
PYTHON27 = os.environ.get('TARNWICK_FALLBACK_PYTHON27', '-')
# Programs that exit with a status: interpreters that do not run.
EXITS_3 = '#!/bin/sh\nexit 3\n'
EXITS_4 = '#!/bin/sh\nexit 4\n'


def row(label, bin_layout, args=(), lines=(), refused=None, again=None, cache=None):
    """A configure in a folder of its own with PATH=BIN:/usr/bin:/bin, BIN
    laid out as ``bin_layout`` (PYTHON3 and PYTHON27 stand for those
    interpreters): it succeeds with the exact ``lines`` in its output (BIN,
    EXE and VERSION of the PYTHON3 link; EXE27 and VERSION27 of the
    PYTHON27 one) and its cache naming ``cache``, and configured once more
    in the same folder it says the lines ``again``; or with ``refused`` it
    fails, its output saying that."""
    return Row(label, bin_layout=bin_layout, args=args, lines=lines, refused=refused,
               again=again, cache=cache)


ROWS = [
    row('no usable 2.7: the python3 on PATH', {'python2.7': EXITS_3, 'python3': 'PYTHON3'},
        lines=('-- Python: {EXE} ({VERSION}): no usable 2.7',
               '  {BIN}/python2.7: does not run (exit 3)'),
        # The folder reused: the same choice, said the same way.
        again=('-- Python: {EXE} ({VERSION}): no usable 2.7',), cache='{EXE}'),
    row('-DTARNWICK_PYTHON=python3', {'python2.7': EXITS_3, 'python3': 'PYTHON3'},
        args=('-DTARNWICK_PYTHON=python3',), lines=('-- Python: {EXE} ({VERSION})',)),
    row('a usable 2.7 first', {'python2.7': 'PYTHON27', 'python3': 'PYTHON3'},
        lines=('-- Python: {EXE27} ({VERSION27})',)),
    # Neither usable: configure stops, naming python3 and why.
    row('neither usable', {'python2.7': EXITS_3, 'python3': EXITS_4},
        refused='python3: {BIN}/python3 does not run (exit 4)'),
]


def identity(python):
    """(version X.Y.Z, sys.executable) of ``python``."""
    rc, out, err = run_child([python, '-c', 'import sys; sys.stdout.write("%d.%d.%d\\n%s" % '
                              '(sys.version_info[:3] + (sys.executable,)))'], '/')
    if rc != 0:
        raise AssertionError('%s does not run: %s' % (python, err))
    return out.split('\n')


class PythonFallbackTest(FolderTestCase):

    @classmethod
    def setUpClass(cls):
        if PYTHON3 in ('', '-'):
            raise unittest.SkipTest('no usable python3 on PATH at configure')
        for folder in ('/usr/bin', '/bin'):
            for name in ('python2.7', 'pyenv'):
                if os.path.lexists(os.path.join(folder, name)):
                    raise unittest.SkipTest('%s/%s would be found before any stand-in of this test'
                                            % (folder, name))

    def test_configure_choice(self):
        def run(row):
            if 'PYTHON27' in row.bin_layout.values() and PYTHON27 == '-':
                raise unittest.SkipTest('the build\'s interpreter is no 2.7')
            folder = self.path('row-%d' % ROWS.index(row))
            bin_dir = os.path.join(folder, 'bin')
            interpreters = {'PYTHON3': PYTHON3, 'PYTHON27': PYTHON27}
            build_tree(bin_dir, dict(
                (name, Symlink(interpreters[value]) if value in interpreters else value)
                for name, value in row.bin_layout.items()))
            for name in row.bin_layout:
                os.chmod(os.path.join(bin_dir, name), 0o755)
            build_tree(folder, {'home': {}})
            values = {'BIN': bin_dir}
            if row.bin_layout['python3'] == 'PYTHON3':
                values['VERSION'], values['EXE'] = identity(os.path.join(bin_dir, 'python3'))
            if row.bin_layout['python2.7'] == 'PYTHON27':
                values['VERSION27'], values['EXE27'] = identity(os.path.join(bin_dir, 'python2.7'))
            env = {'PYENV_ROOT': None, 'PYENV_VERSION': None, 'PYTHONPATH': None,
                   'HOME': os.path.join(folder, 'home'), 'PATH': bin_dir + ':/usr/bin:/bin'}
            command = [CMAKE, '-S', SOURCE, '-B', os.path.join(folder, 'build'),
                       '-DBUILD_TESTING=OFF'] + list(row.args)
            runs = [run_child(command, folder, env=env)]
            if row.again:
                runs.append(run_child(command, folder, env=env))
            cache = None
            if row.cache:
                with open(os.path.join(folder, 'build', 'CMakeCache.txt')) as handle:
                    cache = re.findall(r'^TARNWICK_PYTHON_EXECUTABLE:INTERNAL=(.*)$',
                                       handle.read(), re.M)
            return values, runs, cache

        def check(test, row, result):
            values, runs, cache = result
            for number, (rc, out, err) in enumerate(runs, 1):
                lines = row.lines if number == 1 else row.again
                said = out + err
                shown = '\n'.join(line for line in said.splitlines()
                                  if '-- Python' in line or 'python' in line)
                what = 'configure' if number == 1 else 'configure again in the same folder'
                if row.refused:
                    want = row.refused.format(**values)
                    self.assertNotEqual(rc, 0, '%s: expected it to stop, it succeeded:\n%s'
                                        % (what, said))
                    flat = re.sub(' +', ' ', said.replace('\n', ' '))
                    self.assertIn(want, flat, '%s: expected it to name python3 and why' % what)
                    continue
                self.assertEqual(rc, 0, '%s: expected success, got exit %d:\n%s' % (what, rc, said))
                for line in lines:
                    want = line.format(**values)
                    self.assertIn(want, said.splitlines(),
                                  '%s: expected the line %r\n  actual output:\n%s'
                                  % (what, want, shown))
            if row.cache:
                self.assertEqual(cache, [row.cache.format(**values)], 'the cache\'s interpreter')

        run_rows(self, ROWS, run, check)


if __name__ == '__main__':
    main(skip_status=77)
