"""Every relative link of README.md and docs/*.md resolves: the file or
folder it names exists, and its #anchor is a heading of the Markdown file
it names (the anchor as the hosting site makes it from the heading's
text).  Links inside code, fenced or inline, are text, not links; links
with a scheme (https:, mailto:) are left alone.  TARNWICK_SOURCE_DIR is
the source tree."""

import os
import re

from support.folder_case import FolderTestCase, main

SOURCE = os.environ['TARNWICK_SOURCE_DIR']

FENCE = re.compile(r'^ {0,3}(```|~~~)')
CODE_SPAN = re.compile(r'(`+)(?:.+?)\1')
LINK = re.compile(r'!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
HEADING = re.compile(r'^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$')
SCHEME = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')


def prose_lines(text):
    """(line number, line) of text outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opened = FENCE.match(line)
        if fence is None:
            if opened:
                fence = opened.group(1)
            else:
                yield number, line
        elif opened and opened.group(1) == fence and not line.strip()[len(fence):].strip():
            fence = None


def links(text):
    """(line number, target) of every link outside code."""
    found = []
    for number, line in prose_lines(text):
        for match in LINK.finditer(CODE_SPAN.sub('', line)):
            found.append((number, match.group(2)))
    return found


def slug(heading):
    """The anchor of a heading's text: its rendered text lowercased, every
    character but letters, digits, '_', '-' and spaces dropped, spaces made
    hyphens."""
    text = LINK.sub(lambda m: m.group(1), heading)
    text = re.sub(r'<[^>]*>', '', text).replace('`', '').lower()
    text = ''.join(c for c in text if c.isalnum() or c in '_- ')
    return text.replace(' ', '-')


def anchors(text):
    """The anchors of a Markdown text's headings, a repeated one with -1,
    -2, ... as the site numbers them."""
    seen, result = {}, set()
    for _, line in prose_lines(text):
        heading = HEADING.match(line)
        if heading is None:
            continue
        base = slug(heading.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else '%s-%d' % (base, count))
    return result


def read(path):
    with open(path, encoding='utf-8') as handle:
        return handle.read()


def problems(path, root):
    """'FILE:LINE: LINK: why' for each link of the Markdown file path that
    does not resolve, FILE relative to root."""
    shown = os.path.relpath(path, root)
    result = []
    for number, target in links(read(path)):
        if not target or SCHEME.match(target):
            continue
        where, _, anchor = target.partition('#')
        named = os.path.normpath(os.path.join(os.path.dirname(path), where)) if where else path
        why = None
        if not os.path.exists(named):
            why = 'no such file or folder: %s' % os.path.relpath(named, root)
        elif anchor and not named.endswith('.md'):
            why = 'an anchor into %s, which is not a Markdown file' % os.path.relpath(named, root)
        elif anchor and anchor not in anchors(read(named)):
            why = 'no heading of %s has the anchor #%s' % (os.path.relpath(named, root), anchor)
        if why:
            result.append('%s:%d: %s: %s' % (shown, number, target, why))
    return result


def markdown_files(root):
    docs = os.path.join(root, 'docs')
    return [os.path.join(root, 'README.md')] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith('.md'))


class ReadmeLinks(FolderTestCase):

    def test_every_link_of_the_readme_and_docs_resolves(self):
        for path in markdown_files(SOURCE):
            with self.subTest(os.path.relpath(path, SOURCE)):
                self.assertEqual(problems(path, SOURCE), [], 'links that do not resolve')

    def test_the_check_finds_each_kind_of_broken_link(self):
        # A small tree of its own: each kind of broken link beside ones that
        # resolve, and link-like text in code that must not count.
        os.mkdir(os.path.join(self.base, 'docs'))
        pages = {
            'README.md': '# Top\n\n## Quick start\n\n## Quick start\n\n'
                         'See [a](docs/a.md), [a\'s part](docs/a.md#the-command---jobs-n), '
                         '[here](#quick-start-1), [site](https://example.org/x#y), [dir](docs/).\n'
                         'Broken: [gone](docs/gone.md), [bad anchor](docs/a.md#nowhere), '
                         '[own](#quick-start-2).\n'
                         '`[not a link](nothing.md)`\n'
                         '```sh\necho "[nor this](nothing.md)"\n```\n',
            'docs/a.md': '# A\n\n## The command: `--jobs N`\n\n[back](../README.md#top) '
                         '[not md](b.txt#x)\n',
            'docs/b.txt': 'plain\n',
        }
        for name, text in pages.items():
            with open(os.path.join(self.base, name), 'w', encoding='utf-8') as handle:
                handle.write(text)
        rows = [
            ('README.md', ['README.md:8: docs/gone.md: no such file or folder: docs/gone.md',
                           'README.md:8: docs/a.md#nowhere: no heading of docs/a.md has the anchor #nowhere',
                           'README.md:8: #quick-start-2: no heading of README.md has the anchor #quick-start-2']),
            ('docs/a.md', ['docs/a.md:5: b.txt#x: an anchor into docs/b.txt, which is not a Markdown file']),
        ]
        for name, want in rows:
            with self.subTest(name):
                got = problems(os.path.join(self.base, name), self.base)
                self.assertEqual(got, want, 'problems found (left), expected (right)')

    def test_anchors_of_headings(self):
        rows = [
            ('Install', 'install'),
            ('`--check` in detail', '--check-in-detail'),
            ('Failures, whole samples and the exit status', 'failures-whole-samples-and-the-exit-status'),
            ('How many workers `--jobs 0` starts', 'how-many-workers---jobs-0-starts'),
            ('Worker processes: `tarnwick --jobs N`, and `tarnwick --check`',
             'worker-processes-tarnwick---jobs-n-and-tarnwick---check'),
            ('See [the report](report.md)', 'see-the-report'),
            ('Café_2 über', 'café_2-über'),
        ]
        for heading, want in rows:
            with self.subTest(heading):
                self.assertEqual(slug(heading), want, 'anchor of %r' % heading)


if __name__ == '__main__':
    main()
