// The 2.7 side of the interpreter layer. Besides the public API it reads what 2.7 keeps in its public
// structures and has no call for, as the interpreter's own evaluation does:
// - the digits of a long integer of at most two digits (`ob_digit`, <longintrepr.h>), for `i + 1`;
// - a frame's `f_localsplus` (the arguments of a plain function's new frame) and `f_lineno` (the line
//   of a traceback entry's frame);
// - the thread's `recursion_depth`, counted around the release of a frame, as the interpreter counts it;
// - a function's code object fields `co_argcount` and `co_flags`, to take the short call.
#include "module/python.h"

#if PY_MAJOR_VERSION < 3

#include "module/call_guard.h"
#include "module/interp.h"

#include <longintrepr.h>

namespace tarnwick {
namespace interp {
namespace {

constexpr Py_ssize_t kMaxKeywords = 8;

// The value of a long integer of at most two digits.
long small_long_value(PyLongObject* value) noexcept {
  const digit* d = value->ob_digit;
  switch (Py_SIZE(value)) {
    case 0: return 0;
    case 1: return static_cast<long>(d[0]);
    case -1: return -static_cast<long>(d[0]);
    case 2: return static_cast<long>((static_cast<unsigned long>(d[1]) << PyLong_SHIFT) | d[0]);
    default: return -static_cast<long>((static_cast<unsigned long>(d[1]) << PyLong_SHIFT) | d[0]);
  }
}

// A plain interpreted function with exactly its positional parameters: a new frame holding the
// arguments is evaluated directly.
PyObject* eval_in_new_frame(PyCodeObject* code, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* globals) noexcept {
  PyThreadState* thread = PyThreadState_GET();
  PyFrameObject* frame = PyFrame_New(thread, code, globals, nullptr);
  if (!frame) return nullptr;
  PyObject** locals = frame->f_localsplus;
  for (Py_ssize_t i = 0; i < nargs; i++) {
    Py_INCREF(args[i]);
    locals[i] = args[i];
  }
  PyObject* result = PyEval_EvalFrameEx(frame, 0);
  // Releasing the frame may run finalisers; count it as a level, as the interpreter does.
  ++thread->recursion_depth;
  Py_DECREF(frame);
  --thread->recursion_depth;
  return result;
}

// A plain interpreted function: its code evaluated with the arguments, defaults and closure. The `nkw`
// keyword values follow the positional arguments, named by `kwnames`.
PyObject* call_function(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Py_ssize_t nkw) noexcept {
  PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
  PyObject* globals = PyFunction_GET_GLOBALS(func);
  PyObject* defaults = PyFunction_GET_DEFAULTS(func);
  if (nkw == 0 && !defaults && code->co_argcount == nargs &&
      code->co_flags == (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE))
    return call_one_level_down([&] { return eval_in_new_frame(code, args, nargs, globals); });
  return call_one_level_down([&] {
    // Keyword pairs, name and value, as the interpreter's own call passes them; all borrowed from the
    // caller, which holds them for the call.
    PyObject* pairs[2 * kMaxKeywords];
    for (Py_ssize_t k = 0; k < nkw; k++) {
      pairs[2 * k] = PyTuple_GET_ITEM(kwnames, k);
      pairs[2 * k + 1] = args[nargs + k];
    }
    PyObject** defs = defaults ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
    int ndefs = defaults ? static_cast<int>(PyTuple_GET_SIZE(defaults)) : 0;
    return PyEval_EvalCodeEx(code, globals, nullptr, const_cast<PyObject**>(args), static_cast<int>(nargs),
                             pairs, static_cast<int>(nkw), defs, ndefs, PyFunction_GET_CLOSURE(func));
  });
}

// A built-in function taking no argument or exactly one.
bool is_direct_builtin(PyObject* func, Py_ssize_t nargs) noexcept {
  if (!PyCFunction_Check(func)) return false;
  int flags = PyCFunction_GET_FLAGS(func) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
  return (nargs == 0 && flags == METH_NOARGS) || (nargs == 1 && flags == METH_O);
}

PyObject* call_builtin_directly(PyObject* func, PyObject* const* args, Py_ssize_t nargs) noexcept {
  PyCFunction meth = PyCFunction_GET_FUNCTION(func);
  PyObject* self = PyCFunction_GET_SELF(func);
  return call_one_level_down([&] { return meth(self, nargs == 0 ? nullptr : args[0]); });
}

}  // namespace

bool exact_int_value(PyObject* object, Py_ssize_t& value) noexcept {
  if (!PyInt_CheckExact(object)) return false;
  value = PyInt_AS_LONG(object);
  return true;
}

bool versions_match(char* built, size_t built_size, char* running, size_t running_size) noexcept {
  // Three characters of each are kept, and only the first and third compared.
  PyOS_snprintf(built, built_size, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, running_size, "%s", Py_GetVersion());
  return built[0] == running[0] && built[2] == running[2];
}

Ref add_one(PyObject* value, PyObject* one) noexcept {
  if (PyInt_CheckExact(value)) {
    long a = PyInt_AS_LONG(value);
    long sum = static_cast<long>(static_cast<unsigned long>(a) + 1);
    if ((sum ^ a) >= 0 || (sum ^ 1) >= 0) return Ref::steal(PyInt_FromLong(sum));
    return Ref::steal(PyLong_Type.tp_as_number->nb_add(value, one));
  }
  if (PyLong_CheckExact(value) && Py_SIZE(value) >= -2 && Py_SIZE(value) <= 2)
    return Ref::steal(PyLong_FromLong(small_long_value(reinterpret_cast<PyLongObject*>(value)) + 1));
  if (PyFloat_CheckExact(value)) return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value) + 1.0));
  return Ref::steal(PyNumber_Add(value, one));
}

