# The roots before anything is made: IN must be a dataset the job can
# read, and OUT must not be, hold or lead into it.

import errno
import os
import stat
import sys

from streams import failure, shown, write


def check_input(root):
    """The listing of root's Annotations, as the job lists it.  Exits 2,
    naming the path, unless root is a folder holding an
    Annotations folder that os.listdir lists, as the job lists it, and a
    JPEGImages folder that can be searched, as the job's opening of the
    images in it needs (without one the job would make OUT and half a
    sample).  An empty root is the current folder to the job: only its two
    folders are looked at."""
    annotations = os.path.join(root, 'Annotations')
    paths = [annotations]
    if root:
        paths.insert(0, root)
    for path in paths:
        try:
            if not stat.S_ISDIR(os.stat(path).st_mode):
                refuse(path, 'not a folder')
        except OSError as error:
            if error.errno in (errno.ENOENT, errno.ENOTDIR):
                refuse(path, 'no such folder')
            refuse(path, failure(error))
    try:
        names = os.listdir(annotations)
    except OSError as error:
        refuse(annotations, failure(error))
    # The lookup of "." in it needs the search permission that opening a
    # file in it does.
    images = os.path.join(root, 'JPEGImages')
    try:
        os.stat(os.path.join(images, os.curdir))
    except OSError as error:
        if error.errno == errno.ENOTDIR:
            refuse(images, 'not a folder')
        if error.errno == errno.ENOENT:
            refuse(images, 'no such folder')
        refuse(images, failure(error))
    return names


def output_path(root):
    """The real path of the folder the job's os.makedirs(root) makes or
    finds, resolved a component at a time as the system will resolve it
    then.  A component that exists (a link too, dangling or not) resolves
    to where it leads; one that does not will be made a plain folder, so a
    ".." after it comes back to its parent, where a later component may be
    a link again.  Resolving only the nearest existing ancestor and taking
    the rest by its text would get "new/../alink/.." wrong."""
    real = os.sep if os.path.isabs(root) else os.path.realpath(os.curdir)
    for part in root.split(os.sep):
        if part in ('', os.curdir):
            continue
        if part == os.pardir:
            real = os.path.dirname(real)
            continue
        real = os.path.join(real, part)
        if os.path.lexists(real):
            real = os.path.realpath(real)
    return real


def identity(path):
    """The folder path names, by device and inode, or None where there is
    none.  Unlike the path's text this holds on a file system that ignores
    case, and through a bind mount."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def lineage(real):
    """The real path real and each folder above it, nearest first."""
    while True:
        yield real
        parent = os.path.dirname(real)
        if parent == real:
            return
        real = parent


def check_output(in_root, out_root):
    """Exits 2, naming both roots, when the output would be the input, be
    inside it or hold it: the job would rewrite or add to the input.  Each
    folder is compared by what it is, not by its path's text, so "in2" is
    not inside "in".  An empty OUT_ROOT is left to the job, whose
    os.makedirs('') fails before anything is made."""
    if not out_root:
        return
    # An empty IN_ROOT is the current folder to the job.
    named = shown(in_root or os.curdir)
    real_in = os.path.realpath(in_root)
    real_out = output_path(out_root)
    input_id = identity(real_in)
    output_id = identity(real_out)
    if input_id is None:
        return
    for path in lineage(real_out):
        if identity(path) == input_id:
            where = 'is' if path == real_out else 'is inside'
            refuse(out_root, 'output %s the input %s' % (where, named))
    if output_id is not None:
        for path in lineage(real_in):
            if identity(path) == output_id:
                refuse(out_root, 'output holds the input %s' % named)


def refuse(path, reason):
    """Exits 2 with the line 'tarnwick: PATH: REASON'."""
    write(sys.stderr, 'tarnwick: %s: %s\n' % (shown(path), reason))
    sys.exit(2)


