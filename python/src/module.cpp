// Start-up of morvek._morvek: a multi-phase module with one execution slot and
// no per-module state. Nothing else runs at import.
#include "api.hpp"

namespace {

int exec_slot(PyObject* module) { return _morvek::api::module_exec(module); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_morvek", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__morvek() { return PyModuleDef_Init(&module_def); }
