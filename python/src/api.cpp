#include "api.hpp"

#include "args.hpp"

#include <chrono>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "channel.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "plugins.hpp"
#include "text.hpp"
#include "value.hpp"

namespace _morvek::api {
namespace {

using morvek_core::Error;
using morvek_core::channel::Channel;
using morvek_core::channel::Periodic;
using morvek_core::channel::Subscription;
using morvek_core::channel::SubscriptionItem;
using morvek_core::clock::Clock;
using CoreMessage = morvek_core::message::Message;
using morvek_core::numeric::u128;
using morvek_core::time::MonoClock;

constexpr Duration kRecvSlice = Duration::from_millis(50);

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
// stopping joins a thread that may need the lock.
template <class T>
MORVEK_LETS_FORCED_UNWIND void destroy(PyObject* self, bool wait) {
  PyTypeObject* type = Py_TYPE(self);
  auto* h = reinterpret_cast<Holder<T>*>(self);
  try {
    drain_deferred();
    if (wait && h->core) {
      without_gil([&] { h->core.reset(); });
    }
    h->core.~optional<T>();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Nothing here may fail a deallocation; the core part is gone either way.
    PyErr_Clear();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* type_once(PyTypeObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return reinterpret_cast<PyObject*>(slot);
}

// A seconds argument: anything the interpreter converts to a float.
bool seconds_arg(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

bool is_none(PyObject* obj) { return obj == nullptr || obj == Py_None; }

PyObject* text_to_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// ================================================================ _Channel

struct ChannelCore {
  std::string url;
  std::string codec;
  Channel channel;
};

PyTypeObject* g_channel = nullptr;
PyTypeObject* g_subscription = nullptr;
PyTypeObject* g_periodic = nullptr;
PyTypeObject* g_clock = nullptr;

Channel& chan(PyObject* self) { return core_of<ChannelCore>(self).channel; }

// One receive with the lock released around each slice of at most 50 ms and a
// signal check between slices. Returns the message, or null with an exception
// set, or null without one when the deadline passed (`*timed_out`) or the
// channel closed while `stop_on_closed` (iteration).
PyObject* receive(PyObject* self, std::optional<Duration> timeout, bool stop_on_closed) {
  const Channel& channel = chan(self);
  // The message is received straight into the object that is handed out; one
  // object serves every slice of the wait.
  Ref msg = Ref::steal(convert::new_message());
  if (!msg) return nullptr;
  CoreMessage& target = convert::message_slot(msg.get());
  // Without a timeout the slices need no clock; a zero timeout is one receive.
  const bool timed = timeout && !timeout->is_zero();
  const morvek_core::time::Deadline deadline =
      timed ? morvek_core::time::Deadline::after(*timeout) : morvek_core::time::Deadline::never();
  Duration slice = timeout ? timeout->min(kRecvSlice) : kRecvSlice;
  while (true) {
    auto got = without_gil([&] { return channel.recv_into(target, slice); });
    if (!got.ok()) {
      if (stop_on_closed && got.error().kind() == morvek_core::error::Kind::Closed) return nullptr;
      return errors::raise(std::move(got).error());
    }
    if (*got) return msg.release();
    if (timeout && (!timed || deadline.passed())) Py_RETURN_NONE;
    if (PyErr_CheckSignals() < 0) return nullptr;
    if (timed) slice = deadline.slice(kRecvSlice);
  }
}

PyObject* channel_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static const Signature sig("send", {"message", "fields"}, 2, 1);
    PyObject* a[2];
    if (!sig.bind(args, nargs, kwnames, a)) return nullptr;
    const Channel& channel = chan(self);
    morvek_core::Status st;
    // A Message is immutable and kept alive by the caller for the whole call, so
    // the core reads it in place instead of a copy.
    if (const convert::CoreMessage* direct = is_none(a[1]) ? convert::message_of(a[0]) : nullptr) {
      st = without_gil([&] { return channel.send(*direct); });
    } else {
      auto msg = convert::message_arg(a[0], a[1]);
      if (!msg) return nullptr;
      st = without_gil([&] { return channel.send(*msg); });
    }
    if (!st.ok()) return errors::raise(std::move(st).error());
    Py_RETURN_NONE;
  });
}

PyObject* channel_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static const Signature sig("recv", {"timeout"}, 1, 0);
    PyObject* timeout = nullptr;
    if (!sig.bind(args, nargs, kwnames, &timeout)) return nullptr;
    if (is_none(timeout)) return receive(self, std::nullopt, false);
    double secs = 0;
    if (!seconds_arg(timeout, secs)) return nullptr;
    if (std::isnan(secs) || secs < 0) secs = 0;
    auto d = duration("timeout", secs);
    if (!d) return nullptr;
    return receive(self, *d, false);
  });
}

