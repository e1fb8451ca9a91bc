// The Message class: an immutable Python face of one core message, and the
// constructor rules that turn keyword arguments into a valid bus header.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "args.hpp"
#include "convert.hpp"
#include "text.hpp"
#include "url.hpp"

namespace _morvek::convert {
namespace {

using morvek_core::message::CanHeader;
using morvek_core::message::FlexRayChannel;
using morvek_core::message::FlexRayHeader;
using morvek_core::message::LinChecksum;
using morvek_core::message::LinHeader;

// The object layout. Python allocation runs no C++ constructors, so msg is built by placement new
// in alloc and destroyed explicitly in dealloc.
struct PyMessage {
  PyObject_HEAD
  CoreMessage msg;
};

// Set once by message_type; message_of treats null as "no Message can exist yet".
PyTypeObject* g_type = nullptr;

// Valid only for objects whose type is the Message type; nothing here checks that.
CoreMessage& core(PyObject* self) { return reinterpret_cast<PyMessage*>(self)->msg; }

const char kDoc[] =
    "Message(name=None, fields=None, *, data=None, id=None, bus=None, extended=None, fd=False, "
    "enhanced=None, checksum=None, cycle=None, channel=None)\n--\n\n"
    "A message: a name and fields (decoded or to encode), and the raw packet\n"
    "(`data`, plus `id` and the bus header for CAN, LIN and FlexRay frames) it\n"
    "was received as or is sent as.\n"
    "\n"
    "`Message(\"VehicleSpeed\", {\"Speed\": 12.5})` is encoded by the channel's\n"
    "codec; `Message(data=b\"...\", id=0x123)` (no name) is sent as is.";

// A receive loop makes and drops one message per frame. Up to kSpareMax freed
// ones keep their memory (guarded by the interpreter lock, like all of this
// file) for the next, which saves the allocator a round trip per frame.
constexpr int kSpareMax = 32;
// A stack of freed objects whose msg has already been destroyed; g_spares counts them, and the top
// is at g_spares - 1.
PyObject* g_spare[kSpareMax];
int g_spares = 0;
// The payload storage of the spare messages, up to a GNSS sentence or block's worth
// each, and their field lists, up to a frame's signals, handed to the next
// receive (see new_message), so that a frame's bytes and fields need no
// allocation either.
constexpr std::size_t kSpareBytes = 128;
constexpr std::size_t kSpareFields = 32;
// Indexed in parallel with g_spare: entry i holds the storage set aside when the object at
// g_spare[i] was freed.
morvek_core::message::Bytes g_spare_data[kSpareMax];
morvek_core::message::Fields g_spare_fields[kSpareMax];

// Pops a spare when one exists, else asks tp_alloc. PyObject_Init resets the reference count and
// type, and, like tp_alloc, takes a reference to the heap type that dealloc later drops.
PyObject* alloc(PyTypeObject* type) {
  PyObject* self;
  if (g_spares > 0) {
    self = g_spare[--g_spares];
    PyObject_Init(self, type);
  } else {
    self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
  }
  // Default-initialized: every member sets itself empty, on reused memory too.
  new (&core(self)) CoreMessage;
  return self;
}

// When the pool has room, the message's payload buffer (capacity up to 128) and field list
// (capacity 1 to 32) are moved to index g_spares before the message is destroyed. For example, a
// 64-byte payload's buffer is kept, while a 256-capacity one is freed with the message.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  CoreMessage& msg = core(self);
  const bool spare = g_spares < kSpareMax;
  if (spare) {
    if (msg.packet && msg.packet->data.capacity() <= kSpareBytes) {
      g_spare_data[g_spares] = std::move(msg.packet->data);
      // Clearing keeps the capacity and drops only the bytes.
      g_spare_data[g_spares].clear();
    }
    const std::size_t room = msg.fields.capacity();
    if (room != 0 && room <= kSpareFields) {
      // Cleared first, so the spare list holds no values. The list swapped back into msg is freed
      // by the destructor below.
      msg.fields.clear();
      g_spare_fields[g_spares].swap(msg.fields);
    }
  }
  msg.~CoreMessage();
  if (spare) {
    g_spare[g_spares++] = self;
  } else {
    type->tp_free(self);
  }
  // Drops the type reference that alloc took through PyObject_Init or tp_alloc.
  Py_DECREF(type);
}

// --- argument conversions: each names its parameter in its TypeError ---

bool is_numpy_bool(PyObject* obj) {
  const char* n = Py_TYPE(obj)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

// Absent or None leaves out empty. Only bool and NumPy's bool types (matched by type name) are
// accepted, so 1 or 0 raise TypeError.
bool bool_arg(const char* param, PyObject* obj, std::optional<bool>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  if (PyBool_Check(obj) || is_numpy_bool(obj)) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  std::string name = type_name(obj);
  PyErr_Format(PyExc_TypeError, "%s must be a bool, not %s", param, name.c_str());
  return false;
}

// Accepts objects with __index__, but not float or str. A value outside 0..=max raises
// OverflowError; for example, id=-1 gives "id must be in 0..=4294967295, not -1".
bool uint_arg(const char* param, PyObject* obj, std::uint64_t max, std::optional<std::uint64_t>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  if (PyFloat_Check(obj) || PyUnicode_Check(obj) || !PyIndex_Check(obj)) {
    std::string name = type_name(obj);
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", param, name.c_str());
    return false;
  }
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // Values beyond long long set overflow instead of an error, so they land in the same
  // OverflowError.
  if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max) {
    std::string shown = str_of(index.get());
    PyErr_Format(PyExc_OverflowError, "%s must be in 0..=%llu, not %s", param,
                 static_cast<unsigned long long>(max), shown.c_str());
    return false;
  }
  out = static_cast<std::uint64_t>(v);
  return true;
}

// Stores the UTF-8 bytes; a str that cannot be encoded (such as one with lone surrogates) fails
// with the exception from the encoder.
bool str_arg(const char* param, PyObject* obj, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyUnicode_Check(obj)) {
    std::string name = type_name(obj);
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %s", param, name.c_str());
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (p == nullptr) return false;
  out = std::string(p, static_cast<std::size_t>(n));
  return true;
}

const char kDataError[] = "data must be bytes-like or a sequence of ints in 0..=255";

// bytes and bytearray are copied whole. str is rejected before the sequence check because it is
// itself a sequence. Any other sequence is iterated, and each item must have __index__ and lie in
// 0..=255; for example, [1, 2, 300] raises the TypeError below.
bool data_arg(PyObject* obj, std::optional<morvek_core::message::Bytes>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  auto from = [&](const char* p, Py_ssize_t n) {
    out.emplace(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + n);
  };
  if (PyBytes_Check(obj)) {
    from(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    return true;
  }
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "data must be bytes-like, not str");
    return false;
  }
  if (PyByteArray_Check(obj)) {
    from(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
    return true;
  }
  if (PySequence_Check(obj)) {
    morvek_core::message::Bytes bytes;
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    bool ok = static_cast<bool>(iter);
    while (ok) {
      Ref item = Ref::steal(PyIter_Next(iter.get()));
      if (!item) {
        ok = !PyErr_Occurred();
        break;
      }
      Ref index = Ref::steal(PyNumber_Index(item.get()));
      if (!index) {
        ok = false;
        break;
      }
      // An int too large for long returns -1 with an error set; the range check catches it, and
      // the clear below removes the error.
      long v = PyLong_AsLong(index.get());
      if (v < 0 || v > 255) {
        ok = false;
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    if (ok) {
      out = std::move(bytes);
      return true;
    }
  }
  // Every failure, whether from iteration, __index__ or range, is replaced by one TypeError naming
  // the accepted forms.
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, kDataError);
  return false;
}

PyObject* value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// Converts the arguments in order, and the first failure returns with its exception. It then
// infers the bus, checks which arguments suit it, and builds the header. The object is allocated
// only after every check passes, so a rejected call leaves nothing to free.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Message", {"name", "fields", "data", "id", "bus", "extended", "fd", "enhanced",
                                          "checksum", "cycle", "channel"}, 2, 0);
  PyObject* a[11];
  if (!sig.bind(args, kwargs, a)) return nullptr;
  PyObject *o_name = a[0], *o_fields = a[1], *o_data = a[2], *o_id = a[3], *o_bus = a[4], *o_extended = a[5],
           *o_fd = a[6], *o_enhanced = a[7], *o_checksum = a[8], *o_cycle = a[9], *o_channel = a[10];

  std::optional<std::string> name, bus_text, channel_text;
  std::optional<std::uint64_t> id, checksum, cycle;
  std::optional<bool> extended, enhanced, fd_given;
  if (!str_arg("name", o_name, name)) return nullptr;
  if (!uint_arg("id", o_id, 0xFFFFFFFFu, id)) return nullptr;
  if (!str_arg("bus", o_bus, bus_text)) return nullptr;
  if (!bool_arg("extended", o_extended, extended)) return nullptr;
  // fd defaults to False rather than None, so an explicit None is refused instead of being read as
  // "not given".
  if (o_fd == Py_None) {
    PyErr_SetString(PyExc_TypeError, "fd must be a bool, not NoneType");
    return nullptr;
  }
  if (!bool_arg("fd", o_fd, fd_given)) return nullptr;
  bool fd = fd_given.value_or(false);
  if (!bool_arg("enhanced", o_enhanced, enhanced)) return nullptr;
  if (!uint_arg("checksum", o_checksum, 255, checksum)) return nullptr;
  if (!uint_arg("cycle", o_cycle, 255, cycle)) return nullptr;
  if (!str_arg("channel", o_channel, channel_text)) return nullptr;

  Fields fields;
  if (o_fields != nullptr && o_fields != Py_None) {
    auto f = fields_from_py(o_fields);
    if (!f) return nullptr;
    fields = std::move(*f);
  }
  std::optional<morvek_core::message::Bytes> data;
  if (!data_arg(o_data, data)) return nullptr;

  std::string bus;
  // An explicit bus is matched case-insensitively. Otherwise the bus is inferred from the
  // arguments, LIN first: Message(id=5, checksum=3) is LIN, Message(id=5, cycle=1) is FlexRay, and
  // Message(id=5) is CAN.
  if (bus_text) {
    bus = morvek_core::url::ascii_lower(*bus_text);
    if (bus != "can" && bus != "lin" && bus != "flexray")
      return value_error("bus must be \"can\", \"lin\" or \"flexray\", not " + morvek_core::text::quoted(*bus_text));
  } else if (enhanced || checksum) {
    bus = "lin";
  } else if (cycle || channel_text) {
    bus = "flexray";
  } else if (id) {
    bus = "can";
  }

  CoreMessage msg;
  msg.name = std::move(name);
  msg.fields = std::move(fields);
  // With no bus, the message is raw: a name and/or bytes with no frame header.
  if (bus.empty()) {
    if (extended || fd) return value_error("extended and fd need an id");
    if (!msg.name && !data) return value_error("a message needs a name or data");
    if (data) {
      msg.packet.emplace();
      msg.packet->data = std::move(*data);
    }
  } else {
    // An argument that belongs to another bus is refused, even when the bus is named explicitly.
    if (bus == "can" && (enhanced || checksum || cycle || channel_text))
      return value_error("enhanced, checksum, cycle and channel do not apply to a can frame");
    if (bus == "lin" && (extended || fd || cycle || channel_text))
      return value_error("extended, fd, cycle and channel do not apply to a lin frame");
    if (bus == "flexray" && (extended || fd || enhanced || checksum))
      return value_error("extended, fd, enhanced and checksum do not apply to a flexray frame");
    if (!id) return value_error("a CAN, LIN or FlexRay frame needs an id");
    Packet packet;
    if (data) packet.data = std::move(*data);
    if (bus == "can") {
      CanHeader h;
      h.id = static_cast<std::uint32_t>(*id);
      // Without extended, an id of 0x800 or more is extended, so 0x123 is standard and 0x800 is
      // extended.
      h.extended = extended ? *extended : *id >= 0x800;
      h.fd = fd;
      // Bit-rate switching follows fd and cannot be set on its own.
      h.brs = fd;
      packet.can = h;
    } else if (bus == "lin") {
      if (*id > 63) return value_error("LIN identifier " + std::to_string(*id) + " is not in 0..=63");
      LinHeader h;
      h.id = static_cast<std::uint8_t>(*id);
      // Ids 0x3C and 0x3D always use the classic model, whatever enhanced says; other ids use
      // enhanced unless enhanced=False.
      if (h.id == 0x3C || h.id == 0x3D)
        h.checksum_model = LinChecksum::Classic;
      else
        h.checksum_model = enhanced.value_or(true) ? LinChecksum::Enhanced : LinChecksum::Classic;
      // A given checksum is kept as is; otherwise it is computed from the model, the id and the
      // data.
      h.checksum = checksum ? static_cast<std::uint8_t>(*checksum)
                            : morvek_core::message::compute(h.checksum_model, h.id, packet.data);
      packet.lin = h;
    } else {
      // Ids above 65535 would not fit the 16-bit slot and are rejected before the cast.
      if (*id > 65535) return value_error("FlexRay slot " + std::to_string(*id) + " is not in 1..=2047");
      FlexRayHeader h;
      h.slot = static_cast<std::uint16_t>(*id);
      // Cycle defaults to 0; without channel, the header keeps its own default channel.
      h.cycle = static_cast<std::uint8_t>(cycle.value_or(0));
      if (channel_text) {
        auto ch = morvek_core::message::parse_flexray_channel(*channel_text);
        if (!ch)
          return value_error("channel must be \"A\", \"B\" or \"AB\", not " + morvek_core::text::quoted(*channel_text));
        h.channel = *ch;
      }
      packet.flexray = h;
    }
    // The core's header check has the last word, and its error text becomes a ValueError.
    if (auto st = packet.check_headers(); !st.ok()) return value_error(st.error().to_string());
    msg.packet = std::move(packet);
  }
  PyObject* self = alloc(type);
  if (self == nullptr) return nullptr;
  core(self) = std::move(msg);
  return self;
}

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] { return construct(type, args, kwargs); });
}

