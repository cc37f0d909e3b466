"""One run's outcome, as its child reported it (see job_child.py)."""

from constants import JOB_FILE


class Result(object):
    """Outcome of one child process."""

    def __init__(self, rc, stdout, stderr, report, oracle):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.report = report
        self.import_line = report['import_line']
        self.import_file = report['import_file']
        self.oracle = oracle
        self.ok = report['ok']
        self.exc = report['exc']
        self.extra = report['extra']
        self.settings = report['settings']
        self.keys = set(report.get('keys') or ())
        self.fp = report.get('fp') or {}

    @property
    def job_names(self):
        """Names bound in the namespace, without the double-underscore ones."""
        return set(k for k in self.keys if not k.startswith('__'))

    @property
    def line(self):
        """The oracle's failing line (only the oracle run knows it)."""
        return self.exc and self.exc['line']

    def exc_pair(self):
        return self.exc and (self.exc['type'], self.exc['message'])

    def lines(self):
        return self.stdout.splitlines(True)

    @property
    def formatted(self):
        """The formatted traceback of the exception itself."""
        return self.exc['formatted'][self._last_start():]

    @property
    def chained(self):
        """What the formatting shows before that: on 3.x the exceptions it
        was raised while handling, if any."""
        return self.exc['formatted'][:self._last_start()]

    def _last_start(self):
        starts = [index for index, text in enumerate(self.exc['formatted'])
                  if text == 'Traceback (most recent call last):\n']
        return starts[-1] if starts else 0

    def job_frames(self):
        """The traceback entries in the job's file."""
        return [entry for entry in (self.exc or {}).get('tb', ())
                if entry[0] == JOB_FILE]

    def job_line(self):
        """The line of the module's traceback entry (None when none)."""
        frames = self.job_frames()
        return frames[0][1] if frames else None

    def __repr__(self):
        return ('<%s rc=%r ok=%r exc=%r stdout=%r stderr=%r>'
                % ('oracle' if self.oracle else 'module', self.rc, self.ok,
                   self.exc and (self.exc['type'], self.exc['message'],
                                 self.exc['line']),
                   self.stdout[:300], self.stderr[-2000:]))


def frames_below(tb, filename):
    """The traceback entries (as reported) after the first in ``filename``;
    None when there is none in it."""
    tb = [tuple(entry) for entry in tb]
    for index, entry in enumerate(tb):
        if entry[0] == filename:
            return tb[index + 1:]
    return None
