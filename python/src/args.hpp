// Argument binding like a Python def (positional-or-keyword parameters first,
// then keyword-only ones), without building argument tuples or looking keywords
// up by C string on every call: the hot paths (send, recv, Message) use it.
#pragma once

#include <initializer_list>
#include <vector>

#include "py.hpp"

namespace _morvek {

class Signature {
 public:
  // `names` in order; the first `max_positional` may be given by position and the
  // first `required` must be given.
  Signature(const char* function, std::initializer_list<const char*> names, int max_positional, int required);

  // The vectorcall form (METH_FASTCALL | METH_KEYWORDS). `out` gets one borrowed
  // reference (or null when not given) per parameter.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // The tuple and dict form (tp_new).
  bool bind(PyObject* args, PyObject* kwargs, PyObject** out) const;

  int size() const noexcept { return static_cast<int>(names_.size()); }

 private:
  bool intern() const;
  bool start(PyObject* const* args, Py_ssize_t nargs, PyObject** out) const;
  int index_of(PyObject* key) const;
  bool put(PyObject* key, PyObject* value, PyObject** out) const;
  bool finish(Py_ssize_t nargs, PyObject** out) const;

  const char* function_;
  std::vector<const char*> names_;
  int max_positional_;
  int required_;
  mutable std::vector<PyObject*> interned_;  // made on first use, kept for the process
};

}  // namespace _morvek
