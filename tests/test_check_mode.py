"""`tarnwick --check IN` against the job on the same IN.

One table of datasets.  Each row runs the check (the build's launcher, a
copy of it, with the children's interpreter), then the job as the oracle
(see check_oracle.py), and asserts:

- the first problem line is where a serial run stops: the job's k/n and
  the last line of its traceback ('Type: message');
- every problem, in the job's order, is what the job raises at that
  entry, with the row's hint where it names one and none elsewhere;
- the labels, their counts and spellings, the name elements without text
  and the number of annotations are those of the annotations the job
  writes (for a run that finishes, of its output files too), listed by
  count;
- exit 0 when the run finishes, 1 when it stops, nothing on stderr;
- nothing is created or changed (IN's tree with its modes, sizes and
  modification times, the current folder, the launcher's folder, and a
  folder on PYTHONPATH holding a module the check imports).

Rows for an IN the launcher refuses expect exit 2 and its message.  Rows
that need permission bits to bind run, as root, without the capabilities
that pass them by, or are skipped saying why.
"""

import os
import re
import shutil
import socket
import tempfile
import unittest

from check_oracle import CHECK_CHILD, CheckOutput, JobAnswers, shown_table
from support.trees import stat_snapshot
from harness import HERE, JPG, PYTHON, JobTestCase, Row, Symlink, build_tree, run_child, run_rows

LAUNCHER = os.environ.get('TARNWICK_LAUNCHER')
# --jobs for each row's second check: its output must be the serial one's.
JOBS = (2, 5)


class Locked(object):
    """A file or folder (a dict) of a layout, with no permission bits."""

    def __init__(self, content):
        self.content = content


FIFO, SOCKET = object(), object()


def lay_out(root, layout, locked):
    """Lays out a tree description (see trees.build_tree) with FIFO,
    SOCKET and Locked entries too; the Locked paths are added to locked,
    deepest first, for their bits to go once everything is made."""
    os.makedirs(root, exist_ok=True)
    for name, value in layout.items():
        path = os.path.join(root, name)
        content = value.content if isinstance(value, Locked) else value
        if isinstance(content, dict):
            lay_out(path, content, locked)
        elif content is FIFO:
            os.mkfifo(path)
        elif content is SOCKET:
            server = socket.socket(socket.AF_UNIX)
            server.bind(path)
            server.close()
        else:
            build_tree(root, {name: content})
        if isinstance(value, Locked):
            locked.append(path)


def xml(*names):
    """An annotation with an object for each name (None: <name/>)."""
    objects = ''.join('<object><name/></object>' if name is None else
                      '<object><name>%s</name><pose>Left</pose></object>' % name
                      for name in names)
    return '<annotation><folder>VOC</folder>%s</annotation>' % objects


def nested(levels, name):
    """An annotation whose name is levels parts deep."""
    return '<annotation>%s<name>%s</name>%s</annotation>' % ('<part>' * levels, name, '</part>' * levels)


def samples(**bases):
    """A dataset of a sample for each base, its annotation naming the
    base's names (a list), or the base's annotation text itself."""
    annotations, images = {}, {}
    for base, names in bases.items():
        annotations[base + '.xml'] = names if isinstance(names, (str, bytes)) else xml(*names)
        images[base + '.jpg'] = JPG
    return {'Annotations': annotations, 'JPEGImages': images}


def with_entries(layout, annotations=None, images=None):
    """layout with more entries in its two folders (None: taken out)."""
    result = {'Annotations': dict(layout['Annotations']), 'JPEGImages': dict(layout['JPEGImages'])}
    for folder, extra in (('Annotations', annotations), ('JPEGImages', images)):
        for name, value in (extra or {}).items():
            if value is None:
                result[folder].pop(name, None)
            else:
                result[folder][name] = value
    return result


def sample_dataset():
    here = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'sample')
    layout = {}
    for folder in ('Annotations', 'JPEGImages'):
        layout[folder] = {}
        for name in os.listdir(os.path.join(here, folder)):
            with open(os.path.join(here, folder, name), 'rb') as handle:
                layout[folder][name] = handle.read()
    return layout


