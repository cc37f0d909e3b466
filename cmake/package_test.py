"""package_test.py SOURCE MODULE VERSION SAMPLE

The Python package, built by the interpreter running this script (the one a
3.x build is made for) from the source tree SOURCE:

  1. `python -m build --no-isolation` makes the sdist and, from the unpacked
     sdist, the wheel; the wheel's tag is the interpreter's, the wheel holds
     the module, the launcher and the metadata only, and the sdist holds
     what building the wheel needs and the tests;
  2. the wheel, installed with `pip install --no-index` into a fresh venv,
     runs the job on SAMPLE through the venv's `python -c 'import tarnwick'`
     (loading the module from the venv's site-packages) and through the
     venv's `tarnwick`, each from a folder of its own;
  3. `pip install --no-build-isolation --no-index SOURCE` into a venv with
     the system's site-packages (where the backend is) does the same, and
     `pip uninstall` takes both files away again.

Every run of the job must print what the build's own MODULE prints and write
the same output tree.  VERSION is the project's version.

Exits 77 (skipped) when the interpreter lacks what building or installing a
package takes: the backend (scikit-build-core, as new as pyproject.toml asks),
the `build` frontend, or venv with pip.  The work happens in a temporary
folder: SOURCE is only read.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

SKIP = 77
TIMEOUT = 900


def say(text):
    sys.stdout.write(text + '\n')
    sys.stdout.flush()


def skip(reason):
    say('SKIP: ' + reason)
    sys.exit(SKIP)


class Failures(object):
    def __init__(self):
        self.count = 0

    def fail(self, text):
        self.count += 1
        say('FAIL: ' + text)

    def expect_equal(self, what, expected, actual):
        if expected != actual:
            self.fail('%s:\n  expected: %r\n  actual:   %r' % (what, expected, actual))
            return False
        return True


def child_env():
    """The environment of the children: the caller's, without what would
    point an interpreter or pip elsewhere than this test says."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith('PIP_') or name in (
                'PYTHONPATH', 'PYTHONHOME', 'PYTHONSAFEPATH', 'PYTHONSTARTUP',
                'PYTHONINSPECT', 'PYTHONUSERBASE', 'PYTHONNOUSERSITE',
                'PYTHONEXECUTABLE', 'VIRTUAL_ENV'):
            del env[name]
    env['PIP_CONFIG_FILE'] = os.devnull
    env['PIP_DISABLE_PIP_VERSION_CHECK'] = '1'
    env['PIP_NO_INPUT'] = '1'
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    return env


