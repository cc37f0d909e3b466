"""The --parallel mode: the launcher's serial run against `--jobs N`, with the
module's import form, the launcher's `--check`, 8 imports at once on 8 parts
of the dataset and `cp -r` in the same rounds on the same dataset; with
--terminal, `--jobs 8` with its output into /dev/null, a pipe and a terminal.

Each run is measured by measure_tree.c, which follows every process of the
run, so that the workers' CPU time is counted whether or not the launcher
waits for them, and each worker's peak RSS is its own (VmHWM read at its
exit), where wait4() on the launcher would give only the largest one.
"""

import os
import subprocess

import datasets
import runs
import terminal
from common import die, log

JOBS = (2, 4, 8)
SOURCE = 'measure_tree.c'

# The control for the shared output folders: this many imports at once, one
# on each part of the listing, into one OUT or into one OUT each.
PARTS = 8

# Starts `PYTHON -c 'import tarnwick' PART OUT` for each PART OUT pair of its
# arguments, all at once; exits 1 unless every one exits 0.
START_ALL = """py=$1; shift; pids=
while [ $# -gt 0 ]; do "$py" -c 'import tarnwick' "$1" "$2" & pids="$pids $!"; shift 2; done
code=0; for pid in $pids; do wait "$pid" || code=1; done; exit $code"""


class Family(object):
    """The main variant of a build folder: its interpreter, its module and
    the launcher CMake wrote for it (or a stand-in with the same command
    line)."""

    def __init__(self, build, launcher=None):
        variant = runs.read_variants(build)[0]
        self.build = build
        self.label = runs.short_version(variant['version'])
        self.python, self.version = variant['python'], variant['version']
        self.module_file, self.module_dir = variant['module'], variant['module_dir']
        self.launcher = os.path.abspath(launcher or os.path.join(build, 'tarnwick'))
        for path in (self.module_file, self.launcher):
            if not os.path.exists(path):
                die('no %s: build first (cmake --build %s -j)' % (path, build))
        self.serial, self.imported = 'serial-' + self.label, 'import-' + self.label
        self.jobs = dict((n, 'jobs%d-%s' % (n, self.label)) for n in JOBS)
        # More --jobs runs (jobs_table.extend), after the mode's own.
        self.extra = []
        self.check, self.check_jobs8 = 'check-' + self.label, 'check-jobs8-' + self.label
        self.parts_one_out = 'parts%d-one-out-%s' % (PARTS, self.label)
        self.parts_own_out = 'parts%d-own-out-%s' % (PARTS, self.label)
        # --terminal: --jobs 8 with its stdout and stderr a pipe, a terminal.
        self.jobs8_pipe, self.jobs8_tty = 'jobs8-pipe-' + self.label, 'jobs8-tty-' + self.label
        # --jobs 8 --link-images: each image hard-linked into OUT, not copied.
        self.jobs8_link = 'jobs8-link-' + self.label

    def subjects(self, term=False):
        if term:
            return [launcher_run(self.jobs[8], 'launcher', self.launcher, 8),
                    launcher_run(self.jobs8_pipe, 'launcher', self.launcher, 8, terminal.PIPE),
                    launcher_run(self.jobs8_tty, 'launcher', self.launcher, 8, terminal.TTY)]
        out = [runs.Subject(self.serial, 'launcher', self.launcher),
               runs.Subject(self.imported, 'module', self.python, self.module_dir)]
        for n in JOBS:
            out.append(launcher_run(self.jobs[n], 'launcher', self.launcher, n))
        out += self.extra
        out.append(launcher_run(self.jobs8_link, 'launcher', self.launcher, 8, link=True))
        out.append(launcher_run(self.check, 'check', self.launcher))
        out.append(launcher_run(self.check_jobs8, 'check', self.launcher, 8))
        for name, own_out in ((self.parts_one_out, False), (self.parts_own_out, True)):
            s = runs.Subject(name, 'parts', self.python, self.module_dir)
            s.own_out = own_out
            out.append(s)
        return out

    def kinds(self, term=False):
        if term:
            return [self.jobs[8], self.jobs8_pipe, self.jobs8_tty]
        return ([self.serial, self.imported] + [self.jobs[n] for n in JOBS]
                + [s.name for s in self.extra] + [self.jobs8_link]
                + [self.check, self.check_jobs8, self.parts_one_out, self.parts_own_out])

    def as_dict(self):
        d = dict(vars(self))
        del d['extra']
        d['jobs'] = dict((str(n), k) for n, k in self.jobs.items())
        return d


