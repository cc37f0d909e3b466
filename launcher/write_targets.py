# What the job writes into, before anything is written: no folder of OUT,
# no entry in them and no output file may lead into IN, and no output file
# may be a link or a hard link of an input file.

import os
import stat

from roots import identity, lineage, output_path, refuse
from streams import shown


class InputReach(object):
    """Where a real path stands against IN: is it IN, inside it, or does
    it hold it, compared by device and inode as check_output does.  Which
    folders are inside IN is kept, so that the entries of one output folder
    cost a look-up each."""

    def __init__(self, in_root):
        self.id = identity(os.path.realpath(in_root))
        self.above = set(identity(path) for path in lineage(os.path.realpath(in_root)))
        self.above.discard(None)
        self.inside = {}

    def within(self, real):
        """Whether the real folder real is IN or below it."""
        walked = []
        found = False
        for path in lineage(real):
            if path in self.inside:
                found = self.inside[path]
                break
            walked.append(path)
            if identity(path) == self.id:
                found = True
                break
        for path in walked:
            self.inside[path] = found
        return found

    def overlap(self, real):
        """'is', 'is inside' or 'holds' for the real path real, or None."""
        own = identity(real)
        if own is not None and own == self.id:
            return 'is'
        if self.within(os.path.dirname(real)):
            return 'is inside'
        if own is not None and own in self.above:
            return 'holds'
        return None


def overlap_reason(path, where, named):
    """The reason a refusal of path gives for where it stands against the
    input named."""
    if os.path.islink(path):
        leads = {'is': 'a link to', 'is inside': 'a link into',
                 'holds': 'a link to a folder holding'}[where]
        return '%s the input %s' % (leads, named)
    return 'output %s the input %s' % (where, named)


def check_write_targets(in_root, out_root, names, link_images=False):
    """Exits 2, naming the path, when a write of the job would land in IN
    though OUT itself passed check_output: a folder of OUT that is, is
    inside or holds IN (a link into it), an entry of those folders that
    does, an output file that is a link of any kind (the job opens it for
    writing and writes through it), or an output file that is a hard link
    of a file of IN.  The output files are those of every sample names
    lists, whatever part of it this run converts.  A folder leading out of
    IN is left alone: OUT/JPEGImages may be on another disk.  With
    link_images an output image that is its own input image is left too:
    the run leaves it as it is."""
    if not out_root:
        return
    reach = InputReach(in_root)
    if reach.id is None:
        return
    named = shown(in_root or os.curdir)
    bases = [os.path.splitext(name)[0] for name in file_names(names)]
    # The job's folders in the order it makes them, each with the files
    # it writes there and whether it writes them by a copy (shutil.copy
    # into a folder of that name).
    folders = [(os.path.join(out_root, 'JPEGImages'), set(base + '.jpg' for base in bases), True),
               (os.path.join(out_root, 'Annotations'), set(base + '.xml' for base in bases), False)]
    for folder, _, _ in folders:
        where = reach.overlap(output_path(folder))
        if where:
            refuse(folder, overlap_reason(folder, where, named))
    linked = []
    for folder, outputs, copied in folders:
        real = output_path(folder)
        if not os.path.isdir(real):
            continue
        try:
            entries = os.listdir(folder)
        except OSError:
            # The job's writes fail there too; the files it would write
            # may still be looked at one by one.
            entries = outputs
        # The plain files, nearly all entries, cost one lstat each.
        prefix = os.path.join(folder, '')
        for name in sorted(file_names(entries)):
            path = prefix + name
            try:
                status = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISREG(status.st_mode):
                if status.st_nlink > 1 and name in outputs:
                    linked.append((path, status))
                continue
            linked.extend(check_write_entry(reach, named, path, os.path.join(real, name), status,
                                            name in outputs, copied))
    own = own_images(in_root, out_root, linked)
    if link_images:
        linked = [(path, status) for path, status in linked if path not in own]
    check_hard_links(in_root, linked, own)


