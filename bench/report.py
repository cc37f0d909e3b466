"""The report: tables and ratios made from the results of a measurement
(what runs.py measured, as run.py saves it in WORK/results-MODE.json).

render() gives the text and the figures derived for it; it reads nothing but
the results, so that a saved file prints the same report again.
"""

import os
import statistics

import jobs_table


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


def short_ob(ob):
    return os.path.basename(ob or '?')


def loader_ir(r):
    return sum(c for ob, c in r['by_object'].items() if short_ob(ob).startswith('ld-'))


class Lines(list):
    """The report's lines; called like print with one string, or none for
    an empty line."""

    def __call__(self, line=''):
        self.append(line)


def render(results):
    """(text, figures) of a results structure."""
    p = Lines()
    mode = results['mode']
    p('tarnwick benchmark, mode %s: %s' % (mode, ' '.join(results['argv'])))
    if mode in ('parallel', 'terminal'):
        figures = (parallel if mode == 'parallel' else terminal)(p, results)
        return '\n'.join(p) + '\n', figures
    print_common(p, results)
    if mode == 'scaling':
        figures = scaling(p, results)
    else:
        print_dataset(p, results)
        figures = callgrind(p, results) if mode == 'callgrind' else timed(p, results)
    return '\n'.join(p) + '\n', figures


def print_common(p, results):
    info = results['machine']
    p('machine: %s cores (%s usable), %s; kernel %s; load average %.2f %.2f %.2f'
      % (info['cores'], info['usable_cores'], info['cpu_model'] or '?',
         info['kernel'], *info['loadavg']))
    for fam in results['families']:
        p('python %-4s %s (%s)' % (fam['label'], fam['python'], fam['version']))
        p('  %s, %s: %s and tests/oracle_job.py under it'
          % (fam['module'], fam['script'], fam['module_file']))
    p('peak RSS of `true` run the same way (the measuring floor): %.1f MB'
      % (info['true_rss_kb'] / 1024))


def print_dataset(p, results):
    ds = results['dataset']
    p('dataset: %s' % ds['path'])
    p('         %d samples, %.1f objects/sample, images %.1f MB (%d distinct, %.0f KB avg), '
      'annotations %.1f MB' % (ds['samples'], ds['objects_per_sample'], ds['jpg_mb'],
                               ds['distinct_images'],
                               ds['jpg_mb'] * 1000 / max(1, ds['images']), ds['xml_mb']))


def ratio_pairs(families):
    """The ratios a timed run reports: each family's module over its script,
    the first family against the floor, then each other family's module and
    script against the first family's."""
    first = families[0]
    pairs = [(first['module'], first['script']), (first['module'], 'floor'),
             (first['script'], 'floor')]
    for fam in families[1:]:
        pairs += [(fam['module'], fam['script']), (fam['module'], first['module']),
                  (fam['script'], first['script']), (fam['module'], 'floor')]
    return pairs


# ---------------------------------------------------------------------------
# Timed rounds


def timed(p, results):
    families, res, kinds = results['families'], results['runs'], results['order']
    n, repeat, orders = results['dataset']['samples'], results['repeat'], results['orders']
    p()
    if results['rotate']:
        order_text = 'rotated each round (%s)' % '; '.join(', '.join(o) for o in orders[:3])
    else:
        order_text = 'in each round: ' + ', '.join(kinds)
    p('rounds: %d (+%d warm-up), order %s; each a fresh child and output dir'
      % (repeat, results['warmup'], order_text))
    p()
    p('%-8s %12s %12s %12s %12s %14s %12s' % ('', 'wall s', 'cpu s', 'user s', 'sys s',
                                              'peak RSS MB', 'wall ms/smp'))
    for kind in kinds:
        rs = res[kind]
        p('%-8s %12.3f %12.3f %12.3f %12.3f %14.1f %12.3f' % (
            kind, med([r['wall'] for r in rs]), med([r['cpu'] for r in rs]),
            med([r['user'] for r in rs]), med([r['sys'] for r in rs]),
            max(r['rss_kb'] for r in rs) / 1024, med([r['wall'] for r in rs]) * 1000 / n))
    p('(medians over rounds; peak RSS is the largest of the rounds)')
    p()
    p('ratio of medians (paired: min..max of the per-round ratios)')
    p('%-22s %-32s %-32s %s' % ('', 'wall', 'cpu', 'peak RSS'))
    ratios = {}

    def col(kind, metric):
        return [r[metric] for r in res[kind]]
    for a, b in ratio_pairs(families):
        row = {m: ratio_stats(col(a, m), col(b, m)) for m in ('wall', 'cpu', 'rss_kb')}
        ratios['%s/%s' % (a, b)] = row
        p('%-22s %-32s %-32s %s' % ('%s/%s' % (a, b), fmt_ratio(row['wall']),
                                    fmt_ratio(row['cpu']), fmt_ratio(row['rss_kb'])))
    p()
    p('same versus same (noise): median of odd rounds / median of even rounds '
      '(adjacent: min..max of round k+1 / round k)')
    for fam in families:
        for kind in (fam['script'], fam['module']):
            row = {m: noise_stats(col(kind, m)) for m in ('wall', 'cpu', 'rss_kb')}
            ratios['%s/%s' % (kind, kind)] = row
            p('%-22s %-32s %-32s %s' % ('%s/%s' % (kind, kind), fmt_noise(row['wall']),
                                        fmt_noise(row['cpu']), fmt_noise(row['rss_kb'])))
    return {'ratios': ratios}


