# --link-images: each image hard-linked into OUT instead of copied.  The
# job looks shutil.copy up at each copy; in the command's own processes it
# finds ImageLinks.copy there, which fails as the copy would for an image
# it cannot read or a place it cannot write, and links where the copy
# would write.

import errno
import os
import shutil
import stat

from roots import lineage, output_path, refuse
from streams import shown

# Set by the launcher for the workers of a split run under --link-images;
# a worker takes it out before its job runs.
LINK_ENV = 'TARNWICK_LINK_IMAGES'


def file_system_refusal(in_root, out_root):
    """(path, reason) when OUT's images cannot be hard links of IN's: the
    folder they would go in (through links), or else the nearest existing
    folder above it, is on another file system than IN/JPEGImages; else
    None.  The path is OUT/JPEGImages where that folder exists, else OUT."""
    if not out_root:
        # The job's os.makedirs('') fails before any image.
        return None
    images = os.path.join(in_root, 'JPEGImages')
    try:
        device = os.stat(images).st_dev
    except OSError:
        return None
    target = os.path.join(out_root, 'JPEGImages')
    real = output_path(target)
    for path in lineage(real):
        try:
            found = os.stat(path).st_dev
        except OSError:
            continue
        if found == device:
            return None
        named = target if path == real else out_root
        return named, ('on another file system than the input images %s: --link-images needs '
                       'both on one, since a hard link cannot cross file systems (without it '
                       'the images are copied)' % shown(images))
    return None


def check_file_system(in_root, out_root):
    """Exits 2, naming the path, when file_system_refusal finds one."""
    refusal = file_system_refusal(in_root, out_root)
    if refusal is not None:
        refuse(*refusal)


class ImageLinks(object):
    """shutil.copy for the job, while installed: the copy's own steps
    before it writes (into a folder as the copy puts it there, the test for
    the same file, for named pipes, the opening of the image for reading
    and the test that the output could be opened for writing), each failing
    as the copy's does, then a hard link where the copy would write.  An
    output that already is the input image stays as it is.

    Its calls find everything they use through self: the serial run's job
    runs when __main__ no longer holds the launcher's names."""

    def __init__(self):
        self.os = os
        self.stat = stat
        self.errno = errno
        self.shutil = shutil

    def install(self):
        self.shutil.copy = self.copy

    def copy(self, src, dst, **options):
        os = self.os
        if os.path.isdir(dst):
            dst = os.path.join(dst, os.path.basename(src))
        try:
            same = os.path.samefile(src, dst)
        except OSError:
            same = False
        if same:
            return dst
        for path in (src, dst):
            try:
                mode = os.stat(path).st_mode
            except OSError:
                continue
            if self.stat.S_ISFIFO(mode):
                raise self.shutil.SpecialFileError('`%s` is a named pipe' % path)
        with open(src, 'rb'):
            pass
        self.link(os.path.realpath(src), dst)
        return dst

    def link(self, source, dst):
        """dst made a hard link of source, replacing what is there.  The
        copy would truncate dst and write it; a stop between the removal
        and the link leaves no dst, as a stop after the truncation leaves
        an empty one, and the run's removal of the sample finds nothing
        there that is not the run's.  An error names dst, as the copy's
        opening of it does."""
        os = self.os
        try:
            status = os.lstat(dst)
        except OSError:
            status = None
        failure = None
        try:
            if status is not None:
                # The copy's opening of it for writing would be refused.
                if self.stat.S_ISREG(status.st_mode) and not os.access(dst, os.W_OK):
                    raise OSError(self.errno.EACCES, os.strerror(self.errno.EACCES))
                os.unlink(dst)
            os.link(source, dst)
        except OSError as error:
            failure = IOError(error.errno, error.strerror, dst)
        # Raised out here, so that 3.x chains no context to it.
        if failure is not None:
            raise failure
