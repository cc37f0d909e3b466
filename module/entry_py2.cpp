// The 2.7 entry: single-phase initialisation, with the module's state the process's own for one
// interpreter lifetime. Only the main interpreter runs the job, and a failed attempt leaves no module
// in the interpreter's module table, so that a later import runs the job again.
#include "module/python.h"

#if PY_MAJOR_VERSION < 3

#include <new>

#include "module/interp.h"
#include "module/module_init.h"
#include "module/ref.h"

namespace tarnwick {
namespace {

// The message of an import in any interpreter but the main one.
constexpr const char kNotMainInterpreterMessage[] = "tarnwick runs only in the main interpreter";

// The state of the current interpreter lifetime: made by the first import, kept after success, and
// forgotten when the lifetime ends (forget_lifetime).
ModuleState state;
// The module's extra reference: kept after success, dropped at the failure exit.
Held module_ref;
// The module of the last failed attempt: set at the failure exit, released when the next attempt
// starts. A dying 2.7 module sets its namespace's values to None, and the traceback entry's frame still
// shows that namespace.
Held failed_module;
// Whether the current lifetime's end will forget the state.
bool lifetime_hooked = false;

// Run by the interpreter at the very end of its finalisation, when every object it made is gone: the
// next lifetime's import starts from nothing, without releasing what no longer exists.
void forget_lifetime() {
  state.forget();
  new (&module_ref) Held();
  new (&failed_module) Held();
  lifetime_hooked = false;
}

bool in_main_interpreter() noexcept {
  // Interpreters are listed newest first: the main one is the last.
  PyInterpreterState* main = PyInterpreterState_Head();
  while (PyInterpreterState* next = PyInterpreterState_Next(main)) main = next;
  return PyThreadState_GET()->interp == main;
}

// Takes the failed module (borrowed) out of the module table and keeps it alive until the next
// attempt. Keeps the pending exception.
void set_failed_module_aside(PyObject* module) noexcept {
  // Whatever goes wrong on the way, the import reports the failure that brought it here.
  interp::ErrorAside failure;
  failed_module.set(Ref::borrow(module));
  PyObject* table = PyImport_GetModuleDict();
  const char* name = PyModule_GetName(module);
  if (table && name && PyDict_GetItemString(table, name) == module) (void)PyDict_DelItemString(table, name);
}

// The failure exit: the traceback entry (for a failed step of the job), then the module set aside and
// its extra reference dropped.
void leave_on_failure(bool job_entry = true) noexcept {
  if (PyObject* module = state.module) {
    if (job_entry) add_failure_entry(state);
    set_failed_module_aside(module);
    module_ref.clear();
    state.module = nullptr;
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, kInitFunctionName);
  }
}

void initialise() noexcept {
  // Another interpreter's import must not replace (and so release) objects of the main one.
  if (!in_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError, kNotMainInterpreterMessage);
    return;
  }
  // After success the interpreter answers later imports from its copy of the namespace, without the
  // entry; an entry called all the same (the same file loaded under another path) makes no module, and
  // the interpreter reports that.
  if (module_ref) return;
  if (!lifetime_hooked) {
    // The interpreter's table of such functions has room for 32; without one the next lifetime would
    // inherit this one's dead objects, so the import fails instead.
    if (Py_AtExit(forget_lifetime) < 0) {
      PyErr_SetString(PyExc_ImportError, kInitFunctionName);
      return;
    }
    lifetime_hooked = true;
  }
  failed_module.clear();
  // A failed import may be retried: start from no module and no namespace, so that nothing of the
  // earlier attempt is taken for this one's.
  state.ns.clear();
  state.settings.clear();
  if (check_version() < 0 || make_constants(state) < 0) return leave_on_failure();
  static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
  // The interpreter's module table owns the module; the reference kept here is an extra one.
  PyObject* module = Py_InitModule4_64(kModuleName, no_methods, nullptr, nullptr, 1013);
  if (!module) return leave_on_failure();
  module_ref.set(Ref::borrow(module));
  state.module = module;
  if (prepare_namespace(state) < 0 || run_job(state) < 0) return leave_on_failure();
  // The interpreter takes the module from its table once the entry returns. One taken out while the
  // job ran (by code the job called) fails the import as it fails for a module imported from source,
  // and a later import runs the job again.
  PyObject* table = PyImport_GetModuleDict();
  if (table && PyDict_GetItemString(table, kModuleName)) return;
  if (!PyErr_Occurred())
    PyErr_Format(PyExc_ImportError, "Loaded module %.200s not found in sys.modules", kModuleName);
  leave_on_failure(false);
}

}  // namespace
}  // namespace tarnwick

extern "C" __attribute__((visibility("default"))) void inittarnwick() { tarnwick::initialise(); }

#endif
