/*
 * Encodes and decodes SOME/IP messages described by a FIBEX service model. Setup loads the model,
 * and index gives every method, event and field accessor a name and a key made of service, major
 * version and method. create then checks that every parameter type can be serialized, and compile
 * caches a decode plan per parameter. decode reassembles messages from packets (per source when
 * sourced), reads the 16-byte header and the parameters into fields, and holds decoded messages
 * back for the next call when it returns an error. encode finds the operation by name, checks any
 * given header fields against the model, serializes the parameters and writes the header last,
 * counting sessions per service and method.
 */
#include "someip.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <tuple>

#include "../bytes.hpp"
#include "../numeric.hpp"
#include "../someip/load.hpp"
#include "../someip/payload.hpp"
#include "../text.hpp"

namespace morvek_core::codec::someip {
namespace {

using Bytes = std::vector<std::uint8_t>;
using payload::Path;
using value::Value;

// The length field counts from byte 8 onward, so a whole message is length + 8 bytes and never
// shorter than this header.
constexpr std::size_t kHeader = 16;
// A length above this is treated as corrupt: buffered bytes are dropped rather than waited for.
constexpr std::uint32_t kMaxLength = 0x1000000;
constexpr std::uint8_t kResponse = 0x80;
constexpr std::uint8_t kError = 0x81;
constexpr std::uint8_t kNotification = 0x02;
// A message type with this bit set is a SOME/IP-TP segment. decode passes it through as bytes and
// encode refuses it.
constexpr std::uint8_t kTpFlag = 0x20;

// The header fields in header order; a parameter cannot take one of these names.
constexpr std::array<std::string_view, 9> kHeaderNames = {
    "service_id", "method_id",         "length",            "client_id",  "session_id",
    "protocol_version", "interface_version", "message_type", "return_code"};

bool is_header_name(std::string_view name) noexcept {
  return std::find(kHeaderNames.begin(), kHeaderNames.end(), name) != kHeaderNames.end();
}

struct Choice {
  std::uint32_t code;
  std::string_view name;
};

constexpr std::array<Choice, 5> kMessageTypes = {
    {{0x00, "REQUEST"}, {0x01, "REQUEST_NO_RETURN"}, {0x02, "NOTIFICATION"}, {0x80, "RESPONSE"}, {0x81, "ERROR"}}};

constexpr std::array<Choice, 16> kReturnCodes = {{{0x00, "E_OK"},
                                                  {0x01, "E_NOT_OK"},
                                                  {0x02, "E_UNKNOWN_SERVICE"},
                                                  {0x03, "E_UNKNOWN_METHOD"},
                                                  {0x04, "E_NOT_READY"},
                                                  {0x05, "E_NOT_REACHABLE"},
                                                  {0x06, "E_TIMEOUT"},
                                                  {0x07, "E_WRONG_PROTOCOL_VERSION"},
                                                  {0x08, "E_WRONG_INTERFACE_VERSION"},
                                                  {0x09, "E_MALFORMED_MESSAGE"},
                                                  {0x0A, "E_WRONG_MESSAGE_TYPE"},
                                                  {0x0B, "E_E2E_REPEATED"},
                                                  {0x0C, "E_E2E_WRONG_SEQUENCE"},
                                                  {0x0D, "E_E2E"},
                                                  {0x0E, "E_E2E_NOT_AVAILABLE"},
                                                  {0x0F, "E_E2E_NO_NEW_DATA"}}};

std::optional<std::string_view> message_type_name(std::uint8_t type) noexcept {
  for (const auto& c : kMessageTypes) {
    if (c.code == type) return c.name;
  }
  return std::nullopt;
}

// At least four lowercase hex digits: 0x1a gives "0x001a", while 0x12345 stays "0x12345".
std::string hex4(std::uint32_t v) {
  std::string h = text::hex_lower(v);
  return "0x" + std::string(h.size() < 4 ? 4 - h.size() : 0, '0') + h;
}

std::string hex2(std::uint32_t v) {
  std::string h = text::hex_lower(v);
  return "0x" + std::string(h.size() < 2 ? 2 - h.size() : 0, '0') + h;
}

// Folds only ASCII letters, so "response" matches RESPONSE while every other byte must match
// exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A header field of the message: none when absent, else its number within 0..=max.
template <std::size_t N>
Result<std::optional<std::uint32_t>> header_value(const Message& msg, std::string_view name, std::uint32_t max,
                                                  const std::array<Choice, N>* choices) {
  const Value* v = msg.field(name);
  if (!v) return std::optional<std::uint32_t>();
  // The refusal names the accepted range and any choice names, for example "a number up to 255 or
  // one of REQUEST, REQUEST_NO_RETURN, ...".
  auto refuse = [&] {
    std::string what = "a number up to " + std::to_string(max);
    if (choices) {
      what += " or one of ";
      bool first = true;
      for (const auto& c : *choices) {
        if (!first) what += ", ";
        first = false;
        what += c.name;
      }
    }
    return Error::encode("SOME/IP header field " + std::string(name) + ": " + value::to_text(*v) + " is not " + what);
  };
  std::int64_t n = 0;
  switch (v->kind()) {
    // A string counts only as a choice name, never as digits. "response" gives 0x80 for
    // message_type, while "128" is refused.
    case Value::Kind::Str:
      if (choices) {
        for (const auto& c : *choices) {
          if (equal_ignoring_ascii_case(*v->if_str(), c.name)) return std::optional<std::uint32_t>(c.code);
        }
      }
      return refuse();
    case Value::Kind::Bool: n = *v->if_bool() ? 1 : 0; break;
    case Value::Kind::Int: n = *v->if_int(); break;
    case Value::Kind::UInt:
      // A UInt above INT64_MAX cannot fit n, and it exceeds every max anyway.
      if (*v->if_uint() > static_cast<std::uint64_t>(INT64_MAX)) return refuse();
      n = static_cast<std::int64_t>(*v->if_uint());
      break;
    case Value::Kind::Float:
      if (!numeric::is_integral(*v->if_float())) return refuse();
      // Saturation keeps huge floats from overflowing the cast; they then fail the range check.
      // For example 1e30 becomes INT64_MAX and is refused.
      n = numeric::saturating_cast<std::int64_t>(*v->if_float());
      break;
    default: return refuse();
  }
  if (n < 0 || n > static_cast<std::int64_t>(max)) return refuse();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// A typed null pointer lets header_value deduce N for fields that take no names.
const std::array<Choice, 0>* kNoChoices = nullptr;

// A signed 64-bit number in decimal, or hexadecimal after "0x", with an optional sign.
std::optional<std::int64_t> parse_signed(std::string_view s, int base) {
  bool negative = false;
  // The sign may only come first. Called with the "0x" already stripped, "-0x1" reaches base 10
  // and fails at the 'x'.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // A negative magnitude may reach 2^63, which is INT64_MIN; the unsigned 0 - u then converts to
    // it.
    if (u > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(std::uint64_t{0} - u);
  }
  if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

Result<std::uint16_t> take_client_id(Options& options) {
  auto v = options.remove("client_id");
  // Without the option, client_id is 0.
  if (!v) return std::uint16_t{0};
  auto refuse = [](const std::string& shown) {
    return Error::invalid("option client_id: " + shown + " is not a 16-bit unsigned integer");
  };
  std::int64_t n = 0;
  switch (v->kind()) {
    case Value::Kind::Str: {
      const std::string_view t = text::trim_white_space(*v->if_str());
      std::optional<std::int64_t> parsed;
      // A string may be hexadecimal after 0x or 0X, once trimmed; " 0x1A2B " gives 6699.
      if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        parsed = parse_signed(t.substr(2), 16);
      } else {
        parsed = parse_signed(t, 10);
      }
      if (!parsed) return refuse(value::to_text(*v));
      n = *parsed;
      break;
    }
    case Value::Kind::Bool: n = *v->if_bool() ? 1 : 0; break;
    case Value::Kind::Int: n = *v->if_int(); break;
    case Value::Kind::UInt:
      if (*v->if_uint() > static_cast<std::uint64_t>(INT64_MAX)) return refuse(value::to_text(*v));
      n = static_cast<std::int64_t>(*v->if_uint());
      break;
    case Value::Kind::Float:
      if (!numeric::is_integral(*v->if_float())) return refuse(value::to_text(*v));
      n = numeric::saturating_cast<std::int64_t>(*v->if_float());
      break;
    default: return refuse(value::to_text(*v));
  }
  // The refusal shows the number as parsed, so "0x10000" is reported as 65536.
  if (n < 0 || n > 0xFFFF) return refuse(std::to_string(n));
  return static_cast<std::uint16_t>(n);
}

// Service goes above bit 24, major into bits 16 to 23 and method below, so each triple gets its
// own key. For example 0x1234, 1 and 0x8001 give 0x1234018001.
std::uint64_t op_key(std::uint16_t service, std::uint8_t major, std::uint16_t method) noexcept {
  return (std::uint64_t{service} << 24) | (std::uint64_t{major} << 16) | method;
}

const model::ServiceInterface& interface_of(const model::ServiceModel& m, const Op& op) {
  // op.service indexes the interfaces listed under (service_id, major); at throws when the key is
  // absent.
  return m.services.at({op.service_id, op.major})[op.service];
}

}  // namespace

// --- set-up ---------------------------------------------------------------------

Someip::Someip(model::ServiceModel model, std::uint16_t client_id, bool decode_choices, std::optional<bool> stream)
    : model_(std::move(model)),
      plan_(model_, decode_choices),
      client_id_(client_id),
      decode_choices_(decode_choices),
      stream_(stream) {}

Result<CodecBox> Someip::open(CodecSpec spec) {
  // The argument is the path of the model file. Options are all checked before the file is loaded,
  // so a bad option fails without reading it.
  if (!spec.argument) return Error::invalid("the someip codec needs a file: \"someip:path/to/services.xml\"");
  MORVEK_ASSIGN(const std::uint16_t client_id, take_client_id(spec.options));
  MORVEK_ASSIGN(const bool decode_choices, spec.options.take_bool("decode_choices", true));
  std::optional<bool> stream;
  // stream is removed and put back so that a missing option stays nullopt, which differs from a
  // given false. take_bool then reads it.
  if (auto v = spec.options.remove("stream")) {
    spec.options.insert("stream", std::move(*v));
    MORVEK_ASSIGN(stream, spec.options.take_bool("stream", false));
  }
  MORVEK_TRY(std::move(spec.options).finish("the someip codec"));
  auto loaded = model::load(*spec.argument, spec.interrupt);
  if (!loaded.ok()) {
    // A read cut short on request says nothing about the file.
    if (loaded.error().io_kind() == error::IoKind::Interrupted) {
      return std::move(loaded).error().with_context(*spec.argument);
    }
    // Any other load failure becomes a FIBEX error naming the file.
    return Error::fibex(*spec.argument + ": " + loaded.error().detail());
  }
  MORVEK_ASSIGN(auto codec, create(std::move(loaded).value(), *spec.argument, client_id, decode_choices, stream));
  return CodecBox(std::move(codec));
}

Result<std::unique_ptr<Someip>> Someip::create(model::ServiceModel model, std::string_view path,
                                               std::uint16_t client_id, bool decode_choices,
                                               std::optional<bool> stream) {
  std::unique_ptr<Someip> codec(new Someip(std::move(model), client_id, decode_choices, stream));
  // index must run first: the emptiness test, both checks and compile all walk ops_.
  codec->index();
  if (codec->ops_.empty()) {
    return Error::fibex(std::string(path) + " describes no SOME/IP service method, event or field");
  }
  // A datatype that contains itself without end cannot be serialized at all:
  // say so now rather than at the first message.
  // Nor can one whose values that take no bytes hold more values than a message
  // may make out of nothing.
  const payload::Nesting nesting(codec->model_);
  payload::NoBytes no_bytes(codec->model_);
  for (const Op& op : codec->ops_) {
    // Both sides are checked: type 0 stands for every request-side type, and params maps each
    // non-response type to the request parameters.
    for (std::uint8_t type : {std::uint8_t{0}, kResponse}) {
      for (const auto& p : codec->params(op, type)) {
        const Path root(op.name);
        if (nesting.of(p) > payload::kMaxDepth) return payload::too_deep(Path(root, p.name));
        if (no_bytes.too_many(p)) return payload::too_many_from_no_bytes(Path(root, p.name));
      }
    }
  }
  // compile runs only after every parameter of every op has passed both checks.
  codec->compile();
  return codec;
}

void Someip::compile() {
  // planned_ is filled in ops_ order, so planned_[i] belongs to ops_[i]; decode_one indexes both
  // with the same position from by_key_.
  planned_.reserve(ops_.size());
  for (const Op& op : ops_) {
    PlannedOp& planned = planned_.emplace_back();
    for (std::uint8_t type : {std::uint8_t{0}, kResponse}) {
      auto& list = type == kResponse ? planned.response : planned.request;
      for (const auto& p : params(op, type)) {
        // header_name is worked out once, so decode refuses such a parameter without searching the
        // header names per message.
        list.push_back(PlannedParam{&p, plan_.compile(p), p.name, is_header_name(p.name)});
      }
    }
  }
}

void Someip::index() {
  for (const auto& [key, interfaces] : model_.services) {
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      const model::ServiceInterface& iface = interfaces[i];
      // A service without a short name is named by its id.
      const std::string& service = iface.short_name ? *iface.short_name : iface.id;
      for (const auto& [mid, entry] : iface.methods) {
        std::string member;
        OpKind kind = static_cast<OpKind>(entry.kind);
        if (kind == OpKind::Method || kind == OpKind::Event) {
          member = entry.method.short_name ? *entry.method.short_name : entry.method.id;
        } else {
          const std::string& field = entry.field->short_name ? *entry.field->short_name : entry.field->id;
          // A field named speed gives get_speed_field, set_speed_field or changed_speed_field, by
          // accessor kind.
          const char* prefix = kind == OpKind::Getter ? "get_" : kind == OpKind::Setter ? "set_" : "changed_";
          member = prefix + field + "_field";
        }
        std::string name = service + "." + member;
        if (by_name_.contains(name)) {
          name = service + "@" + hex4(key.first) + "v" + std::to_string(key.second) + "." + member;
        }
        // pos is the index the new op gets in ops_, and both lookup tables store it.
        const std::size_t pos = ops_.size();
        by_name_.insert_or_assign(name, pos);
        by_key_.emplace(op_key(key.first, key.second, mid), pos);
        ops_.push_back(Op{std::move(name), i, key.first, mid, kind, key.second});
      }
    }
  }
}

std::span<const model::ServiceParam> Someip::params(const Op& op, std::uint8_t message_type) const {
  const model::MethodEntry& e = interface_of(model_, op).methods.at(op.method_id);
  // Getters have no request parameters. Their response, and both sides of setters and notifiers,
  // carry the one field value.
  switch (op.kind) {
    case OpKind::Method:
    case OpKind::Event:
      return message_type == kResponse ? std::span<const model::ServiceParam>(e.method.return_params)
                                       : std::span<const model::ServiceParam>(e.method.input_params);
    case OpKind::Getter:
      if (message_type != kResponse) return {};
      [[fallthrough]];
    case OpKind::Setter:
    case OpKind::Notifier: return {e.field.get(), 1};
  }
  return {};
}

std::uint16_t Someip::next_session(std::uint16_t service_id, std::uint16_t method_id) {
  std::uint16_t& s = sessions_[(std::uint32_t{service_id} << 16) | method_id];
  // Counts per service and method, wrapping from 0xFFFF back to 1, so 0 is never returned.
  s = s == 0xFFFF ? 1 : static_cast<std::uint16_t>(s + 1);
  return s;
}

// --- decoding ---------------------------------------------------------------------

Status Someip::decode_one(std::span<const std::uint8_t> bytes, const Packet& from, Bytes* owned, Message& out) const {
  // Callers pass length + 8 bytes with length at least 8, so all 16 header bytes are present.
  // Header fields are big-endian.
  const std::uint8_t* h = bytes.data();
  const auto service_id = bytes::load_be<std::uint16_t>(h);
  const auto method_id = bytes::load_be<std::uint16_t>(h + 2);
  const auto length = bytes::load_be<std::uint32_t>(h + 4);
  const auto client_id = bytes::load_be<std::uint16_t>(h + 8);
  const auto session_id = bytes::load_be<std::uint16_t>(h + 10);
  const std::uint8_t protocol = h[12], interface = h[13], type = h[14], code = h[15];

  // The message keeps the whole wire message as its packet, with the timestamp and source of the
  // packet that completed it.
  Packet& p = out.packet.emplace();
  p.timestamp = from.timestamp;
  p.source = from.source;
  // Runs only at the end on success, because bytes may view *owned. Moving owned away before the
  // parameters are read would empty what is being read.
  auto carry_bytes = [&] {
    if (owned) {
      p.data = std::move(*owned);
    } else {
      p.data.assign(bytes.begin(), bytes.end());
    }
  };

  const auto it = by_key_.find(op_key(service_id, interface, method_id));
  // An operation the model lacks, or a TP segment, becomes a message with no name that carries
  // only its bytes.
  if (it == by_key_.end() || (type & kTpFlag)) {
    carry_bytes();
    return {};
  }
  const Op& op = ops_[it->second];
  auto& f = out.fields;
  const PlannedOp& planned = planned_[it->second];
  // Room for the nine header fields plus either the ERROR payload or one field per parameter of
  // the matching side.
  f.reserve(kHeaderNames.size() + (type == kError ? 1 : (type == kResponse ? planned.response : planned.request).size()));
  // Fields built in place: a value moved into a field costs a visit of its variant.
  auto add = [&f](std::string_view name, auto value) {
    f.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
  };
  add("service_id", std::int64_t{service_id});
  add("method_id", std::int64_t{method_id});
  add("length", std::int64_t{length});
  add("client_id", std::int64_t{client_id});
  add("session_id", std::int64_t{session_id});
  add("protocol_version", std::int64_t{protocol});
  add("interface_version", std::int64_t{interface});
  // With decode_choices, known message types and return codes 0 to 15 come out as names;
  // everything else stays a number.
  const auto type_name = decode_choices_ ? message_type_name(type) : std::nullopt;
  if (type_name) {
    add("message_type", *type_name);
  } else {
    add("message_type", std::int64_t{type});
  }
  if (decode_choices_ && code < kReturnCodes.size()) {
    add("return_code", kReturnCodes[code].name);
  } else {
    add("return_code", std::int64_t{code});
  }
  const auto body = bytes.subspan(kHeader);
  if (type == kError) {
    // The body of an ERROR message is not parsed. If non-empty, it becomes a byte-array payload
    // field, a form encode accepts back.
    if (!body.empty()) f.emplace_back("payload", Value(value::Array(std::vector<std::uint8_t>(body.begin(), body.end()))));
  } else {
    payload::Reader reader(body);
    for (const PlannedParam& param : type == kResponse ? planned.response : planned.request) {
      // A parameter with a header field's name would clash with the header field already added, so
      // the message fails to decode.
      if (param.header_name) {
        return Error::decode(Path(Path(op.name), param.name).text() + ": the parameter's name is a SOME/IP header field's");
      }
      Value& value = f.emplace_back(std::piecewise_construct, std::forward_as_tuple(param.name), std::forward_as_tuple()).second;
      if (param.plan && payload::DecodePlan::decode(*param.plan, reader, value)) continue;
      // Off the plan: the serializer reads the parameter again and names what fails.
      value = Value();
      const payload::Serializer ser(model_, decode_choices_);
      const Path root(op.name);
      MORVEK_TRY(ser.decode_param_into(*param.param, nullptr, std::nullopt, reader, Path(root, param.name), value));
    }
  }
  out.name = op.name;
  carry_bytes();
  return {};
}

// Forgets the partial message of one source, or of unsourced packets. Swapping with an empty
// vector also frees the unsourced buffer's capacity.
void Someip::end_source(const std::optional<std::uint64_t>& source) {
  if (source) {
    buffers_.erase(*source);
  } else {
    Bytes().swap(unsourced_);
  }
}

Status Someip::decode(Packet&& packet, std::vector<Message>& out) {
  // Messages held back by an earlier failing call are handed out first, ahead of this packet's.
  const std::size_t first = out.size();
  for (auto& m : pending_) out.push_back(std::move(m));
  pending_.clear();

  // Without the stream option, sourced packets are read as a byte stream and unsourced ones as
  // datagrams.
  const bool is_stream = stream_ ? *stream_ : packet.source.has_value();
  Bytes* buffer = nullptr;
  if (packet.source) {
    auto it = buffers_.find(*packet.source);
    if (it != buffers_.end()) buffer = &it->second;
  } else if (!unsourced_.empty()) {
    buffer = &unsourced_;
  }

  std::optional<Error> error;
  // `owned`: a vector holding exactly `bytes`, given to the message instead of a copy.
  auto decode_message = [&](std::span<const std::uint8_t> bytes, Bytes* owned) {
    // Decoded where it will stay, rather than moved there.
    Status st = decode_one(bytes, packet, owned, out.emplace_back());
    if (st.ok()) return;
    out.pop_back();
    // Only the first error is kept; later messages in the packet are still decoded.
    if (!error) error = std::move(st).error();
  };
  auto length_error = [](std::uint32_t length, std::size_t left) {
    return Error::decode("SOME/IP length field " + std::to_string(length) + " out of range; " +
                         std::to_string(left) + " buffered bytes dropped");
  };

  // The packet is read where it lies; only a message begun in an earlier packet
  // is completed in the buffer, from the bytes it still lacks.
  const std::span<const std::uint8_t> data = packet.data;
  std::size_t pos = 0;
  if (buffer) {
    // Takes only what the buffer lacks up to size, and never reads past the packet. A 5-byte
    // buffer with fill_to(8) takes 3 bytes, or fewer if the packet has fewer.
    auto fill_to = [&](std::size_t size) {
      const std::size_t n = std::min(size - buffer->size(), data.size() - pos);
      buffer->insert(buffer->end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    };
    // The length field ends at byte 8, so a shorter buffer is first topped up to 8 bytes.
    if (buffer->size() < 8) fill_to(8);
    if (buffer->size() >= 8) {
      const std::uint32_t length = bytes::load_be<std::uint32_t>(buffer->data() + 4);
      if (length < 8 || length > kMaxLength) {
        // A bad length makes every byte that follows unreadable as messages, so the buffer and the
        // rest of the packet are dropped and counted in the error.
        error = length_error(length, buffer->size() + (data.size() - pos));
        buffer->clear();
        pos = data.size();
      } else {
        fill_to(std::size_t{length} + 8);
        if (buffer->size() == std::size_t{length} + 8) {
          // The buffer holds exactly one message and is handed over as owned; clear then leaves
          // the moved-from vector empty and usable.
          decode_message(*buffer, buffer);
          buffer->clear();
        }
      }
    }
  }
  // Whole messages are decoded straight from the packet. Fewer than 8 bytes left, or fewer than
  // length + 8, stops the loop.
  while (data.size() - pos >= 8) {
    const std::uint32_t length = bytes::load_be<std::uint32_t>(data.data() + pos + 4);
    const std::size_t left = data.size() - pos;
    if (length < 8 || length > kMaxLength) {
      error = length_error(length, left);
      pos = data.size();
      break;
    }
    // With 20 bytes left and a length of 16, 24 are needed, so the loop stops and the 20 bytes
    // wait.
    if (left < std::size_t{length} + 8) break;
    const auto bytes = data.subspan(pos, std::size_t{length} + 8);
    pos += bytes.size();
    // A datagram of one whole message gives its bytes to the message without a copy.
    decode_message(bytes, bytes.size() == packet.data.size() ? &packet.data : nullptr);
  }

  // What waits: a message still incomplete in the buffer (the packet is then
  // used up) or the packet's bytes after its last whole message.
  const std::size_t waiting = buffer ? buffer->size() : 0;
  const std::size_t rest = data.size() - pos;
  auto drop_buffer = [&] {
    if (buffer == &unsourced_) {
      Bytes().swap(unsourced_);
    } else if (buffer) {
      buffers_.erase(*packet.source);
    }
  };
  // As a stream, an incomplete message stays buffered, or the packet's tail is stored for the next
  // packet from the same source. A packet used up exactly removes the buffer.
  if (is_stream) {
    const auto tail = data.subspan(pos);
    // An incomplete buffer means fill_to reached the packet's end, so there is no tail to store.
    if (waiting != 0) {
      // Kept as it is.
    } else if (rest == 0) {
      drop_buffer();
    } else if (buffer) {
      buffer->assign(tail.begin(), tail.end());
    } else if (packet.source) {
      buffers_.emplace(*packet.source, Bytes(tail.begin(), tail.end()));
    } else {
      unsourced_.assign(tail.begin(), tail.end());
    }
  } else {
    // A datagram carries nothing over. Leftover bytes are an error unless an earlier error was
    // already recorded.
    drop_buffer();
    if (waiting + rest != 0 && !error) {
      error = Error::decode("SOME/IP datagram ends inside a message: " + std::to_string(waiting + rest) +
                            " bytes dropped");
    }
  }

  // On error, this call's messages move to pending_: the caller gets only the error now, and the
  // messages on the next decode.
  if (error) {
    for (std::size_t i = first; i < out.size(); ++i) pending_.push_back(std::move(out[i]));
    out.resize(first);
    return std::move(*error);
  }
  return {};
}

// --- encoding ---------------------------------------------------------------------

Status Someip::encode(const Message& msg, std::vector<Packet>& out) {
  const std::string_view name = msg.name ? std::string_view(*msg.name) : std::string_view();
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) {
    // For an unknown name, the error lists every known name in sorted order.
    std::vector<std::string_view> known;
    known.reserve(by_name_.size());
    for (const auto& [n, pos] : by_name_) known.push_back(n);
    std::sort(known.begin(), known.end());
    std::string list;
    for (auto n : known) {
      if (!list.empty()) list += ", ";
      list += n;
    }
    return Error::unsupported("no SOME/IP method, event or field accessor " + text::quoted(name) + " (known: " + list +
                              ")");
  }
  const Op& op = ops_[found->second];

  // Header fields in the message are optional. service_id, method_id and interface_version, when
  // given, must match the operation's values from the model.
  MORVEK_ASSIGN(const auto service_id, header_value(msg, "service_id", 0xFFFF, kNoChoices));
  if (service_id && *service_id != op.service_id) {
    return Error::encode(std::string(name) + ": service_id " + hex4(*service_id) + " is not the FIBEX's " +
                         hex4(op.service_id));
  }
  MORVEK_ASSIGN(const auto method_id, header_value(msg, "method_id", 0xFFFF, kNoChoices));
  if (method_id && *method_id != op.method_id) {
    return Error::encode(std::string(name) + ": method_id " + hex4(*method_id) + " is not the FIBEX's " +
                         hex4(op.method_id));
  }
  MORVEK_ASSIGN(const auto given_type, header_value(msg, "message_type", 0xFF, &kMessageTypes));
  // Without a message_type, events and change notifiers are sent as NOTIFICATION and everything
  // else as REQUEST.
  const auto type = static_cast<std::uint8_t>(
      given_type.value_or(op.kind == OpKind::Event || op.kind == OpKind::Notifier ? kNotification : 0x00));
  if (type & kTpFlag) {
    return Error::encode(std::string(name) + ": SOME/IP-TP (message type " + hex2(type) + ") is not supported");
  }
  MORVEK_ASSIGN(const auto return_code, header_value(msg, "return_code", 0xFF, &kReturnCodes));
  MORVEK_ASSIGN(const auto protocol, header_value(msg, "protocol_version", 0xFF, kNoChoices));
  MORVEK_ASSIGN(const auto interface, header_value(msg, "interface_version", 0xFF, kNoChoices));
  if (interface && *interface != op.major) {
    return Error::encode(std::string(name) + ": interface_version " + std::to_string(*interface) +
                         " is not the FIBEX's major version " + std::to_string(op.major));
  }
  MORVEK_ASSIGN(const auto client_id, header_value(msg, "client_id", 0xFFFF, kNoChoices));
  MORVEK_ASSIGN(const auto session_id, header_value(msg, "session_id", 0xFFFF, kNoChoices));

  Packet& packet = out.emplace_back();
  Bytes& data = packet.data;
  // Room for the header is made first; the header is written last, once the payload size is known.
  data.resize(kHeader);
  std::span<const model::ServiceParam> params;
  if (type == kError) {
    // An ERROR payload is raw bytes: a byte array, a numeric array, or a list of integers, bools
    // or whole floats within 0 to 255. Without a payload field, the body is empty.
    if (const Value* p = msg.field("payload")) {
      auto append = [&](double d) {
        if (!numeric::is_integral(d) || d < 0 || d > 255) return false;
        data.push_back(static_cast<std::uint8_t>(d));
        return true;
      };
      bool ok = true;
      if (const auto* a = p->if_array()) {
        if (const auto* b = a->get_if<std::uint8_t>()) {
          data.insert(data.end(), b->begin(), b->end());
        } else {
          for (double d : a->to_f64()) ok = ok && append(d);
        }
      } else if (const auto* l = p->if_list()) {
        for (const Value& item : *l) {
          if (const auto* b = item.if_bool()) {
            ok = ok && append(*b ? 1 : 0);
          } else if (const auto* i = item.if_int()) {
            ok = ok && *i >= 0 && *i <= 255 && append(static_cast<double>(*i));
          } else if (const auto* u = item.if_uint()) {
            ok = ok && *u <= 255 && append(static_cast<double>(*u));
          } else if (const auto* f = item.if_float()) {
            ok = ok && append(*f);
          } else {
            ok = false;
          }
        }
      } else {
        ok = false;
      }
      if (!ok) {
        return Error::encode(std::string(name) + ": payload needs a sequence of bytes, not " + value::to_text(*p));
      }
    }
  } else {
    // Any type other than RESPONSE and ERROR selects the request parameters.
    params = this->params(op, type);
    const payload::Serializer ser(model_, decode_choices_);
    const Path root(name);
    for (const auto& param : params) {
      const Path path(root, param.name);
      if (is_header_name(param.name)) {
        return Error::encode(path.text() + ": the parameter's name is a SOME/IP header field's");
      }
      const Value* v = msg.field(param.name);
      // Every parameter must be given; none has a default.
      if (!v) return Error::encode(std::string(name) + ": missing parameter " + text::quoted(param.name));
      MORVEK_TRY(ser.encode_param(param, nullptr, std::nullopt, *v, path, data));
    }
  }
  // A field that is not a header field, the ERROR payload or a parameter of this side is refused
  // rather than ignored.
  for (const auto& entry : msg.fields) {
    const std::string_view field = entry.first;
    if (is_header_name(field) || (type == kError && field == "payload")) continue;
    if (std::any_of(params.begin(), params.end(), [&f = field](const auto& p) { return p.name == f; })) continue;
    const auto type_name = message_type_name(type);
    return Error::unsupported(std::string(name) + " (" + std::string(type_name ? *type_name : "message") +
                              ") has no parameter " + text::quoted(field));
  }
  const std::size_t payload_size = data.size() - kHeader;
  // The length field holds payload + 8 in 32 bits, so the payload may be at most 0xFFFFFFF7 bytes.
  if (payload_size > 0xFFFFFFF7u) return Error::encode(std::string(name) + ": payload too long");

  const std::uint16_t session =
      session_id ? static_cast<std::uint16_t>(*session_id) : next_session(op.service_id, op.method_id);
  std::uint8_t* h = data.data();
  bytes::store_be<std::uint16_t>(h, op.service_id);
  bytes::store_be<std::uint16_t>(h + 2, op.method_id);
  bytes::store_be<std::uint32_t>(h + 4, static_cast<std::uint32_t>(payload_size + 8));
  bytes::store_be<std::uint16_t>(
      h + 8, static_cast<std::uint16_t>(client_id.value_or(type == kNotification ? 0 : client_id_)));
  bytes::store_be<std::uint16_t>(h + 10, session);
  // protocol_version defaults to 1; the interface version written is always the model's major
  // version.
  h[12] = static_cast<std::uint8_t>(protocol.value_or(1));
  h[13] = op.major;
  h[14] = type;
  h[15] = static_cast<std::uint8_t>(return_code.value_or(0));
  return {};
}

}  // namespace morvek_core::codec::someip