# ---------------------------------------------------------------------------
# Instruction counts


def callgrind_family(p, fam, m, s, n, needed):
    """One family's module and script counts; returns its summary."""
    module, script = fam['module'], fam['script']
    p()
    p('python %s: instructions (Ir), one run each under valgrind --tool=callgrind, '
      '%d samples' % (fam['label'], n))
    p('  %-8s %15d  (%.0f per sample)' % (module, m['total'], m['total'] / n))
    p('  %-8s %15d  (%.0f per sample)' % (script, s['total'], s['total'] / n))
    p('  %s/%s  %.4f' % (module, script, m['total'] / s['total']))
    p('  (self costs summed over the file: %s %d, %s %d)'
      % (module, m['summed'], script, s['summed']))
    for kind, r in ((module, m), (script, s)):
        p()
        p('%s run: share of instructions by object file (self cost)' % kind)
        for ob, c in sorted(r['by_object'].items(), key=lambda kv: -kv[1]):
            if c * 10000 < r['summed'] and 'tarnwick' not in (ob or ''):
                continue
            p('  %7.3f %%  %15d  %s' % (100.0 * c / r['summed'], c, short_ob(ob)))
    own_ob = os.path.basename(fam['module_file'])
    own = sum(c for ob, c in m['by_object'].items() if short_ob(ob) == own_ob)
    lm, ls = loader_ir(m), loader_ir(s)
    p()
    p('dynamic loader (ld-*.so, a cost paid once per run): %s %d, %s %d, '
      'difference %+d Ir' % (module, lm, script, ls, lm - ls))
    p('%s/%s leaving the loader out: %.4f'
      % (module, script, (m['summed'] - lm) / float(s['summed'] - ls)))
    em, es = m['exit'], s['exit']
    p("interpreter's exit (Py_FinalizeEx, a cost paid once per run): %s %d, %s %d, "
      'difference %+d Ir' % (module, em, script, es, em - es))
    exit_ratio = (m['total'] - em) / float(s['total'] - es) if s['total'] > es else None
    if exit_ratio is not None:
        p('%s/%s leaving the exit out: %.4f' % (module, script, exit_ratio))
    p('libraries %s needs: %s' % (fam['module_file'], ', '.join(needed)))
    p()
    p("module's own code (object %s): %d Ir = %.4f %% of the %s run"
      % (own_ob, own, 100.0 * own / m['summed'], module))
    p("interpreter, standard library and the rest: %.4f %%" % (100.0 - 100.0 * own / m['summed']))
    fns = m['own_functions']
    if fns:
        p()
        p('%s functions by self Ir (top 12)' % own_ob)
        for c, fn in fns[:12]:
            p('  %12d  %s' % (c, fn))
    return {'python': fam['python'], 'version': fam['version'], 'module_dir': fam['module_dir'],
            'module_ir': m['total'], 'script_ir': s['total'],
            'ratio': m['total'] / s['total'], 'own_ir': own,
            'loader_ir': {'module': lm, 'script': ls},
            'exit_ir': {'module': em, 'script': es}, 'ratio_without_exit': exit_ratio,
            'own_share': own / m['summed'],
            'module_by_object': {short_ob(k): v for k, v in m['by_object'].items()},
            'script_by_object': {short_ob(k): v for k, v in s['by_object'].items()}}


