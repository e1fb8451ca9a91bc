#include "dict_fill.hpp"

// The entries of a dict's table, as the interpreter lays them out.
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define MORVEK_DICT_ENTRIES 1
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#include <internal/pycore_dict.h>
#endif

namespace _morvek::dict_fill {
namespace {

void release_all(PyObject* const* values, Py_ssize_t from, Py_ssize_t n) noexcept {
  for (Py_ssize_t i = from; i < n; ++i) Py_DECREF(values[i]);
}

#ifdef MORVEK_DICT_ENTRIES
// The table of `dict` when it holds exactly `n` str keys and no deleted entries.
PyDictKeysObject* str_table(PyObject* dict, Py_ssize_t n) noexcept {
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  if (mp->ma_values != nullptr || mp->ma_used != n) return nullptr;
  PyDictKeysObject* keys = mp->ma_keys;
  return keys->dk_kind == DICT_KEYS_UNICODE && keys->dk_nentries == n ? keys : nullptr;
}
#endif

}  // namespace

bool fits(PyObject* shape, Py_ssize_t n) noexcept {
  if (!PyDict_CheckExact(shape) || PyDict_GET_SIZE(shape) != n) return false;
#ifdef MORVEK_DICT_ENTRIES
  return str_table(shape, n) != nullptr;
#else
  return true;
#endif
}

PyObject* copy_with(PyObject* shape, PyObject* const* values, Py_ssize_t n) noexcept(false) {
  PyObject* dict = PyDict_Copy(shape);
  if (dict == nullptr) {
    release_all(values, 0, n);
    return nullptr;
  }
#ifdef MORVEK_DICT_ENTRIES
  // A copy has its own table, its entries in the template's order.
  if (PyDictKeysObject* keys = str_table(dict, n)) {
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    bool containers = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* old = entries[i].me_value;
      entries[i].me_value = values[i];
      containers |= PyType_IS_GC(Py_TYPE(values[i])) != 0;
      Py_XDECREF(old);
    }
    // The collector must see a dict that holds containers, as it would had the
    // values been inserted (the template, holding None only, is not tracked).
    if (containers && !PyObject_GC_IsTracked(dict)) PyObject_GC_Track(dict);
    return dict;
  }
#endif
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* unused;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const bool more = PyDict_Next(shape, &pos, &key, &unused);
    const int rc = more ? PyDict_SetItem(dict, key, values[i]) : -1;
    if (rc != 0) {
      if (!more) PyErr_SetString(PyExc_SystemError, "a dict template has fewer keys than values");
      release_all(values, i, n);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(values[i]);
  }
  return dict;
}

}  // namespace _morvek::dict_fill
