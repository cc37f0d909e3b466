"""--jobs-list: more counts of workers than the --parallel mode's own
(`--jobs N` for each N of the list, 0 included), measured in the same rounds,
and a table of them with the launcher's own CPU time per sample.

The launcher's own CPU is that of the process measure_tree started (the
`tarnwick` the runner starts), not its children: in a split run what it
spends is the relay of its workers' messages and the progress lines, its
start, the listing and the output tree.
"""

from common import die


def parse_list(text):
    """[N, ...] of '1,2,4,8,12,14,0': whole numbers, each once, 0 for the
    launcher's own choice."""
    counts = []
    for word in text.split(','):
        word = word.strip()
        if not word.isdigit():
            die('--jobs-list %s: not a list of whole numbers' % text)
        if int(word) not in counts:
            counts.append(int(word))
    return counts


def extend(fam, counts, known, launcher_run):
    """Adds to fam the runs of --jobs N for each N of counts that the mode
    does not already measure (known), and keeps the list for the report."""
    fam.jobs_list = list(counts)
    for n in counts:
        if n in known:
            continue
        fam.jobs[n] = 'jobs%d-%s' % (n, fam.label)
        fam.extra.append(launcher_run(fam.jobs[n], 'launcher', fam.launcher, n))


def med(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2.0


def spread(xs, fmt='%.3f'):
    return (fmt + ' (' + fmt + '..' + fmt + ')') % (med(xs), min(xs), max(xs))


# Each N's median wall at most this times the smallest median of the smaller
# Ns; --jobs 0's median at most this times the best listed N's.
GOAL_STEP = GOAL_AUTO = 1.05


def goal_rows(rows):
    """(name, value, limit, met, text) for the two goals over the listed Ns
    (rows: N as a string -> its figures).

    Non-increasing within 5 %: for the Ns > 0 in increasing order, each N's
    median wall over the smallest median among the smaller Ns, at most
    GOAL_STEP; the value is the largest such ratio, and the N it is at.
    --jobs 0 near the best: its median over the smallest median of the
    listed Ns > 0, at most GOAL_AUTO."""
    ns = sorted(int(n) for n in rows if n != '0')
    if len(ns) >= 2:
        worst, at, best = 0.0, None, rows[str(ns[0])]['wall']
        for n in ns[1:]:
            step = rows[str(n)]['wall'] / best
            if step > worst:
                worst, at = step, n
            best = min(best, rows[str(n)]['wall'])
        yield ('step', worst, GOAL_STEP, worst <= GOAL_STEP,
               '--jobs N wall non-increasing in N within %d %% (each N\'s median over the '
               'smallest median of the smaller Ns, at most %.2f): largest %.3f, at N = %d' % (
                   round((GOAL_STEP - 1) * 100), GOAL_STEP, worst, at))
    if '0' in rows and ns:
        best = min(ns, key=lambda n: rows[str(n)]['wall'])
        auto = rows['0']['wall'] / rows[str(best)]['wall']
        yield ('auto', auto, GOAL_AUTO, auto <= GOAL_AUTO,
               "--jobs 0's choice at or near the best (its median over the best listed N's, "
               'N = %d, at most %.2f): %.3f' % (best, GOAL_AUTO, auto))


def report(p, results):
    """The --jobs N table of each family that has a list: workers started,
    wall, wall over --jobs 1's (the serial run), the launcher's own CPU and
    that per sample, the workers' CPU; figures for the results file."""
    res, samples = results['runs'], results['samples']
    figures = {}
    for fam in results['families']:
        counts = fam.get('jobs_list')
        if not counts:
            continue
        p('python %s, --jobs N (N = 0: the launcher chooses): wall in s, med (min..max); '
          'launcher: the CPU of the launcher process alone' % fam['label'])
        p('%-8s %7s %-23s %8s %-21s %14s %12s' % (
            'N', 'workers', 'wall s', '/ serial', 'launcher cpu s', 'launcher us/s',
            'workers cpu'))
        serial = med([r['wall'] for r in res[fam['serial']]])
        rows = {}
        for n in sorted(counts, key=lambda n: (n == 0, n)):
            kind = fam['serial'] if n == 1 else fam['jobs'][str(n)]
            rs = res.get(kind)
            if not rs or 'launcher_cpu' not in rs[0]:
                continue
            walls = [r['wall'] for r in rs]
            own = [r['launcher_cpu'] for r in rs]
            workers = max(r['processes'] for r in rs) - (0 if n == 1 else 1)
            rows[str(n)] = {'workers': workers, 'wall': med(walls), 'wall_min': min(walls),
                            'wall_max': max(walls), 'wall/serial': med(walls) / serial,
                            'launcher_cpu': med(own),
                            'launcher_us_per_sample': med(own) / samples * 1e6,
                            'load': [r['load'] for r in rs]}
            p('%-8s %7d %-23s %8.3f %-21s %14.1f %12.2f' % (
                n, workers, spread(walls), med(walls) / serial, spread(own, '%.2f'),
                med(own) / samples * 1e6,
                med([sum(r['worker_cpu']) for r in rs])))
        p('(N = 1 is the serial run: its launcher does the whole job; workers for N = 1 '
          'is its one process)')
        if '0' in rows:
            started = [r['processes'] - 1 for r in res[fam['jobs']['0']]]
            rows['0']['workers_each_round'] = started
            p('--jobs 0 started %s workers (each round, in order; load before each: %s)' % (
                ', '.join(str(w) for w in started),
                ', '.join('%.1f' % x for x in rows['0']['load'])))
        goals = list(goal_rows(rows))
        for name, value, limit, met, text in goals:
            p('goal, python %s: %s: %s' % (fam['label'], text, 'met' if met else 'not met'))
        p()
        figures[fam['label']] = rows
        rows['goals'] = dict((name, (value, limit, met)) for name, value, limit, met, _ in goals)
    return figures
