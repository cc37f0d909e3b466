"""The synthetic dataset: IN_ROOT/Annotations/*.xml and IN_ROOT/JPEGImages/*.jpg,
made once per (samples, distinct images, seed) and kept under the work folder."""

import concurrent.futures
import hashlib
import os
import random
import shutil
import subprocess

from common import die, log

# Image geometry and JPEG setting: with the noise amplitudes below, cjpeg at
# quality 92 gives files of about 60 to 130 KB, typical of such datasets.
WIDTH, HEIGHT = 500, 375
JPEG_QUALITY = 92
NOISE_MIN, NOISE_MAX = 28, 120

CLASSES = ['aeroplane', 'bicycle', 'bird', 'boat', 'bottle', 'bus', 'car',
           'cat', 'chair', 'cow', 'dining table', 'dog', 'horse', 'motorbike',
           'person', 'potted plant', 'sheep', 'sofa', 'train', 'tv monitor',
           'traffic light', 'stop sign']
PARTS = ['head', 'hand', 'foot']
POSES = ['Left', 'Right', 'Frontal', 'Rear', 'Unspecified']


def mixed_case(rng, words):
    """A label as annotators write them: Dog, DOG, dog, TrafficLight, ..."""
    parts = words.split()
    style = rng.randrange(6)
    if style == 0:
        return ''.join(parts).lower()
    if style == 1:
        return ''.join(parts).upper()
    if style == 2:
        return ''.join(p.capitalize() for p in parts)
    if style == 3:
        return parts[0] + ''.join(p.capitalize() for p in parts[1:])
    if style == 4:
        return ''.join(parts).capitalize()
    return ''.join(c.upper() if rng.random() < 0.4 else c
                   for c in ''.join(parts))


def annotation_xml(rng, sample_id, db):
    w, h = WIDTH, HEIGHT
    out = ['<annotation>',
           '\t<folder>%s</folder>' % db,
           '\t<filename>%s.jpg</filename>' % sample_id,
           '\t<source>',
           '\t\t<database>%s</database>' % db,
           '\t\t<annotation>%s</annotation>' % db,
           '\t\t<image>generated</image>',
           '\t\t<imageid>%d</imageid>' % rng.randrange(10**8, 10**9),
           '\t</source>',
           '\t<owner>',
           '\t\t<userid>user%04d</userid>' % rng.randrange(10000),
           '\t\t<name>?</name>',
           '\t</owner>',
           '\t<size>',
           '\t\t<width>%d</width>' % w,
           '\t\t<height>%d</height>' % h,
           '\t\t<depth>3</depth>',
           '\t</size>',
           '\t<segmented>%d</segmented>' % (rng.random() < 0.2)]
    for _ in range(rng.choice([1, 1, 2, 2, 2, 3, 3, 4, 5, 6])):
        cls = rng.choice(CLASSES)
        x0 = rng.randrange(1, w - 40)
        y0 = rng.randrange(1, h - 40)
        x1 = rng.randrange(x0 + 20, w)
        y1 = rng.randrange(y0 + 20, h)
        out += ['\t<object>',
                '\t\t<name>%s</name>' % mixed_case(rng, cls),
                '\t\t<pose>%s</pose>' % rng.choice(POSES),
                '\t\t<truncated>%d</truncated>' % (rng.random() < 0.3),
                '\t\t<difficult>%d</difficult>' % (rng.random() < 0.1),
                '\t\t<bndbox>',
                '\t\t\t<xmin>%d</xmin>' % x0,
                '\t\t\t<ymin>%d</ymin>' % y0,
                '\t\t\t<xmax>%d</xmax>' % x1,
                '\t\t\t<ymax>%d</ymax>' % y1,
                '\t\t</bndbox>']
        if cls == 'person' and rng.random() < 0.3:
            for part in rng.sample(PARTS, rng.randrange(1, 3)):
                px0 = rng.randrange(x0, x1 - 5)
                py0 = rng.randrange(y0, y1 - 5)
                out += ['\t\t<part>',
                        '\t\t\t<name>%s</name>' % mixed_case(rng, part),
                        '\t\t\t<bndbox>',
                        '\t\t\t\t<xmin>%d</xmin>' % px0,
                        '\t\t\t\t<ymin>%d</ymin>' % py0,
                        '\t\t\t\t<xmax>%d</xmax>' % min(x1, px0 + 30),
                        '\t\t\t\t<ymax>%d</ymax>' % min(y1, py0 + 30),
                        '\t\t\t</bndbox>',
                        '\t\t</part>']
        out.append('\t</object>')
    out.append('</annotation>')
    return '\n'.join(out) + '\n'


