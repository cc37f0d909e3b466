// What differs between the interpreter families (2.7 and 3.x): string and integer construction, the
// built-in module's name, the import level, printing, code objects and frames of traceback entries, and
// the call short cuts. The entry, with the module's creation, is each family's own
// (module/entry_py2.cpp, module/entry_py3.cpp); everything else in the module is written once.
#pragma once

#include "module/ref.h"

namespace tarnwick {
namespace interp {

#if PY_MAJOR_VERSION >= 3
inline constexpr bool kTextNames = true;  // the name table holds text strings
inline constexpr const char kBuiltinModuleName[] = "builtins";
inline constexpr long kImportLevel = 0;  // absolute imports only; -1 is refused
#else
inline constexpr bool kTextNames = false;  // the name table holds byte strings
inline constexpr const char kBuiltinModuleName[] = "__builtin__";
inline constexpr long kImportLevel = -1;  // relative first, then absolute
#endif

// The strings of the name table that only one family's statements use, X(slot, text, interned) as in
// module/names.h, and how many: on 3.x line 43 calls `print`.
#if PY_MAJOR_VERSION >= 3
#define TARNWICK_FAMILY_NAME_TABLE(X) X(print, "print", true)
inline constexpr int kFamilyNames = 1;
#else
#define TARNWICK_FAMILY_NAME_TABLE(X)
inline constexpr int kFamilyNames = 0;
#endif

// The size of the version texts compared by the version check.
#if PY_MAJOR_VERSION >= 3
inline constexpr size_t kVersionTextSize = 16;
#else
inline constexpr size_t kVersionTextSize = 4;  // keeps "2.7"
#endif

// A string of the name table: byte strings on 2.7, text strings on 3.x. `size` counts the terminator.
inline Ref new_name(const char* text, Py_ssize_t size, bool interned) noexcept {
#if PY_MAJOR_VERSION >= 3
  if (interned) return Ref::steal(PyUnicode_InternFromString(text));
  return Ref::steal(PyUnicode_DecodeUTF8(text, size - 1, nullptr));
#else
  if (interned) return Ref::steal(PyString_InternFromString(text));
  return Ref::steal(PyString_FromStringAndSize(text, size - 1));
#endif
}

// The characters of a name-table string, for messages.
inline const char* name_chars(PyObject* name) noexcept {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_AsUTF8(name);
#else
  return PyString_AS_STRING(name);
#endif
}

// An integer object of the family's plain integer type.
inline Ref new_int(Py_ssize_t value) noexcept {
#if PY_MAJOR_VERSION >= 3
  return Ref::steal(PyLong_FromSsize_t(value));
#else
  return Ref::steal(PyInt_FromSsize_t(value));
#endif
}

// The machine-size value of an integer object (the result of PyNumber_Index).
inline Py_ssize_t int_value(PyObject* number) noexcept {
#if PY_MAJOR_VERSION >= 3
  return PyLong_AsSsize_t(number);
#else
  return PyInt_AsSsize_t(number);
#endif
}

// True with the value when `object` is exactly the plain integer type and fits a machine integer.
bool exact_int_value(PyObject* object, Py_ssize_t& value) noexcept;

// Writes the text of the version this module was built for and of the running interpreter, as
// compared by the version check; true when they match.
bool versions_match(char* built, size_t built_size, char* running, size_t running_size) noexcept;

// `value + 1`, with the family's short cuts for exact integers and floats.
Ref add_one(PyObject* value, PyObject* one) noexcept;

// `left + right`, with the family's short cut for two exact text strings.
Ref add(PyObject* left, PyObject* right) noexcept;

// The print statement's soft-space flag, where the family has one: the space owed before an item is
// written (and the flag cleared), the flag set after the item as its last character asks, and cleared
// after the newline.
int write_soft_space(PyObject* stream) noexcept;
void soft_space_after_item(PyObject* stream, PyObject* item) noexcept;
void soft_space_after_newline(PyObject* stream) noexcept;

// The pending exception, taken aside while other code runs (code that must neither see it nor replace
// it) and put back when the holder ends, in place of whatever is pending then. 3.12 and later keep an
// exception as one object; earlier versions as the type, value and traceback.
class ErrorAside {
 public:
  ErrorAside() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    error_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
#endif
  }
  ErrorAside(const ErrorAside&) = delete;
  ErrorAside& operator=(const ErrorAside&) = delete;
  ~ErrorAside() {
    if (!kept_) return;
    PyErr_Clear();
    raise_again();
  }

