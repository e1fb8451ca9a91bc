#include "api.hpp"

#include <cmath>
#include <string>

#include "convert.hpp"
#include "errors.hpp"
#include "numeric.hpp"
#include "plugins.hpp"
#include "text.hpp"

namespace _morvek::api {
namespace {

using morvek_core::numeric::u128;

// ================================================================ module

PyMethodDef kFunctions[] = {
    {"_open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_fn)), METH_VARARGS | METH_KEYWORDS,
     kOpenDoc},
    {"register_transport", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plugins::register_transport)),
     METH_VARARGS | METH_KEYWORDS, plugins::kRegisterTransportDoc},
    {"register_codec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plugins::register_codec)),
     METH_VARARGS | METH_KEYWORDS, plugins::kRegisterCodecDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Before the interpreter exits, the log endings that closes on subscription
// threads handed over to sends in progress (maybe a daemon thread's, which
// the exit would end) are written. The wait lets go of the lock, since the
// file's reader may be a subscription of this process, and Ctrl-C ends it.
PyObject* finish_handed_over(PyObject*, PyObject*) {
  return entry([&]() -> PyObject* {
    const morvek_core::clock::Interrupt& interrupt = signal_interrupt();
    auto st = without_gil([&] { return morvek_core::channel::finish_handed_over(interrupt); });
    if (!st.ok()) {
      if (!PyErr_Occurred()) errors::raise(std::move(st).error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_finish_handed_over = {"_morvek_finish_handed_over", finish_handed_over, METH_NOARGS, nullptr};

// The exit hooks, once per process however often the module is loaded.
int watch_the_exit() {
  static bool registered = false;
  if (registered) return 0;
  if (watch_exit() < 0 || at_exit(g_finish_handed_over) < 0) return -1;
  registered = true;
  return 0;
}

int add(PyObject* module, const char* name, PyObject* obj) {
  if (obj == nullptr) return -1;
  return PyModule_AddObjectRef(module, name, obj);
}

}  // namespace

std::optional<Duration> duration(const char* name, double seconds) {
  // Exact: seconds = m * 2^e with an integral m, so nanoseconds = m * 1e9 * 2^e,
  // rounded to the nearest integer with a tie going to the even count.
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds >= 18446744073709551616.0) {
    std::string shown = morvek_core::text::plain(seconds);
    PyErr_Format(PyExc_ValueError, "invalid %s: %s", name, shown.c_str());
    return std::nullopt;
  }
  if (seconds == 0) return Duration::zero();
  int exp = 0;
  double frac = std::frexp(seconds, &exp);  // seconds = frac * 2^exp, frac in [0.5, 1)
  auto mantissa = static_cast<u128>(std::ldexp(frac, 53));
  int shift = exp - 53;  // seconds = mantissa * 2^shift
  u128 ns;
  if (shift >= 0) {
    ns = (mantissa << shift) * 1'000'000'000u;
  } else {
    u128 num = mantissa * 1'000'000'000u;  // < 2^83
    int s = -shift;
    if (s >= 100) return Duration::zero();
    u128 q = num >> s;
    u128 r = num & ((u128{1} << s) - 1);
    u128 half = u128{1} << (s - 1);
    if (r > half || (r == half && (q & 1) != 0)) ++q;
    ns = q;
  }
  return Duration::from_nanos(ns);
}

PyObject* type_once(PyTypeObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return reinterpret_cast<PyObject*>(slot);
}

bool seconds_arg(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

PyObject* text_to_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

const morvek_core::clock::Interrupt& signal_interrupt() {
  static const morvek_core::clock::Interrupt interrupt = [] {
    // No handler runs once the interpreter exits; asking for the lock then
    // would end this thread in the middle of the core's wait.
    if (exit_began_elsewhere()) return false;
    GilEnsure gil;
    return PyErr_CheckSignals() < 0;
  };
  return interrupt;
}

int module_exec(PyObject* module) noexcept(false) {
  return guarded<int>(-1, [&]() -> int {
    if (watch_the_exit() < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", "0.12.0") < 0) return -1;
    if (add(module, "Error", errors::error_type()) < 0) return -1;
    if (add(module, "Message", reinterpret_cast<PyObject*>(convert::message_type())) < 0) return -1;
    if (add(module, "_Channel", reinterpret_cast<PyObject*>(channel_type())) < 0) return -1;
    if (add(module, "_Subscription", reinterpret_cast<PyObject*>(subscription_type())) < 0) return -1;
    if (add(module, "Periodic", reinterpret_cast<PyObject*>(periodic_type())) < 0) return -1;
    if (add(module, "Clock", reinterpret_cast<PyObject*>(clock_type())) < 0) return -1;
    return PyModule_AddFunctions(module, kFunctions);
  });
}

}  // namespace _morvek::api
