"""--link-images: each image hard-linked into OUT instead of copied.

TARNWICK_LAUNCHER is the build's launcher.  The oracle is the copy run:
the same command without --link-images on the same dataset, in a folder
of its own.  A link run must leave the copy run's tree, file for file, with
every OUT image IN's own file (device and inode), exit as it does and
print the same progress lines, stop lines, failure lists and exceptions
(the traceback's entries aside, which differ where the copy's are the
library's).  An OUT that a link cannot reach (another file system, here a
tmpfs mounted for the case) is refused before anything is made; an OUT an
earlier run made is written again, the links of an earlier link run left
as they are; a copy run into an OUT of links is refused before it writes
into IN.  A sample stopped after its image was linked loses the link, and
IN keeps its image."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
import uuid

from support.summary import without_summary
from test_split_runs import LAUNCHER, MARKER, guarded, ids, make_dataset, start

SAMPLES = ids(13)
# A broken annotation and an image the copy fails on: the job fails at
# each, at the parse and at the copy.
BROKEN = ('s004',)
MISSING = {'s009': 'missing'}
# The end's list when the held sample's files went, and no other's.
REMOVED = re.compile(r'tarnwick: removed the files of 1 sample that did not complete:\n'
                     r'  \d+/13 s006\n')

# A site customisation: once os.link has made OUT's image of the sample
# named in the environment, the process fails or is sent SIGTERM, as the
# environment says; the sample is then half done, its image linked.
STOP_AFTER_LINK = '''import os
import signal

link = os.link
target = os.environ.get('TARNWICK_TEST_STOP_IMAGE')
how = os.environ.get('TARNWICK_TEST_STOP_HOW')


def stopping_link(source, destination, *args, **kwargs):
    link(source, destination, *args, **kwargs)
    if target and destination.endswith(os.sep + target):
        if how == 'fail':
            raise OSError('stopped after the link, for the test')
        os.kill(os.getpid(), signal.SIGTERM)


os.link = stopping_link
'''


def run(args, folder, case, env=None):
    """(status, stdout, stderr without the summary) of the launcher with
    args in folder."""
    marker = uuid.uuid4().hex
    environment = dict(os.environ, **(env or {}))
    environment[MARKER] = marker
    with guarded(case, 'tarnwick %s in %s' % (' '.join(args), folder), marker):
        process = subprocess.Popen([LAUNCHER] + list(args), cwd=folder, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        out, err = process.communicate()
    return process.returncode, out, without_summary(err)


def dataset(folder, broken=(), images=None):
    """folder/in: the samples, broken ones cut short; images: {id: what
    its image is instead}, 'missing', 'folder' or 'fifo' (a named pipe)."""
    root = os.path.join(folder, 'in')
    make_dataset(root, SAMPLES, broken)
    for name, kind in (images or {}).items():
        path = os.path.join(root, 'JPEGImages', name + '.jpg')
        os.remove(path)
        if kind == 'folder':
            os.makedirs(path)
        elif kind == 'fifo':
            os.mkfifo(path)
    return root


def tree(root):
    """rel -> bytes of each file below root, rel -> 'dir' of each folder."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.isdir(path):
                found[rel] = 'dir'
            else:
                with open(path, 'rb') as handle:
                    found[rel] = handle.read()
    return found


def tree_changes(want, got):
    """One line per path that differs: wanted, found."""
    def shown(entry):
        if entry is None or entry == 'dir':
            return entry or 'absent'
        return '%d bytes %r' % (len(entry), entry[:40])
    return ['  %s: wanted %s, found %s' % (rel, shown(want.get(rel)), shown(got.get(rel)))
            for rel in sorted(set(want) | set(got)) if want.get(rel) != got.get(rel)]


def inodes(folder):
    """name -> (device, inode, change time) of each file in folder."""
    found = {}
    for name in os.listdir(folder):
        status = os.stat(os.path.join(folder, name))
        found[name] = (status.st_dev, status.st_ino, status.st_ctime_ns)
    return found


