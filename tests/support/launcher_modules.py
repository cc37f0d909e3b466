"""The launcher's modules, imported by the tests from launcher/ as they
are, with the settings module the build configured beside the build's
launcher (TARNWICK_LAUNCHER, else the default build folder)."""

import importlib
import os
import sys

from constants import HERE

SOURCE = os.path.join(os.path.dirname(HERE), 'launcher')
LAUNCHER = os.environ.get('TARNWICK_LAUNCHER') or os.path.join(os.path.dirname(HERE),
                                                                'build', 'tarnwick')
SETTINGS = os.path.join(os.path.dirname(os.path.abspath(LAUNCHER)), 'launcher')


def module_names():
    """The names of the launcher's modules, the settings among them."""
    names = [name[:-3] for name in os.listdir(SOURCE) if name.endswith('.py')]
    return sorted(names + ['settings'])


def launcher_module(name):
    """The launcher's module name, imported here."""
    for folder in (SETTINGS, SOURCE):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    return importlib.import_module(name)