def run(args, cwd, env=None, check=True):
    """Runs args in cwd; returns (exit status, stdout, stderr) as text.
    With check, a failing command ends the test with its output."""
    proc = subprocess.Popen(args, cwd=cwd, env=env or child_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        say('FAIL: %s did not finish in %d s\n%s%s' % (' '.join(args), TIMEOUT,
                                                       out.decode('utf-8', 'replace'),
                                                       err.decode('utf-8', 'replace')))
        sys.exit(1)
    out = out.decode('utf-8', 'replace')
    err = err.decode('utf-8', 'replace')
    if check and proc.returncode != 0:
        say('FAIL: %s (in %s): exit %d\n--- stdout\n%s--- stderr\n%s'
            % (' '.join(args), cwd, proc.returncode, out, err))
        sys.exit(1)
    return proc.returncode, out, err


def backend_requirement(source):
    """The scikit-build-core requirement of SOURCE/pyproject.toml's
    build-system.requires."""
    with open(os.path.join(source, 'pyproject.toml')) as f:
        text = f.read()
    match = re.search(r'^requires\s*=\s*\[([^\]]*)\]', text, re.M)
    if match:
        for item in re.findall(r'"([^"]*)"', match.group(1)):
            if re.match(r'scikit[-_.]build[-_.]core\b', item, re.I):
                return item
    say('FAIL: no scikit-build-core in build-system.requires of %s/pyproject.toml' % source)
    sys.exit(1)


def check_prerequisites(source):
    """Skips unless this interpreter can build and install the package."""
    import importlib.util
    for module, what in (('scikit_build_core', 'scikit-build-core, the build backend'),
                         ('build', 'build, the frontend of python -m build'),
                         ('venv', 'venv'),
                         ('ensurepip', 'ensurepip, which gives new venvs pip')):
        if importlib.util.find_spec(module) is None:
            skip('%s (%s) lacks %s' % (sys.executable, sys.version.split()[0], what))
    try:
        from importlib import metadata
        from packaging.requirements import Requirement
    except ImportError as error:
        skip('%s cannot check the backend\'s version: %s' % (sys.executable, error))
    wanted = Requirement(backend_requirement(source))
    have = metadata.version('scikit-build-core')
    if not wanted.specifier.contains(have, prereleases=True):
        skip('%s has scikit-build-core %s, pyproject.toml asks for %s'
             % (sys.executable, have, wanted))


def make_venv(folder, system_site):
    args = [sys.executable, '-m', 'venv']
    if system_site:
        args.append('--system-site-packages')
    status, out, err = run(args + [folder], os.path.dirname(folder), check=False)
    if status != 0:
        lines = (err or out).strip().splitlines() or ['exit %d' % status]
        skip('%s -m venv cannot make a venv with pip: %s' % (sys.executable, lines[-1]))
    python = os.path.join(folder, 'bin', 'python')
    status, out, err = run([python, '-m', 'pip', '--version'], folder, check=False)
    if status != 0:
        skip('the venv of %s has no working pip: %s' % (sys.executable, (err or out).strip()))
    return python


def venv_platlib(python):
    return run([python, '-c', 'import sysconfig, sys\n'
                'sys.stdout.write(sysconfig.get_paths()["platlib"])'], os.path.dirname(python))[1]


def tree(root):
    """{relative path: content} of every file under root."""
    files = {}
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in names:
            path = os.path.join(folder, name)
            with open(path, 'rb') as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


class Job(object):
    """Runs of the job on SAMPLE, each in an empty folder of its own under
    work, writing to `out` there; the first is the reference."""

    def __init__(self, work, sample, failures):
        self.work = work
        self.sample = sample
        self.failures = failures
        self.reference = None
        self.runs = 0

    def run(self, label, args, env=None):
        self.runs += 1
        folder = os.path.join(self.work, 'run-%d' % self.runs)
        os.mkdir(folder)
        status, out, err = run(args + [self.sample, 'out'], folder, env=env, check=False)
        result = (status, out, tree(os.path.join(folder, 'out')))
        if self.reference is None:
            if status != 0 or not result[2]:
                say('FAIL: the reference run %s: exit %d, %d files written\n%s%s'
                    % (label, status, len(result[2]), out, err))
                sys.exit(1)
            self.reference = result
            return err
        f = self.failures
        f.expect_equal('%s: exit status' % label, self.reference[0], status)
        if status != 0:
            say('  its stderr:\n' + err)
        f.expect_equal('%s: progress (stdout)' % label, self.reference[1], out)
        want, got = self.reference[2], result[2]
        f.expect_equal('%s: files written' % label, sorted(want), sorted(got))
        for name in sorted(set(want) & set(got)):
            if want[name] != got[name]:
                f.fail('%s: %s differs from the reference run\'s:\n  expected: %r\n  actual:   %r'
                       % (label, name, want[name][:200], got[name][:200]))
        return err


def check_installed(job, failures, venv, python, module_name, version, label):
    """The job through the venv's interpreter and through its launcher."""
    platlib = venv_platlib(python)
    loaded = job.run('%s: %s -c "import tarnwick"' % (label, python),
                     [python, '-c', 'import sys, tarnwick\nsys.stderr.write(tarnwick.__file__)'])
    failures.expect_equal('%s: the module imported' % label,
                          os.path.realpath(os.path.join(platlib, module_name)),
                          os.path.realpath(loaded.strip().splitlines()[-1]) if loaded.strip() else '')
    launcher = os.path.join(venv, 'bin', 'tarnwick')
    if not os.access(launcher, os.X_OK):
        failures.fail('%s: no executable %s' % (label, launcher))
        return
    with open(launcher) as f:
        first = f.readline().rstrip('\n')
    if not re.match(r'#!%s/bin/python[0-9.]*$' % re.escape(venv), first):
        failures.fail('%s: the launcher\'s first line:\n  expected: #!%s/bin/python...\n  actual:   %s'
                      % (label, venv, first))
    job.run('%s: %s' % (label, launcher), [launcher])
    status, out, err = run([launcher, '--version'], venv, check=False)
    # The version, then the interpreter the launcher runs: the venv's.
    wanted = 'tarnwick %s (Python %s, %s)\n' % (version, sys.version.split()[0], python)
    failures.expect_equal('%s: tarnwick --version' % label, (0, wanted), (status, out))


def python3_minors(source):
    """The 3.x minor numbers of SOURCE/cmake/python_versions.txt, oldest
    first."""
    with open(os.path.join(source, 'cmake', 'python_versions.txt')) as f:
        return [int(m) for m in re.findall(r'^3\.([0-9]+)$', f.read(), re.M)]


def expected_sdist_files(source):
    """What the sdist must hold, relative to its top folder: the build's
    files, the tests, and what the README links to or runs (docs/, the
    prerequisites check), nothing else of tools/, nothing of bench/, .ci/
    or build folders."""
    files = {'PKG-INFO', 'pyproject.toml', 'CMakeLists.txt', 'README.md', 'LICENSE',
             'tools/check_build_prerequisites.py'}
    for top in ('cmake', 'docs', 'launcher', 'module', 'relabel', 'sample', 'tests'):
        for folder, dirs, names in os.walk(os.path.join(source, top)):
            dirs[:] = [d for d in dirs if d != '__pycache__']
            for name in names:
                if not name.endswith('.pyc'):
                    files.add(os.path.relpath(os.path.join(folder, name), source).replace(os.sep, '/'))
    return files


def main():
    if len(sys.argv) != 5:
        say(__doc__)
        return 2
    source = os.path.abspath(sys.argv[1])
    module = os.path.abspath(sys.argv[2])
    version = sys.argv[3]
    sample = os.path.abspath(sys.argv[4])
    check_prerequisites(source)
    failures = Failures()
    work = tempfile.mkdtemp(prefix='tarnwick-package-')
    try:
        ext_suffix = sysconfig.get_config_var('EXT_SUFFIX')
        module_name = 'tarnwick' + ext_suffix
        failures.expect_equal('the build\'s module file name', module_name, os.path.basename(module))
        job = Job(work, sample, failures)
        env = child_env()
        env['PYTHONPATH'] = os.path.dirname(module)
        job.run('the build\'s module', [sys.executable, '-c', 'import tarnwick'], env=env)

        # 1. sdist and wheel.  The wheel is built from the unpacked sdist, so
        # it shows that the sdist holds what building takes.
        dist = os.path.join(work, 'dist')
        run([sys.executable, '-m', 'build', '--no-isolation', '--outdir', dist, source], work)
        tag = 'cp%d%d' % sys.version_info[:2]
        platform = sysconfig.get_platform().replace('-', '_').replace('.', '_')
        wheel_name = 'tarnwick-%s-%s-%s%s-%s.whl' % (version, tag, tag, sys.abiflags, platform)
        sdist_name = 'tarnwick-%s.tar.gz' % version
        if not failures.expect_equal('files made by python -m build', sorted([sdist_name, wheel_name]),
                                     sorted(os.listdir(dist))):
            return 1
        wheel = os.path.join(dist, wheel_name)
        info = 'tarnwick-%s.dist-info/' % version
        with zipfile.ZipFile(wheel) as z:
            names = set(z.namelist())
            launcher_text = z.read('tarnwick-%s.data/scripts/tarnwick' % version).decode('utf-8') \
                if 'tarnwick-%s.data/scripts/tarnwick' % version in names else ''
            metadata = z.read(info + 'METADATA').decode('utf-8') if info + 'METADATA' in names else ''
            wheel_info = z.read(info + 'WHEEL').decode('utf-8') if info + 'WHEEL' in names else ''
        outside = sorted(n for n in names if not n.startswith(info))
        failures.expect_equal('the wheel\'s files besides its metadata',
                              sorted([module_name, 'tarnwick-%s.data/scripts/tarnwick' % version]),
                              outside)
        failures.expect_equal('the wheel\'s metadata files',
                              sorted(info + n for n in ('METADATA', 'WHEEL', 'RECORD', 'licenses/LICENSE')),
                              sorted(n for n in names if n.startswith(info)))
        failures.expect_equal('the wheel launcher\'s first line', '#!python',
                              launcher_text.split('\n', 1)[0])
        failures.expect_equal('WHEEL Tag', ['%s-%s%s-%s' % (tag, tag, sys.abiflags, platform)],
                              re.findall(r'^Tag: (.*)$', wheel_info, re.M))
        for field, value in (('Name', 'tarnwick'), ('Version', version),
                             ('License-Expression', 'MIT'), ('License-File', 'LICENSE')):
            failures.expect_equal('METADATA %s' % field, [value],
                                  re.findall(r'^%s: (.*)$' % field, metadata, re.M))
        # The Python versions of the metadata are those of
        # cmake/python_versions.txt.
        from packaging.specifiers import SpecifierSet
        minors = python3_minors(source)
        failures.expect_equal('METADATA Python 3.x classifiers',
                              ['Programming Language :: Python :: 3.%d' % m for m in minors],
                              re.findall(r'^Classifier: (Programming Language :: Python :: 3\.[0-9]+)$',
                                         metadata, re.M))
        wanted = SpecifierSet('>=3.%d,<3.%d' % (minors[0], minors[-1] + 1))
        declared = re.findall(r'^Requires-Python: (.*)$', metadata, re.M)
        failures.expect_equal('METADATA Requires-Python', [str(wanted)],
                              [str(SpecifierSet(d)) for d in declared])
        with tarfile.open(os.path.join(dist, sdist_name)) as t:
            top = 'tarnwick-%s/' % version
            members = [m.name for m in t.getmembers() if m.isfile()]
        failures.expect_equal('sdist files outside %s' % top, [],
                              [m for m in members if not m.startswith(top)])
        want, got = expected_sdist_files(source), set(m[len(top):] for m in members)
        failures.expect_equal('the sdist\'s files: missing', [], sorted(want - got))
        failures.expect_equal('the sdist\'s files: not wanted', [], sorted(got - want))

        # 2. The wheel in a venv of its own.
        venv = os.path.join(work, 'venv-wheel')
        python = make_venv(venv, system_site=False)
        run([python, '-m', 'pip', 'install', '--no-index', '--no-cache-dir', wheel], work)
        check_installed(job, failures, venv, python, module_name, version, 'wheel in a venv')

        # 3. pip install of the source tree, offline, with the system's backend.
        venv = os.path.join(work, 'venv-source')
        python = make_venv(venv, system_site=True)
        run([python, '-m', 'pip', 'install', '--no-build-isolation', '--no-index', '--no-cache-dir',
             source], work)
        check_installed(job, failures, venv, python, module_name, version, 'pip install SOURCE')
        platlib = venv_platlib(python)
        run([python, '-m', 'pip', 'uninstall', '-y', 'tarnwick'], work)
        for path in (os.path.join(platlib, module_name), os.path.join(venv, 'bin', 'tarnwick')):
            if os.path.lexists(path):
                failures.fail('pip uninstall left %s' % path)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures.count:
        say('package: %d check(s) failed' % failures.count)
        return 1
    say('package: ok (%s, %s; %d runs of the job)' % (sdist_name, wheel_name, job.runs))
    return 0


if __name__ == '__main__':
    sys.exit(main())
