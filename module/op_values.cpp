// Addition of one, truth tests, iteration and printing.
#include "module/interp.h"
#include "module/operations.h"

namespace tarnwick {

// Supplies the value-level steps of statements: addition, truth tests, iteration and printing. A
// walk begins with start(), which chooses positions or an iterator; next() is then called until it
// returns 0 or a negative status. ok() must hold first, since next() uses the source unchecked.
Ref add_one(const ModuleState& state, PyObject* value) noexcept { return interp::add_one(value, state.one.get()); }

Ref add(PyObject* left, PyObject* right) noexcept { return interp::add(left, right); }

int truth_of(PyObject* value) noexcept {
  // The three common singletons are answered by identity; other values may run Python code and
  // fail.
  if (value == Py_True) return 1;
  if (value == Py_False || value == Py_None) return 0;
  return PyObject_IsTrue(value);
}

Iteration Iteration::start(PyObject* iterable) noexcept {
  Iteration walk;
  // Only exact types qualify: a subclass may define its own __iter__, which reading by position
  // would bypass.
  walk.by_position_ = PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable);
  walk.source_ = walk.by_position_ ? Ref::borrow(iterable) : Ref::steal(PyObject_GetIter(iterable));
  return walk;
}

int Iteration::next(Ref& item) noexcept {
  PyObject* source = source_.get();
  if (by_position_) {
    if (PyList_CheckExact(source)) {
      // Rereading the size ends the walk if the loop body shrank the list, and reaches items it
      // appended.
      if (position_ >= PyList_GET_SIZE(source)) return 0;
      item = Ref::borrow(PyList_GET_ITEM(source, position_++));
    } else {
      if (position_ >= PyTuple_GET_SIZE(source)) return 0;
      item = Ref::borrow(PyTuple_GET_ITEM(source, position_++));
    }
    return 1;
  }
  // A null result with no exception pending is a normal end, just like StopIteration.
  item = Ref::steal(Py_TYPE(source)->tp_iternext(source));
  if (item) return 1;
  // The pending exception's type, tested as PyErr_ExceptionMatches() would test it.
  PyObject* raised = PyErr_Occurred();
  if (!raised) return 0;
  if (!PyErr_GivenExceptionMatches(raised, PyExc_StopIteration)) return -1;
  PyErr_Clear();
  return 0;
}

namespace {

Ref current_stdout() noexcept {
  Ref stream = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  if (!stream) PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
  return stream;
}

}  // namespace

int print_one(PyObject* value) noexcept {
  // As the print statement's two steps, the item and then the newline, each reading sys.stdout afresh.
  Ref stream = current_stdout();
  if (!stream) return -1;
  if (interp::write_soft_space(stream.get()) < 0) return -1;
  if (PyFile_WriteObject(value, stream.get(), Py_PRINT_RAW) < 0) return -1;
  interp::soft_space_after_item(stream.get(), value);
  // Writing the value may have run code that replaced sys.stdout; the first Ref kept the old
  // stream alive meanwhile.
  stream = current_stdout();
  if (!stream) return -1;
  if (PyFile_WriteString("\n", stream.get()) < 0) return -1;
  interp::soft_space_after_newline(stream.get());
  return 0;
}

}  // namespace tarnwick
