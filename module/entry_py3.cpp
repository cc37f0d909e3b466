// The 3.x entry: a module definition with multi-phase initialisation. The interpreter creates a module
// object for each import, with the module's state inside it, and runs the job in the definition's
// execution step; the module's clear and free functions release the state. Nothing is kept outside the
// module but the interpreter's own record that the job is done (below), so every interpreter, and every
// interpreter lifetime, starts from nothing.
#include "module/python.h"

#if PY_MAJOR_VERSION >= 3

#include <new>

#include "module/interp.h"
#include "module/module_init.h"
#include "module/ref.h"

namespace tarnwick {
namespace {

constexpr int kSourceId = kSourceEntry;

// The key of the record in the interpreter's own dictionary: a weak reference to the module whose job
// finished. Weak, so that the record keeps nothing alive through the interpreter's exit.
constexpr const char kFinishedKey[] = "tarnwick.finished_module";

// The interpreter running this thread, borrowed.
PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
  return PyInterpreterState_Get();
#else
  return PyThreadState_Get()->interp;
#endif
}

// The interpreter's own dictionary, borrowed. The interpreter makes it on first use and clears the
// error when that fails, so none means no memory.
PyObject* interpreter_records() noexcept {
  PyObject* records = PyInterpreterState_GetDict(current_interpreter());
  if (!records && !PyErr_Occurred()) PyErr_NoMemory();
  return records;
}

// The record in the interpreter's dictionary: 1 with it in `record`, 0 when there is none, negative
// on failure.
int read_record(PyObject* records, Ref& record) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* found = nullptr;
  int status = PyDict_GetItemStringRef(records, kFinishedKey, &found);
  record = Ref::steal(found);
  return status;
#else
  Ref key = Ref::steal(PyUnicode_FromString(kFinishedKey));
  if (!key) return -1;
  record = Ref::borrow(PyDict_GetItemWithError(records, key.get()));
  if (record) return 1;
  return PyErr_Occurred() ? -1 : 0;
#endif
}

// The module whose job finished in this interpreter and is still alive: 1 with it in `finished`, 0
// when there is none, negative on failure.
int find_finished(Ref& finished) noexcept {
  PyObject* records = interpreter_records();
  if (!records) return -1;
  Ref record;
  int found = read_record(records, record);
  if (found <= 0) return found;
  if (!PyWeakref_CheckRef(record.get())) return 0;
  finished = Ref::steal(PyObject_CallObject(record.get(), nullptr));  // the referent, or None once it died
  if (!finished) return -1;
  if (!PyModule_Check(finished.get())) {
    finished.reset();
    return 0;
  }
  return 1;
}

// Records `module` as the one whose job finished in this interpreter.
int record_finished(PyObject* module) noexcept {
  PyObject* records = interpreter_records();
  if (!records) return -1;
  Ref record = Ref::steal(PyWeakref_NewRef(module, nullptr));
  if (!record) return -1;
  return PyDict_SetItemString(records, kFinishedKey, record.get());
}

// The last step on 3.x, at line 1: the record that this module's job is done.
int record_job_done(ModuleState& state) noexcept {
  at_line(state, 1);
  TARNWICK_CHECK(record_finished(state.module) == 0);
  return 0;
}

ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// After a failed job: the state is released and its memory given back, so that a second execution of
// this module object (`spec.loader.exec_module(m)` again) runs the job again, as it would for a module
// imported from source, instead of being skipped as done. Keeps the pending exception.
void forget_failed_execution(PyObject* module, ModuleState& state) noexcept {
  // What the release lets go of may run code, which must not find the failure pending.
  {
    interp::ErrorAside failure;
    state.release();
  }
  (void)interp::drop_module_state(module);
}

// The execution step. A module imported again after its job finished (its `sys.modules` entry
// removed, or loaded by hand) gets the finished module's values instead of a second job; the import
// attributes the interpreter gave it stay its own.
int exec_module(PyObject* module) noexcept {
  ModuleState& state = *new (state_of(module)) ModuleState();
  Ref finished;
  int found = find_finished(finished);
  if (found > 0 && PyDict_Merge(PyModule_GetDict(module), PyModule_GetDict(finished.get()), 0) == 0) return 0;
  if (found != 0) {
    forget_failed_execution(module, state);
    return -1;
  }
  state.module = module;
  if (make_constants(state) < 0 || prepare_namespace(state) < 0 || run_job(state) < 0 || record_job_done(state) < 0) {
    add_failure_entry(state);
    forget_failed_execution(module, state);
    return -1;
  }
  return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
  // 3.8 asks before the execution step has made the state.
  ModuleState* state = state_of(module);
  return state ? state->visit(visit, arg) : 0;
}

int clear_module(PyObject* module) noexcept {
  if (ModuleState* state = state_of(module)) state->release();
  return 0;
}

void free_module(void* module) noexcept { (void)clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Everything the module keeps is in its state: it runs in any interpreter, one with its own GIL
    // included.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // The job's statements run as the GIL orders them; no build without it has been tried.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// A namespace-scope object with constant contents, so that no guarded initialisation (and with it the
// C++ runtime) is needed.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, sizeof(ModuleState), nullptr,
    module_slots,          traverse_module, clear_module, free_module,
};

}  // namespace
}  // namespace tarnwick

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick() {
  // Before the module exists: a warning that raises fails the import with no entry of the module's own.
  if (tarnwick::check_version() < 0) return nullptr;
  return PyModuleDef_Init(&tarnwick::module_definition);
}

#endif
