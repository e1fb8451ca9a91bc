/*
 * Builds the dbc codec over a parsed CAN database and turns messages into frames and frames back
 * into messages. open checks the argument and options, reads and parses the description file, and
 * passes it to create, which checks the ecu option and builds one E2E protection per configured
 * message name. Encoding turns fields into signal values, adds zeroed E2E signals the caller left
 * out, encodes the frame, protects it and pads CAN FD frames to a valid length. Decoding finds the
 * message by CAN id, leaves it unmatched when the chosen ECU does not receive it, and decodes into
 * the message appended to the output.
 */
#include "dbc.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "../posix.hpp"
#include "../text.hpp"

namespace morvek_core::codec::dbc {
namespace {

// The CAN FD frame lengths a payload is padded to.
constexpr std::array<std::size_t, 16> kFdLengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// Names are joined with ", " and nothing trails; {"A", "B"} gives "A, B" and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// strict, scaling and decode_choices default to true; e2e is taken as any value and only checked
// in create, and ecu stays unset when it is not given.
Result<SignalOptions> SignalOptions::take(Options& options) {
  SignalOptions o;
  MORVEK_ASSIGN(o.strict, options.take_bool("strict", true));
  MORVEK_ASSIGN(o.scaling, options.take_bool("scaling", true));
  MORVEK_ASSIGN(o.decode_choices, options.take_bool("decode_choices", true));
  o.e2e = options.remove("e2e");
  MORVEK_ASSIGN(o.ecu, options.take_str("ecu"));
  return o;
}

Result<CodecBox> Dbc::open(CodecSpec spec) {
  if (!spec.argument) {
    return Error::invalid("the dbc codec needs a file: \"dbc:path/to/file.dbc\"");
  }
  MORVEK_ASSIGN(SignalOptions options, SignalOptions::take(spec.options));
  MORVEK_TRY(std::move(spec.options).finish("the dbc codec"));
  auto bytes = posix::read_file(*spec.argument, posix::kDescriptionFileLimit, spec.interrupt);
  // A failed read reports the description file's path with the error.
  if (!bytes.ok()) return std::move(bytes).error().with_context(*spec.argument);
  MORVEK_ASSIGN(db::Database database, db::Database::from_bytes(*bytes));
  MORVEK_ASSIGN(Dbc codec, create(std::move(database), std::move(options)));
  return CodecBox(std::make_unique<Dbc>(std::move(codec)));
}

Result<Dbc> Dbc::create(db::Database database, SignalOptions options) {
  Dbc codec;
  // The ECU must be one the database names; an empty ECU list gets its own message, otherwise the
  // error lists every ECU.
  if (options.ecu) {
    const std::vector<std::string_view> ecus = database.ecus();
    if (ecus.empty()) {
      return Error::invalid("option ecu: no ECU " + text::quoted(*options.ecu) + " (the network names no ECUs)");
    }
    if (std::find(ecus.begin(), ecus.end(), *options.ecu) == ecus.end()) {
      std::string names;
      for (auto n : ecus) {
        if (!names.empty()) names += ", ";
        names += n;
      }
      return Error::invalid("option ecu: no ECU " + text::quoted(*options.ecu) + " (ECUs: " + names + ")");
    }
  }
  // A null e2e counts as absent. Each entry must name a message in the database, and its
  // protection is sized by that message; a repeated name keeps the last configuration.
  if (options.e2e && !options.e2e->is_null()) {
    const value::Map* entries = options.e2e->if_map();
    if (!entries) {
      return Error::invalid("option e2e: expected a mapping of message names to configurations, not " +
                            value::to_text(*options.e2e));
    }
    for (const auto& [name, config] : *entries) {
      MORVEK_ASSIGN(const db::Message* m, database.message_by_name(name.str()));
      MORVEK_ASSIGN(e2e::Protection protection, e2e::Protection::create(name.str(), m->size, config));
      codec.protections_.insert_or_assign(name.str(), std::move(protection));
    }
  }
  codec.database_ = std::move(database);
  codec.ecu_ = std::move(options.ecu);
  codec.encode_options_ = {options.scaling, options.strict};
  codec.decode_options_ = {options.decode_choices, options.scaling, false};
  return codec;
}

e2e::Protection* Dbc::find_protection(std::string_view message) noexcept {
  auto it = protections_.find(message);
  return it == protections_.end() ? nullptr : &it->second;
}

Result<db::Bytes> Dbc::payload(const Message& msg) {
  const std::string_view name = msg.name ? std::string_view(*msg.name) : std::string_view();
  MORVEK_ASSIGN(const db::Message* m, database_.message_by_name(name));
  // With an ECU chosen, only messages that list it as a transmitter can be encoded.
  if (ecu_) {
    if (m->transmitters.empty()) {
      return Error::encode(m->name + " has no transmitter, so " + *ecu_ + " does not send it");
    }
    if (std::find(m->transmitters.begin(), m->transmitters.end(), *ecu_) == m->transmitters.end()) {
      return Error::encode(m->name + " is sent by " + joined(m->transmitters) + ", not " + *ecu_);
    }
  }
  std::vector<db::NamedValue> values;
  values.reserve(msg.fields.size());
  for (const auto& [field, v] : msg.fields) {
    // Skipped because decode_protected appends a field of this name holding the E2E status, so a
    // decoded message can be sent again.
    if (field == "e2e") continue;
    using K = value::Value::Kind;
    // Bool becomes 1 or 0; any kind not listed here fails the encode.
    switch (v.kind()) {
      case K::Bool: values.emplace_back(field, db::Value::integer(*v.if_bool() ? 1 : 0)); break;
      case K::Int: values.emplace_back(field, db::Value::integer(*v.if_int())); break;
      case K::UInt: values.emplace_back(field, db::Value::unsigned_integer(*v.if_uint())); break;
      case K::Float: values.emplace_back(field, db::Value::real(*v.if_float())); break;
      case K::Str: values.emplace_back(field, db::Value::text(*v.if_str())); break;
      default:
        return Error::encode("signal " + field.str() + ": " + value::to_text(v) + " is not a signal value");
    }
  }
  e2e::Protection* protection = this->protection(m->name);
  if (protection) {
    // Only the caller's own values are searched: with signals {Crc, Counter} and only Counter
    // given, Crc is appended as 0 before the frame is encoded.
    const std::size_t given = values.size();
    for (const std::string& s : protection->signals) {
      const auto first = values.begin();
      const auto last = values.begin() + static_cast<std::ptrdiff_t>(given);
      if (std::none_of(first, last, [&](const db::NamedValue& nv) { return nv.first == s; })) {
        values.emplace_back(s, db::Value::integer(0));
      }
    }
  }
  MORVEK_ASSIGN(db::Bytes frame, m->encode(values, encode_options_));
  if (protection) {
    // Protection covers at most the message's declared size and never reads past the encoded
    // frame.
    const std::size_t n = std::min<std::size_t>(frame.size(), m->size);
    MORVEK_TRY(protection->sender->protect(std::span<std::uint8_t>(frame.data(), n)));
  }
  return frame;
}

Status Dbc::encode(const Message& msg, std::vector<Packet>& out) {
  MORVEK_ASSIGN(db::Bytes bytes, payload(msg));
  // payload has already checked that this name exists, so this second lookup supplies the id and
  // the FD flag.
  MORVEK_ASSIGN(const db::Message* m, database_.message_by_name(msg.name ? *msg.name : std::string()));
  // lower_bound on the ascending lengths picks the first one that is large enough: 10 bytes pad
  // with zeros to 12, 64 stay 64, and 65 fail.
  if (m->fd) {
    const auto it = std::lower_bound(kFdLengths.begin(), kFdLengths.end(), bytes.size());
    if (it == kFdLengths.end()) return Error::encode(std::to_string(bytes.size()) + " bytes exceeds CAN FD");
    bytes.resize(*it, 0);
  }
  Packet& p = out.emplace_back();
  p.data = std::move(bytes);
  p.can = message::CanHeader{m->id, m->extended, m->fd, m->fd};
  return {};
}

Result<message::Fields> Dbc::decode_fields(const db::Message& m, message::ByteView data) {
  message::Fields fields;
  MORVEK_TRY(decode_fields_into(m, data, fields));
  return fields;
}

Status Dbc::decode_protected(const db::Message& m, e2e::Protection& protection, message::ByteView data,
                             message::Fields& fields) {
  // The signals decode straight into the list, which has room made for them
  // and for the E2E status at most once.
  fields.reserve(fields.size() + m.signals.size() + 1);
  // The E2E check reads the same bytes the signals were decoded from, up to the message's size,
  // and its status is added as the last field.
  MORVEK_TRY(m.decode_into(data, decode_options_, fields));
  const std::size_t n = std::min<std::size_t>(data.size(), m.size);
  MORVEK_ASSIGN(const e2e::CheckStatus status, protection.receiver->check(data.first(n)));
  fields.emplace_back("e2e", value::Value(e2e::status_name(status)));
  return {};
}

Result<const std::string*> Dbc::decode_single(const Packet& packet, message::Fields& fields) {
  // A packet without a CAN header, with an unknown id, or with a message the chosen ECU does not
  // receive is left undecoded.
  const db::Message* m = packet.can ? database_.find_by_id(packet.can->id, packet.can->extended) : nullptr;
  if (m && ecu_ && std::find(m->receivers.begin(), m->receivers.end(), *ecu_) == m->receivers.end()) {
    m = nullptr;
  }
  if (!m) return nullptr;  // passed through
  MORVEK_TRY(decode_fields_into(*m, packet.data, fields));
  return &m->name;
}

Status Dbc::decode(Packet&& packet, std::vector<Message>& out) {
  // Decoded straight into the message the caller keeps; on failure the caller
  // discards what was appended.
  Message& msg = out.emplace_back();
  MORVEK_ASSIGN(const std::string* name, decode_single(packet, msg.fields));
  if (name) msg.name = *name;
  // Moved only after decode_single has read packet.data; moving it earlier would leave nothing to
  // decode.
  msg.packet = std::move(packet);
  return {};
}

std::optional<Duration> Dbc::cycle_time(const Message& msg) const {
  // A nameless message, or a name not in the database, has no cycle time, and neither case is an
  // error.
  if (!msg.name) return std::nullopt;
  const db::Message* m = database_.find_by_name(*msg.name);
  return m ? m->cycle_time : std::nullopt;
}

}  // namespace morvek_core::codec::dbc
