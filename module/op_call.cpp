// Calls, with the short cuts that skip the generic call machinery where the result cannot differ.
#include <cstring>

#include "module/module_init.h"
#include "module/operations.h"

namespace tarnwick {
namespace {

constexpr const char kCallDepthWhere[] = " while calling a Python object";
constexpr Py_ssize_t kMaxArgs = 8;

// Turns a null result without an exception into the interpreter's SystemError.
PyObject* checked_result(PyObject* result) noexcept {
  if (!result && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  return result;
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

// A plain interpreted function: its code evaluated with the arguments, defaults and closure.
PyObject* call_function(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs) noexcept {
  PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
  PyObject* globals = PyFunction_GET_GLOBALS(func);
  PyObject* defaults = PyFunction_GET_DEFAULTS(func);
  Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
  if (Py_EnterRecursiveCall(kCallDepthWhere)) return nullptr;
  PyObject* result;
  if (nkw == 0 && !defaults && code->co_argcount == nargs &&
      code->co_flags == (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE)) {
    result = eval_in_new_frame(code, args, nargs, globals);
  } else {
    // Keyword pairs borrowed from the dictionary, which the caller holds for the call.
    PyObject* pairs[2 * kMaxArgs];
    Py_ssize_t pos = 0, n = 0;
    PyObject *key, *value;
    while (nkw > 0 && n < kMaxArgs && PyDict_Next(kwargs, &pos, &key, &value)) {
      pairs[2 * n] = key;
      pairs[2 * n + 1] = value;
      n++;
    }
    PyObject** defs = defaults ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
    int ndefs = defaults ? static_cast<int>(PyTuple_GET_SIZE(defaults)) : 0;
    result = PyEval_EvalCodeEx(code, globals, nullptr, const_cast<PyObject**>(args), static_cast<int>(nargs),
                               pairs, static_cast<int>(n), defs, ndefs, PyFunction_GET_CLOSURE(func));
  }
  Py_LeaveRecursiveCall();
  return result;
}

// A built-in function taking no argument or exactly one, called with it directly.
bool is_direct_builtin(PyObject* func, Py_ssize_t nargs) noexcept {
  if (!PyCFunction_Check(func)) return false;
  int flags = PyCFunction_GET_FLAGS(func) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
  return (nargs == 0 && flags == METH_NOARGS) || (nargs == 1 && flags == METH_O);
}

PyObject* call_builtin_directly(PyObject* func, PyObject* const* args, Py_ssize_t nargs) noexcept {
  PyCFunction meth = PyCFunction_GET_FUNCTION(func);
  PyObject* self = PyCFunction_GET_SELF(func);
  if (Py_EnterRecursiveCall(kCallDepthWhere)) return nullptr;
  PyObject* result = meth(self, nargs == 0 ? nullptr : args[0]);
  Py_LeaveRecursiveCall();
  return checked_result(result);
}

// Anything else: the type's call hook with an argument tuple.
PyObject* call_generic(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs) noexcept {
  Ref tuple = Ref::steal(PyTuple_New(nargs));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.get(), i, args[i]);
  }
  ternaryfunc hook = Py_TYPE(func)->tp_call;
  if (!hook) return PyObject_Call(func, tuple.get(), kwargs);
  if (Py_EnterRecursiveCall(kCallDepthWhere)) return nullptr;
  PyObject* result = hook(func, tuple.get(), kwargs);
  Py_LeaveRecursiveCall();
  return checked_result(result);
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) noexcept {
  // Room for a bound object in front of the arguments.
  PyObject* buffer[kMaxArgs + 1];
  Py_ssize_t nargs = static_cast<Py_ssize_t>(args.size());
  // The job's calls are short; anything longer simply takes the generic path.
  if (nargs > kMaxArgs || (kwargs && PyDict_Size(kwargs) > kMaxArgs))
    return Ref::steal(call_generic(callable, args.begin(), nargs, kwargs));
  std::memcpy(buffer + 1, args.begin(), sizeof(PyObject*) * args.size());
  PyObject* const* argv = buffer + 1;
  PyObject* func = callable;
  // The method object is held by the caller, so its function and bound object stay alive.
  if (PyMethod_Check(callable) && PyMethod_GET_SELF(callable)) {
    func = PyMethod_GET_FUNCTION(callable);
    buffer[0] = PyMethod_GET_SELF(callable);
    argv = buffer;
    nargs++;
  }
  if (PyFunction_Check(func)) return Ref::steal(call_function(func, argv, nargs, kwargs));
  if (!kwargs && is_direct_builtin(func, nargs)) return Ref::steal(call_builtin_directly(func, argv, nargs));
  return Ref::steal(call_generic(func, argv, nargs, kwargs));
}

}  // namespace tarnwick
