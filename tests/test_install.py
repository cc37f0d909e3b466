"""The build installed three ways, each checked: where the files land,
that the module carries the name the interpreter looks for, and that the
installed module and launcher run the job on sample/ as the build's module
does (the serial run with the build's module is the oracle).

  staged  DESTDIR under the prefix /usr/local
  user    a temporary prefix that is the interpreter's user base
          (PYTHONUSERBASE), no DESTDIR: the module lands in the user site
          the interpreter itself reports, the interpreter imports it from a
          neutral folder with no setup, and the manifest's files are all
          the install left
  other   a temporary prefix the interpreter has no scheme of its own for:
          the module lands where posix_prefix puts it, and the launcher
          finds it there, also once the prefix is moved

TARNWICK_CMAKE is cmake, TARNWICK_BUILD_DIR the build folder, TARNWICK_MODULE
the build's module, TARNWICK_PYTHON its interpreter, TARNWICK_VERSION the
project's version, TARNWICK_INSTALL_MODULEDIR the build's setting (empty:
the interpreter's scheme; absolute, or relative to the prefix).  The tests
run one after another: each install writes the build's manifest.
"""

import os
import shutil
import tempfile

from support import environment
from support.children import run_child
from support.folder_case import FolderTestCase, main
from support.samples import SAMPLE_DIR
from support.trees import snapshot, tree_difference

CMAKE = os.environ.get('TARNWICK_CMAKE') or 'cmake'
PYTHON = environment.PYTHON
BUILD = os.environ.get('TARNWICK_BUILD_DIR') or environment.BUILD_DIR
MODULE_NAME = os.path.basename(environment.MODULE_FILE)
VERSION = os.environ['TARNWICK_VERSION']
SETTING = os.environ.get('TARNWICK_INSTALL_MODULEDIR', '')
# No setting of the caller's may move the installs or the imports.
NEUTRAL_ENV = {'PYTHONPATH': None, 'PYTHONNOUSERSITE': None, 'PYTHONUSERBASE': None}

# Where the module of an install into a prefix belongs by the interpreter's
# own schemes: Debian's posix_local for /usr/local, the default scheme for
# the interpreter's own prefix, posix_prefix for any other.
SCHEME_DIR = '''import os, sys, sysconfig
p = sys.argv[1]
base = getattr(sys, "base_prefix", sys.prefix)
if (p == "/usr/local" and os.path.realpath(sys.prefix) == os.path.realpath(base) == "/usr"
        and "posix_local" in sysconfig.get_scheme_names()):
    d = sysconfig.get_path("platlib", "posix_local")
elif os.path.realpath(p) == os.path.realpath(sys.prefix):
    d = sysconfig.get_paths()["platlib"]
else:
    d = sysconfig.get_path("platlib", "posix_prefix", {"base": p, "platbase": p})
sys.stdout.write(d)
'''

# The file the interpreter would import as tarnwick, found without running
# the job.
IMPORTED = '''import os, sys
try:
    from importlib.util import find_spec
    spec = find_spec("tarnwick")
    path = spec and spec.origin
except ImportError:
    import imp
    try:
        path = imp.find_module("tarnwick")[1]
    except ImportError:
        path = None
sys.stdout.write(os.path.realpath(path) if path else "(not found)")
'''


def ask(code, *args, **env):
    """What the interpreter writes running ``code`` with ``args``."""
    rc, out, err = run_child([PYTHON, '-c', code] + list(args), BUILD,
                             env=dict(NEUTRAL_ENV, **env))
    if rc != 0:
        raise AssertionError('%s cannot run %r: %s' % (PYTHON, code, err))
    return out


