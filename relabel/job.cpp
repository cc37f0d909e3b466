// The job as the entry runs it: its two parts in line order.
#include "module/module_init.h"
#include "relabel/relabel.h"

namespace tarnwick {

int run_job_statements(ModuleState& state) noexcept {
  if (run_output_tree(state) < 0) return -1;
  return run_conversion(state);
}

}  // namespace tarnwick