// --- attributes ---

const Packet* packet(PyObject* self) {
  // Null for a message with no packet, such as one built from a name alone.
  const auto& p = core(self).packet;
  return p ? &*p : nullptr;
}

PyObject* get_name(PyObject* self, void*) {
  return entry([&]() -> PyObject* {
    const auto& n = core(self).name;
    if (!n) Py_RETURN_NONE;
    // Names repeat frame after frame: their strings are shared.
    return name_to_py(*n);
  });
}

PyObject* get_fields(PyObject* self, void*) {
  return entry([&] { return message_fields_to_py(core(self)); });
}

// Copies the payload on each access; None without a packet, and b'' for an empty one.
PyObject* get_data(PyObject* self, void*) {
  const Packet* p = packet(self);
  if (p == nullptr) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p->data.data()),
                                   static_cast<Py_ssize_t>(p->data.size()));
}

// The first header present wins, checked in the order CAN, LIN, FlexRay.
PyObject* get_bus(PyObject* self, void*) {
  const Packet* p = packet(self);
  if (p != nullptr && p->can) return PyUnicode_FromString("can");
  if (p != nullptr && p->lin) return PyUnicode_FromString("lin");
  if (p != nullptr && p->flexray) return PyUnicode_FromString("flexray");
  Py_RETURN_NONE;
}

