// The job as the entry runs it: its two parts in line order.
#include "module/job_seam.h"
#include "relabel/lines.h"
#include "relabel/relabel.h"

namespace tarnwick {

static_assert(kForEachPosition == kRangeLine, "the loop over range is where the module reports its look-up");

int run_job_statements(ModuleState& state) noexcept {
  if (run_output_tree(state) < 0) return -1;
  return run_conversion(state);
}

}  // namespace tarnwick