TWO = samples(a=['Dog'], b=['Cat'])
NESTED = ('<annotation><object><name>Person</name><part><name>Hand</name></part>'
          '<part><name>HEAD</name><part><name>hand</name></part></part></object></annotation>')

# 'person' in 14 spellings, the first of them twice: more than the table
# names one by one.
MANY_SPELLINGS = [''.join(c.upper() if bit & (1 << i) else c for i, c in enumerate('person'))
                  for bit in range(1, 15)] + ['pErson']

ROWS = [
    # The annotation the job reads is missing.
    Row('entry .DS_Store', layout=with_entries(TWO, {'.DS_Store': b'\x00\x00\x00\x01Bud1\x00'}),
        hints={'.DS_Store': 'Annotations/.DS_Store is not an annotation'}),
    Row('entry desktop.ini', layout=with_entries(TWO, {'desktop.ini': '[.ShellClassInfo]\n'}),
        hints={'desktop': 'Annotations/desktop.ini is not an annotation'}),
    Row('entry a folder', layout=with_entries(TWO, {'extra': {'x.xml': xml('Dog')}}),
        hints={'extra': 'Annotations/extra is a folder, not an annotation'}),
    Row('annotation suffix in capitals', layout=with_entries(TWO, {'A.XML': xml('Dog')}, {'A.jpg': JPG}),
        hints={'A': 'the annotation is named A.XML, the job reads A.xml'}),
    # The annotation is there but the job cannot parse it.
    Row('annotation a folder', layout=with_entries(TWO, {'c.xml': {}}, {'c.jpg': JPG})),
    Row('annotation unreadable', layout=with_entries(TWO, {'c.xml': Locked(xml('Dog'))}, {'c.jpg': JPG}),
        permissions=True),
    Row('annotation mismatched tag', layout=with_entries(TWO, {'c.xml': '<annotation><name>A</annotation>'},
                                                         {'c.jpg': JPG})),
    Row('annotation empty', layout=with_entries(TWO, {'c.xml': b''}, {'c.jpg': JPG})),
    Row('annotation bytes not UTF-8', layout=with_entries(TWO, {'c.xml': b'<a><name>Caf\xe9</name></a>'},
                                                          {'c.jpg': JPG})),
    Row('annotation of an unknown encoding',
        layout=with_entries(TWO, {'c.xml': b'<?xml version="1.0" encoding="x-unknown"?><a/>'}, {'c.jpg': JPG})),
    Row('annotation a dangling link', layout=with_entries(TWO, {'c.xml': Symlink('gone.xml')}, {'c.jpg': JPG})),
    # ... or its walk over the names (2.7) or its write of the tree (3.x)
    # reaches the recursion limit.
    Row('annotation nested too deep', layout=with_entries(TWO, {'c.xml': nested(3000, 'Deep')}, {'c.jpg': JPG})),
    # The image the job copies.
    Row('image missing', layout=with_entries(TWO, images={'b.jpg': None})),
    Row('image suffix in capitals', layout=with_entries(samples(a=['Dog'], **{'207': ['Car']}),
                                                        images={'207.jpg': None, '207.JPG': JPG}),
        hints={'207': 'JPEGImages has 207.JPG'}),
    Row('image of other formats', layout=with_entries(TWO, images={'b.jpg': None, 'b.jpeg': JPG, 'b.png': JPG}),
        hints={'b': 'JPEGImages has b.jpeg, b.png'}),
    Row('image unreadable', layout=with_entries(TWO, images={'b.jpg': Locked(JPG)}), permissions=True),
    Row('image a folder', layout=with_entries(TWO, images={'b.jpg': {}})),
    Row('image a named pipe', layout=with_entries(TWO, images={'b.jpg': FIFO})),
    Row('image a socket', layout=with_entries(TWO, images={'b.jpg': SOCKET})),
    Row('image a dangling link', layout=with_entries(TWO, images={'b.jpg': Symlink('gone.jpg')}),
        hints={'b': 'JPEGImages/b.jpg is a link to gone.jpg, which is missing'}),
    Row('image a link to a folder', layout=with_entries(TWO, images={'b.jpg': Symlink('.')})),
    # Special files behind links: what the link leads to decides.
    Row('image a link to a named pipe', layout=with_entries(TWO, images={'b.jpg': Symlink('p.pipe'),
                                                                         'p.pipe': FIFO})),
    Row('image a link to a socket', layout=with_entries(TWO, images={'b.jpg': Symlink('s.sock'),
                                                                     's.sock': SOCKET})),
    Row('annotation a link to a folder', layout=with_entries(TWO, {'c.xml': Symlink('.')}, {'c.jpg': JPG})),
    # Several problems, in the job's order; a failing annotation's labels
    # are not counted, an image's failure leaves its annotation's.
    Row('several problems', layout=with_entries(
        samples(a=['Car'], b=['CAR'], c='<annotation><name>Bus</name>', d=['Truck'], e=['car'], f=['Van']),
        {'.DS_Store': b'\x00'}, {'b.jpg': None, 'b.JPG': JPG, 'd.jpg': FIFO, 'f.jpg': {}}),
        hints={'.DS_Store': 'Annotations/.DS_Store is not an annotation', 'b': 'JPEGImages has b.JPG'}),
    Row('a failing sample listed twice', layout=with_entries(TWO, {'b.txt': 'notes'}, {'b.jpg': None})),
    # Datasets the job converts: the label table.
    Row('the sample dataset', layout=sample_dataset()),
    Row('mixed case', layout=samples(a=['Car', 'car', 'CAR', 'Dog'], b=['car', 'cAr'], c=['DOG', 'Bird'])),
    Row('nested names', layout=samples(a=NESTED, b=['hand'])),
    Row('a label of many spellings', layout=samples(a=MANY_SPELLINGS, b=['Person', 'PERSON', 'person'])),
    Row('non-ASCII labels', layout=samples(
        a=[u'Caf\xe9', u'CAF\xc9', u'caf\xe9'], b=[u'\u6c7d\u8f66', u'\u884c\u4eba', u'\u6c7d\u8f66'],
        c=[u'\u039f\u0394\u039f\u03a3', u'\u0130stanbul', u'STRASSE', u'Stra\xdfe'])),
    Row('names without text', layout=samples(
        a=[None, 'Dog', None], b='<annotation><name><kid>Keep</kid></name><name></name></annotation>')),
    Row('labels with blanks', layout=samples(a=[' Car ', 'Car', 'Traffic Light'], b='<a><name>\n\tDog\n</name></a>')),
    # Annotations the check reads by another way than the job's own calls
    # (one piece, 2.7's C parser) or by those calls (a document type, more
    # levels): the same labels either way.
    Row('annotations the parsers might read apart', layout=samples(
        a='<annotation><name><![CDATA[Car]]></name><name>D&#111;G</name><name>a&amp;B</name></annotation>',
        b=b'<?xml version="1.0" encoding="ISO-8859-1"?><annotation><name>Caf\xe9</name></annotation>',
        c=u'<?xml version="1.0" encoding="UTF-16"?><annotation><name>Bus</name></annotation>'.encode('utf-16'),
        d=b'\xef\xbb\xbf<annotation><name>Van</name></annotation>',
        e='<!DOCTYPE annotation [<!ENTITY d "Dog">]><annotation><name>&d;</name></annotation>',
        f='<!DOCTYPE annotation SYSTEM "voc.dtd"><annotation><name>Cat</name></annotation>',
        g=nested(150, 'Car'))),
    Row('annotation with an undefined entity', layout=with_entries(
        TWO, {'c.xml': '<annotation><name>&dog;</name></annotation>'}, {'c.jpg': JPG})),
    Row('a sample listed twice', layout=with_entries(samples(a=['Dog', 'dog'], b=['Cat']), {'a.txt': 'notes'})),
    Row('non-ASCII sample names', layout=samples(**{u'caf\xe9': ['Dog'], u'\u6c7d\u8f66': ['Car']})),
    Row('empty dataset', layout={'Annotations': {}, 'JPEGImages': {}}),
    # An IN the launcher refuses, as before the job.
    Row('Annotations unlistable', layout={'Annotations': Locked({'a.xml': xml('Dog')}), 'JPEGImages': {}},
        refused='tarnwick: in/Annotations: permission denied', permissions=True),
    Row('Annotations a file', layout={'Annotations': 'x', 'JPEGImages': {}},
        refused='tarnwick: in/Annotations: not a folder'),
    Row('no JPEGImages', layout={'Annotations': {'a.xml': xml('Dog')}},
        refused='tarnwick: in/JPEGImages: no such folder'),
]


