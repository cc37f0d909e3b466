# --check IN_ROOT: what the job would stop at on the input side, and the
# labels it would write, found by the job's own calls on the same paths, in
# the job's order, writing nothing.  CMake writes this file into the
# launcher, which provides write(), shown() and refuse().

def check_dataset(root, jobs=1):
    """Prints one line per problem, then the labels, then a summary; exits
    0 when a run on root would finish, 1 when it would stop."""
    # The check imports modules the job does not need yet: their caches
    # must not be written beside them.
    sys.dont_write_bytecode = True
    check = DatasetCheck(root)
    entries = check.listing()
    total = len(entries)
    if jobs > 1 and total > 1:
        results = checked_in_processes(check, entries, jobs)
    else:
        results = (check.sample(entry) for entry in entries)
    labels = LabelTable()
    problems = []
    counted = set()
    for position, (entry, (found, spellings)) in enumerate(zip(entries, results)):
        base = os.path.splitext(entry)[0]
        for text in found:
            problems.append((position, entry))
            write(sys.stdout, native('%d/%d %s: ' % (position + 1, total, shown(base))) + text + native('\n'))
        # A base listed twice is one output file.
        if spellings is not None and base not in counted:
            counted.add(base)
            labels.add(spellings)
    write(sys.stdout, labels.report(len(counted)))
    write(sys.stdout, summary(check, problems, total))
    sys.exit(1 if problems else 0)


def native(text):
    """text as the stream takes it: bytes on 2.7, whose listing gives byte
    names, text on 3.x."""
    if sys.version_info[0] < 3 and not isinstance(text, str):
        return text.encode('utf-8')
    return text


def summary(check, problems, total):
    if not problems:
        return ('tarnwick: %s checked; a run would finish (unless writing '
                'OUT fails)\n' % samples(total))
    position, entry = problems[0]
    failing = len(set(at for at, _ in problems))
    return native('tarnwick: %s in %d of %s; a run would stop at sample '
                  '%d/%d, %s\n' % (plural(len(problems), 'problem'), failing,
                                   samples(total), position + 1, total,
                                   shown(os.path.join(check.xml_dir, entry))))


def plural(count, noun):
    return '{0:,} {1}{2}'.format(count, noun, '' if count == 1 else 's')


def samples(count):
    return plural(count, 'sample')


def exception_text(error):
    """'Type: message' as the interpreter's traceback ends for error: the
    type with its module unless that is the built-in one."""
    kind = type(error)
    name = getattr(kind, '__qualname__', kind.__name__)
    module = getattr(kind, '__module__', None)
    if module not in (None, 'builtins', 'exceptions', '__main__'):
        name = module + '.' + name
    try:
        message = str(error)
    except Exception:
        message = '<exception str() failed>'
    return native(name + ': ' + message if message else name)


class DatasetCheck(object):
    """The job's input-side steps for one listing entry, without its
    writes."""

    def __init__(self, root):
        self.xml_dir = os.path.join(root, 'Annotations')
        self.jpg_dir = os.path.join(root, 'JPEGImages')
        # JPEGImages by lowercased base, listed at the first missing image.
        self.images = None

    def listing(self):
        try:
            return os.listdir(self.xml_dir)
        except OSError as error:
            refuse(self.xml_dir, failure(error))

    def sample(self, entry):
        """(problems, spellings) for entry: each problem 'Type: message'
        with its hint, the annotation's first (the job stops there before
        the image); spellings is None when the annotation fails, else
        ({text: count}, count of name elements without text)."""
        from xml.etree import ElementTree
        base, ext = os.path.splitext(entry)
        problems = []
        spellings = None
        try:
            tree = ElementTree.parse(os.path.join(self.xml_dir, base + '.xml'))
        except Exception as error:
            problems.append(exception_text(error) + self.annotation_hint(entry, ext))
        else:
            spellings = name_texts(tree.getroot())
        error = image_failure(os.path.join(self.jpg_dir, base + '.jpg'))
        if error is not None:
            problems.append(exception_text(error) + self.image_hint(base, error))
        return problems, spellings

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
        if self.images is None:
            self.images = {}
            try:
                names = os.listdir(self.jpg_dir)
            except OSError:
                names = []
            for name in names:
                self.images.setdefault(os.path.splitext(name)[0].lower(), []).append(name)
        near = sorted(self.images.get(base.lower(), ()))
        if not near:
            return native('')
        return likely('JPEGImages has %s' % ', '.join(shown(name) for name in near))


def likely(text):
    return native('  (likely: ') + native(text) + native(')')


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
