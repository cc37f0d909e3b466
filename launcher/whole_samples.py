# OUT keeps whole samples only: the files this run wrote for a sample that
# failed or was stopped part-way are removed, and no other file.
#
# A file is this run's when it was not in OUT before the run, or has
# changed since: the job opens its outputs for writing, which truncates
# them and so sets their times even when nothing gets written.  A file the
# run never opened keeps its lstat, and stays.

import errno
import os
import stat

from records import SampleRecord
from streams import failure


def file_key(status):
    """What tells a file from the one that was there before the run."""
    return (status.st_dev, status.st_ino, status.st_size,
            getattr(status, 'st_mtime_ns', status.st_mtime),
            getattr(status, 'st_ctime_ns', status.st_ctime))


class OutputFiles(object):
    """The files the job writes into OUT_ROOT, as they were before the run:
    the lstat of each NAME.xml in Annotations and NAME.jpg in JPEGImages
    (and of NAME.jpg inside a folder of that name, where shutil.copy puts
    the copy), for the bases of names (None: every such entry).  A folder
    that cannot be listed is left alone afterwards: what was there is not
    known."""

    def __init__(self, out_root, names=None):
        self.annotations = os.path.join(out_root, 'Annotations')
        self.images = os.path.join(out_root, 'JPEGImages')
        bases = None if names is None else set(os.path.splitext(name)[0] for name in names)
        self.before = {}
        self.unknown = set()
        for folder, suffix in ((self.annotations, '.xml'), (self.images, '.jpg')):
            try:
                entries = os.listdir(folder)
            except OSError as error:
                if error.errno not in (errno.ENOENT, errno.ENOTDIR):
                    self.unknown.add(folder)
                continue
            except Exception:
                entries = None
            # A listing replaced by a site customisation may give anything.
            if not isinstance(entries, list) or not all(isinstance(entry, str)
                                                        for entry in entries):
                self.unknown.add(folder)
                continue
            for entry in entries:
                if not entry.endswith(suffix):
                    continue
                if bases is not None and entry[:-len(suffix)] not in bases:
                    continue
                path = os.path.join(folder, entry)
                status = self.take(path)
                if folder == self.images and status is not None and stat.S_ISDIR(status.st_mode):
                    self.take(os.path.join(path, entry))

    def take(self, path):
        try:
            status = os.lstat(path)
        except OSError:
            return None
        self.before[path] = file_key(status)
        return status

    def paths(self, name):
        """(annotation, image): the files the job writes for the listing's
        entry name."""
        base = os.path.splitext(name)[0]
        image = os.path.join(self.images, base + '.jpg')
        if os.path.isdir(image):
            image = os.path.join(image, base + '.jpg')
        return os.path.join(self.annotations, base + '.xml'), image

    def remove(self, name):
        """The files of the sample name that this run wrote, removed:
        (the paths removed, [(path, reason)] of those that could not be)."""
        removed, kept = [], []
        annotation, image = self.paths(name)
        for path, folder in ((annotation, self.annotations), (image, self.images)):
            if folder in self.unknown:
                continue
            try:
                status = os.lstat(path)
            except OSError:
                continue
            # Never a folder, a link or a FIFO: the job makes plain files.
            if not stat.S_ISREG(status.st_mode) or self.before.get(path) == file_key(status):
                continue
            try:
                os.unlink(path)
            except OSError as error:
                if error.errno != errno.ENOENT:
                    kept.append((path, failure(error)))
                continue
            removed.append(path)
        return removed, kept


class Removals(object):
    """The samples of a run whose files it removed, into record.removed (a
    SampleRecord each, with the files removed and those that could not
    be): order is the run's listing, so that position p is sample p + 1.
    Each sample is looked at once."""

    def __init__(self, outputs, record, order):
        self.outputs = outputs
        self.record = record
        self.order = order
        self.seen = set()

    def remove(self, position, outcome):
        if position in self.seen or not 0 <= position < len(self.order):
            return
        self.seen.add(position)
        name = self.order[position]
        removed, kept = self.outputs.remove(name)
        if removed or kept:
            sample = SampleRecord(position + 1, name, self.record.roots, outcome)
            sample.removed_files = removed
            sample.kept_files = kept
            self.record.removed.append(sample)

