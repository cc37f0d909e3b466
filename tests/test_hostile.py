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

On 3.x the module's statements run below the import system's interpreted
frames, where the oracle's run in one frame of their own; for the row that
meets the recursion limit the oracle runs as many levels deeper (measured,
see test_call_depth_of_the_write), and test_recursion_limit_boundary pins
where module and oracle meet the limit.

Environment: as for every test file (see harness.py).
"""

import errno
import os
import shutil
import tempfile

import failures
import harness
from harness import (JOB_FILE, JOB_FUNCTION, JPG, XML_LINE, JobTestCase,
                     Symlink, build_tree, by_family, dataset,
                     lowering_problems, progress_line, run_job, snapshot)
from job_lines import LINE


# After the job the harness reports the bound values, serializing the bound
# tree at the restored recursion limit; for trees nested deeper than that
# limit it needs headroom (see child_support.recursion_headroom).
HEADROOM = harness.child_call('child_support', 'recursion_headroom')


def read(path):
    with open(path, 'rb') as handle:
        return handle.read()


on = by_family


# Where the job's call of ``tree.write`` (line 37) stands against the
# recursion limit (see child_probes.watch_write_depth).
PROBE = harness.child_call('child_probes', 'watch_write_depth')
PROBE_POST = harness.child_call('child_probes', 'report_write_depth')

_probed = []


def write_call_depths():
    """((levels left, frame files) in the module's call of tree.write,
    the same in the oracle's), measured once on a small tree."""
    if not _probed:
        folder = tempfile.mkdtemp(prefix='tarnwick-probe-')
        try:
            found = []
            for oracle in (False, True):
                work = os.path.join(folder, 'oracle' if oracle else 'module')
                build_tree(os.path.join(work, 'in'), nested(3))
                result = run_job([os.path.join(work, 'in'),
                                  os.path.join(work, 'out')], setup=PROBE,
                                 post=PROBE_POST, oracle=oracle, cwd=work)
                if not result.ok or result.stderr:
                    raise AssertionError('probe run failed: %r' % result)
                found.append(tuple(result.extra['probe']))
            _probed.append(tuple(found))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return _probed[0]


def write_offset():
    """Levels of call depth by which the module's call of tree.write sits
    deeper than the oracle's (measured)."""
    (module_left, _), (oracle_left, _) = write_call_depths()
    return oracle_left - module_left


def statement_offset():
    """Levels by which the module's statements themselves run deeper than
    the oracle's: on 2.7 none (its offset is the level its call counts), on
    3.x all of it (the module's calls count none)."""
    return write_offset() - on(1, 0)


def deeper(levels):
    """Setup for the oracle: it meets the recursion limit as if its
    statements ran ``levels`` interpreted frames deeper."""
    if not levels:
        return []
    return harness.child_call('child_support', 'lower_recursion_limit', levels)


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

    def __init__(self, label, tree, expect, setup=(), same_root=False,
                 check=None, at_module_depth=False):
        self.label, self.tree, self.expect = label, tree, expect
        self.setup, self.same_root, self.check = setup, same_root, check
        # The oracle runs as deep as the module's statements (see
        # statement_offset), for rows that meet the recursion limit.
        self.at_module_depth = at_module_depth

    def __repr__(self):
        return self.label


# ---------------------------------------------------------------------------
# Input trees and the checks of single rows

def utf16_documents():
    label = u'\xc4rger BIG Dog'
    declared = (u'<?xml version="1.0" encoding="UTF-16"?>\n'
                u'<annotation><object><name>%s</name></object></annotation>\n'
                % label)
    plain = u'<annotation><name>%s</name><name>UTF16 Plain</name></annotation>' % label
    return {
        'le.xml': declared.encode('utf-16'),              # BOM, native order
        'be.xml': b'\xfe\xff' + declared.encode('utf-16-be'),
        'undeclared.xml': plain.encode('utf-16'),
        'utf8bom.xml': b'\xef\xbb\xbf' + plain.encode('utf-8'),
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
    for part in (b'<name>big cat and kitten</name>', b'<name>xbig caty</name>',
                 b'<pose>BIG Cat</pose>'):
        test.assertIn(part, text)
    test.assertNotIn(b'DOCTYPE', text)


def check_image_dir(test, module, work):
    # The annotation was written before the copy failed.
    test.assertEqual(lowering_problems(
        XML_LINE.format('a', 'Image IS Folder'),
        read(os.path.join(work, 'out', 'Annotations', 'a.xml'))), [])
    image = os.path.join(work, 'out', 'JPEGImages', 'a.jpg')
    test.assertFalse(os.path.lexists(image), 'the failed copy left %s: %r'
                     % (image, harness.describe(image)))


def check_links(test, module, work):
    for part in ('JPEGImages/a.jpg', 'Annotations/b.xml', 'JPEGImages/b.jpg'):
        path = os.path.join(work, 'out', part)
        test.assertFalse(os.path.islink(path), part)
        test.assertTrue(os.path.isfile(path), part)
    test.assertEqual(read(os.path.join(work, 'out', 'JPEGImages', 'a.jpg')),
                     b'linked image of a')


CHILDREN_AND_TAIL = (
    '<annotation>Lead TEXT<object>'
    '<name>Big <b>BOLD Kid<i>ITALIC</i>Kid TAIL</b> Middle TEXT'
    '<name>Inner NAME</name>Inner TAIL</name>Outer TAIL'
    '<name><only>CHILD Only</only>After CHILD</name>'
    '</object>Object TAIL</annotation>')


def check_children_and_tail(test, module, work):
    text = read(os.path.join(work, 'out', 'Annotations', 'a.xml'))
    test.assertEqual(text, (
        b'<annotation>Lead TEXT<object>'
        b'<name>big <b>BOLD Kid<i>ITALIC</i>Kid TAIL</b> Middle TEXT'
        b'<name>inner name</name>Inner TAIL</name>Outer TAIL'
        b'<name><only>CHILD Only</only>After CHILD</name>'
        b'</object>Object TAIL</annotation>'))


MANY = 10000


def many_names():
    return ('<annotation>' + ''.join(
        '<object><name>Label %d MIXED</name></object>' % k
        for k in range(MANY)) + '</annotation>')


def check_many(test, module, work):
    text = read(os.path.join(work, 'out', 'Annotations', 'a.xml'))
    test.assertEqual(text.count(b'<name>label '), MANY)
    test.assertNotIn(b'MIXED', text)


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
ODD_BYTES = [b'\xff\xfe', b'caf\xe9', b'mixed \xc3\xa9 and \xe9',
             u'\u732b \u0141\xf3d\u017a'.encode('utf-8')]
LONG = [b'L' * 240, b'x' * 251, (u'\xe9' * 120).encode('utf-8') + b'end']


def samples(bases, label='Mixed {0}'):
    """One annotation and image per base name (bytes or text)."""
    def text(base):     # well-formed whatever the bytes of the name
        return os.fsencode(base).decode('latin-1')

    def upper(value):   # the ASCII letters only
        return ''.join(c.upper() if c < '\x80' else c for c in value)
    return dataset(dict((os.fsdecode(b) + '.xml',
                         XML_LINE.format(text(b), label.format(upper(text(b)))))
                        for b in bases),
                   dict((os.fsdecode(b) + '.jpg', b'image of ' + os.fsencode(b))
                        for b in bases))


IS_DIR = ('IOError', 'IsADirectoryError')

def failure_row(failure):
    """A row of failures.FAILURES with ``hostile``: its input, failing at
    its line with its exception's type (and errno)."""
    return Row(failure.name, failure.input,
               Fails(failure.line, (failure.expect['exc'][0],),
                     failure.expect.get('errno')))


# The odd inputs that fail as a row of failures.FAILURES does are rows of
# that table (see failure_row); these are the others.
ROWS = [failure_row(f) for f in failures.with_expectation('hostile')] + [
    Row('UTF-16 annotations with byte order mark, UTF-8 with BOM',
        dataset(utf16_documents(),
                dict((k[:-4] + '.jpg', JPG) for k in utf16_documents())),
        OK),
    Row('DOCTYPE with internal entities',
        dataset({'a.xml': ENTITIES}, {'a.jpg': JPG}), OK,
        check=check_entities),
    Row('image that is a directory',
        dataset({'a.xml': XML_LINE.format('a', 'Image IS Folder')},
                {'a.jpg': {'inner.jpg': JPG}}),
        Fails(LINE.CopyImage, IS_DIR, errno.EISDIR), check=check_image_dir),
    Row('symlinked image and annotation',
        dict(dataset({'a.xml': XML_LINE.format('a', 'Linked IMAGE'),
                      'b.xml': Symlink('../Store/b-source.xml')},
                     {'a.jpg': Symlink('../Store/a-real.bin'),
                      'b.jpg': Symlink(os.path.join('..', 'Store', 'b.jpg'))}),
             Store={'a-real.bin': 'linked image of a',
                    'b-source.xml': XML_LINE.format('b', 'Linked ANNOTATION'),
                    'b.jpg': JPG}),
        OK, check=check_links),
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
        # serializer of line 37 recurses, so the output written before it
        # fails depends on the depth the job runs at.
        on(Fails(LINE.ForEachName, ('RuntimeError',)), Fails(LINE.Write, ('RecursionError',))),
        setup=HEADROOM, at_module_depth=True),
    Row('output root equal to the input root',
        samples(['a', 'b', 'c'], 'Same ROOT {0}'),
        Fails(LINE.CopyImage, on(('Error',), ('SameFileError',))),
        same_root=True, check=check_same_file),
]


# ---------------------------------------------------------------------------
# Running a row

def job_frames(result):
    return result.job_frames()


def frames_below(result, filename):
    """Traceback entries after the first one in ``filename``."""
    return harness.frames_below(result.exc['tb'], filename)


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

    def run_once(self, tree, oracle, setup=(), same_root=False):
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

    def run_pair(self, tree, setup=(), same_root=False, oracle_deeper=0):
        """Oracle, then module: the folder ``work`` keeps the module's run.
        The oracle runs ``oracle_deeper`` levels deeper (see deeper())."""
        oracle = self.run_once(tree, True, deeper(oracle_deeper) + list(setup),
                               same_root)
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
        module_run, oracle_run = self.run_pair(
            row.tree, row.setup, row.same_root,
            statement_offset() if row.at_module_depth else 0)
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
        for row in ROWS:
            with self.subTest(row=row.label):
                self.check_row(row)

    def test_call_depth_of_the_write(self):
        """How much deeper than the oracle's the module's call of
        ``tree.write`` runs, and why.

        Each interpreted frame counts one level of call depth.  2.7: the
        module's statements run in no frame, inside the import statement's
        call, which counts one level as the oracle's own frame does; every
        call the module makes counts one level, as the interpreter's generic
        call does, while a script's own call of an interpreted function does
        not: one level in all.  3.x: the module calls through the
        interpreter's vector calls, which count nothing, but it runs below
        the import system's interpreted frames, where the oracle's
        statements run in one frame of their own.
        """
        (module_left, module_files), (oracle_left, oracle_files) = (
            write_call_depths())
        self.assertEqual(oracle_files, [harness.ORACLE, harness.CHILD])
        self.assertEqual(module_files[-1:], [harness.CHILD], module_files)
        import_frames = module_files[:-1]
        if not harness.CHILD_PY3:
            self.assertEqual(import_frames, [])
            self.assertEqual(write_offset(), 1)
        else:
            self.assertTrue(import_frames, module_files)
            for name in import_frames:
                self.assertTrue(name.startswith('<frozen importlib._bootstrap'),
                                module_files)
            self.assertEqual(write_offset(), len(import_frames) - 1,
                             (module_left, module_files, oracle_left,
                              oracle_files))
        self.assertEqual(statement_offset(), on(0, write_offset()))

    def test_recursion_limit_boundary(self):
        """Near the recursion limit the module fails cleanly, exactly as
        many nesting levels before the oracle as its call of ``tree.write``
        runs deeper (test_call_depth_of_the_write).

        2.7: the offset is the one level the module's call counts, so inside
        ``tree.write`` (line 37) the module meets the limit one nesting
        level before the oracle, while the ``iter`` loop of line 32, a
        recursive generator that the module walks without a call, meets it
        at the same depth as the oracle.  3.x: ``iter`` is the C
        accelerator's, which walks without recursing, so from the first
        depth the serializer of line 37 fails at it stays the failing line;
        the offset is the depth of the import system's frames the whole job
        runs below (from 3.12 the limit governs only interpreted frames,
        which the serializer's recursion is).

        Wherever the oracle run that many levels deeper fails at the same
        line as the module (all depths on 3.x), the two must agree in
        everything, down to the part of the annotation written before the
        serializer failed; elsewhere the module's failure is checked alone.
        """
        offset = write_offset()
        outcomes = {}

        def oracle_outcome(depth):
            if depth not in outcomes:
                outcomes[depth] = self.run_once(nested(depth), True, HEADROOM)
            result = outcomes[depth].result
            return result.ok, result.line

        deepest = oracle_outcome(DEPTH)
        self.assertEqual(deepest, (False, on(LINE.ForEachName, LINE.Write)),
                         'precondition: %d levels' % DEPTH)

        def first_depth(predicate):
            low, high = 1, DEPTH        # predicate(low) false, (high) true
            self.assertFalse(predicate(oracle_outcome(low)),
                             'precondition: the oracle at depth %d: %r'
                             % (low, oracle_outcome(low)))
            while high - low > 1:
                middle = (low + high) // 2
                if predicate(oracle_outcome(middle)):
                    high = middle
                else:
                    low = middle
            return high

        write_limit = first_depth(lambda outcome: not outcome[0])
        self.assertGreater(write_limit, 100)
        self.assertEqual(oracle_outcome(write_limit), (False, 37),
                         'precondition: the serializer meets the limit first')
        if harness.CHILD_PY3:
            iter_limit = None
            extra_depths = [DEPTH]
        else:
            iter_limit = first_depth(lambda outcome: outcome == deepest)
            self.assertGreater(iter_limit, write_limit + 1)
            extra_depths = [iter_limit - 1, iter_limit]
        module_limit = write_limit - offset
        recursion_error = outcomes[write_limit].result.exc['type']
        checked = sorted(set(list(range(module_limit - 2, write_limit + 2))
                             + extra_depths))
        for depth in checked:
            label = ('%d levels (oracle: write fails from %d, iter from %s; '
                     'module %d levels deeper in the write)'
                     % (depth, write_limit, iter_limit, offset))
            if depth < module_limit:
                want_line = None
            elif iter_limit is not None and depth >= iter_limit:
                want_line = LINE.ForEachName
            else:
                want_line = LINE.Write
            # The oracle to agree with: as deep as the module where the
            # module fails in the write, unless that oracle fails in the
            # iter loop already (2.7, one depth).
            if want_line == LINE.Write or harness.CHILD_PY3:
                shift = offset
                if iter_limit is not None and depth >= iter_limit - offset:
                    shift = None
            else:
                shift = 0
            with self.subTest(depth=depth):
                self.check_depth(depth, label, want_line, shift,
                                 recursion_error)

    def check_depth(self, depth, label, want_line, shift, recursion_error):
        module_run, oracle_run = self.run_pair(nested(depth), HEADROOM,
                                               oracle_deeper=shift or 0)
        module = module_run.result
        self.assertEqual(module.rc, 0, '%s: %r' % (label, module))
        self.assertNotIn('Fatal Python error', module.stderr, label)
        if want_line is None:
            self.assertTrue(module.ok, '%s: %r' % (label, module))
        else:
            self.assertFalse(module.ok, label)
            self.assertEqual(job_frames(module),
                             [[JOB_FILE, want_line, JOB_FUNCTION]],
                             label)
            self.assertEqual(module.exc['type'], recursion_error,
                             label)
            self.assertTrue(module.exc['message'].startswith(
                'maximum recursion depth exceeded'), label)
        self.assertEqual(module_run.input_after(), module_run.before,
                         label + ': input untouched')
        if shift is not None:
            self.check_pair(module_run, oracle_run, '%s, oracle %d '
                            'levels deeper' % (label, shift))


if __name__ == '__main__':
    harness.main()
