#include "module/state.h"

#include <new>

namespace tarnwick {
namespace {

// Every reference slot of a state, the name table's included, for the three walks over them.
template <typename State, typename Each>
void for_each_slot(State& state, Each&& each) noexcept {
#define TARNWICK_STATE_VISIT(slot) each(state.slot);
  TARNWICK_STATE_SLOTS(TARNWICK_STATE_VISIT)
#undef TARNWICK_STATE_VISIT
  for_each_name(state.names, each);
}

}  // namespace

void ModuleState::release() noexcept {
  // Emptied before anything is released: a finaliser that runs meanwhile finds no half-released state.
  module = nullptr;
  code_table.release_all();
  for_each_slot(*this, [](Held& slot) { slot.clear(); });
}

int ModuleState::visit(visitproc visit, void* arg) const noexcept {
  int status = 0;
  for_each_slot(*this, [&](const Held& slot) {
    if (status == 0 && slot) status = visit(slot.get(), arg);
  });
  if (status == 0) status = code_table.visit(visit, arg);
  return status;
}

void ModuleState::forget() noexcept {
  code_table.forget();
  new (this) ModuleState();
}

}  // namespace tarnwick
