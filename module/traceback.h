// Traceback entries that make a failure read as raised in the job's source at the statement's line.
#pragma once

#include "module/code_table.h"
#include "module/interp.h"
#include "module/python.h"

namespace tarnwick {

// Where an entry points: the function it names, the job's file and line, and the implementation
// position of the failure point (0 when there is none).
struct EntryPlace {
  const char* function;
  const char* file;
  int line;
  int impl_position;
};

// Adds one entry at `place` to the pending exception's traceback. Its frame runs in `globals`; whether
// it also shows the implementation position is read from the attribute `setting_name` of the
// runtime-settings module `settings` (either null: not shown); its code object is made of `empty`, once per place,
// and kept in `codes`. All borrowed. Never raises: on any failure the entry is silently left out and
// the pending exception stays as it was.
void add_traceback_entry(const EntryPlace& place, PyObject* globals, PyObject* settings, PyObject* setting_name,
                         const interp::EmptyCode& empty, CodeTable& codes) noexcept;

}  // namespace tarnwick