def callgrind(p, results):
    families, res, n = results['families'], results['callgrind'], results['dataset']['samples']
    summaries = [callgrind_family(p, fam, res[fam['module']], res[fam['script']], n,
                                  results['needed'][fam['label']])
                 for fam in families]
    first, out = families[0], {}
    if len(families) > 1:
        p()
        p('across interpreters (Ir, same dataset)')
        for fam, summ in zip(families[1:], summaries[1:]):
            cross = {'%s/%s' % (fam['module'], first['module']):
                     summ['module_ir'] / summaries[0]['module_ir'],
                     '%s/%s' % (fam['script'], first['script']):
                     summ['script_ir'] / summaries[0]['script_ir']}
            for k, v in cross.items():
                p('  %-22s %.4f' % (k, v))
            summ['cross'] = cross
    p()
    p('module/script by interpreter (Ir of one run each, PYTHONHASHSEED=0, module and '
      'script with the same PYTHONPATH; N=%d)' % n)
    p('  %-7s %14s %14s %14s %14s %12s %12s' % (
        'python', 'module Ir', 'script Ir', 'module/script', 'exit left out', 'exit diff',
        'own code Ir'))
    table = []
    for fam, summ in zip(families, summaries):
        exits = summ['exit_ir']
        p('  %-7s %14d %14d %14.4f %14s %+12d %12d' % (
            fam['label'], summ['module_ir'], summ['script_ir'], summ['ratio'],
            '%.4f' % summ['ratio_without_exit'] if summ['ratio_without_exit'] else '?',
            exits['module'] - exits['script'], summ['own_ir']))
        table.append({'python': fam['label'], 'module_ir': summ['module_ir'],
                      'script_ir': summ['script_ir'], 'ratio': summ['ratio'],
                      'ratio_without_exit': summ['ratio_without_exit'],
                      'exit_diff': exits['module'] - exits['script'],
                      'own_ir': summ['own_ir']})
    p("  (exit left out: module/script without the interpreter's exit, Py_FinalizeEx; "
      'exit diff: what the module run spends there more than the script run)')
    p()
    p('callgrind files: %s (callgrind_annotate --inclusive=no FILE)' % results['callgrind_dir'])
    out['by_interpreter'] = dict((fam['label'], summ) for fam, summ in zip(families, summaries))
    out['table'] = table
    return out


# ---------------------------------------------------------------------------
# Two sizes


def scaling(p, results):
    families, sizes, repeat = results['families'], results['sizes'], results['repeat']
    kinds = [k for fam in families for k in (fam['module'], fam['script'])]
    rows = dict((n, results['runs'][str(n)]) for n in sizes)
    for n in sizes:
        d = results['datasets'][str(n)]
        p('dataset N=%d: %s (%.1f MB images, %d distinct)'
          % (n, d['path'], d['jpg_mb'], d['distinct_images']))
    p()
    p('%-8s %8s %16s %16s %14s   %s' % ('', 'N', 'wall ms/sample', 'cpu ms/sample',
                                       'peak RSS MB', 'RSS of each round, KB'))
    for kind in kinds:
        for n in sizes:
            rs = rows[n][kind]
            p('%-8s %8d %16.4f %16.4f %14.2f   %s' % (
                kind, n, med([r['wall'] for r in rs]) * 1000 / n,
                med([r['cpu'] for r in rs]) * 1000 / n, max(r['rss_kb'] for r in rs) / 1024,
                ' '.join(str(r['rss_kb']) for r in rs)))
    p('(times: medians over %d rounds per size; peak RSS: the largest of the rounds)' % repeat)
    a, b = sizes
    p()
    p('from N=%d to N=%d' % (a, b))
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
        p('  %-7s time per sample at %d / at %d: wall %.3f, cpu %.3f;  peak RSS %.2f -> %.2f MB '
          '(growth %+d KB; of the medians %+d KB)'
          % (kind, b, a, pb['wall'] / pa['wall'], pb['cpu'] / pa['cpu'],
             ra / 1024, rb / 1024, rb - ra, mb - ma))
    for fam in families:
        module, script = fam['module'], fam['script']
        gm, gs = summary[module]['rss_growth_kb'], summary[script]['rss_growth_kb']
        p("  python %s: peak RSS growth, %s %+d KB vs %s %+d KB (difference %+d KB = %+.1f "
          "bytes per added sample)" % (fam['label'], module, gm, script, gs, gm - gs,
                                       (gm - gs) * 1024.0 / (b - a)))
    p('  the spread of one size over its rounds is in the table above')
    out = {'summary': summary}
    if 'massif' in results:
        out['massif'] = massif(p, results, kinds)
    return out


