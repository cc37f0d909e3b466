"""The README's Slurm script, submitted to a one-node Slurm this test
starts, against the serial run of the same dataset.

TARNWICK_LAUNCHER is the build's launcher.  The script is the README's one
block with #SBATCH lines, unchanged; the test sets what the README leaves
to the caller of sbatch: IN, OUT, and a PATH whose tarnwick is the
launcher.  The array and shard count are the script's own.  Without
slurmctld, or not as root (the daemons run as root), it skips with exit 77
and says why.

The Slurm: auth/slurm with a generated key, no cgroups, no accounting (a
task's exit status comes from scontrol), its files in the test's folder,
daemons stopped by their pid files on every way out.  Nothing waits on
time but the hang guards: sbatch --wait returns when the tasks are done,
and the README's summary job, which depends on the array, is asked after
until it has ended.  The summary's report against the serial run's."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from support.summary import without_summary
from support.samples import numbered_dataset
from support.trees import snapshot, tree_differences

LAUNCHER = os.environ['TARNWICK_LAUNCHER']
HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, '..', 'README.md')
SAMPLE_COUNT = 16
BROKEN = b'<annotation><name>Dog</name>\n'
# Not timings: how long the daemons may take to come up, and a submission
# to finish, before the test calls it hung.
HUNG_AFTER = 300
# Ports of the test's own, away from Slurm's defaults.
CTLD_PORT, SLURMD_PORT = 16917, 16918


def readme_script():
    """The README's one sh block holding #SBATCH lines."""
    with open(README) as handle:
        blocks = re.findall(r'^```sh\n(.*?)^```$', handle.read(), re.M | re.S)
    scripts = [block for block in blocks if '\n#SBATCH ' in block]
    if len(scripts) != 1:
        raise AssertionError('README.md: %d sh blocks with #SBATCH lines, expected 1' % len(scripts))
    return scripts[0]


def readme_summary_block():
    """The README's one sh block that submits the script and then the
    summary as a job depending on it: its first line (the array) and its
    second (the summary, given $jobid)."""
    with open(README) as handle:
        blocks = re.findall(r'^```sh\n(.*?)^```$', handle.read(), re.M | re.S)
    found = [block for block in blocks if '--dependency=afterany:' in block]
    if len(found) != 1:
        raise AssertionError('README.md: %d sh blocks with --dependency=afterany:, expected 1'
                             % len(found))
    lines = found[0].strip().splitlines()
    if len(lines) != 2 or not lines[0].startswith('jobid=$(sbatch'):
        raise AssertionError('README.md: the summary block is not "jobid=$(sbatch ...)" and '
                             'its dependent job:\n' + found[0])
    return lines


def array_of(script):
    """The script's task ids, from its --array=1-N."""
    found = re.search(r'^#SBATCH --array=1-(\d+)$', script, re.M)
    if found is None:
        raise AssertionError('README.md: the Slurm script has no "#SBATCH --array=1-N" line:\n' + script)
    return list(range(1, int(found.group(1)) + 1))


def run(command, env=None, cwd=None):
    process = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out = process.communicate(timeout=HUNG_AFTER)[0]
    except subprocess.TimeoutExpired:
        process.kill()
        out = process.communicate()[0] + b'\n(hung: killed)'
    return process.returncode, out.decode('utf-8', 'replace')


