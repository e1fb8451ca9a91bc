// _Channel and _open: a channel's Python object and the function that opens one.
#include "api.hpp"

#include "args.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "text.hpp"
#include "value.hpp"

namespace _morvek::api {
namespace {

using morvek_core::channel::Channel;
using morvek_core::channel::Periodic;
using morvek_core::channel::Subscription;
using morvek_core::clock::Clock;
using CoreMessage = morvek_core::message::Message;

// The slice bounds how long Ctrl-C waits for its signal check: about 50 ms at most.
constexpr Duration kRecvSlice = Duration::from_millis(50);

// ================================================================ _Channel

struct ChannelCore {
  // The url and codec text are kept only for repr.
  std::string url;
  std::string codec;
  Channel channel;
};

// Created on the first channel_type call and kept for the process.
PyTypeObject* g_channel = nullptr;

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
    // recv_into fills target in place; the result tells whether a message arrived within the
    // slice.
    auto got = without_gil([&] { return channel.recv_into(target, slice); });
    if (!got.ok()) {
      // A null return with no exception set from tp_iternext ends a for loop.
      if (stop_on_closed && got.error().kind() == morvek_core::error::Kind::Closed) return nullptr;
      return errors::raise(std::move(got).error());
    }
    if (*got) return msg.release();
    // An untimed call with a timeout means a zero timeout, which never waits a second time.
    if (timeout && (!timed || deadline.passed())) Py_RETURN_NONE;
    // Checked between slices with the lock held; a handler's exception makes this receive return
    // null.
    if (PyErr_CheckSignals() < 0) return nullptr;
    if (timed) slice = deadline.slice(kRecvSlice);
  }
}

PyObject* channel_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    // Static, so the names are interned once for every send call.
    static const Signature sig("send", {"message", "fields"}, 2, 1);
    PyObject* a[2];
    if (!sig.bind(args, nargs, kwnames, a)) return nullptr;
    const Channel& channel = chan(self);
    const morvek_core::clock::Interrupt& interrupt = signal_interrupt();
    morvek_core::Status st;
    // A Message is immutable and kept alive by the caller for the whole call, so
    // the core reads it in place instead of a copy.
    if (const convert::CoreMessage* direct = is_none(a[1]) ? convert::message_of(a[0]) : nullptr) {
      st = without_gil([&] { return channel.send(*direct, interrupt); });
    } else {
      auto msg = convert::message_arg(a[0], a[1]);
      if (!msg) return nullptr;
      st = without_gil([&] { return channel.send(*msg, interrupt); });
    }
    if (!st.ok()) {
      // An exception set by the interrupt's signal handler wins over the core's error.
      if (PyErr_Occurred()) return nullptr;
      return errors::raise(std::move(st).error());
    }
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
    // A negative or NaN timeout becomes zero, a single poll: recv(-1) returns None at once when
    // nothing is waiting. An infinite one still reaches duration, which raises ValueError.
    if (std::isnan(secs) || secs < 0) secs = 0;
    auto d = duration("timeout", secs);
    if (!d) return nullptr;
    return receive(self, *d, false);
  });
}

PyObject* channel_next(PyObject* self) {
  return entry([&] { return receive(self, std::nullopt, true); });
}

// period and message are required, fields is optional and duration is keyword-only. A period of
// None reaches the core as no period.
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
    // The object is allocated before the sender starts.
    PyObject* obj = alloc_object<Periodic>(periodic_type());
    if (obj == nullptr) return nullptr;
    const Channel& channel = chan(self);
    auto started = without_gil([&] { return channel.every(period, std::move(*msg), dur, signal_interrupt()); });
    // When a signal handler raised during the first send, its exception is kept and the empty
    // object dropped. Any other failure goes to fill, which raises the core error.
    if (!started.ok() && PyErr_Occurred()) {
      Py_DECREF(obj);
      return nullptr;
    }
    // fill takes the reference to obj in both outcomes.
    return fill(obj, std::move(started));
  });
}

PyObject* channel_subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:subscribe", const_cast<char**>(kw), &callback))
      return nullptr;
    PyObject* obj = alloc_object<Subscription>(subscription_type());
    if (obj == nullptr) return nullptr;
    // The parts are made here, with the lock still held.
    SubscriptionParts parts = subscription_parts(callback);
    const Channel& channel = chan(self);
    return fill(obj, without_gil([&] { return channel.subscribe(std::move(parts.callback), std::move(parts.ended)); }));
  });
}

