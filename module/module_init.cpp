// The import entry: prepares the module, runs the job's statements, and owns the one failure exit.
#include "module/module_init.h"

#include "module/exit_release.h"
#include "module/import_attempt.h"
#include "module/interp.h"
#include "module/operations.h"
#include "module/traceback.h"

namespace tarnwick {

ModuleState state;
FailurePosition failure_position;

namespace {

constexpr int kSourceId = kSourceModuleInit;

// Warns when the running interpreter's major or minor version differs from the one built for.
int check_version() noexcept {
  char built[interp::kVersionTextSize], running[interp::kVersionTextSize];
  if (interp::versions_match(built, sizeof built, running, sizeof running)) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, kModuleName, running);
  return PyErr_WarnEx(nullptr, message, 1);
}

// Steps 2 to 9, each failure recorded at line 1 (26 for `range`). `created` receives the module
// object's reference for the interpreter (the extra one goes to the module slot).
int prepare_module(Ref& created) noexcept {
  at_line(1);
  TARNWICK_CHECK(check_version() == 0);
  state.empty_tuple.set(Ref::steal(PyTuple_New(0)));
  TARNWICK_CHECK(state.empty_tuple);
  state.empty_bytes.set(Ref::steal(PyBytes_FromStringAndSize("", 0)));
  TARNWICK_CHECK(state.empty_bytes);
  state.empty_unicode.set(Ref::steal(PyUnicode_FromStringAndSize("", 0)));
  TARNWICK_CHECK(state.empty_unicode);
  created = interp::create_module(kModuleName);
  TARNWICK_CHECK(created);
  PyObject* module = created.get();
  state.module.set(Ref::borrow(module));
  state.ns.set(Ref::borrow(PyModule_GetDict(module)));
  TARNWICK_CHECK(state.ns);
  state.builtins.set(Ref::borrow(PyImport_AddModule(interp::kBuiltinModuleName)));
  TARNWICK_CHECK(state.builtins);
  state.settings.set(Ref::borrow(PyImport_AddModule(kSettingsModuleName)));
  TARNWICK_CHECK(state.settings);
  TARNWICK_CHECK(PyObject_SetAttrString(module, "__builtins__", state.builtins.get()) == 0);
  TARNWICK_CHECK(make_name_table() == 0);
  state.one.set(interp::new_int(1));
  TARNWICK_CHECK(state.one);
  state.encoding_keyword.set(Ref::steal(PyTuple_Pack(1, names.encoding.get())));
  TARNWICK_CHECK(state.encoding_keyword);
  state.range.set(Ref::steal(PyObject_GetAttr(state.builtins.get(), names.range.get())));
  if (!state.range) {
    raise_undefined_name(names.range.get());
    at_line(26);
    TARNWICK_CHECK(false);
  }
  return 0;
}

// Steps 10 and 11: the job, then `__test__`.
int run_job() noexcept {
  if (run_job_statements() < 0) return -1;
  at_line(1);
  Ref test = Ref::steal(PyDict_New());
  TARNWICK_CHECK(test);
  TARNWICK_CHECK(bind_global(names.dunder_test.get(), test.get()) == 0);
  return 0;
}

// The one failure exit. The failed statement's temporaries are already released: they were its locals.
void leave_on_failure() noexcept {
  if (state.module) {
    if (state.ns) {
      EntryPlace place{kInitFunctionName, kJobSourceName, failure_position.line, failure_position.impl};
      interp::EmptyCode empty{state.empty_bytes.get(), state.empty_tuple.get()};
      add_traceback_entry(place, state.ns.get(), state.settings.get(), names.cline_in_traceback.get(), empty);
    }
    set_failed_module_aside(state.module.get());
    state.module.clear();
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, kInitFunctionName);
  }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The whole initialisation; the module object for the interpreter, or empty with an exception pending.
Ref initialise() noexcept {
  // Another interpreter's import must not replace (and so release) objects of the main one.
  if (refuse_other_interpreters() < 0) return Ref();
  // 3.x calls the entry again when the module is imported after its `sys.modules` entry was removed:
  // the job has run, and the module it made is the answer.
  if (state.module) return Ref::borrow(state.module.get());
  release_failed_module();
  // A failed import may be retried in the same process: start from no module and no namespace, so that
  // nothing of the earlier attempt is taken for this one's.
  state.module.clear();
  state.ns.clear();
  state.settings.clear();
  Ref created;
  if (prepare_module(created) < 0 || run_job() < 0) {
    leave_on_failure();
    created.reset();
  } else {
    release_at_exit();
  }
  return created;
}

}  // namespace
}  // namespace tarnwick

#if PY_MAJOR_VERSION >= 3
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick() {
  return tarnwick::initialise().release();
}
#else
extern "C" __attribute__((visibility("default"))) void inittarnwick() {
  // The interpreter's module table owns the module; the reference made here is the caller's to drop.
  tarnwick::initialise();
}
#endif