def own_images(in_root, out_root, linked):
    """The paths of linked, [(path, status)] of output files with other
    hard links, that are output images and the very input image of their
    sample: what a run with --link-images leaves."""
    prefix = os.path.join(out_root, 'JPEGImages', '')
    own = set()
    for path, status in linked:
        if not path.startswith(prefix):
            continue
        try:
            source = os.stat(os.path.join(in_root, 'JPEGImages', os.path.basename(path)))
        except OSError:
            continue
        if (source.st_dev, source.st_ino) == (status.st_dev, status.st_ino):
            own.add(path)
    return own


def file_names(listing):
    """The text entries of a listing: an os.listdir replaced by a site
    customisation may give anything, which the job then fails on itself."""
    try:
        return [name for name in listing if isinstance(name, str)]
    except TypeError:
        return []


def check_write_entry(reach, named, path, real, status, output, copied):
    """Refuses the entry path of an output folder (real: the path through
    the folder's real path; status: its lstat, None for not taken yet)
    when it leads into IN, or is an output file (output) that is a link;
    else the [(path, status)] of the output files there that have other
    hard links, for check_hard_links.  An output file the job copies
    (copied) that is a folder gets the copy inside it, under the same
    name."""
    if status is None:
        try:
            status = os.lstat(path)
        except OSError:
            return []
    if stat.S_ISLNK(status.st_mode):
        where = reach.overlap(os.path.realpath(real))
        if where:
            refuse(path, overlap_reason(path, where, named))
        if output:
            try:
                target = os.readlink(path)
            except OSError:
                target = '?'
            refuse(path, 'output file is a link to %s: the job would write through it' % shown(target))
        return []
    if stat.S_ISDIR(status.st_mode):
        where = reach.overlap(real)
        if where:
            refuse(path, overlap_reason(path, where, named))
        if output and copied:
            name = os.path.basename(path)
            return check_write_entry(reach, named, os.path.join(path, name),
                                     os.path.join(real, name), None, True, False)
        return []
    if output and stat.S_ISREG(status.st_mode) and status.st_nlink > 1:
        return [(path, status)]
    return []


def check_hard_links(in_root, linked, own=()):
    """Refuses the first of linked, [(path, status)] of output files with
    other hard links, that is a file of IN: the job would rewrite that
    input file.  An image of own is its sample's input image, as a run
    with --link-images leaves it: the refusal says so.  IN is walked only
    when there is such a file, and only until each is found: its two
    folders first, through links, then the rest of it, not through links
    to folders."""
    wanted = set((status.st_dev, status.st_ino) for _, status in linked)
    if not wanted:
        return
    found = {}
    seen = set()
    pending = [os.path.join(in_root, 'Annotations'), os.path.join(in_root, 'JPEGImages'),
               in_root or os.curdir]
    at = 0
    while at < len(pending) and len(found) < len(wanted):
        folder = pending[at]
        at += 1
        folder_id = identity(folder)
        if folder_id is None or folder_id in seen:
            continue
        seen.add(folder_id)
        try:
            entries = sorted(file_names(os.listdir(folder)))
        except OSError:
            continue
        for name in entries:
            path = os.path.join(folder, name)
            try:
                status = os.lstat(path)
                if stat.S_ISDIR(status.st_mode):
                    pending.append(path)
                    continue
                if stat.S_ISLNK(status.st_mode):
                    # A linked input file is read where the link leads.
                    status = os.stat(path)
            except OSError:
                continue
            key = status.st_dev, status.st_ino
            if key in wanted and key not in found and not stat.S_ISDIR(status.st_mode):
                found[key] = path
    for path, status in linked:
        source = found.get((status.st_dev, status.st_ino))
        if source is not None:
            reason = 'output file is a hard link of the input file %s' % shown(source)
            if path in own:
                reason += (', as a run with --link-images leaves it: a copy would write into '
                           'the input; run with --link-images, or into a fresh OUT')
            refuse(path, reason)
