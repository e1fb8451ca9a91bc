// SOME/IP payload serialization: one parameter's value to bytes and back, driven
// by the datatypes and codings of a service description. Pure functions over a
// read-only model: no state between calls, no locks, allocations only for the
// results.
//
// Wire rules: fixed-width integers and IEEE 754 floats, big-endian unless the
// parameter's utilization says otherwise; strings with a leading length field or
// a fixed size; structures with an optional length field; unions with a length
// field and a 1-based type field; arrays of fixed size or with a length field
// counted in bytes. Length and type fields are big-endian. What cannot be
// expressed is refused as "unsupported SOME/IP serialization", never guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../result.hpp"
#include "../value.hpp"
#include "model.hpp"

namespace morvek_core::someip::payload {

namespace model = ::morvek_core::someip;
using value::Value;

// Datatypes may refer to themselves, so every walk over them is bounded: a value
// nested deeper than this many levels (parameters, members and array
// dimensions each count one) is refused instead of exhausting the stack.
inline constexpr unsigned kMaxDepth = 64;

// Values that take no bytes (structures whose members take none, fixed arrays
// of such elements or of none) cost the payload nothing, so the description
// alone would set how many of them a message makes: a fixed count of 2^32-1, or
// a few structures that each hold two of the next, make billions. A value taking
// no bytes may hold at most this many values; a description that needs more is
// refused instead of filling memory.
inline constexpr std::size_t kMaxValuesFromNoBytes = 4096;

// Where a value sits, for error texts only. Paths are built on the stack as the
// walk goes down and turned into text only when an error is made, so a payload
// that serializes cleanly never formats one.
class Path {
 public:
  explicit Path(std::string_view root) noexcept : name_(root) {}
  Path(const Path& parent, std::string_view member) noexcept : parent_(&parent), name_(member) {}
  Path(const Path& parent, std::size_t index) noexcept : parent_(&parent), index_(index), is_index_(true) {}

  std::string text() const;

 private:
  void append_to(std::string& out) const;

  const Path* parent_ = nullptr;
  std::string_view name_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

// A cursor over payload bytes (borrowed).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // The next `n` bytes, or "truncated payload" naming `path`.
  Result<std::span<const std::uint8_t>> take(std::size_t n, const Path& path) {
    if (n > remaining()) return truncated(n, path);
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // `n` (at most 8) bytes as an unsigned big-endian number.
  Result<std::uint64_t> uint(std::size_t n, const Path& path) {
    if (n > remaining()) return truncated(n, path);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += n;
    return v;
  }

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  // The bytes not yet read, and a step over `n` (at most remaining()) of them.
  std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }
  void skip(std::size_t n) noexcept { pos_ += n; }

 private:
  Error truncated(std::size_t n, const Path& path) const;

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class Serializer {
 public:
  Serializer(const model::ServiceModel& model, bool decode_choices) noexcept
      : model_(&model), decode_choices_(decode_choices) {}

  // One parameter's value from `reader`. `inherited` and `big_endian` come from
  // the enclosing element (none for a message's own parameters).
  Result<Value> decode_param(const model::ServiceParam& param, const model::SerialAttributes* inherited,
                             std::optional<bool> big_endian, Reader& reader, const Path& path) const;
  // The same, decoding into `out` (the codec's field) instead of a new value.
  Status decode_param_into(const model::ServiceParam& param, const model::SerialAttributes* inherited,
                           std::optional<bool> big_endian, Reader& reader, const Path& path, Value& out) const;
  // Appends one parameter's bytes to `out`. On failure, bytes already appended
  // stay; the caller discards the whole payload.
  Status encode_param(const model::ServiceParam& param, const model::SerialAttributes* inherited,
                      std::optional<bool> big_endian, const Value& value, const Path& path,
                      std::vector<std::uint8_t>& out) const;

 private:
  struct Context;
  struct Scalar;
  struct Numeric;

  // Decoders write their value into `out`, so nested values are built in place.
  Status decode_param_at(const model::ServiceParam& p, const model::SerialAttributes* inherited,
                         std::optional<bool> big_endian, Reader& r, const Path& path, unsigned depth,
                         Value& out) const;
  Status encode_param_at(const model::ServiceParam& p, const model::SerialAttributes* inherited,
                         std::optional<bool> big_endian, const Value& v, const Path& path,
                         std::vector<std::uint8_t>& out, unsigned depth) const;

  Status decode_array(const model::ServiceParam& p, const model::DatatypeDef& dt, const Context& ctx,
                      std::size_t dim, Reader& r, const Path& path, unsigned depth, Value& out) const;
  Status encode_array(const model::ServiceParam& p, const model::DatatypeDef& dt, const Context& ctx,
                      std::size_t dim, const Value& v, const Path& path, std::vector<std::uint8_t>& out,
                      unsigned depth) const;
  Status decode_datatype(const model::DatatypeDef& dt, const Context& ctx, Reader& r, const Path& path,
                         unsigned depth, Value& out) const;
  Status encode_datatype(const model::DatatypeDef& dt, const Context& ctx, const Value& v, const Path& path,
                         std::vector<std::uint8_t>& out, unsigned depth) const;
  Status decode_coding(const model::CodingDef& coding, const Context& ctx, Reader& r, const Path& path,
                       Value& out) const;
  Status encode_coding(const model::CodingDef& coding, const Context& ctx, const Value& v,
                       const model::DatatypeDef* enumeration, const Path& path,
                       std::vector<std::uint8_t>& out) const;

  Result<const model::DatatypeDef*> datatype(const model::ServiceParam& p, const Path& path) const;
  Result<const model::CodingDef*> coding(std::string_view id, const model::CodingDef* linked,
                                         const Path& path) const;
  Result<const model::CodingDef*> common_coding(const model::DatatypeDef& dt, const Context& ctx,
                                                const Path& path) const;
  Result<const model::CodingDef*> enum_coding(const model::DatatypeDef& dt, const Context& ctx,
                                              const Path& path) const;
  // The typed-array form of an array's element datatype, none when it has none.
  Result<std::optional<Numeric>> numeric(const model::DatatypeDef& dt, const Context& ctx, const Path& path,
                                         unsigned depth) const;

  const model::ServiceModel* model_;
  bool decode_choices_;

  friend class DecodePlan;
};

// The decode walk compiled once per codec. A parameter's plan has its codings,
// byte orders, length and type fields, member names and nested plans resolved,
// so a payload decodes without a lookup, a path or an allocation beyond the
// values. A plan only ever reads what the Serializer would read the same way:
// whatever the description leaves unclear, and any payload it cannot read
// (truncated, invalid text, nested too deep), it hands back, and the Serializer
// decodes that parameter again and gives the error.
class DecodePlan {
 public:
  struct Node;