PyObject* channel_next(PyObject* self) {
  return entry([&] { return receive(self, std::nullopt, true); });
}

PyObject* channel_every(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"period", "message", "fields", "duration", nullptr};
    PyObject *o_period = nullptr, *message = nullptr, *fields = nullptr, *o_duration = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$O:every", const_cast<char**>(kw), &o_period, &message,
                                     &fields, &o_duration))
      return nullptr;
    std::optional<double> period_secs, duration_secs;
    double v = 0;
    if (!is_none(o_period)) {
      if (!seconds_arg(o_period, v)) return nullptr;
      period_secs = v;
    }
    if (!is_none(o_duration)) {
      if (!seconds_arg(o_duration, v)) return nullptr;
      duration_secs = v;
    }
    auto msg = convert::message_arg(message, fields);
    if (!msg) return nullptr;
    std::optional<Duration> period, dur;
    if (period_secs) {
      period = duration("period", *period_secs);
      if (!period) return nullptr;
    }
    if (duration_secs) {
      dur = duration("duration", *duration_secs);
      if (!dur) return nullptr;
    }
    PyObject* obj = alloc_object<Periodic>(periodic_type());
    if (obj == nullptr) return nullptr;
    const Channel& channel = chan(self);
    return fill(obj, without_gil([&] { return channel.every(period, std::move(*msg), dur); }));
  });
}

// The core callback of a subscription from Python: owns the callable, takes the
// interpreter lock for each item.
struct SubscriptionCallback {
  std::shared_ptr<CoreRef> callable;

  MORVEK_LETS_FORCED_UNWIND bool operator()(SubscriptionItem item) const {
    GilEnsure gil;
    try {
      return deliver(std::move(item));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_from_cxx_exception();
      PyErr_WriteUnraisable(callable->get());
      return false;
    }
  }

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

PyObject* channel_subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:subscribe", const_cast<char**>(kw), &callback))
      return nullptr;
    PyObject* obj = alloc_object<Subscription>(subscription_type());
    if (obj == nullptr) return nullptr;
    morvek_core::channel::SubscriptionCallback cb{SubscriptionCallback{std::make_shared<CoreRef>(callback)}};
    const Channel& channel = chan(self);
    return fill(obj, without_gil([&] { return channel.subscribe(std::move(cb)); }));
  });
}

PyObject* channel_close(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    chan(self).close();
    Py_RETURN_NONE;
  });
}

PyObject* channel_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* channel_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"_t", "_e", "_tb", nullptr};
    PyObject *t = nullptr, *e = nullptr, *tb = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kw), &t, &e, &tb))
      return nullptr;
    chan(self).close();
    Py_RETURN_FALSE;
  });
}

PyObject* channel_closed(PyObject* self, void*) { return PyBool_FromLong(chan(self).closed()); }

PyObject* channel_repr(PyObject* self) {
  return entry([&]() -> PyObject* {
    const ChannelCore& c = core_of<ChannelCore>(self);
    std::string out = "Channel(";
    morvek_core::text::append_quoted(out, c.url);
    out += ", ";
    morvek_core::text::append_quoted(out, c.codec);
    if (c.channel.closed()) out += ", closed";
    out += ')';
    return text_to_py(out);
  });
}

void channel_dealloc(PyObject* self) { destroy<ChannelCore>(self, false); }