def not_own_images(in_root, out_root):
    """The OUT images that are not IN's file of the same name, each with
    what it is instead."""
    problems = []
    images = os.path.join(out_root, 'JPEGImages')
    for name in sorted(os.listdir(images)):
        mine = os.stat(os.path.join(images, name))
        try:
            theirs = os.stat(os.path.join(in_root, 'JPEGImages', name))
        except OSError:
            problems.append('  %s: in OUT, not in IN' % name)
            continue
        if (mine.st_dev, mine.st_ino) != (theirs.st_dev, theirs.st_ino):
            problems.append('  %s: wanted IN\'s file (%d, %d), found (%d, %d) with %d link(s)'
                            % (name, theirs.st_dev, theirs.st_ino, mine.st_dev, mine.st_ino,
                               mine.st_nlink))
    return problems


def told(err):
    """stderr without the traceback entries: the exceptions, the stop
    lines, the lists; the copy's entries are the library's, the link's the
    launcher's (2.7), or none (3.x, whose entries the launcher cuts)."""
    kept = []
    lines = err.decode('utf-8', 'replace').split('\n')
    at = 0
    while at < len(lines):
        line = lines[at]
        at += 1
        if line.startswith('  File "'):
            # Its source line, and on 3.11+ the marks under it.
            while at < len(lines) and lines[at].startswith('    '):
                at += 1
            continue
        kept.append(line)
    return kept


def progress(out):
    """The ids of the progress lines and their k/n, each sorted: a split
    run's k counts the samples as they finish."""
    lines = [line.split() for line in out.splitlines()]
    return sorted(line[1:] for line in lines), sorted(line[0] for line in lines)