def massif(p, results, kinds):
    families, peaks = results['families'], results['massif']
    a, b = results['sizes']
    p()
    p('peak memory counted by valgrind massif (bytes; not affected by the load of the machine)')
    p('%-8s %-7s %14s %14s %14s %16s' % ('', '', 'N=%d' % a, 'N=%d' % b, 'growth',
                                          'per added sample'))
    result = {}
    for what in ('malloc', 'mapped'):
        for kind in kinds:
            pa = peaks['%s/%d/%s' % (kind, a, what)]
            pb = peaks['%s/%d/%s' % (kind, b, what)]
            result['%s/%s' % (kind, what)] = {'a': pa, 'b': pb, 'growth': pb - pa}
            p('%-8s %-7s %14d %14d %+14d %16.1f' % (kind, what, pa, pb, pb - pa,
                                                    (pb - pa) / float(b - a)))
    for fam in families:
        for what in ('malloc', 'mapped'):
            gm = result['%s/%s' % (fam['module'], what)]['growth']
            gs = result['%s/%s' % (fam['script'], what)]['growth']
            p('  python %s: %s growth, %s minus %s: %+d bytes'
              % (fam['label'], what, fam['module'], fam['script'], gm - gs))
    p('  (malloc: the C heap, allocator overhead included; mapped: every mapped page, '
      'object arenas and libraries included)')
    return result


# ---------------------------------------------------------------------------
# The launcher's --jobs against its serial run


GOAL_SERIAL, GOAL_FLOOR, GOAL_CHECK = 0.16, 0.5, 0.3
# --jobs 8 --link-images against cp -r; --jobs 8 against the one-OUT control.
GOAL_LINK_FLOOR, GOAL_CONTROL = 0.25, 1.05
CONTROL_ONE, CONTROL_OWN = '8 imports on 8 parts, one OUT', '8 imports on 8 parts, 8 OUTs'


def family_kinds(fam, res):
    """A family's runs, in the report's order (results saved before --check
    and the control were measured have none of them)."""
    kinds = [fam['serial'], fam['imported']] + [fam['jobs'][str(n)] for n in (2, 4, 8)]
    kinds += [fam.get(k) for k in ('jobs8_link', 'check', 'check_jobs8', 'parts_one_out',
                                   'parts_own_out')]
    return [k for k in kinds if k in res]


def spread(xs, fmt='%.3f'):
    return (fmt + ' (' + fmt + '..' + fmt + ')') % (med(xs), min(xs), max(xs))


