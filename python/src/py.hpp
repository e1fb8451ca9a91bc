// Small RAII helpers over the CPython C API: owned references, releasing and
// taking back the interpreter lock, saved exceptions, and the queue of references
// that C++ objects let go of.
//
// Taking the interpreter lock back ends the calling thread by a forced unwind
// when another thread is finalizing the interpreter, and any Python code may
// take it back (a __del__ that sleeps, a codec that prints). An unwind that
// meets a noexcept frame (every C++ destructor, std containers' too) aborts the
// process, so Python code only ever runs beneath frames that let it through:
// the entry points the interpreter calls, the core's calls into plugins and
// callbacks, and deallocation. C++ objects that own Python references (the
// core's factories, plugins, callbacks and errors) never drop them in their
// destructors but queue them, and the queue is drained at those places (a
// subscription's thread, which makes no call into the module, drains it after
// each delivery and as it ends, and drops its callable itself, so that the
// callable goes on that thread whatever other threads drain). Every
// destructor here that touches Python is noexcept(false), and nothing here
// swallows that unwind.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The forced unwind that ends threads at interpreter exit carries no exception
// object, so catching it by reference trips the null-reference check of
// UndefinedBehaviorSanitizer; functions that let it through carry this.
#define MORVEK_LETS_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace _morvek {

