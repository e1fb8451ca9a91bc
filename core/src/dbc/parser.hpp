// The DBC file parser: the whole text of a DBC file to its statements. It keeps
// what the database is built from and skips everything else (new symbols, bit
// timing, value tables, environment variables, signal groups, relations), so
// files from any tool read as long as their statements are well formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../result.hpp"

namespace morvek_core::dbc::parser {

// A BO_ number: bit 31 marks a 29-bit identifier, which is the low 29 bits.
struct MessageId {
  std::uint32_t id = 0;
  bool extended = false;
  friend bool operator==(const MessageId&, const MessageId&) = default;
  std::uint64_t key() const noexcept { return std::uint64_t{id} | (std::uint64_t{extended} << 32); }
};

// An attribute value: unsigned, signed, float or text, by how it is written.
using AttrValue = std::variant<std::uint64_t, std::int64_t, double, std::string>;

enum class ObjectType : std::uint8_t { Network, Node, Message, Signal, EnvVar };

struct MuxIndicator {
  enum class Kind : std::uint8_t { None, Multiplexor, Multiplexed, Both };  // -, M, mN, mNM
  Kind kind = Kind::None;
  std::uint64_t number = 0;
};

struct Signal {
  std::string name;
  MuxIndicator mux;
  std::uint64_t start_bit = 0;
  std::uint64_t size = 0;
  bool big_endian = false;  // byte order 0
  bool is_signed = false;   // value type -
  double factor = 1.0;
  double offset = 0.0;
  double min = 0.0;
  double max = 0.0;
  std::string unit;
  std::vector<std::string> receivers;  // without the no-node placeholder
};

struct Message {
  MessageId id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> transmitter;
  std::vector<Signal> signals;
};

struct Transmitters {  // BO_TX_BU_
  MessageId id;
  std::vector<std::string> nodes;
};

struct Comment {  // CM_
  ObjectType object = ObjectType::Network;
  MessageId id;          // Message, Signal
  std::string name;      // Node, Signal, EnvVar
  std::string text;
};

struct AttrDef {  // BA_DEF_
  enum class Type : std::uint8_t { Int, Hex, Float, String, Enum };
  ObjectType object = ObjectType::Network;
  std::string name;
  Type type = Type::Int;
  std::vector<std::string> labels;  // Enum
};

struct AttrDefault {  // BA_DEF_DEF_
  std::string name;
  AttrValue value;
};

struct Attr {  // BA_
  std::string name;
  ObjectType object = ObjectType::Network;
  MessageId id;      // Message, Signal
  std::string item;  // node, signal or environment variable name
  AttrValue value;
};

struct ValueTable {  // VAL_ for a signal
  MessageId id;
  std::string signal;
  std::vector<std::pair<std::int64_t, std::string>> pairs;
};

struct ValueType {  // SIG_VALTYPE_
  MessageId id;
  std::string signal;
  std::uint64_t type = 0;
};

struct MuxValues {  // SG_MUL_VAL_
  MessageId id;
  std::string signal;
  std::string multiplexor;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

struct File {
  std::string version;
  std::vector<std::string> nodes;
  std::vector<Message> messages;
  std::vector<Transmitters> transmitters;
  std::vector<Comment> comments;
  std::vector<AttrDef> attr_defs;
  std::vector<AttrDefault> attr_defaults;
  std::vector<Attr> attrs;
  std::vector<ValueTable> value_tables;
  std::vector<ValueType> value_types;
  std::vector<MuxValues> mux_values;
};

// Error::Dbc "line {}: {}" for the first statement it cannot read.
Result<File> parse(std::string_view text);

}  // namespace morvek_core::dbc::parser
