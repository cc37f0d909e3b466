// The module's run-time frame: module-wide state made at initialisation and used by every statement.
#pragma once

#include "module/failure.h"
#include "module/names.h"
#include "module/ref.h"

namespace tarnwick {

// The module's fixed name and the runtime-settings module shared by every module built this way.
inline constexpr const char kModuleName[] = "tarnwick";
inline constexpr const char kSettingsModuleName[] = "_tarnwick_runtime";
// The function name of traceback entries.
inline constexpr const char kInitFunctionName[] = "init tarnwick";

// Made by the initialisation steps, in this order, and never freed (the module slot excepted, which the
// failure exit clears). A later initialisation after a failed one replaces each value as it goes.
struct ModuleState {
  Held empty_tuple;    // zero-argument calls, code objects of traceback entries
  Held empty_bytes;    // code objects of traceback entries
  Held empty_unicode;
  Held module;         // the module's extra reference: kept after success (on 3.x until the exit), dropped on failure
  Held ns;             // the module's dictionary: every job variable lives here
  Held builtins;       // `__builtin__`, the fallback of every name read
  Held settings;       // the runtime-settings module, read by traceback entries
  Held one;            // the integer 1 added to the loop position
  Held encoding_keyword;  // ("encoding",): the keyword names of a call with `encoding=` only
  Held range;          // the built-in `range`, looked up once
};

extern ModuleState state;

// The job's statements, lines 1 to 43 in order, run by the entry once the module is prepared. Declared
// here and defined with the statements (relabel/), so that this layer knows none of them. Negative on
// failure, with the failure position recorded.
[[nodiscard]] int run_job_statements() noexcept;

}  // namespace tarnwick
