// Lines 27 to 43: the statements run for one annotation entry, `i` already bound.
#pragma once

#include "module/state.h"

namespace tarnwick {

// All of them in order: split the name, parse, lowercase, write, copy, print.
[[nodiscard]] int convert_entry(ModuleState& state) noexcept;

}  // namespace tarnwick
