// Name reads and binds, attribute access and imports.
#include "module/interp.h"
#include "module/module_init.h"
#include "module/operations.h"

namespace tarnwick {

namespace {

// The rest of a global read after the namespace did not have the name: the built-in module, or the
// lookup's own error. Kept apart so that the common path stays short, with the attribute read inlined.
[[gnu::noinline, gnu::flatten]] Ref read_global_elsewhere(PyObject* name) noexcept {
  if (PyErr_Occurred()) return Ref();
  Ref value = interp::get_attr(state.builtins.get(), name);
  if (!value) raise_undefined_name(name);
  return value;
}

}  // namespace

Ref read_global(PyObject* name) noexcept {
  // A miss in the namespace raises nothing; the built-in module is asked next. An error raised by the
  // lookup itself fails the read (on 3.x; 2.7's lookup reports none).
  if (PyObject* found = interp::lookup_name(state.ns.get(), name)) return Ref::borrow(found);
  return read_global_elsewhere(name);
}

namespace {

// From 3.10 on a NameError carries the name (its `name` attribute), which the interpreter's report of
// the error uses to suggest a similar name. Failing to set it leaves the NameError as it is.
void attach_undefined_name(PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  if (PyErr_GivenExceptionMatches(error, PyExc_NameError) && PyObject_SetAttr(error, names.name.get(), name) < 0)
    PyErr_Clear();
  PyErr_SetRaisedException(error);
#elif PY_VERSION_HEX >= 0x030A0000
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (PyErr_GivenExceptionMatches(value, PyExc_NameError) && PyObject_SetAttr(value, names.name.get(), name) < 0)
    PyErr_Clear();
  PyErr_Restore(type, value, traceback);
#else
  (void)name;
#endif
}

}  // namespace

void raise_undefined_name(PyObject* name) noexcept {
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", interp::name_chars(name));
  attach_undefined_name(name);
}

int bind_global(PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(state.ns.get(), name, value);
}

Ref get_attr(PyObject* object, PyObject* name) noexcept { return interp::get_attr(object, name); }

int set_attr(PyObject* object, PyObject* name, PyObject* value) noexcept {
  return PyObject_SetAttr(object, name, value);
}

Ref import_module(PyObject* name, PyObject* from_list) noexcept {
  Ref import = get_attr(state.builtins.get(), names.dunder_import.get());
  if (!import) return import;
  Ref empty_list;
  if (!from_list) {
    empty_list = Ref::steal(PyList_New(0));
    if (!empty_list) return empty_list;
    from_list = empty_list.get();
  }
  Ref globals = Ref::borrow(PyModule_GetDict(state.module.get()));
  if (!globals) return globals;
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return locals;
  Ref level = interp::new_int(interp::kImportLevel);
  if (!level) return level;
  return call(import.get(), {name, globals.get(), locals.get(), from_list, level.get()});
}

namespace {

// 3.x (since 3.7): when the package lacks the attribute, `from package import name` takes the module
// table's entry for "<package>.<name>", the package's `__name__` giving the first part. 1 with the
// entry, 0 when there is none (nothing pending), negative with an exception to pass on. 2.7 has no
// such fallback: always 0.
int submodule_from_table(PyObject* package, PyObject* name, Ref& value) noexcept {
#if PY_MAJOR_VERSION >= 3
  Ref package_name = get_attr(package, names.dunder_name.get());
  if (!package_name || !PyUnicode_Check(package_name.get())) {
    // The interpreter reports a package without a usable name as the missing name, too.
    PyErr_Clear();
    return 0;
  }
  Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
  if (!full_name) return -1;
  value = Ref::steal(PyImport_GetModule(full_name.get()));
  if (value) return 1;
  return PyErr_Occurred() ? -1 : 0;
#else
  (void)package;
  (void)name;
  (void)value;
  return 0;
#endif
}

}  // namespace

Ref take_name_from_module(PyObject* module, PyObject* name) noexcept {
  Ref value = get_attr(module, name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  if (submodule_from_table(module, name, value) == 0)
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", interp::name_chars(name));
  return value;
}

}  // namespace tarnwick