// Closing may finish a log, whose last writes wait for the file's reader (maybe
// a Python thread) and for a send in progress (Ctrl-C ends that wait), and a
// plugin transport's close takes the lock itself.
// False with an exception set when the wait was interrupted.
bool close_channel(PyObject* self) {
  const Channel& channel = chan(self);
  const morvek_core::clock::Interrupt& interrupt = signal_interrupt();
  // The lock is released for the close, and the shared interrupt lets Ctrl-C end its waits.
  auto st = without_gil([&] { return channel.close(interrupt); });
  if (!st.ok()) {
    if (!PyErr_Occurred()) errors::raise(std::move(st).error());
    return false;
  }
  return true;
}

PyObject* channel_close(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    if (!close_channel(self)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* channel_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"_t", "_e", "_tb", nullptr};
    PyObject *t = nullptr, *e = nullptr, *tb = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kw), &t, &e, &tb))
      return nullptr;
    if (!close_channel(self)) return nullptr;
    // Returning False lets an exception from the with-block propagate.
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
    // The text is Channel(url, codec), with ", closed" added once the channel is closed.
    if (c.channel.closed()) out += ", closed";
    out += ')';
    return text_to_py(out);
  });
}

// wait is true, so the core part is destroyed with the lock released.
void channel_dealloc(PyObject* self) { destroy<ChannelCore>(self, true); }

// send and recv use the vectorcall form with a Signature; every and subscribe parse a tuple and a
// dict.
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
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _t, _e, _tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kChannelGetSet[] = {
    {"closed", channel_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_iter returns the channel itself and tp_iternext receives, so a for loop over a channel yields
// messages until it closes.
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

// Python code cannot instantiate the type; channels come only from _open through make_object.
PyType_Spec kChannelSpec = {"morvek._morvek._Channel", sizeof(Holder<ChannelCore>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            kChannelSlots};

}  // namespace

PyTypeObject* channel_type() { return reinterpret_cast<PyTypeObject*>(type_once(g_channel, kChannelSpec)); }

// ================================================================ _open

namespace {

// Arguments are parsed by hand because any keyword apart from url, codec and clock becomes a codec
// option.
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
      // url and codec may also come by keyword; one given both ways is a TypeError.
      if (is("url") || is("codec")) {
        PyObject*& slot = is("url") ? url : codec;
        if (slot != nullptr) {
          PyErr_Format(PyExc_TypeError, "_open() got multiple values for argument '%U'", key);
          return nullptr;
        }
        slot = value;
      } else if (is("clock")) {
        // clock can only be given by keyword, since at most two positional arguments are taken.
        clock = value;
      } else {
        // The pairs stay borrowed until the hold below.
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
    // The core gets its own copy of the Clock.
    core_clock = *c;
  }
  morvek_core::value::Options options;
  // Hold the keys and values: converting a value may run code that changes kwargs.
  HeldRefs held;
  held.reserve(2 * option_items.size());
  for (auto& [k, v] : option_items) {
    held.hold(k);
    held.hold(v);
  }
  for (auto& [k, v] : option_items) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(k, &n);
    if (p == nullptr) return nullptr;
    auto value = convert::value_from_py(v);
    if (!value) return nullptr;
    // Options are keyed by the UTF-8 text of the keyword; a failed conversion returns with its
    // exception set.
    options.insert(std::string(p, static_cast<std::size_t>(n)), std::move(*value));
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(url, &n);
  if (p == nullptr) return nullptr;
  std::string url_text(p, static_cast<std::size_t>(n));
  // Without a codec argument the codec is "raw".
  std::string codec_text = "raw";
  if (codec != nullptr) {
    p = PyUnicode_AsUTF8AndSize(codec, &n);
    if (p == nullptr) return nullptr;
    codec_text.assign(p, static_cast<std::size_t>(n));
  }
  // The type is fetched before the open, so a failure here returns before any channel exists.
  PyTypeObject* type = channel_type();
  if (type == nullptr) return nullptr;
  // A description file that is a pipe may keep the open waiting: Ctrl-C ends it.
  const morvek_core::clock::Interrupt& interrupt = signal_interrupt();
  auto opened = without_gil([&] {
    return Channel::open_on(url_text, codec_text, std::move(options), std::move(core_clock), interrupt);
  });
  if (!opened.ok()) {
    if (PyErr_Occurred()) return nullptr;
    return errors::raise(std::move(opened).error());
  }
  // make_object returns null when its allocation fails.
  return make_object<ChannelCore>(type, ChannelCore{std::move(url_text), std::move(codec_text),
                                                    std::move(opened).value()});
}

}  // namespace

// Docstring of _open; the first part before "--" gives Python its signature.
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

// entry wraps the call.
PyObject* open_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] { return open_impl(args, kwargs); });
}

}  // namespace _morvek::api