def launcher_run(name, role, launcher, jobs=None, sink=terminal.NULL, link=False):
    """A run of the launcher: a conversion (role 'launcher') or a check of
    IN alone (role 'check'), with --jobs when jobs is given and
    --link-images when link is, its stdout and stderr going to sink (see
    terminal.py)."""
    s = runs.Subject(name, role, launcher)
    s.jobs = jobs
    s.sink = sink
    s.link = link
    return s


class TreeRunner(runs.Runner):
    """Runner whose runs go through measure_tree: the results add the tree's
    wall time, every process's own CPU time and peak RSS, and the load
    average just before the run.  `parts` are the control's inputs."""

    def __init__(self, work, subjects, dataset, parts, sync=True):
        runs.Runner.__init__(self, work, subjects, dataset, sync)
        self.measure = runs.build_measure(work, SOURCE)
        self.parts = parts

    def part_outs(self, name, out):
        """Where each import of the control writes."""
        if self.subjects[name].own_out:
            return [os.path.join(out, 'p%d' % i) for i in range(len(self.parts))]
        return [out] * len(self.parts)

    def prepare(self, name, out):
        if self.subjects[name].role != 'parts':
            runs.Runner.prepare(self, name, out)
            return
        os.mkdir(out)
        if not self.subjects[name].own_out:
            # The job makes a missing folder after testing that it is not
            # there, which 8 processes at once would race on; the launcher
            # too makes the tree before its workers start.
            for sub in ('Annotations', 'JPEGImages'):
                os.mkdir(os.path.join(out, sub))

    def argv(self, name, out, prefix=()):
        s = self.subjects[name]
        jobs = ['--jobs', str(s.jobs)] if getattr(s, 'jobs', None) is not None else []
        if getattr(s, 'link', False):
            jobs.append('--link-images')
        if s.role == 'launcher':
            return [s.python] + jobs + [self.dataset, out]
        if s.role == 'check':
            # Nothing is written: OUT is no argument of the check.
            return [s.python, '--check'] + jobs + [self.dataset]
        if s.role == 'parts':
            pairs = zip(self.parts, self.part_outs(name, out))
            return ['sh', '-c', START_ALL, 'sh', s.python] + [x for pair in pairs for x in pair]
        return runs.Runner.argv(self, name, out, prefix)

    def written(self, name, out):
        """The output tree (or trees) a run writes, to compare with the
        serial run's; none for a check."""
        role = self.subjects[name].role
        if role == 'parts' and self.subjects[name].own_out:
            return self.part_outs(name, out)
        return None if role == 'check' else out

    def env(self, name):
        # The launcher finds its module itself; PYTHONPATH would only add a
        # path entry the serial run does not have.
        if self.subjects[name].role in ('launcher', 'check'):
            return dict(self.base_env)
        return runs.Runner.env(self, name)

    def run(self, name, tag, keep=False, prefix=()):
        out = self.fresh_out(tag)
        self.prepare(name, out)
        result = self.measured(self.argv(name, out, prefix), tag, self.env(name),
                               getattr(self.subjects[name], 'sink', terminal.NULL))
        if not keep:
            self.clean(tag)
        return result

    def measured(self, argv, tag, env=None, sink=terminal.NULL):
        """One run under measure_tree; its stdout goes to sink, and so does
        its stderr unless sink is /dev/null (then stderr goes to a file, for
        the message of a run that fails)."""
        errpath = os.path.join(self.outdir, tag + '.stderr')
        report = os.path.join(self.outdir, tag + '.rusage')
        if os.path.exists(report):
            os.remove(report)
        load = os.getloadavg()[0]
        drain = terminal.Sink(sink)
        with open(errpath, 'wb') as err:
            fd = drain.open()
            try:
                child = subprocess.Popen([self.measure, report] + argv, stdin=subprocess.DEVNULL,
                                         stdout=fd, stderr=err if sink == terminal.NULL else fd,
                                         env=env or self.base_env, cwd=self.outdir)
                drain.close_child_end()
                code = child.wait()
            finally:
                written = drain.finish()
            if sink != terminal.NULL:
                err.write(drain.tail)
        try:
            with open(report) as f:
                first, procs = f.readline().split(), [line.split(None, 7) for line in f]
            if int(first[0]) != 0:
                code = int(first[0])
        except (OSError, ValueError, IndexError):
            code = code or -1
        if code != 0:
            with open(errpath, 'rb') as f:
                log(f.read().decode('utf-8', 'replace')[-4000:])
            die('run failed (exit %s): %s' % (code, ' '.join(argv)))
        os.remove(report)
        os.remove(errpath)
        wall, tree_wall, user, sys_, rss = first[1:6]
        plist = [{'pid': int(p[1]), 'ppid': int(p[2]), 'user': float(p[3]),
                  'sys': float(p[4]), 'rss_kb': int(p[5]), 'exit': float(p[6]),
                  'cmd': p[7].strip() if len(p) > 7 else ''} for p in procs]
        pids = set(p['pid'] for p in plist)
        # The process the helper started is the one whose parent is not in
        # the tree; the others are its descendants (the workers).
        roots = [p for p in plist if p['ppid'] not in pids]
        root = roots[0] if roots else None
        workers = [p for p in plist if p is not root]
        return {'wall': float(wall), 'tree_wall': float(tree_wall),
                'user': float(user), 'sys': float(sys_),
                'cpu': float(user) + float(sys_), 'rss_kb': int(rss),
                'tree_cpu': sum(p['user'] + p['sys'] for p in plist),
                'launcher_rss_kb': root['rss_kb'] if root else None,
                'launcher_cpu': root['user'] + root['sys'] if root else None,
                'worker_rss_kb': [p['rss_kb'] for p in workers],
                'worker_cpu': [p['user'] + p['sys'] for p in workers],
                'launcher_cpu': root['user'] + root['sys'] if root else None,
                'processes': len(plist), 'load': load, 'sink': sink, 'bytes': written}


