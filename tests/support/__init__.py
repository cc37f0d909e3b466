"""The driver's support for the job's tests, one module a concern.

- environment: the children's interpreter, the module's folder, the limits
- cases: which test case (and row) a thread runs, for messages
- children: starting a child process (run_child waits for it, spawn_child
  hands it back), and what to say when one dies
- interpreter: what the children's interpreter is (version, family, probes)
- job_names: the names and output the job is expected to leave
- trees: file trees laid out, snapshotted (by content or by lstat) and
  compared
- samples: datasets made of the repository's sample/
- folder_case: FolderTestCase, the base of every test case (a temporary
  folder, named subtests), and main()
- job_runs: one run of the job (module or oracle) through job_child.py
- results: a run's outcome as the child reported it
- assertions: module-against-oracle assertions of a test case
- job_case: JobTestCase, the base of the test files' cases
- pools: threads that run children concurrently
- rows: tables whose rows run children, one subtest a row
- compilers: compilers found on the machine, the Py_GetVersion stand-in
- hosts: programs that embed the children's interpreter
- lowering: a long-lived child that lowercases as the children do
- summary: the summary that ends a run of the command, read and taken off

harness.py re-exports the names the test files use.  Python 3 only: the
children never import this package.
"""
