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

// A new dict with the keys of `shape` in its order and values[i] as the value of
// the i-th key; `shape` must fit the `n` values. The references to the values are
// stolen, also on failure (null with an exception set).
PyObject* copy_with(PyObject* shape, PyObject* const* values, Py_ssize_t n) noexcept(false);

}  // namespace _morvek::dict_fill
