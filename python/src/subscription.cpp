// _Subscription and Periodic: the Python objects of a channel's background
// receiver and periodic sender, and the callback through which a subscription
// calls Python.
#include "api.hpp"

#include <memory>
#include <string>
#include <utility>

#include "channel.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "text.hpp"

namespace _morvek::api {
namespace {

using morvek_core::channel::Periodic;
using morvek_core::channel::Subscription;
using morvek_core::channel::SubscriptionItem;

PyTypeObject* g_subscription = nullptr;
PyTypeObject* g_periodic = nullptr;

// ================================================================ _Subscription

// The core callback of a subscription from Python: owns the callable, takes the
// interpreter lock for each item.
struct SubscriptionCallback {
  std::shared_ptr<CoreRef> callable;

  MORVEK_LETS_FORCED_UNWIND bool operator()(SubscriptionItem item) const {
    GilEnsure gil;
    bool go_on = false;
    try {
      go_on = deliver(std::move(item));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_from_cxx_exception();
      PyErr_WriteUnraisable(callable->get());
    }
    // What the delivery let go of (a receive error's exception, with its
    // traceback and frames) goes before the lock does: this thread makes no
    // call into the module that would drain it later.
    drain_deferred();
    return go_on;
  }

  // Consumes `item`: whatever it held is let go of when this returns.
  bool deliver(SubscriptionItem item) const {
    Ref arg;
    if (item.ok()) {
      arg = Ref::steal(convert::message_to_py(std::move(item).value()));
    } else if (item.error().kind() == morvek_core::error::Kind::Closed) {
      arg = Ref::borrow(Py_None);
    } else {
      arg = Ref::steal(errors::to_py(std::move(item).error()));
    }
    if (!arg) {
      // The argument is the instance of whatever failed while making it.
      PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      if (v != nullptr && tb != nullptr) PyException_SetTraceback(v, tb);
      Py_XDECREF(t);
      Py_XDECREF(tb);
      arg = Ref::steal(v != nullptr ? v : Py_NewRef(Py_None));
    }
    Ref result = Ref::steal(PyObject_CallOneArg(callable->get(), arg.get()));
    if (!result) {
      PyErr_WriteUnraisable(callable->get());
      return false;
    }
    int truth = PyObject_IsTrue(result.get());
    if (truth < 0) {
      PyErr_Clear();
      return false;
    }
    return truth != 0;
  }
};

// As the subscription's thread ends: the callable, whose last holder is this
// thread, is dropped here with the lock held, so that its finalizer and
// whatever it alone held (a log, finished as it goes) are done before the
// subscription reads as ended, whatever other threads drain meanwhile. Then
// what the channel's last handle let go of. A thread that the interpreter's
// exit ends meanwhile just ends, and the callable goes to the queue.
MORVEK_LETS_FORCED_UNWIND void subscription_ended(CoreRef& callable) {
  GilEnsure gil;  // drains as it takes the lock
  { Ref dropped = Ref::steal(callable.take()); }
  drain_deferred();
}

PyObject* subscription_stop(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    Subscription& s = core_of<Subscription>(self);
    without_gil([&] { s.stop(); });
    Py_RETURN_NONE;
  });
}

PyObject* subscription_running(PyObject* self, void*) {
  return PyBool_FromLong(core_of<Subscription>(self).is_running());
}

void subscription_dealloc(PyObject* self) { destroy<Subscription>(self, true); }

PyMethodDef kSubscriptionMethods[] = {
    {"stop", subscription_stop, METH_NOARGS,
     "stop($self)\n--\n\nStop delivering and wait for the receive thread (idempotent)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSubscriptionGetSet[] = {
    {"running", subscription_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSubscriptionSlots[] = {
    {Py_tp_doc, const_cast<char*>("A running `_Channel.subscribe`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(subscription_dealloc)},
    {Py_tp_methods, kSubscriptionMethods},
    {Py_tp_getset, kSubscriptionGetSet},
    {0, nullptr},
};

PyType_Spec kSubscriptionSpec = {"morvek._morvek._Subscription", sizeof(Holder<Subscription>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 kSubscriptionSlots};

// ================================================================ Periodic

Periodic& per(PyObject* self) { return core_of<Periodic>(self); }

PyObject* periodic_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"message", "fields", nullptr};
    PyObject *message = nullptr, *fields = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:update", const_cast<char**>(kw), &message, &fields))
      return nullptr;
    auto msg = convert::message_arg(message, fields);
    if (!msg) return nullptr;
    Periodic& p = per(self);
    without_gil([&] { p.update(std::move(*msg)); });
    Py_RETURN_NONE;
  });
}

PyObject* periodic_stop(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    Periodic& p = per(self);
    without_gil([&] { p.stop(); });
    Py_RETURN_NONE;
  });
}

