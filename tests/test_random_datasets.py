"""Random datasets, module against oracle.

A seeded generator lays out a few hundred small input trees: entry names of
many shapes (plain ids, dots, no suffix, other suffixes, spaces, escaped
and odd bytes, leading dots, long names), `name` elements at many depths
(at the root, inside objects and parts, nested in each other, with
children and tail text), labels in several scripts and cases (Latin, Greek,
Cyrillic, Turkish dotted and dotless i, German sharp s, CJK, characters
outside the basic plane, mixed case), missing text (`<name/>`, empty,
whitespace only) and, now and then, a missing image or annotation, a
folder in their place or malformed XML, so that some datasets fail.

Each dataset is converted once by the module, in a fresh interpreter, and
once by the oracle; the oracle runs of many datasets share one interpreter
(each in a fresh namespace).  Both must give the same output files byte for
byte, the same standard output, the same exception (type, message, errno,
file name, statement line and the library frames below the job) and the
same bound names and values; the input must stay unchanged and the module's
child must exit normally with nothing on its standard error.

Environment: ``TARNWICK_RANDOM_DATASETS`` (default 300) datasets are made
from ``TARNWICK_RANDOM_SEED`` (default 20460); ``TARNWICK_RANDOM_CASE``
runs the single dataset of that dataset seed (printed on failure).
The module and the children's interpreter as for the other tests (see
harness.py).
"""

import json
import os
import posixpath
import random
import shutil
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import (JOB_FILE, JOB_FUNCTION, Symlink, build_tree, run_job,
                     snapshot)

COUNT = int(os.environ.get('TARNWICK_RANDOM_DATASETS') or 300)
SEED = int(os.environ.get('TARNWICK_RANDOM_SEED') or 20460)
ONLY = os.environ.get('TARNWICK_RANDOM_CASE')
WORKERS = 4
BATCH = 25          # oracle runs per interpreter


def dataset_seed(seed, index):
    return seed * 1000003 + index


# ---------------------------------------------------------------------------
# The generator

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


escape = harness.xml_escape


class Generator(object):
    """Everything about one dataset comes from its seed."""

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


def generate(seed):
    return Generator(seed).dataset()


# ---------------------------------------------------------------------------
# Running

MODULE_POST = ("import child_support\n"
               "extra['bound'] = child_support.bound_values(ns)\n")


def run_oracle_batch(folder, cases):
    """Run the oracle on ``cases`` in one interpreter; fills case.oracle."""
    jobs_path = os.path.join(folder, 'jobs.json')
    report_path = os.path.join(folder, 'results.json')
    with open(jobs_path, 'w') as handle:
        json.dump([[c.in_dir, c.out_dir, c.oracle_stdout] for c in cases], handle)
    rc, stdout, stderr = harness.run_child(
        [harness.PYTHON, os.path.join(harness.HERE, 'oracle_batch.py'),
         jobs_path, report_path], folder)
    if rc != 0 or not os.path.exists(report_path):
        raise AssertionError('oracle run of %s failed (rc %r): %s\n%s'
                             % (', '.join(c.replay() for c in cases),
                                rc, stdout[-2000:], stderr[-4000:]))
    with open(report_path) as handle:
        results = json.load(handle)
    for case, result in zip(cases, results):
        with open(case.oracle_stdout, 'rb') as handle:
            result['stdout'] = harness.decoded(handle.read())
        case.oracle = result
        case.oracle_out = snapshot(case.out_dir) if os.path.lexists(
            case.out_dir) else None
        case.oracle_in = snapshot(case.in_dir)


class Case(object):
    """One dataset: where it lives and what each side did with it."""

    def __init__(self, index, seed, folder):
        self.index, self.seed = index, seed
        self.tree, self.out_tree = generate(seed)
        self.in_dir = os.path.join(folder, 'in')
        self.out_dir = os.path.join(folder, 'out')
        self.oracle_stdout = os.path.join(folder, 'oracle-stdout')
        build_tree(self.in_dir, self.tree)
        self.before = snapshot(self.in_dir)
        self.lay_out()

    def lay_out(self):
        if os.path.lexists(self.out_dir):
            harness.remove(self.out_dir)
        if self.out_tree is not None:
            build_tree(self.out_dir, self.out_tree)

    def run_module(self):
        self.lay_out()
        self.crash = None
        try:
            self.module = run_job([self.in_dir, self.out_dir],
                                  post=MODULE_POST)
        except AssertionError as error:     # no report: the child died
            self.crash = str(error)
        self.module_out = (snapshot(self.out_dir)
                           if os.path.lexists(self.out_dir) else None)
        self.module_in = snapshot(self.in_dir)

    def replay(self):
        return ('dataset %d of seed %d: dataset seed %d (replay with '
                'TARNWICK_RANDOM_CASE=%d)' % (self.index, SEED, self.seed,
                                              self.seed))


