// The signal database: the messages of one network, each with its frame identifier,
// length and signals, and for every signal where its bits lie and how raw bits
// become a physical value. Built once by a reader (DBC here; network descriptions
// fill the same types), never changed afterwards, and owned by the codec using it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "../result.hpp"
#include "../time.hpp"
#include "../value.hpp"
#include "bits.hpp"
#include "coding.hpp"

namespace morvek_core::dbc {

namespace parser {
struct File;
}

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// How a signal's raw bits encode a number (codes in this order).
enum class ValueType : std::uint8_t { Integer, SignMagnitude, OnesComplement, Float32, Float64 };

// A signal value as encoding takes it and decoding returns it. `UInt` holds the
// integers above the signed range, so 64-bit unsigned signals stay exact.
class Value {
 public:
  enum class Kind : std::uint8_t { Int, Float, Text, UInt };
  using Variant = std::variant<std::int64_t, double, std::string, std::uint64_t>;

  static Value integer(std::int64_t n) { return Value(Variant(std::in_place_index<0>, n)); }
  static Value real(double x) { return Value(Variant(std::in_place_index<1>, x)); }
  static Value text(std::string label) { return Value(Variant(std::in_place_index<2>, std::move(label))); }
  static Value unsigned_integer(std::uint64_t n) { return Value(Variant(std::in_place_index<3>, n)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const std::int64_t* if_int() const noexcept { return std::get_if<0>(&v_); }
  const double* if_float() const noexcept { return std::get_if<1>(&v_); }
  const std::string* if_text() const noexcept { return std::get_if<2>(&v_); }
  const std::uint64_t* if_uint() const noexcept { return std::get_if<3>(&v_); }
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  // Exact: Int 1 and Float 1.0 differ; NaN never equals itself.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  explicit Value(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// A named signal value; the name is borrowed (from the caller when encoding, from
// the database message when decoding).
using NamedValue = std::pair<std::string_view, Value>;

struct EncodeOptions {
  bool scaling = true;  // values are physical: factor and offset, or the coding, apply
  bool strict = true;   // every active signal needs a value; ranges are checked
};

struct DecodeOptions {
  bool decode_choices = true;    // raw values with a value-table label decode to it
  bool scaling = true;           // raw values become physical values
  bool skip_incomplete = false;  // signals a short frame lacks are left out instead of failing
};

// A multiplexing condition: present when the multiplexor is present and its raw bit
// pattern lies in one of the inclusive ranges (none: never present).
struct Mux {
  std::size_t multiplexor = 0;  // position in the same message's signals
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

struct Signal {
  std::string name;
  std::uint32_t start_bit = 0;  // least significant bit (little-endian) or most significant (big-endian)
  std::uint32_t size = 0;       // 1..=64 bits
  bool motorola = false;        // big-endian
  bool is_signed = false;       // two's complement, for Integer values only
  ValueType value_type = ValueType::Integer;
  double factor = 1.0;          // physical = raw * factor + offset
  double offset = 0.0;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> initial;  // a raw value, sent for a missing value when not strict
  std::string unit;
  std::vector<std::string> receivers;
  std::optional<std::string> comment;
  // Sorted by raw value; equal raw values keep their description order.
  std::vector<std::pair<std::int64_t, std::string>> choices;
  std::optional<Mux> mux;
  // Replaces factor, offset and choices when present.
  std::optional<coding::Coding> coding;

  // A physical value against min and max, with a tolerance of |factor| * 1e-6.
  Status check_range(double physical) const;
  // A raw value to the signal's bit pattern, checked against the value type's range.
  Result<std::uint64_t> raw_to_bits(const RawValue& raw) const;
};

class Message;

namespace detail {
// What a message's encoding and decoding need of each signal, worked out once: its
// placement, and whether factor and offset allow exact integer arithmetic.
struct SignalPlan {
  bits::Layout layout;
  numeric::i128 factor = 0;  // valid when `exact`
  numeric::i128 offset = 0;
  bool exact = false;        // factor and offset are whole and fit 127 bits
  // An Integer signal of 1 to 63 bits without a coding, whose raw value an
  // int64 holds: decoded without 128-bit arithmetic.
  bool small_int = false;
  bool identity = false;     // factor 1 and offset 0
  bool exact64 = false;      // `exact`, and factor and offset fit an int64
  std::int64_t factor64 = 0;
  std::int64_t offset64 = 0;
  bool mux_valid = true;     // the multiplexing chain ends, within the message
  // How decoding takes the signal when the message's own plan applies: the
  // common kinds in a few operations, every other signal the general way.
  enum class Fast : std::uint8_t {
    General,   // anything below does not describe it
    Raw,       // integer, no labels, factor 1 and offset 0: the raw value
    Exact,     // integer, no labels, whole factor and offset fitting an int64
    Scaled,    // integer, no labels, any other factor and offset: a float
    Float32,   // a single-precision float without a coding
  };
  Fast fast = Fast::General;
  bool is_signed = false;    // the integer kinds: two's complement
  std::uint8_t unused = 0;   // the integer kinds: 64 minus the size
  double factor_f = 1.0;     // the signal's factor and offset, beside the rest of the plan
  double offset_f = 0.0;
  value::Name key;           // the signal's name as a field name, copied whole into each decoded field
};
struct Plan {
  std::vector<SignalPlan> signals;
  bool multiplexed = false;
  bool unique_names = true;  // so a name found anywhere is the first of its kind
  // The shortest frame that holds every signal (none when one never fits), so
  // a frame at least this long needs no check per signal.
  std::optional<std::uint64_t> holds_all;

  // Whether a frame of `length` bytes decodes whole: every signal, without
  // multiplexing, from the padded copy, with nothing that can fail.
  bool takes_whole(std::size_t length) const noexcept {
    return !multiplexed && holds_all && length >= *holds_all && length <= bits::Layout::kPaddedMax;
  }
};
Plan make_plan(const Message& message);
}  // namespace detail

class Message {
 public:
  std::string name;
  std::vector<std::string> transmitters;
  std::vector<std::string> receivers;
  std::vector<Signal> signals;
  std::optional<std::string> comment;
  std::optional<time::Duration> cycle_time;
  std::uint32_t size = 0;  // bytes
  std::uint32_t id = 0;
  bool extended = false;
  bool fd = false;

  // Works out the encoding and decoding plan; Database::create does it for every
  // message. A message used unprepared plans on each call instead.
  void prepare();

  // Named values to exactly `size` frame bytes.
  Result<Bytes> encode(std::span<const NamedValue> fields, const EncodeOptions& options) const;
  // Frame bytes to named values in signal order.
  Result<std::vector<NamedValue>> decode(ByteView data, const DecodeOptions& options) const;
  // The same, into `out` (cleared first), which keeps its capacity between calls.
  Status decode_into(ByteView data, const DecodeOptions& options, std::vector<NamedValue>& out) const;
  // The same values as message fields (Int, Float, UInt, or Str for a label),
  // appended to `out`; on failure `out` is left as it was.
  Status decode_into(ByteView data, const DecodeOptions& options, value::Map& out) const;

 private:
  Status decode_fields_general(ByteView data, const DecodeOptions& options, value::Map& out) const;
  template <class Out>
  Status decode_append(ByteView data, const DecodeOptions& options, Out& out) const;
  template <class Out>
  Status decode_planned(const detail::Plan& plan, ByteView data, const DecodeOptions& options, Out& out) const;
  template <class Out>
  Status decode_unprepared(ByteView data, const DecodeOptions& options, Out& out) const;
  // The plan is made when the message is prepared; a message whose signals
  // changed since plans on every call.
  bool prepared() const noexcept { return plan_.signals.size() == signals.size(); }
  const detail::Plan& plan_for(detail::Plan& scratch) const;
  detail::Plan plan_;
};

// Collects names once each, in first-seen order, in time linear in their number:
// a file may list a hundred thousand receivers for one signal.
class UniqueNames {
 public:
  explicit UniqueNames(std::vector<std::string>& out) : out_(out), seen_(out.begin(), out.end()) {}
  void add(std::string_view name) {
    if (seen_.emplace(name).second) out_.emplace_back(name);
  }

 private:
  std::vector<std::string>& out_;
  std::unordered_set<std::string> seen_;
};

class Database {
 public:
  Database() = default;

  // With the identifier index; fails on a repeated name or (identifier, extended) pair.
  static Result<Database> create(std::string name, std::vector<std::string> ecu_names,
                                 std::vector<Message> messages);
  // Without it: frames found by other means (slot and cycle), identifiers may repeat.
  static Result<Database> without_identifiers(std::string name, std::vector<std::string> ecu_names,
                                              std::vector<Message> messages);
  static Result<Database> build(std::string name, std::vector<std::string> ecu_names,
                                std::vector<Message> messages, bool index_identifiers);

  // The text of a file (Windows-1252, UTF-16 by mark, or UTF-8) read as DBC.
  static Result<Database> from_bytes(std::span<const std::uint8_t> bytes);
  static Result<Database> parse(std::string_view text);
  // A parsed DBC file to a database with the identifier index.
  static Result<Database> from_dbc(const parser::File& file);

  const std::string& name() const noexcept { return name_; }
  const std::vector<std::string>& ecu_names() const noexcept { return ecu_names_; }
  const std::vector<Message>& messages() const noexcept { return messages_; }

  Result<const Message*> message_by_id(std::uint32_t id, bool extended) const;
  Result<const Message*> message_by_name(std::string_view name) const;
  // Lookups that only tell whether the message is there.
  const Message* find_by_id(std::uint32_t id, bool extended) const noexcept {
    if (by_id_.empty()) return nullptr;
    const std::uint64_t key = id_key(id, extended);
    const std::size_t mask = by_id_.size() - 1;
    for (std::size_t slot = id_slot(key);; slot = (slot + 1) & mask) {
      const IdSlot& s = by_id_[slot];
      if (s.key == key) return &messages_[s.index];
      if (s.key == kNoKey) return nullptr;
    }
  }
  const Message* find_by_name(std::string_view name) const noexcept;

  // The ECU names, then every message's transmitters and receivers, each once.
  std::vector<std::string_view> ecus() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::string name_;
  std::vector<std::string> ecu_names_;
  std::vector<Message> messages_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name_;
  // The identifier index, looked up for every received frame: open addressing
  // over a power-of-two table, so a lookup is a multiply and a shift and
  // usually one probe (no division as in a node map). Keys are id | extended << 32;
  // an empty slot holds kNoKey, which no identifier makes.
  struct IdSlot {
    std::uint64_t key;
    std::size_t index;
  };
  static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
  std::vector<IdSlot> by_id_;
  unsigned id_shift_ = 64;
  static std::uint64_t id_key(std::uint32_t id, bool extended) noexcept {
    return std::uint64_t{id} | (std::uint64_t{extended} << 32);
  }
  std::size_t id_slot(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> id_shift_);
  }
};

}  // namespace morvek_core::dbc