PyMethodDef kChannelMethods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_send)), METH_FASTCALL | METH_KEYWORDS,
     "send($self, message, fields=None)\n--\n\nSend a message: a `Message`, or a name and its fields."},
    {"recv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_recv)), METH_FASTCALL | METH_KEYWORDS,
     "recv($self, timeout=None)\n--\n\nThe next message; None once `timeout` seconds pass (None waits\nforever; "
     "Ctrl-C interrupts)."},
    {"every", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_every)), METH_VARARGS | METH_KEYWORDS,
     "every($self, period, message, fields=None, *, duration=None)\n--\n\nSend a message every `period` seconds "
     "from a background thread, for\n`duration` seconds or until stopped. `period=None` uses the message's\ncycle "
     "time from the codec's network description (DBC, FIBEX)."},
    {"subscribe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_subscribe)),
     METH_VARARGS | METH_KEYWORDS,
     "subscribe($self, callback)\n--\n\nReceive on a background thread and call `callback(item)` for every\nitem "
     "(with the GIL): a `Message`, an exception instance for a receive\nerror, or None once when the channel "
     "closes. A falsy return value or\nan exception from the callback ends the subscription."},
    {"close", channel_close, METH_NOARGS,
     "close($self)\n--\n\nClose the channel; blocked receivers stop, iteration ends."},
    {"__enter__", channel_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _t, _e, _tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kChannelGetSet[] = {
    {"closed", channel_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kChannelSlots[] = {
    {Py_tp_doc, const_cast<char*>("A transport and a codec composed: send and receive messages.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(channel_dealloc)},
    {Py_tp_methods, kChannelMethods},
    {Py_tp_getset, kChannelGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(channel_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(channel_next)},
    {0, nullptr},
};

PyType_Spec kChannelSpec = {"morvek._morvek._Channel", sizeof(Holder<ChannelCore>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            kChannelSlots};

// ================================================================ _open

const char kOpenDoc[] =
    "_open(url, codec=..., *, clock=None, **options)\n--\n\n"
    "Open a channel: the transport `url` with the codec `codec`.\n"
    "\n"
    "Transports: `can://vcan0` (Linux SocketCAN; `?fd`, `?echo`, `?filter=0x100:0x700`),\n"
    "`udp://host:port` (`?listen`, `?bind=`), `tcp://host:port` (`?listen`),\n"
    "`mem://name` (in-process).\n"
    "Codecs: `raw`, `dbc:FILE` (options `strict`, `scaling`, `decode_choices`, `e2e`, `ecu`),\n"
    "`fibex:FILE` (option `channel`, and the `dbc` options), `sbf`, ...\n"
    "\n"
    "Keyword arguments configure the codec.";

PyObject* open_impl(PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "_open() takes at most 2 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* url = nargs > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  PyObject* codec = nargs > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
  PyObject* clock = nullptr;
  std::vector<std::pair<PyObject*, PyObject*>> option_items;  // borrowed from kwargs
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      auto is = [&](const char* name) { return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0; };
      if (is("url") || is("codec")) {
        PyObject*& slot = is("url") ? url : codec;
        if (slot != nullptr) {
          PyErr_Format(PyExc_TypeError, "_open() got multiple values for argument '%U'", key);
          return nullptr;
        }
        slot = value;
      } else if (is("clock")) {
        clock = value;
      } else {
        option_items.emplace_back(key, value);
      }
    }
  }
  if (url == nullptr) {
    PyErr_SetString(PyExc_TypeError, "_open() missing required argument 'url' (pos 1)");
    return nullptr;
  }
  if (!PyUnicode_Check(url)) {
    std::string n = type_name(url);
    PyErr_Format(PyExc_TypeError, "url must be a str, not %s", n.c_str());
    return nullptr;
  }
  if (codec != nullptr && !PyUnicode_Check(codec)) {
    std::string n = type_name(codec);
    PyErr_Format(PyExc_TypeError, "codec must be a str, not %s", n.c_str());
    return nullptr;
  }
  std::optional<Clock> core_clock;
  if (!is_none(clock)) {
    const Clock* c = clock_of(clock);
    if (c == nullptr) {
      std::string n = type_name(clock);
      PyErr_Format(PyExc_TypeError, "clock must be a Clock or None, not %s", n.c_str());
      return nullptr;
    }
    core_clock = *c;
  }
  morvek_core::value::Options options;
  // Hold the keys and values: converting a value may run code that changes kwargs.
  std::vector<Ref> held;
  for (auto& [k, v] : option_items) {
    held.push_back(Ref::borrow(k));
    held.push_back(Ref::borrow(v));
  }
  for (auto& [k, v] : option_items) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(k, &n);
    if (p == nullptr) return nullptr;
    auto value = convert::value_from_py(v);
    if (!value) return nullptr;
    options.insert(std::string(p, static_cast<std::size_t>(n)), std::move(*value));
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(url, &n);
  if (p == nullptr) return nullptr;
  std::string url_text(p, static_cast<std::size_t>(n));
  std::string codec_text = "raw";
  if (codec != nullptr) {
    p = PyUnicode_AsUTF8AndSize(codec, &n);
    if (p == nullptr) return nullptr;
    codec_text.assign(p, static_cast<std::size_t>(n));
  }
  PyTypeObject* type = channel_type();
  if (type == nullptr) return nullptr;
  auto opened = without_gil(
      [&] { return Channel::open_on(url_text, codec_text, std::move(options), std::move(core_clock)); });
  if (!opened.ok()) return errors::raise(std::move(opened).error());
  return make_object<ChannelCore>(type, ChannelCore{std::move(url_text), std::move(codec_text),
                                                    std::move(opened).value()});
}

PyObject* open_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] { return open_impl(args, kwargs); });
}

// ================================================================ _Subscription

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
    {"__enter__", channel_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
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

// ================================================================ Clock

Clock& clk(PyObject* self) { return core_of<Clock>(self); }

PyObject* clock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"start", nullptr};
    PyObject* o_start = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Clock", const_cast<char**>(kw), &o_start)) return nullptr;
    double start = 0.0;
    if (o_start != nullptr && !seconds_arg(o_start, start)) return nullptr;
    auto made = Clock::create(start);
    if (!made.ok()) return errors::raise(std::move(made).error());
    return make_object<Clock>(type, std::move(made).value());
  });
}

