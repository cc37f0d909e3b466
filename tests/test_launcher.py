"""The build's launcher: options, operands, exit statuses and messages;
the check of IN and of OUT against IN, with nothing touched when it
refuses; the line after a failed job, each statement of the output tree's
folders failing as the interpreter's own command fails it; and the job's
run printing what `PYTHON -u -c 'import tarnwick' IN OUT` prints.

TARNWICK_LAUNCHER is the launcher (the build's module beside it),
TARNWICK_PYTHON the interpreter its first line names, TARNWICK_VERSION the
project's version.  Each row works in a folder of its own holding copies of
sample/ named `in`, `-`, `-x` and `--help`.
"""

import difflib
import os
import pwd
import shutil
import stat
import tempfile
import unittest

from constants import HERE, JOB_FILE, JOB_FUNCTION
from support import environment
from support.children import run_child
from support.folder_case import FolderTestCase, main
from support.rows import Row, run_rows
from support.samples import BROKEN_XML, build_sample, sample_files
from support.summary import without_summary
from support.trees import (Symlink, build_tree, changed_entries, remove,
                           stat_snapshot, unlock)

LAUNCHER = os.path.abspath(os.environ['TARNWICK_LAUNCHER'])
VERSION = os.environ['TARNWICK_VERSION']
PYTHON = environment.PYTHON
USAGE = 'usage: tarnwick IN_ROOT OUT_ROOT'
CHECK_USAGE = 'usage: tarnwick --check IN_ROOT'
# What the help must mention besides the usage line.
HELP_WORDS = ('IN_ROOT', 'OUT_ROOT', 'exit status', ' 0 ', ' 1 ', ' 2 ', ' 127 ')
ANNOTATIONS = sorted(sample_files('Annotations'))
IMAGES = sorted(sample_files('JPEGImages'))
SAMPLES = len(ANNOTATIONS)
# The job's statement lines, by the names of relabel/lines.h.
LINES_H = os.path.join(os.path.dirname(HERE), 'relabel', 'lines.h')
# The launcher and the interpreter's command run as a user runs them, who
# may have bytecode written.
AS_USERS_RUN = {'PYTHONDONTWRITEBYTECODE': None}


def job_lines():
    lines = {}
    with open(LINES_H) as handle:
        for text in handle:
            parts = text.split()
            if len(parts) >= 3 and parts[0].startswith('k') and parts[1] == '=':
                lines[parts[0][1:]] = int(parts[2].rstrip(','))
    return lines


def diff(expected, actual, names):
    return ''.join(difflib.unified_diff(
        expected.splitlines(True), actual.splitlines(True), *names)) or '(no difference in lines)'


class Listed(object):
    """{listed[K]} in a row's text: the K-th annotation the job lists (1
    first), {listed[n]} the last; {ids[K]}, its id."""

    def __init__(self, folder, ids=False):
        # os.listdir: the job's own listing, in its order.
        self.names = os.listdir(folder)
        if ids:
            self.names = [os.path.splitext(name)[0] for name in self.names]

    def __getitem__(self, key):
        return self.names[-1] if key == 'n' else self.names[int(key) - 1]


# Python for a sitecustomize.py: job_call(), in a function that stands in
# for one the job calls, tells whether the job called it (from the import
# statement on 2.7, from the import system's innermost frame on 3.x) rather
# than the launcher.
JOB_CALL = '''import sys


def job_call():
    code = sys._getframe(2).f_code
    return (code.co_filename == "<string>"
            or code.co_name == "_call_with_frames_removed")
'''

# The job's os.path.exists fails for the folder NAME of out: a test of the
# output tree that raises (the launcher asks no such thing).
REFUSED_EXISTS = JOB_CALL + '''
import errno, os
real_exists = os.path.exists


def exists(path):
    if job_call() and os.path.basename(path) == %r:
        raise OSError(errno.EACCES, 'existence refused', path)
    return real_exists(path)


os.path.exists = exists
'''

# The job's os.listdir refuses (the folder is readable: the tests may run as
# root); the launcher's check of IN lists it as ever.
REFUSED_LISTING = JOB_CALL + '''
import errno, os
real_listdir = os.listdir


def listdir(path):
    if job_call():
        raise OSError(errno.EACCES, 'listing refused', path)
    return real_listdir(path)


os.listdir = listdir
'''

# The job's os.listdir lists two entries that are not names.
ODD_LISTING = '''import os
os.listdir = lambda path: [None, None]
'''

# The job's range(num) yields the positions POSITIONS (Python), then fails:
# the position loop's step fails after them.
POSITIONS = '''import sys
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
real_range = range
POSITIONS = %s


class Positions(object):
    def __init__(self, n):
        self.left = iter(POSITIONS(n) if callable(POSITIONS) else POSITIONS)

    def __iter__(self):
        return self

    def next(self):
        for position in self.left:
            return position
        raise LookupError('no next position')
    __next__ = next


''' + JOB_CALL + '''

def job_range(*args):
    if len(args) == 1 and job_call():
        return Positions(args[0])
    return real_range(*args)


builtins.range = job_range
'''


