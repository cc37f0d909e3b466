#!/usr/bin/env python3
"""Benchmark of the tarnwick job: the module against the same statements run
as a script under the same interpreter, and a plain copy as the floor.

Modes (see bench/README.md):
  default       alternating timed runs (wall, CPU, peak RSS per child)
  --callgrind   instruction counts of one module run and one script run
  --scaling     time per sample and peak memory at N and 10*N
  --parallel    the launcher's serial run against --jobs 2, 4, 8, with the
                import form, --check, 8 imports on 8 parts and cp -r, per
                process tree
  --parallel --terminal
                --jobs 8 with stdout and stderr /dev/null, a pipe and a
                pseudo-terminal, both drained by the driver

The interpreters and modules are the variants the build lists in
BUILD/tarnwick_variants.json.  The runs are measured first (progress on
stderr), then the report is printed from the results, which are also saved;
--report prints the report of a saved file again.
"""

import argparse
import json
import os
import sys

import datasets
import jobs_table
import parallel
import report
import runs
from common import REPO, die, log, need_tool


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument('--callgrind', action='store_true',
                      help='instruction counts under valgrind (default --samples 300)')
    mode.add_argument('--scaling', action='store_true',
                      help='runs at N and 10*N (default N 2000)')
    mode.add_argument('--parallel', action='store_true',
                      help='tarnwick IN OUT, the import form, tarnwick --jobs 2, 4, 8, tarnwick '
                      '--check, 8 imports on 8 parts and cp -r in the same rounds (default '
                      '--samples 20000, every image distinct)')
    mode.add_argument('--report', metavar='RESULTS.json',
                      help='print the report of a saved results file and measure nothing')
    ap.add_argument('--massif', action='store_true',
                    help='with --scaling: also peak memory under valgrind massif')
    ap.add_argument('--samples', type=int, help='N (default 5000; 300 with --callgrind; '
                    '2000 with --scaling)')
    ap.add_argument('--repeat', type=int, help='rounds (default 5; 3 with --scaling)')
    ap.add_argument('--warmup', type=int, choices=(0, 1), default=1,
                    help='one uncounted round first (default 1)')
    ap.add_argument('--dataset', help='use this IN_ROOT instead of making one')
    ap.add_argument('--work', default='/tmp/tarnwick-bench', help='cache and output dir')
    ap.add_argument('--build', default=os.path.join(REPO, 'build-release'),
                    help='the build to measure (default: <repo>/build-release); its main variant '
                    'gives module and script')
    ap.add_argument('--py3', metavar='VARIANT', action='append',
                    help="also measure a 3.x variant of the build: its module and the script "
                    "under its interpreter (module3, script3), on the same dataset. VARIANT is "
                    "the variant's name (py311), version (3.11) or interpreter; `all` or `pyenv` "
                    "stands for every 3.x variant besides the main one. May be given more than "
                    "once; with several, the runs are named module3.X, script3.X")
    ap.add_argument('--terminal', action='store_true',
                    help='with --parallel: measure only tarnwick --jobs 8, with its stdout into '
                    '/dev/null (jobs8), and its stdout and stderr into a pipe (jobs8-pipe) and '
                    'into a pseudo-terminal (jobs8-tty) that the benchmark reads as they are '
                    'written; reports jobs8-tty / jobs8-pipe and the bytes written')
    ap.add_argument('--with-build', metavar='DIR', action='append', default=[],
                    help='with --parallel: also measure the main variant and launcher of this '
                    'build folder (e.g. one configured with -DTARNWICK_PYTHON=python3.11); '
                    'may be given more than once')
    ap.add_argument('--launcher', metavar='PATH', action='append', default=[],
                    help='with --parallel: run PATH instead of BUILD/tarnwick, for --build, then '
                    'for each --with-build in order (a stand-in with the same command line)')
    ap.add_argument('--jobs-list', metavar='N,N,...',
                    help='with --parallel: also tarnwick --jobs N for each N (0: the launcher '
                    'chooses), e.g. 1,2,4,8,12,14,0, and a table of them with the launcher '
                    "process's own CPU per sample")
    ap.add_argument('--distinct', type=int, help='distinct images (default 300; with --parallel, '
                    'as many as samples: no hard links)')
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
        args.samples = (300 if args.callgrind else 2000 if args.scaling
                        else 20000 if args.parallel else 5000)
    if args.distinct is None:
        args.distinct = args.samples if args.parallel else 300
    if (args.with_build or args.launcher or args.terminal or args.jobs_list) and not args.parallel:
        die('--with-build, --launcher, --terminal and --jobs-list go with --parallel')
    if len(args.launcher) > 1 + len(args.with_build):
        die('more --launcher than builds')
    if args.parallel and args.py3:
        die('--parallel measures the main variant of each build: use --with-build for 3.x')
    if args.repeat < 1 or args.samples < 1:
        die('--repeat and --samples must be positive')
    if args.scaling and args.dataset:
        die('--scaling makes its own datasets; --dataset is not used')
    return args


