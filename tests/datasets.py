"""The tests' dataset generator (the driver side).

One class, Generator: everything about a dataset comes from its seed.  Its
``dataset()`` is a random input tree of many shapes, some of which make the
job fail (test_random_datasets.py); its ``sample_dataset(count)`` a tree of
``count`` samples that all convert, with labels in several scripts and
cases (test_conversion.py).
"""

import posixpath
import random

from harness import Symlink, dataset

# Labels of sample_dataset(); its ISO-8859-1 documents take the Latin ones.
LABELS = [u'Person', u'CAR', u'dog', u'BiCycle', u'\xc4rger',
          u'\u03a3\u0399\u0393\u039c\u0391', u'\u0141\xf3d\u017a',
          u'TV/Monitor', u'pottedPlant', u'MiXeD Case Label',
          u'\u0130stanbul', u'\xc7a Va', u'Stra\xdfe', u'Tom & JERRY',
          u'already lower', u'  Spaced OUT  ']
LATIN1_LABELS = [u'\xc4rger', u'\xc7a Va', u'Cr\xe8me BR\xdbL\xc9E', u'Dog']


def escape(text):
    """``text`` as XML element content or attribute value."""
    return (text.replace(u'&', u'&amp;').replace(u'<', u'&lt;')
            .replace(u'>', u'&gt;').replace(u'"', u'&quot;'))


# Words of dataset()'s labels, by script.
WORDS = {
    'latin': [u'Person', u'TrafficLight', u'Caf\xe9', u'\xc9COLE',
              u'\xc4rger', u'\xd1and\xfa', u'\u0152UVRE', u'\u0141\xf3d\u017a',
              u'pottedPlant', u'TV/Monitor', u'Tom & JERRY', u'a<b>C'],
    'greek': [u'\u03a3\u0399\u03a3\u03a5\u03a6\u039f\u03a3',
              u'\u0391\u03b8\u03ae\u03bd\u03b1',
              u'\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3',
              u'\u1f88\u03b9\u03b4\u03b7\u03c2'],
    'cyrillic': [u'\u041c\u043e\u0441\u043a\u0432\u0430',
                 u'\u0421\u041e\u0411\u0410\u041a\u0410',
                 u'\u0401\u0436\u0438\u043a', u'\u0490\u0406\u0407'],
    'turkish': [u'\u0130stanbul', u'D\u0130YARBAKIR', u'\u0131\u015f\u0131k',
                u'I\u0131\u0130i', u'\u0130'],
    'german': [u'Stra\xdfe', u'GR\xdcSSE', u'\u1e9eTRASSE', u'MA\xdf'],
    'cjk': [u'\u732b', u'\u81ea\u52d5\u8eca', u'\u30cd\u30b3',
            u'\ud55c\uad6d\uc5b4', u'\u4eba ABC'],
    'other': [u'\u01c5ungla', u'\ufb00IX', u'\u2160\u2161\u2162', u'K\u212a',
              u'\U00010400\U00010428', u'A\u0301 Combining', u'0123',
              u'Label_01-B', u'\xb5 Micro \u039c'],
}
SCRIPTS = sorted(WORDS)
CONTAINERS = ['object', 'part', 'meta', 'group', 'bndbox', 'Object']
LEAVES = [('pose', u'Frontal LEFT'), ('difficult', u'0'), ('Name', u'Capital TAG'),
          ('NAME', u'UPPER Tag'), ('names', u'PLURAL Names'), ('folder', u'VOC')]
NAMESPACED = u'<x:name xmlns:x="urn:Other">NS Name</x:name>'


