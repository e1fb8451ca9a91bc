// The "dbc" codec: named messages to CAN frames and back by the signal database of
// a DBC file. Its signal options and the `Dbc` codec itself are shared with the
// network-description codecs, which build a `Dbc` over their own database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../dbc/mod.hpp"
#include "e2e.hpp"
#include "mod.hpp"

namespace morvek_core::codec::dbc {

namespace db = morvek_core::dbc;

// The options every signal-database codec takes.
struct SignalOptions {
  bool strict = true;          // encoding needs every active signal and checks ranges
  bool scaling = true;         // values are physical
  bool decode_choices = true;  // labelled raw values decode to their label
  std::optional<value::Value> e2e;  // kept as given; Dbc::create validates it
  std::optional<std::string> ecu;   // the ECU whose view the codec takes

  // Removes "strict", "scaling", "decode_choices", "e2e" and "ecu" (in that order,
  // stopping at the first bad one) and leaves every other key to the caller.
  static Result<SignalOptions> take(Options& options);
};

class Dbc final : public Codec {
 public:
  // The registry's factory: "dbc:path/to/file.dbc".
  static Result<CodecBox> open(CodecSpec spec);
  // Checks the ECU against the database and builds one protection per message that
  // the `e2e` option names.
  static Result<Dbc> create(db::Database database, SignalOptions options);

  // The frame bytes of a named message (its database message's size): ECU rule,
  // field conversion, E2E signal defaults, signal encoding, E2E protection.
  Result<db::Bytes> payload(const Message& msg);

  Status encode(const Message& msg, std::vector<Packet>& out) override;
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  // Every frame is one message: named and decoded when the database has it (and
  // the ECU receives it), nameless otherwise.
  bool one_per_packet() const noexcept override { return true; }
  Result<const std::string*> decode_single(const Packet& packet, message::Fields& fields) override;
  std::optional<Duration> cycle_time(const Message& msg) const override;

  const db::Database& database() const noexcept { return database_; }
  const std::optional<std::string>& ecu() const noexcept { return ecu_; }
  const db::EncodeOptions& encode_options() const noexcept { return encode_options_; }
  const db::DecodeOptions& decode_options() const noexcept { return decode_options_; }
  // The protection of a message, if the `e2e` option names it; a codec without
  // protections answers without a lookup.
  e2e::Protection* protection(std::string_view message) noexcept {
    return protections_.empty() ? nullptr : find_protection(message);
  }
  // Decoded signal values as message fields, with the "e2e" status appended when the
  // message is protected. Fails when the protection's check fails.
  Result<message::Fields> decode_fields(const db::Message& m, message::ByteView data);
  // The same, appended to `fields` (a message's own list, so nothing is moved).
  // An unprotected message, nearly every frame, decodes without a call more.
  Status decode_fields_into(const db::Message& m, message::ByteView data, message::Fields& fields) {
    e2e::Protection* p = protection(m.name);
    if (p == nullptr) return m.decode_into(data, decode_options_, fields);
    return decode_protected(m, *p, data, fields);
  }

 private:
  Dbc() = default;
  e2e::Protection* find_protection(std::string_view message) noexcept;
  Status decode_protected(const db::Message& m, e2e::Protection& protection, message::ByteView data,
                          message::Fields& fields);

  db::Database database_;
  std::optional<std::string> ecu_;
  // Looked up by the message's name for every frame, without a string made for it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, e2e::Protection, NameHash, std::equal_to<>> protections_;
  db::EncodeOptions encode_options_;
  db::DecodeOptions decode_options_;
};

}  // namespace morvek_core::codec::dbc
