// Dicts of a known set of keys, made from a template dict: the fields of one
// kind of message, or the records of one kind of structure, come out of a codec
// with the same keys in the same order every time, so a copy of a dict that
// already holds them (every value None) has the right size and a table that
// needs no key to be hashed or probed. The values then go straight into their
// entries, where inserting them one by one would look every key up again.
//
// The direct writes rely on the interpreter's dict layout and are compiled only
// for the interpreter versions whose layout they were written against; anywhere
// else, and for a template they cannot serve, the values are set the ordinary way.
#pragma once

#include "py.hpp"

namespace _morvek::dict_fill {

// Whether `shape` can serve as a template for dicts of exactly `n` values: a
// plain dict of `n` distinct str keys (a repeated key would have collapsed).
bool fits(PyObject* shape, Py_ssize_t n) noexcept;

// A new dict with the keys of `shape` in its order, whose values are then given
// one by one, the i-th key's i-th; `shape` must fit the `n` values. A value
// can be made after the values before it are in place, with no array of them.
class Filler {
 public:
  Filler(PyObject* shape, Py_ssize_t n) noexcept(false);
  ~Filler() noexcept(false) { Py_XDECREF(dict_); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

  // False (with an exception set) when the copy failed.
  explicit operator bool() const noexcept { return dict_ != nullptr; }

  // The next key's value, whose reference is stolen; false (with an exception
  // set) when it could not be set.
  bool add(PyObject* value) noexcept(false) {
    if (slot_ == nullptr) return add_slow(value);
    PyObject* old = *slot_;
    *slot_ = value;
    slot_ += stride_;
    containers_ |= PyType_IS_GC(Py_TYPE(value)) != 0;
    Py_XDECREF(old);
    return true;
  }

  // The dict, once every value is given.
  PyObject* take() noexcept;

 private:
  bool add_slow(PyObject* value) noexcept(false);

  PyObject* shape_;
  PyObject* dict_;
  // The value of the next entry in the copy's table, and the distance from one
  // entry's value to the next; null where the table is not written directly.
  PyObject** slot_ = nullptr;
  std::ptrdiff_t stride_ = 0;
  bool containers_ = false;
  Py_ssize_t pos_ = 0;  // the shape's iteration, for the ordinary way
};

}  // namespace _morvek::dict_fill
