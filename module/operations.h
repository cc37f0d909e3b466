// The operations the job's statements are made of. Object results are new references (empty with an
// exception pending on failure); status results are negative on failure. Arguments are borrowed; the
// operations that read names or constants take the module's state first.
// A statement releases each temporary as soon as it no longer needs it, where the interpreter's own
// evaluation of the statement drops it: the reference tests check at every call the job makes that
// nothing an earlier step made and no longer binds is still alive.
//
//   // xml_out_file = os.path.join(xml_out_dir, basename + ".xml"), in the script's order of reads
//   at_line(state, kXmlOutFile);
//   Ref os = read_global(state, names.os.get());
//   TARNWICK_CHECK(os);
//   Callee join = load_method(std::move(os), {names.path.get()}, names.join.get());
//   TARNWICK_CHECK(join);
//   Ref folder = read_global(state, names.xml_out_dir.get());
//   TARNWICK_CHECK(folder);
//   Ref basename = read_global(state, names.basename.get());
//   TARNWICK_CHECK(basename);
//   Ref file_name = add(basename.get(), names.xml_suffix.get());
//   TARNWICK_CHECK(file_name);
//   basename.reset();                                // dropped where the interpreter drops it
//   Ref joined = call_method(join, {folder.get(), file_name.get()});
//   TARNWICK_CHECK(joined);
//   TARNWICK_CHECK(bind_global(state, names.xml_out_file.get(), joined.get()) == 0);
#pragma once

#include <initializer_list>

#include "module/ref.h"
#include "module/state.h"

namespace tarnwick {

// Names: the namespace first, then the built-in module.
Ref read_global(const ModuleState& state, PyObject* name) noexcept;
// `name` in the built-in namespace alone (a module, or the dictionary of built-ins): empty, and nothing
// pending, when a dictionary lacks it.
Ref read_builtin(const ModuleState& state, PyObject* name) noexcept;
// Raises the NameError of a name found neither in the namespace nor in the built-in module.
void raise_undefined_name(PyObject* name) noexcept;
[[nodiscard]] int bind_global(const ModuleState& state, PyObject* name, PyObject* value) noexcept;

// Imports: `__import__(name, namespace, {}, from_list or [], -1)`.
Ref import_module(const ModuleState& state, PyObject* name, PyObject* from_list) noexcept;
// `from module import name`: on 3.x a missing attribute falls back to the module table's
// "<module>.<name>"; AttributeError then becomes "cannot import name ...".
Ref take_name_from_module(PyObject* module, PyObject* name) noexcept;

Ref get_attr(PyObject* object, PyObject* name) noexcept;
[[nodiscard]] int set_attr(PyObject* object, PyObject* name, PyObject* value) noexcept;

// `value.attr...`: each attribute of `attrs` in turn, of a value the caller hands over. Inline, so that
// each statement's short list is walked without a loop.
inline Ref get_attrs(Ref value, std::initializer_list<PyObject*> attrs) noexcept {
  for (PyObject* attr : attrs) {
    if (!value) break;
    value = get_attr(value.get(), attr);
  }
  return value;
}

// Calls `callable` with `args`. With `kwnames`, a tuple of keyword names, the last of `args` are the
// values of those keywords, in the tuple's order; the others are positional.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) noexcept;

// The callee of a method call `object.name(...)`, loaded before the arguments are evaluated, as the
// interpreter family's own call of that form loads it: on 3.x a method found on the type comes
// unbound, with the object to pass in front of the arguments; otherwise (and always on 2.7) the
// attribute's value, a bound method included.
struct Callee {
  Ref callable;  // empty with an exception pending when the load failed
  Ref self;      // the object passed in front, or empty
  explicit operator bool() const noexcept { return static_cast<bool>(callable); }
  void reset() noexcept {
    callable.reset();
    self.reset();
  }
};
Callee load_method(PyObject* object, PyObject* name) noexcept;
// The same for an object the caller hands over: its reference becomes the callee's `self` when the
// method is called with the object in front, and is released on return otherwise.
Callee load_method(Ref object, PyObject* name) noexcept;
// `object.attr....name` as a method call's callee: each of `attrs` in turn, then the method load of
// `name`.
inline Callee load_method(Ref object, std::initializer_list<PyObject*> attrs, PyObject* name) noexcept {
  object = get_attrs(std::move(object), attrs);
  if (!object) return Callee();
  return load_method(std::move(object), name);
}
// Calls a loaded callee with `args` (and `kwnames`), as call() does.
Ref call_method(const Callee& callee, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) noexcept;

Ref item_at_constant(PyObject* object, Py_ssize_t index) noexcept;
Ref item_at_object(PyObject* object, PyObject* index) noexcept;
Ref length_of(PyObject* object) noexcept;
// Unpacks `value` into exactly two items, bound as `first` and `second`.
[[nodiscard]] int unpack_two(const ModuleState& state, PyObject* value, PyObject* first, PyObject* second) noexcept;

// `value + 1` by the interpreter's addition rules.
Ref add_one(const ModuleState& state, PyObject* value) noexcept;
// `left + right` by the interpreter's addition rules.
Ref add(PyObject* left, PyObject* right) noexcept;
// 1 when true, 0 when false, negative on failure.
[[nodiscard]] int truth_of(PyObject* value) noexcept;
inline bool is_none(PyObject* value) noexcept { return value == Py_None; }

// Prints the value's string form and a newline to `sys.stdout`, honouring its soft-space flag.
[[nodiscard]] int print_one(PyObject* value) noexcept;

// Walks an iterable: lists and tuples by position (their length read again at each step), anything
// else through its iterator.
class Iteration {
 public:
  // Starts walking; on failure the result is empty (test with `ok()`) and an exception is pending.
  static Iteration start(PyObject* iterable) noexcept;
  bool ok() const noexcept { return static_cast<bool>(source_); }
  // 1 with the next item stored, 0 at the end, negative on failure.
  [[nodiscard]] int next(Ref& item) noexcept;

 private:
  Ref source_;  // the list or tuple walked by position, or the iterator
  Py_ssize_t position_ = 0;
  bool by_position_ = false;
};

}  // namespace tarnwick
