// Lines 23 to 26: list the input annotations and walk them by position.
#include "module/state.h"
#include "module/operations.h"
#include "relabel/entry_statements.h"
#include "relabel/relabel.h"
#include "relabel/source_ids.h"

namespace tarnwick {
namespace {

// Lists the annotation folder, counts the entries and runs the per-entry statements once for each
// position. The steps hand nothing to each other directly: each binds its result as a name in the
// module namespace and the next reads that name back, so their order matters. A negative status
// from one step ends the run.
constexpr int kSourceId = kSourceConversionLoop;

// Line 23: `names = os.listdir(xml_in_dir)`.
int list_annotations(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, 23);
  Callee listdir = read_method(state, names.os.get(), {}, names.listdir.get());
  TARNWICK_CHECK(listdir);
  Ref folder = read_global(state, names.xml_in_dir.get());
  TARNWICK_CHECK(folder);
  Ref listing = call_method(listdir, {folder.get()});
  TARNWICK_CHECK(listing);
  TARNWICK_CHECK(bind_global(state, names.names.get(), listing.get()) == 0);
  return 0;
}

// Line 24: `num = len(names)`.
int count_annotations(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, 24);
  Ref listing = read_global(state, names.names.get());
  TARNWICK_CHECK(listing);
  Ref count = length_of(listing.get());
  TARNWICK_CHECK(count);
  TARNWICK_CHECK(bind_global(state, names.num.get(), count.get()) == 0);
  return 0;
}

// Line 26: `for i in range(num):` around the entry's statements.
int convert_each_entry(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, 26);
  Ref count = read_global(state, names.num.get());
  TARNWICK_CHECK(count);
  // The range is built once from `num`, so rebinding `num` during an entry does not change the
  // number of passes.
  Ref positions = call(state.range.get(), {count.get()});
  TARNWICK_CHECK(positions);
  count.reset();
  Iteration walk = Iteration::start(positions.get());
  TARNWICK_CHECK(walk.ok());
  positions.reset();
  for (;;) {
    // convert_entry runs later lines, so the loop's own line is recorded again before each
    // advance.
    at_line(state, 26);
    Ref position;
    // Negative means the iterator failed, zero that it is exhausted. With `num` = 2, `i` becomes
    // 0, then 1, and the third step is 0; with `num` = 0 no entry is converted.
    int step = walk.next(position);
    TARNWICK_CHECK(step >= 0);
    if (step == 0) return 0;
    TARNWICK_CHECK(bind_global(state, names.i.get(), position.get()) == 0);
    position.reset();
    if (convert_entry(state) < 0) return -1;
  }
}

}  // namespace

int run_conversion_loop(ModuleState& state) noexcept {
  if (list_annotations(state) < 0) return -1;
  if (count_annotations(state) < 0) return -1;
  return convert_each_entry(state);
}

}  // namespace tarnwick
