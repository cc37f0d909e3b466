"""The job's failures, each defined once.

A row says how to make the job fail (the input root, more of the work
folder, the arguments, the child's setup) and at which statement line; the
oracle's run of the same row must fail there.  Each test file checks the
rows for its own property:

- test_traceback.py every row: the traceback entry, in its place, with the
  row's failure point (rows with different points show different
  implementation positions);
- test_references.py every row: only what the namespace binds survives
  the failure, and the process survives it (``observed`` is the setup that
  makes the same failure with observable objects, where the row has one);
- test_output_tree.py the rows with a ``tree``: the exception, the names
  bound and the work folder after the failure;
- test_conversion.py the rows with ``files``: the exception, the output
  files and the progress lines written before it;
- test_hostile.py the rows with ``hostile`` (odd inputs, no setup): no
  crash, the input untouched, the exception's type (and ``errno``), the
  library frames below the entry and the progress lines before it, run on
  absolute roots.

Adding a failure is adding a row.  Runs happen in the work folder, with the
input root ``in`` and the arguments ``args(work)`` (default ``in out``).
"""

import errno

import harness
from harness import (FINAL_NAMES, LOOP_NAMES, Symlink, by_family, dataset,
                     names_upto, os_error)
from constants import JPG, XML, XML_LINE
from job_lines import LINE

def setup(function, *args):
    """A setup of rows: the call of failure_setups.py's ``function`` with
    ``args`` (see harness.child_call); setups add up as lists."""
    return harness.child_call('failure_setups', function, *args)


def sample_set(*bases):
    """Input with one annotation and one image per base name."""
    return dataset(dict((b + '.xml', XML.format(b, 'Mixed ' + b.upper()))
                        for b in bases),
                   dict((b + '.jpg', 'JPEG of ' + b) for b in bases))


ONE = sample_set('a')
ABC = sample_set('a', 'b', 'c')
EMPTY = dataset({}, {})


def in_out(work):
    return ['in', 'out']


# The listing in sorted order (a, b, c), so that b is the failing middle one.
SORTED_LISTING = setup('sorted_listing')
# Setup for cases that replace methods of ElementTree's Element: on 3.x that
# is a C type unless its accelerator is kept out before the first import
# (2.7's ElementTree is written in Python anyway).
PYTHON_ELEMENT = by_family([], setup('python_element'))
# The library modules the job imports, loaded before a setup replaces
# something they would use.
PRELOADED = setup('preload_job_modules')


def no_fallback(name):
    """3.x's from-import falls back to the module table's entry of the
    submodule (a test's own code may have imported it): taken out, so that
    a missing attribute is missing."""
    return by_family([], setup('drop_module', name))


def replaced_exists(answer, kind=None):
    """os.path.exists replaced: it notes each path and answers ``answer``
    (or an object of ``kind``, see failure_setups.replaced_exists)."""
    return setup('replaced_exists', answer, kind)


# os.path.exists replaced so that line 10's call takes `os` out of the
# namespace again; line 11 then has to find `os` some other way.
DROP_OS_AT_LINE_10 = setup('drop_os_at_exists')


# The module's own messages where 3.x words its own exception otherwise.
NO_ETREE = ('ImportError', 'cannot import name etree')
NO_ELEMENT_TREE = ('ImportError', 'cannot import name ElementTree')
TOO_MANY = ('ValueError', 'too many values to unpack (expected 2)')


def fewer_than_two(count):
    """The module's own message for fewer than two items, which keeps its
    2.7 wording on 3.x (where the interpreter says "not enough values to
    unpack (expected 2, got 1)")."""
    return ('ValueError', 'need more than %d value%s to unpack'
            % (count, '' if count == 1 else 's'))


IMPORTS_ONLY = names_upto('ElementTree')
BEFORE_LOOP = names_upto('xml_out_dir')
IN_LOOP = FINAL_NAMES - set(['__builtins__', '__test__']) | set(LOOP_NAMES)


