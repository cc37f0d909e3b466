"""The launcher refuses an OUT through which the job would write into IN:
a folder of OUT or an entry in one that is a link into IN, an output file
that is a link (wherever it leads) or a hard link of an input file.

TARNWICK_LAUNCHER is the build's launcher.  Each row lays out `in` (the
sample) and an `out` beside it in a folder of its own, and runs the
launcher there in the serial run and in split runs.  A refused row must
exit 2 with one line naming the path and change nothing in its folder
(IN byte for byte, OUT as it was, nothing made).  A control row must run
and leave the tree the serial run leaves in a fresh OUT."""

import os
import shutil
import subprocess
import tempfile
import unittest

from support.summary import without_summary
from support.trees import Symlink, build_tree, short, snapshot

LAUNCHER = os.environ['TARNWICK_LAUNCHER']
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'sample')
# The serial run and the split runs, each of which must refuse alike.
MODES = ([], ['--jobs', '2'], ['--keep-going'])
# Not a timing: how long a run may take before it is called hung.
HUNG_AFTER = 300


def link_into_in(line_path):
    return 'tarnwick: %s: a link into the input in' % line_path


def hard_linked(source, target):
    """A row's setup: out/target made a hard link of in/source."""
    def setup(folder):
        path = os.path.join(folder, 'out', target)
        os.makedirs(os.path.dirname(path))
        os.link(os.path.join(folder, 'in', source), path)
        return ['tarnwick: out/%s: output file is a hard link of the input file in/%s' % (target, source)]
    return setup


def link_farm(folder):
    """out as `cp -rs` makes it of in: the folders made, every file a link
    to IN's by its absolute path; the lines that may name one of them."""
    lines = []
    for sub in ('Annotations', 'JPEGImages'):
        os.makedirs(os.path.join(folder, 'out', sub))
        for name in os.listdir(os.path.join(folder, 'in', sub)):
            os.symlink(os.path.join(folder, 'in', sub, name), os.path.join(folder, 'out', sub, name))
            lines.append(link_into_in('out/%s/%s' % (sub, name)))
    return lines


def refused(layout, line):
    """A row's setup: the layout (or layout(folder)) built under the case
    folder; the one line its refusal must print."""
    def setup(folder):
        build_tree(folder, layout(folder) if callable(layout) else layout)
        return [line]
    return setup


# (label, setup(folder) -> the lines of which the refusal must print one).
REFUSED = [
    ("OUT's Annotations a link into IN",
     refused({'out': {'Annotations': Symlink('../in/Annotations')}}, link_into_in('out/Annotations'))),
    ("OUT's JPEGImages a link into IN",
     refused({'out': {'JPEGImages': Symlink('../in/JPEGImages')}}, link_into_in('out/JPEGImages'))),
    ('OUT a link farm of IN', link_farm),
    ('an output annotation a link to another input annotation',
     refused({'out': {'Annotations': {'000001.xml': Symlink('../../in/Annotations/000002.xml')}}},
             link_into_in('out/Annotations/000001.xml'))),
    ('an output annotation a dangling link into IN',
     refused({'out': {'Annotations': {'000004.xml': Symlink('../../in/Annotations/new.xml')}}},
             link_into_in('out/Annotations/000004.xml'))),
    ('an output image a link into IN',
     refused(lambda folder: {'out': {'JPEGImages': {'000003.jpg': Symlink(
         os.path.join(folder, 'in', 'JPEGImages', '000004.jpg'))}}},
         link_into_in('out/JPEGImages/000003.jpg'))),
    ('an entry of OUT/JPEGImages, not an output file, a link to a folder of IN',
     refused({'out': {'JPEGImages': {'old': Symlink('../../in/JPEGImages')}}},
             link_into_in('out/JPEGImages/old'))),
    ('an output annotation a hard link of its input file',
     hard_linked('Annotations/000001.xml', 'Annotations/000001.xml')),
    ('an output image a hard link of another input image',
     hard_linked('JPEGImages/000003.jpg', 'JPEGImages/000002.jpg')),
    ('an output annotation a hard link of an input image',
     hard_linked('JPEGImages/000001.jpg', 'Annotations/000004.xml')),
    ('an output annotation a link to a file outside IN',
     refused({'elsewhere': {'kept.xml': 'not to be overwritten\n'},
              'out': {'Annotations': {'000002.xml': Symlink('../../elsewhere/kept.xml')}}},
             'tarnwick: out/Annotations/000002.xml: output file is a link to ../../elsewhere/kept.xml: '
             'the job would write through it')),
]


def previous_run(folder):
    """out holding a previous run's output, one annotation of it stale."""
    rc, _, err = run([], folder)
    if rc != 0:
        raise AssertionError('the previous run exited %d:\n%s' % (rc, err.decode(errors='replace')))
    with open(os.path.join(folder, 'out', 'Annotations', '000003.xml'), 'w') as stale:
        stale.write('<annotation><name>Stale</name></annotation>')


def linked_out_of_in(folder):
    """An output file with a second name outside IN (not an input file)."""
    build_tree(folder, {'elsewhere': {}, 'out': {'Annotations': {'000002.xml': 'old\n'}}})
    os.link(os.path.join(folder, 'out', 'Annotations', '000002.xml'),
            os.path.join(folder, 'elsewhere', 'second-name.xml'))


