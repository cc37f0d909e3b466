"""Measuring: the variants a build lists, the runs of one variant's module
and script (and of the plain copy), and the three ways of measuring them.

Every measured run is a separate child process with a fresh output folder;
its resources come from wait4() on that child alone (in the small helper
measure.c, so that the driver's own size does not count into the child's
peak RSS).  The functions here only measure: what they return is plain data
(the results that report.py prints and run.py saves).
"""

import concurrent.futures
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time

import datasets
from common import HERE, ORACLE, die, log, need_tool

VARIANTS_FILE = 'tarnwick_variants.json'


# ---------------------------------------------------------------------------
# The build's variants


def read_variants(build):
    """The variants the build lists in tarnwick_variants.json (written by
    configure), main one first."""
    path = os.path.join(build, VARIANTS_FILE)
    if not os.path.exists(path):
        die('build %s has no variants list; configure it with this version of the project'
            % build)
    with open(path) as handle:
        variants = json.load(handle)['variants']
    return sorted(variants, key=lambda v: not v['main'])


def short_version(version):
    return '.'.join(version.split('.')[:2])


def variant_matches(variant, item):
    """--py3 ITEM names a variant by name (py311), version (3.11 or 3.11.7)
    or interpreter path."""
    if item in (variant['name'], variant['version'], short_version(variant['version'])):
        return True
    exe = item if os.path.sep in item else shutil.which(item)
    return bool(exe) and os.path.exists(exe) and os.path.realpath(exe) == os.path.realpath(
        variant['python'])


def select_families(build, py3):
    """The families to measure: the build's main variant, then the variants
    that --py3 selects (`all`, or `pyenv` as a -DTARNWICK_EXTRA_PYTHONS=pyenv
    build has them: every other 3.x variant)."""
    variants = read_variants(build)
    main, others = variants[0], [v for v in variants[1:] if v['version'].startswith('3.')]
    chosen = []
    for item in py3 or []:
        if item in ('all', 'pyenv'):
            found = others
            if not found:
                die('--py3 %s: build %s lists no 3.x variant besides its main one '
                    '(configure it with -DTARNWICK_EXTRA_PYTHONS=pyenv)' % (item, build))
        else:
            found = [v for v in variants if variant_matches(v, item)]
            if not found:
                die('--py3 %s: build %s has no such variant; it has: %s' % (
                    item, build, ', '.join('%s (%s, %s)' % (v['name'], v['version'], v['python'])
                                           for v in variants)))
            for v in found:
                if v is main:
                    die('--py3 %s is the main variant of build %s, measured anyway' % (item, build))
                if not v['version'].startswith('3.'):
                    die('--py3 %s is Python %s, not 3.x' % (item, v['version']))
        chosen += [v for v in found if v not in chosen]
    # One 3.x family keeps the names module3 and script3; several are told
    # apart by their version (module3.12, script3.12).
    families = [Family(main, '')] + [
        Family(v, '3' if len(chosen) == 1 else short_version(v['version'])) for v in chosen]
    for fam in families:
        if not os.path.exists(fam.module_file):
            die('no %s: build first (cmake --build %s -j)' % (fam.module_file, build))
    return families


class Family(object):
    """A module build and its interpreter: the module and the script run
    under that interpreter form the family's pair."""

    def __init__(self, variant, suffix):
        self.variant = variant['name']
        self.label = short_version(variant['version'])
        self.python, self.version = variant['python'], variant['version']
        self.module_file, self.module_dir = variant['module'], variant['module_dir']
        self.module, self.script = 'module' + suffix, 'script' + suffix

    def subjects(self):
        return [Subject(self.module, 'module', self.python, self.module_dir),
                Subject(self.script, 'script', self.python, self.module_dir)]

    def as_dict(self):
        return dict(vars(self))


def make_subjects(families):
    """name -> Subject, in the order of a round: the first family's module
    and script, the floor, then the pairs of the other families."""
    subjects = families[0].subjects() + [Subject('floor', 'floor')]
    for fam in families[1:]:
        subjects += fam.subjects()
    return dict((s.name, s) for s in subjects)


# ---------------------------------------------------------------------------
# Running children


class Subject(object):
    """One thing measured: the module or the script under one interpreter
    (role 'module' or 'script', with `path` as PYTHONPATH), or the plain
    copy (role 'floor')."""

    def __init__(self, name, role, python=None, path=None):
        self.name, self.role, self.python, self.path = name, role, python, path


