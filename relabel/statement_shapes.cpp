#include "relabel/statement_shapes.h"

#include "module/module_init.h"
#include "module/operations.h"

namespace tarnwick {

int bind_joined(int line, int site, PyObject* target, PyObject* root, PyObject* folder) noexcept {
  at_line(line);
  Callee join = read_method(names.os.get(), {names.path.get()}, names.join.get());
  TARNWICK_CHECK_AT(site, 1, join);
  Ref root_value = read_global(root);
  TARNWICK_CHECK_AT(site, 2, root_value);
  Ref joined = call_method(join, {root_value.get(), folder});
  TARNWICK_CHECK_AT(site, 3, joined);
  TARNWICK_CHECK_AT(site, 4, bind_global(target, joined.get()) == 0);
  return 0;
}

int bind_joined_with_suffix(int line, int site, PyObject* target, PyObject* dir, PyObject* suffix) noexcept {
  at_line(line);
  Callee join = read_method(names.os.get(), {names.path.get()}, names.join.get());
  TARNWICK_CHECK_AT(site, 1, join);
  Ref dir_value = read_global(dir);
  TARNWICK_CHECK_AT(site, 2, dir_value);
  Ref basename = read_global(names.basename.get());
  TARNWICK_CHECK_AT(site, 3, basename);
  Ref file_name = add(basename.get(), suffix);
  TARNWICK_CHECK_AT(site, 4, file_name);
  basename.reset();
  Ref joined = call_method(join, {dir_value.get(), file_name.get()});
  TARNWICK_CHECK_AT(site, 5, joined);
  TARNWICK_CHECK_AT(site, 6, bind_global(target, joined.get()) == 0);
  return 0;
}

int make_dir_if_missing(int test_line, int site, PyObject* dir) noexcept {
  at_line(test_line);
  Callee exists = read_method(names.os.get(), {names.path.get()}, names.exists.get());
  TARNWICK_CHECK_AT(site, 1, exists);
  Ref dir_value = read_global(dir);
  TARNWICK_CHECK_AT(site, 2, dir_value);
  Ref found = call_method(exists, {dir_value.get()});
  TARNWICK_CHECK_AT(site, 3, found);
  dir_value.reset();
  int is_there = truth_of(found.get());
  TARNWICK_CHECK_AT(site, 4, is_there >= 0);
  found.reset();
  exists.reset();
  if (is_there) return 0;
  at_line(test_line + 1);
  Callee makedirs = read_method(names.os.get(), {}, names.makedirs.get());
  TARNWICK_CHECK_AT(site, 5, makedirs);
  dir_value = read_global(dir);
  TARNWICK_CHECK_AT(site, 6, dir_value);
  Ref made = call_method(makedirs, {dir_value.get()});
  TARNWICK_CHECK_AT(site, 7, made);
  return 0;
}

}  // namespace tarnwick