class Slurm(object):
    """A one-node Slurm whose files are all under folder."""

    def __init__(self, folder):
        self.folder = folder
        self.conf = os.path.join(folder, 'slurm.conf')
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        self.pids = [os.path.join(folder, name) for name in ('slurmd.pid', 'slurmctld.pid')]

    def log(self, name):
        return os.path.join(self.folder, name + '.log')

    def write_config(self):
        for name in ('state', 'spool'):
            os.mkdir(os.path.join(self.folder, name))
        # The key sits beside slurm.conf, where auth/slurm reads it.
        key = os.path.join(self.folder, 'slurm.key')
        with open(key, 'wb') as handle:
            handle.write(os.urandom(1024))
        os.chmod(key, 0o600)
        with open(os.path.join(self.folder, 'cgroup.conf'), 'w') as handle:
            handle.write('CgroupPlugin=disabled\n')
        lines = [
            'ClusterName=tarnwick',
            'SlurmctldHost=localhost',
            'AuthType=auth/slurm',
            'CredType=cred/slurm',
            'SlurmUser=root',
            'SlurmdUser=root',
            'SlurmctldPort=%d' % CTLD_PORT,
            'SlurmdPort=%d' % SLURMD_PORT,
            'StateSaveLocation=%s' % os.path.join(self.folder, 'state'),
            'SlurmdSpoolDir=%s' % os.path.join(self.folder, 'spool'),
            'SlurmctldPidFile=%s' % self.pids[1],
            'SlurmdPidFile=%s' % self.pids[0],
            'ProctrackType=proctrack/linuxproc',
            'TaskPlugin=task/none',
            'JobAcctGatherType=jobacct_gather/none',
            'AccountingStorageType=accounting_storage/none',
            'MpiDefault=none',
            'ReturnToService=2',
            'SchedulerParameters=sched_interval=1',
            'NodeName=localhost CPUs=%d State=UNKNOWN' % (os.cpu_count() or 1),
            'PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP',
        ]
        with open(self.conf, 'w') as handle:
            handle.write('\n'.join(lines) + '\n')

    def start(self):
        """Both daemons, and the node idle; else an AssertionError with
        their logs."""
        self.write_config()
        for daemon in ('slurmctld', 'slurmd'):
            rc, out = run([daemon, '-f', self.conf, '-L', self.log(daemon)], self.env)
            if rc != 0:
                raise AssertionError('%s did not start (exit %d): %s\n%s'
                                     % (daemon, rc, out, self.logs()))
        # The node registers within seconds: asked until it is idle, the
        # hang guard ending the loop.
        rc, out = run(['sh', '-c', 'until sinfo -h -n localhost -o %t | grep -qx idle; do sleep 0.2; done'],
                      self.env)
        if rc != 0:
            raise AssertionError('the node did not come up idle:\n%s\n%s' % (out, self.logs()))

    def logs(self):
        texts = []
        for daemon in ('slurmctld', 'slurmd'):
            try:
                with open(self.log(daemon)) as handle:
                    texts.append('--- %s.log\n%s' % (daemon, handle.read()[-4000:]))
            except IOError:
                texts.append('--- %s.log: none' % daemon)
        return '\n'.join(texts)

    def stop(self):
        """Each daemon whose pid file names one, by SIGTERM, waited for."""
        for path in self.pids:
            try:
                with open(path) as handle:
                    pid = int(handle.read().strip())
            except (IOError, ValueError):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                continue
            # Not a child of ours: wait until it is gone, SIGKILL at the guard.
            waited = run(['sh', '-c', 'while kill -0 %d 2>/dev/null; do sleep 0.1; done' % pid])
            if waited[0] != 0:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def task_of(position, count, tasks):
    """The task id whose shard holds the sample at position (0-based) of
    count sorted samples, by the README's rule for --shard K/N."""
    for task in tasks:
        if (task - 1) * count // len(tasks) <= position < task * count // len(tasks):
            return task