PyObject* periodic_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"_t", "_e", "_tb", nullptr};
    PyObject *t = nullptr, *e = nullptr, *tb = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kw), &t, &e, &tb))
      return nullptr;
    Periodic& p = per(self);
    without_gil([&] { p.stop(); });
    Py_RETURN_FALSE;
  });
}

PyObject* periodic_get_period(PyObject* self, void*) { return PyFloat_FromDouble(per(self).period().as_secs_f64()); }

int periodic_set_period(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "cannot delete the period");
      return -1;
    }
    double secs = 0;
    if (!seconds_arg(value, secs)) return -1;
    auto d = duration("period", secs);
    if (!d) return -1;
    auto st = per(self).set_period(*d);
    if (!st.ok()) return errors::raise_int(std::move(st).error());
    return 0;
  });
}

PyObject* periodic_sent_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(per(self).sent_count());
}

PyObject* periodic_last_error(PyObject* self, void*) {
  return entry([&]() -> PyObject* {
    auto e = per(self).last_error();
    if (!e) Py_RETURN_NONE;
    return text_to_py(*e);
  });
}

PyObject* periodic_running(PyObject* self, void*) { return PyBool_FromLong(per(self).is_running()); }

PyObject* periodic_repr(PyObject* self) {
  return entry([&]() -> PyObject* {
    Periodic& p = per(self);
    std::string out = "Periodic(period=";
    morvek_core::text::append_plain(out, p.period().as_secs_f64());
    out += ", sent_count=" + std::to_string(p.sent_count());
    out += p.is_running() ? ", running=True)" : ", running=False)";
    return text_to_py(out);
  });
}

void periodic_dealloc(PyObject* self) { destroy<Periodic>(self, true); }

PyMethodDef kPeriodicMethods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(periodic_update)),
     METH_VARARGS | METH_KEYWORDS,
     "update($self, message, fields=None)\n--\n\nSend this message instead from the next period on."},
    {"stop", periodic_stop, METH_NOARGS,
     "stop($self)\n--\n\nStop sending and wait for the sender thread (idempotent)."},
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(periodic_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _t, _e, _tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPeriodicGetSet[] = {
    {"period", periodic_get_period, periodic_set_period, "Period in seconds.", nullptr},
    {"sent_count", periodic_sent_count, nullptr, nullptr, nullptr},
    {"last_error", periodic_last_error, nullptr, "The last send error (sending continues after one).", nullptr},
    {"running", periodic_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPeriodicSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("A message sent periodically by `Channel.every`.\n\nNo method holds a lock across a "
                       "GIL-dependent wait: the sender thread may\nneed the GIL (a Python codec or transport) "
                       "while `stop()` joins it.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(periodic_dealloc)},
    {Py_tp_methods, kPeriodicMethods},
    {Py_tp_getset, kPeriodicGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(periodic_repr)},
    {0, nullptr},
};

PyType_Spec kPeriodicSpec = {"morvek.Periodic", sizeof(Holder<Periodic>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             kPeriodicSlots};

}  // namespace

SubscriptionParts subscription_parts(PyObject* callable) {
  auto held = std::make_shared<CoreRef>(callable);
  return {morvek_core::channel::SubscriptionCallback{SubscriptionCallback{held}},
          [held] { subscription_ended(*held); }};
}

PyTypeObject* subscription_type() {
  return reinterpret_cast<PyTypeObject*>(type_once(g_subscription, kSubscriptionSpec));
}
PyTypeObject* periodic_type() { return reinterpret_cast<PyTypeObject*>(type_once(g_periodic, kPeriodicSpec)); }

}  // namespace _morvek::api
