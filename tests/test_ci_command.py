"""The test command docs/testing.md shows (its sh block under "## The CI
command") is the one .ci/run runs, which .ci/run reads from README.md, the
copy users take.  TARNWICK_SOURCE_DIR is the source tree."""

import os

from support.children import run_child
from support.folder_case import FolderTestCase, main

SOURCE = os.environ['TARNWICK_SOURCE_DIR']


def sh_blocks(path, heading):
    """The sh blocks of the section ``heading`` of the Markdown file
    ``path``, each as its lines."""
    blocks, block, section = [], None, False
    with open(path) as handle:
        for line in handle.read().splitlines():
            if line.startswith('## '):
                section = line == heading
            if block is not None:
                if line == '```':
                    blocks.append(block)
                    block = None
                else:
                    block.append(line)
            elif section and line == '```sh':
                block = []
    return blocks


class CiCommandTest(FolderTestCase):

    def test_docs_show_the_command_ci_runs(self):
        rc, ci, err = run_child(['bash', os.path.join(SOURCE, '.ci', 'run'), '--print'], SOURCE)
        self.assertEqual(rc, 0, '.ci/run --print: %s' % err)
        blocks = sh_blocks(os.path.join(SOURCE, 'docs', 'testing.md'), '## The CI command')
        self.assertEqual(len(blocks), 1, 'docs/testing.md: sh blocks under "## The CI command"')
        self.assertNotEqual(ci.strip(), '', '.ci/run --print printed no command')
        self.assertEqual('\n'.join(blocks[0]), ci.rstrip('\n'),
                         'docs/testing.md\'s test command (left), the one .ci/run runs '
                         '(README.md\'s, right)')


if __name__ == '__main__':
    main()