def differences(case):
    """How the module's run of ``case`` differs from the oracle's."""
    if case.crash:
        return ['module child: %s' % case.crash[-3000:]]
    module, oracle = case.module, case.oracle
    found = []
    if module.rc != 0 or module.stderr:
        found.append('module child: rc %r, stderr %r' % (module.rc,
                                                        module.stderr[-2000:]))
    if case.module_in != case.before or case.oracle_in != case.before:
        found.append('the input changed')
    if module.ok != oracle['ok']:
        found.append('module %s, oracle %s' % (
            'succeeded' if module.ok else 'raised %r' % (module.exc_pair(),),
            'succeeded' if oracle['ok'] else 'raised %r at line %r' % (
                (oracle['exc']['type'], oracle['exc']['message']),
                oracle['exc']['line'])))
    elif not oracle['ok']:
        want, got = oracle['exc'], module.exc
        for key in ('type', 'message', 'errno', 'filename'):
            if got[key] != want[key]:
                found.append('exception %s: module %r, oracle %r'
                             % (key, got[key], want[key]))
        frames = [entry for entry in got['tb'] if entry[0] == JOB_FILE]
        if frames != [[JOB_FILE, want['line'], JOB_FUNCTION]]:
            found.append('job frames %r, oracle line %r' % (frames, want['line']))
        below = harness.frames_below(got['tb'], JOB_FILE)
        if below != harness.frames_below(want['tb'], harness.ORACLE):
            found.append('library frames below the job differ: module %r, '
                         'oracle %r' % (below, harness.frames_below(
                             want['tb'], harness.ORACLE)))
    if module.stdout != oracle['stdout']:
        found.append('stdout: module %r, oracle %r' % (module.stdout[:500],
                                                      oracle['stdout'][:500]))
    if case.module_out != case.oracle_out:
        found.append(harness.tree_difference(case.module_out, case.oracle_out,
                                             limit=30))
    if module.extra.get('bound') != oracle['bound']:
        got, want = module.extra.get('bound') or {}, oracle['bound']
        found.append('bound names: %r' % dict(
            (key, (got.get(key), want.get(key))) for key in set(got) | set(want)
            if got.get(key) != want.get(key)))
    return found


def parallel(function, items, workers=WORKERS):
    """Call ``function`` on every item in ``workers`` threads; re-raise."""
    items = list(items)
    lock = threading.Lock()
    errors = []

    def work():
        while True:
            with lock:
                if not items or errors:
                    return
                item = items.pop(0)
            try:
                function(item)
            except BaseException:
                with lock:
                    errors.append(sys.exc_info())

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0][1].with_traceback(errors[0][2])


class RandomDatasetTest(unittest.TestCase):

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix='tarnwick-random-')
        self.addCleanup(shutil.rmtree, self.base, True)

    def test_random_datasets_match_the_oracle(self):
        started = time.time()
        if ONLY:
            seeds = [(0, int(ONLY))]
        else:
            seeds = [(k, dataset_seed(SEED, k)) for k in range(COUNT)]
        cases = [Case(k, seed, os.path.join(self.base, str(k)))
                 for k, seed in seeds]
        batches = [cases[k:k + BATCH] for k in range(0, len(cases), BATCH)]
        folders = dict((id(batch), tempfile.mkdtemp(dir=self.base))
                       for batch in batches)
        parallel(lambda batch: run_oracle_batch(folders[id(batch)], batch),
                 batches)
        parallel(lambda case: case.run_module(), cases)
        failures = []
        for case in cases:
            found = differences(case)
            if found:
                failures.append('%s:\n  %s' % (case.replay(),
                                               '\n  '.join(found)))
        outcomes = {}
        for case in cases:
            key = ('ok' if case.oracle['ok'] else
                   'line %s' % case.oracle['exc']['line'])
            outcomes[key] = outcomes.get(key, 0) + 1
        sys.stderr.write('\n%d random datasets of seed %d in %.1f s: %s\n' % (
            len(cases), SEED, time.time() - started,
            ', '.join('%s %d' % item for item in sorted(outcomes.items()))))
        if failures:
            self.fail('%d of %d datasets differ (seed %d):\n\n%s' % (
                len(failures), len(cases), SEED, '\n\n'.join(failures[:10])))
        if len(cases) >= 100:
            # The generator still reaches success and both per-sample
            # failures, at the parse and at the image copy.
            for key in ('ok', 'line 29', 'line 41'):
                self.assertIn(key, outcomes, 'seed %d: %r' % (SEED, outcomes))
            self.assertGreater(outcomes['ok'], len(cases) // 2,
                               'seed %d: %r' % (SEED, outcomes))


if __name__ == '__main__':
    harness.main()