def listing_bytes(python, dataset):
    """What the sorted listing of the annotations takes in that interpreter:
    the list and its strings, as sys.getsizeof counts them."""
    code = ('import os, sys; n = sorted(os.listdir(sys.argv[1])); '
            'sys.stdout.write(str(sys.getsizeof(n) + sum(sys.getsizeof(x) for x in n)))')
    out = subprocess.run([python, '-c', code, os.path.join(dataset, 'Annotations')],
                         capture_output=True, text=True, check=True).stdout
    return int(out)


def not_linked(dataset, out):
    """The images of out/JPEGImages that are not the same file (device and
    inode) as the image of that name in dataset/JPEGImages."""
    bad = []
    folder = os.path.join(out, 'JPEGImages')
    for name in sorted(os.listdir(folder)):
        a = os.stat(os.path.join(dataset, 'JPEGImages', name))
        b = os.stat(os.path.join(folder, name))
        if (a.st_dev, a.st_ino) != (b.st_dev, b.st_ino):
            bad.append(name)
    return bad


def hard_links(root):
    """How many files of root's two folders have more than one link."""
    linked = 0
    for sub in ('JPEGImages', 'Annotations'):
        folder = os.path.join(root, sub)
        for name in os.listdir(folder):
            linked += os.stat(os.path.join(folder, name)).st_nlink > 1
    return linked