def parallel_head(p, results):
    """The machine, its load, the builds, the dataset and the rounds: the
    lines that --parallel and --parallel --terminal begin with."""
    info, ds, res = results['machine'], results['dataset'], results['runs']
    families, repeat = results['families'], results['repeat']
    loads = [r['load'] for rs in res.values() for r in rs]
    p('machine: %s cores (%s usable), %s; kernel %s' % (
        info['cores'], info['usable_cores'], info['cpu_model'] or '?', info['kernel']))
    p('load average (1 min): %.1f at the start, %.1f at the end; before each counted run '
      '%.1f..%.1f, median %.1f (other sessions share the machine)' % (
          info['loadavg'][0], info.get('loadavg_end', [float('nan')])[0], min(loads),
          max(loads), med(loads)))
    for fam in families:
        p('python %-5s %s; launcher %s; module %s' % (fam['label'], fam['python'],
                                                     fam['launcher'], fam['module_file']))
    p('dataset: %s' % ds['path'])
    p('         %d samples, %.1f objects/sample, images %.1f MB (%d distinct, %.0f KB avg), '
      'annotations %.1f MB' % (ds['samples'], ds['objects_per_sample'], ds['jpg_mb'],
                               ds['distinct_images'], ds['jpg_mb'] * 1000 / max(1, ds['images']),
                               ds['xml_mb']))
    if results['mode'] == 'terminal':
        p('         images sharing an inode with another image of the set: %d'
          % (ds['images'] - ds['distinct_images']))
    else:
        p('         images sharing an inode with another image of the set: %d; files of a cp -r '
          'output with more than one link: %s' % (ds['images'] - ds['distinct_images'],
                                                   ds.get('floor_hard_linked', '?')))
    for kind, n in sorted(ds.get('linked_images', {}).items()):
        p('         %s: the warm-up found each of its %d OUT images to be its IN image '
          '(same device and inode)' % (kind, n))
    if 'parts' in results:
        sizes = results['parts']['samples']
        p('         its %d parts for the control, %d to %d samples each, the sorted listing cut '
          'in order: %s' % (len(sizes), min(sizes), max(sizes), results['parts']['root']))
    mem = results.get('meminfo', {})
    p('page cache: %s runs (the warm-up round reads the input first); drop_caches %s; '
      'memory %s, available %s' % (results['page_cache'], results['drop_caches'],
                                   mem.get('MemTotal', '?'), mem.get('MemAvailable', '?')))
    gap = max(r['tree_wall'] - r['wall'] for rs in res.values() for r in rs)
    p('after the process started, the last process of its tree exited at most %.1f ms later '
      '(wall times are until the first)' % (gap * 1000))
    orders = results['orders']
    p('rounds: %d (+%d warm-up), %s; each run a fresh process tree and output dir, '
      'measured by measure_tree' % (
          repeat, results['warmup'], 'order rotated each round' if results['rotate']
          else 'order ' + ', '.join(orders[0])))
    p()


