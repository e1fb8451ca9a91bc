/*
 * Lets Python code supply codecs and transports to the core. register_codec and register_transport
 * parse (name, factory), keep the factory in a shared CoreRef and register a lambda with the core.
 * When the core calls that lambda, it converts the spec or endpoint to Python, calls the factory,
 * and wraps the returned object in PyCodec or PyTransport. Those classes call the object's
 * methods, passing packets as nameless Message objects and turning Python errors into core errors.
 * Every call into Python takes the interpreter lock: close() takes it itself, and everything else
 * goes through with_gil.
 */
#include "plugins.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/mod.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "transport/mod.hpp"

namespace _morvek::plugins {

// The signature line, then "--" and a blank line, is the layout from which CPython derives
// __text_signature__ for help().
const char kRegisterCodecDoc[] =
    "register_codec(name, factory)\n--\n\n"
    "Register a codec. `factory(argument, options)` gets the text after\n"
    "`name:` in the codec spec (or None) and the keyword arguments of\n"
    "`open()`, and returns an object with `encode(message) -> list[Message]`\n"
    "(nameless messages carrying the packets) and\n"
    "`decode(packet) -> list[Message]`.";

const char kRegisterTransportDoc[] =
    "register_transport(scheme, factory)\n--\n\n"
    "Register a transport for a URL scheme. `factory(address, options)`\n"
    "gets the part of the URL after `scheme://` (without the query) and the\n"
    "query as a dict, and returns an object with `send(message)`,\n"
    "`recv(timeout) -> Message | None` and optionally `close()`. Packets are\n"
    "nameless `Message`s (`data`, and `id` for CAN).";

namespace {

using morvek_core::Error;
using morvek_core::Result;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::time::Duration;

// Runs `f` under the interpreter lock, taken on whatever thread this is. A C++
// exception becomes a core error; the forced unwind goes on.
template <class T, class F>
MORVEK_LETS_FORCED_UNWIND Result<T> with_gil(F&& f) {
  GilEnsure gil;
  try {
    // The callable runs with the lock held, and its Result is passed through unchanged.
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Rethrows the active exception to turn it into a Python error (bad_alloc into MemoryError,
    // others into SystemError), which from_python then turns into a core error.
    set_from_cxx_exception();
    return errors::from_python();
  }
}

PyObject* text_to_py(const std::string& s) {
  // With surrogateescape, bytes that are not valid UTF-8 decode to lone surrogates instead of
  // failing; byte 0xff becomes U+DCFF.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

PyObject* call_method(PyObject* obj, const char* name, PyObject* arg) {
  Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
  // A missing attribute leaves AttributeError pending, so callers only need to test for nullptr.
  if (!method) return nullptr;
  return PyObject_CallOneArg(method.get(), arg);
}

// The error is raised in Python first so the core error carries the same type and text as any
// other Python failure.
Error no_data() {
  PyErr_SetString(PyExc_ValueError, "the message has no data");
  return errors::from_python();
}

// None, one Message, or an iterable of Messages, each copied.
std::optional<std::vector<Message>> messages_from(PyObject* result) {
  std::vector<Message> out;
  // None means "nothing produced" and yields an empty vector, not a failure.
  if (result == Py_None) return out;
  // A single Message is checked before iteration is tried, so returning one Message works without
  // wrapping it in a list.
  if (const Message* m = convert::message_of(result)) {
    out.push_back(*m);
    return out;
  }
  Ref iter = Ref::steal(PyObject_GetIter(result));
  // A result that is neither None, a Message nor iterable leaves the TypeError from
  // PyObject_GetIter pending.
  if (!iter) return std::nullopt;
  while (true) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    if (!item) {
      // PyIter_Next returns null both at the end and on error; only a pending exception tells them
      // apart.
      if (PyErr_Occurred()) return std::nullopt;
      return out;
    }
    const Message* m = convert::message_of(item.get());
    if (m == nullptr) {
      std::string n = type_name(item.get());
      PyErr_Format(PyExc_TypeError, "expected Message objects, not %s", n.c_str());
      return std::nullopt;
    }
    out.push_back(*m);
  }
}

class PyCodec final : public morvek_core::codec::Codec {
 public:
  explicit PyCodec(PyObject* obj) : obj_(obj) {}

  // Appends one packet to out for each message returned by encode.
  morvek_core::Status encode(const Message& msg, std::vector<Packet>& out) override {
    return with_gil<void>([&]() -> morvek_core::Status {
      Ref arg = Ref::steal(convert::message_to_py(msg));
      if (!arg) return errors::from_python();
      Ref result = Ref::steal(call_method(obj_.get(), "encode", arg.get()));
      if (!result) return errors::from_python();
      auto messages = messages_from(result.get());
      if (!messages) return errors::from_python();
      out.reserve(messages->size());
      for (Message& m : *messages) {
        // A returned message without data fails the whole call with ValueError.
        if (!m.packet) return no_data();
        out.push_back(std::move(*m.packet));
      }
      return {};
    });
  }

  morvek_core::Status decode(Packet&& packet, std::vector<Message>& out) override {
    return with_gil<void>([&]() -> morvek_core::Status {
      Ref arg = Ref::steal(packet_to_py(packet));
      if (!arg) return errors::from_python();
      Ref result = Ref::steal(call_method(obj_.get(), "decode", arg.get()));
      if (!result) return errors::from_python();
      auto messages = messages_from(result.get());
      if (!messages) return errors::from_python();
      // Decoded messages that carry no packet of their own get a copy of the input packet.
      for (Message& m : *messages)
        if (!m.packet) m.packet = packet;
      // Unlike encode, this replaces out instead of appending to it.
      out = std::move(*messages);
      return {};
    });
  }

 private:
  // The Python object returned by the codec factory.
  CoreRef obj_;
};

class PyTransport final : public morvek_core::transport::Transport {
 public:
  explicit PyTransport(PyObject* obj) : obj_(obj) {}

  Result<void> send(const Packet& packet) override {
    return with_gil<void>([&]() -> Result<void> {
      Ref arg = Ref::steal(packet_to_py(packet));
      if (!arg) return errors::from_python();
      Ref result = Ref::steal(call_method(obj_.get(), "send", arg.get()));
      if (!result) return errors::from_python();
      return {};
    });
  }

  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override {
    return with_gil<std::optional<Packet>>([&]() -> Result<std::optional<Packet>> {
      // With no timeout, None is passed; otherwise float seconds are passed, so 250 ms becomes
      // 0.25.
      Ref arg = timeout ? Ref::steal(PyFloat_FromDouble(timeout->as_secs_f64())) : Ref::borrow(Py_None);
      if (!arg) return errors::from_python();
      Ref result = Ref::steal(call_method(obj_.get(), "recv", arg.get()));
      if (!result) return errors::from_python();
      // None becomes an empty optional, not an error.
      if (result.get() == Py_None) return std::optional<Packet>();
      const Message* m = convert::message_of(result.get());
      if (m == nullptr) {
        std::string n = type_name(result.get());
        PyErr_Format(PyExc_TypeError, "recv() must return a Message or None, not %s", n.c_str());
        return errors::from_python();
      }
      if (!m->packet) return no_data();
      // The packet is copied out, because the Message is still owned by the Python object.
      return std::optional<Packet>(*m->packet);
    });
  }

  // close() cannot return a status, so failures are written with PyErr_WriteUnraisable, which
  // reports them and clears them.
  MORVEK_LETS_FORCED_UNWIND void close() override {
    GilEnsure gil;
    try {
      Ref method = Ref::steal(PyObject_GetAttrString(obj_.get(), "close"));
      if (!method) {
        // No close() is fine; a failing lookup is dropped silently too.
        PyErr_Clear();
        return;
      }
      Ref result = Ref::steal(PyObject_CallNoArgs(method.get()));
      if (!result) PyErr_WriteUnraisable(obj_.get());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_from_cxx_exception();
      PyErr_WriteUnraisable(obj_.get());
    }
  }

 private:
  CoreRef obj_;
};

// Parses (param, factory) positionally or by keyword. The format "OO:" plus fn puts the function's
// name in argument errors. The callable check on factory is left to the later call.
bool name_arg(const char* fn, const char* param, PyObject* args, PyObject* kwargs, std::string& name,
              PyObject*& factory) {
  const char* kw[] = {param, "factory", nullptr};
  std::string format = std::string("OO:") + fn;
  PyObject* o_name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw), &o_name, &factory))
    return false;
  if (!PyUnicode_Check(o_name)) {
    std::string n = type_name(o_name);
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %s", param, n.c_str());
    return false;
  }
  Py_ssize_t n = 0;
  // This fails for strings with lone surrogates, leaving a UnicodeEncodeError pending.
  const char* p = PyUnicode_AsUTF8AndSize(o_name, &n);
  if (p == nullptr) return false;
  name.assign(p, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

PyObject* packet_to_py(const Packet& packet) {
  // A Message with only a packet set is nameless, which is how packets are passed to Python.
  Message m;
  m.packet = packet;
  return convert::message_to_py(std::move(m));
}

PyObject* register_codec(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    std::string name;
    PyObject* factory = nullptr;
    if (!name_arg("register_codec", "name", args, kwargs, name, factory)) return nullptr;
    // A shared_ptr lets every copy of the lambda share one reference to the factory.
    auto held = std::make_shared<CoreRef>(factory);
    auto wrapper = [held](morvek_core::url::CodecSpec spec) -> Result<morvek_core::codec::CodecBox> {
      return with_gil<morvek_core::codec::CodecBox>([&]() -> Result<morvek_core::codec::CodecBox> {
        Ref options = Ref::steal(convert::options_to_py(spec.options));
        if (!options) return errors::from_python();
        // A spec with no text after "name:" passes None as the argument.
        Ref argument = spec.argument ? Ref::steal(text_to_py(*spec.argument)) : Ref::borrow(Py_None);
        if (!argument) return errors::from_python();
        Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(held->get(), argument.get(), options.get(), nullptr));
        if (!obj) return errors::from_python();
        // PyCodec gets the object through obj.get(), and the local Ref still releases its own
        // reference when the scope ends.
        return morvek_core::codec::CodecBox(std::make_unique<PyCodec>(obj.get()));
      });
    };
    morvek_core::codec::register_factory(name, morvek_core::codec::make_factory(std::move(wrapper)));
    Py_RETURN_NONE;
  });
}

PyObject* register_transport(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    std::string scheme;
    PyObject* factory = nullptr;
    if (!name_arg("register_transport", "scheme", args, kwargs, scheme, factory)) return nullptr;
    // The same sharing of one factory reference as in register_codec.
    auto held = std::make_shared<CoreRef>(factory);
    auto wrapper = [held](morvek_core::url::Endpoint endpoint) -> Result<morvek_core::transport::TransportPtr> {
      return with_gil<morvek_core::transport::TransportPtr>([&]() -> Result<morvek_core::transport::TransportPtr> {
        Ref options = Ref::steal(convert::options_to_py(endpoint.options));
        if (!options) return errors::from_python();
        Ref address = Ref::steal(text_to_py(endpoint.address));
        if (!address) return errors::from_python();
        Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(held->get(), address.get(), options.get(), nullptr));
        if (!obj) return errors::from_python();
        // Transports go into a shared_ptr, while codecs go into a unique_ptr inside a CodecBox.
        return morvek_core::transport::TransportPtr(std::make_shared<PyTransport>(obj.get()));
      });
    };
    morvek_core::transport::register_factory(scheme, morvek_core::transport::make_factory(std::move(wrapper)));
    Py_RETURN_NONE;
  });
}

}  // namespace _morvek::plugins
