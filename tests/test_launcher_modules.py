"""The launcher's modules as modules: each one imports what it uses, their
imports run one way, and the build's joining of them into one script
refuses what one namespace cannot hold."""

import builtins
import os
import shutil
import subprocess
import symtable
import sys
import tempfile
import unittest

from constants import HERE
from support.launcher_modules import SETTINGS, SOURCE, launcher_module, module_names

JOINER = os.path.join(os.path.dirname(HERE), 'cmake', 'join_launcher.py')
# Names a module has without binding them.
MODULE_NAMES = {'__file__', '__name__', '__doc__'}


def module_source(name):
    folder = SETTINGS if name == 'settings' else SOURCE
    with open(os.path.join(folder, name + '.py')) as handle:
        return handle.read()


def undefined_names(source, filename):
    """The names source uses from its module's namespace that nothing
    there binds and that are no builtins: (name, scope) pairs."""
    top = symtable.symtable(source, filename, 'exec')
    bound = set(symbol.get_name() for symbol in top.get_symbols()
                if symbol.is_assigned() or symbol.is_imported() or symbol.is_namespace())
    known = bound | set(dir(builtins)) | MODULE_NAMES
    missing = set()

    def visit(table):
        for symbol in table.get_symbols():
            uses_module = (table is top and symbol.is_referenced()) or (
                table is not top and symbol.is_global() and symbol.is_referenced())
            if uses_module and symbol.get_name() not in known:
                missing.add((symbol.get_name(), table.get_name()))
        for child in table.get_children():
            visit(child)
    visit(top)
    return sorted(missing)


def join(folder, settings):
    """The joiner's exit status and message on the modules in folder."""
    output = tempfile.mkdtemp(prefix='tarnwick-joined-')
    try:
        process = subprocess.run([sys.executable, JOINER, os.path.join(output, 'tarnwick'),
                                  '#!python', folder, settings],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        shutil.rmtree(output)
    return process.returncode, process.stderr.decode()


class ModulesTest(unittest.TestCase):

    def test_every_name_a_module_uses_is_bound_or_imported(self):
        for name in module_names():
            with self.subTest(module=name):
                self.assertEqual(undefined_names(module_source(name), name + '.py'), [],
                                 '%s.py uses names it neither defines nor imports' % name)

    def test_the_check_finds_a_name_that_is_not_imported(self):
        source = 'import os\n\ndef f():\n    return os.sep + shown(x)\n\nx = 1\n'
        self.assertEqual(undefined_names(source, 'planted.py'), [('shown', 'f')])

    def test_each_module_imports_here(self):
        for name in module_names():
            with self.subTest(module=name):
                launcher_module(name)


class JoinTest(unittest.TestCase):
    """The joiner on a copy of the modules with one planted fault."""

    PLANTS = [
        ('a name defined twice', 'progress.py', '\n\ndef shown(path):\n    return path\n',
         'shown (progress.py, streams.py)'),
        ('an import of the entry point', 'streams.py', '\nfrom main import options\n', 'entry point'),
        ('a circle between two modules', 'streams.py', '\nfrom progress import Progress\n',
         'circle'),
        ('a module imported whole', 'progress.py', '\nimport streams\n', 'import streams'),
        ('a name the module lacks', 'progress.py', '\nfrom streams import nothing_here\n',
         'does not define nothing_here'),
    ]

    def test_the_modules_join(self):
        self.assertEqual(join(SOURCE, os.path.join(SETTINGS, 'settings.py')), (0, ''))

    def test_planted_faults_are_refused(self):
        for label, module, text, said in self.PLANTS:
            with self.subTest(plant=label):
                folder = tempfile.mkdtemp(prefix='tarnwick-join-')
                self.addCleanup(shutil.rmtree, folder)
                copy = os.path.join(folder, 'launcher')
                shutil.copytree(SOURCE, copy)
                with open(os.path.join(copy, module), 'a') as handle:
                    handle.write(text)
                status, message = join(copy, os.path.join(SETTINGS, 'settings.py'))
                self.assertEqual(status, 1, 'joined in spite of %s: %s' % (label, message))
                self.assertIn(said, message)


if __name__ == '__main__':
    unittest.main()