class Case(object):
    """A row's folders: work (the current folder of both runs, holding the
    copies of sample/), site (for a sitecustomize.py), command (a copy of
    work for the interpreter's own command), bin; and what its setup
    asked for: words before the command, another launcher."""

    def __init__(self, root):
        self.root = root
        self.work = os.path.join(root, 'work')
        self.site = os.path.join(root, 'site')
        self.command = os.path.join(root, 'command')
        self.bin = os.path.join(root, 'bin')
        self.prefix = []
        self.launcher = LAUNCHER
        for name in ('in', '-', '-x', '--help'):
            build_sample(os.path.join(self.work, name))
        os.makedirs(self.site)

    def at(self, *parts):
        return os.path.join(self.work, *parts)

    def site_code(self, code):
        with open(os.path.join(self.site, 'sitecustomize.py'), 'w') as handle:
            handle.write(code)

    def path_with_site(self, path):
        """PYTHONPATH: path, then the site folder when a setup wrote a
        sitecustomize.py there (None: unset)."""
        parts = [path] if path else []
        if os.path.exists(os.path.join(self.site, 'sitecustomize.py')):
            parts.append(self.site)
        return ':'.join(parts) or None

    def launch(self, args):
        """(status, stdout, stderr) of the launcher, stderr without the
        summary that ends a run (tests/test_run_output.py checks it)."""
        rc, stdout, stderr = run_child(self.prefix + [self.launcher] + list(args), self.work,
                                       env=dict(AS_USERS_RUN, PYTHONPATH=self.path_with_site(None)))
        return rc, stdout, without_summary(stderr)

    def command_c(self, args, cwd):
        """The interpreter's own command, the build's module first on its
        path."""
        return run_child(self.prefix + [PYTHON, '-u', '-c', 'import tarnwick'] + list(args),
                         cwd, env=dict(AS_USERS_RUN,
                                       PYTHONPATH=self.path_with_site(environment.BUILD_DIR)))


# The setups a row runs in its folder before the launcher: NAME or NAME:ARG
# steps joined by `+`.
def no_annotations(case):
    remove(case.at('in', 'Annotations'))


def annotations_file(case):
    no_annotations(case)
    build_tree(case.at('in'), {'Annotations': b''})


def plain_file(case):
    build_tree(case.work, {'file': b''})


def no_images(case):
    remove(case.at('in', 'JPEGImages'))


def images_file(case):
    no_images(case)
    build_tree(case.at('in'), {'JPEGImages': b''})


def images_sub(case):
    """A folder two levels down in the input."""
    build_tree(case.at('in', 'JPEGImages'), {'sub': {}})


def link_to_in(case):
    build_tree(case.work, {'link': Symlink('in')})


def link_to_annotations(case):
    build_tree(case.work, {'alink': Symlink('in/Annotations')})


def dangling_into_in(case):
    """dangling, a link to in/new, which is not there."""
    build_tree(case.work, {'dangling': Symlink('in/new')})


def in_inside_out(case):
    """in, a link to out/in: the input is inside out."""
    os.mkdir(case.at('out'))
    os.rename(case.at('in'), case.at('out', 'in'))
    build_tree(case.work, {'in': Symlink('out/in')})


def link_in_out(case):
    """out/link, a link to ../in: under out by its name only."""
    build_tree(case.work, {'out': {'link': Symlink('../in')}})


def as_ordinary(case):
    """The row runs where permission bits bind, in a folder open to
    whoever runs it, or is skipped."""
    if Ordinary.skip:
        raise unittest.SkipTest(Ordinary.skip)
    case.prefix = case.prefix + Ordinary.prefix
    for folder, folders, files in os.walk(case.work):
        for name in ['.'] + folders + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            if not stat.S_ISLNK(mode):
                extra = stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH
                if stat.S_ISDIR(mode) or mode & (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH):
                    extra |= stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH
                os.chmod(path, mode | extra)
    os.chmod(case.work, os.stat(case.work).st_mode | 0o222)


def unlistable_annotations(case):
    as_ordinary(case)
    os.chmod(case.at('in', 'Annotations'), 0o311)


def unsearchable_images(case):
    as_ordinary(case)
    os.chmod(case.at('in', 'JPEGImages'), 0o644)


def broken(case, k):
    """The k-th listed annotation cut short."""
    name = Listed(case.at('in', 'Annotations'))[k]
    build_tree(case.at('in', 'Annotations'), {name: BROKEN_XML})


def imageless(case, k):
    """The k-th listed annotation's image gone."""
    name = Listed(case.at('in', 'Annotations'))[k]
    os.remove(case.at('in', 'JPEGImages', os.path.splitext(name)[0] + '.jpg'))


def dangling_jpeg_out(case):
    """out/JPEGImages a link to nowhere: it does not exist, and cannot be
    made."""
    build_tree(case.work, {'out': {'JPEGImages': Symlink('nowhere')}})


def dangling_annotations_out(case):
    build_tree(case.work, {'out': {'Annotations': Symlink('nowhere')}})


def readonly_out(case):
    """out a folder the job cannot write in."""
    as_ordinary(case)
    os.mkdir(case.at('out'))
    os.chmod(case.at('out'), 0o555)


