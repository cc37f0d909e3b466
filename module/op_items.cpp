// Item access, length and two-name unpacking.
#include "module/interp.h"
#include "module/operations.h"

namespace tarnwick {
namespace {

// A list or tuple element read directly, or null when `object` is neither or `index` is out of range.
PyObject* direct_item(PyObject* object, Py_ssize_t index) noexcept {
  if (PyList_CheckExact(object) && index >= 0 && index < PyList_GET_SIZE(object))
    return PyList_GET_ITEM(object, index);
  if (PyTuple_CheckExact(object) && index >= 0 && index < PyTuple_GET_SIZE(object))
    return PyTuple_GET_ITEM(object, index);
  return nullptr;
}

// The sequence item hook with an index object, as the interpreter's subscript would call it.
Ref sequence_item(PyObject* object, PyObject* index) noexcept {
  Ref number = Ref::steal(PyNumber_Index(index));
  if (!number) return number;
  Py_ssize_t i = interp::int_value(number.get());
  if (i == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Ref();
    PyErr_Clear();
    PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer", Py_TYPE(index)->tp_name);
    return Ref();
  }
  PySequenceMethods* seq = Py_TYPE(object)->tp_as_sequence;
  if (i < 0 && seq->sq_length) {
    Py_ssize_t length = seq->sq_length(object);
    if (length >= 0) {
      i += length;
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
    } else {
      return Ref();
    }
  }
  return Ref::steal(seq->sq_item(object, i));
}

// Raises the unpacking error for `count` items, fewer than two.
void raise_too_few(Py_ssize_t count) noexcept {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
}

void raise_too_many() noexcept {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
}

// True when the iterator ended cleanly (StopIteration cleared, or nothing raised).
bool ended_cleanly() noexcept {
  if (!PyErr_Occurred()) return true;
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
  PyErr_Clear();
  return true;
}

// Takes exactly two items from an iterator.
int take_two_from_iterator(PyObject* value, Ref& first, Ref& second) noexcept {
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) return -1;
  iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
  first = Ref::steal(next(iterator.get()));
  if (first) second = Ref::steal(next(iterator.get()));
  if (!second) {
    if (ended_cleanly()) raise_too_few(first ? 1 : 0);
    return -1;
  }
  Ref extra = Ref::steal(next(iterator.get()));
  if (extra) {
    extra.reset();
    raise_too_many();
    return -1;
  }
  return ended_cleanly() ? 0 : -1;
}

// Takes exactly two items from a list or tuple.
int take_two_from_sequence(PyObject* value, Ref& first, Ref& second) noexcept {
  Py_ssize_t size = Py_SIZE(value);
  if (size != 2) {
    if (size > 2) raise_too_many(); else raise_too_few(size);
    return -1;
  }
  PyObject** items = PyList_CheckExact(value) ? &PyList_GET_ITEM(value, 0) : &PyTuple_GET_ITEM(value, 0);
  first = Ref::borrow(items[0]);
  second = Ref::borrow(items[1]);
  return 0;
}

}  // namespace

Ref item_at_constant(PyObject* object, Py_ssize_t index) noexcept {
  if (PyObject* item = direct_item(object, index)) return Ref::borrow(item);
  PySequenceMethods* seq = Py_TYPE(object)->tp_as_sequence;
  if (seq && seq->sq_item) return Ref::steal(seq->sq_item(object, index));
  Ref key = interp::new_int(index);
  if (!key) return key;
  return Ref::steal(PyObject_GetItem(object, key.get()));
}

Ref item_at_object(PyObject* object, PyObject* index) noexcept {
  // A plain integer index into a list or tuple gives what the subscript would give.
  Py_ssize_t value;
  if (interp::exact_int_value(index, value)) {
    if (PyObject* item = direct_item(object, value)) return Ref::borrow(item);
  }
  PyMappingMethods* mapping = Py_TYPE(object)->tp_as_mapping;
  if (mapping && mapping->mp_subscript) return Ref::steal(mapping->mp_subscript(object, index));
  PySequenceMethods* seq = Py_TYPE(object)->tp_as_sequence;
  if (seq && seq->sq_item) return sequence_item(object, index);
  Ref result;
  int found = interp::class_item(object, index, result);
  if (found != 0) return result;
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(object)->tp_name);
  return Ref();
}

Ref length_of(PyObject* object) noexcept {
  Py_ssize_t size = PyObject_Size(object);
  if (size == -1) return Ref();
  return interp::new_int(size);
}

int unpack_two(const ModuleState& state, PyObject* value, PyObject* first_name, PyObject* second_name) noexcept {
  Ref first, second;
  bool sequence = PyTuple_CheckExact(value) || PyList_CheckExact(value);
  int status = sequence ? take_two_from_sequence(value, first, second) : take_two_from_iterator(value, first, second);
  if (status < 0) return status;
  if (bind_global(state, first_name, first.get()) < 0) return -1;
  return bind_global(state, second_name, second.get());
}

}  // namespace tarnwick
