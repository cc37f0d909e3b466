// The 3.x side of the interpreter layer. Besides the public API it uses these calls and fields that are
// not part of the stable or documented API, each because the script's own statement uses it:
// - `_PyObject_GetMethod` (3.8 to 3.13): the interpreter's own method-load step of `x.m(...)`, so that a
//   method call finds the method as the script does, without a bound-method object. The 3.9 to 3.12
//   headers declare it; 3.8 and 3.13 export it without a declaration for extensions, so it is
//   declared here.
// - `_PyDict_GetItem_KnownHash` (3.8 to 3.13): the dictionary lookup that reports errors, given the hash
//   the interned name already carries (read from `PyASCIIObject::hash`). It is what the public
//   `PyDict_GetItemWithError` and, on 3.13, `PyDict_GetItemRef` come down to, without their type check
//   and hash recomputation on every one of the job's name reads;
// - `_Py_TPFLAGS_HAVE_VECTORCALL` (3.8, public from 3.9 without the underscore) and the type's
//   vectorcall offset: the vectorcall protocol's own slot, read directly;
// - a frame's `f_lineno` (3.8 to 3.10, where the frame structure is still visible).
#include "module/python.h"

#if PY_MAJOR_VERSION >= 3

#include <climits>
#include <cstring>

#include "module/call_guard.h"
#include "module/interp.h"

#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030D0000
// The interpreter's method-load step. Exported by 3.8 to 3.13, but declared in the headers an extension
// sees only by 3.9 to 3.12.
extern "C" int _PyObject_GetMethod(PyObject* object, PyObject* name, PyObject** method);
#endif

namespace tarnwick {
namespace interp {
namespace {

#if PY_VERSION_HEX >= 0x03090000
constexpr unsigned long kVectorcallFlag = Py_TPFLAGS_HAVE_VECTORCALL;
#else
constexpr unsigned long kVectorcallFlag = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

// The object's vectorcall function, or null: the slot at the type's vectorcall offset, when the type
// says it has one (the vectorcall protocol). Read here rather than through the interpreter, which
// exports it as a function from 3.11 on.
inline vectorcallfunc vectorcall_of(PyObject* func) noexcept {
  PyTypeObject* type = Py_TYPE(func);
  if (!(type->tp_flags & kVectorcallFlag)) return nullptr;
  vectorcallfunc vectorcall;
  std::memcpy(&vectorcall, reinterpret_cast<char*>(func) + type->tp_vectorcall_offset, sizeof vectorcall);
  return vectorcall;
}

// The hash a name-table string carries: computed when the table was made.
inline Py_hash_t name_hash(PyObject* name) noexcept {
  Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
  return hash != -1 ? hash : PyObject_Hash(name);
}

// True when `name` can only be found in the module's dictionary or through its `__getattr__`: neither
// the module type nor `object` defines an attribute whose name does not start with an underscore, and
// neither type can be changed. A module whose class was reassigned is not exact.
inline bool module_dict_name(PyObject* object, PyObject* name) noexcept {
  return PyModule_CheckExact(object) && PyUnicode_READ_CHAR(name, 0) != '_';
}

// Copies the leading "major.minor" of a version text.
void major_minor(const char* version, char* out, size_t size) noexcept {
  size_t n = 0;
  bool dot = false;
  while (n + 1 < size && version[n] && (isdigit(static_cast<unsigned char>(version[n])) || (!dot && version[n] == '.'))) {
    dot = dot || version[n] == '.';
    out[n] = version[n];
    n++;
  }
  out[n] = '\0';
}

// The module's definition: no methods, no state, no documentation. A namespace-scope object with
// constant contents, so that no guarded initialisation (and with it the C++ runtime) is needed. A state
// size of 0, not -1: with -1 the interpreter keeps a copy of the namespace for later imports, which would
// hold the job's objects until the very end of the exit (see module/exit_release.h); with 0 it calls
// the entry again instead, which answers with the module it made.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool exact_int_value(PyObject* object, Py_ssize_t& value) noexcept {
  if (!PyLong_CheckExact(object)) return false;
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(object, &overflow);
  if (overflow) return false;
  value = v;
  return true;
}

bool versions_match(char* built, size_t built_size, char* running, size_t running_size) noexcept {
  // The whole major and minor numbers: 3.1 and 3.10 differ.
  PyOS_snprintf(built, built_size, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  major_minor(Py_GetVersion(), running, running_size);
  return std::strcmp(built, running) == 0;
}

Ref create_module(const char* name) noexcept {
  module_definition.m_name = name;
  return Ref::steal(PyModule_Create2(&module_definition, 1013));
}

Ref add_one(PyObject* value, PyObject* one) noexcept {
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long a = PyLong_AsLongAndOverflow(value, &overflow);
    if (!overflow && a != LONG_MAX) return Ref::steal(PyLong_FromLong(a + 1));
  } else if (PyFloat_CheckExact(value)) {
    return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value) + 1.0));
  }
  return Ref::steal(PyNumber_Add(value, one));
}

Ref add(PyObject* left, PyObject* right) noexcept {
  // Text strings have no number addition: the generic addition ends at their concatenation.
  if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) return Ref::steal(PyUnicode_Concat(left, right));
  return Ref::steal(PyNumber_Add(left, right));
}

int write_soft_space(PyObject*) noexcept { return 0; }

Ref new_entry_code(const char* function, const char* file, int line, const EmptyCode&) noexcept {
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
}

void set_frame_line(PyFrameObject* frame, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
  frame->f_lineno = line;
#else
  // The frame is opaque from 3.11 on; its line comes from the code object's first line.
  (void)frame;
  (void)line;
#endif
}

PyObject* lookup_name(PyObject* dict, PyObject* name) noexcept {
  Py_hash_t hash = name_hash(name);
  if (hash == -1) return nullptr;
  return _PyDict_GetItem_KnownHash(dict, name, hash);
}

Ref get_attr(PyObject* object, PyObject* name) noexcept {
  if (module_dict_name(object, name)) {
    // The dictionary first, as the module's own attribute access looks; a miss, or an AttributeError
    // from the lookup, leaves the rest (`__getattr__`, the error) to the ordinary attribute access.
    if (PyObject* dict = PyModule_GetDict(object)) {
      if (PyObject* value = lookup_name(dict, name)) return Ref::borrow(value);
      if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
      }
    }
  }
  return Ref::steal(PyObject_GetAttr(object, name));
}

int load_method(PyObject* object, PyObject* name, Ref& callable) noexcept {
  // A module's attribute access is not the generic one, so the interpreter's method load takes the
  // attribute's value, as get_attr() does.
  if (PyModule_CheckExact(object)) {
    callable = get_attr(object, name);
    return callable ? 0 : -1;
  }
  PyObject* method = nullptr;
  int unbound = _PyObject_GetMethod(object, name, &method);
  callable = Ref::steal(method);
  return method ? unbound : -1;
}

bool call_shortcut(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& result) noexcept {
  vectorcallfunc vectorcall = vectorcall_of(func);
  if (!vectorcall) return false;
  // The vectorcall protocol leaves counting the call depth to the callee; only the result is checked.
  result = Ref::steal(checked_result(vectorcall(func, args, static_cast<size_t>(nargs), kwnames)));
  return true;
}

}  // namespace interp
}  // namespace tarnwick

#endif
