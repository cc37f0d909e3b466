// Name reads and binds, attribute access and imports.
#include "module/interp.h"
#include "module/module_init.h"
#include "module/operations.h"

namespace tarnwick {

Ref read_global(PyObject* name) noexcept {
  // A miss in the namespace raises nothing; the built-in module is asked next. An error raised by the
  // lookup itself fails the read (on 3.x; 2.7's lookup reports none).
  if (PyObject* found = interp::lookup_name(state.ns.get(), name)) return Ref::borrow(found);
  if (PyErr_Occurred()) return Ref();
  Ref value = interp::get_attr(state.builtins.get(), name);
  if (!value) raise_undefined_name(name);
  return value;
}

void raise_undefined_name(PyObject* name) noexcept {
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", interp::name_chars(name));
}

int bind_global(PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(state.ns.get(), name, value);
}

Ref read_dotted(PyObject* first, std::initializer_list<PyObject*> attrs) noexcept {
  Ref value = read_global(first);
  for (PyObject* attr : attrs) {
    if (!value) break;
    value = get_attr(value.get(), attr);
  }
  return value;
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

Ref take_name_from_module(PyObject* module, PyObject* name) noexcept {
  Ref value = get_attr(module, name);
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError))
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", interp::name_chars(name));
  return value;
}

}  // namespace tarnwick
