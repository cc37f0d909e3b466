// The module's initialisation, written once for the entries of both interpreter families
// (module/entry_py2.cpp, module/entry_py3.cpp): the version check, the state's preparation, the job,
// and the traceback entry of the failure exit. Each entry makes or receives the module, runs these in
// order, and does what its family needs with the module around them:
//
//   if (check_version() < 0) return fail;            // before the module exists
//   ... make_constants(state), then the module, state.module = module ...
//   if (prepare_namespace(state) < 0 || run_job(state) < 0) { add_failure_entry(state); ... }
#pragma once

#include "module/state.h"

namespace tarnwick {

// The module's fixed name and the runtime-settings module shared by every module built this way.
inline constexpr const char kModuleName[] = "tarnwick";
inline constexpr const char kSettingsModuleName[] = "_tarnwick_runtime";
// The function name of traceback entries.
inline constexpr const char kInitFunctionName[] = "init tarnwick";

// Warns when the running interpreter's major or minor version differs from the one built for;
// negative when the warning raised.
[[nodiscard]] int check_version() noexcept;

// The empty tuple, byte string and text string. Negative on failure, at line 1.
[[nodiscard]] int make_constants(ModuleState& state) noexcept;

// For `state.module`: the namespace, the built-in and settings modules, `__builtins__`, the name table,
// the other constants and `range`. Negative on failure, at line 1 (kRangeLine for `range`).
[[nodiscard]] int prepare_namespace(ModuleState& state) noexcept;

// The job's statements, then `__test__`. Negative on failure, the failure position recorded.
[[nodiscard]] int run_job(ModuleState& state) noexcept;

// Adds the traceback entry of a failed step at the recorded position, when the namespace exists. Keeps
// the pending exception.
void add_failure_entry(ModuleState& state) noexcept;

}  // namespace tarnwick
