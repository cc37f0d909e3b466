// Reference handles: `Ref` owns one reference for a scope, `Held` one for the life of a module state.
// A raw `PyObject*` in this code is always borrowed.
//
//   Ref value = Ref::steal(PyObject_GetAttr(object, name));   // a new reference: owned from here
//   if (!value) return -1;                                     // empty: the call failed
//   Ref same = Ref::borrow(PyTuple_GET_ITEM(tuple, 0));        // a borrowed one, now owned too
//   PyList_SET_ITEM(list, 0, value.release());                 // handed to a call that steals it
//   state.range.set(std::move(same));                          // kept by the module's state
#pragma once

#include <utility>

#include "module/python.h"

namespace tarnwick {

// Owns one reference (or nothing). Made only by steal() or borrow(); move-only.
class Ref {
 public:
  constexpr Ref() noexcept : p_(nullptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (which may be null after a failed call).
  [[nodiscard]] static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference to a borrowed pointer.
  [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to a call that steals it.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  // Stores the new value first and releases the old one last.
  void reset(Ref value = Ref()) noexcept { *this = std::move(value); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// A slot of the module's state that owns its reference until it is cleared. It has no destructor on
// purpose: the state releases its slots while the interpreter is still there (module/state.h), and a
// destructor run later, by the interpreter's free of the state's memory or at process exit, would find
// the interpreter gone.
class Held {
 public:
  constexpr Held() noexcept : p_(nullptr) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  PyObject* get() const noexcept { return p_; }
  // Stores the new value first and releases the old one last.
  void set(Ref value) noexcept {
    PyObject* old = p_;
    p_ = value.release();
    Py_XDECREF(old);
  }
  void clear() noexcept { set(Ref()); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_;
};

}  // namespace tarnwick