def readonly_out_holding_images(case):
    as_ordinary(case)
    build_tree(case.work, {'out': {'JPEGImages': {}}})
    os.chmod(case.at('out'), 0o555)


def refused_exists(case, name):
    case.site_code(REFUSED_EXISTS % name)


def refused_listing(case):
    case.site_code(REFUSED_LISTING)


def odd_listing(case):
    case.site_code(ODD_LISTING)


def positions(case, values):
    case.site_code(POSITIONS % values)


def linked_interpreter(case):
    """The launcher copied, its first line naming bin/python, a link to
    PYTHON: the interpreter is reached through the link."""
    build_tree(case.bin, {'python': Symlink(PYTHON)})
    with open(LAUNCHER) as handle:
        text = handle.read()
    copy = os.path.join(case.bin, 'tarnwick')
    with open(copy, 'w') as handle:
        handle.write('#!%s -u\n' % os.path.join(case.bin, 'python') + text.split('\n', 1)[1])
    os.chmod(copy, 0o755)
    case.launcher = copy


def lazy_env(case):
    """3.15's lazy imports for all imports, by the environment (the other
    interpreters ignore it)."""
    case.prefix = case.prefix + ['env', 'PYTHON_LAZY_IMPORTS=all']


def lazy_option(case):
    """... or by -X, which 2.7 refuses."""
    if run_child([PYTHON, '-X', 'lazy_imports=all', '-c', 'pass'], case.work)[0] != 0:
        raise unittest.SkipTest('%s refuses -X lazy_imports=all' % PYTHON)
    case.prefix = case.prefix + [PYTHON, '-X', 'lazy_imports=all']


SETUPS = dict((f.__name__, f) for f in (
    no_annotations, annotations_file, plain_file, no_images, images_file, images_sub,
    link_to_in, link_to_annotations, dangling_into_in, in_inside_out, link_in_out,
    unlistable_annotations, unsearchable_images, broken, imageless, dangling_jpeg_out,
    dangling_annotations_out, readonly_out, readonly_out_holding_images, refused_exists,
    refused_listing, odd_listing, positions, linked_interpreter, lazy_env, lazy_option))


def run_setup(case, setup):
    for step in setup.split('+') if setup else ():
        name, _, arg = step.partition(':')
        if arg:
            SETUPS[name](case, arg)
        else:
            SETUPS[name](case)


class Ordinary(object):
    """How the rows that need permission bits to bind run: after the words
    ``prefix``, or skipped saying ``skip``.  Root passes the bits by: as
    root they run as nobody when nobody can run the launcher (its
    interpreter may lie where only root reaches), else as root without the
    capabilities that pass them by."""
    prefix = []
    skip = None

    @classmethod
    def find(cls, folder):
        bound = os.path.join(folder, 'bound')
        os.mkdir(bound)
        os.chmod(bound, 0)

        def binds(prefix):
            try:
                return (run_child(prefix + [LAUNCHER, '--version'], folder)[0] == 0
                        and run_child(prefix + ['ls', bound], folder)[0] != 0)
            except OSError:
                return False

        if os.geteuid() != 0:
            if not binds([]):
                cls.skip = 'permission bits do not bind this user here'
            return
        if not shutil.which('setpriv'):
            cls.skip = 'running as root, with no setpriv to run as an ordinary user'
            return
        candidates = []
        try:
            nobody = pwd.getpwnam('nobody')
            candidates.append(['setpriv', '--reuid=nobody', '--regid=%d' % nobody.pw_gid,
                               '--clear-groups'])
        except KeyError:
            pass
        candidates.append(['setpriv', '--bounding-set=-dac_override,-dac_read_search'])
        for prefix in candidates:
            if binds(prefix):
                cls.prefix = prefix
                print('the rows that need permission bits to bind run after: %s' % ' '.join(prefix))
                return
        cls.skip = ('running as root, and neither nobody nor root without CAP_DAC_OVERRIDE '
                    'runs %s with permission bits binding' % LAUNCHER)


def C(rc, stdout, stderr, output, setup, *args):
    """A row: the exit status; what stdout and stderr must be (see
    stream_problems); the output root the job must have filled, `part` for
    a job that fails (not looked at), or None when nothing at all may be
    touched; the setup (None: none); the launcher's arguments."""
    label = ' '.join(('tarnwick',) + args)
    if setup:
        label += ' (after %s)' % setup
    return Row(label, rc=rc, stdout=stdout, stderr=stderr, output=output, setup=setup,
               args=args)


STOP_1 = 'ends:tarnwick: stopped at sample 1/{samples}, in/Annotations/{listed[1]}'
STOP_2 = 'ends:tarnwick: stopped at sample 2/{samples}, in/Annotations/{listed[2]}'
STOP_N = 'ends:tarnwick: stopped at sample {samples}/{samples}, in/Annotations/{listed[n]}'
# A missing image: the sample's annotation, written before, goes.
IMAGELESS_2 = STOP_2 + ('\ntarnwick: removed the files of 1 sample that did not complete:\n'
                        '  2/{samples} {ids[2]}')
IMAGELESS_N = STOP_N + ('\ntarnwick: removed the files of 1 sample that did not complete:\n'
                        '  {samples}/{samples} {ids[n]}')