# (label, setup(folder)): each must run as the serial run of a fresh OUT.
CONTROLS = [
    ('OUT/JPEGImages a link to a folder outside IN',
     lambda folder: build_tree(folder, {'disk': {'images': {}},
                                        'out': {'JPEGImages': Symlink('../disk/images')}})),
    ("OUT holding a previous run's plain output", previous_run),
    ('an output file hard-linked to a file outside IN', linked_out_of_in),
]


def run(options, folder):
    """(status, stdout, stderr) of the launcher with options on `in out`
    in folder."""
    args = [LAUNCHER] + list(options) + ['in', 'out']
    try:
        done = subprocess.run(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=HUNG_AFTER)
    except subprocess.TimeoutExpired:
        raise AssertionError('%s in %s: still running after %d s: hung' % (' '.join(args), folder, HUNG_AFTER))
    # Without the run's summary (tests/test_run_output.py).
    return done.returncode, done.stdout, without_summary(done.stderr)


def output_tree(out):
    """out's two folders and what is in them, each folder taken where it
    leads (a link as the folder it is a link to)."""
    tree = {}
    for sub in ('Annotations', 'JPEGImages'):
        real = os.path.realpath(os.path.join(out, sub))
        tree[sub] = ('dir',) if os.path.isdir(real) else None
        for path, entry in snapshot(real).items():
            if path != '.':
                tree[os.path.join(sub, path)] = entry
    return tree


def outside_in(folder):
    """The snapshot of the case folder but for IN."""
    return dict((path, entry) for path, entry in snapshot(folder).items()
                if path != 'in' and not path.startswith('in' + os.sep))


def tree_changes(want, got):
    """Each path whose entry differs, the entry wanted beside the one
    found; empty when the trees are the same."""
    return ['  %s: wanted %s, found %s' % (path, short(want.get(path)), short(got.get(path)))
            for path in sorted(set(want) | set(got)) if want.get(path) != got.get(path)]


class OutputLinks(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnwick-links-')
        self.addCleanup(shutil.rmtree, self.work, True)

    def folder(self):
        """A new case folder holding the sample as `in`."""
        path = tempfile.mkdtemp(dir=self.work)
        shutil.copytree(SAMPLE, os.path.join(path, 'in'))
        return path

    def assertUnchanged(self, label, what, before, after):
        changes = tree_changes(before, after)
        if changes:
            self.fail('%s: %s changed:\n%s' % (label, what, '\n'.join(changes)))

    def test_writes_into_the_input_are_refused(self):
        for row, setup in REFUSED:
            for options in MODES:
                label = '%s, %s' % (row, ' '.join(options) or 'the serial run')
                with self.subTest(label):
                    folder = self.folder()
                    lines = setup(folder)
                    input_before = snapshot(os.path.join(folder, 'in'))
                    before = outside_in(folder)
                    rc, out, err = run(options, folder)
                    shown = err.decode(errors='replace')
                    # Every difference at once: a run that went ahead
                    # shows what it did to IN beside its status.
                    problems = []
                    if rc != 2:
                        problems.append('exit status %d, wanted 2' % rc)
                    got = shown.split('\n')
                    if not (len(got) == 2 and got[1] == '' and got[0] in lines):
                        problems.append('stderr is\n%s\nwanted the one line%s\n%s'
                                        % (shown, '' if len(lines) == 1 else ', one of', '\n'.join(lines)))
                    if out:
                        problems.append('stdout is %r, wanted nothing' % out[:200])
                    changes = tree_changes(input_before, snapshot(os.path.join(folder, 'in')))
                    if changes:
                        problems.append('IN changed:\n' + '\n'.join(changes))
                    changes = tree_changes(before, outside_in(folder))
                    if changes:
                        problems.append('the case folder outside IN (OUT, or where its links lead) changed:\n'
                                        + '\n'.join(changes))
                    if problems:
                        self.fail('%s:\n%s' % (label, '\n'.join(problems)))

    def test_safe_outputs_run_as_the_serial_run(self):
        oracle = self.folder()
        rc, _, err = run([], oracle)
        self.assertEqual((rc, err), (0, b''), 'the serial run of a fresh OUT')
        want = output_tree(os.path.join(oracle, 'out'))
        for row, setup in CONTROLS:
            for options in MODES:
                label = '%s, %s' % (row, ' '.join(options) or 'the serial run')
                with self.subTest(label):
                    folder = self.folder()
                    setup(folder)
                    input_before = snapshot(os.path.join(folder, 'in'))
                    rc, out, err = run(options, folder)
                    if (rc, err) != (0, b''):
                        self.fail('%s: exit status %d, wanted 0; stderr, wanted empty:\n%s'
                                  % (label, rc, err.decode(errors='replace')))
                    self.assertEqual(len(out.splitlines()), 4, '%s: progress lines:\n%s' % (label, out.decode()))
                    self.assertUnchanged(label, 'IN', input_before, snapshot(os.path.join(folder, 'in')))
                    changes = tree_changes(want, output_tree(os.path.join(folder, 'out')))
                    if changes:
                        self.fail('%s: OUT is not the serial run\'s of a fresh OUT:\n%s'
                                  % (label, '\n'.join(changes)))


if __name__ == '__main__':
    unittest.main()
