# The serial run: the job in this process, as `python -u -c 'import tarnwick'`
# runs it, in __main__.

import signal
import sys

from children import Terminated, end_by_sigterm
from job import JobListing, eager_exec, hiding_hook, job_code, lost_race
from options import Options
from progress import LINES, STATUS, StatusLine, progress_view
from records import FAILED, NOT_CONVERTED, RunRecord, SampleRecord
from report import removed_text, stopped_line, strays_text
from report_file import ReportFile, end_run, interrupted_status
from stop_line import StopLine
from streams import text_setting, write
from whole_samples import OutputFiles, Removals
from worker_main import ProgressCatcher, cut_own_tail


# The names `python -c` gives __main__; the launcher's own go before the
# import runs there.
MAIN_NAMES = ('__annotations__', '__builtins__', '__doc__', '__loader__',
              '__name__', '__package__', '__spec__')


def run_serial(roots, options=None, names=(), strays=()):
    """`import tarnwick` with sys.argv ['-c'] + roots, compiled as
    "<string>" and run in __main__, which then holds no name of the
    launcher's.  A failure propagates: the interpreter reports it (without
    the launcher's entries) and picks the exit status, once the files of
    the sample the job was in are gone where this run wrote them.  The
    launcher's names are back once the job has ended, for its summary and
    report.
    names is the listing the launcher checked.  With --skip-strays the
    job's listing is answered with names (JobListing), and the entries
    left out, strays, are listed on stderr at the end, after the report of
    a failure too."""
    system = sys
    hiding = hiding_hook
    lost = lost_race
    tell = StopLine().tell
    keep = MAIN_NAMES
    execute = eager_exec
    options = options or Options()
    listing = JobListing(roots, names) if options.skip_strays else None
    own = system._getframe().f_code.co_filename
    namespace = system.modules['__main__'].__dict__
    code = job_code()
    run = SerialRun(roots, names, options, strays)
    system.argv[:] = ['-c'] + roots
    launcher = dict(namespace)
    run.begin()
    # A job whose os.makedirs found a folder of the output tree made by
    # another process a moment after its test (a shard started beside it)
    # has printed nothing yet: it runs again, from a fresh namespace.
    raced = []
    try:
        try:
            while True:
                for name in list(namespace):
                    if name not in keep:
                        del namespace[name]
                if '__loader__' in namespace:
                    frozen = system.modules.get('_frozen_importlib')
                    namespace['__loader__'] = getattr(frozen, 'BuiltinImporter', None)
                # Either way the job's import is made from this frame: with
                # adds none, so the job runs at the depth it has without the
                # listing.
                try:
                    if listing is None:
                        execute(code, namespace)
                    else:
                        with listing:
                            execute(code, namespace)
                    break
                except BaseException:
                    # The job's own, should a signal's exception take its
                    # place on the way out.
                    run.error = system.exc_info()
                    folder = lost(roots, system.exc_info()[1], raced)
                    if folder is None:
                        raise
                    raced.append(folder)
                if hasattr(system, 'exc_clear'):
                    system.exc_clear()
        finally:
            run.pause()
    except BaseException:
        for name, value in launcher.items():
            namespace.setdefault(name, value)
        run.failed(system.exc_info(), own)
        system.excepthook = hiding(own, run.erasing(system.excepthook),
                                   system.version_info[0] >= 3, run.telling(tell))
        raise
    for name, value in launcher.items():
        namespace.setdefault(name, value)
    run.finished()