ROWS = [
    # exit stdout    stderr   output  setup   arguments
    C(0, 'help',    'empty', None, None, '--help'),
    C(0, 'help',    'empty', None, None, '-h'),
    C(0, 'help',    'empty', None, None, 'in', 'out', '--help'),
    C(0, 'help',    'empty', None, None, 'in', '-h', 'out'),
    C(0, 'help',    'empty', None, None, '--help', '--version'),
    C(0, 'version', 'empty', None, None, '--version'),
    C(0, 'version', 'empty', None, None, 'in', 'out', '--version'),
    # Through a link, --version names the interpreter as the link does
    # (sys.executable): a venv's python is such a link.
    C(0, 'says:tarnwick {version} (Python {python_version}, {bin}/python)', 'empty', None,
      'linked_interpreter', '--version'),
    C(2, 'empty', 'usage', None, None),
    C(2, 'empty', 'usage', None, None, 'in'),
    C(2, 'empty', 'usage', None, None, 'in', 'out', 'extra'),
    C(2, 'empty', 'usage', None, None, '--'),
    C(2, 'empty', 'usage', None, None, '--', 'in'),
    C(2, 'empty', 'usage', None, None, '-x', 'out'),
    C(2, 'empty', 'usage', None, None, 'in', 'out', '-x'),
    C(2, 'empty', 'usage', None, None, 'in', '-x', 'out'),
    C(2, 'empty', 'usage', None, None, '--bogus', 'in', 'out'),
    C(2, 'empty', 'usage', None, None, 'in', 'out', '--helpme'),
    C(2, 'empty', 'usage', None, None, '--help', '-x'),
    C(2, 'empty', 'usage', None, None, '-x', '--help'),
    C(2, 'empty', 'usage', None, None, '-x', '--', 'in', 'out'),
    # An unknown option is named on stderr.
    C(2, 'empty', 'usage naming:-z', None, None, 'in', 'out', '-z'),
    # --check takes one root and reads it only: nothing is touched, whatever
    # it finds (its output is compared with the job's in test_check_mode).
    C(2, 'empty', 'says:' + CHECK_USAGE, None, None, '--check'),
    C(2, 'empty', 'says:' + CHECK_USAGE, None, None, '--check', 'in', 'out'),
    C(2, 'empty', 'says:' + CHECK_USAGE, None, None, 'in', '--check', '--', 'out'),
    C(0, None, 'empty', None, None, '--check', '--shard', '1/2', 'in'),
    C(2, 'empty', 'says:usage: tarnwick --summarize REPORT...', None, None, '--summarize'),
    C(0, None, 'empty', None, None, '--check', 'in'),
    C(0, None, 'empty', None, None, 'in', '--check'),
    C(0, None, 'empty', None, None, '--check', '-j', '2', 'in'),
    C(0, None, 'empty', None, None, '--check', '--', '-x'),
    C(1, None, 'empty', None, 'broken:2', '--check', 'in'),
    C(0, 'job', None, 'out', None, 'in', 'out'),
    C(0, 'job', None, 'out', None, '--', 'in', 'out'),
    C(0, 'job', None, 'out', None, 'in', '--', 'out'),
    C(0, 'job', None, 'out', None, '--', '-x', 'out'),
    C(0, 'job', None, 'out', None, '--', '--help', 'out'),
    C(0, 'job', None, '--', None, 'in', '--', '--'),
    C(0, 'job', None, '-x', None, '--', 'in', '-x'),
    C(0, 'job', None, 'out', None, '-', 'out'),

    # Lazy imports for all (3.15) do not make the launcher's import lazy:
    # the job runs, and a failed one still gets its line.
    C(0, 'job', None, 'out', 'lazy_env', 'in', 'out'),
    C(0, 'job', None, 'out', 'lazy_option', 'in', 'out'),
    C(1, None, STOP_2, 'part', 'lazy_env+broken:2', 'in', 'out'),
    C(1, None, STOP_2, 'part', 'lazy_option+broken:2', 'in', 'out'),

    # IN_ROOT must be a folder holding an Annotations folder: otherwise one
    # line names the path, and nothing is made.
    C(2, 'empty', 'says:tarnwick: nowhere: no such folder', None, None, 'nowhere', 'out'),
    C(2, 'empty', 'says:tarnwick: nowhere: no such folder', None, None, '--', 'nowhere', 'out'),
    C(2, 'empty', 'says:tarnwick: file: not a folder', None, 'plain_file', 'file', 'out'),
    C(2, 'empty', 'says:tarnwick: file/x: no such folder', None, 'plain_file', 'file/x', 'out'),
    C(2, 'empty', 'says:tarnwick: in/Annotations: no such folder', None, 'no_annotations',
      'in', 'out'),
    C(2, 'empty', 'says:tarnwick: in/Annotations: not a folder', None, 'annotations_file',
      'in', 'out'),
    # ... and the job must be able to list it, and to search JPEGImages
    # (without it, the job would make OUT and half a sample).
    C(2, 'empty', 'says:tarnwick: in/Annotations: permission denied', None,
      'unlistable_annotations', 'in', 'out'),
    C(2, 'empty', 'says:tarnwick: in/JPEGImages: permission denied', None,
      'unsearchable_images', 'in', 'out'),
    C(2, 'empty', 'says:tarnwick: in/JPEGImages: not a folder', None, 'images_file', 'in', 'out'),
    C(2, 'empty', 'says:tarnwick: in/JPEGImages: no such folder', None, 'no_images', 'in', 'out'),

    # OUT_ROOT, where the job would make it, must not be IN_ROOT, be inside
    # it or hold it, however the paths spell it: one line names both roots,
    # and nothing is made or changed.
    C(2, 'empty', 'says:tarnwick: in: output is the input in', None, None, 'in', 'in'),
    C(2, 'empty', 'says:tarnwick: ./in/: output is the input in', None, None, 'in', './in/'),
    C(2, 'empty', 'says:tarnwick: in/Annotations/..: output is the input in', None, None,
      'in', 'in/Annotations/..'),
    C(2, 'empty', 'says:tarnwick: in/Annotations: output is inside the input in', None, None,
      'in', 'in/Annotations'),
    C(2, 'empty', 'says:tarnwick: in/JPEGImages/sub: output is inside the input in', None,
      'images_sub', 'in', 'in/JPEGImages/sub'),
    C(2, 'empty', 'says:tarnwick: .: output holds the input in', None, None, 'in', '.'),
    C(2, 'empty', 'says:tarnwick: link: output is the input in', None, 'link_to_in', 'in', 'link'),
    C(2, 'empty', 'says:tarnwick: out: output holds the input in', None, 'in_inside_out',
      'in', 'out'),
    # An OUT_ROOT not there yet: where it would be made, through its links,
    # with a ".." after a link (its target's parent), and past a ".." after
    # a folder still to make.
    C(2, 'empty', 'says:tarnwick: in/new: output is inside the input in', None, None,
      'in', 'in/new'),
    C(2, 'empty', 'says:tarnwick: in/new/..: output is the input in', None, None,
      'in', 'in/new/..'),
    C(2, 'empty', 'says:tarnwick: link/new/deeper: output is inside the input in', None,
      'link_to_in', 'in', 'link/new/deeper'),
    C(2, 'empty', 'says:tarnwick: alink/../new: output is inside the input in', None,
      'link_to_annotations', 'in', 'alink/../new'),
    C(2, 'empty', 'says:tarnwick: new/../alink/../x: output is inside the input in', None,
      'link_to_annotations', 'in', 'new/../alink/../x'),
    C(2, 'empty', 'says:tarnwick: dangling/x: output is inside the input in', None,
      'dangling_into_in', 'in', 'dangling/x'),
    # Near misses run: a sibling whose name starts with IN_ROOT's, or is the
    # start of it, or differs in case only (another folder where case
    # counts), and a link under OUT_ROOT that leads out of it.
    C(0, 'job', None, 'in2', None, 'in', 'in2'),
    C(0, 'job', None, 'In', None, 'in', 'In'),
    C(0, 'job', None, './-', None, '--', '-x', './-'),
    C(0, 'job', None, 'out', 'link_in_out', 'out/link', 'out'),

    # A failed job: after the traceback, a line names where it stopped.
    C(1, None, STOP_1, 'part', 'broken:1', 'in', 'out'),
    C(1, None, STOP_2, 'part', 'broken:2', 'in', 'out'),
    C(1, None, STOP_N, 'part', 'broken:n', 'in', 'out'),
    C(1, None, IMAGELESS_2, 'part', 'imageless:2', 'in', 'out'),
    C(1, None, IMAGELESS_N, 'part', 'imageless:n', 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped at the output tree, file/out', 'part', 'plain_file',
      'in', 'file/out'),
    C(1, None, 'ends:tarnwick: stopped at the output tree, out/JPEGImages', 'part',
      'dangling_jpeg_out', 'in', 'out'),
    # Each statement of the output tree's two folders failing, the folder
    # it is about named, as the interpreter's command fails.
    C(1, None, 'stops:MakeJpgOutDir:tarnwick: stopped at the output tree, file/JPEGImages',
      'part', 'plain_file', 'in', 'file'),
    C(1, None, 'stops:TestJpgOutDir:tarnwick: stopped at the output tree, out/JPEGImages',
      'part', 'refused_exists:JPEGImages', 'in', 'out'),
    C(1, None, 'stops:MakeJpgOutDir:tarnwick: stopped at the output tree, out/JPEGImages',
      'part', 'readonly_out', 'in', 'out'),
    C(1, None, 'stops:TestXmlOutDir:tarnwick: stopped at the output tree, out/Annotations',
      'part', 'refused_exists:Annotations', 'in', 'out'),
    C(1, None, 'stops:MakeXmlOutDir:tarnwick: stopped at the output tree, out/Annotations',
      'part', 'dangling_annotations_out', 'in', 'out'),
    C(1, None, 'stops:MakeXmlOutDir:tarnwick: stopped at the output tree, out/Annotations',
      'part', 'readonly_out_holding_images', 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped at the listing of in/Annotations', 'part',
      'refused_listing', 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped at the listing of -x/Annotations', 'part',
      'refused_listing', '--', '-x', 'out'),
    C(1, None, 'ends:tarnwick: stopped before sample 1/{samples}, in/Annotations/{listed[1]}',
      'part', 'positions:[]', 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped before sample 3/{samples}, in/Annotations/{listed[3]}',
      'part', 'positions:[0, 1]', 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped after the last sample, {samples}/{samples}', 'part',
      'positions:real_range', 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped at a sample', 'part', "positions:['x']", 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped at a sample', 'part', 'positions:[10 ** 6]', 'in', 'out'),
    C(1, None, 'ends:tarnwick: stopped at sample 1/2', 'part', 'odd_listing', 'in', 'out'),
]


