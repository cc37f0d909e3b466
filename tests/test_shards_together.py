"""Runs of the launcher started at one instant on one new OUT, as a job
array's tasks start on a shared file system: every one exits 0, and the
tree they leave is the serial run's.

TARNWICK_LAUNCHER is the build's launcher.  The runs are held behind a
barrier: each starts as a gate that tells the test it is ready on one pipe
and then blocks reading another; once all are ready the test closes the
second pipe, and all of them exec the launcher at once.  Nothing waits on
time but the hang guard.

The race itself, lost at each folder of the tree, is also made to happen:
the job's test of the folder makes it (or a file there) and answers that
it is missing, as when another task makes it just after the test."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support.summary import without_summary
from support.samples import numbered_dataset
from support.trees import snapshot, tree_differences

LAUNCHER = os.environ['TARNWICK_LAUNCHER']
SAMPLE_COUNT = 16
ROUNDS = 20
# Not a timing of the runs: how long a round may take before it is called
# hung and its processes are killed.
HUNG_AFTER = 120

# argv: ready fd, gate fd, the command.  One byte on ready, then a read of
# the gate, which returns (empty) when the test closes its end.
GATE = '''import os, sys
ready, gate = int(sys.argv[1]), int(sys.argv[2])
os.write(ready, b"r")
os.close(ready)
os.read(gate, 1)
os.close(gate)
os.execv(sys.argv[3], sys.argv[3:])
'''

# sitecustomize.py of the runs that lose the race at FOLDER, made as KIND:
# the job's first test of that path (a call from the job's import: its
# "<string>" frame on 2.7, the import system's call on 3.x) makes it, then
# answers as the test did a moment before.
LOSING = '''import os, sys
real_exists = os.path.exists
FOLDER, KIND = %r, %r


def exists(path):
    code = sys._getframe(1).f_code
    job = code.co_filename == "<string>" or code.co_name == "_call_with_frames_removed"
    if path == FOLDER and job and not real_exists(path):
        if KIND == "folder":
            os.mkdir(path)
        else:
            open(path, "w").close()
        return False
    return real_exists(path)


os.path.exists = exists
'''


def run(args, cwd, env=None):
    process = subprocess.Popen([LAUNCHER] + list(args), cwd=cwd, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = process.communicate(timeout=HUNG_AFTER)
    return process.returncode, out, without_summary(err)


def shards(count):
    return [['--shard', '%d/%d' % (k, count), 'in', 'out'] for k in range(1, count + 1)]


def started_together(commands, cwd):
    """[(arguments, exit status, stdout, stderr)] of the launcher run with
    each arguments in commands, in cwd, all released from the gate at once."""
    ready_read, ready_write = os.pipe()
    gate_read, gate_write = os.pipe()
    processes = []
    try:
        for args in commands:
            processes.append(subprocess.Popen(
                [sys.executable, '-c', GATE, str(ready_write), str(gate_read), LAUNCHER] + args,
                cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, pass_fds=(ready_write, gate_read)))
        os.close(ready_write)
        ready_write = None
        os.close(gate_read)
        gate_read = None
        # A gate that died early closes its end: the read ends short.
        waiting = 0
        while waiting < len(commands):
            data = os.read(ready_read, len(commands))
            if not data:
                break
            waiting += len(data)
        os.close(gate_write)
        gate_write = None
        results = []
        for args, process in zip(commands, processes):
            out, err = process.communicate(timeout=HUNG_AFTER)
            results.append((args, process.returncode, out, without_summary(err)))
        return results
    finally:
        for fd in (ready_read, ready_write, gate_read, gate_write):
            if fd is not None:
                os.close(fd)
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


class Together(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnwick-together-')
        self.addCleanup(shutil.rmtree, self.work, True)
        self.serial = os.path.join(self.work, 'serial')
        numbered_dataset(os.path.join(self.serial, 'in'), SAMPLE_COUNT)
        rc, out, err = run(['in', 'out'], self.serial)
        self.assertEqual(rc, 0, 'the serial run failed:\n%s' % err.decode())
        self.want = snapshot(os.path.join(self.serial, 'out'))

    def test_runs_started_at_once_on_one_new_out(self):
        rows = [('%d shards' % count, shards(count)) for count in (2, 6, 16)]
        # Several of each, so that each kind of run also meets its own kind
        # at the same statement.
        rows.append(('6 serial runs and 4 --jobs 2 beside 6 shards',
                     [['in', 'out']] * 6 + [['--jobs', '2', 'in', 'out']] * 4 + shards(6)))
        for label, commands in rows:
            with self.subTest(label):
                for round_ in range(1, ROUNDS + 1):
                    folder = os.path.join(self.work, '%s-%d' % (label.replace(' ', '_'), round_))
                    os.mkdir(folder)
                    os.symlink(os.path.join(self.serial, 'in'), os.path.join(folder, 'in'))
                    results = started_together(commands, folder)
                    failed = ['tarnwick %s: exit %d\n%s' % (' '.join(args), rc, err.decode())
                              for args, rc, out, err in results if rc != 0]
                    self.assertEqual(failed, [], '%s, round %d: runs failed' % (label, round_))
                    self.assertEqual(tree_differences(snapshot(os.path.join(folder, 'out')), self.want), [],
                                     '%s, round %d: the tree against the serial run\'s'
                                     % (label, round_))
                    shutil.rmtree(folder)

    def test_a_race_lost_at_each_folder(self):
        commands = [['in', 'out'], ['--jobs', '2', 'in', 'out'], ['--shard', '1/1', 'in', 'out']]
        for folder in ('out', 'out/JPEGImages', 'out/Annotations'):
            for kind in ('folder', 'file'):
                results = {}
                for args in commands:
                    label = 'tarnwick %s, %s made as a %s after the test' % (' '.join(args), folder, kind)
                    with self.subTest(label):
                        case = os.path.join(self.work, label.replace(' ', '_').replace('/', '_'))
                        os.makedirs(os.path.join(case, 'site'))
                        os.symlink(os.path.join(self.serial, 'in'), os.path.join(case, 'in'))
                        # The folders before it, as the job's earlier statements make them.
                        parent = os.path.dirname(folder)
                        if parent:
                            os.makedirs(os.path.join(case, parent))
                        with open(os.path.join(case, 'site', 'sitecustomize.py'), 'w') as handle:
                            handle.write(LOSING % (folder, kind))
                        env = dict(os.environ, PYTHONPATH=os.path.join(case, 'site'))
                        rc, out, err = run(args, case, env)
                        tree = snapshot(os.path.join(case, 'out'))
                        if kind == 'folder':
                            self.assertEqual((rc, tree_differences(tree, self.want)), (0, []),
                                             '%s: exit status and tree against the serial run\'s; '
                                             'stderr:\n%s' % (label, err.decode()))
                            continue
                        lines = err.decode().splitlines()
                        self.assertEqual((rc, err.count(b'Traceback'), lines[-2:]),
                                         (1, 1, [lines[-2][:lines[-2].find(':') + 1]
                                                 + " [Errno 17] File exists: '%s'" % folder,
                                                 'tarnwick: stopped at the output tree, %s' % folder]),
                                         '%s: the job\'s failure; stderr:\n%s' % (label, err.decode()))
                        results[' '.join(args)] = (rc, out, err, tree)
                if kind == 'file':
                    serial = results.pop('in out', None)
                    for name, result in results.items():
                        self.assertEqual(result, serial, 'tarnwick %s against the serial run, %s made as '
                                         'a file after the test' % (name, folder))


if __name__ == '__main__':
    unittest.main()
