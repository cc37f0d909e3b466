#!/usr/bin/env python3
"""Benchmark of the tarnwick job: the module against the same statements run
as a script under the same interpreter, and a plain copy as the floor.

Modes (see bench/README.md):
  default       alternating timed runs (wall, CPU, peak RSS per child)
  --callgrind   instruction counts of one module run and one script run
  --scaling     time per sample and peak memory at N and 10*N

Every measured run is a separate child process with a fresh output folder;
its resources come from wait4() on that child alone (in the small helper
measure.c, so that the driver's own size does not count into the child's peak RSS).
"""

import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ORACLE = os.path.join(REPO, 'tests', 'oracle_job.py')

# Image geometry and JPEG setting: with the noise amplitudes below, cjpeg at
# quality 92 gives files of about 60 to 130 KB, typical of such datasets.
WIDTH, HEIGHT = 500, 375
JPEG_QUALITY = 92
NOISE_MIN, NOISE_MAX = 28, 120


# ---------------------------------------------------------------------------
# Finding the tools


def die(msg):
    sys.stderr.write('bench: %s\n' % msg)
    sys.exit(2)


def python_runs(path):
    try:
        out = subprocess.run([path, '-c', 'import sys; print(sys.version)'],
                             capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if out.returncode != 0:
        return None
    return out.stdout.decode('utf-8', 'replace').split()[0]


def module_name(python, version):
    """The module's file name in a build for this interpreter: tarnwick.so
    on 2.7, tarnwick<EXT_SUFFIX> on 3.x."""
    if version.startswith('2.'):
        return 'tarnwick.so'
    try:
        out = subprocess.run([python, '-c', "import sysconfig; "
                              "print(sysconfig.get_config_var('EXT_SUFFIX') or '')"],
                             capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        out = None
    suffix = out.stdout.decode('utf-8', 'replace').strip() if out and out.returncode == 0 else ''
    if not suffix.endswith('.so'):
        die('interpreter %s reports no EXT_SUFFIX' % python)
    return 'tarnwick' + suffix


def find_python(args):
    """The interpreter: --python, $TARNWICK_PYTHON, the one the build was
    configured for, a working python2.7 on PATH, then pyenv installs."""
    candidates = []
    if args.python:
        candidates.append(args.python)
    if os.environ.get('TARNWICK_PYTHON'):
        candidates.append(os.environ['TARNWICK_PYTHON'])
    cache = os.path.join(args.build, 'CMakeCache.txt')
    if os.path.exists(cache):
        with open(cache, encoding='utf-8', errors='replace') as f:
            for line in f:
                if line.startswith('TARNWICK_PYTHON_EXECUTABLE:'):
                    candidates.append(line.split('=', 1)[1].strip())
    for d in os.environ.get('PATH', '').split(os.pathsep):
        p = os.path.join(d or '.', 'python2.7')
        if os.access(p, os.X_OK):
            candidates.append(p)
    roots = [os.environ.get('PYENV_ROOT', ''), os.path.expanduser('~/.pyenv')]
    for r in roots:
        if r:
            candidates += sorted(glob.glob(os.path.join(
                r, 'versions', '2.7*', 'bin', 'python2.7')), reverse=True)
    for c in candidates:
        if not c:
            continue
        v = python_runs(c)
        if v:
            return os.path.abspath(c), v
        if c in (args.python, os.environ.get('TARNWICK_PYTHON')):
            die('interpreter %s does not run' % c)
    die('no working python2.7 found; pass --python')


def short_version(version):
    return '.'.join(version.split('.')[:2])


def py3_minors():
    """The 3.x minor numbers of cmake/python_versions.txt, the list of the
    versions the build supports."""
    with open(os.path.join(REPO, 'cmake', 'python_versions.txt')) as handle:
        versions = [line.strip() for line in handle
                    if re.match(r'^\d+\.\d+$', line.strip())]
    return [int(v.split('.')[1]) for v in versions if v.startswith('3.')]


def pyenv_pythons():
    """The newest pyenv install of each 3.x the build supports, as its
    -DTARNWICK_EXTRA_PYTHONS=pyenv picks them."""
    roots = [os.environ.get('PYENV_ROOT', ''), os.path.expanduser('~/.pyenv')]
    found = []
    for minor in py3_minors():
        best = None
        for r in roots:
            if not r:
                continue
            versions = glob.glob(os.path.join(r, 'versions', '3.%d.*' % minor))
            versions.sort(key=lambda v: [int(x) if x.isdigit() else x
                                         for x in re.split(r'(\d+)', os.path.basename(v))],
                          reverse=True)
            for v in versions:
                exe = os.path.join(v, 'bin', 'python3.%d' % minor)
                if best is None and os.access(exe, os.X_OK):
                    best = exe
        if best:
            found.append(best)
    if not found:
        die('--py3 pyenv: no pyenv install of a supported 3.x found')
    return found


def py3_families(args):
    """The 3.x families from --py3 (each PATH, or `pyenv` for every pyenv
    3.x the build supports) and --py3-build."""
    if not args.py3:
        die('--py3-build needs --py3 (the interpreter that build is for)')
    pythons = []
    for item in args.py3:
        for exe in (pyenv_pythons() if item == 'pyenv' else [item]):
            if exe not in pythons:
                pythons.append(exe)
    if args.py3_build and len(pythons) > 1:
        die('--py3-build names the build of one interpreter; with several --py3 each '
            'build is BUILD/pyXY')
    families = []
    for exe in pythons:
        version = python_runs(exe)
        if not version:
            die('interpreter %s does not run' % exe)
        if not version.startswith('3.'):
            die('--py3 %s is Python %s, not 3.x' % (exe, version))
        label = short_version(version)
        build = args.py3_build or os.path.join(args.build, 'py' + label.replace('.', ''))
        build = os.path.abspath(build)
        families.append((label, os.path.abspath(exe), version, build))
    # One 3.x family keeps the names module3 and script3; several are told
    # apart by their version (module3.12, script3.12).
    families = [Family(label, exe, version, build, '3' if len(families) == 1 else label)
                for label, exe, version, build in families]
    for fam in families:
        if not os.path.exists(fam.module_file):
            die('no %s in %s: configure with -DTARNWICK_EXTRA_PYTHONS=pyenv (or '
                '-DTARNWICK_PYTHON=%s) and build, or pass --py3-build'
                % (os.path.basename(fam.module_file), fam.build, fam.python))
    return families


def need_tool(name, package):
    if shutil.which(name) is None:
        die('%s not found (apt-get install -y %s)' % (name, package))


# ---------------------------------------------------------------------------
# The dataset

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


def make_dataset(work, samples, distinct, seed):
    """IN_ROOT with `samples` annotations and images, cached under work/."""
    distinct = min(distinct, samples)
    name = 'ds-n%d-m%d-s%d' % (samples, distinct, seed)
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
        os.link(pool[rng.randrange(distinct)], os.path.join(jpg, sid + '.jpg'))
    open(done, 'w').close()
    return root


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


# ---------------------------------------------------------------------------
# Running children


def log(msg):
    sys.stderr.write('[bench] %s\n' % msg)
    sys.stderr.flush()


class Subject(object):
    """One thing measured: the module or the script under one interpreter
    (role 'module' or 'script'), or the plain copy (role 'floor')."""

    def __init__(self, name, role, python=None, build=None):
        self.name, self.role, self.python, self.build = name, role, python, build


class Family(object):
    """A module build and its interpreter: the module and the script run
    under that interpreter form the family's pair."""

    def __init__(self, label, python, version, build, suffix):
        self.label, self.python, self.version, self.build = label, python, version, build
        self.module, self.script = 'module' + suffix, 'script' + suffix
        self.module_file = os.path.join(build, module_name(python, version))

    def subjects(self):
        return [Subject(self.module, 'module', self.python, self.build),
                Subject(self.script, 'script', self.python, self.build)]


def make_subjects(families):
    """name -> Subject, in the order of a round: the first family's module
    and script, the floor, then the pairs of the other families."""
    subjects = families[0].subjects() + [Subject('floor', 'floor')]
    for fam in families[1:]:
        subjects += fam.subjects()
    return dict((s.name, s) for s in subjects)


class Runner(object):
    def __init__(self, args, subjects, dataset):
        self.args = args
        self.subjects = subjects
        self.dataset = dataset
        self.outdir = os.path.join(args.work, 'out')
        self.measure = build_measure(args.work)
        self.base_env = dict(os.environ)
        for k in ('PYTHONSTARTUP', 'PYTHONINSPECT', 'PYTHONVERBOSE', 'PYTHONPATH'):
            self.base_env.pop(k, None)
        if args.callgrind:
            # 3.x hashes strings with a random seed, which moves instruction
            # counts by about 0.1 % from run to run; 2.7 uses seed 0 anyway.
            self.base_env['PYTHONHASHSEED'] = '0'
        os.makedirs(self.outdir, exist_ok=True)

    def env(self, name):
        """The same environment for a family's module and script (PYTHONPATH
        is that family's build dir); nothing else of ours."""
        env = dict(self.base_env)
        if self.subjects[name].build:
            env['PYTHONPATH'] = self.subjects[name].build
        return env

    def argv(self, name, out, prefix=()):
        s = self.subjects[name]
        if s.role == 'module':
            return list(prefix) + [s.python, '-c', 'import tarnwick', self.dataset, out]
        if s.role == 'script':
            return list(prefix) + [s.python, ORACLE, self.dataset, out]
        if s.role == 'floor':
            return ['cp', '-r', os.path.join(self.dataset, 'JPEGImages'),
                    os.path.join(self.dataset, 'Annotations'), out]
        raise ValueError(name)

    def fresh_out(self, tag):
        out = os.path.join(self.outdir, tag)
        if os.path.lexists(out):
            shutil.rmtree(out)
        return out

    def run(self, name, tag, keep=False, prefix=()):
        """One child; returns dict(wall, cpu, user, sys, rss_kb)."""
        out = self.fresh_out(tag)
        if self.subjects[name].role == 'floor':
            os.mkdir(out)
        argv = self.argv(name, out, prefix)
        result = self.measured(argv, tag, self.env(name))
        if not keep:
            self.clean(tag)
        return result

    def measured(self, argv, tag, env=None):
        """Run argv through the measure helper (see measure.c)."""
        errpath = os.path.join(self.outdir, tag + '.stderr')
        report = os.path.join(self.outdir, tag + '.rusage')
        if os.path.exists(report):
            os.remove(report)
        with open(os.devnull, 'wb') as devnull, open(errpath, 'wb') as err:
            proc = subprocess.Popen([self.measure, report] + argv, stdin=subprocess.DEVNULL,
                                    stdout=devnull, stderr=err, env=env or self.base_env,
                                    cwd=self.outdir)
            os.wait4(proc.pid, 0)
        proc.returncode = 0
        try:
            with open(report) as f:
                code, wall, user, sys_, rss = f.read().split()
        except (OSError, ValueError):
            code = '-1'
        if int(code) != 0:
            with open(errpath, 'rb') as f:
                sys.stderr.write(f.read().decode('utf-8', 'replace')[-4000:])
            die('run failed (exit %s): %s' % (code, ' '.join(argv)))
        os.remove(report)
        os.remove(errpath)
        user, sys_ = float(user), float(sys_)
        return {'wall': float(wall), 'user': user, 'sys': sys_, 'cpu': user + sys_,
                'rss_kb': int(rss)}

    def clean(self, tag):
        out = os.path.join(self.outdir, tag)
        if os.path.lexists(out):
            shutil.rmtree(out)
        if not self.args.no_sync:
            os.sync()


def build_measure(work):
    """Compile measure.c into work/ (once per version of the source)."""
    src = os.path.join(HERE, 'measure.c')
    with open(src, 'rb') as f:
        digest = hashlib.sha1(f.read()).hexdigest()[:12]
    exe = os.path.join(work, 'measure-' + digest)
    if os.path.exists(exe):
        return exe
    for cc in (os.environ.get('CC'), 'cc', 'gcc', 'clang', 'c++', 'g++', 'clang++'):
        if cc and shutil.which(cc):
            subprocess.run([cc, '-O2', '-o', exe + '.tmp', src], check=True)
            os.rename(exe + '.tmp', exe)
            return exe
    die('no C or C++ compiler found to build %s' % src)


def same_outputs(a, b):
    """True when two output trees hold the same annotation bytes and the same
    image sizes (the images are plain copies)."""
    for sub in ('Annotations', 'JPEGImages'):
        na = sorted(os.listdir(os.path.join(a, sub)))
        nb = sorted(os.listdir(os.path.join(b, sub)))
        if na != nb:
            return False
        for n in na:
            pa, pb = os.path.join(a, sub, n), os.path.join(b, sub, n)
            if sub == 'Annotations':
                with open(pa, 'rb') as fa, open(pb, 'rb') as fb:
                    if fa.read() != fb.read():
                        return False
            elif os.path.getsize(pa) != os.path.getsize(pb):
                return False
    return True


# ---------------------------------------------------------------------------
# Statistics and printing


def med(xs):
    return statistics.median(xs)


def ratio_stats(a, b):
    """Ratio of medians of a over b, and min/max of the per-round ratios."""
    paired = [x / y for x, y in zip(a, b)]
    return {'of_medians': med(a) / med(b), 'paired_median': med(paired),
            'paired_min': min(paired), 'paired_max': max(paired)}


def noise_stats(xs):
    """Same-versus-same: interleaved halves (odd vs even rounds) and the
    ratios of each round to the next one."""
    if len(xs) < 2:
        return None
    halves = med(xs[0::2]) / med(xs[1::2])
    adjacent = [xs[k + 1] / xs[k] for k in range(len(xs) - 1)]
    return {'halves': halves, 'adjacent_min': min(adjacent),
            'adjacent_max': max(adjacent)}


def fmt_ratio(r):
    return '%.3f  (paired %.3f..%.3f)' % (r['of_medians'], r['paired_min'], r['paired_max'])


def fmt_noise(n):
    if n is None:
        return 'n/a (needs --repeat >= 2)'
    return '%.3f  (adjacent %.3f..%.3f)' % (n['halves'], n['adjacent_min'], n['adjacent_max'])


def machine_info():
    model = ''
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    model = line.split(':', 1)[1].strip()
                    break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else None
    return {'cores': os.cpu_count(), 'usable_cores': usable, 'cpu_model': model,
            'kernel': platform.release(), 'loadavg': os.getloadavg()}


def print_common(info, families):
    print('machine: %s cores (%s usable), %s; kernel %s; load average %.2f %.2f %.2f'
          % (info['cores'], info['usable_cores'], info['cpu_model'] or '?',
             info['kernel'], *info['loadavg']))
    for fam in families:
        print('python %-4s %s (%s)' % (fam.label, fam.python, fam.version))
        print('  %s, %s: %s and tests/oracle_job.py under it'
              % (fam.module, fam.script, fam.module_file))
    print('peak RSS of `true` run the same way (the measuring floor): %.1f MB'
          % (info['true_rss_kb'] / 1024))


def print_header(info, families, dataset, ds):
    print_common(info, families)
    print('dataset: %s' % dataset)
    print('         %d samples, %.1f objects/sample, images %.1f MB (%d distinct, %.0f KB avg), '
          'annotations %.1f MB' % (ds['samples'], ds['objects_per_sample'], ds['jpg_mb'],
                                   ds['distinct_images'],
                                   ds['jpg_mb'] * 1000 / max(1, ds['images']), ds['xml_mb']))


def ratio_pairs(families):
    """The ratios a timed run reports: each family's module over its script,
    the first family against the floor, then each other family's module and
    script against the first family's."""
    first = families[0]
    pairs = [(first.module, first.script), (first.module, 'floor'), (first.script, 'floor')]
    for fam in families[1:]:
        pairs += [(fam.module, fam.script), (fam.module, first.module),
                  (fam.script, first.script), (fam.module, 'floor')]
    return pairs


# ---------------------------------------------------------------------------
# Modes


def warm_up(runner, families, names, check):
    """One uncounted run of each name; with check, each family's module and
    script outputs must be the same."""
    for name in names:
        runner.run(name, 'warm-' + name, keep=check)
    if not check:
        return
    for fam in families:
        if not same_outputs(os.path.join(runner.outdir, 'warm-' + fam.module),
                            os.path.join(runner.outdir, 'warm-' + fam.script)):
            die('%s and %s outputs differ (see %s)' % (fam.module, fam.script, runner.outdir))
    for name in names:
        runner.clean('warm-' + name)


def mode_timed(args, runner, info, n, families):
    kinds = list(runner.subjects)
    if args.warmup:
        log('warm-up round (not counted), checking module and script outputs agree')
        warm_up(runner, families, kinds, check=True)
    res = {k: [] for k in kinds}
    orders = []
    for k in range(args.repeat):
        shift = k % len(kinds) if args.rotate else 0
        order = kinds[shift:] + kinds[:shift]
        orders.append(order)
        for kind in order:
            r = runner.run(kind, '%s-%d' % (kind, k))
            res[kind].append(r)
            log('round %d/%d %-7s wall %.3f s  cpu %.3f s  rss %.1f MB'
                % (k + 1, args.repeat, kind, r['wall'], r['cpu'], r['rss_kb'] / 1024))

    print()
    if args.rotate:
        order_text = 'rotated each round (%s)' % '; '.join(', '.join(o) for o in orders[:3])
    else:
        order_text = 'in each round: ' + ', '.join(kinds)
    print('rounds: %d (+%d warm-up), order %s; each a fresh child and output dir'
          % (args.repeat, args.warmup, order_text))
    print()
    print('%-8s %12s %12s %12s %12s %14s %12s' % ('', 'wall s', 'cpu s', 'user s', 'sys s',
                                                  'peak RSS MB', 'wall ms/smp'))
    for kind in kinds:
        rs = res[kind]
        print('%-8s %12.3f %12.3f %12.3f %12.3f %14.1f %12.3f' % (
            kind, med([r['wall'] for r in rs]), med([r['cpu'] for r in rs]),
            med([r['user'] for r in rs]), med([r['sys'] for r in rs]),
            max(r['rss_kb'] for r in rs) / 1024, med([r['wall'] for r in rs]) * 1000 / n))
    print('(medians over rounds; peak RSS is the largest of the rounds)')
    print()
    print('ratio of medians (paired: min..max of the per-round ratios)')
    print('%-22s %-32s %-32s %s' % ('', 'wall', 'cpu', 'peak RSS'))
    out = {'machine': info, 'samples': n, 'repeat': args.repeat, 'runs': res, 'ratios': {},
           'families': {fam.label: {'python': fam.python, 'version': fam.version,
                                    'build': fam.build, 'module': fam.module,
                                    'script': fam.script} for fam in families}}

    def col(kind, metric):
        return [r[metric] for r in res[kind]]
    for a, b in ratio_pairs(families):
        row = {m: ratio_stats(col(a, m), col(b, m)) for m in ('wall', 'cpu', 'rss_kb')}
        out['ratios']['%s/%s' % (a, b)] = row
        print('%-22s %-32s %-32s %s' % ('%s/%s' % (a, b), fmt_ratio(row['wall']),
                                        fmt_ratio(row['cpu']), fmt_ratio(row['rss_kb'])))
    print()
    print('same versus same (noise): median of odd rounds / median of even rounds '
          '(adjacent: min..max of round k+1 / round k)')
    for fam in families:
        for kind in (fam.script, fam.module):
            row = {m: noise_stats(col(kind, m)) for m in ('wall', 'cpu', 'rss_kb')}
            out['ratios']['%s/%s' % (kind, kind)] = row
            print('%-22s %-32s %-32s %s' % ('%s/%s' % (kind, kind), fmt_noise(row['wall']),
                                            fmt_noise(row['cpu']), fmt_noise(row['rss_kb'])))
    return out


CG_COST = re.compile(r'^[0-9+\-*]')
CG_NAME = re.compile(r'^\((\d+)\)(?: (.*))?$')


# The interpreter's exit: everything it does after the program (or the
# import) returned, counted as the inclusive cost of this call.
EXIT_FUNCTIONS = ('Py_FinalizeEx', 'Py_Finalize')


def parse_callgrind(path):
    """Self cost (first event) per (object, function) from a callgrind file,
    the total, and the inclusive cost of the interpreter's exit."""
    names = {'ob': {}, 'fn': {}}
    ob = fn = callee = None
    skip_next = False
    exit_call = False
    exit_cost = 0
    npos = 1
    self_cost = {}
    total = None
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line:
                continue
            if CG_COST.match(line):
                if skip_next:          # inclusive cost of a call: not self
                    skip_next = False
                    if exit_call:
                        fields = line.split()
                        exit_cost += int(fields[npos]) if len(fields) > npos else 0
                    continue
                fields = line.split()
                cost = int(fields[npos]) if len(fields) > npos else 0
                key = (ob, fn)
                self_cost[key] = self_cost.get(key, 0) + cost
                continue
            key, _, val = line.partition('=')
            if key in ('ob', 'fn', 'cob', 'cfn'):
                kind = key[-2:]
                m = CG_NAME.match(val)
                if m:
                    if m.group(2) is not None:
                        names[kind][m.group(1)] = m.group(2)
                    val = names[kind].get(m.group(1), val)
                if key == 'ob':
                    ob = val
                elif key == 'fn':
                    fn = val
                elif key == 'cfn':
                    callee = val
            elif key == 'calls':
                skip_next = True
                exit_call = (callee in EXIT_FUNCTIONS
                             and (fn or '').split("'")[0] not in EXIT_FUNCTIONS)
            elif line.startswith('positions:'):
                npos = len(line.split(':', 1)[1].split())
            elif line.startswith('totals:') or line.startswith('summary:'):
                total = int(line.split(':', 1)[1].split()[0])
    return self_cost, total, exit_cost


def callgrind_one(runner, kind, outfile):
    prefix = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + outfile]
    if os.path.exists(outfile):
        os.remove(outfile)
    t0 = time.perf_counter()
    runner.run(kind, 'cg-' + kind, prefix=prefix)
    log('callgrind %s: %.1f s' % (kind, time.perf_counter() - t0))
    cost, total, exit_cost = parse_callgrind(outfile)
    by_ob = {}
    for (ob, fn), c in cost.items():
        by_ob[ob] = by_ob.get(ob, 0) + c
    summed = sum(cost.values())
    return {'total': total if total is not None else summed, 'summed': summed,
            'exit': exit_cost, 'by_object': by_ob, 'by_function': cost}


def needed_libraries(path):
    """DT_NEEDED entries of a shared object, read with readelf if present."""
    if shutil.which('readelf') is None:
        return ['? (no readelf)']
    out = subprocess.run(['readelf', '-d', path], capture_output=True, text=True).stdout
    return re.findall(r'\(NEEDED\).*\[(.*)\]', out) or ['none']


def short_ob(ob):
    return os.path.basename(ob or '?')


def loader_ir(r):
    return sum(c for ob, c in r['by_object'].items() if short_ob(ob).startswith('ld-'))


def report_family_callgrind(fam, m, s, n):
    """Print one family's module and script counts; returns its summary."""
    print()
    print('python %s: instructions (Ir), one run each under valgrind --tool=callgrind, '
          '%d samples' % (fam.label, n))
    print('  %-8s %15d  (%.0f per sample)' % (fam.module, m['total'], m['total'] / n))
    print('  %-8s %15d  (%.0f per sample)' % (fam.script, s['total'], s['total'] / n))
    print('  %s/%s  %.4f' % (fam.module, fam.script, m['total'] / s['total']))
    print('  (self costs summed over the file: %s %d, %s %d)'
          % (fam.module, m['summed'], fam.script, s['summed']))
    for kind, r in ((fam.module, m), (fam.script, s)):
        print()
        print('%s run: share of instructions by object file (self cost)' % kind)
        for ob, c in sorted(r['by_object'].items(), key=lambda kv: -kv[1]):
            if c * 10000 < r['summed'] and 'tarnwick' not in (ob or ''):
                continue
            print('  %7.3f %%  %15d  %s' % (100.0 * c / r['summed'], c, short_ob(ob)))
    own_ob = os.path.basename(fam.module_file)
    own = sum(c for ob, c in m['by_object'].items() if short_ob(ob) == own_ob)
    lm, ls = loader_ir(m), loader_ir(s)
    print()
    print('dynamic loader (ld-*.so, a cost paid once per run): %s %d, %s %d, '
          'difference %+d Ir' % (fam.module, lm, fam.script, ls, lm - ls))
    print('%s/%s leaving the loader out: %.4f'
          % (fam.module, fam.script, (m['summed'] - lm) / float(s['summed'] - ls)))
    em, es = m['exit'], s['exit']
    print("interpreter's exit (Py_FinalizeEx, a cost paid once per run): %s %d, %s %d, "
          'difference %+d Ir' % (fam.module, em, fam.script, es, em - es))
    exit_ratio = (m['total'] - em) / float(s['total'] - es) if s['total'] > es else None
    if exit_ratio is not None:
        print('%s/%s leaving the exit out: %.4f' % (fam.module, fam.script, exit_ratio))
    print('libraries %s needs: %s' % (fam.module_file, ', '.join(
        needed_libraries(fam.module_file))))
    print()
    print("module's own code (object %s): %d Ir = %.4f %% of the %s run"
          % (own_ob, own, 100.0 * own / m['summed'], fam.module))
    print("interpreter, standard library and the rest: %.4f %%" % (100.0 - 100.0 * own / m['summed']))
    fns = sorted(((c, fn) for (ob, fn), c in m['by_function'].items()
                  if short_ob(ob) == own_ob), reverse=True)
    if fns:
        print()
        print('%s functions by self Ir (top 12)' % own_ob)
        for c, fn in fns[:12]:
            print('  %12d  %s' % (c, fn))
    return {'python': fam.python, 'version': fam.version, 'build': fam.build,
            'module_ir': m['total'], 'script_ir': s['total'],
            'ratio': m['total'] / s['total'], 'own_ir': own,
            'loader_ir': {'module': lm, 'script': ls},
            'exit_ir': {'module': em, 'script': es}, 'ratio_without_exit': exit_ratio,
            'own_share': own / m['summed'],
            'module_by_object': {short_ob(k): v for k, v in m['by_object'].items()},
            'script_by_object': {short_ob(k): v for k, v in s['by_object'].items()}}


def mode_callgrind(args, runner, info, n, families):
    need_tool('valgrind', 'valgrind')
    cgdir = os.path.join(args.work, 'callgrind')
    os.makedirs(cgdir, exist_ok=True)
    kinds = [k for fam in families for k in (fam.module, fam.script)]
    # Instruction counts do not depend on the load, so the runs go in parallel.
    log('callgrind: %d runs in parallel' % len(kinds))
    with concurrent.futures.ThreadPoolExecutor(len(kinds)) as ex:
        res = dict(zip(kinds, ex.map(lambda kind: callgrind_one(
            runner, kind, os.path.join(cgdir, '%s-n%d.out' % (kind, n))), kinds)))
    summaries = [report_family_callgrind(fam, res[fam.module], res[fam.script], n)
                 for fam in families]
    first = families[0]
    out = dict(summaries[0])
    out.update({'machine': info, 'samples': n})
    if len(families) > 1:
        print()
        print('across interpreters (Ir, same dataset)')
        out['others'] = {}
        for fam, summ in zip(families[1:], summaries[1:]):
            cross = {'%s/%s' % (fam.module, first.module): summ['module_ir'] / out['module_ir'],
                     '%s/%s' % (fam.script, first.script): summ['script_ir'] / out['script_ir']}
            for k, v in cross.items():
                print('  %-22s %.4f' % (k, v))
            summ['cross'] = cross
            out['others'][fam.label] = summ
    print()
    print('module/script by interpreter (Ir of one run each, PYTHONHASHSEED=0, module and '
          'script with the same PYTHONPATH; N=%d)' % n)
    print('  %-7s %14s %14s %14s %14s %12s %12s' % (
        'python', 'module Ir', 'script Ir', 'module/script', 'exit left out', 'exit diff',
        'own code Ir'))
    table = []
    for fam, summ in zip(families, summaries):
        exits = summ['exit_ir']
        print('  %-7s %14d %14d %14.4f %14s %+12d %12d' % (
            fam.label, summ['module_ir'], summ['script_ir'], summ['ratio'],
            '%.4f' % summ['ratio_without_exit'] if summ['ratio_without_exit'] else '?',
            exits['module'] - exits['script'], summ['own_ir']))
        table.append({'python': fam.label, 'module_ir': summ['module_ir'],
                      'script_ir': summ['script_ir'], 'ratio': summ['ratio'],
                      'ratio_without_exit': summ['ratio_without_exit'],
                      'exit_diff': exits['module'] - exits['script'],
                      'own_ir': summ['own_ir']})
    print("  (exit left out: module/script without the interpreter's exit, Py_FinalizeEx; "
          'exit diff: what the module run spends there more than the script run)')
    out['table'] = table
    print()
    print('callgrind files: %s (callgrind_annotate --inclusive=no FILE)' % cgdir)
    return out


def mode_scaling(args, info, subjects, families, sizes):
    out = {'machine': info, 'sizes': sizes, 'repeat': args.repeat, 'runs': {}}
    kinds = [k for fam in families for k in (fam.module, fam.script)]
    rows = {}
    for n in sizes:
        ds = make_dataset(args.work, n, args.distinct, args.seed)
        d = describe_dataset(ds)
        print('dataset N=%d: %s (%.1f MB images, %d distinct)'
              % (n, ds, d['jpg_mb'], d['distinct_images']))
        runner = Runner(args, subjects, ds)
        if args.warmup:
            log('warm-up at N=%d (not counted)' % n)
            warm_up(runner, families, kinds, check=False)
        res = {k: [] for k in kinds}
        for k in range(args.repeat):
            for kind in kinds:
                r = runner.run(kind, '%s-%d-%d' % (kind, n, k))
                res[kind].append(r)
                log('N=%d round %d/%d %-7s wall %.3f s  cpu %.3f s  rss %.1f MB'
                    % (n, k + 1, args.repeat, kind, r['wall'], r['cpu'], r['rss_kb'] / 1024))
        rows[n] = res
        out['runs'][str(n)] = res
    print()
    print('%-8s %8s %16s %16s %14s   %s' % ('', 'N', 'wall ms/sample', 'cpu ms/sample',
                                           'peak RSS MB', 'RSS of each round, KB'))
    for kind in kinds:
        for n in sizes:
            rs = rows[n][kind]
            print('%-8s %8d %16.4f %16.4f %14.2f   %s' % (
                kind, n, med([r['wall'] for r in rs]) * 1000 / n,
                med([r['cpu'] for r in rs]) * 1000 / n, max(r['rss_kb'] for r in rs) / 1024,
                ' '.join(str(r['rss_kb']) for r in rs)))
    print('(times: medians over %d rounds per size; peak RSS: the largest of the rounds)'
          % args.repeat)
    a, b = sizes
    print()
    print('from N=%d to N=%d' % (a, b))
    summary = {}
    for kind in kinds:
        pa = {m: med([r[m] for r in rows[a][kind]]) / a for m in ('wall', 'cpu')}
        pb = {m: med([r[m] for r in rows[b][kind]]) / b for m in ('wall', 'cpu')}
        ra = max(r['rss_kb'] for r in rows[a][kind])
        rb = max(r['rss_kb'] for r in rows[b][kind])
        ma = med([r['rss_kb'] for r in rows[a][kind]])
        mb = med([r['rss_kb'] for r in rows[b][kind]])
        summary[kind] = {'wall_per_sample_ratio': pb['wall'] / pa['wall'],
                         'cpu_per_sample_ratio': pb['cpu'] / pa['cpu'],
                         'rss_growth_kb': rb - ra, 'rss_a_kb': ra, 'rss_b_kb': rb,
                         'rss_median_growth_kb': mb - ma}
        print('  %-7s time per sample at %d / at %d: wall %.3f, cpu %.3f;  peak RSS %.2f -> %.2f MB '
              '(growth %+d KB; of the medians %+d KB)'
              % (kind, b, a, pb['wall'] / pa['wall'], pb['cpu'] / pa['cpu'],
                 ra / 1024, rb / 1024, rb - ra, mb - ma))
    for fam in families:
        gm, gs = summary[fam.module]['rss_growth_kb'], summary[fam.script]['rss_growth_kb']
        print("  python %s: peak RSS growth, %s %+d KB vs %s %+d KB (difference %+d KB = %+.1f "
              "bytes per added sample)" % (fam.label, fam.module, gm, fam.script, gs, gm - gs,
                                           (gm - gs) * 1024.0 / (b - a)))
    print('  the spread of one size over its rounds is in the table above')
    out['summary'] = summary
    if args.massif:
        out['massif'] = scaling_massif(args, subjects, families, sizes)
    return out


def massif_peak(path):
    """Largest heap (+ allocator overhead) over the snapshots of a massif file."""
    with open(path) as f:
        text = f.read()
    heap = [int(x) for x in re.findall(r'^mem_heap_B=(\d+)', text, re.M)]
    extra = [int(x) for x in re.findall(r'^mem_heap_extra_B=(\d+)', text, re.M)]
    return max(h + e for h, e in zip(heap, extra))


def scaling_massif(args, subjects, families, sizes):
    """Peak memory under valgrind's massif at both sizes: counted by the tool,
    so not disturbed by other processes (repeat runs still differ by some
    hundred bytes of heap and some tens of KB of pages). 'malloc' is the C heap; 'mapped' counts every
    mapped page (--pages-as-heap), which also takes in the interpreter's
    object arenas and the loaded libraries."""
    need_tool('valgrind', 'valgrind')
    mdir = os.path.join(args.work, 'massif')
    os.makedirs(mdir, exist_ok=True)
    kinds = [k for fam in families for k in (fam.module, fam.script)]
    jobs = []
    for n in sizes:
        runner = Runner(args, subjects, make_dataset(args.work, n, args.distinct, args.seed))
        for kind in kinds:
            for what in ('malloc', 'mapped'):
                jobs.append((runner, kind, n, what))

    def one(job):
        runner, kind, n, what = job
        tag = 'massif-%s-%d-%s' % (kind, n, what)
        report = os.path.join(mdir, tag + '.out')
        prefix = ['valgrind', '--tool=massif', '--massif-out-file=' + report,
                  '--depth=1', '--peak-inaccuracy=0.0']
        if what == 'mapped':
            prefix.append('--pages-as-heap=yes')
        out = runner.fresh_out(tag)
        with open(os.devnull, 'wb') as devnull, open(report + '.stderr', 'wb') as err:
            code = subprocess.run(runner.argv(kind, out, prefix), stdin=subprocess.DEVNULL,
                                  stdout=devnull, stderr=err, env=runner.env(kind)).returncode
        if os.path.lexists(out):
            shutil.rmtree(out)
        if code != 0:
            die('massif run failed: %s (see %s.stderr)' % (tag, report))
        return (kind, n, what), massif_peak(report)

    log('massif: %d runs, %d at a time' % (len(jobs), os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as ex:
        peaks = dict(ex.map(one, jobs))
    a, b = sizes
    print()
    print('peak memory counted by valgrind massif (bytes; not affected by the load of the machine)')
    print('%-8s %-7s %14s %14s %14s %16s' % ('', '', 'N=%d' % a, 'N=%d' % b, 'growth',
                                              'per added sample'))
    result = {}
    for what in ('malloc', 'mapped'):
        for kind in kinds:
            pa, pb = peaks[(kind, a, what)], peaks[(kind, b, what)]
            result['%s/%s' % (kind, what)] = {'a': pa, 'b': pb, 'growth': pb - pa}
            print('%-8s %-7s %14d %14d %+14d %16.1f' % (kind, what, pa, pb, pb - pa,
                                                        (pb - pa) / float(b - a)))
    for fam in families:
        for what in ('malloc', 'mapped'):
            gm = result['%s/%s' % (fam.module, what)]['growth']
            gs = result['%s/%s' % (fam.script, what)]['growth']
            print('  python %s: %s growth, %s minus %s: %+d bytes'
                  % (fam.label, what, fam.module, fam.script, gm - gs))
    print('  (malloc: the C heap, allocator overhead included; mapped: every mapped page, '
          'object arenas and libraries included)')
    return result


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument('--callgrind', action='store_true',
                      help='instruction counts under valgrind (default --samples 300)')
    mode.add_argument('--scaling', action='store_true',
                      help='runs at N and 10*N (default N 2000)')
    ap.add_argument('--massif', action='store_true',
                    help='with --scaling: also peak memory under valgrind massif')
    ap.add_argument('--samples', type=int, help='N (default 5000; 300 with --callgrind; '
                    '2000 with --scaling)')
    ap.add_argument('--repeat', type=int, help='rounds (default 5; 3 with --scaling)')
    ap.add_argument('--warmup', type=int, choices=(0, 1), default=1,
                    help='one uncounted round first (default 1)')
    ap.add_argument('--dataset', help='use this IN_ROOT instead of making one')
    ap.add_argument('--work', default='/tmp/tarnwick-bench', help='cache and output dir')
    ap.add_argument('--build', default=os.path.join(REPO, 'build'),
                    help='dir holding the module (default: <repo>/build)')
    ap.add_argument('--python', help='the 2.7 interpreter (default: the one the build uses)')
    ap.add_argument('--py3', metavar='PATH', action='append',
                    help='also measure a 3.x build: its module and the script under this '
                    'interpreter (module3, script3), on the same dataset; may be given '
                    'more than once, and `pyenv` stands for every pyenv 3.x the build supports '
                    '(then module3.X, script3.X)')
    ap.add_argument('--py3-build', metavar='DIR',
                    help='dir holding the 3.x module, tarnwick<EXT_SUFFIX> (default: BUILD/pyXY, e.g. '
                    'build/py311, for the version of --py3)')
    ap.add_argument('--distinct', type=int, default=300, help='distinct images (default 300)')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--rotate', action='store_true',
                    help='rotate the order each round (ABC, BCA, CAB, ...) instead of ABC ABC')
    ap.add_argument('--no-sync', action='store_true',
                    help='skip the sync after removing each output dir')
    ap.add_argument('--json', help='also write the results here (default: WORK/results-MODE.json)')
    args = ap.parse_args()

    args.work = os.path.abspath(args.work)
    args.build = os.path.abspath(args.build)
    if args.repeat is None:
        args.repeat = 3 if args.scaling else 5
    if args.samples is None:
        args.samples = 300 if args.callgrind else 2000 if args.scaling else 5000
    if args.repeat < 1 or args.samples < 1:
        die('--repeat and --samples must be positive')
    python, pyver = find_python(args)
    families = [Family(short_version(pyver), python, pyver, args.build, '')]
    if not os.path.exists(families[0].module_file):
        die('no %s in %s: build first (cmake -S %s -B %s && cmake --build %s -j) '
            'or pass --build' % (os.path.basename(families[0].module_file), args.build,
                                 REPO, args.build, args.build))
    need_tool('cjpeg', 'libjpeg-turbo-progs')
    if args.py3 or args.py3_build:
        families += py3_families(args)
    subjects = make_subjects(families)
    os.makedirs(args.work, exist_ok=True)
    info = machine_info()
    info['true_rss_kb'] = Runner(args, subjects, args.work).measured(['true'], 'true')['rss_kb']
    modename = 'callgrind' if args.callgrind else 'scaling' if args.scaling else 'timed'
    print('tarnwick benchmark, mode %s: %s' % (modename, ' '.join(sys.argv)))

    if args.scaling:
        if args.dataset:
            die('--scaling makes its own datasets; --dataset is not used')
        print_common(info, families)
        result = mode_scaling(args, info, subjects, families, [args.samples, 10 * args.samples])
    else:
        if args.dataset:
            dataset = os.path.abspath(args.dataset)
            if not os.path.isdir(os.path.join(dataset, 'Annotations')):
                die('%s has no Annotations folder' % dataset)
        else:
            dataset = make_dataset(args.work, args.samples, args.distinct, args.seed)
        ds = describe_dataset(dataset)
        print_header(info, families, dataset, ds)
        runner = Runner(args, subjects, dataset)
        if args.callgrind:
            result = mode_callgrind(args, runner, info, ds['samples'], families)
        else:
            result = mode_timed(args, runner, info, ds['samples'], families)
        result['dataset'] = ds
    result['python'] = python
    result['argv'] = sys.argv
    path = args.json or os.path.join(args.work, 'results-%s.json' % modename)
    with open(path, 'w') as f:
        json.dump(result, f, indent=1, default=str)
    print()
    print('results: %s' % path)


if __name__ == '__main__':
    main()