def progress_lines(text):
    return [line for line in text.splitlines() if line.endswith(' lowercase')]


def stream_problems(name, kind, text, values):
    """What is wrong with the launcher's ``text`` on stream ``name``, which
    must be ``kind``:
      help      the help: the usage line, both roots, the exit statuses
      usage     the usage line, as a line of its own
      usage naming:OPTION  the same, OPTION named too
      version   exactly "tarnwick VERSION (Python X.Y.Z, PYTHON)"
      job       one progress line per sample
      empty     nothing
      says:TEXT   exactly the line TEXT
      ends:TEXT   a traceback, then the lines TEXT (a line each between
                line breaks), whose "tarnwick: ..." lines are the only ones
                of the launcher's
      stops:NAME:TEXT  as ends:TEXT, and the traceback has the job's entry
                at its statement kNAME of relabel/lines.h
      None      not looked at
    TEXT is formatted with ``values``."""
    if kind is None:
        return []
    lines = text.splitlines()
    shown = text.rstrip('\n')
    problems = []
    if kind == 'help':
        if USAGE not in lines:
            problems.append('%s has no line %r: %r' % (name, USAGE, text))
        problems.extend('the help on %s does not mention %r' % (name, word)
                        for word in HELP_WORDS if word not in text)
    elif kind.startswith('usage'):
        if USAGE not in lines:
            problems.append('%s has no line %r, got: %r' % (name, USAGE, text))
        option = kind.partition('naming:')[2]
        if option and option not in text:
            problems.append('%s does not name %s: %r' % (name, option, text))
    elif kind == 'version':
        want = 'tarnwick %s (%s)' % (VERSION, values['interpreter'])
        if shown != want:
            problems.append('%s: expected %r, actual %r' % (name, want, shown))
    elif kind == 'job':
        got = len(progress_lines(text))
        if got != SAMPLES:
            problems.append('%s: expected %d progress lines, actual %d: %r'
                            % (name, SAMPLES, got, text))
    elif kind == 'empty':
        if text:
            problems.append('%s: expected nothing, actual %r' % (name, text))
    elif kind.startswith('says:'):
        want = kind[len('says:'):].format(**values)
        if shown != want:
            problems.append('%s: expected %r, actual %r' % (name, want, shown))
    else:
        want = kind.split(':', 2)[2] if kind.startswith('stops:') else kind[len('ends:'):]
        wanted = want.format(**values).split('\n')
        last = lines[-len(wanted):]
        if last != wanted:
            problems.append('last line%s of %s: expected %r, actual %r' % (
                's' if len(wanted) > 1 else '', name, '\n'.join(wanted), '\n'.join(last)))
        if 'Traceback (most recent call last):' not in lines:
            problems.append('no traceback on %s: %r' % (name, text))
        ours = [line for line in lines if line.startswith('tarnwick: ')]
        count = len([line for line in wanted if line.startswith('tarnwick: ')])
        if len(ours) != count:
            problems.append('%s: expected %d line%s of the launcher\'s, actual %d: %r'
                            % (name, count, '' if count == 1 else 's', len(ours), ours))
    return problems


