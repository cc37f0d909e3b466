"""Hostile and odd inputs.

One table of input trees.  Each row runs the module and the oracle in fresh
interpreters on the same paths (the input tree is laid out anew before each
run) and asserts:

- no crash: both children exit normally and nothing but the report reaches
  the module's standard error;
- the row's outcome: success, or the interpreter's own exception raised at
  the row's statement line, with the traceback entry of the job followed by
  exactly the library frames the oracle shows;
- the input tree is byte for byte what it was (for an output root equal to
  the input root: apart from the first annotation, which is rewritten in
  place before the image copy fails);
- the same outcome as the oracle: output tree, standard output, exception
  type, message, errno and file name, bound names and values;
- after success: one progress line per listed entry, annotations with only
  the `name` texts lowercased and images copied byte for byte.

Environment: ``TARNWICK_BUILD_DIR`` is the folder holding tarnwick.so and
``TARNWICK_PYTHON`` the interpreter to run; ``TARNWICK_PRELOAD`` libraries
every child preloads (the sanitizer runtime for a sanitized build).
"""

import errno
import os
import subprocess

import harness
from harness import (JobTestCase, Symlink, build_tree, dataset,
                     lowering_problems, progress_line, run_job, snapshot)

JOB_FILE = 'tarnwick.job'
JOB_FUNCTION = 'init tarnwick'
JPG = '\xff\xd8\xff\xe0\x00\x10JFIF\x00 image \x00\xff bytes \xff\xd9'
XML = ('<annotation><filename>{0}.jpg</filename><object><name>{1}</name>'
       '<pose>Left</pose></object></annotation>\n')

# After the job the harness reports the bound values, serializing the bound
# tree at the restored recursion limit; for trees nested deeper than that
# limit it needs headroom.  The harness restores the limit through
# sys.setrecursionlimit, which the job never calls: make that restore raise
# the limit.  The job itself runs at the interpreter's default limit.
HEADROOM = '''
import sys
_t_set_limit = sys.setrecursionlimit
sys.setrecursionlimit = lambda limit: _t_set_limit(max(limit, 10000))
'''


def child_major():
    """Major version of the interpreter the children run."""
    return int(subprocess.check_output(
        [harness.PYTHON, '-E', '-c',
         'import sys; sys.stdout.write(str(sys.version_info[0]))']))


def read(path):
    with open(path, 'rb') as handle:
        return handle.read()


CHILD_MAJOR = child_major()


def on(py2, py3):
    """The expectation for the children's interpreter."""
    return py2 if CHILD_MAJOR == 2 else py3


class Fails(object):
    """The job raises at ``line``: one of ``types`` (names), with ``errno``."""

    def __init__(self, line, types, errno=None):
        self.line, self.types, self.errno = line, types, errno

    def __repr__(self):
        return 'fails at line %d with %s' % (self.line, '/'.join(self.types))


OK = 'succeeds'
# Any outcome, as long as module and oracle agree.
AS_ORACLE = 'as the oracle'


class Row(object):

    def __init__(self, label, tree, expect, setup='', same_root=False,
                 check=None):
        self.label, self.tree, self.expect = label, tree, expect
        self.setup, self.same_root, self.check = setup, same_root, check

    def __repr__(self):
        return self.label


# ---------------------------------------------------------------------------
# Input trees and row-specific checks

def utf16_documents():
    label = u'\xc4rger BIG Dog'
    declared = (u'<?xml version="1.0" encoding="UTF-16"?>\n'
                u'<annotation><object><name>%s</name></object></annotation>\n'
                % label)
    plain = u'<annotation><name>%s</name><name>UTF16 Plain</name></annotation>' % label
    return {
        'le.xml': declared.encode('utf-16'),              # BOM, native order
        'be.xml': '\xfe\xff' + declared.encode('utf-16-be'),
        'undeclared.xml': plain.encode('utf-16'),
        'utf8bom.xml': '\xef\xbb\xbf' + plain.encode('utf-8'),
    }