def make_ppm(seed):
    """A WIDTH x HEIGHT colour gradient with uniform noise, as PPM bytes.

    Built without per-pixel Python: one gradient row shifted per line by a
    byte table, plus noise added as one big integer (no carries, since the
    gradient stays below 256 - amplitude)."""
    rng = random.Random(seed)
    amp = rng.randrange(NOISE_MIN, NOISE_MAX + 1)
    cap = 255 - amp
    c0 = [rng.randrange(cap + 1) for _ in range(3)]
    c1 = [rng.randrange(cap + 1) for _ in range(3)]
    row = bytearray(WIDTH * 3)
    for x in range(WIDTH):
        t = x / (WIDTH - 1)
        for k in range(3):
            row[3 * x + k] = int(c0[k] + (c1[k] - c0[k]) * t)
    row = bytes(row)
    dy = rng.randrange(-(cap // 2), cap // 2 + 1)
    lines = []
    for y in range(HEIGHT):
        off = int(dy * y / (HEIGHT - 1))
        table = bytes(min(max(v + off, 0), cap) for v in range(256))
        lines.append(row.translate(table))
    base = b''.join(lines)
    n = WIDTH * HEIGHT * 3
    noise = rng.randbytes(n).translate(bytes(v * amp // 255 for v in range(256)))
    pixels = (int.from_bytes(base, 'big') + int.from_bytes(noise, 'big')).to_bytes(n, 'big')
    return b'P6\n%d %d\n255\n' % (WIDTH, HEIGHT) + pixels


def make_image(path, seed):
    if os.path.exists(path):
        return
    jpeg = subprocess.run(['cjpeg', '-quality', str(JPEG_QUALITY)],
                          input=make_ppm(seed), capture_output=True, check=True).stdout
    tmp = path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(jpeg)
    os.rename(tmp, path)


def image_pool(work, count, seed):
    pool = os.path.join(work, 'images-s%d' % seed)
    os.makedirs(pool, exist_ok=True)
    paths = [os.path.join(pool, 'img%04d.jpg' % i) for i in range(count)]
    missing = [(p, seed * 1000003 + i) for i, p in enumerate(paths)
               if not os.path.exists(p)]
    if missing:
        log('making %d distinct JPEG images in %s' % (len(missing), pool))
        with concurrent.futures.ProcessPoolExecutor(os.cpu_count() or 2) as ex:
            list(ex.map(make_image, *zip(*missing)))
    return paths


def make_dataset(work, samples, distinct, seed, own=False):
    """IN_ROOT with `samples` annotations and images, cached under work/.
    With own (and as many distinct images as samples) each sample gets an
    image of its own: no two share an inode, so neither the page cache nor
    a copy sees fewer bytes than a real dataset's."""
    distinct = min(distinct, samples)
    own = own and distinct == samples
    name = ('ds-n%d-own-s%d' % (samples, seed) if own
            else 'ds-n%d-m%d-s%d' % (samples, distinct, seed))
    root = os.path.join(work, 'datasets', name)
    done = root + '.complete'
    if os.path.exists(done):
        return root
    if os.path.exists(root):
        shutil.rmtree(root)
    pool = image_pool(work, distinct, seed)
    log('making dataset %s (%d samples)' % (root, samples))
    jpg = os.path.join(root, 'JPEGImages')
    xml = os.path.join(root, 'Annotations')
    os.makedirs(jpg)
    os.makedirs(xml)
    rng = random.Random(seed)
    for i in range(samples):
        sid = '%06d' % (i + 1)
        with open(os.path.join(xml, sid + '.xml'), 'w', encoding='utf-8') as f:
            f.write(annotation_xml(rng, sid, 'tarnwick-bench'))
        os.link(pool[i] if own else pool[rng.randrange(distinct)],
                os.path.join(jpg, sid + '.jpg'))
    open(done, 'w').close()
    return root


def make_parts(work, dataset, count):
    """`count` datasets that hold, as hard links to dataset's files, the
    samples of sorted(names)[i*n//count:(i+1)*n//count], part i each.
    Cached under work/ like the datasets; remade when the dataset's files
    are no longer the ones linked."""
    dataset = os.path.abspath(dataset)
    name = os.path.basename(dataset)
    if os.path.dirname(dataset) != os.path.join(work, 'datasets'):
        name += '-' + hashlib.sha1(dataset.encode()).hexdigest()[:8]
    root = os.path.join(work, 'datasets', '%s-parts%d' % (name, count))
    parts = [os.path.join(root, 'p%d' % i) for i in range(count)]
    names = sorted(os.listdir(os.path.join(dataset, 'Annotations')))
    chunks = [names[i * len(names) // count:(i + 1) * len(names) // count]
              for i in range(count)]
    done = root + '.complete'
    if os.path.exists(done) and all(linked_part(dataset, part, chunk)
                                    for part, chunk in zip(parts, chunks)):
        return parts
    if os.path.exists(done):
        os.remove(done)
    if os.path.exists(root):
        shutil.rmtree(root)
    log('making %d parts of %s in %s' % (count, dataset, root))
    for part, chunk in zip(parts, chunks):
        for sub in ('Annotations', 'JPEGImages'):
            os.makedirs(os.path.join(part, sub))
        for entry in chunk:
            for sub, fname in sample_files(entry):
                try:
                    os.link(os.path.join(dataset, sub, fname), os.path.join(part, sub, fname))
                except OSError as e:
                    die('cannot link %s into %s (the parts need the same file system as the '
                        'dataset): %s' % (fname, part, e))
    open(done, 'w').close()
    return parts


def sample_files(entry):
    """The files of the sample an Annotations entry names, by folder."""
    sid = os.path.splitext(entry)[0]
    return [('Annotations', sid + '.xml'), ('JPEGImages', sid + '.jpg')]


def linked_part(dataset, part, chunk):
    """Whether a cached part lists chunk and its first sample's files are
    the dataset's (a dataset made again has new files)."""
    try:
        if sorted(os.listdir(os.path.join(part, 'Annotations'))) != chunk:
            return False
        return not chunk or all(
            os.path.samefile(os.path.join(dataset, sub, fname), os.path.join(part, sub, fname))
            for sub, fname in sample_files(chunk[0]))
    except OSError:
        return False


def describe_dataset(root):
    xml = os.path.join(root, 'Annotations')
    jpg = os.path.join(root, 'JPEGImages')
    names = [n for n in os.listdir(xml) if n.endswith('.xml')]
    xml_bytes = sum(os.path.getsize(os.path.join(xml, n)) for n in names)
    inodes, jpg_bytes, count = set(), 0, 0
    for n in os.listdir(jpg):
        st = os.stat(os.path.join(jpg, n))
        inodes.add(st.st_ino)
        jpg_bytes += st.st_size
        count += 1
    objects = 0
    for n in names[:200]:
        with open(os.path.join(xml, n), 'rb') as f:
            objects += f.read().count(b'<object>')
    return {'samples': len(names), 'images': count, 'distinct_images': len(inodes),
            'jpg_mb': jpg_bytes / 1e6, 'xml_mb': xml_bytes / 1e6,
            'objects_per_sample': objects / max(1, min(200, len(names)))}