PyObject* get_id(PyObject* self, void*) {
  const Packet* p = packet(self);
  if (p != nullptr && p->can) return PyLong_FromUnsignedLong(p->can->id);
  if (p != nullptr && p->lin) return PyLong_FromUnsignedLong(p->lin->id);
  if (p != nullptr && p->flexray) return PyLong_FromUnsignedLong(p->flexray->slot);
  Py_RETURN_NONE;
}

// Gives False rather than None for a frame that is not LIN or for no frame at all.
PyObject* get_enhanced(PyObject* self, void*) {
  const Packet* p = packet(self);
  return PyBool_FromLong(p != nullptr && p->lin && p->lin->checksum_model == LinChecksum::Enhanced);
}

PyObject* get_checksum(PyObject* self, void*) {
  const Packet* p = packet(self);
  if (p != nullptr && p->lin) return PyLong_FromUnsignedLong(p->lin->checksum);
  Py_RETURN_NONE;
}

PyObject* get_cycle(PyObject* self, void*) {
  const Packet* p = packet(self);
  if (p != nullptr && p->flexray) return PyLong_FromUnsignedLong(p->flexray->cycle);
  Py_RETURN_NONE;
}

// The trailing return covers a value outside the three enumerators.
const char* channel_text(FlexRayChannel c) {
  switch (c) {
    case FlexRayChannel::A:
      return "A";
    case FlexRayChannel::B:
      return "B";
    case FlexRayChannel::AB:
      return "AB";
  }
  return "A";
}

