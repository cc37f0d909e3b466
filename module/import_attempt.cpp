#include "module/import_attempt.h"

#include "module/ref.h"

namespace tarnwick {
namespace {

#if PY_MAJOR_VERSION < 3
// The module of the last failed attempt on 2.7: set by the failure exit, released when the next
// attempt starts.
Held failed_module;
#endif

// Who runs the entry: the main interpreter for itself, another interpreter, or (from 3.13 on) the main
// interpreter on behalf of another one.
enum class Importer { kMain, kOther, kOtherThroughMain };

Importer importer() noexcept {
#if PY_MAJOR_VERSION < 3
  // Interpreters are listed newest first: the main one is the last.
  PyInterpreterState* main = PyInterpreterState_Head();
  while (PyInterpreterState* next = PyInterpreterState_Next(main)) main = next;
  return PyThreadState_GET()->interp == main ? Importer::kMain : Importer::kOther;
#elif PY_VERSION_HEX < 0x03090000
  return PyThreadState_Get()->interp == PyInterpreterState_Main() ? Importer::kMain : Importer::kOther;
#else
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return Importer::kOther;
#if PY_VERSION_HEX >= 0x030D0000
  // From 3.13 on the interpreter runs the entry of a module like this one, when another interpreter
  // imports it, in a thread state of the main interpreter made for that call alone: one with no Python
  // frame. An import from the main interpreter always has frames: those of the import system.
  if (!PyEval_GetFrame()) return Importer::kOtherThroughMain;
#endif
  return Importer::kMain;
#endif
}

}  // namespace

int refuse_other_interpreters() noexcept {
  switch (importer()) {
    case Importer::kMain:
      return 0;
    case Importer::kOther:
      PyErr_SetString(PyExc_ImportError, kNotMainInterpreterMessage);
      return -1;
    case Importer::kOtherThroughMain:
      // An exception made here would be an object of the main interpreter, which 3.13 hands on to the
      // importing one; an isolated interpreter (one with its own allocator) then frees it as its own
      // and the process dies. Failing without one has the interpreter raise its own error there.
      return -1;
  }
  return -1;
}

void set_failed_module_aside(PyObject* module) noexcept {
#if PY_MAJOR_VERSION < 3
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  failed_module.set(Ref::borrow(module));
  PyObject* table = PyImport_GetModuleDict();
  const char* name = PyModule_GetName(module);
  if (table && name && PyDict_GetItemString(table, name) == module) (void)PyDict_DelItemString(table, name);
  // Whatever went wrong on the way, the import reports the failure that brought it here.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
#else
  (void)module;
#endif
}

void release_failed_module() noexcept {
#if PY_MAJOR_VERSION < 3
  failed_module.clear();
#endif
}

}  // namespace tarnwick
