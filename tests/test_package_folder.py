"""The interpreter a package build (SKBUILD) configures for, in build
folders that are reused: configure runs here as the build backend runs it,
with no backend needed.  A TARNWICK_PYTHON that an earlier package build
set is replaced by the interpreter of the next one; one the user set, on
the command line or by a build of their own in the folder, is refused.
Two links to TARNWICK_PYTHON are the two interpreter paths.

TARNWICK_CMAKE is cmake, TARNWICK_SOURCE_DIR the source tree,
TARNWICK_VERSION the project's version.
"""

import os
import re

from support import environment
from support.children import run_child
from support.folder_case import FolderTestCase, main
from support.rows import Row
from support.trees import Symlink, build_tree

CMAKE = os.environ.get('TARNWICK_CMAKE') or 'cmake'
SOURCE = os.environ['TARNWICK_SOURCE_DIR']
VERSION = os.environ['TARNWICK_VERSION']
REFUSAL = 'a wheel\'s module is built for the interpreter that runs the build'


def step(folder, want, *args):
    """configure FOLDER with ARGS (A and B the two interpreters, WORK the
    test's folder): WANT is ('ok', X), it succeeds and the cache's
    interpreter is X, or ('refused', TEXT), it fails saying TEXT."""
    return Row('cmake -B %s %s' % (folder, ' '.join(args)), folder=folder, want=want, args=args)


PACKAGE = ('-DSKBUILD=2', '-DSKBUILD_PROJECT_VERSION=' + VERSION,
           '-DSKBUILD_PLATLIB_DIR=WORK/wheel/platlib', '-DSKBUILD_SCRIPTS_DIR=WORK/wheel/scripts')
REFUSED_A = ('refused', 'TARNWICK_PYTHON=A: %s (B)' % REFUSAL)
# In order: each step configures its folder as the steps before left it.
STEPS = [
    # A package build, then another with another interpreter in the same
    # folder, then one with the user's own TARNWICK_PYTHON there.
    step('reused', ('ok', 'A'), *PACKAGE + ('-DPython_EXECUTABLE=A',)),
    step('reused', ('ok', 'B'), *PACKAGE + ('-DPython_EXECUTABLE=B',)),
    step('reused', ('ok', 'B'), *PACKAGE + ('-DPython_EXECUTABLE=B',)),
    step('reused', REFUSED_A, *PACKAGE + ('-DPython_EXECUTABLE=B', '-DTARNWICK_PYTHON=A')),
    # The user's own, in a new folder: refused unless it is the build's.
    step('named', REFUSED_A, *PACKAGE + ('-DPython_EXECUTABLE=B', '-DTARNWICK_PYTHON=A')),
    step('same', ('ok', 'B'), *PACKAGE + ('-DPython_EXECUTABLE=B', '-DTARNWICK_PYTHON=B')),
    # A folder of the user's own build, then a package build there.
    step('own', ('ok', 'A'), '-DTARNWICK_PYTHON=A', '-DBUILD_TESTING=OFF'),
    step('own', REFUSED_A, *PACKAGE + ('-DPython_EXECUTABLE=B',)),
]


class PackageFolderTest(FolderTestCase):

    def test_steps(self):
        work = self.base
        build_tree(work, {'a': {'python': Symlink(environment.PYTHON)},
                          'b': {'python': Symlink(environment.PYTHON)}})
        names = {'A': os.path.join(work, 'a', 'python'), 'B': os.path.join(work, 'b', 'python'),
                 'WORK': work}
        pattern = re.compile(r'\b(%s)\b' % '|'.join(names))

        def spelled(text):
            return pattern.sub(lambda match: names[match.group(1)], text)

        for number, row in enumerate(STEPS, 1):
            with self.subTest(step=number, command=row.label):
                rc, out, err = run_child(
                    [CMAKE, '-S', SOURCE, '-B', os.path.join(work, row.folder)]
                    + [spelled(arg) for arg in row.args], work, env={'PYTHONPATH': None})
                kind, value = row.want
                value = spelled(value)
                if kind == 'refused':
                    said = re.sub(' +', ' ', err.replace('\n', ' '))
                    self.assertNotEqual(rc, 0, 'expected: refused, saying %r; actual: success'
                                        % value)
                    self.assertIn(value, said, 'expected: refused, saying this; actual: %s'
                                  % said)
                    continue
                self.assertEqual(rc, 0, 'expected: success, for %s; actual: exit %d: %s'
                                 % (value, rc, err))
                rc, executable, err = run_child(
                    [value, '-c', 'import sys; sys.stdout.write(sys.executable)'], work)
                with open(os.path.join(work, row.folder, 'CMakeCache.txt')) as handle:
                    chosen = [line.rstrip('\n') for line in handle
                              if re.match(r'TARNWICK_PYTHON(_EXECUTABLE)?:', line)]
                self.assertEqual(chosen, ['TARNWICK_PYTHON:STRING=' + value,
                                          'TARNWICK_PYTHON_EXECUTABLE:INTERNAL=' + executable],
                                 'the cache\'s interpreter (actual, expected)')


if __name__ == '__main__':
    main()