def complete_outputs(*bases):
    found = set()
    for base in bases:
        found |= set(['out/Annotations/%s.xml' % base,
                      'out/JPEGImages/%s.jpg' % base])
    return found


class Failure(object):
    """A failure of the job at ``line``.

    ``setup`` (and ``observed``) are calls of failure_setups.py (see
    setup()).  ``point`` names the failure point; ``module_exc`` is the module's own
    (type, message) where it differs from the interpreter's wording by
    design.  Expectations beyond the line (each test file checks those it
    is about): ``exc`` (type, message or None), ``errno``, ``filename``
    (relative to the work folder), ``bound`` (the job names bound),
    ``tree`` (the work folder apart from ``in``), ``files`` (the output
    files) and ``printed`` (the base names whose progress line was written,
    of ``total``).  ``references`` is false for a failure whose objects
    cannot be compared with the oracle's.
    """

    def __init__(self, name, line, point, input=ONE, work=None, args=in_out,
                 setup=(), module_exc=None, observed=None, flags=(),
                 stdout_path=None, references=True, unavailable=None, **expect):
        self.name, self.line, self.point = name, line, point
        # Why this interpreter cannot have the row, or None.
        self.unavailable = unavailable
        self.input, self.work, self.args = input, work, args
        self.setup, self.module_exc = setup, module_exc
        self.observed, self.references = observed, references
        self.flags, self.stdout_path = flags, stdout_path
        self.expect = expect

    def __repr__(self):
        return 'line %d (%s)' % (self.line, self.name)