class LauncherTest(FolderTestCase):

    @classmethod
    def setUpClass(cls):
        cls.class_base = tempfile.mkdtemp(prefix='tarnwick-launcher-')
        os.chmod(cls.class_base, 0o711)
        rc, out, err = run_child([PYTHON, '-c', 'import platform, sys\n'
                                  'sys.stdout.write(platform.python_version() + "\\n" + sys.executable)'],
                                 cls.class_base)
        if rc != 0:
            raise AssertionError('%s cannot tell its version: %s' % (PYTHON, err))
        cls.python_version, executable = out.split('\n')
        cls.interpreter = 'Python %s, %s' % (cls.python_version, executable)
        Ordinary.find(cls.class_base)
        cls.lines = job_lines()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.class_base, True)

    def setUp(self):
        super().setUp()
        # Whoever the rows run as reaches their folders; locked folders go.
        os.chmod(self.base, 0o711)
        self.addCleanup(unlock, self.base)

    def test_rows(self):
        # Each row: the exit status, both streams, and the output root
        # filled or nothing touched.
        def run(row):
            root = self.path('row-%d' % ROWS.index(row))
            os.mkdir(root)
            os.chmod(root, 0o711)
            case = Case(root)
            run_setup(case, row.setup)
            listing = os.path.isdir(case.at('in', 'Annotations'))
            outcome = {'case': case,
                       'listed': Listed(case.at('in', 'Annotations')) if listing else None,
                       'ids': Listed(case.at('in', 'Annotations'), True) if listing else None}
            if (row.stderr or '').startswith('stops:'):
                shutil.copytree(case.work, case.command, symlinks=True)
                outcome['command'] = case.command_c(row.args, case.command)
            before = stat_snapshot(case.work)
            outcome['launcher'] = case.launch(row.args)
            if row.output is None:
                outcome['touched'] = changed_entries(before, stat_snapshot(case.work))
            elif row.output != 'part':
                outcome['written'] = dict(
                    (folder, sorted(os.listdir(case.at(row.output, folder)))
                     if os.path.isdir(case.at(row.output, folder)) else None)
                    for folder in ('Annotations', 'JPEGImages'))
            return outcome

        run_rows(self, ROWS, run, self.check_row)

    def check_row(self, test, row, outcome):
        case = outcome['case']
        rc, stdout, stderr = outcome['launcher']
        values = {'samples': SAMPLES, 'version': VERSION, 'python_version': self.python_version,
                  'interpreter': self.interpreter, 'bin': case.bin, 'listed': outcome['listed'],
                  'ids': outcome['ids']}
        problems = []
        if rc != row.rc:
            problems.append('exit status: expected %d, actual %d; stderr: %r' % (row.rc, rc, stderr))
        problems += stream_problems('stdout', row.stdout, stdout, values)
        problems += stream_problems('stderr', row.stderr, stderr, values)
        if row.stderr and row.stderr.startswith('stops:'):
            problems += self.stop_problems(row.stderr.split(':')[1], outcome)
        if outcome.get('touched'):
            problems.append('touched files (path: before, after):\n    '
                            + '\n    '.join(outcome['touched']))
        want = {'Annotations': ANNOTATIONS, 'JPEGImages': IMAGES}
        if 'written' in outcome and outcome['written'] != want:
            problems.append('files written into %s: expected %r, actual %r'
                            % (row.output, want, outcome['written']))
        if problems:
            self.fail('\n  '.join([row.label] + problems))

    def stop_problems(self, name, outcome):
        """The job's entry at statement kNAME, and both streams but
        stderr's last line as the interpreter's own command's."""
        rc, stdout, stderr = outcome['launcher']
        want_rc, want_stdout, want_stderr = outcome['command']
        problems = []
        if name not in self.lines:
            return ['%s has no line k%s' % (LINES_H, name)]
        entry = 'File "%s", line %d, in %s' % (JOB_FILE, self.lines[name], JOB_FUNCTION)
        if entry not in stderr:
            problems.append('stderr has no entry %r (k%s): %r' % (entry, name, stderr))
        if rc != want_rc:
            problems.append('exit status: the interpreter\'s command %d, the launcher %d'
                            % (want_rc, rc))
        if stdout != want_stdout:
            problems.append('stdout differs from the interpreter\'s command\'s:\n'
                            + diff(want_stdout, stdout, ('command', 'launcher')))
        job_part = ''.join(stderr.splitlines(True)[:-1])
        if job_part != want_stderr:
            problems.append('stderr but its last line differs from the interpreter\'s '
                            'command\'s:\n' + diff(want_stderr, job_part, ('command', 'launcher')))
        return problems

    def test_first_line_names_the_interpreter_unbuffered(self):
        with open(LAUNCHER) as handle:
            first = handle.readline().rstrip('\n')
        self.assertEqual(first, '#!%s -u' % PYTHON, 'the first line of %s' % LAUNCHER)

    def test_without_its_interpreter_the_shell_exits_127(self):
        """The interpreter of the first line gone: the system cannot start
        the launcher, and the shell says so with 127, as the help tells."""
        orphan = self.path('orphan')
        with open(LAUNCHER) as handle:
            text = handle.read()
        with open(orphan, 'w') as handle:
            handle.write('#!%s -u\n' % self.path('gone', 'python') + text.split('\n', 1)[1])
        os.chmod(orphan, 0o755)
        rc, stdout, stderr = run_child(['sh', '-c', '"$0" in out', orphan], self.base)
        self.assertEqual((rc, bool(stderr)), (127, True),
                         'exit status and whether stderr says why; stderr: %r' % stderr)