class LinkImages(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnwick-link-')
        self.addCleanup(shutil.rmtree, self.work, True)

    def folder(self, broken=(), images=None):
        folder = tempfile.mkdtemp(dir=self.work)
        dataset(folder, broken, images)
        return folder

    def compare(self, label, oracle, folder, want, got):
        """The link run got against the copy run want, each (status,
        stdout, stderr), and their trees."""
        problems = []
        if got[0] != want[0]:
            problems.append('exit status %d, the copy run\'s %d' % (got[0], want[0]))
        if progress(got[1]) != progress(want[1]):
            problems.append('progress lines\n%s\nthe copy run\'s\n%s'
                            % (got[1].decode(errors='replace'), want[1].decode(errors='replace')))
        if told(got[2]) != told(want[2]):
            problems.append('stderr\n%s\nthe copy run\'s\n%s'
                            % ('\n'.join(told(got[2])), '\n'.join(told(want[2]))))
        changes = tree_changes(tree(os.path.join(oracle, 'out')), tree(os.path.join(folder, 'out')))
        if changes:
            problems.append('OUT, against the copy run\'s:\n' + '\n'.join(changes))
        linked = not_own_images(os.path.join(folder, 'in'), os.path.join(folder, 'out'))
        if linked:
            problems.append('OUT images that are not IN\'s own file:\n' + '\n'.join(linked))
        if problems:
            self.fail('%s:\n%s' % (label, '\n'.join(problems)))

    def test_link_runs_leave_the_copy_runs_tree(self):
        # (label, options, broken, images).
        rows = [
            ('the serial run', [], (), None),
            ('the serial run, a missing image', [], (), MISSING),
            ('the serial run, an image a folder', [], (), {'s009': 'folder'}),
            ('--jobs 3, an image a named pipe', ['--jobs', '3'], (), {'s009': 'fifo'}),
            ('--jobs 3', ['--jobs', '3'], (), None),
            ('-k, broken samples', ['-k'], BROKEN, MISSING),
            ('-k --jobs 3, broken samples', ['-k', '--jobs', '3'], BROKEN, MISSING),
        ]
        for label, options, broken, images in rows:
            with self.subTest(label):
                oracle = self.folder(broken, images)
                want = run(options + ['in', 'out'], oracle, self)
                folder = self.folder(broken, images)
                got = run(['--link-images', '--report', 'report.json'] + options + ['in', 'out'],
                          folder, self)
                self.compare(label, oracle, folder, want, got)
                with open(os.path.join(folder, 'report.json')) as handle:
                    recorded = json.load(handle)['options'].get('link_images')
                self.assertIs(recorded, True, '%s: the report\'s options.link_images' % label)

    def test_shards_together_leave_the_serial_copy_runs_tree(self):
        oracle = self.folder()
        want = run(['in', 'out'], oracle, self)
        for count in (1, 3, 20):
            with self.subTest(shards=count):
                folder = self.folder()
                outs = []
                for k in range(1, count + 1):
                    status, out, err = run(['--link-images', '--shard', '%d/%d' % (k, count),
                                            'in', 'out'], folder, self)
                    self.assertEqual((status, err), (0, b''), 'shard %d/%d' % (k, count))
                    outs.append(out)
                # Each shard counts its own part: only the ids are compared.
                got_ids = sorted(line.split()[1] for out in outs for line in out.splitlines())
                want_ids = sorted(line.split()[1] for line in want[1].splitlines())
                self.assertEqual(got_ids, want_ids, '%d shards: the samples converted' % count)
                self.compare('%d shards' % count, oracle, folder, (0, b'', b''), (0, b'', b''))

    def mounted(self, path):
        """path a fresh tmpfs, unmounted at the end; False when mounting
        is refused here."""
        os.makedirs(path)
        done = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=4m', 'tarnwick-test', path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            return done.stdout.decode(errors='replace').strip() or 'mount exited %d' % done.returncode
        self.addCleanup(subprocess.run, ['umount', path])
        return None

    def test_another_file_system_is_refused(self):
        reason = ('on another file system than the input images in/JPEGImages: --link-images '
                  'needs both on one, since a hard link cannot cross file systems (without it '
                  'the images are copied)')
        # (label, arguments, what is laid out on the tmpfs `disk`, the path named).
        rows = [
            ('the serial run, OUT new on the disk', ['in', 'disk/out'], None, 'disk/out'),
            ('--jobs 2, OUT new below the disk', ['--jobs', '2', 'in', 'disk/a/out'], None,
             'disk/a/out'),
            ('--shard 1/2, OUT on the disk', ['--shard', '1/2', 'in', 'disk/out'], 'out',
             'disk/out/JPEGImages'),
            ('OUT beside IN, its JPEGImages a link to the disk', ['in', 'out'], 'images',
             'out/JPEGImages'),
            ('--check', ['--check', 'in', 'disk/out'], None, 'disk/out'),
        ]
        for label, args, layout, named in rows:
            with self.subTest(label):
                folder = self.folder()
                refusal = self.mounted(os.path.join(folder, 'disk'))
                if refusal is not None:
                    self.skipTest('%s: cannot mount a tmpfs here: %s' % (label, refusal))
                if layout == 'out':
                    os.makedirs(os.path.join(folder, 'disk', 'out', 'JPEGImages'))
                if layout == 'images':
                    os.makedirs(os.path.join(folder, 'disk', 'images'))
                    os.makedirs(os.path.join(folder, 'out'))
                    os.symlink('../disk/images', os.path.join(folder, 'out', 'JPEGImages'))
                before = tree(folder)
                status, out, err = run(['--link-images'] + args, folder, self)
                want = 'tarnwick: %s: %s\n' % (named, reason)
                self.assertEqual((status, out, err.decode(errors='replace')), (2, b'', want),
                                 '%s: (status, stdout, stderr)' % label)
                self.assertEqual(tree_changes(before, tree(folder)), [],
                                 '%s: what changed in the case folder' % label)

    def test_an_image_on_another_file_system_fails_its_sample(self):
        # IN's image a link to a file on the disk: that image alone cannot
        # be linked, and its sample fails with the link's error, naming
        # OUT's image as the copy's opening of it would.
        for options in ([], ['--jobs', '2']):
            label = ' '.join(options) or 'the serial run'
            with self.subTest(label):
                folder = self.folder()
                refusal = self.mounted(os.path.join(folder, 'disk'))
                if refusal is not None:
                    self.skipTest('%s: cannot mount a tmpfs here: %s' % (label, refusal))
                image = os.path.join(folder, 'in', 'JPEGImages', 's009.jpg')
                shutil.move(image, os.path.join(folder, 'disk', 's009.jpg'))
                os.symlink(os.path.join(folder, 'disk', 's009.jpg'), image)
                status, out, err = run(['--link-images'] + options + ['in', 'out'], folder, self)
                shown = err.decode(errors='replace')
                error = "Error: [Errno 18] Invalid cross-device link: 'out/JPEGImages/s009.jpg'"
                got = (status, shown.count('Traceback'), error in shown,
                       'tarnwick: stopped at sample' in shown and 'in/Annotations/s009.xml' in shown,
                       os.path.exists(os.path.join(folder, 'out', 'Annotations', 's009.xml')),
                       os.path.exists(os.path.join(folder, 'disk', 's009.jpg')))
                self.assertEqual(got, (1, 1, True, True, False, True),
                                 '%s: (status, tracebacks, the link\'s error, the stop line, OUT '
                                 'keeps the annotation, the image kept); stderr:\n%s' % (label, shown))

    def test_an_earlier_runs_out_is_written_again(self):
        oracle = self.folder()
        want = run(['in', 'out'], oracle, self)
        stale = b'<annotation><name>Stale</name></annotation>'
        for earlier in ([], ['--link-images']):
            for options in ([], ['--jobs', '2']):
                label = 'after a %s run, %s' % ('link' if earlier else 'copy',
                                               ' '.join(options) or 'the serial run')
                with self.subTest(label):
                    folder = self.folder()
                    first = run(earlier + ['in', 'out'], folder, self)
                    self.assertEqual(first[0], 0, '%s: the earlier run\'s status' % label)
                    with open(os.path.join(folder, 'out', 'Annotations', 's003.xml'), 'wb') as out:
                        out.write(stale)
                    images = os.path.join(folder, 'out', 'JPEGImages')
                    before = inodes(images)
                    got = run(['--link-images'] + options + ['in', 'out'], folder, self)
                    self.compare(label, oracle, folder, want, got)
                    if earlier:
                        self.assertEqual(inodes(images), before,
                                         '%s: the links (device, inode, change time) left as '
                                         'they were' % label)

    def test_a_copy_run_into_links_is_refused(self):
        for options in ([], ['--jobs', '2'], ['-k'], ['--shard', '2/2']):
            label = ' '.join(options) or 'the serial run'
            with self.subTest(label):
                folder = self.folder()
                self.assertEqual(run(['--link-images', 'in', 'out'], folder, self)[0], 0,
                                 '%s: the link run' % label)
                images = os.path.join(folder, 'in', 'JPEGImages')
                before = dict((name, (data, os.stat(os.path.join(images, name)).st_mtime_ns))
                              for name, data in tree(images).items())
                out_before = tree(os.path.join(folder, 'out'))
                status, out, err = run(options + ['in', 'out'], folder, self)
                want = ('tarnwick: out/JPEGImages/s001.jpg: output file is a hard link of the '
                        'input file in/JPEGImages/s001.jpg, as a run with --link-images leaves '
                        'it: a copy would write into the input; run with --link-images, or into '
                        'a fresh OUT\n')
                self.assertEqual((status, out, err.decode(errors='replace')), (2, b'', want),
                                 '%s: (status, stdout, stderr)' % label)
                after = dict((name, (data, os.stat(os.path.join(images, name)).st_mtime_ns))
                             for name, data in tree(images).items())
                self.assertEqual(after, before, '%s: IN\'s images (bytes, mtime)' % label)
                self.assertEqual(tree(os.path.join(folder, 'out')), out_before,
                                 '%s: OUT' % label)

    def test_a_half_sample_loses_its_link_not_ins_image(self):
        site = os.path.join(self.work, 'site')
        os.makedirs(site)
        with open(os.path.join(site, 'sitecustomize.py'), 'w') as handle:
            handle.write(STOP_AFTER_LINK)
        held = 's006'
        # (label, options, how, the exit status, a line stderr must hold).
        rows = [
            ('the serial run, a failure', [], 'fail', 1, ', in/Annotations/s006.xml\n'),
            ('the serial run, SIGTERM', [], 'term', -signal.SIGTERM,
             'tarnwick: terminated after '),
            ('--jobs 2, a failure', ['--jobs', '2'], 'fail', 1,
             'tarnwick: stopped at sample 6/13, in/Annotations/s006.xml'),
            ('--jobs 2, the worker killed by SIGTERM', ['--jobs', '2'], 'term', 1,
             'was killed by SIGTERM'),
        ]
        for label, options, how, want_status, want_line in rows:
            with self.subTest(label):
                folder = self.folder()
                images = os.path.join(folder, 'in', 'JPEGImages')
                image = os.path.join(images, held + '.jpg')
                with open(image, 'rb') as handle:
                    data = handle.read()
                inode = os.stat(image).st_ino
                env = {'PYTHONPATH': site, 'TARNWICK_TEST_STOP_IMAGE': held + '.jpg',
                       'TARNWICK_TEST_STOP_HOW': how}
                status, out, err = run(['--link-images'] + options + ['in', 'out'], folder, self,
                                       env)
                shown = err.decode(errors='replace')
                problems = []
                if status != want_status:
                    problems.append('exit status %d, wanted %d' % (status, want_status))
                if want_line not in shown:
                    problems.append('stderr lacks %r' % want_line)
                if not REMOVED.search(shown):
                    problems.append('stderr does not list s006 alone as removed')
                out_files = tree(os.path.join(folder, 'out'))
                for rel in ('Annotations/s006.xml', 'JPEGImages/s006.jpg'):
                    if rel in out_files:
                        problems.append('OUT still holds %s' % rel)
                try:
                    with open(image, 'rb') as handle:
                        kept = handle.read()
                    status = os.stat(image)
                    if (kept, status.st_ino, status.st_nlink) != (data, inode, 1):
                        problems.append('IN\'s image: %d bytes, inode %d, %d links; wanted its '
                                        '%d bytes, inode %d, 1 link'
                                        % (len(kept), status.st_ino, status.st_nlink, len(data),
                                           inode))
                except OSError as error:
                    problems.append('IN\'s image: %s' % error)
                if problems:
                    self.fail('%s:\n%s\nstderr:\n%s' % (label, '\n'.join(problems), shown))

    def test_the_command_line(self):
        done = subprocess.run([LAUNCHER, '--help'], stdout=subprocess.PIPE)
        self.assertIn(b'--link-images', done.stdout, 'the help:\n' + done.stdout.decode())
        folder = self.folder()
        # (label, arguments, status, a line of stdout, a line of stderr).
        rows = [
            ('--check --link-images without OUT', ['--check', '--link-images', 'in'], 2, None,
             'usage: tarnwick --check --link-images IN_ROOT OUT_ROOT'),
            ('--check --link-images on one file system', ['--check', '--link-images', 'in', 'out'],
             0, '--link-images: in/JPEGImages and out are on one file system: the images can be '
             'hard-linked', None),
        ]
        for label, args, want_status, want_out, want_err in rows:
            with self.subTest(label):
                status, out, err = run(args, folder, self)
                out_lines = out.decode(errors='replace').split('\n')
                err_lines = err.decode(errors='replace').split('\n')
                self.assertEqual((status, want_out is None or want_out in out_lines,
                                  want_err is None or want_err in err_lines),
                                 (want_status, True, True),
                                 '%s: (status, the line on stdout, the line on stderr); stdout:\n%s\n'
                                 'stderr:\n%s' % (label, '\n'.join(out_lines), '\n'.join(err_lines)))
                self.assertFalse(os.path.exists(os.path.join(folder, 'out')),
                                 '%s: OUT was made' % label)


if __name__ == '__main__':
    unittest.main()
