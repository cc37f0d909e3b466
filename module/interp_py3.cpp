// The 3.x side of the interpreter layer. It uses only the public API of the version at hand.
#include "module/python.h"

#if PY_MAJOR_VERSION >= 3

#include <climits>
#include <cstring>

#include "module/call_guard.h"
#include "module/interp.h"

namespace tarnwick {
namespace interp {
namespace {

#if PY_VERSION_HEX >= 0x03090000
inline vectorcallfunc vectorcall_of(PyObject* func) noexcept { return PyVectorcall_Function(func); }
inline PyObject* call_with_dict(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs) noexcept {
  return PyObject_VectorcallDict(func, args, static_cast<size_t>(nargs), kwargs);
}
#else
inline vectorcallfunc vectorcall_of(PyObject* func) noexcept { return _PyVectorcall_Function(func); }
inline PyObject* call_with_dict(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs) noexcept {
  return _PyObject_FastCallDict(func, const_cast<PyObject**>(args), static_cast<size_t>(nargs), kwargs);
}
#endif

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
// constant contents, so that no guarded initialisation (and with it the C++ runtime) is needed.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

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

int write_soft_space(PyObject*) noexcept { return 0; }

Ref new_entry_code(const char* function, const char* file, int line) noexcept {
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

bool call_shortcut(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs, Ref& result) noexcept {
  vectorcallfunc vectorcall = vectorcall_of(func);
  if (!vectorcall) return false;
  // The vectorcall protocol leaves counting the call depth to the callee; only the result is checked.
  result = Ref::steal(checked_result(kwargs ? call_with_dict(func, args, nargs, kwargs)
                                            : vectorcall(func, args, static_cast<size_t>(nargs), nullptr)));
  return true;
}

}  // namespace interp
}  // namespace tarnwick

#endif