def parallel(p, results):
    parallel_head(p, results)
    res, families = results['runs'], results['families']
    head = '%-19s %-23s %-21s %-21s %5s %10s %18s' % (
        '', 'wall s med (min..max)', 'cpu s, wait4', 'cpu s, every process', 'procs',
        'launcher', 'each worker')
    figures = {}
    floor = res['floor']
    for fam in families:
        p('python %s: times in seconds, peak RSS in MB (launcher: the process started; '
          'each worker: the largest, and the smallest, of any round)' % fam['label'])
        p(head)
        kinds = family_kinds(fam, res)
        for kind in kinds + ['floor']:
            rs = res[kind]
            workers = [w for r in rs for w in r['worker_rss_kb']]
            p('%-19s %-23s %-21s %-21s %5d %10.1f %18s' % (
                'cp -r' if kind == 'floor' else kind, spread([r['wall'] for r in rs]),
                spread([r['cpu'] for r in rs], '%.2f'),
                spread([r['tree_cpu'] for r in rs], '%.2f'),
                max(r['processes'] for r in rs),
                max(r['launcher_rss_kb'] for r in rs) / 1024.0,
                '%.1f (%.1f)' % (max(workers) / 1024.0, min(workers) / 1024.0)
                if workers else '-'))
        if fam.get('check') in res:
            p('(%s: tarnwick --check IN, which writes nothing; %s: the same with --jobs 8)'
              % (fam['check'], fam['check_jobs8']))
        if fam.get('parts_one_out') in res:
            p("(%s: %s: python -c 'import tarnwick' PART OUT for each part of the sorted "
              'listing, started at once by one sh, the launcher column,' % (
                  fam['parts_one_out'], CONTROL_ONE))
            p(' all into the same OUT; %s: %s, the same with OUT/p<i> each)'
              % (fam['parts_own_out'], CONTROL_OWN))
        p()
        serial = res[fam['serial']]
        p('%-19s %-30s %-30s %s' % ('', 'wall / serial wall', 'wall / cp -r wall',
                                    'cpu (every process) / serial'))
        rows = {}
        for kind in kinds[1:] + ['floor']:
            rs = res[kind]
            row = {'serial': ratio_stats([r['wall'] for r in rs], [r['wall'] for r in serial]),
                   'floor': ratio_stats([r['wall'] for r in rs], [r['wall'] for r in floor]),
                   'cpu': ratio_stats([r['tree_cpu'] for r in rs],
                                      [r['tree_cpu'] for r in serial])}
            rows[kind] = row
            p('%-19s %-30s %-30s %s' % ('cp -r' if kind == 'floor' else kind,
                                        fmt_ratio(row['serial']), fmt_ratio(row['floor']),
                                        fmt_ratio(row['cpu'])))
        p('(ratio of the medians; paired: min..max of the ratios within a round)')
        j8 = rows[fam['jobs']['8']]
        serial_rss = max(r['launcher_rss_kb'] for r in serial)
        listing = results['listing_bytes'][fam['label']] / 1024.0
        goals = {
            'jobs8/serial': (j8['serial']['of_medians'], GOAL_SERIAL),
            'jobs8/floor': (j8['floor']['of_medians'], GOAL_FLOOR)}
        figures[fam['label']] = {'ratios': rows, 'goals': goals}
        for n in (2, 4, 8):
            goals['jobs%d_worker_rss_kb' % n] = (
                max([w for r in res[fam['jobs'][str(n)]] for w in r['worker_rss_kb']] or [0]),
                serial_rss + listing)
        p()
        p('goals, python %s:' % fam['label'])
        p('  --jobs 8 wall / serial wall  %.3f  (goal <= %.2f): %s' % (
            goals['jobs8/serial'][0], GOAL_SERIAL,
            'met' if goals['jobs8/serial'][0] <= GOAL_SERIAL else 'missed'))
        p('  --jobs 8 wall / cp -r wall   %.3f  (goal <= %.2f): %s' % (
            goals['jobs8/floor'][0], GOAL_FLOOR,
            'met' if goals['jobs8/floor'][0] <= GOAL_FLOOR else 'missed'))
        if fam.get('check') in rows:
            goals['check/serial'] = (rows[fam['check']]['serial']['of_medians'], GOAL_CHECK)
            p('  --check wall / serial wall   %.3f  (goal <= %.2f): %s' % (
                goals['check/serial'][0], GOAL_CHECK,
                'met' if goals['check/serial'][0] <= GOAL_CHECK else 'missed'))
        if fam.get('parts_one_out') in res:
            control = ratio_stats([r['wall'] for r in res[fam['jobs']['8']]],
                                  [r['wall'] for r in res[fam['parts_one_out']]])
            figures[fam['label']]['jobs8/parts_one_out'] = control
            goals['jobs8/parts_one_out'] = (control['of_medians'], GOAL_CONTROL)
            p('  --jobs 8 wall / the wall of %s  %s  (goal <= %.2f): %s' % (
                CONTROL_ONE, fmt_ratio(control), GOAL_CONTROL,
                'met' if control['of_medians'] <= GOAL_CONTROL else 'not met'))
        if fam.get('jobs8_link') in rows:
            link = rows[fam['jobs8_link']]['floor']
            goals['jobs8_link/floor'] = (link['of_medians'], GOAL_LINK_FLOOR)
            p('  --jobs 8 --link-images wall / cp -r wall  %s  (goal <= %.2f): %s' % (
                fmt_ratio(link), GOAL_LINK_FLOOR,
                'met' if link['of_medians'] <= GOAL_LINK_FLOOR else 'not met'))
        p('  largest worker peak RSS  (goal <= serial %.1f MB + listing %.2f MB = %.1f MB):'
          % (serial_rss / 1024.0, listing / 1024.0, (serial_rss + listing) / 1024.0))
        for n in (2, 4, 8):
            worker_rss = goals['jobs%d_worker_rss_kb' % n][0]
            p('    --jobs %d  %.1f MB: %s' % (
                n, worker_rss / 1024.0, 'met' if worker_rss and worker_rss <= serial_rss + listing
                else 'missed' if worker_rss else 'no workers'))
        p()
    for label, rows in jobs_table.report(p, results).items():
        figures[label]['jobs_list'] = rows
    return figures


# ---------------------------------------------------------------------------
# --jobs 8 on a terminal against the same run into a pipe


GOAL_TERMINAL = 1.05
SINK_TEXT = {'null': '/dev/null', 'pipe': 'a pipe', 'tty': 'a terminal'}


def fmt_bytes(rs):
    written = [r['bytes'] for r in rs if r.get('bytes') is not None]
    if not written:
        return '-'
    return '%d (%d..%d)' % (med(written), min(written), max(written))


