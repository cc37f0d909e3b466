# What the job would stop at on the input side of one sample, and the texts
# of its name elements, found by the job's own calls on the same paths,
# writing nothing.

import errno
import os
import stat
import sys

from job_depth import room_below
from streams import native, shown


def exception_parts(error):
    """(Type, message) as the interpreter's traceback ends for error with
    'Type: message': the type with its module unless that is the built-in
    one."""
    kind = type(error)
    name = getattr(kind, '__qualname__', kind.__name__)
    module = getattr(kind, '__module__', None)
    if module not in (None, 'builtins', 'exceptions', '__main__'):
        name = module + '.' + name
    try:
        message = str(error)
    except Exception:
        message = '<exception str() failed>'
    return native(name), native(message)


class DatasetCheck(object):
    """The job's input-side steps for one listing entry, without its
    writes."""

    def __init__(self, root, room):
        self.xml_dir = os.path.join(root, 'Annotations')
        self.jpg_dir = os.path.join(root, 'JPEGImages')
        # The room of the job's statements (see job_depth.py).
        self.room = room
        # JPEGImages by lowercased base, listed at the first missing image.
        self.images = None

    def sample(self, entry):
        """(problem, spellings) for entry: the problem the job would stop
        at in this sample as (Type, message, hint), or None (a failing
        annotation hides its image, as in the job); spellings is
        None when the annotation fails, else ({text: count}, count of name
        elements without text)."""
        base, ext = os.path.splitext(entry)
        try:
            spellings = annotation_names(os.path.join(self.xml_dir, base + '.xml'), self.room)
        except Exception as error:
            return exception_parts(error) + (self.annotation_hint(entry, ext),), None
        error = image_failure(os.path.join(self.jpg_dir, base + '.jpg'))
        if error is not None:
            return exception_parts(error) + (self.image_hint(base, error),), spellings
        return None, spellings

    def annotation_hint(self, entry, ext):
        if ext == '.xml':
            return native('')
        if os.path.isdir(os.path.join(self.xml_dir, entry)):
            return likely('Annotations/%s is a folder, not an annotation' % shown(entry))
        if ext.lower() == '.xml':
            return likely('the annotation is named %s, the job reads %s'
                          % (shown(entry), shown(os.path.splitext(entry)[0] + '.xml')))
        return likely('Annotations/%s is not an annotation' % shown(entry))

    def image_hint(self, base, error):
        if getattr(error, 'errno', None) != errno.ENOENT:
            return native('')
        name = base + '.jpg'
        path = os.path.join(self.jpg_dir, name)
        if os.path.islink(path):
            return likely('JPEGImages/%s is a link to %s, which is missing'
                          % (shown(name), shown(os.readlink(path))))
        if self.images is None:
            self.images = {}
            try:
                names = os.listdir(self.jpg_dir)
            except OSError:
                names = []
            for image in names:
                self.images.setdefault(os.path.splitext(image)[0].lower(), []).append(image)
        near = sorted(other for other in self.images.get(base.lower(), ()) if other != name)
        if not near:
            return native('')
        return likely('JPEGImages has %s' % ', '.join(shown(name) for name in near))


def likely(text):
    return native('  (likely: ') + native(text) + native(')')


# The job's steps that depend on an annotation are its parse, its walk
# over the name elements and its write of the tree.  The walk (on 2.7) and
# the write are recursive, a frame or two for each level of elements, so a
# deep enough annotation stops the job at the interpreter's recursion
# limit.  An annotation no deeper than this is far from that limit: its
# parse decides alone, and is made quickly (in one piece, by 2.7's C
# parser).  Any other, one with a document type (2.7's parser warns of
# it), and one the quick parse refuses go through the job's own calls, so
# that a failure is the job's.
QUICK_DEPTH = 100


def annotation_names(path, room):
    """name_texts() of the annotation at path, or the exception the job's
    steps on it raise, made with room frames below them as the job's
    statements have (see job_depth.py)."""
    data = regular_file_bytes(path)
    if data is not None and b'<!DOCTYPE' not in data:
        try:
            root = quick_parser().XML(data)
        except Exception:
            pass
        else:
            if depth(root) <= QUICK_DEPTH:
                return name_texts(root)
    return job_steps(path, room)


def job_steps(path, room):
    """The job's steps on the annotation at path, each as the job makes it
    from its statements and all from this frame, with the recursion limit
    moved so that this frame has room frames below it, as the job's
    statements have: the parse, the walk that lowercases the names, and
    the write of the tree, into the null device.  On 2.7 the job's calls
    count a level more than a call from Python code, as a call through
    apply() does.  Returns the names' texts as the parse found them, as
    name_texts() does."""
    from xml.etree import ElementTree
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + room - room_below())
    try:
        if sys.version_info[0] < 3:
            import __builtin__
            tree = __builtin__.apply(ElementTree.parse, (path,))
        else:
            tree = ElementTree.parse(path)
        texts = {}
        empty = 0
        for name in tree.getroot().iter('name'):
            if name.text is None:
                empty += 1
            else:
                texts[name.text] = texts.get(name.text, 0) + 1
                name.text = name.text.lower()
        if sys.version_info[0] < 3:
            __builtin__.apply(type(tree).write.__func__, (tree, os.devnull),
                              {'encoding': 'utf-8'})
        else:
            tree.write(os.devnull, encoding='utf-8')
        return texts, empty
    finally:
        sys.setrecursionlimit(limit)


def regular_file_bytes(path):
    """What the file at path holds, or None when it cannot be read or is
    no regular file: a named pipe is opened once, by the job's own call,
    as the job opens it."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with open(path, 'rb') as handle:
            return handle.read()
    except Exception:
        return None


def quick_parser():
    """The ElementTree module of the quick parse: on 2.7 its C twin, which
    builds the same tree."""
    if sys.version_info[0] < 3:
        try:
            from xml.etree import cElementTree
            return cElementTree
        except ImportError:
            pass
    from xml.etree import ElementTree
    return ElementTree


def depth(root):
    """The levels of elements below and including root."""
    levels, level = 0, [root]
    while level:
        levels += 1
        level = [child for element in level for child in element]
    return levels


def name_texts(root):
    """The texts of root's name elements at any depth, as the job finds
    them, with their counts, and how many have none."""
    texts = {}
    empty = 0
    for name in root.iter('name'):
        if name.text is None:
            empty += 1
        else:
            texts[name.text] = texts.get(name.text, 0) + 1
    return texts, empty


def image_failure(path):
    """The exception the job's shutil.copy of path would raise on the
    input side, or None: its test for a named pipe, then its opening of
    the file for reading.  Nothing is read."""
    import shutil
    try:
        mode = os.stat(path).st_mode
    except OSError:
        pass
    else:
        if stat.S_ISFIFO(mode):
            return shutil.SpecialFileError('`%s` is a named pipe' % path)
    try:
        image = open(path, 'rb')
    except Exception as error:
        return error
    image.close()
    return None
