#include "module/module_init.h"

#include "module/interp.h"
#include "module/job_seam.h"
#include "module/operations.h"
#include "module/traceback.h"

namespace tarnwick {
namespace {

constexpr int kSourceId = kSourceModuleInit;

// The settings module as the namespace step would find it, registering nothing: borrowed, or null.
// Clears any error of the look-up.
PyObject* registered_settings() noexcept {
  PyObject* table = PyImport_GetModuleDict();
  PyObject* found = table ? PyDict_GetItemString(table, kSettingsModuleName) : nullptr;
  return found && PyModule_Check(found) ? found : nullptr;
}

}  // namespace

int check_version() noexcept {
  char built[interp::kVersionTextSize], running[interp::kVersionTextSize];
  if (interp::versions_match(built, sizeof built, running, sizeof running)) return 0;
  char message[200];
  // PyOS_snprintf cuts an overlong text short and still terminates it.
  PyOS_snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, kModuleName, running);
  // A null category means RuntimeWarning. The result is -1 only when the warning filters turn it
  // into an exception, so a mere mismatch lets the import go on.
  return PyErr_WarnEx(nullptr, message, 1);
}

int make_constants(ModuleState& state) noexcept {
  at_line(state, 1);
  state.empty_tuple.set(Ref::steal(PyTuple_New(0)));
  TARNWICK_CHECK(state.empty_tuple);
  state.empty_bytes.set(Ref::steal(PyBytes_FromStringAndSize("", 0)));
  TARNWICK_CHECK(state.empty_bytes);
  state.empty_unicode.set(Ref::steal(PyUnicode_FromStringAndSize("", 0)));
  TARNWICK_CHECK(state.empty_unicode);
  return 0;
}

int prepare_namespace(ModuleState& state) noexcept {
  at_line(state, 1);
  PyObject* module = state.module;
  state.ns.set(Ref::borrow(PyModule_GetDict(module)));
  TARNWICK_CHECK(state.ns);
  state.builtins.set(interp::find_builtins());
  TARNWICK_CHECK(state.builtins);
  state.settings.set(Ref::borrow(PyImport_AddModule(kSettingsModuleName)));
  TARNWICK_CHECK(state.settings);
  TARNWICK_CHECK(PyObject_SetAttrString(module, "__builtins__", state.builtins.get()) == 0);
  TARNWICK_CHECK(make_name_table(state.names) == 0);
  state.one.set(interp::new_int(1));
  TARNWICK_CHECK(state.one);
  state.encoding_keyword.set(Ref::steal(PyTuple_Pack(1, state.names.encoding.get())));
  TARNWICK_CHECK(state.encoding_keyword);
  state.range.set(read_builtin(state, state.names.range.get()));
  if (!state.range) {
    raise_undefined_name(state.names.range.get());
    at_line(state, kRangeLine);
    TARNWICK_CHECK(false);
  }
  return 0;
}

int run_job(ModuleState& state) noexcept {
  if (run_job_statements(state) < 0) return -1;
  at_line(state, 1);
  Ref test = Ref::steal(PyDict_New());
  TARNWICK_CHECK(test);
  TARNWICK_CHECK(bind_global(state, state.names.dunder_test.get(), test.get()) == 0);
  return 0;
}

void add_failure_entry(ModuleState& state) noexcept {
  // The failed statement's temporaries are already released: they were its locals. An entry needs the
  // namespace and the empty constants.
  if (!state.ns || !state.empty_bytes || !state.empty_tuple) return;
  // A step before the namespace step has kept the settings module and the setting's name: both are
  // looked up as that step would, so that the entry too shows the position only as the setting says.
  Ref settings = Ref::borrow(state.settings.get());
  Ref name = Ref::borrow(state.names.cline_in_traceback.get());
  if (!settings || !name) {
    interp::ErrorAside failure;
    if (!settings) settings = Ref::borrow(registered_settings());
    if (!name) name = interp::new_name(kShowPositionName, sizeof kShowPositionName, true);
  }
  EntryPlace place{kInitFunctionName, kJobSourceName, state.failure.line, state.failure.impl};
  interp::EmptyCode empty{state.empty_bytes.get(), state.empty_tuple.get()};
  add_traceback_entry(place, state.ns.get(), settings.get(), name.get(), empty, state.code_table);
}

}  // namespace tarnwick
