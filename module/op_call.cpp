// Calls: a bound method's function called with its object in front, the interpreter family's short
// cuts where the result cannot differ, and the type's call hook otherwise; and the callee of a method
// call, loaded as the family's own `object.name(...)` loads it.
#include <algorithm>

#include "module/call_guard.h"
#include "module/interp.h"
#include "module/operations.h"

namespace tarnwick {
namespace {

constexpr Py_ssize_t kMaxArgs = 8;

// The type's call hook with an argument tuple and, when `kwnames` names keywords, a keyword dictionary
// of the values that follow the `nargs` positional ones; one level of call depth counted around it.
PyObject* call_generic(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  Ref tuple = Ref::steal(PyTuple_New(nargs));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.get(), i, args[i]);
  }
  Ref kwargs;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t k = 0; k < nkw; k++) {
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
  }
  ternaryfunc hook = Py_TYPE(func)->tp_call;
  if (!hook) return PyObject_Call(func, tuple.get(), kwargs.get());
  return call_one_level_down([&] { return hook(func, tuple.get(), kwargs.get()); });
}

// Calls `func` with `nargs` positional arguments from `args` and the keyword values after them.
// `args[-1]` is free: room for a bound method's object. The caller holds `func` and every argument.
Ref call_with_room(PyObject* func, PyObject** args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  if (PyMethod_Check(func) && PyMethod_GET_SELF(func)) {
    *--args = PyMethod_GET_SELF(func);
    func = PyMethod_GET_FUNCTION(func);
    nargs++;
  }
  Ref result;
  if (interp::call_shortcut(func, args, nargs, kwnames, result)) return result;
  return Ref::steal(call_generic(func, args, nargs, kwnames));
}

// `call` and `call_method` in one: `self`, when given, goes in front of the arguments.
Ref call_from_list(PyObject* func, PyObject* self, std::initializer_list<PyObject*> args, PyObject* kwnames) noexcept {
  Py_ssize_t count = static_cast<Py_ssize_t>(args.size());
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Two free slots in front: one for `self`, one for a bound method's object.
  PyObject* buffer[kMaxArgs + 3];
  PyObject** argv = buffer + 2;
  if (count > kMaxArgs) {
    // The job's calls are short; anything longer simply takes the generic path.
    if (!self) return Ref::steal(call_generic(func, args.begin(), count - nkw, kwnames));
    Ref all = Ref::steal(PyTuple_New(count + 1));
    if (!all) return all;
    Py_INCREF(self);
    PyTuple_SET_ITEM(all.get(), 0, self);
    Py_ssize_t i = 1;
    for (PyObject* arg : args) {
      Py_INCREF(arg);
      PyTuple_SET_ITEM(all.get(), i++, arg);
    }
    return Ref::steal(call_generic(func, &PyTuple_GET_ITEM(all.get(), 0), count + 1 - nkw, kwnames));
  }
  std::copy(args.begin(), args.end(), argv);
  if (self) {
    *--argv = self;
    count++;
  }
  return call_with_room(func, argv, count - nkw, kwnames);
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) noexcept {
  return call_from_list(callable, nullptr, args, kwnames);
}

Callee load_method(PyObject* object, PyObject* name) noexcept {
  Callee callee;
  int unbound = interp::load_method(object, name, callee.callable);
  if (unbound > 0) callee.self = Ref::borrow(object);
  return callee;
}

Callee load_method(Ref object, PyObject* name) noexcept {
  Callee callee;
  int unbound = interp::load_method(object.get(), name, callee.callable);
  if (unbound > 0) callee.self = std::move(object);
  return callee;
}

Ref call_method(const Callee& callee, std::initializer_list<PyObject*> args, PyObject* kwnames) noexcept {
  return call_from_list(callee.callable.get(), callee.self.get(), args, kwnames);
}

}  // namespace tarnwick
