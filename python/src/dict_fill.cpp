#include "dict_fill.hpp"

#include <utility>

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

Filler::Filler(PyObject* shape, Py_ssize_t n) noexcept(false) : shape_(shape), dict_(PyDict_Copy(shape)) {
  (void)n;
#ifdef MORVEK_DICT_ENTRIES
  // A copy has its own table, its entries in the template's order.
  if (dict_ != nullptr) {
    if (PyDictKeysObject* keys = str_table(dict_, n)) {
      PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
      slot_ = &entries[0].me_value;
      stride_ = static_cast<std::ptrdiff_t>(sizeof(PyDictUnicodeEntry) / sizeof(PyObject*));
    }
  }
#endif
}

PyObject* Filler::take() noexcept {
  // The collector must see a dict that holds containers, as it would had the
  // values been inserted (the template, holding None only, is not tracked).
  if (containers_ && !PyObject_GC_IsTracked(dict_)) PyObject_GC_Track(dict_);
  return std::exchange(dict_, nullptr);
}

bool Filler::add_slow(PyObject* value) noexcept(false) {
  // The ordinary way: by the template's keys, in order.
  PyObject* key;
  PyObject* unused;
  int rc = -1;
  if (PyDict_Next(shape_, &pos_, &key, &unused)) {
    rc = PyDict_SetItem(dict_, key, value);
  } else {
    PyErr_SetString(PyExc_SystemError, "a dict template has fewer keys than values");
  }
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace _morvek::dict_fill
