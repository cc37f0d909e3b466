"""The built module exports its entry symbol alone (inittarnwick on 2.7,
PyInit_tarnwick on 3.x): nothing of the module's own code, nor of the
libraries linked into it, is there for another module to bind to.

TARNWICK_MODULE is the module's file, TARNWICK_ENTRY its entry symbol,
TARNWICK_NM the nm that lists its dynamic symbols.
"""

import os

from support.children import run_child
from support.folder_case import FolderTestCase, main

MODULE = os.environ['TARNWICK_MODULE']
ENTRY = os.environ['TARNWICK_ENTRY']
NM = os.environ.get('TARNWICK_NM') or 'nm'


class ExportsTest(FolderTestCase):

    def test_only_the_entry_symbol_is_defined(self):
        self.assertTrue(os.path.isfile(MODULE), '%s does not exist' % MODULE)
        rc, out, err = run_child([NM, '-D', '--defined-only', MODULE], self.base)
        self.assertEqual(rc, 0, '%s -D --defined-only %s: %s' % (NM, MODULE, err))
        # "<address> <type> <name>": the name is the last field.
        names = [line.split()[-1] for line in out.splitlines() if line.strip()]
        self.assertEqual(names, [ENTRY], 'the defined dynamic symbols of %s:\n%s' % (MODULE, out))


if __name__ == '__main__':
    main()