def same_row(label, folder, command, last=False, env=None, py3=False):
    """A row of test_prints_what_the_interpreter_prints: in a folder of kind
    ``folder`` (sample: a copy of sample/; failing: the same, its last
    listed annotation cut short; probe: a tarnwick.py in it), ``command``
    (words, LAUNCHER for the launcher) with ``env``; with ``last``, the
    launcher's line after the job's output; ``py3``: 3.x only."""
    return Row(label, folder=folder, command=command, last=last, env=env or {}, py3=py3)


FAILING = 'failing at its last sample'
SAME_ROWS = [
    same_row('tarnwick in out', 'sample', ['LAUNCHER']),
    same_row('tarnwick in out, ' + FAILING, 'failing', ['LAUNCHER'], last=True),
    # Lazy imports for all, against the command without them.
    same_row('PYTHON_LAZY_IMPORTS=all tarnwick in out, ' + FAILING, 'failing', ['LAUNCHER'],
             last=True, env={'PYTHON_LAZY_IMPORTS': 'all'}),
    # A tarnwick.py in the current folder comes first for both, as `-c`
    # puts that folder first on the import path; it shows what the import
    # sees, and a line that is not finished when the traceback comes.  Its
    # traceback has no entry of the job's: the launcher adds no line.
    same_row('tarnwick in out, tarnwick.py in the current folder', 'probe', ['LAUNCHER']),
    # The module next to the launcher comes before the import path of the
    # environment.
    same_row('PYTHONPATH=decoy tarnwick in out', 'sample', ['LAUNCHER'],
             env={'PYTHONPATH': 'DECOY'}),
    # Started without -u (as an installer's rewritten first line starts
    # it), Python 3 still writes each line as it comes; 2.7 cannot.
    same_row('PYTHON tarnwick in out, ' + FAILING, 'failing', ['PYTHON', 'LAUNCHER'],
             last=True, py3=True),
    same_row('PYTHON tarnwick in out, tarnwick.py in the current folder', 'probe',
             ['PYTHON', 'LAUNCHER'], py3=True),
    same_row('PYTHON -X lazy_imports=all tarnwick in out, ' + FAILING, 'failing',
             ['PYTHON', '-X', 'lazy_imports=all', 'LAUNCHER'], last=True, py3=True),
]