def print_saved(path):
    try:
        with open(path) as handle:
            results = json.load(handle)
    except (OSError, ValueError) as e:
        die('cannot read %s: %s' % (path, e))
    if not isinstance(results, dict) or 'mode' not in results:
        die('%s is not a results file of this version of bench/run.py' % path)
    sys.stdout.write(report.render(results)[0])


def measure_parallel(args):
    builds = [args.build] + [os.path.abspath(b) for b in args.with_build]
    launchers = args.launcher + [None] * (len(builds) - len(args.launcher))
    families = [parallel.Family(b, l) for b, l in zip(builds, launchers)]
    if args.jobs_list:
        for fam in families:
            jobs_table.extend(fam, jobs_table.parse_list(args.jobs_list), (1,) + parallel.JOBS,
                              parallel.launcher_run)
    if len(set(fam.label for fam in families)) != len(families):
        die('--parallel: the builds need different interpreter versions')
    need_tool('cjpeg', 'libjpeg-turbo-progs')
    os.makedirs(args.work, exist_ok=True)
    parallel.check_tree_helper(args.work)
    info = runs.machine_info()
    log('mode parallel: %s' % ', '.join('%s (%s)' % (f.launcher, f.version) for f in families))
    results = {'mode': 'terminal' if args.terminal else 'parallel', 'argv': sys.argv,
               'build': args.build, 'machine': info,
               'families': [fam.as_dict() for fam in families], 'repeat': args.repeat,
               'warmup': args.warmup, 'rotate': args.rotate}
    results.update(parallel.measure_parallel(args, families))
    results['machine']['loadavg_end'] = os.getloadavg()
    return results


def measure(args):
    """The results of the mode the options ask for."""
    if args.parallel:
        return measure_parallel(args)
    families = runs.select_families(args.build, args.py3)
    # What the benchmark alone needs (the build and the tests do not), said
    # before any run rather than after the first rounds.
    need_tool('cjpeg', 'libjpeg-turbo-progs')
    if args.callgrind or args.massif:
        need_tool('valgrind', 'valgrind')
    subjects = runs.make_subjects(families)
    os.makedirs(args.work, exist_ok=True)
    info = runs.machine_info()
    info['true_rss_kb'] = runs.Runner(args.work, subjects, args.work).measured(
        ['true'], 'true')['rss_kb']
    mode = 'callgrind' if args.callgrind else 'scaling' if args.scaling else 'timed'
    log('mode %s, build %s: %s' % (mode, args.build, ', '.join(subjects)))
    results = {'mode': mode, 'argv': sys.argv, 'build': args.build, 'machine': info,
               'python': families[0].python, 'families': [fam.as_dict() for fam in families],
               'repeat': args.repeat, 'warmup': args.warmup, 'rotate': args.rotate}
    sync = not args.no_sync
    if args.scaling:
        results.update(runs.measure_scaling(
            args.work, subjects, families, [args.samples, 10 * args.samples], args.repeat,
            args.warmup, args.distinct, args.seed, sync, args.massif))
        return results
    if args.dataset:
        dataset = os.path.abspath(args.dataset)
        if not os.path.isdir(os.path.join(dataset, 'Annotations')):
            die('%s has no Annotations folder' % dataset)
    else:
        dataset = datasets.make_dataset(args.work, args.samples, args.distinct, args.seed)
    results['dataset'] = datasets.describe_dataset(dataset)
    results['dataset']['path'] = dataset
    results['samples'] = results['dataset']['samples']
    runner = runs.Runner(args.work, subjects, dataset, sync, fixed_hash=args.callgrind)
    if args.callgrind:
        results.update(runs.measure_callgrind(runner, families, args.work, results['samples']))
    else:
        results.update(runs.measure_timed(runner, families, args.repeat, args.warmup,
                                          args.rotate))
    return results


def main():
    args = parse_args()
    if args.report:
        print_saved(args.report)
        return
    results = measure(args)
    text, results['figures'] = report.render(results)
    path = args.json or os.path.join(args.work, 'results-%s.json' % results['mode'])
    with open(path, 'w') as f:
        json.dump(results, f, indent=1, default=str)
    sys.stdout.write(text)
    print()
    print('results: %s' % path)


if __name__ == '__main__':
    main()