ENTITIES = ('<?xml version="1.0"?>\n'
            '<!DOCTYPE annotation [\n'
            '  <!ENTITY big "BIG Cat">\n'
            '  <!ENTITY kit "&big; AND Kitten">\n'
            ']>\n'
            '<annotation><object><name>&kit;</name></object>'
            '<object><name>X&big;Y</name><pose>&big;</pose></object>'
            '</annotation>\n')


def check_entities(test, module, work):
    text = read(os.path.join(work, 'out', 'Annotations', 'a.xml'))
    for part in ('<name>big cat and kitten</name>', '<name>xbig caty</name>',
                 '<pose>BIG Cat</pose>'):
        test.assertIn(part, text)
    test.assertNotIn('DOCTYPE', text)


def check_image_dir(test, module, work):
    # The annotation was written before the copy failed.
    test.assertEqual(lowering_problems(
        XML.format('a', 'Image IS Folder'),
        read(os.path.join(work, 'out', 'Annotations', 'a.xml'))), [])
    test.assertFalse(os.path.lexists(os.path.join(work, 'out', 'JPEGImages',
                                                  'a.jpg')))


def check_links(test, module, work):
    for part in ('JPEGImages/a.jpg', 'Annotations/b.xml', 'JPEGImages/b.jpg'):
        path = os.path.join(work, 'out', part)
        test.assertFalse(os.path.islink(path), part)
        test.assertTrue(os.path.isfile(path), part)
    test.assertEqual(read(os.path.join(work, 'out', 'JPEGImages', 'a.jpg')),
                     'linked image of a')


CHILDREN_AND_TAIL = (
    '<annotation>Lead TEXT<object>'
    '<name>Big <b>BOLD Kid<i>ITALIC</i>Kid TAIL</b> Middle TEXT'
    '<name>Inner NAME</name>Inner TAIL</name>Outer TAIL'
    '<name><only>CHILD Only</only>After CHILD</name>'
    '</object>Object TAIL</annotation>')


def check_children_and_tail(test, module, work):
    text = read(os.path.join(work, 'out', 'Annotations', 'a.xml'))
    test.assertEqual(text, (
        '<annotation>Lead TEXT<object>'
        '<name>big <b>BOLD Kid<i>ITALIC</i>Kid TAIL</b> Middle TEXT'
        '<name>inner name</name>Inner TAIL</name>Outer TAIL'
        '<name><only>CHILD Only</only>After CHILD</name>'
        '</object>Object TAIL</annotation>'))


MANY = 10000


def many_names():
    return ('<annotation>' + ''.join(
        '<object><name>Label %d MIXED</name></object>' % k
        for k in range(MANY)) + '</annotation>')


def check_many(test, module, work):
    text = read(os.path.join(work, 'out', 'Annotations', 'a.xml'))
    test.assertEqual(text.count('<name>label '), MANY)
    test.assertNotIn('MIXED', text)


DEPTH = 3000


def nested(depth):
    return dataset({'a.xml': '<level>' * depth + '<name>DEEP</name>'
                    + '</level>' * depth}, {'a.jpg': JPG})


def check_same_file(test, module, work):
    in_dir = os.path.join(work, 'in')
    first = os.listdir(os.path.join(in_dir, 'Annotations'))[0]
    image = os.path.join(in_dir, 'JPEGImages',
                         os.path.splitext(first)[0] + '.jpg')
    want = on('`%s` and `%s` are the same file' % (image, image),
              '%r and %r are the same file' % (image, image))
    test.assertEqual(module.exc['message'], want)
    test.assertEqual(module.stdout, '')


SPACED = ['my photo 01', ' leading space', 'trailing space ', 'tab\there',
          '  ']
ODD_BYTES = ['\xff\xfe', 'caf\xe9', 'mixed \xc3\xa9 and \xe9',
             u'\u732b \u0141\xf3d\u017a'.encode('utf-8')]
LONG = ['L' * 240, 'x' * 251, (u'\xe9' * 120).encode('utf-8') + 'end']