PROBE = '''import sys
sys.stdout.write('argv %r\\npath %r\\n__main__ %r\\n'
                 % (sys.argv, sys.path, sorted(vars(sys.modules['__main__']))))
sys.stdout.write('unfinished ')
sys.stderr.write('error line\\n')
raise RuntimeError('probe')
'''


class SameOutputTest(FolderTestCase):
    """The launcher's run prints (stdout and stderr as one stream, in the
    order written) and exits as `PYTHON -u -c 'import tarnwick' in out`
    does in the same folder, the build's module first on its path; after a
    failure it adds one line, naming where the job stopped."""

    @classmethod
    def setUpClass(cls):
        rc, out, err = run_child([PYTHON, '-c', 'import sys; sys.stdout.write(str(sys.version_info[0]))'],
                                 HERE)
        cls.py3 = out == '3'

    def test_prints_what_the_interpreter_prints(self):
        decoy = self.path('decoy')
        build_tree(decoy, {'tarnwick.py': 'raise SystemExit("decoy imported")\n'})

        def run(row):
            if row.py3 and not self.py3:
                raise unittest.SkipTest('2.7 cannot write each line as it comes without -u')
            folder = self.path('row-%d' % SAME_ROWS.index(row))
            stop = None
            if row.folder == 'probe':
                build_tree(folder, {'in': {'Annotations': {}, 'JPEGImages': {}},
                                    'tarnwick.py': PROBE})
            else:
                build_sample(os.path.join(folder, 'in'))
            if row.folder == 'failing':
                last = Listed(os.path.join(folder, 'in', 'Annotations'))['n']
                build_tree(os.path.join(folder, 'in', 'Annotations'), {last: BROKEN_XML})
                stop = 'tarnwick: stopped at sample %d/%d, in/Annotations/%s' % (
                    SAMPLES, SAMPLES, last)
            want = run_child([PYTHON, '-u', '-c', 'import tarnwick', 'in', 'out'], folder,
                             env=AS_USERS_RUN, merge_stderr=True)
            if os.path.lexists(os.path.join(folder, 'out')):
                remove(os.path.join(folder, 'out'))
            words = {'LAUNCHER': LAUNCHER, 'PYTHON': PYTHON}
            command = [words.get(word, word) for word in row.command]
            env = dict(AS_USERS_RUN, PYTHONPATH=None)
            env.update((key, decoy if value == 'DECOY' else value) for key, value in row.env.items())
            rc, output, _ = run_child(command + ['in', 'out'], folder, env=env, merge_stderr=True)
            # The summary comes last, after the job's output and the line
            # naming where it stopped.
            return want, (rc, without_summary(output), ''), stop

        def check(test, row, result):
            (want_rc, want, _), (rc, got, _), stop = result
            problems = []
            if rc != want_rc:
                problems.append('exit status: the interpreter\'s command %d, the launcher %d'
                                % (want_rc, rc))
            job_part = got
            if row.last:
                lines = got.splitlines(True)
                job_part = ''.join(lines[:-1])
                last = lines[-1].rstrip('\n') if lines else ''
                if last != stop:
                    problems.append('last line: expected %r, actual %r' % (stop, last))
            if job_part != want:
                problems.append('output%s differs from the interpreter\'s command\'s:\n%s'
                                % (' but its last line' if row.last else '',
                                   diff(want, job_part, ('command', 'launcher'))))
            if row.folder == 'failing':
                # The progress lines come before the traceback, which has no
                # entry of the launcher's.
                if 'Traceback' not in got:
                    problems.append('no traceback: %r' % got)
                if len(progress_lines(got)) != SAMPLES - 1:
                    problems.append('progress lines: expected %d, actual %d: %r'
                                    % (SAMPLES - 1, len(progress_lines(got)), got))
                if '%s"' % os.path.basename(LAUNCHER) in got:
                    problems.append('the traceback shows the launcher: %r' % got)
            if problems:
                self.fail('\n  '.join([row.label] + problems))

        run_rows(self, SAME_ROWS, run, check)


if __name__ == '__main__':
    main()
