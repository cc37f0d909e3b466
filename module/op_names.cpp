// Name reads and binds, attribute access and imports.
#include "module/interp.h"
#include "module/operations.h"

namespace tarnwick {

namespace {

// The rest of a global read after the namespace did not have the name: the built-in module, or the
// lookup's own error. Kept apart so that the common path stays short, with the attribute read inlined.
[[gnu::noinline, gnu::flatten]] Ref read_global_elsewhere(const ModuleState& state, PyObject* name) noexcept {
  if (PyErr_Occurred()) return Ref();
  Ref value = read_builtin(state, name);
  if (!value) raise_undefined_name(name);
  return value;
}

}  // namespace

Ref read_builtin(const ModuleState& state, PyObject* name) noexcept {
  PyObject* builtins = state.builtins.get();
  if (PyDict_CheckExact(builtins)) return Ref::borrow(interp::lookup_name(builtins, name));
  return interp::get_attr(builtins, name);
}

Ref read_global(const ModuleState& state, PyObject* name) noexcept {
  // A miss in the namespace raises nothing; the built-in module is asked next. An error raised by the
  // lookup itself fails the read (on 3.x; 2.7's lookup reports none).
  if (PyObject* found = interp::lookup_name(state.ns.get(), name)) return Ref::borrow(found);
  return read_global_elsewhere(state, name);
}

void raise_undefined_name(PyObject* name) noexcept {
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", interp::name_chars(name));
  interp::attach_undefined_name(name);
}

int bind_global(const ModuleState& state, PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(state.ns.get(), name, value);
}

Ref get_attr(PyObject* object, PyObject* name) noexcept { return interp::get_attr(object, name); }

int set_attr(PyObject* object, PyObject* name, PyObject* value) noexcept {
  return PyObject_SetAttr(object, name, value);
}

Ref import_module(const ModuleState& state, PyObject* name, PyObject* from_list) noexcept {
  Ref import = read_builtin(state, state.names.dunder_import.get());
  if (!import) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return import;
  }
  Ref empty_list;
  if (!from_list) {
    empty_list = Ref::steal(PyList_New(0));
    if (!empty_list) return empty_list;
    from_list = empty_list.get();
  }
  Ref globals = Ref::borrow(PyModule_GetDict(state.module));
  if (!globals) return globals;
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return locals;
  Ref level = interp::new_int(interp::kImportLevel);
  if (!level) return level;
  return call(import.get(), {name, globals.get(), locals.get(), from_list, level.get()});
}

Ref take_name_from_module(PyObject* module, PyObject* name) noexcept {
  Ref value = get_attr(module, name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  if (interp::submodule_from_table(module, name, value) == 0)
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", interp::name_chars(name));
  return value;
}

}  // namespace tarnwick
