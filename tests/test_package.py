"""The Python package, built by TARNWICK_PYTHON (the 3.x interpreter a
variant is built for) from the source tree TARNWICK_SOURCE_DIR:

  1. `python -m build --no-isolation` makes the sdist and, from the unpacked
     sdist, the wheel; the wheel's tag is the interpreter's, the wheel holds
     the module, the launcher and the metadata only, and the sdist holds
     what building the wheel needs and the tests;
  2. the wheel, installed with `pip install --no-index` into a fresh venv,
     runs the job on sample/ through the venv's `python -c 'import
     tarnwick'` (loading the module from the venv's site-packages) and
     through the venv's `tarnwick`, each from a folder of its own;
  3. `pip install --no-build-isolation --no-index SOURCE` into a venv with
     the system's site-packages (where the backend is) does the same, and
     `pip uninstall` takes both files away again.

Every run of the job must print what the build's own module
(TARNWICK_MODULE) prints and write the same output tree.  TARNWICK_VERSION
is the project's version.

Skipped (exit 77) when the interpreter lacks what building or installing a
package takes: the backend (scikit-build-core, as new as pyproject.toml
asks), the `build` frontend, or venv with pip.  The work happens in a
temporary folder: the source tree is only read.
"""

import json
import os
import re
import shutil
import tarfile
import tempfile
import unittest
import zipfile

from support import environment
from support.children import run_child
from support.folder_case import FolderTestCase, main
from support.samples import SAMPLE_DIR
from support.trees import snapshot, tree_difference

SOURCE = os.path.abspath(os.environ['TARNWICK_SOURCE_DIR'])
MODULE = os.path.abspath(environment.MODULE_FILE)
VERSION = os.environ['TARNWICK_VERSION']
PYTHON = environment.PYTHON
# Building and installing a package takes long on a busy machine: a hang
# guard only.
TIMEOUT = 900

# The interpreter's facts, and what it lacks for building and installing a
# package (null when nothing), given the backend's requirement.
FACTS = r'''import importlib.util, json, sys, sysconfig
facts = {"executable": sys.executable, "version": sys.version.split()[0],
         "tag": "cp%d%d" % sys.version_info[:2], "abiflags": sys.abiflags,
         "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX"),
         "platform": sysconfig.get_platform().replace("-", "_").replace(".", "_"),
         "lacks": None}
for module, what in (("scikit_build_core", "scikit-build-core, the build backend"),
                     ("build", "build, the frontend of python -m build"),
                     ("venv", "venv"), ("ensurepip", "ensurepip, which gives new venvs pip")):
    if importlib.util.find_spec(module) is None:
        facts["lacks"] = "lacks " + what
        break
else:
    try:
        from importlib import metadata
        from packaging.requirements import Requirement
    except ImportError as error:
        facts["lacks"] = "cannot check the backend's version: %s" % error
    else:
        wanted = Requirement(sys.argv[1])
        have = metadata.version("scikit-build-core")
        if not wanted.specifier.contains(have, prereleases=True):
            facts["lacks"] = "has scikit-build-core %s, pyproject.toml asks for %s" % (have, wanted)
sys.stdout.write(json.dumps(facts))
'''


def package_env(extra=None):
    """The children's environment without what would point an interpreter
    or pip elsewhere than this test says."""
    env = dict((name, None) for name in os.environ if name.startswith('PIP_'))
    env.update({'PYTHONPATH': None, 'PYTHONUSERBASE': None, 'PYTHONNOUSERSITE': None,
                'VIRTUAL_ENV': None, 'PIP_CONFIG_FILE': os.devnull,
                'PIP_DISABLE_PIP_VERSION_CHECK': '1', 'PIP_NO_INPUT': '1'})
    env.update(extra or {})
    return env


def run(command, cwd, extra_env=None):
    return run_child(command, cwd, env=package_env(extra_env), timeout=TIMEOUT)


def run_ok(command, cwd):
    rc, out, err = run(command, cwd)
    if rc != 0:
        raise AssertionError('%s (in %s): exit %d\n--- stdout\n%s--- stderr\n%s'
                             % (' '.join(command), cwd, rc, out, err))
    return out


def backend_requirement():
    """The scikit-build-core requirement of pyproject.toml's
    build-system.requires."""
    with open(os.path.join(SOURCE, 'pyproject.toml')) as handle:
        text = handle.read()
    match = re.search(r'^requires\s*=\s*\[([^\]]*)\]', text, re.M)
    for item in re.findall(r'"([^"]*)"', match.group(1)) if match else ():
        if re.match(r'scikit[-_.]build[-_.]core\b', item, re.I):
            return item
    raise AssertionError('no scikit-build-core in build-system.requires of %s/pyproject.toml'
                         % SOURCE)


def python3_minors():
    """The 3.x minor numbers of cmake/python_versions.txt, oldest first."""
    with open(os.path.join(SOURCE, 'cmake', 'python_versions.txt')) as handle:
        return [int(m) for m in re.findall(r'^3\.([0-9]+)$', handle.read(), re.M)]


