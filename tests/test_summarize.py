"""tarnwick --summarize REPORT... and --check --shard K/N, against the
serial run of the same dataset with the same options (-k, --skip-strays,
--check): its --report is the oracle, its k mapped to the sample's place
in the listing sorted by name, which the shards take.

TARNWICK_LAUNCHER is the build's launcher.  The shards of a row run side by
side, as an array's tasks do, into one OUT; each writes its report, and
every report is checked against docs/report.md's schema."""

import json
import os
import re
import shutil
import unittest
import uuid

from support.summary import split_summary, summary_counts
from test_run_output import SCHEMA, schema_problems
from test_split_runs import SplitCase, guarded, ids, make_dataset, start

# s003's annotation is cut short, s006 has no image: two kinds of broken
# sample; README.md and a folder are strays (failures without
# --skip-strays).
BROKEN = ('s003',)
NO_IMAGE = ('s006',)
STRAYS = ('README.md', '.ipynb_checkpoints')
SAMPLE_COUNT = 10
# More shards than entries, too.
SHARDS = (1, 3, 7, 15)
CHECK_LINE = re.compile(rb'^(\d+)/(\d+) ([^:]+): (.*)$')


def entry_key(entry):
    return entry.encode('utf-8', 'surrogateescape')


class Summarize(SplitCase):

    maxDiff = None

    def setUp(self):
        SplitCase.setUp(self)
        self.datasets = {}

    def dataset(self, kind):
        """The folder holding `in`: 'broken' (broken samples and strays) or
        'clean' (strays only)."""
        if kind not in self.datasets:
            folder = os.path.join(self.work, kind)
            root = os.path.join(folder, 'in')
            make_dataset(root, ids(SAMPLE_COUNT), broken=BROKEN if kind == 'broken' else ())
            if kind == 'broken':
                for name in NO_IMAGE:
                    os.unlink(os.path.join(root, 'JPEGImages', name + '.jpg'))
            with open(os.path.join(root, 'Annotations', STRAYS[0]), 'w') as handle:
                handle.write('notes\n')
            os.mkdir(os.path.join(root, 'Annotations', STRAYS[1]))
            self.datasets[kind] = folder
        return self.datasets[kind]

    def launch_all(self, commands, cwd):
        """[(status, stdout, stderr)] of the launcher with each args, all
        started together."""
        marker = uuid.uuid4().hex
        with guarded(self, 'tarnwick %s and %d more' % (' '.join(commands[0]), len(commands) - 1),
                     marker):
            processes = [start(args, cwd, marker) for args in commands]
            ended = []
            for process in processes:
                out, err = process.communicate()
                ended.append((process.returncode, out, err))
            return ended

    def report(self, label, path):
        self.assertTrue(os.path.isfile(path), '%s: no report at %s' % (label, path))
        with open(path) as handle:
            document = json.load(handle)
        self.assertEqual(schema_problems(document, [('object', SCHEMA)]), [],
                         '%s: the report against docs/report.md\'s schema' % label)
        return document

    def sorted_entries(self, folder, skip):
        entries = os.listdir(os.path.join(folder, 'in', 'Annotations'))
        if skip:
            entries = [entry for entry in entries if entry not in STRAYS]
        return sorted(entries, key=entry_key)

    def serial(self, folder, options, label):
        """The serial run's (status, stdout, stderr, report), once per
        dataset and options."""
        name = 'serial-%s' % '_'.join(option.strip('-') for option in options)
        path = os.path.join(folder, name + '.json')
        args = list(options) + ['--report', path, 'in']
        if '--check' not in options:
            args.append(name)
        status, out, err = self.launch(args, folder)
        return status, out, err, self.report('%s: the serial run' % label, path)

    def shards(self, folder, options, count, name, reports=None):
        """[(status, stdout, stderr, report path)] of the count shards, run
        together with options, into OUT name (a check: none), their reports
        in the folder reports (default: name-reports)."""
        reports = os.path.join(folder, reports or name + '-reports')
        os.mkdir(reports)
        commands = []
        for k in range(1, count + 1):
            args = list(options) + ['--shard', '%d/%d' % (k, count),
                                    '--report', os.path.join(reports, '%d.json' % k), 'in']
            if '--check' not in options:
                args.append(name)
            commands.append(args)
        return [result + (command[command.index('--report') + 1],)
                for result, command in zip(self.launch_all(commands, folder), commands)]

    def summarize(self, folder, paths, label):
        target = os.path.join(folder, 'summary-%s.json' % uuid.uuid4().hex)
        status, out, err = self.launch_all([['--summarize', '--report', target] + paths],
                                           folder)[0]
        return status, out, err, self.report('%s: the summary' % label, target)

    def mapped(self, items, places):
        """Report items with k the place of their entry in the sorted
        listing."""
        found = []
        for item in items:
            item = dict(item)
            item['k'] = places[os.path.basename(item.get('annotation') or item.get('entry'))]
            found.append(item)
        return sorted(found, key=lambda item: item['k'])

    def test_runs_against_the_serial_run(self):
        rows = [(kind, count, keep_going, skip)
                for kind in ('broken', 'clean') for count in SHARDS
                for keep_going in (True, False) for skip in (False, True)
                if kind == 'broken' or skip]
        for kind, count, keep_going, skip in rows:
            options = (['-k'] if keep_going else []) + (['--skip-strays'] if skip else [])
            label = '%s dataset, %d shards, %s' % (kind, count, ' '.join(options) or 'no option')
            with self.subTest(label):
                self.one_run_row(label, kind, count, keep_going, skip, options)

    def one_run_row(self, label, kind, count, keep_going, skip, options):
        folder = self.dataset(kind)
        entries = self.sorted_entries(folder, skip)
        places = dict((entry, k + 1) for k, entry in enumerate(entries))
        # Without -k too: every failure, of which each shard meets the
        # first of its part.
        oracle = self.serial(folder, ['-k'] + (['--skip-strays'] if skip else []), label)[3]
        want_failed = self.mapped(oracle['failed'], places)
        want_removed = self.mapped(oracle['removed'], places)
        want_counts = dict(oracle['counts'])
        if not keep_going:
            # Each shard stops at the first failure of its part: of the
            # serial run's failures, the first of each part.
            firsts = []
            converted = 0
            for k in range(count):
                low, high = k * len(entries) // count, (k + 1) * len(entries) // count
                inside = [item for item in want_failed if low < item['k'] <= high]
                firsts.extend(inside[:1])
                converted += (inside[0]['k'] - 1 - low) if inside else high - low
            removed = set(item['k'] for item in firsts)
            want_failed = firsts
            want_removed = [item for item in want_removed if item['k'] in removed]
            want_counts.update(converted=converted, failed=len(firsts),
                               removed=len(want_removed))
        name = 'out-%s' % uuid.uuid4().hex[:8]
        ran = self.shards(folder, options, count, name)
        for k, (status, _, err, path) in enumerate(ran, 1):
            self.report('%s: shard %d' % (label, k), path)
        status, out, err, merged = self.summarize(folder, [shard[3] for shard in ran], label)
        got = dict((key, merged[key]) for key in ('counts', 'failed', 'removed', 'skipped'))
        want = {'counts': want_counts, 'failed': want_failed, 'removed': want_removed,
                'skipped': sorted(oracle['skipped'], key=lambda item: entry_key(item['entry']))}
        self.assertEqual(got, want, '%s: the summary\'s report (first) against the serial '
                         'run\'s, k in the sorted order (second)' % label)
        self.assertEqual(merged['mode'], 'summary', label)
        self.assertEqual((status, out), (1 if want_failed else 0, b''),
                         '%s: exit status and stdout of the summary; stderr:\n%s' % (label, err))
        rest, summary = split_summary(err)
        self.assertIsNotNone(summary, '%s: stderr does not end with a summary:\n%s'
                             % (label, err.decode(errors='replace')))
        self.assertEqual(summary_counts(summary), want_counts, '%s: the summary line' % label)
        lines = rest.decode('utf-8', 'surrogateescape').splitlines()
        want_lines = (['tarnwick: %d of %d samples failed:' % (len(want_failed), len(entries))]
                      + ['  %d/%d %s: %s: %s' % (item['k'], len(entries), item['annotation'],
                                                item['type'], item['message'])
                         for item in want_failed]) if want_failed else []
        self.assertEqual(lines[:len(want_lines)], want_lines,
                         '%s: the list of failed samples (first) and the serial run\'s, in '
                         'the order of k (second)' % label)

    def test_checks_against_the_whole_check_and_the_shard_runs(self):
        rows = [(kind, count, skip) for kind in ('broken', 'clean') for count in SHARDS
                for skip in (False, True) if kind == 'broken' or skip]
        for kind, count, skip in rows:
            options = ['--skip-strays'] if skip else []
            label = '%s dataset, %d shards, --check %s' % (kind, count, ' '.join(options))
            with self.subTest(label):
                self.one_check_row(label, kind, count, skip, options)

    def one_check_row(self, label, kind, count, skip, options):
        folder = self.dataset(kind)
        entries = self.sorted_entries(folder, skip)
        places = dict((entry, k + 1) for k, entry in enumerate(entries))
        by_id = dict((os.path.splitext(entry)[0], place) for entry, place in places.items())
        status, out, _, oracle = self.serial(folder, ['--check'] + options, label)
        whole = []
        for line in out.splitlines():
            match = CHECK_LINE.match(line)
            if match and not line.startswith(b'labels the job'):
                whole.append((by_id[match.group(3).decode()], match.group(3), match.group(4)))
        checks = self.shards(folder, ['--check'] + options, count, 'check-%s' % uuid.uuid4().hex)
        runs = self.shards(folder, options, count, 'out-%s' % uuid.uuid4().hex[:8])
        union = []
        for k, (check, ran) in enumerate(zip(checks, runs), 1):
            low = (k - 1) * len(entries) // count
            size = k * len(entries) // count - low
            shard_label = '%s: shard %d/%d' % (label, k, count)
            document = self.report(shard_label, check[3])
            self.assertEqual(document['part'], {'first': low + 1, 'last': low + size,
                                                'of': len(entries)}, shard_label + ': its part')
            for line in check[1].splitlines():
                match = CHECK_LINE.match(line)
                if match and not line.startswith(b'labels the job'):
                    self.assertEqual(int(match.group(2)), size, shard_label + ': ' + repr(line))
                    union.append((int(match.group(1)) + low, match.group(3), match.group(4)))
            last = check[1].splitlines()[-1]
            stop = re.search(rb'a run would stop at sample (\d+/\d+, .*)$', last)
            # The check's verdict is the shard run's outcome.
            found = stop is not None and b'tarnwick: stopped at sample ' + stop.group(1) in ran[2]
            self.assertEqual((check[0], found), (ran[0], ran[0] == 1),
                             '%s: the check (status, its stop found in the run\'s stderr) '
                             'against the run\'s (status); check:\n%s\nrun:\n%s'
                             % (shard_label, check[1].decode(errors='replace'),
                                ran[2].decode(errors='replace')))
        self.assertEqual(union, sorted(whole), '%s: the shards\' lines, k shifted by their part '
                         '(first), against the whole check\'s, k in the sorted order' % label)
        got_status, got_out, err, merged = self.summarize(folder, [c[3] for c in checks], label)
        want = {'counts': oracle['counts'], 'failed': self.mapped(oracle['failed'], places),
                'skipped': sorted(oracle['skipped'], key=lambda item: entry_key(item['entry'])),
                'labels': oracle['labels']}
        got = dict((key, merged[key]) for key in want)
        self.assertEqual(got, want, '%s: the summary\'s report (first) against the whole '
                         'check\'s (second)' % label)
        shown = [(int(m.group(1)), m.group(3), m.group(4)) for m in
                 (CHECK_LINE.match(line) for line in got_out.splitlines())
                 if m and not m.group(0).startswith(b'labels the job')]
        self.assertEqual((got_status, shown), (status, sorted(whole)),
                         '%s: the summary\'s status and lines against the whole check\'s; '
                         'stderr:\n%s' % (label, err.decode(errors='replace')))

    def test_refused_and_incomplete(self):
        folder = self.dataset('broken')
        three = [shard[3] for shard in self.shards(folder, ['-k'], 3, 'three')]
        two = [shard[3] for shard in self.shards(folder, ['-k'], 2, 'three', 'two')]
        plain = [shard[3] for shard in self.shards(folder, [], 3, 'plain')]
        checks = [shard[3] for shard in self.shards(folder, ['--check', '-k'], 3, 'checks')]
        other = os.path.join(self.work, 'other')
        make_dataset(os.path.join(other, 'in'), ids(4))
        # Its IN and OUT have the same names, from another folder.
        elsewhere = [shard[3] for shard in self.shards(other, ['-k'], 3, 'three')]
        made = os.path.join(self.work, 'made')
        os.mkdir(made)

        def crafted(name, change):
            with open(three[0]) as handle:
                document = json.load(handle)
            change(document)
            path = os.path.join(made, name)
            with open(path, 'w') as handle:
                handle.write(document if isinstance(document, str) else json.dumps(document))
            return path
        not_json = os.path.join(made, 'notes.json')
        with open(not_json, 'w') as handle:
            handle.write('{"report": "tarnwick", ')
        copy = os.path.join(made, 'copy-of-1.json')
        shutil.copy(three[0], copy)
        summary = self.summarize(folder, three, 'three shards')[3]
        summary_path = os.path.join(made, 'summary.json')
        with open(summary_path, 'w') as handle:
            json.dump(summary, handle)
        missing = os.path.join(made, 'missing.json')
        rows = [
            ('a missing file', [missing, three[1]], missing,
             'cannot read the report: no such file or directory'),
            ('not JSON', [three[0], not_json], not_json, 'not JSON'),
            ('not a report', [crafted('other.json', lambda d: d.update(report='other'))],
             os.path.join(made, 'other.json'), 'not a report of tarnwick'),
            ('another version', [crafted('v2.json', lambda d: d.update(version=2))],
             os.path.join(made, 'v2.json'), 'a report of version 2'),
            ('a summary\'s report', [summary_path], summary_path, 'a summary\'s report'),
            ('a shard twice', three + [copy], copy, 'shard 1/3 again'),
            ('a missing shard', [three[0], three[2]], None, 'shard 2/3 has no report'),
            ('missing shards', [three[1]], None, 'shards 1/3, 3/3 have no report'),
            ('another number of shards', [three[0], two[1]], two[1], 'not one of the 3 shards'),
            ('other options', [three[0], plain[1], three[2]], plain[1],
             'a run without --keep-going'),
            ('a check and a run', checks[:1] + three[1:], three[1], 'a run without --check'),
            ('another dataset', [three[0]] + elsewhere[1:], elsewhere[1], 'its listing has'),
        ]
        for label, paths, named, reason in rows:
            with self.subTest(label):
                target = os.path.join(made, 'summary-of-%s.json' % label.replace(' ', '-'))
                status, out, err = self.launch_all(
                    [['--summarize', '--report', target] + paths], folder)[0]
                lines = err.decode(errors='replace').splitlines()
                self.assertEqual((status, out, len(lines), os.path.exists(target)),
                                 (2, b'', 1, False),
                                 '%s: (status, stdout, lines on stderr, a report made); '
                                 'stderr:\n%s' % (label, err.decode(errors='replace')))
                want = 'tarnwick: %s' % ('%s: ' % named if named else '')
                self.assertTrue(lines[0].startswith(want) and reason in lines[0],
                                '%s: expected a line starting %r saying %r, got %r'
                                % (label, want, reason, lines[0]))
        # A shard whose worker was killed: a run that did not complete.
        held = self.folder('held', ids(6), fifos=('s005',))
        os.mkdir(os.path.join(held, 'reports'))
        reports = [os.path.join(held, 'reports', '%d.json' % k) for k in (1, 2)]
        self.assertEqual(self.launch(['--shard', '1/2', '--report', reports[0], 'in', 'out'],
                                     held)[0], 0, 'shard 1/2 of the held dataset')
        killed = self.killing_worker(['--shard', '2/2', '--report', reports[1], 'in', 'out'],
                                     held, 's005')
        self.assertEqual(killed[0], 1, 'the shard whose worker was killed: %r' % (killed[:3],))
        status, out, err = self.launch_all([['--summarize'] + reports], held)[0]
        self.assertEqual(status, 1, 'the summary of a shard whose worker was killed: %r' % err)
        self.assertIn(b'shard 2/2 (%s) did not complete: the worker of samples 4-6/6 was killed '
                      b'by SIGKILL' % reports[1].encode(), err,
                      'the summary names the shard that did not complete')


if __name__ == '__main__':
    unittest.main()