  // Makes the exception pending again now; the holder still puts it back at its end unless dropped.
  void raise_again() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Ref::borrow(error_.get()).release());
#else
    PyErr_Restore(Ref::borrow(type_.get()).release(), Ref::borrow(value_.get()).release(),
                  Ref::borrow(traceback_.get()).release());
#endif
  }
  // Leaves whatever is pending at the holder's end as it is.
  void drop() noexcept { kept_ = false; }

 private:
  bool kept_ = true;
#if PY_VERSION_HEX >= 0x030C0000
  Ref error_;
#else
  Ref type_, value_, traceback_;
#endif
};

// The empty constants of a code object with nothing to run, borrowed: the empty byte string (its code
// and line table) and the empty tuple (its constants and names).
struct EmptyCode {
  PyObject* bytes;
  PyObject* tuple;
};

// A code object for a traceback entry: `function` at `line` of `file`, with nothing to run, made of
// `empty` where the family builds it field by field.
Ref new_entry_code(const char* function, const char* file, int line, const EmptyCode& empty) noexcept;

// Sets a traceback entry frame's current line, where the frame lets it be set.
void set_frame_line(PyFrameObject* frame, int line) noexcept;

// Looks up `name` (a string of the name table) in the dictionary `dict`: the value, borrowed, or null
// when it is missing, with an exception pending when the lookup itself raised. On 2.7 a failing lookup
// counts as missing, as the family's own name reads have it. Take a reference before anything else runs.
PyObject* lookup_name(PyObject* dict, PyObject* name) noexcept;

// The built-in namespace of the job: the module table's built-in module, or, when the table has none
// (something took it out), the built-ins of the running code, a dictionary, as a script's frame
// would have them. Never registers anything. Empty with an exception on failure.
Ref find_builtins() noexcept;

// `object.name` by the interpreter's attribute access, with the family's short cut for modules.
Ref get_attr(PyObject* object, PyObject* name) noexcept;

// Calls an interpreted function or a built-in the short way, when `func` is one this family has a short
// cut for. The keyword values follow the `nargs` positional arguments in `args`, named by the tuple
// `kwnames` (or null). Returns true when it took the call (with `result` set, or empty with an
// exception).
bool call_shortcut(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& result) noexcept;

// `object.name` loaded as the callee of a call, the way the family's own `object.name(...)` loads it:
// 1 when `callable` is a method to be called with `object` in front of the arguments, 0 when it is the
// attribute's value itself, negative on failure.
int load_method(PyObject* object, PyObject* name, Ref& callable) noexcept;

// From 3.10 on a NameError carries the name (its `name` attribute), which the interpreter's report of
// the error uses to suggest a similar name: sets it on the pending NameError. Failing to set it leaves
// the NameError as it is. Nothing to do before 3.10.
void attach_undefined_name(PyObject* name) noexcept;

// 3.x (since 3.7): when the package lacks the attribute, `from package import name` takes the module
// table's entry for "<package>.<name>", the package's `__name__` giving the first part. 1 with the
// entry in `value`, 0 when there is none (nothing pending), negative with an exception to pass on.
// 2.7 has no such fallback: always 0.
int submodule_from_table(PyObject* package, PyObject* name, Ref& value) noexcept;

// 3.x (since 3.7) subscripts a class that its type cannot subscript through the class's
// `__class_getitem__`; from 3.10 on one set to None counts as absent. 1 with the result in `result`, 0
// when the object is no class or has none, negative on failure. 2.7 has no such rule: always 0.
int class_item(PyObject* object, PyObject* index, Ref& result) noexcept;

#if PY_MAJOR_VERSION >= 3
// 3.x: gives the memory of `module`'s state back to the interpreter, so that it counts the module as
// never executed and runs its execution step again when asked (the interpreter skips that step for a
// module with state memory). The state must be released already. False, with nothing changed, where
// the module object is not laid out as this build knows it.
bool drop_module_state(PyObject* module) noexcept;
#endif

}  // namespace interp
}  // namespace tarnwick