class Runner(object):
    """Runs the subjects on one dataset, each run a fresh child with a fresh
    output folder under WORK/out."""

    def __init__(self, work, subjects, dataset, sync=True, fixed_hash=False):
        self.subjects = subjects
        self.dataset = dataset
        self.sync = sync
        self.outdir = os.path.join(work, 'out')
        self.measure = build_measure(work)
        self.base_env = dict(os.environ)
        for k in ('PYTHONSTARTUP', 'PYTHONINSPECT', 'PYTHONVERBOSE', 'PYTHONPATH'):
            self.base_env.pop(k, None)
        if fixed_hash:
            # 3.x hashes strings with a random seed, which moves instruction
            # counts by about 0.1 % from run to run; 2.7 uses seed 0 anyway.
            self.base_env['PYTHONHASHSEED'] = '0'
        os.makedirs(self.outdir, exist_ok=True)

    def env(self, name):
        """The same environment for a family's module and script (PYTHONPATH
        is that family's module folder); nothing else of ours."""
        env = dict(self.base_env)
        if self.subjects[name].path:
            env['PYTHONPATH'] = self.subjects[name].path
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

    def prepare(self, name, out):
        """What the runner makes before a run: cp -r copies into OUT."""
        if self.subjects[name].role == 'floor':
            os.mkdir(out)

    def run(self, name, tag, keep=False, prefix=()):
        """One child; returns dict(wall, cpu, user, sys, rss_kb)."""
        out = self.fresh_out(tag)
        self.prepare(name, out)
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
        if self.sync:
            os.sync()


def build_measure(work, source='measure.c'):
    """Compile measure.c (or another helper of bench/) into work/ (once per
    version of the source)."""
    src = os.path.join(HERE, source)
    with open(src, 'rb') as f:
        digest = hashlib.sha1(f.read()).hexdigest()[:12]
    exe = os.path.join(work, '%s-%s' % (os.path.splitext(source)[0], digest))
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
    image sizes (the images are plain copies).  b may also be a list of
    trees, which together must hold a's files, each in one of them."""
    trees = b if isinstance(b, list) else [b]
    for sub in ('Annotations', 'JPEGImages'):
        found = sorted((n, t) for t in trees for n in os.listdir(os.path.join(t, sub)))
        if [n for n, _ in found] != sorted(os.listdir(os.path.join(a, sub))):
            return False
        for n, t in found:
            pa, pb = os.path.join(a, sub, n), os.path.join(t, sub, n)
            if sub == 'Annotations':
                with open(pa, 'rb') as fa, open(pb, 'rb') as fb:
                    if fa.read() != fb.read():
                        return False
            elif os.path.getsize(pa) != os.path.getsize(pb):
                return False
    return True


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


# ---------------------------------------------------------------------------
# Rounds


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


def run_rounds(runner, kinds, repeat, rotate=False, tag='', note=''):
    """`repeat` rounds of one run of each kind, in the order of `kinds` or,
    with rotate, shifted by one more each round (ABC, BCA, CAB, ...).
    Returns kind -> the runs in round order, and the order of each round.
    `tag` goes into the runs' output folder names, `note` into the progress
    lines."""
    res = {k: [] for k in kinds}
    orders = []
    for k in range(repeat):
        shift = k % len(kinds) if rotate else 0
        order = kinds[shift:] + kinds[:shift]
        orders.append(order)
        for kind in order:
            r = runner.run(kind, '%s-%s%d' % (kind, tag, k))
            res[kind].append(r)
            log('%sround %d/%d %-7s wall %.3f s  cpu %.3f s  rss %.1f MB'
                % (note, k + 1, repeat, kind, r['wall'], r['cpu'], r['rss_kb'] / 1024))
    return res, orders


def pair_kinds(families):
    return [k for fam in families for k in (fam.module, fam.script)]


# ---------------------------------------------------------------------------
# The modes: each returns its part of the results


def measure_timed(runner, families, repeat, warmup, rotate):
    """Rounds of every subject: the families' modules and scripts and the floor."""
    kinds = list(runner.subjects)
    if warmup:
        log('warm-up round (not counted), checking module and script outputs agree')
        warm_up(runner, families, kinds, check=True)
    res, orders = run_rounds(runner, kinds, repeat, rotate)
    return {'order': kinds, 'orders': orders, 'runs': res}


CG_COST = re.compile(r'^[0-9+\-*]')


CG_NAME = re.compile(r'^\((\d+)\)(?: (.*))?$')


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


def short_ob(ob):
    return os.path.basename(ob or '?')


