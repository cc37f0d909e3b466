/*
 * Holds the path-joining and folder-creating statements in a form that callers reuse by passing a
 * line, a position and the names involved. Operands are looked up in the module namespace at the
 * time of the call, so they must be bound beforehand, and joined paths are bound back there for
 * later statements.
 */
#include "relabel/statement_shapes.h"

#include "module/state.h"
#include "module/operations.h"

namespace tarnwick {

int bind_joined(ModuleState& state, int line, int site, PyObject* target, PyObject* root, PyObject* folder) noexcept {
  const NameTable& names = state.names;
  at_line(state, line);
  Callee join = read_method(state, names.os.get(), {names.path.get()}, names.join.get());
  TARNWICK_CHECK_AT(site, 1, join);
  Ref root_value = read_global(state, root);
  TARNWICK_CHECK_AT(site, 2, root_value);
  Ref joined = call_method(join, {root_value.get(), folder});
  TARNWICK_CHECK_AT(site, 3, joined);
  TARNWICK_CHECK_AT(site, 4, bind_global(state, target, joined.get()) == 0);
  return 0;
}

int bind_joined_with_suffix(ModuleState& state, int line, int site, PyObject* target, PyObject* dir, PyObject* suffix) noexcept {
  const NameTable& names = state.names;
  at_line(state, line);
  Callee join = read_method(state, names.os.get(), {names.path.get()}, names.join.get());
  TARNWICK_CHECK_AT(site, 1, join);
  Ref dir_value = read_global(state, dir);
  TARNWICK_CHECK_AT(site, 2, dir_value);
  // Read after `join` and `dir`, following Python's left-to-right evaluation, so when several
  // names are unbound the same one fails first as in the script.
  Ref basename = read_global(state, names.basename.get());
  TARNWICK_CHECK_AT(site, 3, basename);
  // The suffix is appended before joining: "img1" and ".xml" give "img1.xml", which then becomes
  // the last path component.
  Ref file_name = add(basename.get(), suffix);
  TARNWICK_CHECK_AT(site, 4, file_name);
  basename.reset();
  Ref joined = call_method(join, {dir_value.get(), file_name.get()});
  TARNWICK_CHECK_AT(site, 5, joined);
  TARNWICK_CHECK_AT(site, 6, bind_global(state, target, joined.get()) == 0);
  return 0;
}

int make_dir_if_missing(ModuleState& state, int test_line, int site, PyObject* dir) noexcept {
  const NameTable& names = state.names;
  at_line(state, test_line);
  Callee exists = read_method(state, names.os.get(), {names.path.get()}, names.exists.get());
  TARNWICK_CHECK_AT(site, 1, exists);
  Ref dir_value = read_global(state, dir);
  TARNWICK_CHECK_AT(site, 2, dir_value);
  Ref found = call_method(exists, {dir_value.get()});
  TARNWICK_CHECK_AT(site, 3, found);
  dir_value.reset();
  int is_there = truth_of(found.get());
  // Checked before the branch because a negative status would otherwise count as true and be taken
  // for an existing folder.
  TARNWICK_CHECK_AT(site, 4, is_there >= 0);
  found.reset();
  exists.reset();
  if (is_there) return 0;
  // The creation must sit directly below its test in the script: a test at 18 records 19 here.
  // When the folder exists, this line is never recorded.
  at_line(state, test_line + 1);
  Callee makedirs = read_method(state, names.os.get(), {}, names.makedirs.get());
  TARNWICK_CHECK_AT(site, 5, makedirs);
  dir_value = read_global(state, dir);
  TARNWICK_CHECK_AT(site, 6, dir_value);
  Ref made = call_method(makedirs, {dir_value.get()});
  TARNWICK_CHECK_AT(site, 7, made);
  return 0;
}

}  // namespace tarnwick