class SerialRun(object):
    """What the serial run keeps around its job: the run's record, the
    report's file, and how it shows its progress.  In a pipe, and with
    --verbose, the job prints to sys.stdout as it is; on a terminal its
    lines are caught (ProgressCatcher, which meets the stream's encoding
    as the stream would) and stand for one status line; with --quiet or
    the report on stdout they are caught and shown nowhere.

    SIGTERM raises Terminated in the job, which ends with the summary and
    the report, then by SIGTERM as it did.  After a failure or a stop, the
    files of the sample the job was in go where this run wrote them
    (outputs: OUT's files before the job).  begin() and pause() run while
    __main__ holds none of the launcher's names: they use self alone."""

    def __init__(self, roots, names, options, strays=()):
        self.roots = roots
        self.names = list(names)
        self.options = options
        self.record = RunRecord('serial', roots, len(self.names), False, strays, options.started)
        self.report = ReportFile(options.report)
        self.view = progress_view(options, sys.stdout)
        self.status = None
        self.catcher = None
        self.stdout = sys.stdout
        if self.view == STATUS:
            self.status = StatusLine(sys.stdout, len(self.names))
        if self.view != LINES and sys.stdout is not None:
            self.catcher = ProgressCatcher(self, 0, None, text_setting(sys.stdout))
        self.sys = sys
        self.signal = signal
        self.Terminated = Terminated
        self.terminating = signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN
        self.pending = False
        self.outputs = OutputFiles(roots[1])
        self.error = None

    def done(self, position):
        """The catcher's count of the job's lines: a sample finished."""
        if self.status is not None:
            self.status.sample()

    def begin(self):
        if self.status is not None:
            try:
                self.status.start()
            except (IOError, OSError, ValueError):
                # The job's next line tells.
                pass
        if self.catcher is not None:
            sys.stdout = self.catcher
        if self.terminating:
            signal.signal(signal.SIGTERM, self.terminate)

    def terminate(self, number, frame):
        raise self.Terminated()

    def pause(self):
        """The job has ended: its stream back, and a signal now waits for
        the summary and the report."""
        self.sys.stdout = self.stdout
        if self.terminating:
            self.signal.signal(self.signal.SIGTERM, self.defer)
        if self.signal.getsignal(self.signal.SIGINT) is not self.signal.SIG_IGN:
            self.signal.signal(self.signal.SIGINT, self.signal.SIG_IGN)

    def defer(self, number, frame):
        self.pending = True

    def finished(self):
        """The job converted every sample it listed."""
        record = self.record
        num = getattr(sys.modules.get('tarnwick'), 'num', None)
        if type(num) is int:
            record.total = num
        record.converted = self.catcher.count if self.catcher is not None else record.total
        self.end(0)

    def failed(self, exc_info, own):
        """The record of the job's failure (or of its interrupt), from its
        traceback, whose entries of own around the job's go; SIGTERM ends
        the run here."""
        kind, value, tb = exc_info
        while tb is not None and tb.tb_frame.f_code.co_filename == own:
            tb = tb.tb_next
        # The catcher's and the handler's entries, which the serial run's
        # stream would not have (2.7 cannot cut them, but writes the job's
        # byte strings raising nothing).
        cut_own_tail(tb, own)
        record = self.record
        stop = StopLine()
        entry = stop.job_entry(tb)
        namespace = entry[1] if entry is not None and type(entry[1]) is dict else {}
        if type(namespace.get('num')) is int:
            record.total = namespace['num']
        finished = stop.finished_before(tb)
        if self.catcher is not None:
            finished = self.catcher.count
        record.converted = finished or 0
        line = stop.describe(tb)
        if line is not None:
            record.stop = line[len('tarnwick: '):]
        self.remove_unfinished(kind, value, tb)
        if issubclass(kind, Terminated):
            record.stopped = 'terminated'
            self.erase()
            write(sys.stderr, stopped_line(record))
            self.end(-signal.SIGTERM)
            end_by_sigterm()
        if issubclass(kind, KeyboardInterrupt):
            record.stopped = 'interrupted'
            return
        if issubclass(kind, SystemExit):
            # The interpreter writes its message without the excepthook.
            code = getattr(value, 'code', None)
            self.end(code if type(code) is int else 0 if code is None else 1)
            return
        position = stop.failed_sample(tb)
        if position is None:
            return
        listed = namespace.get('names')
        name = listed[position] if type(listed) in (list, tuple) else None
        if not isinstance(name, (str, type(u''))):
            name = self.names[position] if position < len(self.names) else None
        message = value
        try:
            message = str(value)
        except Exception:
            message = repr(value)
        record.samples.append(SampleRecord(position + 1, name, self.roots, FAILED,
                                           kind.__name__, message))

    def remove_unfinished(self, kind, value, tb):
        """The files of the sample the job failed or was stopped in, where
        this run wrote them: as the job's entry in tb tells, or, where a
        signal's exception took the place of the job's on its way out, as
        the job's own exception tells (the one it came during, on 3.x)."""
        stop = StopLine()
        errors = [(kind, tb)]
        context = getattr(value, '__context__', None)
        while context is not None and len(errors) < 8:
            errors.append((type(context), context.__traceback__))
            context = context.__context__
        if self.error is not None:
            errors.append((self.error[0], self.error[2]))
        for error_kind, error_tb in errors:
            entry = stop.job_entry(error_tb)
            if entry is None:
                continue
            position = stop.failed_sample(error_tb)
            names = entry[1].get('names') if type(entry[1]) is dict else None
            if (position is not None and type(names) in (list, tuple) and position < len(names)
                    and isinstance(names[position], (str, type(u'')))):
                stopped = issubclass(error_kind, (KeyboardInterrupt, Terminated))
                Removals(self.outputs, self.record, names).remove(
                    position, NOT_CONVERTED if stopped else FAILED)
            return

    def erasing(self, previous):
        """An excepthook that takes the status line off the screen, then
        reports through previous."""
        def report(kind, value, tb):
            self.erase()
            previous(kind, value, tb)
        return report

    def telling(self, tell):
        """tell(tb) for the stop line, then the summary and the report."""
        def told(tb):
            tell(tb)
            self.end(interrupted_status() if self.record.stopped == 'interrupted' else 1)
        return told

    def erase(self):
        if self.status is not None:
            try:
                self.status.erase()
            except (IOError, OSError, ValueError):
                pass

    def end(self, status):
        """The status line's last form, the summary and the report; a
        SIGTERM that came meanwhile ends the run by it.  The samples whose
        files went come first, with the failure's report."""
        self.record.end(self.record.stopped, self.record.lost_reason)
        write(sys.stderr, removed_text(self.record))
        if self.status is not None:
            failed = len(self.record.failed())
            self.status.done = self.record.converted + failed
            self.status.failed = failed
            try:
                self.status.finish()
            except (IOError, OSError, ValueError):
                pass
        write(sys.stderr, strays_text(self.record))
        end_run(self.record, self.options, self.report, status)
        if self.pending:
            end_by_sigterm()