def expected_sdist_files():
    """What the sdist must hold, relative to its top folder: the build's
    files, the tests, and what the README links to or runs (docs/, the
    prerequisites check), nothing else of tools/, nothing of bench/, .ci/
    or build folders."""
    files = {'PKG-INFO', 'pyproject.toml', 'CMakeLists.txt', 'README.md', 'LICENSE',
             'tools/check_build_prerequisites.py'}
    for top in ('cmake', 'docs', 'launcher', 'module', 'relabel', 'sample', 'tests'):
        for folder, dirs, names in os.walk(os.path.join(SOURCE, top)):
            dirs[:] = [d for d in dirs if d != '__pycache__']
            for name in names:
                if not name.endswith('.pyc'):
                    files.add(os.path.relpath(os.path.join(folder, name), SOURCE)
                              .replace(os.sep, '/'))
    return files


def specifiers(text):
    """A version specifier set as the set of its clauses."""
    return set(part.replace(' ', '') for part in text.split(',') if part.strip())


class PackageTest(FolderTestCase):

    @classmethod
    def setUpClass(cls):
        rc, out, err = run_child([PYTHON, '-c', FACTS, backend_requirement()], SOURCE,
                                 env=package_env())
        if rc != 0:
            raise AssertionError('%s cannot tell what it has: %s' % (PYTHON, err))
        cls.facts = json.loads(out)
        if cls.facts['lacks']:
            raise unittest.SkipTest('%s (%s) %s' % (PYTHON, cls.facts['version'],
                                                    cls.facts['lacks']))
        cls.work = tempfile.mkdtemp(prefix='tarnwick-package-')
        cls.runs = 0
        try:
            cls.reference = cls.job([PYTHON, '-c', 'import tarnwick'],
                                    {'PYTHONPATH': os.path.dirname(MODULE)})
            if cls.reference[0] != 0 or not cls.reference[3]:
                raise AssertionError('the reference run with the build\'s module: %r'
                                     % (cls.reference,))
            # The wheel is built from the unpacked sdist, so it shows that the
            # sdist holds what building takes.
            cls.dist = os.path.join(cls.work, 'dist')
            run_ok([PYTHON, '-m', 'build', '--no-isolation', '--outdir', cls.dist, SOURCE],
                   cls.work)
        except BaseException:
            shutil.rmtree(cls.work, True)
            raise
        facts = cls.facts
        cls.module_name = 'tarnwick' + facts['ext_suffix']
        cls.wheel_tag = '%s-%s%s-%s' % (facts['tag'], facts['tag'], facts['abiflags'],
                                        facts['platform'])
        cls.wheel_name = 'tarnwick-%s-%s.whl' % (VERSION, cls.wheel_tag)
        cls.sdist_name = 'tarnwick-%s.tar.gz' % VERSION

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    @classmethod
    def job(cls, command, extra_env=None):
        """(rc, stdout, stderr, tree of OUT) of command on sample/, in an
        empty folder of its own, writing to `out` there."""
        cls.runs += 1
        folder = os.path.join(cls.work, 'run-%d' % cls.runs)
        os.mkdir(folder)
        rc, out, err = run(command + [SAMPLE_DIR, 'out'], folder, extra_env)
        out_dir = os.path.join(folder, 'out')
        return rc, out, err, snapshot(out_dir) if os.path.isdir(out_dir) else None

    def assertRunsTheJob(self, label, command):
        """The job through command prints, exits and writes as the build's
        module does; returns its stderr."""
        rc, out, err, tree = self.job(command)
        self.assertEqual((rc, out), self.reference[:2], '%s: (exit status, progress) actual, '
                         'expected; stderr: %s' % (label, err))
        self.assertEqual(tree, self.reference[3], '%s: the output tree: %s'
                         % (label, tree_difference(tree, self.reference[3])))
        return err

    def make_venv(self, name, system_site):
        folder = os.path.join(self.base, name)
        command = [PYTHON, '-m', 'venv'] + (['--system-site-packages'] if system_site else [])
        rc, out, err = run(command + [folder], self.base)
        if rc != 0:
            lines = (err or out).strip().splitlines() or ['exit %d' % rc]
            self.skipTest('%s -m venv cannot make a venv with pip: %s' % (PYTHON, lines[-1]))
        python = os.path.join(folder, 'bin', 'python')
        rc, out, err = run([python, '-m', 'pip', '--version'], folder)
        if rc != 0:
            self.skipTest('the venv of %s has no working pip: %s' % (PYTHON, (err or out).strip()))
        return folder, python

    def platlib(self, python):
        return run_ok([python, '-c', 'import sysconfig, sys\n'
                       'sys.stdout.write(sysconfig.get_paths()["platlib"])'],
                      os.path.dirname(python))

    def assertInstalled(self, label, venv, python):
        """The job through the venv's interpreter and through its launcher."""
        loaded = self.assertRunsTheJob(
            '%s: %s -c "import tarnwick"' % (label, python),
            [python, '-c', 'import sys, tarnwick\nsys.stderr.write(tarnwick.__file__)'])
        self.assertEqual(os.path.realpath(loaded.strip().splitlines()[-1]) if loaded.strip() else '',
                         os.path.realpath(os.path.join(self.platlib(python), self.module_name)),
                         '%s: the module imported (actual, expected)' % label)
        launcher = os.path.join(venv, 'bin', 'tarnwick')
        self.assertTrue(os.access(launcher, os.X_OK), '%s: no executable %s' % (label, launcher))
        with open(launcher) as handle:
            first = handle.readline().rstrip('\n')
        self.assertRegex(first, r'^#!%s/bin/python[0-9.]*$' % re.escape(venv),
                         '%s: the launcher\'s first line' % label)
        self.assertRunsTheJob('%s: %s' % (label, launcher), [launcher])
        rc, out, err = run([launcher, '--version'], venv)
        # The version, then the interpreter the launcher runs: the venv's.
        self.assertEqual((rc, out), (0, 'tarnwick %s (Python %s, %s)\n'
                                     % (VERSION, self.facts['version'], python)),
                         '%s: tarnwick --version; stderr: %s' % (label, err))

    def test_the_builds_module_is_named_for_the_interpreter(self):
        self.assertEqual(os.path.basename(MODULE), self.module_name,
                         'the build\'s module file name')

    def test_sdist_and_wheel(self):
        self.assertEqual(sorted(os.listdir(self.dist)), sorted([self.sdist_name, self.wheel_name]),
                         'files made by python -m build')
        info = 'tarnwick-%s.dist-info/' % VERSION
        script = 'tarnwick-%s.data/scripts/tarnwick' % VERSION
        with zipfile.ZipFile(os.path.join(self.dist, self.wheel_name)) as wheel:
            names = set(wheel.namelist())

            def text(name):
                return wheel.read(name).decode('utf-8') if name in names else ''
            launcher, metadata, wheel_info = text(script), text(info + 'METADATA'), text(info + 'WHEEL')
        self.assertEqual(sorted(n for n in names if not n.startswith(info)),
                         sorted([self.module_name, script]),
                         'the wheel\'s files besides its metadata')
        self.assertEqual(sorted(n for n in names if n.startswith(info)),
                         sorted(info + n for n in ('METADATA', 'WHEEL', 'RECORD', 'licenses/LICENSE')),
                         'the wheel\'s metadata files')
        self.assertEqual(launcher.split('\n', 1)[0], '#!python', 'the wheel launcher\'s first line')
        self.assertEqual(re.findall(r'^Tag: (.*)$', wheel_info, re.M), [self.wheel_tag],
                         'WHEEL Tag')
        for field, value in (('Name', 'tarnwick'), ('Version', VERSION),
                             ('License-Expression', 'MIT'), ('License-File', 'LICENSE')):
            self.assertEqual(re.findall(r'^%s: (.*)$' % field, metadata, re.M), [value],
                             'METADATA %s' % field)
        # The Python versions of the metadata are those of
        # cmake/python_versions.txt.
        minors = python3_minors()
        self.assertEqual(re.findall(r'^Classifier: (Programming Language :: Python :: 3\.[0-9]+)$',
                                    metadata, re.M),
                         ['Programming Language :: Python :: 3.%d' % m for m in minors],
                         'METADATA Python 3.x classifiers')
        self.assertEqual([specifiers(d) for d in re.findall(r'^Requires-Python: (.*)$',
                                                            metadata, re.M)],
                         [{'>=3.%d' % minors[0], '<3.%d' % (minors[-1] + 1)}],
                         'METADATA Requires-Python')
        top = 'tarnwick-%s/' % VERSION
        with tarfile.open(os.path.join(self.dist, self.sdist_name)) as sdist:
            members = [m.name for m in sdist.getmembers() if m.isfile()]
        self.assertEqual([m for m in members if not m.startswith(top)], [],
                         'sdist files outside %s' % top)
        want, got = expected_sdist_files(), set(m[len(top):] for m in members)
        self.assertEqual(sorted(want - got), [], 'the sdist\'s files: missing')
        self.assertEqual(sorted(got - want), [], 'the sdist\'s files: not wanted')

    def test_wheel_in_a_venv(self):
        venv, python = self.make_venv('venv-wheel', system_site=False)
        run_ok([python, '-m', 'pip', 'install', '--no-index', '--no-cache-dir',
                os.path.join(self.dist, self.wheel_name)], self.base)
        self.assertInstalled('wheel in a venv', venv, python)

    def test_pip_install_of_the_source_and_uninstall(self):
        venv, python = self.make_venv('venv-source', system_site=True)
        run_ok([python, '-m', 'pip', 'install', '--no-build-isolation', '--no-index',
                '--no-cache-dir', SOURCE], self.base)
        self.assertInstalled('pip install SOURCE', venv, python)
        platlib = self.platlib(python)
        run_ok([python, '-m', 'pip', 'uninstall', '-y', 'tarnwick'], self.base)
        self.assertEqual([p for p in (os.path.join(platlib, self.module_name),
                                      os.path.join(venv, 'bin', 'tarnwick'))
                          if os.path.lexists(p)], [], 'files pip uninstall left')


if __name__ == '__main__':
    main(skip_status=77)