def measure_parallel(args, families):
    """Rounds of every family's serial, import, --jobs and --check runs and
    of its control, and of cp -r; with args.terminal, of every family's
    --jobs 8 into /dev/null, a pipe and a terminal alone."""
    term = getattr(args, 'terminal', False)
    subjects = []
    for fam in families:
        subjects += fam.subjects(term)
    if term:
        kinds = [s.name for s in subjects]
        # The reference of the warm-up's check, not counted.
        subjects.append(runs.Subject(families[0].serial, 'launcher', families[0].launcher))
    else:
        subjects.insert(len(families[0].subjects()), runs.Subject('floor', 'floor'))
        kinds = [s.name for s in subjects]
    subjects = dict((s.name, s) for s in subjects)
    if args.dataset:
        dataset = os.path.abspath(args.dataset)
    else:
        dataset = datasets.make_dataset(args.work, args.samples, args.distinct, args.seed,
                                        own=True)
    described = datasets.describe_dataset(dataset)
    described['path'] = dataset
    parts = [] if term else datasets.make_parts(args.work, dataset, PARTS)
    runner = TreeRunner(args.work, subjects, dataset, parts, not args.no_sync)
    if args.warmup:
        # Also reads the whole input into the page cache: every counted run
        # is a warm one.  Each output goes as soon as it is checked, so that
        # the outputs kept do not push the input out of the cache.
        log('warm-up round (not counted), checking that every conversion gives the serial '
            'output')
        first = families[0].serial
        runner.run(first, 'warm-' + first, keep=True)
        reference = os.path.join(runner.outdir, 'warm-' + first)
        for kind in kinds:
            if kind == first:
                continue
            runner.run(kind, 'warm-' + kind, keep=True)
            out = os.path.join(runner.outdir, 'warm-' + kind)
            trees = runner.written(kind, out)
            if kind == 'floor':
                described['floor_hard_linked'] = hard_links(out)
            elif trees and not runs.same_outputs(reference, trees):
                die('%s and %s outputs differ (see %s)' % (first, kind, runner.outdir))
            if getattr(subjects[kind], 'link', False):
                unlinked = not_linked(dataset, out)
                if unlinked:
                    die('%s: %d images of OUT are not their IN image (first: %s; see %s)'
                        % (kind, len(unlinked), unlinked[0], runner.outdir))
                described.setdefault('linked_images', {})[kind] = len(
                    os.listdir(os.path.join(out, 'JPEGImages')))
            runner.clean('warm-' + kind)
        runner.clean('warm-' + first)
    res, orders = runs.run_rounds(runner, kinds, args.repeat, args.rotate)
    out = {'dataset': described, 'samples': described['samples'], 'order': kinds,
           'orders': orders, 'runs': res, 'meminfo': meminfo(), 'page_cache': 'warm',
           'drop_caches': 'not done: other sessions share the machine and its page cache'}
    if term:
        out['terminal_size'] = [terminal.ROWS, terminal.COLUMNS]
        return out
    out['parts'] = {'root': os.path.dirname(parts[0]),
                    'samples': [len(os.listdir(os.path.join(p, 'Annotations'))) for p in parts]}
    out['listing_bytes'] = dict((fam.label, listing_bytes(fam.python, dataset))
                                for fam in families)
    return out


def meminfo():
    try:
        with open('/proc/meminfo') as f:
            return dict((k, v.strip()) for k, v in (line.split(':', 1) for line in f)
                        if k in ('MemTotal', 'MemAvailable', 'Cached', 'Dirty'))
    except OSError:
        return {}


def check_tree_helper(work):
    """measure_tree needs ptrace on its own children; say so early if the
    machine refuses it."""
    exe = runs.build_measure(work, SOURCE)
    report = os.path.join(work, 'tree-check.rusage')
    code = subprocess.run([exe, report, 'true'], capture_output=True).returncode
    if code != 0:
        die('%s cannot follow a child here (ptrace refused?)' % exe)
    os.remove(report)
