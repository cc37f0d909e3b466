"""Child side: ``import tarnwick`` served from oracle_job.py by the import
system itself, as a module imported from source would be (in sys.modules
while it runs, taken out again when it fails).

``install()`` puts the finder first on ``sys.meta_path``; ``FINDER`` is the
same as source text, for interpreters that cannot import this file (a
sub-interpreter runs it before its import).
"""

from constants import ORACLE

FINDER = r'''
import sys
sys.dont_write_bytecode = True
if sys.version_info[0] >= 3:
    import importlib.util
    class _OracleFinder(object):
        def find_spec(self, name, path=None, target=None):
            if name == 'tarnwick':
                return importlib.util.spec_from_file_location(name, %(oracle)r)
else:
    import imp
    class _OracleFinder(object):
        def find_module(self, name, path=None):
            return self if name == 'tarnwick' else None
        def load_module(self, name):
            return imp.load_source(name, %(oracle)r)
sys.meta_path.insert(0, _OracleFinder())
''' % {'oracle': ORACLE}


def install():
    exec(FINDER, {})
