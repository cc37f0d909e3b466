// The interpreter's rules around a call that the module makes itself, written once for every path that
// calls a hook directly: one level of call depth counted around the hook, and a hook that returns
// nothing without raising reported as the generic call reports it.
#pragma once

#include "module/python.h"

namespace tarnwick {

// The suffix of the recursion error raised when entering a call exceeds the limit.
inline constexpr const char kCallDepthWhere[] = " while calling a Python object";

// `result` (stolen and returned): a null result without an exception pending becomes a SystemError.
inline PyObject* checked_result(PyObject* result) noexcept {
  if (!result && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  return result;
}

// New reference from `hook()`, called one level of call depth down and its result checked.
template <typename Hook>
inline PyObject* call_one_level_down(Hook&& hook) noexcept {
  if (Py_EnterRecursiveCall(kCallDepthWhere)) return nullptr;
  PyObject* result = hook();
  Py_LeaveRecursiveCall();
  return checked_result(result);
}

}  // namespace tarnwick
