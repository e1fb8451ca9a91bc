// The deferred-release queue and the small helpers of py.hpp.
#include "py.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace _morvek {
namespace {

// References that C++ objects let go of. Never destroyed: core threads may
// still queue into it while the process exits.
struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> items;
};

Deferred& deferred() {
  static Deferred* d = new Deferred;
  return *d;
}

// The thread that runs the atexit hooks, which is the one that then
// finalizes the interpreter.
std::atomic<unsigned long> g_exit_thread{0};

PyObject* on_exit(PyObject*, PyObject*) {
  g_exit_thread.store(PyThread_get_thread_ident(), std::memory_order_release);
  Py_RETURN_NONE;
}

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

PyMethodDef g_on_exit = {"_morvek_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

int at_exit(PyMethodDef& hook) noexcept {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref fn = Ref::steal(PyCFunction_New(&hook, nullptr));
  if (!fn) return -1;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return done ? 0 : -1;
}

int watch_exit() noexcept { return at_exit(g_on_exit); }

bool exit_began_elsewhere() noexcept {
  return finalizing() && g_exit_thread.load(std::memory_order_acquire) != PyThread_get_thread_ident();
}

void release(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  // If the queue cannot grow the object is leaked rather than released unsafely.
  Deferred& d = deferred();
  std::lock_guard<std::mutex> lock(d.mutex);
  try {
    d.items.push_back(obj);
    detail::g_deferred.store(true, std::memory_order_release);
  } catch (const std::bad_alloc&) {
  }
}

namespace detail {

std::atomic<bool> g_deferred{false};

void drain_deferred_now() noexcept(false) {
  Deferred& d = deferred();
  std::vector<PyObject*> items;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    items.swap(d.items);
    g_deferred.store(false, std::memory_order_release);
  }
  // Dropping a reference can run arbitrary code; keep a pending exception intact.
  SavedException saved = SavedException::fetch();
  for (PyObject* obj : items) Py_DECREF(obj);
  if (!saved.empty()) saved.restore();
}

}  // namespace detail

std::string str_of(PyObject* obj, std::string_view fallback) {
  Ref s = Ref::steal(PyObject_Str(obj));
  if (s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (p != nullptr) return std::string(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return std::string(fallback);
}

std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) {
    const char* p = PyUnicode_AsUTF8(name.get());
    if (p != nullptr) return p;
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

MORVEK_LETS_FORCED_UNWIND void set_from_cxx_exception() noexcept(false) {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
  }
}

}  // namespace _morvek