Ref add(PyObject* left, PyObject* right) noexcept { return Ref::steal(PyNumber_Add(left, right)); }

int write_soft_space(PyObject* stream) noexcept {
  // Read and cleared in one call, as the print statement does.
  if (PyFile_SoftSpace(stream, 0)) return PyFile_WriteString(" ", stream);
  return 0;
}

void soft_space_after_item(PyObject* stream, PyObject* item) noexcept {
  // A space is owed after anything but a string ending in white space other than ' '.
  if (PyString_Check(item)) {
    const char* chars = PyString_AS_STRING(item);
    Py_ssize_t size = PyString_GET_SIZE(item);
    if (size > 0 && isspace(Py_CHARMASK(chars[size - 1])) && chars[size - 1] != ' ') return;
  } else if (PyUnicode_Check(item)) {
    const Py_UNICODE* chars = PyUnicode_AS_UNICODE(item);
    Py_ssize_t size = PyUnicode_GET_SIZE(item);
    if (size > 0 && Py_UNICODE_ISSPACE(chars[size - 1]) && chars[size - 1] != ' ') return;
  }
  PyFile_SoftSpace(stream, 1);
}

void soft_space_after_newline(PyObject* stream) noexcept { PyFile_SoftSpace(stream, 0); }

Ref new_entry_code(const char* function, const char* file, int line, const EmptyCode& empty) noexcept {
  Ref file_name = Ref::steal(PyString_FromString(file));
  if (!file_name) return file_name;
  Ref function_name = Ref::steal(PyString_FromString(function));
  if (!function_name) return function_name;
  PyObject* bytes = empty.bytes;
  PyObject* tuple = empty.tuple;
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_New(0, 0, 0, 0, bytes, tuple, tuple, tuple, tuple, tuple,
                                                           file_name.get(), function_name.get(), line, bytes)));
}

void set_frame_line(PyFrameObject* frame, int line) noexcept { frame->f_lineno = line; }

PyObject* lookup_name(PyObject* dict, PyObject* name) noexcept { return PyDict_GetItem(dict, name); }

Ref find_builtins() noexcept {
  // The family's lookup reports no error of its own; the one left pending is the key's creation.
  if (PyObject* table = PyImport_GetModuleDict()) {
    if (PyObject* module = PyDict_GetItemString(table, kBuiltinModuleName)) return Ref::borrow(module);
    if (PyErr_Occurred()) return Ref();
  }
  Ref builtins = Ref::borrow(PyEval_GetBuiltins());
  if (!builtins && !PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "no built-in module");
  return builtins;
}

Ref get_attr(PyObject* object, PyObject* name) noexcept { return Ref::steal(PyObject_GetAttr(object, name)); }

bool call_shortcut(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& result) noexcept {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (PyFunction_Check(func) && nkw <= kMaxKeywords) {
    result = Ref::steal(call_function(func, args, nargs, kwnames, nkw));
    return true;
  }
  if (nkw == 0 && is_direct_builtin(func, nargs)) {
    result = Ref::steal(call_builtin_directly(func, args, nargs));
    return true;
  }
  return false;
}

int load_method(PyObject* object, PyObject* name, Ref& callable) noexcept {
  // The family's calls take the attribute as it is, a bound method included.
  callable = get_attr(object, name);
  return callable ? 0 : -1;
}

void attach_undefined_name(PyObject*) noexcept {}

int submodule_from_table(PyObject*, PyObject*, Ref&) noexcept { return 0; }

int class_item(PyObject*, PyObject*, Ref&) noexcept { return 0; }

}  // namespace interp
}  // namespace tarnwick

#endif