class SlurmArray(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='tarnwick-slurm-')
        cls.slurm = Slurm(os.path.join(cls.work, 'slurm'))
        os.mkdir(cls.slurm.folder)
        try:
            cls.slurm.start()
        except BaseException:
            cls.slurm.stop()
            shutil.rmtree(cls.work, True)
            raise
        cls.script = readme_script()
        cls.tasks = array_of(cls.script)
        with open(os.path.join(cls.work, 'shards.sh'), 'w') as handle:
            handle.write(cls.script)
        bin_ = os.path.join(cls.work, 'bin')
        os.mkdir(bin_)
        os.symlink(LAUNCHER, os.path.join(bin_, 'tarnwick'))
        cls.path = bin_ + os.pathsep + os.environ.get('PATH', '')
        # The oracle: the serial run of the same dataset.
        serial = os.path.join(cls.work, 'serial')
        numbered_dataset(os.path.join(serial, 'in'), SAMPLE_COUNT)
        rc, out = run([LAUNCHER, '--report', 'serial.json', 'in', 'out'], cwd=serial)
        if rc != 0:
            cls.tearDownClass()
            raise AssertionError('the serial run failed:\n' + out)
        cls.want = snapshot(os.path.join(serial, 'out'))
        with open(os.path.join(serial, 'serial.json')) as handle:
            cls.serial_report = json.load(handle)
        cls.summary_lines = readme_summary_block()

    @classmethod
    def tearDownClass(cls):
        cls.slurm.stop()
        shutil.rmtree(cls.work, True)

    def submit(self, folder, options=()):
        """{task id: (exit code, its log)} of the README's script submitted
        with options, IN and OUT those of folder, run in folder."""
        env = dict(self.slurm.env, PATH=self.path, IN=os.path.join(folder, 'in'),
                   OUT=os.path.join(folder, 'out'))
        rc, out = run(['sbatch', '--parsable', '--wait', '--chdir=' + folder] + list(options)
                      + [os.path.join(self.work, 'shards.sh')], env)
        job = out.strip().splitlines()[0].split(';')[0] if out.strip() else ''
        self.assertTrue(job.isdigit(), 'sbatch gave no job id (exit %d):\n%s\n%s'
                        % (rc, out, self.slurm.logs()))
        self.job = job
        rc, shown = run(['scontrol', '-o', 'show', 'job', job], self.slurm.env)
        self.assertEqual(rc, 0, shown)
        ends = {}
        for line in shown.splitlines():
            task = re.search(r'\bArrayTaskId=(\d+)\b', line)
            code = re.search(r'\bExitCode=(\d+):(\d+)\b', line)
            self.assertTrue(task and code, 'scontrol: no task id or exit code in %r' % line)
            log = os.path.join(folder, 'tarnwick-%s-%s.log' % (job, task.group(1)))
            try:
                with open(log, 'rb') as handle:
                    text = handle.read().decode('utf-8', 'replace')
            except IOError:
                text = '(no log %s)' % log
            ends[int(task.group(1))] = ((int(code.group(1)), int(code.group(2))), text)
        return ends

    def case(self, name):
        folder = os.path.join(self.work, name)
        numbered_dataset(os.path.join(folder, 'in'), SAMPLE_COUNT)
        return folder

    def test_every_task_succeeds_and_the_union_is_the_serial_tree(self):
        folder = self.case('whole')
        ends = self.submit(folder)
        self.assertEqual(sorted(ends), self.tasks, 'the tasks scontrol shows')
        failed = dict((task, end) for task, end in ends.items() if end[0] != (0, 0))
        self.assertEqual(failed, {}, 'tasks that did not exit 0 (exit code, log)')
        self.assertEqual(tree_differences(snapshot(os.path.join(folder, 'out')), self.want), [],
                         'the tasks\' union against the serial tree')

    def test_a_broken_sample_fails_its_task_and_a_resubmission_completes(self):
        folder = self.case('broken')
        position = 5
        name = 's%03d' % (position + 1)
        annotation = os.path.join(folder, 'in', 'Annotations', name + '.xml')
        good = os.path.join(folder, name + '.xml')
        shutil.copy(annotation, good)
        with open(annotation, 'wb') as handle:
            handle.write(BROKEN)
        task = task_of(position, SAMPLE_COUNT, self.tasks)
        ends = self.submit(folder)
        codes = dict((t, end[0][0]) for t, end in ends.items())
        self.assertEqual(codes, dict((t, 1 if t == task else 0) for t in self.tasks),
                         'exit codes by task, sample %s broken in task %d' % (name, task))
        failed_log = ends[task][1]
        self.assertIn('in/Annotations/%s.xml' % name, without_summary(failed_log).splitlines()[-1],
                      'the failed task\'s log names the sample at its end:\n' + failed_log)
        others = [t for t in self.tasks if t != task and name in ends[t][1]]
        self.assertEqual(others, [], 'other tasks\' logs naming %s' % name)
        shutil.move(good, annotation)
        again = self.submit(folder, ['--array=%d' % task])
        self.assertEqual(dict((t, end[0]) for t, end in again.items()), {task: (0, 0)},
                         'the resubmitted task; its log:\n%s'
                         % '\n'.join(end[1] for end in again.values()))
        self.assertEqual(tree_differences(snapshot(os.path.join(folder, 'out')), self.want), [],
                         'the tree after the resubmission against the serial tree')

    def summary_job(self, folder, script):
        """(exit code, log, report) of the summary job that the shell text
        script submits in folder, waited for until it has ended."""
        env = dict(self.slurm.env, PATH=self.path, IN=os.path.join(folder, 'in'),
                   OUT=os.path.join(folder, 'out'))
        rc, out = run(['sh', '-c', script], env, folder)
        found = re.search(r'Submitted batch job (\d+)', out)
        self.assertTrue(rc == 0 and found, 'the README\'s summary block (exit %d):\n%s\n%s'
                        % (rc, out, self.slurm.logs()))
        job = found.group(1)
        # No accounting: scontrol keeps an ended job a while; asked until
        # it has ended, the hang guard ending the loop.
        rc, out = run(['sh', '-c', 'until scontrol -o show job %s | grep -Eq "JobState='
                       '(COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY) "; '
                       'do sleep 0.2; done; scontrol -o show job %s' % (job, job)], self.slurm.env)
        code = re.search(r'\bExitCode=(\d+):(\d+)\b', out)
        self.assertTrue(rc == 0 and code, 'the summary job %s did not end:\n%s\n%s'
                        % (job, out, self.slurm.logs()))
        logs = [name for name in os.listdir(folder) if name.endswith('-summary.log')]
        texts = []
        for name in sorted(logs):
            with open(os.path.join(folder, name), 'rb') as handle:
                texts.append(handle.read().decode('utf-8', 'replace'))
            os.unlink(os.path.join(folder, name))
        report = None
        path = os.path.join(folder, 'tarnwick-summary.json')
        if os.path.exists(path):
            with open(path) as handle:
                report = json.load(handle)
        return (int(code.group(1)), int(code.group(2))), '\n'.join(texts), report

    def test_the_summary_job_names_the_broken_sample_then_sums_the_whole_run(self):
        folder = self.case('summary')
        shutil.copy(os.path.join(self.work, 'shards.sh'), folder)
        position = 9
        name = 's%03d' % (position + 1)
        annotation = os.path.join(folder, 'in', 'Annotations', name + '.xml')
        good = os.path.join(folder, name + '.xml')
        shutil.move(annotation, good)
        with open(annotation, 'wb') as handle:
            handle.write(BROKEN)
        task = task_of(position, SAMPLE_COUNT, self.tasks)
        code, log, report = self.summary_job(folder, '\n'.join(self.summary_lines))
        listed = '  %d/%d %s: ' % (position + 1, SAMPLE_COUNT, annotation)
        self.assertEqual((code, listed in log), ((1, 0), True),
                         'the summary job (exit code, its log lists %r); its log:\n%s'
                         % (listed, log))
        self.assertEqual(report and report['counts']['failed'], 1,
                         'the summary\'s report: %r' % (report,))
        shutil.move(good, annotation)
        again = self.submit(folder, ['--array=%d' % task])
        self.assertEqual(dict((t, end[0]) for t, end in again.items()), {task: (0, 0)},
                         'the resubmitted task; its log:\n%s'
                         % '\n'.join(end[1] for end in again.values()))
        code, log, report = self.summary_job(folder, 'jobid=%s\n%s'
                                             % (self.job, self.summary_lines[1]))
        self.assertEqual(code, (0, 0), 'the second summary job; its log:\n' + log)
        got = dict((key, report and report[key]) for key in ('counts', 'failed', 'skipped'))
        want = dict((key, self.serial_report[key]) for key in ('counts', 'failed', 'skipped'))
        self.assertEqual(got, want, 'the second summary\'s report against the serial run\'s')
        self.assertEqual(tree_differences(snapshot(os.path.join(folder, 'out')), self.want), [],
                         'the tree after the resubmission against the serial tree')


def main():
    if shutil.which('slurmctld') is None:
        print('skipped: slurmctld is not installed (tools/unstable_root.sh installs it in its root)')
        sys.exit(77)
    if os.geteuid() != 0:
        print('skipped: the one-node Slurm runs its daemons as root')
        sys.exit(77)
    unittest.main()


if __name__ == '__main__':
    main()