  DecodePlan(const model::ServiceModel& model, bool decode_choices);
  DecodePlan(const DecodePlan&) = delete;
  DecodePlan& operator=(const DecodePlan&) = delete;
  ~DecodePlan();

  // The plan of a message's own parameter (no inherited attributes, big-endian
  // unless its own usage says otherwise); none when the description alone shows
  // that every value of it fails. Plans of the datatypes beneath are compiled
  // once and shared.
  const Node* compile(const model::ServiceParam& param);

  // Decodes one parameter into `out` and moves `reader` past it; false when the
  // Serializer must decode it, with `reader` untouched and `out` to be reset.
  static bool decode(const Node& plan, Reader& reader, Value& out);

 private:
  using Context = Serializer::Context;
  using ParamKey = std::tuple<const model::ServiceParam*, const model::SerialAttributes*, bool>;
  using TypeKey = std::tuple<const model::DatatypeDef*, const model::ParamUsage*, const model::SerialAttributes*, bool>;
  struct Task;

  Node* make();
  Node* param_node(const model::ServiceParam& p, const model::SerialAttributes* inherited, bool big_endian);
  Node* type_node(const model::DatatypeDef& dt, const Context& ctx);
  void fill_param(Node& node, const model::ServiceParam& p, const model::SerialAttributes* inherited,
                  bool big_endian);
  void fill_type(Node& node, const model::DatatypeDef& dt, const Context& ctx);
  void fill_coding(Node& node, const model::CodingDef& c, const Context& ctx);
  Node* array_nodes(const model::ServiceParam& p, const model::DatatypeDef& dt, const Context& ctx);

  Serializer ser_;
  std::vector<std::unique_ptr<Node>> nodes_;  // plans point at each other
  std::map<ParamKey, Node*> params_;
  std::map<TypeKey, Node*> types_;
  std::vector<Task> tasks_;  // nodes made but not filled yet, so compiling never recurses
};

// The least nesting (in the levels kMaxDepth counts) that any value of a
// parameter needs; above kMaxDepth when the description alone shows that every
// value nests too deep, for instance a structure that contains itself.
class Nesting {
 public:
  explicit Nesting(const model::ServiceModel& model);
  unsigned of(const model::ServiceParam& param) const;

 private:
  unsigned of_datatype(const model::DatatypeDef* dt) const;
  unsigned of_dims(const model::ServiceParam& p, std::size_t dim) const;

  std::unordered_map<const model::DatatypeDef*, unsigned> depth_;
};

// Where values that take no bytes would hold more than kMaxValuesFromNoBytes
// values. Structures count as taking no bytes whenever their members take none,
// whatever length field the context might add.
class NoBytes {
 public:
  explicit NoBytes(const model::ServiceModel& model);
  // Whether a value of `param`, or a part of it, takes no bytes and holds too
  // many values. Datatypes an earlier call looked at are not looked at again,
  // so asking for every parameter until the first yes is one pass over the
  // description.
  bool too_many(const model::ServiceParam& param);

 private:
  // The values a value of `p` holds when it takes no bytes; 0 when it takes
  // some. `worst` gets the most that any of its array levels holds.
  std::size_t of_param(const model::ServiceParam& p, std::size_t& worst) const;

  std::unordered_map<const model::DatatypeDef*, std::size_t> values_;  // datatypes whose values take no bytes
  std::unordered_set<const model::DatatypeDef*> seen_;
};

// The error of a value nested deeper than kMaxDepth, at `path`.
Error too_deep(const Path& path);
// The error of a value that takes no bytes and holds more than
// kMaxValuesFromNoBytes values, at `path`.
Error too_many_from_no_bytes(const Path& path);

}  // namespace morvek_core::someip::payload
