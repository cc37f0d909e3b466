"""Datasets made of the repository's sample/ (four real annotations and
images), as tree descriptions for trees.build_tree."""

import os
import shutil

from constants import HERE

from .trees import build_tree

# The repository's sample dataset.
SAMPLE_DIR = os.path.join(os.path.dirname(HERE), 'sample')
# An annotation cut short: the job's parse of it fails.
BROKEN_XML = b'<annotation><name>Dog</name>\n'


def sample_files(folder):
    """{file name: bytes} of sample/'s ``folder`` (Annotations or
    JPEGImages)."""
    files = {}
    path = os.path.join(SAMPLE_DIR, folder)
    for name in os.listdir(path):
        with open(os.path.join(path, name), 'rb') as handle:
            files[name] = handle.read()
    return files


def sample_ids():
    """The ids of sample/'s samples, sorted."""
    return sorted(os.path.splitext(name)[0]
                  for name in os.listdir(os.path.join(SAMPLE_DIR, 'Annotations')))


def sample_layout():
    """sample/ as a tree description of an input root."""
    return {'Annotations': sample_files('Annotations'),
            'JPEGImages': sample_files('JPEGImages')}


def sample_dataset(names, broken=(), missing_images=()):
    """A tree description of an input root with a sample for each of
    ``names``, each made of sample/'s samples in turn (the n-th name of the
    list gets the n-th sample modulo their count, whatever the others are);
    the annotations of ``broken`` are BROKEN_XML, the images of
    ``missing_images`` left out."""
    ids = sample_ids()
    annotations = sample_files('Annotations')
    images = sample_files('JPEGImages')
    layout = {'Annotations': {}, 'JPEGImages': {}}
    for index, name in enumerate(names):
        source = ids[index % len(ids)]
        layout['Annotations'][name + '.xml'] = (
            BROKEN_XML if name in broken else annotations[source + '.xml'])
        if name not in missing_images:
            layout['JPEGImages'][name + '.jpg'] = images[source + '.jpg']
    return layout


def build_sample(root):
    """A copy of sample/ at ``root``."""
    build_tree(root, sample_layout())


def nested(levels):
    """An annotation whose name is levels elements below the root."""
    return '<annotation>%s<name>Deep</name>%s</annotation>' % ('<part>' * levels, '</part>' * levels)


def depth_dataset(root, levels, image):
    """root made anew with two samples, a plain one and b nested levels
    deep (so that --jobs 2 and a check's --jobs 2 have a process each),
    each image the bytes image."""
    shutil.rmtree(root, True)
    for folder in ('Annotations', 'JPEGImages'):
        os.makedirs(os.path.join(root, folder))
    for base, text in (('a', '<annotation><name>Dog</name></annotation>'), ('b', nested(levels))):
        with open(os.path.join(root, 'Annotations', base + '.xml'), 'w') as handle:
            handle.write(text)
        with open(os.path.join(root, 'JPEGImages', base + '.jpg'), 'wb') as handle:
            handle.write(image)


def numbered_dataset(root, count):
    """root/Annotations and root/JPEGImages holding samples s001 ... made of
    sample/'s files in turn."""
    ids = sample_ids()
    for folder in ('Annotations', 'JPEGImages'):
        os.makedirs(os.path.join(root, folder))
    for index in range(1, count + 1):
        source = ids[index % len(ids)]
        for folder, suffix in (('Annotations', '.xml'), ('JPEGImages', '.jpg')):
            shutil.copy(os.path.join(SAMPLE_DIR, folder, source + suffix),
                        os.path.join(root, folder, 's%03d%s' % (index, suffix)))