def samples(bases, label='Mixed {0}'):
    """One annotation and image per base name (byte strings)."""
    def text(base):     # well-formed UTF-8 whatever the bytes of the name
        return base.decode('latin-1').encode('utf-8')
    return dataset(dict((b + '.xml', XML.format(text(b),
                                                label.format(text(b).upper())))
                        for b in bases),
                   dict((b + '.jpg', 'image of ' + b) for b in bases))


IS_DIR = ('IOError', 'IsADirectoryError')

ROWS = [
    Row('empty annotation file',
        dataset({'a.xml': ''}, {'a.jpg': JPG}),
        Fails(29, ('ParseError',))),
    Row('malformed XML next to a good annotation',
        dataset({'good.xml': XML.format('good', 'GOOD One'),
                 'bad.xml': '<annotation><name>Dog</annotation>'},
                {'good.jpg': JPG, 'bad.jpg': JPG}),
        Fails(29, ('ParseError',))),
    Row('UTF-16 annotations with byte order mark, UTF-8 with BOM',
        dataset(utf16_documents(),
                dict((k[:-4] + '.jpg', JPG) for k in utf16_documents())),
        OK),
    Row('DOCTYPE with internal entities',
        dataset({'a.xml': ENTITIES}, {'a.jpg': JPG}), OK,
        check=check_entities),
    Row('annotation that is a directory',
        dataset({'a.xml': {'inner.xml': XML.format('x', 'X')}}, {'a.jpg': JPG}),
        Fails(29, IS_DIR, errno.EISDIR)),
    Row('image that is a directory',
        dataset({'a.xml': XML.format('a', 'Image IS Folder')},
                {'a.jpg': {'inner.jpg': JPG}}),
        Fails(41, IS_DIR, errno.EISDIR), check=check_image_dir),
    Row('symlinked image and annotation',
        dict(dataset({'a.xml': XML.format('a', 'Linked IMAGE'),
                      'b.xml': Symlink('../Store/b-source.xml')},
                     {'a.jpg': Symlink('../Store/a-real.bin'),
                      'b.jpg': Symlink(os.path.join('..', 'Store', 'b.jpg'))}),
             Store={'a-real.bin': 'linked image of a',
                    'b-source.xml': XML.format('b', 'Linked ANNOTATION'),
                    'b.jpg': JPG}),
        OK, check=check_links),
    Row('dangling image link',
        dataset({'a.xml': XML.format('a', 'Dangling')},
                {'a.jpg': Symlink('../nowhere/a.jpg')}),
        Fails(41, ('IOError', 'FileNotFoundError'), errno.ENOENT)),
    Row('base names with spaces', samples(SPACED), OK),
    Row('non-UTF-8 bytes in base names', samples(ODD_BYTES),
        # 3.x prints the undecodable names through the locale's codec.
        on(OK, AS_ORACLE)),
    Row('base names of 240 and more bytes', samples(LONG), OK),
    Row('name element with child elements and tail text',
        dataset({'a.xml': CHILDREN_AND_TAIL}, {'a.jpg': JPG}), OK,
        check=check_children_and_tail),
    Row('ten thousand name elements in one file',
        dataset({'a.xml': many_names()}, {'a.jpg': JPG}), OK,
        check=check_many),
    Row('nesting of %d levels' % DEPTH, nested(DEPTH),
        # The parser builds any depth without recursing.  2.x: Element.iter
        # is a recursive generator (line 32); 3.x iterates in C and the
        # serializer of line 37 recurses.
        on(Fails(32, ('RuntimeError',)), Fails(37, ('RecursionError',))),
        setup=HEADROOM),
    Row('output root equal to the input root',
        samples(['a', 'b', 'c'], 'Same ROOT {0}'),
        Fails(41, on(('Error',), ('SameFileError',))),
        same_root=True, check=check_same_file),
]


# ---------------------------------------------------------------------------
# Running a row

def job_frames(result):
    return [entry for entry in result.exc['tb'] if entry[0] == JOB_FILE]


def frames_below(result, filename):
    """Traceback entries after the first one in ``filename``."""
    tb = [tuple(entry) for entry in result.exc['tb']]
    for index, entry in enumerate(tb):
        if entry[0] == filename:
            return tb[index + 1:]
    return None


