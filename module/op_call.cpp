// Calls: a bound method's function called with its object in front, the interpreter family's short
// cuts where the result cannot differ, and the type's call hook otherwise.
#include <algorithm>

#include "module/call_guard.h"
#include "module/interp.h"
#include "module/operations.h"

namespace tarnwick {
namespace {

constexpr Py_ssize_t kMaxArgs = 8;

// The type's call hook with an argument tuple, one level of call depth counted around it.
PyObject* call_generic(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs) noexcept {
  Ref tuple = Ref::steal(PyTuple_New(nargs));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.get(), i, args[i]);
  }
  ternaryfunc hook = Py_TYPE(func)->tp_call;
  if (!hook) return PyObject_Call(func, tuple.get(), kwargs);
  return call_one_level_down([&] { return hook(func, tuple.get(), kwargs); });
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) noexcept {
  Py_ssize_t nargs = static_cast<Py_ssize_t>(args.size());
  // The job's calls are short; anything longer simply takes the generic path.
  if (nargs > kMaxArgs) return Ref::steal(call_generic(callable, args.begin(), nargs, kwargs));
  // Room for a bound object in front of the arguments.
  PyObject* buffer[kMaxArgs + 1];
  std::copy(args.begin(), args.end(), buffer + 1);
  PyObject* const* argv = buffer + 1;
  PyObject* func = callable;
  // The method object is held by the caller, so its function and bound object stay alive.
  if (PyMethod_Check(callable) && PyMethod_GET_SELF(callable)) {
    func = PyMethod_GET_FUNCTION(callable);
    buffer[0] = PyMethod_GET_SELF(callable);
    argv = buffer;
    nargs++;
  }
  Ref result;
  if (interp::call_shortcut(func, argv, nargs, kwargs, result)) return result;
  return Ref::steal(call_generic(func, argv, nargs, kwargs));
}

}  // namespace tarnwick
