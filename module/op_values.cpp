// Addition of one, truth tests, iteration and printing.
#include "module/module_init.h"
#include "module/operations.h"

namespace tarnwick {
namespace {

// The value of a long integer of at most two digits.
long small_long_value(PyLongObject* value) noexcept {
  const digit* d = value->ob_digit;
  switch (Py_SIZE(value)) {
    case 0: return 0;
    case 1: return static_cast<long>(d[0]);
    case -1: return -static_cast<long>(d[0]);
    case 2: return static_cast<long>((static_cast<unsigned long>(d[1]) << PyLong_SHIFT) | d[0]);
    default: return -static_cast<long>((static_cast<unsigned long>(d[1]) << PyLong_SHIFT) | d[0]);
  }
}

}  // namespace

Ref add_one(PyObject* value) noexcept {
  PyObject* one = state.one.get();
  if (PyInt_CheckExact(value)) {
    long a = PyInt_AS_LONG(value);
    long sum = static_cast<long>(static_cast<unsigned long>(a) + 1);
    if ((sum ^ a) >= 0 || (sum ^ 1) >= 0) return Ref::steal(PyInt_FromLong(sum));
    return Ref::steal(PyLong_Type.tp_as_number->nb_add(value, one));
  }
  if (PyLong_CheckExact(value) && Py_SIZE(value) >= -2 && Py_SIZE(value) <= 2)
    return Ref::steal(PyLong_FromLong(small_long_value(reinterpret_cast<PyLongObject*>(value)) + 1));
  if (PyFloat_CheckExact(value)) return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value) + 1.0));
  return Ref::steal(PyNumber_Add(value, one));
}

int truth_of(PyObject* value) noexcept {
  if (value == Py_True) return 1;
  if (value == Py_False || value == Py_None) return 0;
  return PyObject_IsTrue(value);
}

Iteration Iteration::start(PyObject* iterable) noexcept {
  Iteration walk;
  walk.by_position_ = PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable);
  walk.source_ = walk.by_position_ ? Ref::borrow(iterable) : Ref::steal(PyObject_GetIter(iterable));
  return walk;
}

int Iteration::next(Ref& item) noexcept {
  PyObject* source = source_.get();
  if (by_position_) {
    if (PyList_CheckExact(source)) {
      if (position_ >= PyList_GET_SIZE(source)) return 0;
      item = Ref::borrow(PyList_GET_ITEM(source, position_++));
    } else {
      if (position_ >= PyTuple_GET_SIZE(source)) return 0;
      item = Ref::borrow(PyTuple_GET_ITEM(source, position_++));
    }
    return 1;
  }
  item = Ref::steal(Py_TYPE(source)->tp_iternext(source));
  if (item) return 1;
  if (!PyErr_Occurred()) return 0;
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
  PyErr_Clear();
  return 0;
}

int print_one(PyObject* value) noexcept {
  Ref stream = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  if (!stream) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return -1;
  }
  if (PyFile_SoftSpace(stream.get(), 0) && PyFile_WriteString(" ", stream.get()) < 0) return -1;
  if (PyFile_WriteObject(value, stream.get(), Py_PRINT_RAW) < 0) return -1;
  return PyFile_WriteString("\n", stream.get());
}

}  // namespace tarnwick