def ordinary_prefix(base):
    """The command prefix under which the children's interpreter meets
    permission bits: none for an ordinary user; as root, setpriv without
    the capabilities that pass them by.  None when nothing binds."""
    if os.geteuid() != 0:
        return []
    probe = os.path.join(base, 'locked-probe')
    with open(probe, 'w') as handle:
        handle.write('x')
    os.chmod(probe, 0)
    prefix = ['setpriv', '--bounding-set=-dac_override,-dac_read_search']
    try:
        rc, _, _ = run_child(prefix + [PYTHON, '-c', 'open(%r)' % probe], base)
    except OSError:
        return None
    finally:
        os.remove(probe)
    return prefix if rc == 1 else None


def shadow_module(folder):
    """A copy of the children's xml package in folder, which goes first on
    the check's PYTHONPATH: where the check would write caches for the
    ElementTree it imports.  (Not a module the interpreter may import at
    its start, as a .pth file can make it import shutil.)"""
    rc, path, err = run_child([PYTHON, '-c', 'import sys, xml; sys.stdout.write(xml.__file__)'], folder)
    if rc:
        raise AssertionError('cannot find the children\'s xml package: ' + err)
    shutil.copytree(os.path.dirname(os.path.abspath(path)), os.path.join(folder, 'xml'),
                    ignore=shutil.ignore_patterns('__pycache__', '*.pyc', '*.pyo'))


