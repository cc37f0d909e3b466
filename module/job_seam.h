// The seam between the module and the job's statements (relabel/), included by both sides: the one
// function the initialisation calls to run the statements, and the one statement line it names
// itself. The module knows nothing else of the statements.
//
//   if (run_job_statements(state) < 0) return -1;   // module/module_init.cpp
//   int run_job_statements(ModuleState& state) noexcept { ... }   // relabel/job.cpp
#pragma once

#include "module/state.h"

namespace tarnwick {

// The line of the loop that uses `range`, which the initialisation looks up once: a failed look-up
// is reported there.
inline constexpr int kRangeLine = 26;

// The job's statements, lines 1 to 43 in order. Negative on failure, with the failure position
// recorded.
[[nodiscard]] int run_job_statements(ModuleState& state) noexcept;

}  // namespace tarnwick
