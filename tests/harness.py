"""The names the test files use from the driver's support, in one place.

The driver is the machine's Python 3; every case runs the job in a fresh
child interpreter, TARNWICK_PYTHON (2.7 or 3.x): either the built module
(``import tarnwick``) or the oracle script ``oracle_job.py``, which holds the
job's statements as plain Python on the same line numbers.  The support
itself lives in the package ``support``, one module a concern (see its
docstring); this module re-exports what the test files import, so that
``from harness import X`` and ``harness.X`` keep working.  Assigning a
re-exported setting (``harness.TIMEOUT = ...``) sets it where it is read.

Child code lives in files of this folder (job_child.py, child_support.py,
child_probes.py, failure_setups.py, observe.py and one *_child.py per test
file): a setup or post is a list of calls of their functions, with data for
arguments (child_call).  Names shared with the children come from
constants.py; the dataset generator is datasets.py's.
"""

import sys
import types

from constants import (CHILD, HERE, JOB_FILE, JOB_FUNCTION, JPG, ORACLE,
                       TWO_OBJECTS_XML, XML, XML_LINE)
from support import environment
from support.assertions import JobAssertions
from support.cases import case_label, current_case, running_case
from support.children import (CLOSED_PIPE, CLOSED_STDOUT, child_env,
                              child_failure, decoded, exit_status, run_child,
                              stdout_target)
from support.compilers import compile_shim, on_path
from support.environment import (BUILD_DIR, MODULE_FILE, PRELOAD, PYTHON,
                                 TIMEOUT, module_present)
from support.hosts import (build_host, library_info, shared_library,
                           shim_interpreter)
from support.interpreter import (CHILD_PY3, CHILD_VERSION, PROBES, by_family,
                                 has_set_nomemory, import_needs_range,
                                 os_error, probe_command)
from support.job_case import JobTestCase, main
from support.job_names import (FINAL_NAMES, INTAKE_NAMES, INTERPRETER_NAMES,
                               LIST_NAMES, LOOP_NAMES, expected_dunders,
                               expected_extra_refs, names_upto, progress_line)
from support.job_runs import case_value, child_call, run_job, run_uncaught
from support.lowering import child_lower, lowering_problems
from support.pools import WORKERS, pool_map, worker_pool
from support.results import Result, frames_below
from support.rows import Row, ended_by_signal, run_rows
from support.trees import (Symlink, build_tree, dataset, describe,
                           entry_difference, first_difference, remove,
                           snapshot, short, tree_difference)

# Settings the support reads from its modules at each use.
_SETTINGS = {'TIMEOUT': environment}


class _Facade(types.ModuleType):

    def __setattr__(self, name, value):
        if name in _SETTINGS:
            setattr(_SETTINGS[name], name, value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Facade
