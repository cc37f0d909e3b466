"""Tables whose rows run children: the runs in a pool, one subtest a row,
the messages about a row's children naming it."""

import re

from .cases import running_case
from .pools import WORKERS, worker_pool
from .results import Result

# A child ended by a signal, in the message of a run that raised: a crash,
# or the time limit (see children.exit_status).
_SIGNALLED = re.compile(r'\brc -\d+\b|\bkilled by (SIG\w+|signal \d+)')
# run_rows's outcome of a row left unrun (see stop_after_signals).
_STOPPED = object()


class Row(object):
    """A row of a table: ``label`` names it (its subtest, the messages about
    its children); the other fields are what its run and check read, as
    attributes, the optional ones through get() and ``in``."""

    def __init__(self, label, **fields):
        self.label = label
        self._fields = fields
        self.__dict__.update(fields)

    def get(self, field, default=None):
        return self._fields.get(field, default)

    def __contains__(self, field):
        return field in self._fields

    def __repr__(self):
        return self.label



def ended_by_signal(outcome):
    """Whether a row's outcome (a Result, an (rc, stdout, stderr) triple,
    or tuples and lists of those) or the exception its run raised tells of
    a child ended by a signal."""
    if isinstance(outcome, BaseException):
        return bool(_SIGNALLED.search(str(outcome)))
    if isinstance(outcome, Result):
        return outcome.rc is not None and outcome.rc < 0
    if isinstance(outcome, (tuple, list)):
        if (len(outcome) == 3 and isinstance(outcome[0], int)
                and isinstance(outcome[2], str)):
            return outcome[0] < 0
        return any(ended_by_signal(item) for item in outcome)
    return False


def run_rows(test, rows, run, check, workers=WORKERS, name=repr,
             stop_after_signals=None):
    """One subtest of ``test`` per row of a table whose rows run children.

    ``run(row)`` runs in a pool of ``workers`` threads and returns what the
    row's check needs; then, in the calling thread and in the order of
    ``rows``, ``check(test, row, result)`` runs inside
    ``test.subTest(row=name(row))``, as soon as that row's run has ended.
    An exception from ``run`` fails that row's subtest only.  The messages
    about a row's children name the row (see cases.current_case).

    With ``stop_after_signals`` (a number), once that many rows' runs had a
    child ended by a signal (see ended_by_signal: the build is broken, and
    each further row could take the time limit), no further row is run:
    those rows' subtests are skipped.
    """
    rows = list(rows)
    labels = [name(row) for row in rows]
    base = test.id()
    signalled = []

    def run_one(index):
        if stop_after_signals and len(signalled) >= stop_after_signals:
            return _STOPPED
        with running_case('%s (row=%s)' % (base, labels[index])):
            try:
                result = run(rows[index])
            except BaseException as error:
                if ended_by_signal(error):
                    signalled.append(index)
                raise
        if ended_by_signal(result):
            signalled.append(index)
        return result

    with worker_pool(workers) as pool:
        futures = [pool.submit(run_one, index) for index in range(len(rows))]
        for row, label, future in zip(rows, labels, futures):
            with test.subTest(row=label):
                result = future.result()
                if result is _STOPPED:
                    test.skipTest('stopped: %d children ended by a signal'
                                  % stop_after_signals)
                check(test, row, result)
