// Traceback entries that make a failure read as raised in the job's source at the statement's line.
#pragma once

namespace tarnwick {

// Adds one entry for `function` to the pending exception's traceback. Never raises: on any failure
// the entry is silently left out and the pending exception stays as it was.
void add_traceback_entry(const char* function, int impl_position, int line, const char* file) noexcept;

}  // namespace tarnwick