PyObject* clock_advance_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool to) {
  return entry([&]() -> PyObject* {
    static const char* kw_dt[] = {"dt", nullptr};
    static const char* kw_t[] = {"t", nullptr};
    PyObject* o = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, to ? "O:advance_to" : "O:advance",
                                     const_cast<char**>(to ? kw_t : kw_dt), &o))
      return nullptr;
    double secs = 0;
    if (!seconds_arg(o, secs)) return nullptr;
    Clock c = clk(self);
    // Ctrl-C (and any signal handler) runs between tasks, as between the slices
    // of a receive; the exception it raises is what the advance then raises.
    morvek_core::clock::Interrupt interrupt = [] {
      GilEnsure gil;
      return PyErr_CheckSignals() < 0;
    };
    auto st = without_gil([&] { return to ? c.advance_to(secs, interrupt) : c.advance(secs, interrupt); });
    if (!st.ok()) return errors::raise(std::move(st).error());
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* clock_advance(PyObject* self, PyObject* args, PyObject* kwargs) {
  return clock_advance_impl(self, args, kwargs, false);
}
PyObject* clock_advance_to(PyObject* self, PyObject* args, PyObject* kwargs) {
  return clock_advance_impl(self, args, kwargs, true);
}

double clock_now(PyObject* self) { return static_cast<double>(clk(self).now_ns()) * 1e-9; }

PyObject* clock_get_now(PyObject* self, void*) { return PyFloat_FromDouble(clock_now(self)); }

PyObject* clock_get_next_due(PyObject* self, void*) {
  auto due = clk(self).next_due();
  if (!due) Py_RETURN_NONE;
  return PyFloat_FromDouble(*due);
}

PyObject* clock_repr(PyObject* self) {
  return entry([&]() -> PyObject* {
    std::string out = "Clock(now=";
    morvek_core::text::append_plain(out, clock_now(self));
    out += ", pending=" + std::to_string(clk(self).pending()) + ")";
    return text_to_py(out);
  });
}

void clock_dealloc(PyObject* self) { destroy<Clock>(self, false); }

PyMethodDef kClockMethods[] = {
    {"advance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(clock_advance)),
     METH_VARARGS | METH_KEYWORDS, "advance($self, dt)\n--\n\nAdvance by `dt` seconds, sending everything due on the way."},
    {"advance_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(clock_advance_to)),
     METH_VARARGS | METH_KEYWORDS, "advance_to($self, t)\n--\n\nAdvance to `t` seconds, sending everything due on the way."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kClockGetSet[] = {
    {"now", clock_get_now, nullptr, "The current time, seconds.", nullptr},
    {"next_due", clock_get_next_due, nullptr, "When the next scheduled send is due, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kClockSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Clock(start=0.0)\n--\n\nSimulated time for synchronous simulation.\n\nChannels opened with "
                       "`clock=` run on it: `every()` sends and the paced\npackets of a message happen inside "
                       "`advance()`, in time order, and\nmessages are stamped with its time.")},
    {Py_tp_new, reinterpret_cast<void*>(clock_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(clock_dealloc)},
    {Py_tp_methods, kClockMethods},
    {Py_tp_getset, kClockGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(clock_repr)},
    {0, nullptr},
};

PyType_Spec kClockSpec = {"morvek.Clock", sizeof(Holder<Clock>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                          kClockSlots};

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

PyTypeObject* channel_type() { return reinterpret_cast<PyTypeObject*>(type_once(g_channel, kChannelSpec)); }
PyTypeObject* subscription_type() {
  return reinterpret_cast<PyTypeObject*>(type_once(g_subscription, kSubscriptionSpec));
}
PyTypeObject* periodic_type() { return reinterpret_cast<PyTypeObject*>(type_once(g_periodic, kPeriodicSpec)); }
PyTypeObject* clock_type() { return reinterpret_cast<PyTypeObject*>(type_once(g_clock, kClockSpec)); }

const Clock* clock_of(PyObject* obj) noexcept {
  if (g_clock == nullptr || !PyObject_TypeCheck(obj, g_clock)) return nullptr;
  return &clk(obj);
}

int module_exec(PyObject* module) noexcept(false) {
  return guarded<int>(-1, [&]() -> int {
    if (watch_exit() < 0) return -1;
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
