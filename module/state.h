// The module's state: everything the job's statements and the failure exit reach, in one object.
//
// On 3.x the interpreter allocates it inside each module object (the definition's state size) and
// the module's clear and free functions release it, so nothing outlives the module and each
// interpreter, or interpreter lifetime, builds its own. On 2.7 one instance serves the process for
// one interpreter lifetime (module/entry_py2.cpp).
//
//   ModuleState& state = ...;                        // handed to every statement and operation
//   at_line(state, 23);                              // the statement's line, before its first call
//   Ref folder = read_global(state, state.names.xml_in_dir.get());
//   TARNWICK_CHECK(folder);                          // records the position in `state` on failure
#pragma once

#include "module/code_table.h"
#include "module/failure.h"
#include "module/names.h"
#include "module/ref.h"

namespace tarnwick {

// The state's reference slots, X(slot), in the order the initialisation steps fill them: the one list
// that the struct, its release, its visit and its forget are made from.
#define TARNWICK_STATE_SLOTS(X)                                                                   \
  X(empty_tuple)      /* zero-argument calls, code objects of traceback entries */                \
  X(empty_bytes)      /* code objects of traceback entries */                                     \
  X(empty_unicode)                                                                                \
  X(ns)               /* the module's dictionary: every job variable lives here */                \
  X(builtins)         /* the built-in module (a dictionary of built-ins without one), the         \
                         fallback of every name read */                                           \
  X(settings)         /* the runtime-settings module, read by traceback entries */                \
  X(one)              /* the integer 1 added to the loop position */                              \
  X(encoding_keyword) /* ("encoding",): the keyword names of a call with `encoding=` only */      \
  X(range)            /* the built-in `range`, looked up once */

// Filled by the initialisation steps in this order; a later initialisation after a failed one (2.7)
// replaces each value as it goes.
struct ModuleState {
  PyObject* module = nullptr;  // borrowed: the module this state serves, alive while it runs
#define TARNWICK_STATE_SLOT(slot) Held slot;
  TARNWICK_STATE_SLOTS(TARNWICK_STATE_SLOT)
#undef TARNWICK_STATE_SLOT
  NameTable names;             // every string the job uses (its slots are walked with these)
  CodeTable code_table;        // code objects of traceback entries, made once per place
  FailurePosition failure;     // where the job stood when a step failed

  // Releases every reference and the code table's storage; the state is empty afterwards and may be
  // released again.
  void release() noexcept;
  // Visits every reference the state holds, for the cycle collector.
  int visit(visitproc visit, void* arg) const noexcept;
  // Drops every reference without releasing it: for a state whose interpreter is gone, taking its
  // objects with it.
  void forget() noexcept;
};

// Records the statement line before its first fallible step (and again at each loop step).
inline void at_line(ModuleState& state, int line) noexcept { state.failure.line = line; }

}  // namespace tarnwick
