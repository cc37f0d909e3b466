# The end of a run: its summary on stderr and the JSON report of --report,
# whose file is made when the run starts and written whole at its end.

import os
import signal
import sys

from report import report_document, report_json, summary_line
from streams import failure, shown, write


class ReportFile(object):
    """Where --report writes: None (no report), '-' (stdout) or a file.
    The file is made at once, under a temporary name in its folder, so
    that a run that could not write it is refused (exit 2) before anything
    is touched; at the end it gets the report whole and takes the target's
    name, so that a reader never finds half a report."""

    def __init__(self, target):
        self.target = target
        self.temp = None
        self.fd = None
        if target is None or target == '-':
            return
        folder, name = os.path.split(target)
        if not name or os.path.isdir(target):
            refuse_report(target, 'a folder, not a file')
        self.temp = os.path.join(folder, '.%s.%d.tmp' % (name, os.getpid()))
        try:
            self.fd = os.open(self.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except OSError as error:
            refuse_report(target, failure(error))

    def write(self, text):
        """The report, whole; a failure is told on stderr (the run's exit
        status stays its own)."""
        if self.target is None:
            return
        if self.target == '-':
            write(sys.stdout, text)
            return
        if self.fd is None:
            return
        data = text.encode('ascii') if not isinstance(text, bytes) else text
        try:
            try:
                while data:
                    data = data[os.write(self.fd, data):]
            finally:
                os.close(self.fd)
                self.fd = None
            os.rename(self.temp, self.target)
        except OSError as error:
            write(sys.stderr, 'tarnwick: %s: the report could not be written: %s\n'
                  % (shown(self.target), failure(error)))
            try:
                os.unlink(self.temp)
            except OSError:
                pass


def refuse_report(target, reason):
    write(sys.stderr, 'tarnwick: %s: cannot write the report: %s\n' % (shown(target), reason))
    sys.exit(2)


def interrupted_status():
    """The status KeyboardInterrupt ends the interpreter with, minus a
    signal's number as a parent sees it: 3.x kills itself with SIGINT."""
    return -signal.SIGINT if sys.version_info[0] >= 3 else 1


def end_run(run, options, report, status):
    """A run's summary on stderr, then its report."""
    write(sys.stderr, summary_line(run))
    if report.target is not None:
        report.write(report_json(report_document(run, options, status)))
