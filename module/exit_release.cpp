#include "module/exit_release.h"

#include "module/module_init.h"
#include "module/ref.h"

namespace tarnwick {

#if PY_MAJOR_VERSION >= 3
namespace {

// The exit function. Runs once, when the exit functions run (or when a program runs them itself).
PyObject* release(PyObject*, PyObject*) noexcept {
  if (state.module) {
    // Only the module's own entry in the table: none if the import system never added it.
    PyModuleDef* definition = PyModule_GetDef(state.module.get());
    if (definition && PyState_FindModule(definition) == state.module.get() && PyState_RemoveModule(definition) < 0)
      PyErr_Clear();
  }
  state.module.clear();
  state.ns.clear();
  state.settings.clear();
  Py_RETURN_NONE;
}

PyMethodDef release_definition = {"tarnwick_release", release, METH_NOARGS, nullptr};

}  // namespace
#endif

void release_at_exit() noexcept {
#if PY_MAJOR_VERSION >= 3
  // Through the import system itself, not `__import__`, which the program may have replaced.
  Ref exit_functions = Ref::steal(PyImport_ImportModuleLevel("atexit", nullptr, nullptr, nullptr, 0));
  Ref function = exit_functions ? Ref::steal(PyCFunction_New(&release_definition, nullptr)) : Ref();
  Ref registered = function ? Ref::steal(PyObject_CallMethod(exit_functions.get(), "register", "O", function.get()))
                            : Ref();
  if (!registered) PyErr_Clear();
#endif
}

}  // namespace tarnwick
