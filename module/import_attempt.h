// What one import attempt may touch besides its own module: only the main interpreter runs the job,
// and a failed attempt leaves no module behind in the interpreter's module table.
#pragma once

#include "module/python.h"

namespace tarnwick {

// The message of an import in any interpreter but the main one.
inline constexpr const char kNotMainInterpreterMessage[] = "tarnwick runs only in the main interpreter";

// 0 in the main interpreter. Anywhere else negative, and nothing of the module's process-wide state
// touched (it holds objects of the main interpreter): ImportError raised in the importing interpreter,
// or, where 3.13 runs the entry in the main interpreter for another one, no exception at all (the
// interpreter then raises its SystemError for an entry that failed without one).
[[nodiscard]] int refuse_other_interpreters() noexcept;

// On 2.7, where the module is in the module table while it initialises: takes the failed module
// (borrowed) out of the table, so that a later import runs the job again, and keeps it alive until
// then, because a dying 2.7 module sets its namespace's values to None and the traceback entry's
// frame still shows that namespace. Nothing to do on 3.x. Keeps the pending exception.
void set_failed_module_aside(PyObject* module) noexcept;

// Releases the module of an earlier failed attempt, if one is kept.
void release_failed_module() noexcept;

}  // namespace tarnwick