class Generator(object):
    """Everything about one dataset comes from its seed: dataset() makes a
    random dataset (some of which fail), sample_dataset() one of given size
    whose every sample converts."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.entities = False

    def chance(self, p):
        return self.rng.random() < p

    # -- labels and texts ----------------------------------------------------

    def recase(self, text):
        rng = self.rng
        how = rng.randint(0, 6)
        if how == 1:
            return text.upper()
        if how == 2:
            return text.lower()
        if how == 3:
            return text.title()
        if how == 4:
            return text.swapcase()
        if how == 5:
            return u''.join(c.upper() if rng.random() < 0.5 else c.lower()
                            for c in text)
        return text

    def label(self):
        rng = self.rng
        words = [self.recase(rng.choice(WORDS[rng.choice(SCRIPTS)]))
                 for _ in range(rng.randint(1, 3))]
        text = rng.choice([u' ', u'_', u'', u'-']).join(words)
        if self.chance(0.1):
            text = rng.choice([u' ', u'\n  ', u'\t']) + text + u' '
        return text

    def text(self, label):
        """``label`` written as element content."""
        rng = self.rng
        how = rng.random()
        if how < 0.1 and u']]>' not in label:
            return u'<![CDATA[%s]]>' % label
        if how < 0.2:
            return u''.join(c if ord(c) < 128 and c not in u'&<>' else
                            u'&#x%X;' % ord(c) for c in label)
        if how < 0.25 and self.entities:
            return escape(label) + u' &big;'
        return escape(label)

    # -- elements ------------------------------------------------------------

    def tail(self):
        return self.rng.choice([u'', u'\n  ', u'\n', u' ', u'Tail TEXT',
                                u'\u03a4AIL'])

    def name_element(self, depth):
        rng = self.rng
        how = rng.randint(0, 13)
        if how == 0:
            return u'<name/>'
        if how == 1:
            return u'<name></name>'
        if how == 2:
            return u'<name>%s</name>' % rng.choice([u'   ', u'\n\t  \n', u' '])
        if how == 3:
            return u'<name Kind="%s">%s</name>' % (escape(self.label()),
                                                   self.text(self.label()))
        if how == 4:
            return u'<name>%s<sub>%s</sub>%s</name>' % (
                self.text(self.label()), self.text(self.label()), self.tail())
        if how == 5:
            return u'<name><sub>%s</sub></name>' % self.text(self.label())
        if how == 6 and depth < 8:
            return u'<name>%s%s%s</name>' % (self.text(self.label()),
                                             self.name_element(depth + 1),
                                             self.tail())
        if how == 7:
            return u'<name>%s<!-- Comment -->%s</name>' % (
                self.text(self.label()), self.text(self.label()))
        return u'<name>%s</name>' % self.text(self.label())

    def element(self, depth):
        rng = self.rng
        how = rng.random()
        if how < 0.35:
            return self.name_element(depth)
        if how < 0.45 or depth >= 7:
            tag, text = rng.choice(LEAVES)
            return u'<%s>%s</%s>' % (tag, self.text(text), tag)
        if how < 0.48:
            return NAMESPACED
        if how < 0.5:
            return u'<!-- %s -->' % self.label().replace(u'--', u'__')
        tag = rng.choice(CONTAINERS)
        attribute = (u' name="%s"' % escape(self.label())
                     if self.chance(0.2) else u'')
        children = u''.join(self.element(depth + 1) + self.tail()
                            for _ in range(rng.randint(0, 4)))
        return u'<%s%s>%s</%s>' % (tag, attribute, children, tag)

    def document(self):
        """A well-formed annotation as bytes."""
        rng = self.rng
        self.entities = self.chance(0.06)
        doctype = (u'<!DOCTYPE annotation [<!ENTITY big "BIG Entity">]>\n'
                   if self.entities else u'')
        root = u'name' if self.chance(0.08) else rng.choice(
            [u'annotation'] * 6 + [u'Annotation'])
        lead = self.text(self.label()) if root == u'name' else u'\n  '
        body = u''.join(self.element(1) + self.tail()
                        for _ in range(rng.randint(0, 6)))
        element = u'<%s>%s%s</%s>' % (root, lead, body, root)
        if self.chance(0.1):
            element = u'<?Process Instruction?>\n' + element
        encoding = rng.choice(['utf-8'] * 12 + ['none'] * 4 + ['latin-1'] * 2
                              + ['utf-16', 'bom'])
        if encoding == 'latin-1':
            text = (u'<?xml version="1.0" encoding="ISO-8859-1"?>\n' + doctype
                    + element + u'\n')
            return text.encode('iso-8859-1', 'xmlcharrefreplace')
        if encoding == 'utf-16':
            text = (u'<?xml version="1.0" encoding="UTF-16"?>\n' + doctype
                    + element)
            return text.encode('utf-16')
        declaration = (u'<?xml version="1.0" encoding="utf-8"?>\n'
                       if encoding == 'utf-8' else u'')
        data = (declaration + doctype + element + u'\n').encode('utf-8')
        return b'\xef\xbb\xbf' + data if encoding == 'bom' else data

    def malformed(self):
        rng = self.rng
        good = self.document()
        how = rng.randint(0, 7)
        if how == 0:
            return b''
        if how == 1:            # cut before the root's end tag is complete
            return good[:rng.randint(0, good.rstrip().rfind(b'>'))]
        if how == 2:
            return b'<annotation><object><name>Dog</object></annotation>'
        if how == 3:
            return b'<annotation><name>A &nbsp; B</name></annotation>'
        if how == 4:
            return b'<annotation><name>Bad \xff\xfe BYTES</name></annotation>'
        if how == 5:
            return b'<annotation/><annotation/>'
        if how == 6:
            return b'<annotation><name>Ctrl \x01 Char</name></annotation>'
        return b'<annotation><name>A < B</name></annotation>'

    # -- names -----------------------------------------------------------------

    def base(self, k):
        """A base name, as bytes (a file name is bytes)."""
        rng = self.rng
        shape = rng.randint(0, 15)
        n = rng.randint(0, 999999)
        if shape == 0:
            return b'img.v%d.%04d' % (rng.randint(1, 9), k)
        if shape == 1:
            return rng.choice([b'my photo %d', b' lead%d', b'trail%d ',
                               b'two  spaces %d', b'tab\t%d']) % k
        if shape == 2:
            return (rng.choice([u'caf\xe9_%d', u'\u732b%d', u'\u0130stanbul %d',
                                u'\u03a3\u03b9%d', u'\U00010400%d']) % k
                    ).encode('utf-8')
        if shape == 3:
            return rng.choice([b'odd\xff%d', b'lat\xe9%d', b'\xfe\xff%d',
                               b'esc\\u00e9%d', b'ctl\x7f%d',
                               b'new\nline%d']) % k
        if shape == 4:
            return rng.choice([b'.hidden%d', b'..two%d', b'.%d', b'.x.%d']) % k
        if shape == 5:
            return rng.choice([b'brace{%d}', b'{0}%d', b'pct%%%d', b"quote'%d",
                               b'semi;%d', b'-dash%d', b'#hash%d',
                               b'a&b%d']) % k
        if shape == 6:
            return b'L' * rng.randint(150, 240) + b'%d' % k
        return b'%06d' % (n * 100 + k)

    def suffix(self):
        return self.rng.choice([b'.xml'] * 90 + [b'', b'', b'.txt', b'.txt',
                                                 b'.XML', b'.xml.bak', b'.jpg',
                                                 b'.'])

    def image(self):
        return bytes(bytearray(self.rng.randint(0, 255)
                               for _ in range(self.rng.randint(0, 400))))

    # -- the dataset -------------------------------------------------------------

    def dataset(self):
        """(input tree, output tree laid out before the run or None)."""
        rng = self.rng
        annotations, images, store = {}, {}, {}
        count = 0 if self.chance(0.02) else rng.randint(3, 12)
        bases = []
        for k in range(count):
            entry = self.base(k) + self.suffix()
            base = posixpath.splitext(entry)[0]
            if entry.endswith(b'.xml'):
                if self.chance(0.004):
                    annotations[entry] = {'inner.xml': self.document()}
                elif self.chance(0.012):
                    annotations[entry] = self.malformed()
                else:
                    annotations[entry] = self.document()
            else:
                annotations[entry] = b'not read by the job ' + self.image()
                if self.chance(0.85) and base + b'.xml' not in annotations:
                    annotations[base + b'.xml'] = self.document()
            bases.append(base)
        for base in bases:
            image = base + b'.jpg'
            if image in images or self.chance(0.012):
                continue
            if self.chance(0.004):
                images[image] = {}
            elif self.chance(0.05):
                target = 'img%d.bin' % len(store)
                store[target] = self.image()
                images[image] = Symlink(posixpath.join('..', 'Store', target))
            else:
                images[image] = self.image()
        tree = {}
        if not self.chance(0.01):
            tree['Annotations'] = annotations
        if not self.chance(0.015):
            tree['JPEGImages'] = images
        if store:
            tree['Store'] = store
        if self.chance(0.1):
            tree['README.txt'] = 'not part of the job'
        out = None
        if self.chance(0.08):
            names = sorted(annotations)
            out = {'JPEGImages': {'stale.jpg': 'stale image'}}
            if self.chance(0.7):
                out['Annotations'] = dict(
                    (posixpath.splitext(e)[0] + b'.xml', 'stale annotation')
                    for e in names[:2])
        return tree, out

    # -- datasets whose every sample converts ----------------------------------

    def _box(self):
        rng = self.rng
        x, y = rng.randint(0, 300), rng.randint(0, 300)
        return (u'<bndbox><xmin>%d</xmin><ymin>%d</ymin><xmax>%d</xmax>'
                u'<ymax>%d</ymax></bndbox>' % (x, y, x + rng.randint(1, 200),
                                               y + rng.randint(1, 200)))

    def _objects(self, labels):
        rng = self.rng
        parts = []
        for _ in range(rng.randint(1, 4)):
            inner = u''.join(
                u'<part><name>%s</name>%s</part>' % (escape(rng.choice(labels)),
                                                     self._box())
                for _ in range(rng.randint(0, 2)))
            parts.append(
                u'\n  <object Kind="%s">\n    <name>%s</name>\n'
                u'    <pose>Frontal</pose><truncated>0</truncated>'
                u'<difficult>%d</difficult>\n    %s%s\n  </object>Tail TEXT'
                % (escape(rng.choice(labels)), escape(rng.choice(labels)),
                   rng.randint(0, 1), self._box(), inner))
        return u''.join(parts)

    def sample_document(self, base, kind):
        """One annotation as bytes; ``kind`` (0 to 9) picks one of the
        shapes below."""
        rng = self.rng
        head = (u'<folder>VOC2007</folder><filename>%s.jpg</filename>'
                u'<source><database>The VOC Database</database></source>'
                u'<size><width>%d</width><height>%d</height><depth>3</depth>'
                u'</size><segmented>0</segmented>'
                % (escape(base), rng.randint(100, 900),
                   rng.randint(100, 900)))
        if kind == 9:
            body = (u'<?xml version="1.0" encoding="ISO-8859-1"?>\n'
                    u'<annotation>%s%s<x:name xmlns:x="urn:Other">NS Label'
                    u'</x:name><name><![CDATA[CData LABEL]]></name>'
                    u'<name>Ch&#xC4;r REF</name></annotation>\n'
                    % (head, self._objects(LATIN1_LABELS)))
            return body.encode('iso-8859-1', 'xmlcharrefreplace')
        if kind == 8:
            body = (u'<annotation><name>TopLevel NAME</name>%s%s'
                    u'<object><name/></object><object><name></name></object>'
                    u'<object><name><sub>KEEP Inner</sub></name></object>'
                    u'<Name>Other TAG</Name></annotation>'
                    % (head, self._objects(LABELS)))
        elif kind == 7:
            body = (u'<name Attr="UP">Root LABEL<child><name>%s</name></child>'
                    u'Tail</name>' % escape(rng.choice(LABELS)))
        elif kind == 6:
            body = (u'<!-- Comment STAYS OUT -->\n<?Proc Instr?>\n'
                    u'<annotation>%s%s</annotation>\n'
                    % (head, self._objects(LABELS)))
        else:
            body = (u'<?xml version="1.0" encoding="utf-8"?>\n'
                    u'<annotation>\n  %s%s\n</annotation>\n'
                    % (head, self._objects(LABELS)))
        return body.encode('utf-8')

    def jpeg(self, size=None):
        """An image: a JPEG's markers around ``size`` random bytes."""
        rng = self.rng
        size = rng.randint(40, 2000) if size is None else size
        body = bytes(bytearray(rng.randint(0, 255) for _ in range(size)))
        return b'\xff\xd8\xff\xe0\x00\x10JFIF\x00' + body + b'\xff\xd9'

    @staticmethod
    def sample_base(k):
        """The base name of sample ``k``: mostly digits, now and then
        non-ASCII, dotted, long or exactly twenty characters."""
        if k % 29 == 3:
            return u'\u0141\xf3d\u017a_%03d' % k
        if k % 23 == 5:
            return 'img.v2.%04d' % k
        if k % 17 == 7:
            return 'sample_with_a_long_name_%04d' % k
        if k % 31 == 11:
            return 'twenty_chars_%07d' % k
        return '%06d' % (k * 7 + 1)

    def sample_dataset(self, count):
        """Input tree of ``count`` samples with varied, mixed-case labels,
        every one of which converts (sample 1 has an image of 1 MiB)."""
        annotations, images = {}, {}
        for k in range(count):
            base = self.sample_base(k)
            annotations[base + '.xml'] = self.sample_document(base, k % 10)
            images[base + '.jpg'] = self.jpeg(1 << 20 if k == 1 else None)
        return dataset(annotations, images)
