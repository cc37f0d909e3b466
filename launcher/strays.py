# --skip-strays: the entries of IN_ROOT/Annotations that cannot be
# annotations, left out of the run's listing before it is ordered and split.

import errno
import os
import stat

from records import StrayRecord
from streams import shown

# What an entry is, after links, when it is not a regular file.
KINDS = ((stat.S_ISDIR, 'a folder'), (stat.S_ISFIFO, 'a named pipe'),
         (stat.S_ISSOCK, 'a socket'), (stat.S_ISCHR, 'a character device'),
         (stat.S_ISBLK, 'a block device'))
# A link whose target these say is missing leads to no file at all.
NOWHERE = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP)


def stray_reason(folder, name):
    """Why the entry name of folder (IN_ROOT/Annotations) cannot be an
    annotation, or None when it can.  A stray is, after links, no regular
    file, or one the job would not read by this entry: the job reads
    Annotations/ID.xml, ID being the name without its suffix, so the entry
    is that file only when its suffix is exactly ".xml" after a name of its
    own (".xml" alone and "..xml" are their own ids, so the job would read
    ".xml.xml").  An entry whose kind cannot be told (gone since the
    listing, or in a folder that cannot be searched) is left to the job,
    which reports it as it reports any sample."""
    path = os.path.join(folder, name)
    try:
        status = os.lstat(path)
    except OSError:
        return None
    link = stat.S_ISLNK(status.st_mode)
    if link:
        try:
            status = os.stat(path)
        except OSError as error:
            if error.errno in NOWHERE:
                return 'a dangling link to %s' % shown(os.readlink(path))
            return None
    if not stat.S_ISREG(status.st_mode):
        kinds = [kind for test, kind in KINDS if test(status.st_mode)]
        return ('a link to ' if link else '') + (kinds or ['a file of another kind'])[0]
    base, suffix = os.path.splitext(name)
    if suffix == '.xml':
        return None
    if name.endswith('.xml'):
        return 'no id before .xml: the job would read %s' % shown(name + '.xml')
    if suffix.lower() == '.xml':
        return 'named *%s, not *.xml' % shown(suffix)
    return 'not named *.xml'


def split_strays(root, names):
    """(samples, strays) of the listing names of root's Annotations, each in
    the listing's order: the entries that can be annotations, and a StrayRecord
    for each of the others."""
    folder = os.path.join(root, 'Annotations')
    samples = []
    strays = []
    for name in names:
        reason = stray_reason(folder, name)
        if reason is None:
            samples.append(name)
        else:
            strays.append(StrayRecord(name, reason))
    return samples, strays