def callgrind_one(runner, kind, outfile, own_ob):
    """One run of `kind` under callgrind: its total, the self costs summed
    and by object file, the exit's inclusive cost, and the top functions of
    the object `own_ob` (the module's file)."""
    prefix = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + outfile]
    if os.path.exists(outfile):
        os.remove(outfile)
    t0 = time.perf_counter()
    runner.run(kind, 'cg-' + kind, prefix=prefix)
    log('callgrind %s: %.1f s' % (kind, time.perf_counter() - t0))
    cost, total, exit_cost = parse_callgrind(outfile)
    by_ob = {}
    for (ob, fn), c in cost.items():
        ob = '?' if ob is None else ob
        by_ob[ob] = by_ob.get(ob, 0) + c
    summed = sum(cost.values())
    own_functions = sorted(((c, fn) for (ob, fn), c in cost.items()
                            if short_ob(ob) == own_ob), reverse=True)[:12]
    return {'total': total if total is not None else summed, 'summed': summed,
            'exit': exit_cost, 'by_object': by_ob, 'own_functions': own_functions,
            'file': outfile}


def needed_libraries(path):
    """DT_NEEDED entries of a shared object, read with readelf if present."""
    if shutil.which('readelf') is None:
        return ['? (no readelf)']
    out = subprocess.run(['readelf', '-d', path], capture_output=True, text=True).stdout
    return re.findall(r'\(NEEDED\).*\[(.*)\]', out) or ['none']


def measure_callgrind(runner, families, work, n):
    """One run of each family's module and script under callgrind."""
    need_tool('valgrind', 'valgrind')
    cgdir = os.path.join(work, 'callgrind')
    os.makedirs(cgdir, exist_ok=True)
    own = dict((k, os.path.basename(fam.module_file))
               for fam in families for k in (fam.module, fam.script))
    kinds = pair_kinds(families)
    # Instruction counts do not depend on the load, so the runs go in parallel.
    log('callgrind: %d runs in parallel' % len(kinds))
    with concurrent.futures.ThreadPoolExecutor(len(kinds)) as ex:
        res = dict(zip(kinds, ex.map(lambda kind: callgrind_one(
            runner, kind, os.path.join(cgdir, '%s-n%d.out' % (kind, n)), own[kind]), kinds)))
    return {'callgrind_dir': cgdir, 'callgrind': res,
            'needed': dict((fam.label, needed_libraries(fam.module_file)) for fam in families)}


def measure_scaling(work, subjects, families, sizes, repeat, warmup, distinct, seed, sync,
                    massif):
    """Rounds of each family's module and script at each size."""
    kinds = pair_kinds(families)
    out = {'sizes': sizes, 'datasets': {}, 'runs': {}}
    for n in sizes:
        ds = datasets.make_dataset(work, n, distinct, seed)
        d = datasets.describe_dataset(ds)
        d['path'] = ds
        out['datasets'][str(n)] = d
        runner = Runner(work, subjects, ds, sync)
        if warmup:
            log('warm-up at N=%d (not counted)' % n)
            warm_up(runner, families, kinds, check=False)
        out['runs'][str(n)], _ = run_rounds(runner, kinds, repeat, tag='%d-' % n,
                                            note='N=%d ' % n)
    if massif:
        out['massif'] = measure_massif(work, subjects, families, sizes, distinct, seed, sync)
    return out


def massif_peak(path):
    """Largest heap (+ allocator overhead) over the snapshots of a massif file."""
    with open(path) as f:
        text = f.read()
    heap = [int(x) for x in re.findall(r'^mem_heap_B=(\d+)', text, re.M)]
    extra = [int(x) for x in re.findall(r'^mem_heap_extra_B=(\d+)', text, re.M)]
    return max(h + e for h, e in zip(heap, extra))


def measure_massif(work, subjects, families, sizes, distinct, seed, sync):
    """Peak memory under valgrind's massif at both sizes: counted by the tool,
    so not disturbed by other processes (repeat runs still differ by some
    hundred bytes of heap and some tens of KB of pages). 'malloc' is the C
    heap; 'mapped' counts every mapped page (--pages-as-heap), which also
    takes in the interpreter's object arenas and the loaded libraries.
    Returns 'KIND/N/WHAT' -> peak."""
    need_tool('valgrind', 'valgrind')
    mdir = os.path.join(work, 'massif')
    os.makedirs(mdir, exist_ok=True)
    kinds = pair_kinds(families)
    jobs = []
    for n in sizes:
        runner = Runner(work, subjects, datasets.make_dataset(work, n, distinct, seed), sync)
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
        return '%s/%d/%s' % (kind, n, what), massif_peak(report)

    log('massif: %d runs, %d at a time' % (len(jobs), os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as ex:
        return dict(ex.map(one, jobs))