class InstallTest(FolderTestCase):

    @classmethod
    def setUpClass(cls):
        # The oracle: the build's module on sample/, from a neutral folder.
        folder = tempfile.mkdtemp(prefix='tarnwick-install-')
        try:
            cls.reference = cls.job(folder, [PYTHON, '-c', 'import tarnwick'],
                                    dict(PYTHONPATH=BUILD))
        finally:
            shutil.rmtree(folder)
        if cls.reference[0] != 0:
            raise AssertionError('the build\'s module on sample/: %s' % cls.reference[2])

    @staticmethod
    def job(folder, command, env):
        """(rc, stdout, stderr, tree of OUT) of command on sample/ into
        folder/out, from folder/neutral."""
        neutral = os.path.join(folder, 'neutral')
        os.makedirs(neutral, exist_ok=True)
        out = os.path.join(folder, 'out')
        if os.path.lexists(out):
            shutil.rmtree(out)
        rc, stdout, stderr = run_child(command + [SAMPLE_DIR, out], neutral,
                                       env=dict(NEUTRAL_ENV, **env))
        return rc, stdout, stderr, snapshot(out) if os.path.isdir(out) else None

    def setUp(self):
        super().setUp()
        self.neutral = self.path('neutral')
        os.mkdir(self.neutral)

    def expected_dir(self, prefix):
        """Where the module of an install into prefix belongs: the setting,
        or the interpreter's scheme for prefix."""
        if os.path.isabs(SETTING):
            return SETTING
        if SETTING:
            return os.path.join(prefix, SETTING)
        return ask(SCHEME_DIR, prefix)

    def install(self, prefix, **env):
        rc, out, err = run_child([CMAKE, '--install', BUILD, '--prefix', prefix], self.base,
                                 env=dict(NEUTRAL_ENV, **env))
        self.assertEqual(rc, 0, 'cmake --install --prefix %s (%s) failed:\n%s%s'
                         % (prefix, env, out, err))

    def assertRunsTheJob(self, label, command, **env):
        """command IN OUT, from a neutral folder, does what the build's
        module does."""
        got = self.job(self.path(label), command, env)
        want = self.reference
        self.assertEqual(got[:2], want[:2], '%s: %s IN OUT (%s): (exit status, stdout) '
                         'actual, expected; stderr: %s' % (label, command, env, got[2]))
        self.assertEqual(got[3], want[3], '%s: the output tree: %s'
                         % (label, tree_difference(got[3], want[3])))

    def assertInstalled(self, label, module, launcher):
        """Both files in place: the module the build's, the launcher the
        installed one for the build's interpreter."""
        self.assertTrue(os.path.isfile(module), '%s: module not installed at %s' % (label, module))
        with open(module, 'rb') as got, open(environment.MODULE_FILE, 'rb') as want:
            self.assertTrue(got.read() == want.read(), '%s: the installed module %s differs '
                            'from %s' % (label, module, environment.MODULE_FILE))
        self.assertTrue(os.path.isfile(launcher) and os.access(launcher, os.X_OK),
                        '%s: launcher not installed (executable) at %s' % (label, launcher))
        with open(launcher) as handle:
            text = handle.read()
        self.assertNotIn(BUILD, text, '%s: the installed launcher mentions the build folder'
                         % label)
        self.assertEqual(text.split('\n', 1)[0], '#!%s -u' % PYTHON,
                         '%s: the installed launcher\'s first line' % label)
        rc, out, err = run_child([launcher, '--version'], self.neutral, env=NEUTRAL_ENV)
        self.assertEqual((rc, out.startswith('tarnwick %s (Python ' % VERSION)), (0, True),
                         '%s: installed launcher --version: exit status and whether it '
                         'printed "tarnwick %s (Python ...)": %r %r' % (label, VERSION, out, err))

    def assertImports(self, label, module, **env):
        self.assertEqual(self.imported(**env), os.path.realpath(module),
                         '%s: %s -c "import tarnwick" (%s) imports' % (label, PYTHON, env))

    def imported(self, **env):
        rc, out, err = run_child([PYTHON, '-c', IMPORTED], self.neutral,
                                 env=dict(NEUTRAL_ENV, **env))
        return out if rc == 0 else 'error: ' + err

    def test_the_module_name_is_the_interpreters(self):
        want = ask('import sys, sysconfig\nsys.stdout.write("tarnwick" + ((sys.version_info[0] > 2'
                   ' and sysconfig.get_config_var("EXT_SUFFIX")) or ".so"))')
        self.assertEqual(MODULE_NAME, want, 'the module\'s file name, and the one %s looks for'
                         % PYTHON)

    def test_staged(self):
        stage = self.path('stage')
        prefix = '/usr/local'
        self.install(prefix, DESTDIR=stage)
        folder = self.expected_dir(prefix)
        module = stage + os.path.join(folder, MODULE_NAME)
        launcher = stage + prefix + '/bin/tarnwick'
        self.assertInstalled('staged', module, launcher)
        self.assertImports('staged', module, PYTHONPATH=stage + folder)
        self.assertRunsTheJob('staged-direct', [PYTHON, '-c', 'import tarnwick'],
                              PYTHONPATH=stage + folder)
        # A folder under the prefix moves with the staged tree, and the
        # launcher finds it by itself; one outside it (the interpreter's own
        # site-packages by default) is found once really installed.
        site = ask('import sys, sysconfig\nsys.stdout.write(sysconfig.get_paths()["platlib"])')
        if folder == site:
            staged_path = stage + folder
        elif folder.startswith(prefix + '/'):
            staged_path = stage + folder if SETTING and SETTING == folder else ''
        else:
            staged_path = stage + folder
        path = ':'.join(p for p in (staged_path, os.environ.get('PYTHONPATH', '')) if p)
        self.assertRunsTheJob('staged-launcher', [launcher], PYTHONPATH=path or None)

    def test_user_base(self):
        if os.path.isabs(SETTING):
            self.skipTest('TARNWICK_INSTALL_MODULEDIR=%s is outside any temporary prefix' % SETTING)
        userbase = self.path('userbase')
        if SETTING:
            folder = self.expected_dir(userbase)
        else:
            folder = ask('import site, sys\nsys.stdout.write(site.getusersitepackages())',
                         PYTHONUSERBASE=userbase)
        self.install(userbase, PYTHONUSERBASE=userbase)
        module = os.path.join(folder, MODULE_NAME)
        launcher = os.path.join(userbase, 'bin', 'tarnwick')
        self.assertInstalled('user', module, launcher)
        user_site = ask('import site, sys\nsys.stdout.write(str(site.ENABLE_USER_SITE))',
                        PYTHONUSERBASE=userbase)
        if not SETTING and user_site == 'True':
            self.assertImports('user (no PYTHONPATH)', module, PYTHONUSERBASE=userbase)
            self.assertRunsTheJob('user-direct', [PYTHON, '-c', 'import tarnwick'],
                                  PYTHONUSERBASE=userbase)
        elif not SETTING:
            print('user: the plain import not tried: %s has no user site (ENABLE_USER_SITE=%s)'
                  % (PYTHON, user_site))
        self.assertRunsTheJob('user-launcher', [launcher], PYTHONUSERBASE=userbase)
        # The README's uninstall: the manifest names every file the install
        # made.
        with open(os.path.join(BUILD, 'install_manifest.txt')) as handle:
            for name in handle.read().split('\n'):
                if name and os.path.lexists(name):
                    os.remove(name)
        left = sorted(os.path.join(top, name) for top, folders, files in os.walk(userbase)
                      for name in files)
        self.assertEqual(left, [], 'user: files the manifest does not list')

    def test_other_prefix_moved_too(self):
        if os.path.isabs(SETTING):
            self.skipTest('TARNWICK_INSTALL_MODULEDIR=%s is outside any temporary prefix' % SETTING)
        other = self.path('other')
        elsewhere = self.path('elsewhere')
        folder = self.expected_dir(other)
        self.install(other, PYTHONUSERBASE=elsewhere)
        module = os.path.join(folder, MODULE_NAME)
        launcher = os.path.join(other, 'bin', 'tarnwick')
        self.assertInstalled('other', module, launcher)
        with open(launcher) as handle:
            self.assertNotIn(other, handle.read(), 'other: the launcher names its prefix: '
                             'a moved prefix would lose the module')
        self.assertRunsTheJob('other-launcher', [launcher], PYTHONUSERBASE=elsewhere)
        moved = self.path('moved')
        os.rename(other, moved)
        self.assertRunsTheJob('moved-launcher', [os.path.join(moved, 'bin', 'tarnwick')],
                              PYTHONUSERBASE=elsewhere)


if __name__ == '__main__':
    main()