PyObject* get_channel(PyObject* self, void*) {
  const Packet* p = packet(self);
  if (p != nullptr && p->flexray) return PyUnicode_FromString(channel_text(p->flexray->channel));
  Py_RETURN_NONE;
}

// Like fd below, this gives False rather than None off the CAN bus.
PyObject* get_extended(PyObject* self, void*) {
  const Packet* p = packet(self);
  return PyBool_FromLong(p != nullptr && p->can && p->can->extended);
}

PyObject* get_fd(PyObject* self, void*) {
  const Packet* p = packet(self);
  return PyBool_FromLong(p != nullptr && p->can && p->can->fd);
}

PyObject* get_timestamp(PyObject* self, void*) {
  const Packet* p = packet(self);
  if (p != nullptr && p->timestamp) return PyFloat_FromDouble(*p->timestamp);
  Py_RETURN_NONE;
}

PyGetSetDef kGetSet[] = {
    {"name", get_name, nullptr, "The message name; None for a raw (undecoded) message.", nullptr},
    {"fields", get_fields, nullptr, "Decoded fields (a new dict on each access).", nullptr},
    {"data", get_data, nullptr, "The raw bytes (a CAN payload, an SBF block, a datagram), if any.", nullptr},
    {"bus", get_bus, nullptr, "The bus a frame is from: \"can\", \"lin\" or \"flexray\"; None for byte\npackets.",
     nullptr},
    {"id", get_id, nullptr, "The frame identifier: CAN identifier, LIN frame identifier (0..=63)\nor FlexRay slot.",
     nullptr},
    {"enhanced", get_enhanced, nullptr, "LIN frame sent with the enhanced checksum model (else classic).", nullptr},
    {"checksum", get_checksum, nullptr, "The checksum byte of a LIN frame.", nullptr},
    {"cycle", get_cycle, nullptr, "The cycle counter (0..=63) of a FlexRay frame.", nullptr},
    {"channel", get_channel, nullptr, "The channel of a FlexRay frame: \"A\", \"B\" or \"AB\".", nullptr},
    {"extended", get_extended, nullptr, "29-bit CAN identifier.", nullptr},
    {"fd", get_fd, nullptr, "CAN FD frame.", nullptr},
    {"timestamp", get_timestamp, nullptr, "Reception time, seconds since the Unix epoch.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- lookups, equality, representation ---

bool key_arg(PyObject* key) {
  if (PyUnicode_Check(key)) return true;
  std::string name = type_name(key);
  PyErr_Format(PyExc_TypeError, "key must be a str, not %s", name.c_str());
  return false;
}

// Looks the field up by the key's UTF-8 bytes and converts its value anew on each access; a
// missing field raises KeyError with the key object itself.
PyObject* subscript(PyObject* self, PyObject* key) {
  return entry([&]() -> PyObject* {
    if (!key_arg(key)) return nullptr;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (p == nullptr) return nullptr;
    const auto* v = core(self).field(std::string_view(p, static_cast<std::size_t>(n)));
    if (v == nullptr) {
      PyErr_SetObject(PyExc_KeyError, key);
      return nullptr;
    }
    return value_to_py(*v);
  });
}

// Follows the sequence protocol: -1 on error, else 1 or 0.
int contains(PyObject* self, PyObject* key) {
  return guarded<int>(-1, [&]() -> int {
    if (!key_arg(key)) return -1;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (p == nullptr) return -1;
    return core(self).field(std::string_view(p, static_cast<std::size_t>(n))) != nullptr ? 1 : 0;
  });
}

// Only another Message compares, and only with == or !=; anything else returns NotImplemented, so
// Python falls back to its defaults.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  const CoreMessage* o = message_of(other);
  if (o == nullptr || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  bool eq = core(self) == *o;
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Two uppercase hex digits of the low byte; for example, 0x3C gives "3C".
std::string hex2(unsigned v) {
  const char* digits = "0123456789ABCDEF";
  return std::string{digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// Builds a constructor-style text: the quoted name, the fields as a dict, then the header. The
// data appears only when there is no name. For example, a raw LIN frame with id 0x3C and the byte
// 0xAB gives Message(bus="lin", id=0x3C, data=bytes.fromhex('ab')). The timestamp and the CAN
// extended and fd flags are not shown.
PyObject* repr(PyObject* self) {
  return entry([&]() -> PyObject* {
    const CoreMessage& m = core(self);
    std::string out = "Message(";
    bool first = true;
    auto sep = [&] {
      if (!first) out += ", ";
      first = false;
    };
    if (m.name) {
      sep();
      morvek_core::text::append_quoted(out, *m.name);
    }
    if (!m.fields.empty()) {
      sep();
      out += '{';
      for (std::size_t i = 0; i < m.fields.size(); ++i) {
        if (i > 0) out += ", ";
        morvek_core::text::append_quoted(out, m.fields[i].first);
        out += ": ";
        morvek_core::value::append_text(out, m.fields[i].second);
      }
      out += '}';
    }
    if (m.packet) {
      const Packet& p = *m.packet;
      if (p.can) {
        sep();
        out += "id=0x" + morvek_core::text::hex_upper(p.can->id);
      } else if (p.lin) {
        sep();
        out += "bus=\"lin\", id=0x" + hex2(p.lin->id);
      } else if (p.flexray) {
        sep();
        out += "bus=\"flexray\", id=" + std::to_string(p.flexray->slot) + ", cycle=" +
               std::to_string(p.flexray->cycle) + ", channel=\"" + channel_text(p.flexray->channel) + "\"";
      }
      if (!m.name) {
        sep();
        out += "data=bytes.fromhex('";
        const char* digits = "0123456789abcdef";
        for (std::uint8_t b : p.data) {
          out += digits[b >> 4];
          out += digits[b & 0xF];
        }
        out += "')";
      }
    }
    out += ')';
    // surrogateescape keeps name bytes that are not UTF-8 from failing the decode.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogateescape");
  });
}

// The attributes a receive loop reads on every message, found by the identity
// of their interned names: the interpreter does not specialize computed
// attributes, and the general lookup (the type's method cache, the descriptor,
// its call) costs several times what the getter does. The type can be neither
// subclassed nor changed, so these names always mean these getters; any other
// name, or a name string that is not the interned one, takes the general way.
struct FastAttr {
  const char* name;
  getter get;
  PyObject* interned = nullptr;
};
FastAttr g_fast_attrs[] = {{"name", get_name}, {"fields", get_fields}, {"data", get_data},
                           {"timestamp", get_timestamp}, {"id", get_id}};

// Only names still null are interned, so a call after a failure retries just the missing ones.
bool intern_fast_attrs() {
  for (FastAttr& a : g_fast_attrs) {
    if (a.interned != nullptr) continue;
    a.interned = PyUnicode_InternFromString(a.name);
    if (a.interned == nullptr) return false;
  }
  return true;
}

// Names are compared by pointer. An equal string that is not the interned object takes the generic
// path, which still reaches the same getters through kGetSet.
PyObject* getattro(PyObject* self, PyObject* name) {
  for (const FastAttr& a : g_fast_attrs) {
    if (name == a.interned) return a.get(self, nullptr);
  }
  return PyObject_GenericGetAttr(self, name);
}

// Equality is defined, so hashing is explicitly disabled and Message objects are unhashable.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_getattro, reinterpret_cast<void*>(getattro)},
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE, so the type cannot be subclassed; IMMUTABLETYPE prevents assigning to
// its attributes.
PyType_Spec kSpec = {"morvek.Message", sizeof(PyMessage), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

// Created lazily, after the attribute names are interned. If either step fails, g_type stays null
// with an exception set, and the next call tries again.
PyTypeObject* message_type() {
  if (g_type == nullptr && intern_fast_attrs()) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
  return g_type;
}

PyObject* message_to_py(CoreMessage message) {
  PyTypeObject* type = message_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc(type);
  if (self == nullptr) return nullptr;
  core(self) = std::move(message);
  return self;
}

// slot is read before alloc pops the stack, so it names the storage set aside for the very object
// alloc returns. With no spares, slot is -1 and the object is fresh.
PyObject* new_message() {
  PyTypeObject* type = message_type();
  if (type == nullptr) return nullptr;
  // The spare's payload storage (if any) comes along as an empty packet, and
  // its field list as empty fields, which the channel's receive fills in
  // place; a receive that gets nothing leaves the object unused.
  const int slot = g_spares - 1;
  PyObject* self = alloc(type);
  if (self != nullptr && slot >= 0) {
    // Only non-empty capacity is swapped in, so a spare without a buffer gives a message with no
    // packet.
    if (g_spare_data[slot].capacity() != 0) core(self).packet.emplace().data.swap(g_spare_data[slot]);
    if (g_spare_fields[slot].capacity() != 0) core(self).fields.swap(g_spare_fields[slot]);
  }
  return self;
}

// No type check: the caller must pass a Message object.
CoreMessage& message_slot(PyObject* obj) noexcept { return core(obj); }

const CoreMessage* message_of(PyObject* obj) noexcept {
  // Before the type exists no Message can exist, so null is the answer without a type check.
  if (g_type == nullptr || !PyObject_TypeCheck(obj, g_type)) return nullptr;
  return &core(obj);
}

}  // namespace _morvek::convert
