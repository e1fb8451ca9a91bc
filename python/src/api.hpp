// The module's classes _Channel, _Subscription, Periodic and Clock, the function
// _open, the module's execution slot and the conversion of seconds arguments.
// Each class family has a file of its own (channel.cpp with _open,
// subscription.cpp with Periodic, clock.cpp); this header holds what they share.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "py.hpp"

#include "channel.hpp"
#include "clock.hpp"
#include "errors.hpp"
#include "result.hpp"
#include "time.hpp"

namespace _morvek::api {

using morvek_core::time::Duration;

// Seconds to whole nanoseconds, a tie going to the even count; ValueError
// "invalid {name}: {seconds}" for negative, NaN, infinite or too large values.
std::optional<Duration> duration(const char* name, double seconds);

// The type objects (borrowed; created once per process), or null with an exception set.
PyTypeObject* channel_type();
PyTypeObject* subscription_type();
PyTypeObject* periodic_type();
PyTypeObject* clock_type();

// The clock of a Clock object, or null when `obj` is no Clock.
const morvek_core::clock::Clock* clock_of(PyObject* obj) noexcept;

// What a long core call made without the interpreter lock (a paced send,
// every's first send, a clock advance) asks between its waits: it takes the
// lock briefly and runs the signal handlers, so Ctrl-C ends the call and the
// handler's exception is what the call then raises.
const morvek_core::clock::Interrupt& signal_interrupt();

// Fills a new module: __version__, Error, the classes and the functions, in order.
int module_exec(PyObject* module) noexcept(false);

// _open(url, codec=..., *, clock=None, **options) and its docstring.
PyObject* open_fn(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char kOpenDoc[];

// A subscription from Python, made with the lock held: the core callback that
// calls `callable` (taking the interpreter lock for each item), and what its
// thread runs as it ends, which drops the callable there, with the lock, and
// then what the channel let go of.
struct SubscriptionParts {
  morvek_core::channel::SubscriptionCallback callback;
  morvek_core::channel::SubscriptionEnd ended;
};
SubscriptionParts subscription_parts(PyObject* callable);

// ---------------------------------------------------------------- shared by the classes

// Objects hold their core part in an optional so that it can be made after
// tp_alloc and destroyed (with the interpreter lock released if it waits) before tp_free.
template <class T>
struct Holder {
  PyObject_HEAD
  std::optional<T> core;
};

template <class T>
T& core_of(PyObject* self) {
  return *reinterpret_cast<Holder<T>*>(self)->core;
}

// A new object whose core part is still empty.
template <class T>
PyObject* alloc_object(PyTypeObject* type) {
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Holder<T>*>(self)->core) std::optional<T>();
  return self;
}

template <class T>
PyObject* make_object(PyTypeObject* type, T value) {
  PyObject* self = alloc_object<T>(type);
  if (self != nullptr) reinterpret_cast<Holder<T>*>(self)->core.emplace(std::move(value));
  return self;
}

// Subscriptions and senders get their object before they start, so that a
// failed allocation never has to stop a thread with the interpreter lock held.
template <class T>
PyObject* fill(PyObject* self, morvek_core::Result<T> started) {
  Ref owned = Ref::steal(self);
  if (!started.ok()) return errors::raise(std::move(started).error());
  reinterpret_cast<Holder<T>*>(self)->core.emplace(std::move(started).value());
  return owned.release();
}

// Destroys the core part; `wait` releases the interpreter lock around it since
// stopping joins a thread that may need the lock (and the last handle of a
// channel finishes a log whose reader may need it). The Python objects the
// core let go of meanwhile are released before the call returns.
template <class T>
MORVEK_LETS_FORCED_UNWIND void destroy(PyObject* self, bool wait) {
  PyTypeObject* type = Py_TYPE(self);
  auto* h = reinterpret_cast<Holder<T>*>(self);
  try {
    drain_deferred();
    if (wait && h->core) without_gil([&] { h->core.reset(); });
    h->core.~optional<T>();
    drain_deferred();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Nothing here may fail a deallocation; the core part is gone either way.
    PyErr_Clear();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* type_once(PyTypeObject*& slot, PyType_Spec& spec);

// A seconds argument: anything the interpreter converts to a float.
bool seconds_arg(PyObject* obj, double& out);

inline bool is_none(PyObject* obj) { return obj == nullptr || obj == Py_None; }

PyObject* text_to_py(const std::string& s);

// __enter__ of the classes that are their own context.
PyObject* enter(PyObject* self, PyObject*);

}  // namespace _morvek::api
