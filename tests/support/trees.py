"""File trees: laid out from a description, snapshotted, compared."""

import os
import shutil
import stat


class Symlink(object):
    """A symbolic link in a tree description (target kept verbatim)."""

    def __init__(self, target):
        self.target = target


def build_tree(root, layout):
    """Create ``layout`` under ``root``.

    A dict is a folder (created even when empty), bytes a file with those
    bytes, text a file with its UTF-8 encoding and a Symlink a link.  Keys
    may be bytes (any bytes: a file name is bytes) or text.
    """
    if not os.path.isdir(root):
        os.makedirs(root)
    for key, value in layout.items():
        path = os.path.join(root, os.fsdecode(key))
        if isinstance(value, dict):
            build_tree(path, value)
        elif isinstance(value, Symlink):
            os.symlink(value.target, path)
        else:
            if isinstance(value, str):
                value = value.encode('utf-8')
            with open(path, 'wb') as handle:
                handle.write(value)


def dataset(annotations, images):
    """Tree description of an input root from two dicts of file contents."""
    return {'Annotations': dict(annotations), 'JPEGImages': dict(images)}


def snapshot(root):
    """Map every path below ``root`` (relative) to what is there."""
    result = {}
    if os.path.islink(root) or not os.path.isdir(root):
        return {'.': describe(root)}
    for dirpath, dirnames, filenames in os.walk(root):
        for entry in dirnames + filenames:
            path = os.path.join(dirpath, entry)
            result[os.path.relpath(path, root)] = describe(path)
    return result


def stat_snapshot(root):
    """Map ``root`` ('.') and every path below it to its type, mode, size
    and modification time, by lstat alone (no file opened, no link
    followed): what a run that must touch nothing leaves as it was."""
    result = {}
    for folder, folders, files in os.walk(root):
        for name in ['.'] + folders + files:
            path = os.path.normpath(os.path.join(folder, name))
            status = os.lstat(path)
            result[os.path.relpath(path, root)] = (
                stat.filemode(status.st_mode), status.st_size,
                status.st_mtime_ns)
    return result


class SameTree(object):
    """assertSameTree for a TestCase: the paths missing, extra and
    differing against the oracle's tree."""

    def assertSameTree(self, label, want, got, oracle='the serial run\'s'):
        if want == got:
            return
        missing = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        differ = sorted(p for p in set(want) & set(got) if want[p] != got[p])
        self.fail('%s: tree differs from %s: missing %s, extra %s, differing %s'
                  % (label, oracle, missing, extra, differ))


def tree_differences(got, want):
    """The paths where two snapshots differ, each with what is there in
    got and in want (the serial run's): [] when they are the same tree."""
    return ['%s: %s, serial run: %s' % (path, kind_of(got.get(path)), kind_of(want.get(path)))
            for path in sorted(set(got) | set(want)) if got.get(path) != want.get(path)]


def kind_of(entry):
    if entry is None:
        return 'missing'
    return entry[0] if entry[0] != 'file' else 'file of %d bytes' % len(entry[1])


def changed_entries(before, after):
    """The entries of two snapshots that differ, one line each: the path,
    what it was before, what it is after."""
    return ['%s: before %s, after %s' % (key, before.get(key, 'absent'),
                                         after.get(key, 'absent'))
            for key in sorted(set(before) | set(after))
            if before.get(key) != after.get(key)]


def unlock(root):
    """Give the owner back the right to list, search and write every folder
    below ``root`` (a test took some away), so that it can be removed."""
    if not os.path.isdir(root) or os.path.islink(root):
        return
    os.chmod(root, os.lstat(root).st_mode | stat.S_IRWXU)
    # Top down: each folder is opened before os.walk lists it.
    for folder, folders, files in os.walk(root):
        for name in folders:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.chmod(path, os.lstat(path).st_mode | stat.S_IRWXU)


def describe(path):
    if os.path.islink(path):
        return ('link', os.readlink(path))
    if os.path.isdir(path):
        return ('dir',)
    if os.path.isfile(path):
        with open(path, 'rb') as handle:
            return ('file', handle.read())
    if os.path.lexists(path):
        return ('other',)
    return None


def remove(path):
    if os.path.islink(path) or not os.path.isdir(path):
        os.remove(path)
    else:
        shutil.rmtree(path)


def short(entry):
    if entry is None:
        return 'absent'
    if entry[0] == 'file':
        data = entry[1]
        return 'file of %d bytes %r' % (len(data), data[:60])
    return repr(entry)


def first_difference(got, want):
    """Where two byte strings first differ, and the bytes from there."""
    at = next((k for k, (a, b) in enumerate(zip(got, want)) if a != b),
              min(len(got), len(want)))
    start = max(0, at - 20)
    return ('%d and %d bytes, first difference at byte %d:\n'
            '      module %r\n      oracle %r'
            % (len(got), len(want), at, got[start:at + 60],
               want[start:at + 60]))


def entry_difference(got, want):
    """One tree entry of the module's run against the oracle's."""
    if (got is not None and want is not None and got[0] == want[0] == 'file'):
        return 'files differ: ' + first_difference(got[1], want[1])
    return 'module %s, oracle %s' % (short(got), short(want))


def tree_difference(got, want, limit=40):
    """What differs between the module's tree and the oracle's, entry by
    entry (files with their first differing bytes)."""
    if got is None or want is None:
        return 'output root %s' % ('missing' if got is None else
                                   'present, the oracle made none')
    lines = ['output trees differ:']
    for key in sorted(set(got) | set(want)):
        if got.get(key) != want.get(key):
            lines.append('  %s: %s' % (key, entry_difference(got.get(key),
                                                             want.get(key))))
    return '\n'.join(lines[:limit])
