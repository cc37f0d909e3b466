// The job's two parts, run in line order by run_job_statements(state) (module/job_seam.h).
#pragma once

#include "module/state.h"

namespace tarnwick {

// Lines 1 to 21: the standard modules, the two roots, the four folders, the output tree.
[[nodiscard]] int run_output_tree(ModuleState& state) noexcept;
// Lines 23 to 43: every annotation entry converted, its image copied, a progress line printed.
[[nodiscard]] int run_conversion(ModuleState& state) noexcept;

}  // namespace tarnwick
