/*
 * Binds a call's arguments into a fixed array of slots, one per declared name, holding borrowed
 * references. Both bind forms first run start, which interns the names once per Signature, nulls
 * every slot and copies the positional arguments in order. Each keyword then goes through put,
 * which finds its slot with index_of and refuses unknown, non-string or repeated names. finish
 * runs last and checks that every required slot is filled.
 */
#include "args.hpp"

namespace _morvek {

Signature::Signature(const char* function, std::initializer_list<const char*> names, int max_positional,
                     int required)
    : function_(function), names_(names), max_positional_(max_positional), required_(required) {}

bool Signature::intern() const {
  // On a failed intern the strings made so far are released and interned_ stays empty, so the next
  // call tries again.
  if (!interned_.empty()) return true;
  std::vector<PyObject*> made;
  for (const char* n : names_) {
    PyObject* s = PyUnicode_InternFromString(n);
    if (s == nullptr) {
      for (PyObject* m : made) Py_DECREF(m);
      return false;
    }
    made.push_back(s);
  }
  interned_ = std::move(made);
  return true;
}

int Signature::index_of(PyObject* key) const {
  // The pointer loop matches the common case of keywords that are already interned strings; the
  // text loop catches equal strings that are not interned. A non-string key gives -1, which put
  // reports as "keywords must be strings".
  for (std::size_t i = 0; i < interned_.size(); ++i)
    if (interned_[i] == key) return static_cast<int>(i);
  if (!PyUnicode_Check(key)) return -1;
  for (std::size_t i = 0; i < interned_.size(); ++i)
    if (PyUnicode_Compare(interned_[i], key) == 0) return static_cast<int>(i);
  return -1;
}

bool Signature::put(PyObject* key, PyObject* value, PyObject** out) const {
  int i = index_of(key);
  if (i < 0) {
    if (PyUnicode_Check(key))
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_, key);
    else
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function_);
    return false;
  }
  // A filled slot means the name was already given, e.g. send(m, message=m).
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_, names_[i]);
    return false;
  }
  out[i] = value;
  return true;
}

bool Signature::finish(Py_ssize_t nargs, PyObject** out) const {
  (void)nargs;
  for (int i = 0; i < required_; ++i) {
    if (out[i] == nullptr) {
      // Required parameters are the first required_ names; the position shown is 1-based.
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function_, names_[i], i + 1);
      return false;
    }
  }
  return true;
}

bool Signature::start(PyObject* const* args, Py_ssize_t nargs, PyObject** out) const {
  if (!intern()) return false;
  for (std::size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
  if (nargs > max_positional_) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)", function_,
                 max_positional_, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  if (!start(args, nargs, out)) return false;
  if (kwnames != nullptr) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    // In the vectorcall form the keyword values follow the positional ones in args, hence
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < nk; ++k)
      if (!put(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
  }
  return finish(nargs, out);
}

bool Signature::bind(PyObject* args, PyObject* kwargs, PyObject** out) const {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!start(&PyTuple_GET_ITEM(args, 0), nargs, out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!put(key, value, out)) return false;
  }
  return finish(nargs, out);
}

}  // namespace _morvek