def terminal(p, results):
    parallel_head(p, results)
    res, families = results['runs'], results['families']
    rows, columns = results.get('terminal_size', ('?', '?'))
    p('stdout: jobs8 /dev/null (stderr a file); jobs8-pipe and jobs8-tty: stdout and stderr '
      'one pipe, one pseudo-terminal (%sx%s), read by a thread of the driver as they are '
      'written' % (columns, rows))
    p()
    figures, table = {}, []
    for fam in families:
        kinds = [fam['jobs']['8'], fam['jobs8_pipe'], fam['jobs8_tty']]
        p('python %s: tarnwick --jobs 8 IN OUT, times in seconds (median (min..max) over the '
          'rounds); launcher: its own process; bytes: what the pipe or the terminal read'
          % fam['label'])
        p('%-19s %-12s %-23s %-21s %-19s %s' % ('', 'into', 'wall s', 'cpu s, every process',
                                               'cpu s, launcher', 'bytes'))
        for kind in kinds:
            rs = res[kind]
            p('%-19s %-12s %-23s %-21s %-19s %s' % (
                kind, SINK_TEXT[rs[0].get('sink', 'null')], spread([r['wall'] for r in rs]),
                spread([r['tree_cpu'] for r in rs], '%.2f'),
                spread([r['launcher_cpu'] for r in rs], '%.2f'), fmt_bytes(rs)))
        p()

        def col(kind, metric):
            return [r[metric] for r in res[kind]]
        p('%-32s %-30s %-30s %s' % ('ratio of medians (paired)', 'wall', 'cpu, every process',
                                    'cpu, launcher'))
        ratios = {}
        for a, b in ((kinds[2], kinds[1]), (kinds[1], kinds[0]), (kinds[2], kinds[0])):
            row = dict((m, ratio_stats(col(a, m), col(b, m)))
                       for m in ('wall', 'tree_cpu', 'launcher_cpu'))
            ratios['%s/%s' % (a, b)] = row
            p('%-32s %-30s %-30s %s' % ('%s/%s' % (a, b), fmt_ratio(row['wall']),
                                        fmt_ratio(row['tree_cpu']),
                                        fmt_ratio(row['launcher_cpu'])))
        p('same versus same (noise): median of odd rounds / median of even rounds '
          '(adjacent: min..max of round k+1 / round k)')
        noise = {}
        for kind in (kinds[1], kinds[2], kinds[0]):
            row = dict((m, noise_stats(col(kind, m))) for m in ('wall', 'tree_cpu'))
            noise[kind] = row
            p('%-32s %-30s %s' % ('%s/%s' % (kind, kind), fmt_noise(row['wall']),
                                  fmt_noise(row['tree_cpu'])))
        goal = ratios['%s/%s' % (kinds[2], kinds[1])]['wall']
        met = goal['of_medians'] <= GOAL_TERMINAL
        p()
        p('goal, python %s: --jobs 8 on a terminal within %d %% of a pipe: %s / %s wall %.3f '
          '(goal <= %.2f): %s' % (fam['label'], round((GOAL_TERMINAL - 1) * 100), kinds[2],
                                  kinds[1], goal['of_medians'], GOAL_TERMINAL,
                                  'met' if met else 'not met'))
        p()
        figures[fam['label']] = {'ratios': ratios, 'noise': noise,
                                 'goal': (goal['of_medians'], GOAL_TERMINAL, met)}
        table.append((fam, kinds, goal, noise, met))
    p('--jobs 8 on a terminal against a pipe, N=%d, %d rounds' % (results['samples'],
                                                                   results['repeat']))
    p('  %-7s %-8s %-8s %-30s %-30s %-30s %-13s %-12s %s' % (
        'python', 'pipe s', 'tty s', 'tty / pipe (paired)', 'noise: pipe / pipe (adjacent)',
        'noise: tty / tty (adjacent)', 'bytes to tty', 'bytes pipe', 'within 5 %'))
    for fam, kinds, goal, noise, met in table:
        p('  %-7s %-8.3f %-8.3f %-30s %-30s %-30s %-13s %-12s %s' % (
            fam['label'], med(col_of(res, kinds[1])), med(col_of(res, kinds[2])),
            fmt_ratio(goal), fmt_noise(noise[kinds[1]]['wall']),
            fmt_noise(noise[kinds[2]]['wall']), fmt_bytes(res[kinds[2]]).split()[0],
            fmt_bytes(res[kinds[1]]).split()[0], 'met' if met else 'not met'))
    p('  (bytes: the median of the rounds; the table above has their min..max)')
    return figures


def col_of(res, kind, metric='wall'):
    return [r[metric] for r in res[kind]]