FAILURES = [
    # -- lines 1 to 5: the imports
    Failure('os missing', LINE.ImportOs, 'import os', input=None,
            setup=setup('module_missing', 'os')),
    Failure('sys missing', LINE.ImportSys, 'import sys', input=None,
            setup=setup('module_missing', 'sys')),
    Failure('shutil missing', LINE.ImportShutil, 'import shutil', input=EMPTY,
            setup=setup('module_missing', 'shutil'),
            exc=by_family(('ImportError', 'No module named shutil'),
                          ('ModuleNotFoundError',
                           'import of shutil halted; None in sys.modules')),
            bound=names_upto('sys'), tree={}),
    Failure('xml is a plain module without etree', LINE.ImportEtree, 'get etree',
            input=EMPTY,
            setup=setup('plain_module', 'xml', False) + no_fallback('xml.etree'),
            observed=setup('observed_module', 'xml') + no_fallback('xml.etree'),
            module_exc=by_family(None, NO_ETREE), exc=NO_ETREE,
            bound=names_upto('shutil'), tree={}),
    Failure('xml is a package without etree', LINE.ImportEtree, 'get etree', input=EMPTY,
            setup=setup('plain_module', 'xml', True) + no_fallback('xml.etree'),
            module_exc=by_family(None, NO_ETREE), exc=NO_ETREE,
            bound=names_upto('shutil'), tree={}),
    Failure('an AttributeError subclass also reads as missing', LINE.ImportEtree, 'get etree',
            input=EMPTY,
            setup=setup('xml_raising_on_etree', 'AttributeError subclass')
            + no_fallback('xml.etree'),
            module_exc=by_family(None, NO_ETREE), exc=NO_ETREE,
            bound=names_upto('shutil'), tree={}),
    Failure('other failures of the get pass through', LINE.ImportEtree, 'get etree',
            input=EMPTY,
            setup=setup('xml_raising_on_etree', 'KeyError'),
            exc=('KeyError', "'etree'"), bound=names_upto('shutil'), tree={}),
    Failure('xml.etree without ElementTree', LINE.ImportElementTree, 'get ElementTree',
            input=EMPTY,
            setup=setup('plain_etree') + no_fallback('xml.etree.ElementTree'),
            observed=setup('observed_module', 'xml.etree')
            + no_fallback('xml.etree.ElementTree'),
            module_exc=by_family(None, NO_ELEMENT_TREE), exc=NO_ELEMENT_TREE,
            bound=names_upto('etree'), tree={}),
    Failure('ElementTree raising while imported', LINE.ImportElementTree, 'import xml.etree',
            setup=setup('shadowed_element_tree')),

    # -- lines 7 to 21: arguments and output folders
    Failure('no arguments', LINE.InDir, 'argv[1]', input=EMPTY,
            args=lambda work: [],
            exc=('IndexError', 'list index out of range'),
            bound=IMPORTS_ONLY, tree={}),
    Failure('one argument', LINE.OutDir, 'argv[2]', input=EMPTY,
            args=lambda work: ['in'],
            exc=('IndexError', 'list index out of range'),
            bound=names_upto('in_dir'), tree={}),
    Failure('a failing truth test fails line 10', LINE.TestOutDir, 'truth out_dir',
            input=EMPTY, setup=replaced_exists(None, 'raising truth'),
            exc=('ZeroDivisionError', 'no truth'),
            bound=names_upto('out_dir'), tree={}),
    Failure('output root below a regular file', LINE.MakeOutDir, 'makedirs out_dir',
            input=EMPTY, work={'blocker': 'x'},
            args=lambda work: ['in', 'blocker/out'],
            exc=(os_error('OSError', errno.ENOTDIR), None),
            errno=errno.ENOTDIR, filename='blocker/out',
            bound=names_upto('out_dir'), tree={'blocker': ('file', b'x')}),
    Failure('output root is a dangling link', LINE.MakeOutDir, 'makedirs out_dir',
            input=EMPTY, work={'out': Symlink('missing')},
            exc=(os_error('OSError', errno.EEXIST), None),
            errno=errno.EEXIST, filename='out',
            bound=names_upto('out_dir'), tree={'out': ('link', 'missing')}),
    Failure('an existing root reported missing fails line 11', LINE.MakeOutDir,
            'makedirs out_dir', input=EMPTY,
            setup=replaced_exists(0), work={'out': {}},
            exc=(os_error('OSError', errno.EEXIST), None),
            errno=errno.EEXIST, filename='out',
            bound=names_upto('out_dir'), tree={'out': ('dir',)}),
    Failure('a name in neither namespace nor builtins', LINE.MakeOutDir, 'read os',
            input=EMPTY, setup=DROP_OS_AT_LINE_10,
            exc=('NameError', "name 'os' is not defined"),
            bound=names_upto('out_dir') - set(['os']), tree={}),
    Failure('output root is a regular file', LINE.MakeJpgOutDir, 'makedirs jpg_out_dir',
            input=EMPTY, work={'out': 'plain'},
            exc=(os_error('OSError', errno.ENOTDIR), None),
            errno=errno.ENOTDIR, filename='out/JPEGImages',
            bound=BEFORE_LOOP, tree={'out': ('file', b'plain')}),
    Failure('output Annotations is a dangling link', LINE.MakeXmlOutDir,
            'makedirs xml_out_dir', input=EMPTY,
            work={'out': {'Annotations': Symlink('../nowhere')}},
            exc=(os_error('OSError', errno.EEXIST), None),
            errno=errno.EEXIST, filename='out/Annotations',
            bound=BEFORE_LOOP,
            tree={'out': ('dir',), 'out/JPEGImages': ('dir',),
                  'out/Annotations': ('link', '../nowhere')}),
    Failure('output Annotations is a dangling link beside JPEGImages', LINE.MakeXmlOutDir,
            'makedirs xml_out_dir', input=EMPTY,
            work={'out': {'JPEGImages': {},
                          'Annotations': Symlink('../nowhere')}},
            exc=(os_error('OSError', errno.EEXIST), None),
            errno=errno.EEXIST, filename='out/Annotations',
            bound=BEFORE_LOOP,
            tree={'out': ('dir',), 'out/JPEGImages': ('dir',),
                  'out/Annotations': ('link', '../nowhere')}),

    # -- lines 23 to 27: the listing and the positions
    Failure('no input root', LINE.ListNames, 'listdir', input=None,
            exc=(os_error('OSError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/Annotations', files=set(),
            printed=[], bound=BEFORE_LOOP),
    Failure('no Annotations folder', LINE.ListNames, 'listdir',
            input={'JPEGImages': {}},
            exc=(os_error('OSError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/Annotations', files=set(),
            printed=[], bound=BEFORE_LOOP),
    Failure('length of the listing raises', LINE.CountNames, 'len',
            setup=setup('listing', 'no length'),
            observed=setup('observed_listing', 'no length')),
    Failure('range raises', LINE.ForEachPosition, 'range call',
            setup=PRELOADED + setup('job_range', 'raising'),
            # (A listing of a thousand: `num` is a fresh count then.)
            observed=setup('observed_listing', 'thousand')
            + setup('job_range', 'raising')),
    Failure('range gives no iterable', LINE.ForEachPosition, 'range iter',
            setup=PRELOADED + setup('job_range', 'five')),
    Failure('positions iterator raises', LINE.ForEachPosition, 'range next',
            setup=PRELOADED + setup('job_range', 'refusing positions'),
            observed=setup('job_range', 'tracked refusing positions')),
    # The module reads range before its first statement: it fails before
    # making anything the reference tests could compare with the oracle's.
    Failure('range missing from the built-in module', LINE.ForEachPosition, 'range lookup',
            setup=PRELOADED + setup('drop_builtin', 'range'), references=False,
            unavailable=harness.import_needs_range()),
    Failure('listing item access raises', LINE.SplitName, 'names[i]',
            setup=setup('listing', 'no items'),
            observed=setup('observed_listing', 'no items')),
    Failure('listing is a set', LINE.SplitName, 'names[i]',
            setup=setup('listing', 'set'),
            module_exc=('TypeError', "'set' object is not subscriptable")),
    Failure('splitext raising in the library', LINE.SplitName, 'splitext',
            setup=setup('listing', 'number')),
    Failure('splitext giving one item', LINE.SplitName, 'unpack',
            setup=setup('splitext_giving', ['a']),
            module_exc=by_family(None, fewer_than_two(1)),
            observed=setup('observed_splitext', ['alpha'])),
    Failure('splitext giving three items', LINE.SplitName, 'unpack',
            setup=setup('splitext_giving', ['a', '.xml', '']),
            module_exc=TOO_MANY,
            observed=setup('observed_splitext', ['alpha', '.xml', ''])),
    Failure('splitext iterating three items', LINE.SplitName, 'unpack',
            setup=setup('splitext_iterating', ['a', '.xml', '']),
            module_exc=TOO_MANY,
            observed=setup('observed_splitext_iterating',
                           ['alpha', '.xml', ''])),

    # -- lines 28 to 43: one sample
    Failure('base name not a string', LINE.XmlInFile, 'join xml_in_file',
            setup=setup('splitext_giving', [5, '.xml'])),
    Failure('missing annotation', LINE.Parse, 'parse',
            input=dataset({'a.xml': XML.format('a', 'A'),
                           'b.txt': 'no b.xml', 'c.xml': XML.format('c', 'C')},
                          {'a.jpg': 'A', 'b.jpg': 'B', 'c.jpg': 'C'}),
            setup=SORTED_LISTING,
            exc=(os_error('IOError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/Annotations/b.xml',
            files=complete_outputs('a'), printed=['a']),
    Failure('a lone entry of another suffix', LINE.Parse, 'parse',
            input=dataset({'notes.txt': XML.format('notes', 'N')}, {}),
            exc=(os_error('IOError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/Annotations/notes.xml',
            files=set(), printed=[]),
    Failure('stray .DS_Store', LINE.Parse, 'parse',
            input=dataset({'.DS_Store': 'x', 'a.xml': '<a/>'}, {'a.jpg': 'A'}),
            setup=SORTED_LISTING,
            exc=(os_error('IOError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/Annotations/.DS_Store.xml',
            files=set(), printed=[]),
    Failure('annotation is a dangling link', LINE.Parse, 'parse',
            input=dataset({'a.xml': '<a/>', 'b.xml': Symlink('gone'),
                           'c.xml': '<c/>'},
                          {'a.jpg': 'A', 'b.jpg': 'B', 'c.jpg': 'C'}),
            setup=SORTED_LISTING,
            exc=(os_error('IOError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/Annotations/b.xml',
            files=complete_outputs('a'), printed=['a']),
    Failure('annotation is a folder', LINE.Parse, 'parse',
            input=dataset({'a.xml': '<a/>', 'b.xml': {}, 'c.xml': '<c/>'},
                          {'a.jpg': 'A', 'b.jpg': 'B', 'c.jpg': 'C'}),
            setup=SORTED_LISTING,
            exc=(os_error('IOError', errno.EISDIR), None),
            errno=errno.EISDIR, filename='in/Annotations/b.xml',
            files=complete_outputs('a'), printed=['a']),
    Failure('malformed annotation', LINE.Parse, 'parse',
            input=dataset({'a.xml': '<a/>', 'b.xml': '<b><c></b>',
                           'c.xml': '<c/>'},
                          {'a.jpg': 'A', 'b.jpg': 'B', 'c.jpg': 'C'}),
            setup=SORTED_LISTING,
            exc=('ParseError', 'mismatched tag: line 1, column 8'),
            files=complete_outputs('a'), printed=['a']),
    Failure('empty annotation', LINE.Parse, 'parse',
            input=dataset({'a.xml': '<a/>', 'b.xml': '', 'c.xml': '<c/>'},
                          {'a.jpg': 'A', 'b.jpg': 'B', 'c.jpg': 'C'}),
            setup=SORTED_LISTING,
            exc=('ParseError', 'no element found: line 1, column 0'),
            files=complete_outputs('a'), printed=['a']),
    # (An odd input, see test_hostile.py.)
    Failure('empty annotation file', LINE.Parse, 'parse',
            input=dataset({'a.xml': ''}, {'a.jpg': JPG}),
            exc=('ParseError', None), hostile=True),
    Failure('malformed XML next to a good annotation', LINE.Parse, 'parse',
            input=dataset({'good.xml': XML_LINE.format('good', 'GOOD One'),
                           'bad.xml': '<annotation><name>Dog</annotation>'},
                          {'good.jpg': JPG, 'bad.jpg': JPG}),
            exc=('ParseError', None), hostile=True),
    Failure('annotation that is a directory', LINE.Parse, 'parse',
            input=dataset({'a.xml': {'inner.xml': XML_LINE.format('x', 'X')}},
                          {'a.jpg': JPG}),
            exc=(os_error('IOError', errno.EISDIR), None), errno=errno.EISDIR,
            hostile=True),
    Failure('parse gives no tree', LINE.GetRoot, 'getroot',
            setup=setup('parse_gives_no_tree')),
    Failure('iter gives no iterable', LINE.ForEachName, 'iter',
            setup=PYTHON_ELEMENT + setup('iter_gives_number')),
    Failure('both names line 36 reads missing: the first read fails', LINE.XmlOutFile,
            'read xml_out_dir', setup=PYTHON_ELEMENT
            + setup('iter_dropping', ['xml_out_dir', 'basename']),
            exc=('NameError', "name 'xml_out_dir' is not defined")),
    Failure('output annotation path is a folder', LINE.Write, 'write', input=ABC,
            work={'out': {'Annotations': {'b.xml': {}}}}, setup=SORTED_LISTING,
            exc=(os_error('IOError', errno.EISDIR), None),
            errno=errno.EISDIR, filename='out/Annotations/b.xml',
            files=complete_outputs('a'), printed=['a'], bound=IN_LOOP),
    Failure('tree write raises', LINE.Write, 'write',
            setup=setup('refusing_write'),
            observed=setup('observed_refusing_write')),
    Failure('missing image', LINE.CopyImage, 'copy',
            input=dataset({'a.xml': '<a/>', 'b.xml': '<b/>', 'c.xml': '<c/>'},
                          {'a.jpg': 'A', 'c.jpg': 'C'}),
            setup=SORTED_LISTING,
            exc=(os_error('IOError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/JPEGImages/b.jpg',
            files=complete_outputs('a') | set(['out/Annotations/b.xml']),
            printed=['a']),
    Failure('first image missing', LINE.CopyImage, 'copy',
            input=dataset({'a.xml': '<a/>'}, {}),
            exc=(os_error('IOError', errno.ENOENT), None),
            errno=errno.ENOENT, filename='in/JPEGImages/a.jpg',
            files=set(['out/Annotations/a.xml']), printed=[]),
    # (An odd input, see test_hostile.py.)
    Failure('dangling image link', LINE.CopyImage, 'copy',
            input=dataset({'a.xml': XML_LINE.format('a', 'Dangling')},
                          {'a.jpg': Symlink('../nowhere/a.jpg')}),
            exc=(os_error('IOError', errno.ENOENT), None), errno=errno.ENOENT,
            hostile=True),
    Failure('output image folder is a regular file', LINE.CopyImage, 'copy', input=ABC,
            work={'out': {'JPEGImages': 'a file'}}, setup=SORTED_LISTING,
            exc=(os_error('IOError', errno.ENOTDIR), None),
            errno=errno.ENOTDIR, filename='out/JPEGImages/a.jpg',
            files=set(['out/JPEGImages', 'out/Annotations/a.xml']),
            printed=[]),
    Failure('base name cannot be formatted', LINE.PrintProgress, 'format',
            setup=setup('splitext_unformattable'),
            observed=setup('observed_splitext_unformattable')),
    Failure('stdout write raises', LINE.PrintProgress, 'print', input=ABC,
            setup=SORTED_LISTING
            + setup('raising_stdout', 'EnvironmentError', 'stream is full', False),
            observed=setup('observed_write_fails'),
            exc=(os_error('EnvironmentError', errno.ENOSPC),
                 '[Errno 28] stream is full'),
            files=complete_outputs('a'), printed=[]),
    Failure('stdout write raises IOError', LINE.PrintProgress, 'print',
            setup=setup('raising_stdout', 'IOError', 'No space left on device',
                        True),
            exc=(os_error('IOError', errno.ENOSPC),
                 '[Errno 28] No space left on device'),
            files=complete_outputs('a'), printed=[]),
    Failure('stdout closed', LINE.PrintProgress, 'print', input=ABC,
            setup=SORTED_LISTING + setup('close_stdout'),
            exc=('ValueError', by_family('I/O operation on closed file',
                                         'I/O operation on closed file.')),
            files=complete_outputs('a'), printed=[]),
    Failure('no sys.stdout', LINE.PrintProgress, 'print', input=ABC,
            setup=SORTED_LISTING + setup('drop_stdout'),
            exc=('RuntimeError', 'lost sys.stdout'),
            files=complete_outputs('a'), printed=[]),
    Failure('unbuffered stdout on a full device', LINE.PrintProgress, 'print', input=ABC,
            setup=SORTED_LISTING, flags=('-u',), stdout_path='/dev/full',
            exc=(os_error('IOError', errno.ENOSPC), None),
            errno=errno.ENOSPC, files=complete_outputs('a')),
    Failure('unbuffered stdout into a closed pipe', LINE.PrintProgress, 'print', input=ABC,
            setup=SORTED_LISTING, flags=('-u',), stdout_path='closed pipe',
            exc=(os_error('IOError', errno.EPIPE), None),
            errno=errno.EPIPE, files=complete_outputs('a')),
]


def stdout_path(failure):
    """Where the row's child writes its standard output (see
    harness.stdout_target)."""
    return harness.stdout_target(failure.stdout_path)


# Rows this interpreter cannot have (test_traceback.py reports them skipped,
# with the reason); FAILURES holds the others.
UNAVAILABLE = [failure for failure in FAILURES if failure.unavailable]
FAILURES = [failure for failure in FAILURES if not failure.unavailable]


def with_expectation(key):
    """The rows that state ``key``."""
    return [failure for failure in FAILURES if key in failure.expect]
