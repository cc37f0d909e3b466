"""JobTestCase, the base of the test files' cases: temporary folders, and
the module and the oracle run on identical paths."""

import os

from .assertions import JobAssertions
from .children import stdout_target
from .folder_case import FolderTestCase, main
from .job_runs import run_job
from .rows import run_rows
from .trees import build_tree, remove, snapshot


class JobTestCase(JobAssertions, FolderTestCase):
    """Base with temporary folders and module-versus-oracle runs."""

    def run_both(self, input_layout, work_layout=None, setup=(), post=(),
                 args=None, flags=(), env=None, kinds=(False, True),
                 stdout_path=None, folder='work', **options):
        """Run the module, then the oracle, on identical paths.

        Both runs happen in the folder ``work``: the input root ``in`` is
        built once from ``input_layout``; before each run everything else in
        ``work`` is removed and laid out anew from ``work_layout``.  The
        arguments are ``args(work)`` (default: the absolute paths of
        ``in`` and ``out``) and ``work`` is the current folder, so relative
        paths work too.  Returns (module result, oracle result, module tree,
        oracle tree); a tree maps the paths of ``work`` apart from ``in`` to
        what was there after the run.  The input must not change.  Runs in
        threads of their own each give a ``folder`` of their own instead of
        ``work`` (the folder is ``self.path(folder)``).
        """
        work = self.fresh(folder)
        in_dir = os.path.join(work, 'in')
        if input_layout is not None:
            build_tree(in_dir, input_layout)
        before = snapshot(in_dir) if input_layout is not None else None
        argv = ([in_dir, os.path.join(work, 'out')] if args is None
                else list(args(work)))
        results, trees = [], []
        for oracle in kinds:
            for entry in os.listdir(work):
                if entry != 'in':
                    remove(os.path.join(work, entry))
            if work_layout:
                build_tree(work, work_layout)
            results.append(run_job(argv, setup=setup, post=post,
                                   oracle=oracle, cwd=work, flags=flags,
                                   env=env, stdout_path=stdout_path,
                                   **options))
            tree = snapshot(work)
            trees.append(dict((k, v) for k, v in tree.items()
                              if k != 'in' and not k.startswith('in' + os.sep)))
        if input_layout is not None:
            self.assertEqual(before, snapshot(in_dir), 'the input changed')
        self.work, self.in_dir = work, in_dir
        self.out_dir = os.path.join(work, 'out')
        if len(kinds) == 1:
            return results[0], trees[0]
        return results[0], results[1], trees[0], trees[1]

    def run_failure(self, failure, setup=None, post=(), kinds=(False, True),
                    folder='work'):
        """run_both for a row of failures.FAILURES (``setup``: instead of
        the row's own)."""
        return self.run_both(
            failure.input, failure.work,
            setup=failure.setup if setup is None else setup, post=post,
            args=failure.args, flags=failure.flags,
            stdout_path=stdout_target(failure.stdout_path), kinds=kinds,
            folder=folder)

    def check_failure_rows(self, rows):
        """Each row of failures.FAILURES in ``rows`` run by run_failure in a
        folder of its own (the pool, one subtest a row), then checked by the
        test's ``check(failure, module, oracle, mtree, otree)``."""
        run_rows(self, rows,
                 lambda failure: self.run_failure(
                     failure, folder='row-%d' % rows.index(failure)),
                 lambda test, failure, runs: self.check(failure, *runs))

    def run_alone(self, input_layout, work_layout=None, **kwargs):
        """Like run_both for the module only: (result, tree)."""
        return self.run_both(input_layout, work_layout, kinds=(False,), **kwargs)