// Whether this thread holds the interpreter lock. Unlike PyGILState_Check it
// answers no once the interpreter has torn down its thread states, so a thread
// ended by a forced unwind at exit leaks references instead of touching them.
inline bool holds_gil() noexcept {
  PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  return mine != nullptr && mine == PyThreadState_GetUnchecked();
#else
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

// An owned (strong) reference. Only used with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
  static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept(false) {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // A thread ended by a forced unwind at interpreter exit no longer holds the
  // lock; it leaks rather than touching the object.
  ~Ref() noexcept(false) {
    if (p_ != nullptr && holds_gil()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Owned references held for a while, e.g. the items of a list whose conversion
// may run code that changes the list. A std::vector<Ref> would drop them in
// its noexcept destructor.
class HeldRefs {
 public:
  HeldRefs() = default;
  HeldRefs(const HeldRefs&) = delete;
  HeldRefs& operator=(const HeldRefs&) = delete;
  ~HeldRefs() noexcept(false) {
    if (!holds_gil()) return;
    for (PyObject* p : items_) Py_DECREF(p);
  }

  void reserve(std::size_t n) { items_.reserve(n); }
  // A new reference to `borrowed`, kept until this goes.
  void hold(PyObject* borrowed) {
    items_.push_back(borrowed);
    Py_INCREF(borrowed);
  }
  std::size_t size() const noexcept { return items_.size(); }
  PyObject* const* begin() const noexcept { return items_.data(); }
  PyObject* const* end() const noexcept { return items_.data() + items_.size(); }

 private:
  std::vector<PyObject*> items_;
};

// Queues a reference for the next drain, on whatever thread, with or without
// the interpreter lock: dropping it here could run Python code beneath the
// caller's destructor.
void release(PyObject* obj) noexcept;
namespace detail {
extern std::atomic<bool> g_deferred;  // references are queued
void drain_deferred_now() noexcept(false);
}  // namespace detail
// Drops every queued reference; the interpreter lock must be held, and the
// caller's frames must let a forced unwind through. Every entry point asks as
// it starts and as it returns, so the common answer (nothing queued) is one
// load, inline.
inline void drain_deferred() noexcept(false) {
  if (detail::g_deferred.load(std::memory_order_acquire)) detail::drain_deferred_now();
}

// A reference owned by core-side state (a factory, a plugin object, a callback):
// it may be destroyed on any thread, with or without the interpreter lock, and
// its object is released at the next drain.
class CoreRef {
 public:
  explicit CoreRef(PyObject* borrowed) noexcept : p_(borrowed) { Py_INCREF(p_); }
  CoreRef(const CoreRef&) = delete;
  CoreRef& operator=(const CoreRef&) = delete;
  ~CoreRef() { release(p_); }
  PyObject* get() const noexcept { return p_; }
  // The reference itself, for a caller that holds the lock and drops it where
  // it stands rather than through the queue.
  PyObject* take() noexcept { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_;
};

// Runs `f` with the interpreter lock released, and takes it back after `f`
// returns or throws. `f` must not touch Python objects. When the interpreter
// exits, a thread inside `f` that needs the lock (a codec written in Python)
// is ended by a forced unwind; the lock is then not taken back, since taking
// it at exit would start a second forced unwind during the first, which
// aborts the process.
template <class F>
MORVEK_LETS_FORCED_UNWIND decltype(auto) without_gil(F&& f) {
  PyThreadState* ts = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      PyEval_RestoreThread(ts);
    } else {
      auto result = std::forward<F>(f)();
      PyEval_RestoreThread(ts);
      return result;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyEval_RestoreThread(ts);
    throw;
  }
}

// Registers `hook` (a function without arguments) with atexit: it runs while
// daemon threads still run, before the interpreter is finalized.
int at_exit(PyMethodDef& hook) noexcept;
// Registers with atexit the hook that notes which thread finalizes the
// interpreter (once per process is enough).
int watch_exit() noexcept;
// Whether the interpreter is being finalized by another thread. Such a thread
// must not ask for the lock: once finalizing is done the lock's state is gone,
// and asking for it then crashes instead of ending the thread.
bool exit_began_elsewhere() noexcept;

// Takes the interpreter lock on any thread (also one that already holds it).
// A thread that asks for it while another finalizes the interpreter is ended,
// as the interpreter itself ends threads that ask then.
class GilEnsure {
 public:
  GilEnsure() noexcept(false) : state_(ensure()) { drain_deferred(); }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;
  // Skipped when the lock was never taken back: at interpreter exit the thread is
  // ended by a forced unwind from inside the interpreter, without the lock.
  ~GilEnsure() noexcept(false) {
    if (holds_gil()) PyGILState_Release(state_);
  }

 private:
  static PyGILState_STATE ensure() noexcept(false) {
    if (exit_began_elsewhere()) PyThread_exit_thread();
    return PyGILState_Ensure();
  }

  PyGILState_STATE state_;
};

// The pending exception, taken out of the interpreter and put back later.
class SavedException {
 public:
  static SavedException fetch() noexcept {
    SavedException s;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    s.type_ = Ref::steal(t);
    s.value_ = Ref::steal(v);
    s.tb_ = Ref::steal(tb);
    return s;
  }
  bool empty() const noexcept { return !type_; }
  void restore() noexcept {
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
  }

 private:
  Ref type_, value_, tb_;
};

// The text of str(obj), or the fallback when that fails (the failure is cleared).
std::string str_of(PyObject* obj, std::string_view fallback = {});
// The __name__ of an object's type.
std::string type_name(PyObject* obj);

// Sets a Python exception for a C++ exception that reached an entry point.
void set_from_cxx_exception() noexcept(false);

// The body of every entry point: drains the deferred queue, runs `f` and drains
// it again, turns C++ exceptions into Python ones (std::bad_alloc into
// MemoryError) and lets the forced unwind go on. `fail` is what the entry point
// returns on failure.
template <class R, class F>
MORVEK_LETS_FORCED_UNWIND R guarded(R fail, F&& f) noexcept(false) {
  try {
    drain_deferred();
    R result = std::forward<F>(f)();
    // What the call let go of (a replaced factory, a closed channel's plugins)
    // goes before the caller goes on.
    drain_deferred();
    return result;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_from_cxx_exception();
    return fail;
  }
}

template <class F>
PyObject* entry(F&& f) noexcept(false) {
  return guarded<PyObject*>(nullptr, std::forward<F>(f));
}

}  // namespace _morvek
