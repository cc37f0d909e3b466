// Statement shapes that several lines of the job share. Each takes the statement's line, records it,
// and the caller's position `site`, from which its own failure points are numbered (site + 1 ...).
// All return a negative status on failure, with the failure position recorded.
#pragma once

#include "module/state.h"

namespace tarnwick {

// `target = os.path.join(root, folder)`: every argument read through the namespace but `folder`.
[[nodiscard]] int bind_joined(ModuleState& state, int line, int site, PyObject* target, PyObject* root, PyObject* folder) noexcept;

// `target = os.path.join(dir, basename + suffix)`.
[[nodiscard]] int bind_joined_with_suffix(ModuleState& state, int line, int site, PyObject* target, PyObject* dir,
                                          PyObject* suffix) noexcept;

// `if not os.path.exists(dir): os.makedirs(dir)`, the test at `test_line`, the creation at the next line.
[[nodiscard]] int make_dir_if_missing(ModuleState& state, int test_line, int site, PyObject* dir) noexcept;

}  // namespace tarnwick
