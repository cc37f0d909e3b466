// The 3.x side of the interpreter layer: the public C API, but for these two calls:
// - `_PyObject_GetMethod` (3.8 to 3.15): the interpreter's own method-load step of `x.m(...)`, so that
//   a method call finds the method as the script does, without a bound-method object. Against the
//   public attribute access, which makes one per call, it saves 1.5 M instructions in the benchmark's
//   callgrind run of 300 samples on 3.13 (0.31 %, above the 0.08 % that runs of one build differ by).
//   The 3.9 to 3.12 headers declare it; the others export it without a declaration for extensions,
//   so it is declared here.
// - `_PyVectorcall_Function` (3.8): the object's vectorcall function, the vectorcall protocol's own
//   slot; 3.9 on call it `PyVectorcall_Function`.
// and for one field of a module object: its state pointer, which the interpreter also takes as the
// mark of an execution step done (drop_module_state). The fields before it are checked against the
// public accessors before it is touched.
#include "module/python.h"

#if PY_MAJOR_VERSION >= 3

#include <climits>
#include <cstring>

#include "module/call_guard.h"
#include "module/interp.h"

#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030D0000
extern "C" int _PyObject_GetMethod(PyObject* object, PyObject* name, PyObject** method);
#endif

namespace tarnwick {
namespace interp {
namespace {

// The object's vectorcall function, or null when its type has none.
inline vectorcallfunc vectorcall_of(PyObject* func) noexcept {
#if PY_VERSION_HEX >= 0x03090000
  return PyVectorcall_Function(func);
#else
  return _PyVectorcall_Function(func);
#endif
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
void soft_space_after_item(PyObject*, PyObject*) noexcept {}
void soft_space_after_newline(PyObject*) noexcept {}

Ref new_entry_code(const char* function, const char* file, int line, const EmptyCode&) noexcept {
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
}

void set_frame_line(PyFrameObject*, int) noexcept {
  // A frame that has run nothing reports its code object's first line, which is the entry's line.
}

PyObject* lookup_name(PyObject* dict, PyObject* name) noexcept { return PyDict_GetItemWithError(dict, name); }

Ref find_builtins() noexcept {
  Ref name = Ref::steal(PyUnicode_FromString(kBuiltinModuleName));
  if (!name) return name;
  Ref module = Ref::steal(PyImport_GetModule(name.get()));
  if (module || PyErr_Occurred()) return module;
#if PY_VERSION_HEX >= 0x030D0000
  Ref builtins = Ref::steal(PyEval_GetFrameBuiltins());
#else
  Ref builtins = Ref::borrow(PyEval_GetBuiltins());
#endif
  if (!builtins && !PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "no built-in module");
  return builtins;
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

bool call_shortcut(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& result) noexcept {
  vectorcallfunc vectorcall = vectorcall_of(func);
  if (!vectorcall) return false;
  // The vectorcall protocol leaves counting the call depth to the callee; only the result is checked.
  result = Ref::steal(checked_result(vectorcall(func, args, static_cast<size_t>(nargs), kwnames)));
  return true;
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

void attach_undefined_name(PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  if (PyErr_GivenExceptionMatches(error, PyExc_NameError) && PyObject_SetAttrString(error, "name", name) < 0)
    PyErr_Clear();
  PyErr_SetRaisedException(error);
#elif PY_VERSION_HEX >= 0x030A0000
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (PyErr_GivenExceptionMatches(value, PyExc_NameError) && PyObject_SetAttrString(value, "name", name) < 0)
    PyErr_Clear();
  PyErr_Restore(type, value, traceback);
#else
  (void)name;
#endif
}

int submodule_from_table(PyObject* package, PyObject* name, Ref& value) noexcept {
  Ref package_name = Ref::steal(PyObject_GetAttrString(package, "__name__"));
  if (!package_name || !PyUnicode_Check(package_name.get())) {
    // The interpreter reports a package without a usable name as the missing name, too.
    PyErr_Clear();
    return 0;
  }
  Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
  if (!full_name) return -1;
  value = Ref::steal(PyImport_GetModule(full_name.get()));
  if (value) return 1;
  return PyErr_Occurred() ? -1 : 0;
}

int class_item(PyObject* object, PyObject* index, Ref& result) noexcept {
  if (!PyType_Check(object)) return 0;
  Ref method = Ref::steal(PyObject_GetAttrString(object, "__class_getitem__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
#if PY_VERSION_HEX >= 0x030A0000
  if (method.get() == Py_None) return 0;
#endif
  result = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), index, nullptr));
  return result ? 1 : -1;
}

namespace {

// The start of the interpreter's module object, up to the state pointer: the dictionary, the
// definition (until 3.15, which keeps it elsewhere), the state.
struct ModuleObjectHead {
  PyObject_HEAD
  PyObject* md_dict;
#if PY_VERSION_HEX < 0x030F0000
  PyModuleDef* md_def;
#endif
  void* md_state;
};

}  // namespace

bool drop_module_state(PyObject* module) noexcept {
  if (!PyModule_Check(module)) return false;
  auto* head = reinterpret_cast<ModuleObjectHead*>(module);
  void* state = PyModule_GetState(module);
  if (!state || head->md_state != state || head->md_dict != PyModule_GetDict(module)) return false;
#if PY_VERSION_HEX < 0x030F0000
  if (head->md_def != PyModule_GetDef(module)) return false;
#endif
  // The interpreter allocated it with PyMem_Malloc and frees it with its module only when it is set.
  head->md_state = nullptr;
  PyMem_Free(state);
  return true;
}

}  // namespace interp
}  // namespace tarnwick

#endif