class Run(object):
    """One child run and the trees around it."""

    def __init__(self, result, listing, before, after):
        self.result, self.listing = result, listing
        self.before, self.after = before, after

    def input_after(self):
        return dict((k[3:], v) for k, v in self.after.items()
                    if k.startswith('in' + os.sep))


class HostileInputTest(JobTestCase):

    longMessage = True

    def run_once(self, tree, oracle, setup='', same_root=False):
        work = self.fresh('work')
        in_dir = os.path.join(work, 'in')
        build_tree(in_dir, tree)
        annotations = os.path.join(in_dir, 'Annotations')
        listing = os.listdir(annotations) if os.path.isdir(annotations) else None
        before = snapshot(in_dir)
        out_dir = in_dir if same_root else os.path.join(work, 'out')
        result = run_job([in_dir, out_dir], setup=setup, oracle=oracle,
                         cwd=work)
        return Run(result, listing, before, snapshot(work))

    def run_pair(self, tree, setup='', same_root=False):
        """Oracle, then module: the folder ``work`` keeps the module's run."""
        oracle = self.run_once(tree, True, setup, same_root)
        module = self.run_once(tree, False, setup, same_root)
        return module, oracle

    def check_pair(self, module_run, oracle_run, msg):
        """Module and oracle children both survived and did the same."""
        module, oracle = module_run.result, oracle_run.result
        for run in (module, oracle):
            self.assertEqual(run.rc, 0, '%s: %r' % (msg, run))
            self.assertNotIn('Fatal Python error', run.stderr, msg)
        self.assertEqual(module_run.listing, oracle_run.listing,
                         msg + ': precondition: same listing')
        self.assertSameOutcome(module, oracle, module_run.after,
                               oracle_run.after, msg)
        if not oracle.ok:
            frames = job_frames(module)
            self.assertEqual(frames, [[JOB_FILE, oracle.line, JOB_FUNCTION]],
                             '%s: %r' % (msg, module.exc['tb'][:4]))
            self.assertEqual(module.exc['tb'][0][1], module.import_line, msg)
            self.assertFramesEqual(frames_below(module, JOB_FILE),
                                   frames_below(oracle, harness.ORACLE),
                                   msg + ': library frames below the job')

    def assertFramesEqual(self, got, want, msg):
        if got == want:
            return
        at = next((k for k, (a, b) in enumerate(zip(got, want)) if a != b),
                  min(len(got), len(want)))
        self.fail('%s: module %d frames, oracle %d; from frame %d module %r, '
                  'oracle %r' % (msg, len(got), len(want), at, got[at:at + 2],
                                 want[at:at + 2]))

    def check_row(self, row):
        module_run, oracle_run = self.run_pair(row.tree, row.setup,
                                               row.same_root)
        module, oracle = module_run.result, oracle_run.result
        self.check_pair(module_run, oracle_run, row.label)
        # Input tree.
        for run in (module_run, oracle_run):
            if not row.same_root:
                self.assertEqual(run.input_after(), run.before,
                                 'the input changed')
                continue
            changed = sorted(k for k in set(run.before) | set(run.input_after())
                             if run.before.get(k) != run.input_after().get(k))
            first = os.path.join('Annotations', run.listing[0])
            self.assertEqual(changed, [first])
            self.assertEqual(lowering_problems(run.before[first][1],
                                               run.input_after()[first][1]), [])
        # Outcome.
        if row.expect is OK:
            self.assertTrue(module.ok, module)
        elif isinstance(row.expect, Fails):
            self.assertFalse(oracle.ok, 'oracle: %r' % oracle)
            self.assertEqual(oracle.line, row.expect.line, oracle)
            self.assertFalse(module.ok, module)
            self.assertIn(module.exc['type'], row.expect.types, module)
            self.assertEqual(job_frames(module)[0][1], row.expect.line)
            if row.expect.errno is not None:
                self.assertEqual(module.exc['errno'], row.expect.errno)
        # Progress lines of the entries done.
        if module_run.listing is not None:
            want = [progress_line(k + 1, len(module_run.listing),
                                  os.path.splitext(entry)[0])
                    for k, entry in enumerate(module_run.listing)]
            got = module.lines()
            self.assertEqual(got, want[:len(got)])
            if module.ok:
                self.assertEqual(len(got), len(want))
        if module.ok:
            self.check_outputs(module_run)
        if row.check:
            row.check(self, module, self.path('work'))

    def check_outputs(self, run):
        """After success: each annotation lowercased, each image copied."""
        work = self.path('work')
        for entry in run.listing:
            base = os.path.splitext(entry)[0]
            source = read(os.path.join(work, 'in', 'Annotations', base + '.xml'))
            result = read(os.path.join(work, 'out', 'Annotations', base + '.xml'))
            self.assertEqual(lowering_problems(source, result), [], repr(entry))
            self.assertEqual(
                read(os.path.join(work, 'out', 'JPEGImages', base + '.jpg')),
                read(os.path.join(work, 'in', 'JPEGImages', base + '.jpg')),
                repr(entry))

    def test_hostile_inputs(self):
        problems = []
        for row in ROWS:
            try:
                self.check_row(row)
            except AssertionError as error:
                problems.append('%s: %s' % (row.label, error))
        if problems:
            self.fail('%d of %d rows:\n\n%s' % (len(problems), len(ROWS),
                                                '\n\n'.join(problems)))

    def test_recursion_limit_boundary(self):
        """Near the recursion limit the module fails cleanly, where the
        oracle does or, inside a call, one level of nesting earlier.

        Every call the module makes counts one level of call depth, as the
        interpreter's generic call does; a script's own call of an
        interpreted function does not.  So inside ``tree.write`` (line 37)
        the module meets the limit one nesting level before the oracle,
        while the ``iter`` loop of line 32, which the module walks without a
        call, meets it at the same depth as the oracle.
        """
        outcomes = {}

        def oracle_outcome(depth):
            if depth not in outcomes:
                outcomes[depth] = self.run_once(nested(depth), True, HEADROOM)
            result = outcomes[depth].result
            return result.ok, result.line

        deepest = oracle_outcome(DEPTH)
        self.assertEqual(deepest, (False, 32), 'precondition: %d levels' % DEPTH)

        def first_depth(predicate):
            low, high = 1, DEPTH        # predicate(low) false, (high) true
            self.assertFalse(predicate(oracle_outcome(low)))
            while high - low > 1:
                middle = (low + high) // 2
                if predicate(oracle_outcome(middle)):
                    high = middle
                else:
                    low = middle
            return high

        write_limit = first_depth(lambda outcome: not outcome[0])
        iter_limit = first_depth(lambda outcome: outcome == deepest)
        self.assertGreater(write_limit, 100)
        self.assertEqual(oracle_outcome(write_limit), (False, 37),
                         'precondition: the serializer meets the limit first')
        recursion_error = outcomes[write_limit].result.exc['type']
        checked = sorted(set([write_limit - 2, write_limit - 1, write_limit,
                              iter_limit - 1, iter_limit]))
        problems = []
        for depth in checked:
            label = '%d levels (oracle: write fails from %d, iter from %d)' % (
                depth, write_limit, iter_limit)
            module_run, oracle_run = self.run_pair(nested(depth), HEADROOM)
            try:
                if depth < write_limit - 1 or depth >= iter_limit:
                    self.check_pair(module_run, oracle_run, label)
                    continue
                module = module_run.result
                self.assertEqual(module.rc, 0, '%s: %r' % (label, module))
                self.assertNotIn('Fatal Python error', module.stderr, label)
                self.assertFalse(module.ok, label)
                self.assertEqual(job_frames(module),
                                 [[JOB_FILE, 37, JOB_FUNCTION]], label)
                self.assertEqual(module.exc['type'], recursion_error, label)
                self.assertTrue(module.exc['message'].startswith(
                    'maximum recursion depth exceeded'), label)
                self.assertEqual(module_run.input_after(), module_run.before,
                                 label + ': input untouched')
            except AssertionError as error:
                problems.append(str(error))
        if problems:
            self.fail('\n\n'.join(problems))

if __name__ == '__main__':
    harness.main()