def check_env(shadow):
    return {'PYTHONPATH': shadow, 'PYTHONDONTWRITEBYTECODE': ''}


@unittest.skipUnless(LAUNCHER, 'TARNWICK_LAUNCHER names no launcher')
class CheckModeTest(JobTestCase):

    @classmethod
    def setUpClass(cls):
        cls.prefix_base = tempfile.mkdtemp(prefix='tarnwick-prefix-')
        cls.prefix = ordinary_prefix(cls.prefix_base)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix_base, True)

    def prepare(self, row):
        """The row's folders: work (the current folder, holding in), bin
        (a copy of the launcher), shadow (see shadow_module), outs (the
        job's outputs).  Returns (folders, locked paths)."""
        top = self.fresh('row-%d' % ROWS.index(row))
        folders = dict((name, os.path.join(top, name)) for name in ('work', 'bin', 'shadow', 'outs'))
        for folder in folders.values():
            os.makedirs(folder)
        shutil.copy(LAUNCHER, os.path.join(folders['bin'], 'tarnwick'))
        shadow_module(folders['shadow'])
        locked = []
        lay_out(os.path.join(folders['work'], 'in'), row.layout, locked)
        return folders, locked

    def check_command(self, folders, prefix, *options):
        return (list(prefix) + [PYTHON, '-u', os.path.join(folders['bin'], 'tarnwick'), '--check']
                + list(options) + ['in'])

    def run_row(self, row):
        if row.get('permissions') and self.prefix is None:
            return 'skip'
        prefix = self.prefix if row.get('permissions') else []
        folders, locked = self.prepare(row)
        for path in locked:
            os.chmod(path, 0)
        try:
            watched = ('work', 'bin', 'shadow')
            before = dict((name, stat_snapshot(folders[name])) for name in watched)
            runs = [run_child(self.check_command(folders, prefix), folders['work'],
                              check_env(folders['shadow']))]
            for jobs in JOBS:
                runs.append(run_child(self.check_command(folders, prefix, '--jobs', str(jobs)),
                                      folders['work'], check_env(folders['shadow'])))
            after = dict((name, stat_snapshot(folders[name])) for name in watched)
            answers = None if row.get('refused') else JobAnswers(folders['work'], folders['outs'], prefix)
        finally:
            for path in reversed(locked):
                os.chmod(path, 0o700)
        return runs, before, after, answers

    def check_row(self, test, row, outcome):
        if outcome == 'skip':
            test.skipTest('permission bits do not bind for the children (root without setpriv)')
        runs, before, after, answers = outcome
        for name in before:
            test.assertEqual(after[name], before[name], 'the check changed %s' % name)
        rc, stdout, stderr = runs[0]
        for jobs, run in zip(JOBS, runs[1:]):
            test.assertEqual(run, runs[0], '--jobs %d against one process' % jobs)
        if row.get('refused'):
            test.assertEqual((rc, stdout, stderr), (2, '', row.refused + '\n'))
            return
        found = CheckOutput(stdout)
        test.assertEqual(stderr, '', 'the check wrote to stderr')
        test.assertEqual(found.unread, [], 'lines the check printed that are no problem, label or summary')
        if answers.stop is None:
            test.assertEqual(found.problems, [], 'the job finished, the check found problems')
        else:
            test.assertTrue(found.problems, 'the job stopped at %r, the check found no problem' % (answers.stop,))
            k, n, _, failure = found.problems[0]
            test.assertEqual((k, n, failure), answers.stop, 'the first problem against where the job stops')
        test.assertEqual(found.problems, answers.problems, 'the problems against the job at each entry')
        test.assertEqual(found.hints, row.get('hints', {}), 'the hints')
        test.assertEqual(rc, 1 if answers.problems else 0, 'exit status')
        test.assertEqual(found.labels, shown_table(answers.labels), 'the labels and their spellings')
        test.assertEqual(found.counts, dict((label, sum(spelled.values()))
                                            for label, spelled in answers.labels.items()), 'the counts')
        test.assertEqual(found.order, sorted(found.order, key=lambda label: (-found.counts[label], label)),
                         'the labels by count, then by label')
        test.assertEqual(found.nameless, answers.nameless, 'name elements without text')
        test.assertEqual(found.annotations, answers.annotations, 'annotations the labels come from')
        if answers.run_labels is not None:
            test.assertEqual((answers.labels, answers.nameless), answers.run_labels,
                             'precondition: the whole run writes the labels the per-entry runs do')
        test.assertTrue(found.summary and found.summary.startswith('tarnwick: '), 'no summary line')

    def test_datasets_against_the_job(self):
        run_rows(self, ROWS, self.run_row, self.check_row)

    def test_bytecode_cache_precondition(self):
        """A plain import of ElementTree in the check's environment writes
        caches into the shadow folder: the rows' unchanged shadow folder
        means the check wrote none."""
        folder = self.fresh('shadow')
        shadow_module(folder)
        before = stat_snapshot(folder)
        rc, _, err = run_child([PYTHON, '-c', 'import xml.etree.ElementTree as t; assert t.__file__.startswith(%r)'
                                % folder], self.base, check_env(folder))
        self.assertEqual(rc, 0, err)
        self.assertNotEqual(stat_snapshot(folder), before, 'no cache written: the rows prove nothing')

    def test_images_are_not_read(self):
        """The check of large images reads far fewer bytes than one of them
        holds (sparse files: nothing on disk, every byte readable)."""
        work = self.fresh('work')
        size = 256 << 20
        lay_out(os.path.join(work, 'in'), samples(a=['Dog'], b=['Cat'], c=['Car']), [])
        for base in 'abc':
            with open(os.path.join(work, 'in', 'JPEGImages', base + '.jpg'), 'r+b') as image:
                image.truncate(size)
        report = os.path.join(self.base, 'read')
        rc, stdout, stderr = run_child([PYTHON, '-B', CHECK_CHILD, 'reading', report, LAUNCHER, '--check', 'in'],
                                       work)
        self.assertEqual(rc, 0, stdout + stderr)
        with open(report) as handle:
            read = int(handle.read())
        self.assertLess(read, size // 4, 'the check read %d bytes, with three images of %d' % (read, size))


if __name__ == '__main__':
    unittest.main(verbosity=2)
