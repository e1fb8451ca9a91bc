/*
 * Encodes and decodes SOME/IP payload values from a service model's parameter, datatype and coding
 * descriptions. Serializer walks a parameter recursively, resolving codings into a Scalar wire
 * form and handling structures, unions, typedefs, strings and arrays; it reads through a Reader
 * and appends to a byte vector, reserving length fields first and patching them afterwards.
 * Nesting and NoBytes iterate over all of a model's datatypes to a fixpoint: one finds the least
 * depth each datatype needs, the other how many values a datatype yields from zero bytes.
 * DecodePlan compiles a parameter once into a graph of Nodes, built through a task stack and
 * shared by key, and its decode runs that graph over a raw Cursor. The plan gives false without
 * error text on failure and leaves the Reader unmoved. Both paths count depth per parameter and
 * per array dimension, and both refuse anything past kMaxDepth.
 */
#include "payload.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>

#include "../bytes.hpp"
#include "../numeric.hpp"
#include "../text.hpp"

namespace morvek_core::someip::payload {

using model::BaseDataKind;
using model::CodedCategory;
using model::CodedEncoding;
using model::CodingDef;
using model::ComplexClass;
using model::DatatypeDef;
using model::ParamUsage;
using model::SerialAttributes;
using model::ServiceParam;
using numeric::i128;
using Bytes = std::vector<std::uint8_t>;

// Per-parameter state passed down a decode or encode: the usage, the serialization attributes in
// force and the byte order. context_of builds it, and each member gets a fresh one built from
// passed_on(attrs).
struct Serializer::Context {
  const ParamUsage* usage = nullptr;        // the parameter's own, never inherited
  const SerialAttributes* attrs = nullptr;  // in force: own or inherited
  // Defaults to big-endian. The caller's optional byte order replaces it, and the utilization's
  // is_high_low_byte_order replaces that.
  bool big_endian = true;
};

// The wire form ScalarOf::get resolves a coding to: an integer of 1 to 8 bytes, a 4- or 8-byte
// float, or text whose size comes from its coded type's category instead of `bytes`.
struct Serializer::Scalar {
  enum class Kind : std::uint8_t { Integer, Float32, Float64, Text };
  Kind kind = Kind::Integer;
  bool is_signed = false;
  unsigned bytes = 0;  // Integer: 1 to 8
};

// The element form of an innermost array dimension whose elements go straight into a typed array.
// Serializer::numeric fills it, and the byte order is that of the innermost typedef member it
// looked through.
struct Serializer::Numeric {
  value::Array::Type type;
  Scalar scalar;
  bool big_endian;
};

// --- paths and errors --------------------------------------------------------

void Path::append_to(std::string& out) const {
  // Builds from the root down: an index segment appends "[n]" with no separator, and a named
  // segment is preceded by '.' only when it has a parent. For example, root "req", then name "a",
  // then index 2 gives "req.a[2]".
  if (parent_) parent_->append_to(out);
  if (is_index_) {
    out += '[';
    out += std::to_string(index_);
    out += ']';
  } else {
    if (parent_) out += '.';
    out += name_;
  }
}

std::string Path::text() const {
  std::string out;
  append_to(out);
  return out;
}

namespace {

// Prints a 128-bit integer in decimal, since std::to_string has no overload for it. For example,
// -42 negates to 42, writes '2' then '4' backwards from the buffer's end, then prefixes '-'.
std::string i128_text(i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // The negation happens in the unsigned type, so the most negative i128 becomes its magnitude
  // without signed overflow.
  numeric::u128 u = neg ? numeric::u128(0) - numeric::u128(v) : numeric::u128(v);
  // 48 bytes hold the 39 digits of the largest 128-bit magnitude plus a sign.
  char buf[48];
  char* p = buf + sizeof buf;
  while (u) {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

// Renders an optional bit count for error texts as "Some(n)" or "None".
std::string bits_text(std::optional<std::uint32_t> bits) {
  return bits ? "Some(" + std::to_string(*bits) + ")" : std::string("None");
}

// The errors stay out of line, so the decoders that inline all they call
// (flatten, below) grow by their fast paths only.
[[gnu::noinline, gnu::cold]] Error unsupported(const Path& path, std::string_view what) {
  return Error::unsupported(path.text() + ": unsupported SOME/IP serialization: " + std::string(what));
}

// Not marked cold like its neighbours. Every encode-time complaint about the value itself goes
// through here with the path as a prefix.
Error encode_error(const Path& path, std::string_view what) { return Error::encode(path.text() + ": " + std::string(what)); }

[[gnu::noinline, gnu::cold]] Error truncated(const Path& path, std::size_t needed, std::size_t left) {
  return Error::decode(path.text() + ": truncated payload (" + std::to_string(needed) + " bytes needed, " +
                       std::to_string(left) + " left)");
}

// The byte size of a length or type field: 8, 16 or 32 bits; 32 when not given.
Result<unsigned> field_bytes(std::optional<std::uint32_t> bits, std::string_view what, const Path& path) {
  // An unset width means 32 bits, i.e. 4 bytes. For example, 16 gives 2, while 24 gives an
  // unsupported error naming "24 bits".
  const std::uint32_t w = bits.value_or(32);
  if (w != 8 && w != 16 && w != 32) return unsupported(path, std::string(what) + " of " + std::to_string(w) + " bits");
  return w / 8;
}

// Appends the low `n` bytes of `v`.
void write_uint(Bytes& out, std::uint64_t v, unsigned n, bool big_endian) {
  // Appends by index rather than by pointer, because `out` may reallocate on resize. Bits above
  // 8·n are dropped, so callers range-check first.
  const std::size_t at = out.size();
  out.resize(at + n);
  std::uint8_t* p = out.data() + at;
  for (unsigned i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(v >> (8 * i));
    // Byte i is the i-th least significant; big-endian puts it at n-1-i. For example, 0x1234 with
    // n=2 gives 12 34 big-endian and 34 12 little-endian.
    p[big_endian ? n - 1 - i : i] = b;
  }
}

// The inverse of write_uint for n up to 8. Big-endian folds the bytes in from the first one,
// little-endian from the last, so both end with the least significant byte shifted in last.
std::uint64_t read_uint(const std::uint8_t* p, unsigned n, bool big_endian) noexcept {
  std::uint64_t v = 0;
  if (big_endian) {
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  } else {
    for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}

// Reserves a length field of `n` bytes at the end of `out`; returns its offset.
std::size_t reserve_len(Bytes& out, unsigned n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return at;
}

// Writes into the field at `at` the number of bytes from `start` to the end.
Status patch_len(Bytes& out, std::size_t at, unsigned n, std::size_t start, const Path& path) {
  // `start` is the first byte after the length field, so the length counts only what follows it;
  // in a union that includes nothing of the type field.
  const std::size_t len = out.size() - start;
  // The n >= 8 guard avoids a 64-bit shift by 64. For n=1, max is 255, so a 300-byte body fails
  // with "300 bytes do not fit a 8-bit length field".
  const std::uint64_t max = n >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * n)) - 1;
  if (len > max) {
    return encode_error(path, std::to_string(len) + " bytes do not fit a " + std::to_string(8 * n) +
                                  "-bit length field");
  }
  // Length fields are always written big-endian, whatever byte order the value itself uses;
  // Cursor::field reads them the same way.
  for (unsigned i = 0; i < n; ++i) out[at + i] = static_cast<std::uint8_t>(len >> (8 * (n - 1 - i)));
  return {};
}

// Nearest 32-bit float; values beyond its range become infinities the way the
// hardware rounds them, without the undefined out-of-range conversion.
float to_f32(double d) noexcept {
  // NaN and infinities skip this branch and convert directly; finite values within FLT_MAX also
  // convert directly.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    // Halfway between FLT_MAX and the next power of two rounds up (FLT_MAX is odd).
    const double half_way = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::fabs(d) >= half_way) return d > 0 ? HUGE_VALF : -HUGE_VALF;
    return d > 0 ? FLT_MAX : -FLT_MAX;
  }
  return static_cast<float>(d);
}

// The values in `v`, itself included, up to kMaxValuesFromNoBytes + 1.
std::size_t values_in(const Value& v) {
  // Counts the value itself plus all nested map and list items; a typed array counts as one value.
  // For example, a map of two integers gives 3.
  std::size_t n = 1;
  // Each addition is capped at kMaxValuesFromNoBytes + 1, so the result stays bounded for callers
  // comparing against that limit.
  auto add = [&n](const Value& item) { n = std::min(n + values_in(item), kMaxValuesFromNoBytes + 1); };
  if (const auto* map = v.if_map()) {
    for (const auto& [name, item] : *map) add(item);
  } else if (const auto* list = v.if_list()) {
    for (const auto& item : *list) add(item);
  }
  return n;
}

std::string joined_names(const std::vector<ServiceParam>& members) {
  std::string out;
  for (const auto& m : members) {
    if (!out.empty()) out += ", ";
    // A member with neither a linked name nor a short name is listed under model::param_name,
    // matching member_name.
    out += m.name.empty() && !m.short_name ? model::param_name(m) : m.name;
  }
  return out;
}

// Returns a reference either into the member or into `scratch`. The next call with the same
// scratch overwrites it, so each caller uses the name before asking for another.
const std::string& member_name(const ServiceParam& m, std::string& scratch) {
  if (!m.name.empty() || m.short_name) return m.name;  // linked
  scratch = model::param_name(m);
  return scratch;
}

// Attributes reach members only when pass_on_to_subelements is set. Otherwise members start with
// none, unless their own utilization supplies some in context_of.
const SerialAttributes* passed_on(const SerialAttributes* attrs) {
  return attrs && attrs->pass_on_to_subelements.value_or(false) ? attrs : nullptr;
}

// --- integers ----------------------------------------------------------------

// The integer a value stands for, or the error of an integer coding.
Result<i128> integer_of(const Value& v, const Path& path) {
  // Int and UInt convert exactly, and Bool becomes 0 or 1. A float converts only when it is
  // integral and below 1.9e19 in magnitude; any other float, and any list, map or null, falls
  // through to the "needs an integer" error.
  switch (v.kind()) {
    case Value::Kind::Int: return i128(*v.if_int());
    case Value::Kind::UInt: return i128(*v.if_uint());
    case Value::Kind::Bool: return i128(*v.if_bool() ? 1 : 0);
    case Value::Kind::Float: {
      const double d = *v.if_float();
      if (numeric::is_integral(d) && std::fabs(d) < 1.9e19) return static_cast<i128>(d);
      break;
    }
    // A string gets its own message, since for an enumeration it would have been matched against
    // entry texts before reaching here.
    case Value::Kind::Str: return encode_error(path, "needs a number, not " + value::to_text(v));
    default: break;
  }
  return encode_error(path, "needs an integer, not " + value::to_text(v));
}

Status write_integer(Bytes& out, i128 v, bool is_signed, unsigned bytes, bool big_endian, const Path& path) {
  const unsigned bits = 8 * bytes;
  // The range follows from the byte width. For one signed byte it is -128..=127, so 200 fails with
  // "200 is out of range -128..=127"; 8 unsigned bytes allow up to 2^64-1, which still fits i128.
  const i128 lo = is_signed ? -(i128(1) << (bits - 1)) : 0;
  const i128 hi = is_signed ? (i128(1) << (bits - 1)) - 1 : (i128(1) << bits) - 1;
  if (v < lo || v > hi) {
    return encode_error(path, i128_text(v) + " is out of range " + i128_text(lo) + "..=" + i128_text(hi));
  }
  // Going through u128 keeps the two's-complement low bytes of a negative value. For example, -1
  // in 2 bytes becomes FF FF.
  write_uint(out, static_cast<std::uint64_t>(static_cast<numeric::u128>(v)), bytes, big_endian);
  return {};
}

Value integer_value(std::uint64_t u, bool is_signed, unsigned bytes) {
  if (!is_signed) return Value::from_u64(u);
  // Sign-extends by shifting the field's top bit up to bit 63 and arithmetic-shifting back. For
  // example, one byte 0xFF shifts by 56 and back to -1. With 8 bytes the shift is 0 and the bits
  // are taken as they are.
  const unsigned shift = 64 - 8 * bytes;
  return Value(static_cast<std::int64_t>(u << shift) >> shift);
}

// --- strings -----------------------------------------------------------------

enum class Charset : std::uint8_t { Latin1, Utf8, Utf16 };

Result<Charset> charset_of(const model::CodedTypeDef& ct, const Path& path) {
  // An ASCII string base type is read as Latin-1 whatever encoding is given. No encoding means
  // UTF-8, and UCS-2 is treated as UTF-16. ScalarOf::get has already checked that base_data_type
  // is set.
  if (*ct.base_data_type == BaseDataKind::AAsciiString) return Charset::Latin1;
  if (!ct.encoding || *ct.encoding == CodedEncoding::Utf8) return Charset::Utf8;
  if (*ct.encoding == CodedEncoding::Utf16 || *ct.encoding == CodedEncoding::Ucs2) return Charset::Utf16;
  return unsupported(path, "string encoding " + std::string(fibex::name(*ct.encoding)));
}

Result<std::size_t> fixed_string_size(const ParamUsage* usage, const model::CodedTypeDef& ct, const Path& path) {
  // The usage's bit length overrides the coded type's, and it must be a positive multiple of 8.
  // For example, 256 bits gives 32 bytes, while 0, 12 or an unset length is unsupported.
  const auto bits = usage && usage->bit_length ? usage->bit_length : ct.bit_length;
  if (!bits || *bits == 0 || *bits % 8 != 0) return unsupported(path, "a fixed-length string of " + bits_text(bits) + " bits");
  return *bits / 8;
}

// The text of a string's bytes into `out`; false when they are not valid in
// their encoding.
bool decode_text(std::span<const std::uint8_t> b, Charset cs, Value& out) {
  std::string s;
  switch (cs) {
    // Latin-1 maps each byte to the same code point and stops at the first 0. It never fails.
    case Charset::Latin1:
      for (std::uint8_t c : b) {
        if (c == 0) break;
        text::append_utf8(s, c);
      }
      out = Value(std::move(s));
      return true;
    case Charset::Utf8: {
      // A leading UTF-8 byte order mark is dropped, the text ends at the first 0 or at the end,
      // and the bytes up to there must be valid UTF-8. They are placed into `out`'s variant
      // directly.
      if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) b = b.subspan(3);
      const auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
      const std::string_view t(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(end - b.begin()));
      if (!text::is_utf8(t)) return false;
      out.variant().emplace<std::string>(t);
      return true;
    }
    case Charset::Utf16: {
      // A little-endian mark FF FE switches to little-endian and a mark FE FF is skipped. With no
      // mark, units are read big-endian, matching what encode_text writes.
      bool be = true;
      if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        be = false;
        b = b.subspan(2);
      } else if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        b = b.subspan(2);
      }
      // The loop reads whole 2-byte units, so a final odd byte is never read. A 0 unit ends the
      // text.
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        const auto unit = static_cast<char32_t>(be ? (b[i] << 8) | b[i + 1] : (b[i + 1] << 8) | b[i]);
        if (unit == 0) break;
        // A low surrogate without a preceding high surrogate makes the string invalid.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate needs another full unit after it. If fewer than 2 bytes follow, the
          // string is invalid.
          if (i + 3 >= b.size()) return false;
          const auto low = static_cast<char32_t>(be ? (b[i + 2] << 8) | b[i + 3] : (b[i + 3] << 8) | b[i + 2]);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          // Combines the surrogate pair into one code point. For example, D83D DE00 gives 0x10000
          // + (0x3D << 10) + 0x200 = 0x1F600. The extra `i += 2` consumes the low unit.
          text::append_utf8(s, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
        text::append_utf8(s, unit);
      }
      out = Value(std::move(s));
      return true;
    }
  }
  out = Value(std::move(s));
  return true;
}

// Appends the encoded bytes of `s` (mark and terminator included).
Status encode_text(Bytes& out, std::string_view s, Charset cs, bool zero_terminated, const Path& path) {
  switch (cs) {
    // Each UTF-8 code point of `s` must be at most 0xFF and becomes one byte. The terminator is
    // written only when the coded type asks for zero termination.
    case Charset::Latin1:
      for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = text::next_code_point(s, i);
        if (c > 0xFF) {
          return encode_error(path, "'" + std::string(s.substr(start, i - start)) + "' is not a Latin-1 character");
        }
        out.push_back(static_cast<std::uint8_t>(c));
      }
      if (zero_terminated) out.push_back(0);
      return {};
    // UTF-8 always gets a byte order mark and a 0 terminator, whatever `zero_terminated` says, so
    // a fixed-size UTF-8 field needs 4 bytes beyond its text.
    case Charset::Utf8:
      out.insert(out.end(), {0xEF, 0xBB, 0xBF});
      out.insert(out.end(), s.begin(), s.end());
      out.push_back(0);
      return {};
    // UTF-16 is always written big-endian behind an FE FF mark and ends in a 2-byte 0, again
    // whatever `zero_terminated` says. For example, "é" gives FE FF 00 E9 00 00.
    case Charset::Utf16:
      out.insert(out.end(), {0xFE, 0xFF});
      for (std::size_t i = 0; i < s.size();) {
        const char32_t c = text::next_code_point(s, i);
        // Code points above the basic plane become a surrogate pair. For example, U+1F600 leaves
        // 0xF600, which gives D83D then DE00.
        if (c >= 0x10000) {
          const char32_t v = c - 0x10000;
          write_uint(out, 0xD800 + (v >> 10), 2, true);
          write_uint(out, 0xDC00 + (v & 0x3FF), 2, true);
        } else {
          write_uint(out, c, 2, true);
        }
      }
      out.insert(out.end(), {0, 0});
      return {};
  }
  return {};
}

}  // namespace

// Shared error for any walk that passes kMaxDepth levels; the path names where the limit was hit.
Error too_deep(const Path& path) {
  return unsupported(path, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

// Shared error for descriptions that would yield more than kMaxValuesFromNoBytes values while
// consuming no bytes.
Error too_many_from_no_bytes(const Path& path) {
  return unsupported(path, "more than " + std::to_string(kMaxValuesFromNoBytes) + " values that take no bytes");
}

// --- reader ------------------------------------------------------------------

Error Reader::truncated(std::size_t n, const Path& path) const { return payload::truncated(path, n, remaining()); }

// --- lookups -----------------------------------------------------------------

Result<const DatatypeDef*> Serializer::datatype(const ServiceParam& p, const Path& path) const {
  // A datatype already linked on the parameter wins; otherwise it is looked up by reference. An
  // unknown reference is a description error, not a decode error.
  if (p.datatype) return p.datatype;
  if (const DatatypeDef* dt = model_->datatype(p.datatype_ref)) return dt;
  return Error::fibex(path.text() + ": unknown datatype " + text::quoted(p.datatype_ref));
}

Result<const CodingDef*> Serializer::coding(std::string_view id, const CodingDef* linked, const Path& path) const {
  // The same order as datatype(): a linked coding first, then a lookup by id.
  if (linked) return linked;
  if (const CodingDef* c = model_->coding(id)) return c;
  return Error::fibex(path.text() + ": unknown coding " + text::quoted(id));
}

Result<const CodingDef*> Serializer::common_coding(const DatatypeDef& dt, const Context& ctx, const Path& path) const {
  // The usage's coding overrides only when it resolves and its coded type has a bit length.
  // Otherwise the datatype's own coding is used, without any error about the usage's reference.
  if (ctx.usage && ctx.usage->coding_ref) {
    const CodingDef* c = ctx.usage->coding ? ctx.usage->coding : model_->coding(*ctx.usage->coding_ref);
    if (c && c->coded_type && c->coded_type->bit_length) return c;
  }
  return coding(dt.coding_ref, dt.coding, path);
}

Result<const CodingDef*> Serializer::enum_coding(const DatatypeDef& dt, const Context& ctx, const Path& path) const {
  // Unlike common_coding, an enumeration takes the usage's coding reference whenever one is given,
  // and an unknown one is an error.
  if (ctx.usage && ctx.usage->coding_ref) return coding(*ctx.usage->coding_ref, ctx.usage->coding, path);
  return coding(dt.coding_ref, dt.coding, path);
}

namespace {

// Keeps the coding-to-wire-form rules in one place for both Serializer and DecodePlan; the Scalar
// type comes in as a template parameter.
struct ScalarOf {
  // The wire form of a coding under a parameter's usage.
  template <class Scalar>
  static Result<Scalar> get(const CodingDef& c, const ParamUsage* usage, const Path& path) {
    using K = typename Scalar::Kind;
    if (!c.coded_type) return unsupported(path, "coding " + text::quoted(c.id) + " has no coded type");
    const auto& ct = *c.coded_type;
    if (!ct.base_data_type) return unsupported(path, "coding " + text::quoted(c.id) + " has no base data type");
    // The usage's bit length overrides the coded type's. For example, AUint16 with a usage of 24
    // bits becomes a 3-byte unsigned integer.
    const auto bits = usage && usage->bit_length ? usage->bit_length : ct.bit_length;
    const BaseDataKind base = *ct.base_data_type;
    auto refused = [&] {
      return unsupported(path, std::string(fibex::name(base)) + " with bit length " + bits_text(bits));
    };
    Scalar s;
    std::uint32_t width = 0;
    // Integer base types default to their natural width but accept any width in bits from the
    // description. Float types accept only their own width. Strings leave their size to the
    // category. Other needs an explicit width and is read as unsigned. Byte and bit fields are
    // refused.
    switch (base) {
      case BaseDataKind::AUint8: width = bits.value_or(8); break;
      case BaseDataKind::AUint16: width = bits.value_or(16); break;
      case BaseDataKind::AUint32: width = bits.value_or(32); break;
      case BaseDataKind::AUint64: width = bits.value_or(64); break;
      // The comma expressions set both the width and the sign in one case label.
      case BaseDataKind::AInt8: width = bits.value_or(8), s.is_signed = true; break;
      case BaseDataKind::AInt16: width = bits.value_or(16), s.is_signed = true; break;
      case BaseDataKind::AInt32: width = bits.value_or(32), s.is_signed = true; break;
      case BaseDataKind::AInt64: width = bits.value_or(64), s.is_signed = true; break;
      case BaseDataKind::AFloat32:
        if (bits && *bits != 32) return refused();
        s.kind = K::Float32;
        s.bytes = 4;
        return s;
      case BaseDataKind::AFloat64:
        if (bits && *bits != 64) return refused();
        s.kind = K::Float64;
        s.bytes = 8;
        return s;
      case BaseDataKind::AAsciiString:
      case BaseDataKind::AUnicode2String: s.kind = K::Text; return s;
      case BaseDataKind::Other:
        if (!bits) return refused();
        width = *bits;
        break;
      case BaseDataKind::AByteField:
      case BaseDataKind::ABitField: return refused();
    }
    // Widths that are not whole bytes between 8 and 64 bits are refused here. This covers a 0 or
    // 12-bit usage on an integer base type.
    if (width == 0 || width % 8 != 0 || width > 64) {
      return unsupported(path, "an integer of " + std::to_string(width) + " bits");
    }
    s.kind = K::Integer;
    s.bytes = width / 8;
    return s;
  }
};

}  // namespace

// --- parameters ---------------------------------------------------------------

namespace {

template <class Context>
Context context_of(const ServiceParam& p, const SerialAttributes* inherited, std::optional<bool> big_endian) {
  Context c;
  // The utilization's own attributes replace inherited ones entirely rather than merging with
  // them. `usage` is set only when the parameter has a utilization.
  c.attrs = inherited;
  c.big_endian = big_endian.value_or(true);
  if (p.utilization) {
    c.usage = &*p.utilization;
    if (p.utilization->serialization_attributes) c.attrs = &*p.utilization->serialization_attributes;
    if (p.utilization->is_high_low_byte_order) c.big_endian = *p.utilization->is_high_low_byte_order;
  }
  return c;
}

}  // namespace

Result<Value> Serializer::decode_param(const ServiceParam& param, const SerialAttributes* inherited,
                                       std::optional<bool> big_endian, Reader& reader, const Path& path) const {
  // Entry points start at depth 0, and decode_param_at counts the parameter as the first level.
  Value v;
  MORVEK_TRY(decode_param_at(param, inherited, big_endian, reader, path, 0, v));
  return v;
}

Status Serializer::decode_param_into(const ServiceParam& param, const SerialAttributes* inherited,
                                     std::optional<bool> big_endian, Reader& reader, const Path& path,
                                     Value& out) const {
  return decode_param_at(param, inherited, big_endian, reader, path, 0, out);
}

Status Serializer::encode_param(const ServiceParam& param, const SerialAttributes* inherited,
                                std::optional<bool> big_endian, const Value& value, const Path& path,
                                Bytes& out) const {
  return encode_param_at(param, inherited, big_endian, value, path, out, 0);
}

Status Serializer::decode_param_at(const ServiceParam& p, const SerialAttributes* inherited,
                                   std::optional<bool> big_endian, Reader& r, const Path& path, unsigned depth,
                                   Value& out) const {
  // Every parameter costs one level, so a structure member, a union member or a typedef's member
  // each add one.
  if (++depth > kMaxDepth) return too_deep(path);
  const auto ctx = context_of<Context>(p, inherited, big_endian);
  MORVEK_ASSIGN(const DatatypeDef* dt, datatype(p, path));
  // Arrays start at their outermost dimension, and decode_array adds one level per dimension on
  // top of this one.
  if (!p.array_dimensions.empty()) return decode_array(p, *dt, ctx, 0, r, path, depth, out);
  return decode_datatype(*dt, ctx, r, path, depth, out);
}

Status Serializer::encode_param_at(const ServiceParam& p, const SerialAttributes* inherited,
                                   std::optional<bool> big_endian, const Value& v, const Path& path, Bytes& out,
                                   unsigned depth) const {
  if (++depth > kMaxDepth) return too_deep(path);
  const auto ctx = context_of<Context>(p, inherited, big_endian);
  MORVEK_ASSIGN(const DatatypeDef* dt, datatype(p, path));
  if (!p.array_dimensions.empty()) return encode_array(p, *dt, ctx, 0, v, path, out, depth);
  return encode_datatype(*dt, ctx, v, path, out, depth);
}

// --- datatypes -----------------------------------------------------------------

// Every value of a payload passes through here and decode_coding: inlining the
// small steps beneath them (lookups, reader, results, value slots) saves about a
// fifth of a nested payload's decode.
[[gnu::flatten]] Status Serializer::decode_datatype(const DatatypeDef& dt, const Context& ctx, Reader& r,
                                                    const Path& path, unsigned depth, Value& out) const {
  switch (dt.kind) {
    case DatatypeDef::Kind::Coded: {
      MORVEK_ASSIGN(const CodingDef* c, common_coding(dt, ctx, path));
      return decode_coding(*c, ctx, r, path, out);
    }
    case DatatypeDef::Kind::Enumeration: {
      MORVEK_ASSIGN(const CodingDef* c, enum_coding(dt, ctx, path));
      MORVEK_TRY(decode_coding(*c, ctx, r, path, out));
      // Only with decode_choices_ set and entries present is the number replaced by text. Float
      // outputs and numbers without a matching entry stay numeric.
      if (!decode_choices_ || dt.entries.empty()) return {};
      i128 n;
      if (const auto* i = out.if_int()) {
        n = *i;
      } else if (const auto* u = out.if_uint()) {
        n = *u;
      } else {
        return {};
      }
      // The first entry with an equal value decides; if that entry has no text, the number stays.
      for (const auto& e : dt.entries) {
        if (e.value != n) continue;
        if (e.text) out = Value(*e.text);
        break;
      }
      return {};
    }
    case DatatypeDef::Kind::Complex: break;
  }
  // Members inherit only what passed_on lets through, computed once for all of them.
  const SerialAttributes* inherit = passed_on(ctx.attrs);
  std::string scratch;
  switch (dt.complex_class) {
    case ComplexClass::Structure: {
      Reader* from = &r;
      Reader framed({});
      // A structure has a length field only when the attributes give a non-zero size; an unset
      // size means none, unlike unions and strings, where it means 32 bits.
      if (ctx.attrs && ctx.attrs->length_field_size && *ctx.attrs->length_field_size != 0) {
        MORVEK_ASSIGN(unsigned lf, field_bytes(ctx.attrs->length_field_size, "a structure length field", path));
        MORVEK_ASSIGN(std::uint64_t len, r.uint(lf, path));
        // All counted bytes are consumed from the outer reader even if the members read fewer, so
        // any bytes left in the frame are skipped.
        MORVEK_ASSIGN(auto bytes, r.take(len, path));
        framed = Reader(bytes);
        from = &framed;
      }
      // Replaces whatever `out` held. The reserve keeps the map from reallocating while a member's
      // slot reference is in use.
      value::Map& map = out.variant().emplace<value::Map>();
      map.reserve(dt.members.size());
      for (const auto& m : dt.members) {
        const std::string& name = member_name(m, scratch);
        const Path mp(path, name);
        // Members are read in declaration order; each decodes straight into its map slot with a
        // path extended by its name.
        MORVEK_TRY(decode_param_at(m, inherit, ctx.big_endian, *from, mp, depth, map.emplace_back(name, Value()).second));
      }
      return {};
    }
    case ComplexClass::Union: {
      // Unlike structures, a union always has both fields, each 32 bits when unset. On the wire
      // the length comes first, then the type, and the length counts only the bytes after the type
      // field.
      MORVEK_ASSIGN(unsigned lf, field_bytes(ctx.attrs ? ctx.attrs->length_field_size : std::nullopt,
                                             "a union length field", path));
      MORVEK_ASSIGN(unsigned tf, field_bytes(ctx.attrs ? ctx.attrs->type_field_size : std::nullopt,
                                             "a union type field", path));
      MORVEK_ASSIGN(std::uint64_t len, r.uint(lf, path));
      MORVEK_ASSIGN(std::uint64_t type, r.uint(tf, path));
      // The member is decoded from exactly `len` bytes, so bytes it leaves unread are skipped, and
      // running short fails inside the sub-reader.
      MORVEK_ASSIGN(auto bytes, r.take(len, path));
      // The type field is a 1-based member number: 2 selects members[1], and 0 or anything past
      // the member count is a decode error.
      if (type == 0 || type > dt.members.size()) {
        return Error::decode(path.text() + ": union " + dt.label() + " has no member of type " + std::to_string(type));
      }
      const ServiceParam& m = dt.members[type - 1];
      const std::string& name = member_name(m, scratch);
      Reader sub(bytes);
      const Path mp(path, name);
      value::Map& map = out.variant().emplace<value::Map>();
      return decode_param_at(m, inherit, ctx.big_endian, sub, mp, depth, map.emplace_back(name, Value()).second);
    }
    case ComplexClass::Typedef:
      if (dt.members.size() != 1) return unsupported(path, "a typedef without exactly one member");
      // A typedef adds no path segment; its single member decodes into the same slot with one more
      // level.
      return decode_param_at(dt.members.front(), inherit, ctx.big_endian, r, path, depth, out);
  }
  return {};
}

Status Serializer::encode_datatype(const DatatypeDef& dt, const Context& ctx, const Value& v, const Path& path,
                                   Bytes& out, unsigned depth) const {
  switch (dt.kind) {
    case DatatypeDef::Kind::Coded: {
      MORVEK_ASSIGN(const CodingDef* c, common_coding(dt, ctx, path));
      return encode_coding(*c, ctx, v, nullptr, path, out);
    }
    case DatatypeDef::Kind::Enumeration: {
      MORVEK_ASSIGN(const CodingDef* c, enum_coding(dt, ctx, path));
      return encode_coding(*c, ctx, v, &dt, path, out);
    }
    case DatatypeDef::Kind::Complex: break;
  }
  const SerialAttributes* inherit = passed_on(ctx.attrs);
  std::string scratch;
  switch (dt.complex_class) {
    case ComplexClass::Structure: {
      const value::Map* map = v.if_map();
      // Every key in the mapping must name a member, otherwise the error lists the members. Every
      // member must then be present, otherwise "missing member" is reported. Extra keys are never
      // dropped silently.
      if (!map) return encode_error(path, "a structure needs a mapping, not " + value::to_text(v));
      for (const auto& entry : *map) {
        const std::string_view key = entry.first;
        const bool known = std::any_of(dt.members.begin(), dt.members.end(), [&](const ServiceParam& m) {
          return member_name(m, scratch) == key;
        });
        if (!known) {
          return Error::unsupported(path.text() + ": structure " + dt.label() + " has no member " + text::quoted(key) +
                                    " (members: " + joined_names(dt.members) + ")");
        }
      }
      std::optional<std::size_t> len_at;
      unsigned lf = 0;
      // The length field is reserved before the members and patched after them, so it counts
      // exactly the members' bytes.
      if (ctx.attrs && ctx.attrs->length_field_size && *ctx.attrs->length_field_size != 0) {
        MORVEK_ASSIGN(lf, field_bytes(ctx.attrs->length_field_size, "a structure length field", path));
        len_at = reserve_len(out, lf);
      }
      const std::size_t start = out.size();
      // Members are written in declaration order, whatever order the mapping holds them in.
      for (const auto& m : dt.members) {
        const std::string& name = member_name(m, scratch);
        const auto it = std::find_if(map->begin(), map->end(), [&](const auto& e) { return e.first == name; });
        if (it == map->end()) return encode_error(path, "missing member " + text::quoted(name));
        const Path mp(path, name);
        MORVEK_TRY(encode_param_at(m, inherit, ctx.big_endian, it->second, mp, out, depth));
      }
      if (len_at) return patch_len(out, *len_at, lf, start, path);
      return {};
    }
    case ComplexClass::Union: {
      MORVEK_ASSIGN(unsigned lf, field_bytes(ctx.attrs ? ctx.attrs->length_field_size : std::nullopt,
                                             "a union length field", path));
      MORVEK_ASSIGN(unsigned tf, field_bytes(ctx.attrs ? ctx.attrs->type_field_size : std::nullopt,
                                             "a union type field", path));
      const value::Map* map = v.if_map();
      if (!map || map->size() != 1) {
        return encode_error(path, "a union needs a mapping with exactly one member, not " + value::to_text(v));
      }
      const std::string_view key = map->front().first;
      std::size_t index = 0;
      while (index < dt.members.size() && member_name(dt.members[index], scratch) != key) ++index;
      if (index == dt.members.size()) {
        return Error::unsupported(path.text() + ": union " + dt.label() + " has no member " + text::quoted(key) +
                                  " (members: " + joined_names(dt.members) + ")");
      }
      const std::uint64_t type = index + 1;
      // The type field is 1, 2 or 4 bytes, so this always checks whether the member number fits.
      // For example, member 256 with a 1-byte type field is an error.
      if (tf < 8 && type >> (8 * tf) != 0) {
        return encode_error(path, "member number " + std::to_string(type) + " does not fit a " +
                                      std::to_string(8 * tf) + "-bit type field");
      }
      // Length first, then the type (always big-endian), then the member. `start` is taken after
      // the type, so the patched length excludes it, as the decoder expects.
      const std::size_t len_at = reserve_len(out, lf);
      write_uint(out, type, tf, true);
      const std::size_t start = out.size();
      const Path mp(path, key);
      MORVEK_TRY(encode_param_at(dt.members[index], inherit, ctx.big_endian, map->front().second, mp, out, depth));
      return patch_len(out, len_at, lf, start, path);
    }
    case ComplexClass::Typedef:
      if (dt.members.size() != 1) return unsupported(path, "a typedef without exactly one member");
      // As when decoding, the typedef's member is encoded with no extra path segment.
      return encode_param_at(dt.members.front(), inherit, ctx.big_endian, v, path, out, depth);
  }
  return {};
}

// --- codings --------------------------------------------------------------------

[[gnu::flatten]] Status Serializer::decode_coding(const CodingDef& c, const Context& ctx, Reader& r, const Path& path,
                                                  Value& out) const {
  // Every number or string is resolved afresh through ScalarOf. Only Text falls past this switch.
  MORVEK_ASSIGN(const Scalar s, ScalarOf::get<Scalar>(c, ctx.usage, path));
  switch (s.kind) {
    case Scalar::Kind::Integer: {
      MORVEK_ASSIGN(auto b, r.take(s.bytes, path));
      // integer_value sign-extends signed widths. For example, a 3-byte signed FF FF FE decodes to
      // -2.
      out = integer_value(read_uint(b.data(), s.bytes, ctx.big_endian), s.is_signed, s.bytes);
      return {};
    }
    case Scalar::Kind::Float32: {
      MORVEK_ASSIGN(auto b, r.take(4, path));
      // A 32-bit float is widened to double for the value; the widening is exact.
      out = Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_uint(b.data(), 4, ctx.big_endian)))));
      return {};
    }
    case Scalar::Kind::Float64: {
      MORVEK_ASSIGN(auto b, r.take(8, path));
      out = Value(std::bit_cast<double>(read_uint(b.data(), 8, ctx.big_endian)));
      return {};
    }
    case Scalar::Kind::Text: break;
  }
  const auto& ct = *c.coded_type;
  MORVEK_ASSIGN(const Charset cs, charset_of(ct, path));
  std::span<const std::uint8_t> bytes;
  // A leading-length string reads its length field (32 bits when unset); a standard-length string
  // reads its fixed byte size. Other categories are refused.
  switch (ct.category) {
    case CodedCategory::LeadingLengthInfoType: {
      MORVEK_ASSIGN(unsigned lf, field_bytes(ctx.attrs ? ctx.attrs->length_field_size : std::nullopt,
                                             "a string length field", path));
      MORVEK_ASSIGN(std::uint64_t len, r.uint(lf, path));
      MORVEK_ASSIGN(bytes, r.take(len, path));
      break;
    }
    case CodedCategory::StandardLengthType: {
      MORVEK_ASSIGN(std::size_t size, fixed_string_size(ctx.usage, ct, path));
      MORVEK_ASSIGN(bytes, r.take(size, path));
      break;
    }
    default: return unsupported(path, "a string of category " + std::string(fibex::name(ct.category)));
  }
  if (decode_text(bytes, cs, out)) return {};
  // Latin-1 never fails to decode, so only the UTF-8 and UTF-16 messages are needed.
  return Error::decode(path.text() + (cs == Charset::Utf8 ? ": invalid UTF-8 string" : ": invalid UTF-16 string"));
}

Status Serializer::encode_coding(const CodingDef& c, const Context& ctx, const Value& v, const DatatypeDef* enumeration,
                                 const Path& path, Bytes& out) const {
  MORVEK_ASSIGN(const Scalar s, ScalarOf::get<Scalar>(c, ctx.usage, path));
  if (s.kind != Scalar::Kind::Text) {
    // An enumeration takes its entries' texts whatever decode_choices says.
    std::optional<i128> entry;
    // A string matches an enumeration entry by its text. A string given to a non-enumeration
    // number stays unmatched and fails later in integer_of or the float check.
    if (const std::string* str = v.if_str(); str && enumeration) {
      for (const auto& e : enumeration->entries) {
        if (e.text && *e.text == *str) {
          entry = e.value;
          break;
        }
      }
      if (!entry) {
        std::string names;
        for (const auto& e : enumeration->entries) {
          if (!e.text) continue;
          if (!names.empty()) names += ", ";
          names += *e.text;
        }
        return encode_error(path, text::quoted(*str) + " is not one of " + names);
      }
    }
    // Integer codings take the entry's value or integer_of's conversion; write_integer then
    // enforces the coding's range.
    if (s.kind == Scalar::Kind::Integer) {
      i128 n;
      if (entry) {
        n = *entry;
      } else {
        MORVEK_ASSIGN(n, integer_of(v, path));
      }
      return write_integer(out, n, s.is_signed, s.bytes, ctx.big_endian, path);
    }
    // Float codings accept Int, UInt, Float or an entry's value, but not Bool, which integer
    // codings do accept.
    double d;
    if (entry) {
      d = numeric::to_f64(*entry);
    } else if (const auto* i = v.if_int()) {
      d = static_cast<double>(*i);
    } else if (const auto* u = v.if_uint()) {
      d = static_cast<double>(*u);
    } else if (const auto* f = v.if_float()) {
      d = *f;
    } else {
      return encode_error(path, "needs a number, not " + value::to_text(v));
    }
    if (s.kind == Scalar::Kind::Float32) {
      write_uint(out, std::bit_cast<std::uint32_t>(to_f32(d)), 4, ctx.big_endian);
    } else {
      write_uint(out, std::bit_cast<std::uint64_t>(d), 8, ctx.big_endian);
    }
    return {};
  }
  const auto& ct = *c.coded_type;
  MORVEK_ASSIGN(const Charset cs, charset_of(ct, path));
  // Termination only changes Latin-1 output; encode_text always terminates UTF-8 and UTF-16.
  const bool zero = ct.termination == model::Termination::Zero;
  switch (ct.category) {
    case CodedCategory::LeadingLengthInfoType: {
      MORVEK_ASSIGN(unsigned lf, field_bytes(ctx.attrs ? ctx.attrs->length_field_size : std::nullopt,
                                             "a string length field", path));
      const std::string* str = v.if_str();
      if (!str) return encode_error(path, "a string needs a str, not " + value::to_text(v));
      // The length field counts the encoded text, including any mark and terminator.
      const std::size_t at = reserve_len(out, lf);
      const std::size_t start = out.size();
      MORVEK_TRY(encode_text(out, *str, cs, zero, path));
      return patch_len(out, at, lf, start, path);
    }
    case CodedCategory::StandardLengthType: {
      MORVEK_ASSIGN(std::size_t size, fixed_string_size(ctx.usage, ct, path));
      const std::string* str = v.if_str();
      if (!str) return encode_error(path, "a string needs a str, not " + value::to_text(v));
      const std::size_t start = out.size();
      MORVEK_TRY(encode_text(out, *str, cs, zero, path));
      // An encoded text longer than the fixed size is an error; a shorter one is padded with
      // zeros. For example, Latin-1 "abc" zero-terminated in 8 bytes gives 61 62 63 00 00 00 00
      // 00.
      const std::size_t n = out.size() - start;
      if (n > size) {
        return encode_error(path, text::quoted(*str) + " needs " + std::to_string(n) + " bytes, more than the fixed " +
                                      std::to_string(size));
      }
      out.resize(start + size, 0);
      return {};
    }
    default: return unsupported(path, "a string of category " + std::string(fibex::name(ct.category)));
  }
}

// --- arrays ------------------------------------------------------------------------

Result<std::optional<Serializer::Numeric>> Serializer::numeric(const DatatypeDef& dt, const Context& ctx,
                                                               const Path& path, unsigned depth) const {
  using T = value::Array::Type;
  // A complex datatype qualifies only as a typedef of one member that has no array dimensions.
  // Each such hop costs a level, and the member gets its own context as in decode_param_at.
  if (dt.kind == DatatypeDef::Kind::Complex) {
    if (dt.complex_class != ComplexClass::Typedef || dt.members.size() != 1 ||
        !dt.members.front().array_dimensions.empty()) {
      return std::optional<Numeric>();
    }
    if (++depth > kMaxDepth) return too_deep(path);
    const ServiceParam& m = dt.members.front();
    const auto mctx = context_of<Context>(m, passed_on(ctx.attrs), ctx.big_endian);
    MORVEK_ASSIGN(const DatatypeDef* inner, datatype(m, path));
    return numeric(*inner, mctx, path, depth);
  }
  // Enumerations never go into typed arrays, so their choices can still turn numbers into texts
  // element by element.
  if (dt.kind == DatatypeDef::Kind::Enumeration) return std::optional<Numeric>();
  MORVEK_ASSIGN(const CodingDef* c, common_coding(dt, ctx, path));
  MORVEK_ASSIGN(const Scalar s, ScalarOf::get<Scalar>(*c, ctx.usage, path));
  T type = T::U8;
  switch (s.kind) {
    case Scalar::Kind::Text: return std::optional<Numeric>();
    case Scalar::Kind::Float32: type = T::F32; break;
    case Scalar::Kind::Float64: type = T::F64; break;
    // Wider than 4 bytes gives I64, signed up to 4 bytes gives I32, and unsigned gives U8, U16 or
    // U32. For example, a 3-byte unsigned integer becomes U32.
    case Scalar::Kind::Integer:
      if (s.bytes > 4) {
        type = T::I64;
      } else if (s.is_signed) {
        type = T::I32;
      } else {
        type = s.bytes == 1 ? T::U8 : s.bytes == 2 ? T::U16 : T::U32;
      }
      break;
  }
  return std::optional<Numeric>(Numeric{type, s, ctx.big_endian});
}

namespace {

// Elements as wide as the item type, in either byte order: a loop the compiler
// turns into whole-vector loads and byte swaps.
template <class T, class Bits>
void unpack_same(std::vector<T>& out, const std::uint8_t* p, std::size_t count, bool be) {
  // The element and the raw bit type must be the same width for the bit cast to be defined.
  static_assert(sizeof(T) == sizeof(Bits));
  out.resize(count);
  T* o = out.data();
  if (be) {
    for (std::size_t i = 0; i < count; ++i) o[i] = std::bit_cast<T>(bytes::load_be<Bits>(p + i * sizeof(T)));
  } else {
    for (std::size_t i = 0; i < count; ++i) o[i] = std::bit_cast<T>(bytes::load_le<Bits>(p + i * sizeof(T)));
  }
}

template <class T>
void unpack_ints(std::vector<T>& out, const std::uint8_t* p, std::size_t count, unsigned n, bool is_signed, bool be) {
  // Elements as wide as T take the fast path. Narrower ones are read byte by byte and
  // sign-extended the way integer_value does it. For example, 3-byte signed elements into I32 use
  // a shift of 40.
  if (n == sizeof(T)) return unpack_same<T, std::make_unsigned_t<T>>(out, p, count, be);
  out.resize(count);
  const unsigned shift = 64 - 8 * n;
  for (std::size_t i = 0; i < count; ++i, p += n) {
    const std::uint64_t u = read_uint(p, n, be);
    out[i] = is_signed ? static_cast<T>(static_cast<std::int64_t>(u << shift) >> shift) : static_cast<T>(u);
  }
}

// Decodes `count` elements of `n` bytes each from `p` into a typed array (or a
// List when an unsigned 64-bit value leaves the signed range).
Value unpack(const std::uint8_t* p, std::size_t count, unsigned n, value::Array::Type type, bool is_signed, bool be) {
  using T = value::Array::Type;
  switch (type) {
    // U8 is only chosen for 1-byte unsigned elements, so the bytes are copied as they are.
    case T::U8: {
      std::vector<std::uint8_t> v(p, p + count);
      return Value(value::Array(std::move(v)));
    }
    case T::U16: {
      std::vector<std::uint16_t> v;
      unpack_ints(v, p, count, n, false, be);
      return Value(value::Array(std::move(v)));
    }
    case T::U32: {
      std::vector<std::uint32_t> v;
      unpack_ints(v, p, count, n, false, be);
      return Value(value::Array(std::move(v)));
    }
    case T::I32: {
      std::vector<std::int32_t> v;
      unpack_ints(v, p, count, n, true, be);
      return Value(value::Array(std::move(v)));
    }
    case T::I64: {
      // An unsigned 64-bit element with its top bit set cannot be an int64. Finding one switches
      // the whole array to a List of from_u64 values, re-reading every element.
      if (!is_signed && n == 8) {
        for (std::size_t i = 0; i < count; ++i) {
          if (read_uint(p + 8 * i, 8, be) >> 63) {
            value::List l;
            l.reserve(count);
            for (std::size_t k = 0; k < count; ++k) l.push_back(Value::from_u64(read_uint(p + 8 * k, 8, be)));
            return Value(std::move(l));
          }
        }
      }
      std::vector<std::int64_t> v;
      unpack_ints(v, p, count, n, is_signed, be);
      return Value(value::Array(std::move(v)));
    }
    case T::F32: {
      std::vector<float> v;
      unpack_same<float, std::uint32_t>(v, p, count, be);
      return Value(value::Array(std::move(v)));
    }
    case T::F64: {
      std::vector<double> v;
      unpack_same<double, std::uint64_t>(v, p, count, be);
      return Value(value::Array(std::move(v)));
    }
  }
  // Reached only if `type` holds none of the listed kinds; it yields null.
  return Value();
}

}  // namespace

Status Serializer::decode_array(const ServiceParam& p, const DatatypeDef& dt, const Context& ctx, std::size_t dim,
                                Reader& r, const Path& path, unsigned depth, Value& out) const {
  // Each dimension costs a level on top of the parameter's.
  if (++depth > kMaxDepth) return too_deep(path);
  const model::ArrayDim& d = p.array_dimensions[dim];
  // Only byte alignment (0 or 8) is accepted, for every dimension.
  if (d.bit_alignment && *d.bit_alignment != 0 && *d.bit_alignment != 8) {
    return unsupported(path, "BIT-ALIGNMENT " + std::to_string(*d.bit_alignment));
  }
  const bool last = dim + 1 == p.array_dimensions.size();
  const bool fixed = d.fixed();
  Reader framed({});
  Reader* from = &r;
  // A dynamic dimension reads its length field (32 bits when unset) and decodes its elements from
  // exactly those bytes. A fixed dimension reads from the outer reader.
  if (!fixed) {
    MORVEK_ASSIGN(unsigned lf, field_bytes(ctx.attrs ? ctx.attrs->array_length_field_size : std::nullopt,
                                           "a dynamic array length field", path));
    MORVEK_ASSIGN(std::uint64_t len, r.uint(lf, path));
    MORVEK_ASSIGN(auto bytes, r.take(len, path));
    framed = Reader(bytes);
    from = &framed;
  }

  // Numeric elements go straight from the bytes into a typed array.
  Result<std::optional<Numeric>> kind = std::optional<Numeric>();
  if (last) {
    // A failure here is kept rather than returned, so the element loop below can report an
    // element's own error at its index path first; the kept error is returned at the end.
    kind = numeric(dt, ctx, path, depth);
    if (kind.ok() && kind->has_value()) {
      const Numeric& k = **kind;
      const unsigned n = k.scalar.bytes;
      const std::size_t avail = from->remaining();
      // Fixed arrays take their minimum size as the count. Dynamic arrays take as many whole
      // elements as the frame holds.
      const std::size_t count = fixed ? *d.minimum_size : avail / n;
      // For example, a fixed count of 5 with 2-byte elements and 6 bytes left fails at path[3],
      // with 2 needed and 0 left.
      if (count > avail / n) return truncated(Path(path, avail / n), n, avail % n);
      // A dynamic frame must split into whole elements. For example, 10 bytes of 4-byte elements
      // fails at path[2], with 4 needed and 2 left.
      if (!fixed && avail % n != 0) return truncated(Path(path, count), n, avail % n);
      MORVEK_ASSIGN(auto bytes, from->take(count * n, path));
      out = unpack(bytes.data(), count, n, k.type, k.scalar.is_signed, k.big_endian);
      return {};
    }
  }

  // Non-numeric elements, and every dimension but the innermost, become a List of values decoded
  // one by one.
  value::List& items = out.variant().emplace<value::List>();
  auto element = [&](std::size_t i) -> Status {
    const Path ep(path, i);
    Value& v = items.emplace_back();
    return last ? decode_datatype(dt, ctx, *from, ep, depth, v) : decode_array(p, dt, ctx, dim + 1, *from, ep, depth, v);
  };
  if (fixed) {
    const std::size_t count = *d.minimum_size;
    // Never reserves more than one slot per remaining byte plus one, so a huge declared count does
    // not allocate ahead of bytes that are not there.
    items.reserve(std::min<std::size_t>(count, from->remaining() + 1));
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t before = from->position();
      MORVEK_TRY(element(i));
      // Whether an element takes bytes depends on its datatype only, so the
      // first one tells for all of them.
      if (i == 0 && count > 1 && from->position() == before && count > (kMaxValuesFromNoBytes - 1) / values_in(items[0])) {
        return too_many_from_no_bytes(path);
      }
    }
  } else {
    // The count is known only at the end; each element takes at least a byte,
    // so a few slots up front spare short arrays their regrowth.
    items.reserve(std::min<std::size_t>(from->remaining(), 8));
    // Elements are read until the frame is used up; a short last element fails inside its own
    // decode.
    for (std::size_t i = 0; from->remaining() > 0; ++i) {
      const std::size_t before = from->position();
      MORVEK_TRY(element(i));
      // Elements that take no bytes would never use up the length: say so
      // instead of looping for ever.
      if (from->position() == before) {
        return Error::decode(path.text() + ": array elements take no bytes, so " + std::to_string(from->remaining()) +
                             " bytes of the array cannot be read");
      }
    }
  }
  // The only way here with a kept error is that every element decoded through the slow path while
  // numeric had failed.
  if (!kind.ok()) return std::move(kind).error();
  return {};
}

namespace {

template <class E, class Numeric>
Status write_numbers(const std::vector<E>& items, const Numeric& k, const Path& path, Bytes& out) {
  using Kind = decltype(k.scalar.kind);
  // Reserves the exact output size, because every element is written at the coding's width.
  out.reserve(out.size() + items.size() * k.scalar.bytes);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const E x = items[i];
    // The coding's kind decides the conversion, not the array's element type: a float array may
    // fill an integer coding and an integer array a float coding.
    if (k.scalar.kind == Kind::Integer) {
      i128 n;
      if constexpr (std::is_floating_point_v<E>) {
        const double d = x;
        // Float elements bound for an integer coding must be integral and below 1.9e19 in
        // magnitude, as in integer_of; write_integer then checks the coding's range.
        if (!numeric::is_integral(d) || std::fabs(d) >= 1.9e19) {
          return encode_error(Path(path, i), "needs an integer, not " + value::to_text(Value(d)));
        }
        n = static_cast<i128>(d);
      } else {
        n = x;
      }
      MORVEK_TRY(write_integer(out, n, k.scalar.is_signed, k.scalar.bytes, k.big_endian, Path(path, i)));
    } else if (k.scalar.kind == Kind::Float32) {
      // A float32 coding narrows through to_f32, so out-of-range doubles become infinities rather
      // than undefined conversions.
      write_uint(out, std::bit_cast<std::uint32_t>(to_f32(static_cast<double>(x))), 4, k.big_endian);
    } else {
      write_uint(out, std::bit_cast<std::uint64_t>(static_cast<double>(x)), 8, k.big_endian);
    }
  }
  return {};
}

}  // namespace

Status Serializer::encode_array(const ServiceParam& p, const DatatypeDef& dt, const Context& ctx, std::size_t dim,
                                const Value& v, const Path& path, Bytes& out, unsigned depth) const {
  // Each dimension costs a level, as in decode_array.
  if (++depth > kMaxDepth) return too_deep(path);
  const model::ArrayDim& d = p.array_dimensions[dim];
  if (d.bit_alignment && *d.bit_alignment != 0 && *d.bit_alignment != 8) {
    return unsupported(path, "BIT-ALIGNMENT " + std::to_string(*d.bit_alignment));
  }
  const value::List* list = v.if_list();
  const value::Array* array = v.if_array();
  // A dimension accepts a List or a typed Array; anything else is an encode error.
  if (!list && !array) return encode_error(path, "an array needs a sequence, not " + value::to_text(v));
  const std::size_t count = list ? list->size() : array->size();
  std::optional<std::size_t> len_at;
  unsigned lf = 0;
  // A fixed dimension needs exactly its minimum size. A dynamic one must lie within its minimum
  // and maximum when given, and gets a length field patched after its elements.
  if (d.fixed()) {
    if (count != *d.minimum_size) {
      return encode_error(path, "the array has " + std::to_string(*d.minimum_size) + " elements, not " +
                                    std::to_string(count));
    }
  } else {
    if (d.minimum_size && count < *d.minimum_size) {
      return encode_error(path, std::to_string(count) + " elements, fewer than the minimum " +
                                    std::to_string(*d.minimum_size));
    }
    if (d.maximum_size && count > *d.maximum_size) {
      return encode_error(path, std::to_string(count) + " elements, more than the maximum " +
                                    std::to_string(*d.maximum_size));
    }
    MORVEK_ASSIGN(lf, field_bytes(ctx.attrs ? ctx.attrs->array_length_field_size : std::nullopt,
                                  "a dynamic array length field", path));
    len_at = reserve_len(out, lf);
  }
  // `start` follows the length field, so the patched length counts only the elements.
  const std::size_t start = out.size();
  const bool last = dim + 1 == p.array_dimensions.size();
  auto element = [&](const Value& item, std::size_t i) -> Status {
    const Path ep(path, i);
    return last ? encode_datatype(dt, ctx, item, ep, out, depth) : encode_array(p, dt, ctx, dim + 1, item, ep, out, depth);
  };
  // A List goes element by element. A typed Array at the innermost dimension is written straight
  // from storage when numeric resolves. Otherwise, including when numeric fails, each number is
  // boxed so the element's own encode reports any error.
  if (list) {
    for (std::size_t i = 0; i < count; ++i) MORVEK_TRY(element((*list)[i], i));
  } else if (auto kind = last ? numeric(dt, ctx, path, depth) : std::optional<Numeric>(); kind.ok() && *kind) {
    // Numbers of a typed array written straight from its storage, as the
    // element loop below would write them.
    MORVEK_TRY(std::visit([&](const auto& items) { return write_numbers(items, **kind, path, out); }, array->items()));
  } else {
    // A typed array's numbers: integer kinds as Int, float kinds as Float.
    MORVEK_TRY(std::visit(
        [&](const auto& items) -> Status {
          for (std::size_t i = 0; i < items.size(); ++i) {
            using E = std::decay_t<decltype(items[i])>;
            // Integer elements are boxed as int64 and float elements as double before the ordinary
            // per-element encode.
            Value item = std::is_floating_point_v<E> ? Value(static_cast<double>(items[i]))
                                                     : Value(static_cast<std::int64_t>(items[i]));
            MORVEK_TRY(element(item, i));
          }
          return {};
        },
        array->items()));
  }
  if (len_at) return patch_len(out, *len_at, lf, start, path);
  return {};
}

// --- nesting ------------------------------------------------------------------------

Nesting::Nesting(const model::ServiceModel& model) {
  // The least depth of each datatype is the least fixpoint of its rule (a
  // structure needs all its members, a union one of them), found by lowering
  // every estimate from "too deep" until nothing changes.
  constexpr unsigned kTooDeep = kMaxDepth + 1;
  // Coded and enumeration datatypes need no levels of their own; complex ones start too deep and
  // are lowered. For example, a structure S of one integer gets max(1) = 1, a structure holding an
  // S gets 2, and a structure holding only itself stays at kTooDeep.
  for (const auto& [id, dt] : model.datatypes) depth_[&dt] = dt.kind == DatatypeDef::Kind::Complex ? kTooDeep : 0;
  // Estimates only decrease and are bounded below by 0, so the loop ends once a full pass lowers
  // nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [id, dt] : model.datatypes) {
      if (dt.kind != DatatypeDef::Kind::Complex) continue;
      unsigned d = 0;
      switch (dt.complex_class) {
        // A structure needs all its members, so the deepest member decides.
        case ComplexClass::Structure:
          for (const auto& m : dt.members) d = std::max(d, of(m));
          break;
        // A union needs only one member, so the shallowest decides; an empty union counts as 0.
        case ComplexClass::Union:
          d = dt.members.empty() ? 0 : kTooDeep;
          for (const auto& m : dt.members) d = std::min(d, of(m));
          break;
        // A typedef needs its single member. A malformed typedef counts 0, since decoding it fails
        // without nesting.
        case ComplexClass::Typedef: d = dt.members.size() == 1 ? of(dt.members.front()) : 0; break;
      }
      unsigned& slot = depth_[&dt];
      // Only lowering counts as a change, which is what makes this the least fixpoint.
      if (d < slot) {
        slot = d;
        changed = true;
      }
    }
  }
}

// A null pointer or a datatype not in the model counts as 0 levels. Only the parameter's linked
// datatype pointer is consulted.
unsigned Nesting::of_datatype(const DatatypeDef* dt) const {
  if (!dt) return 0;
  auto it = depth_.find(dt);
  return it == depth_.end() ? 0 : it->second;
}

// Counts one level per dimension. A dynamic or zero-size fixed dimension can be empty, so the
// count stops there without adding the element datatype. For example, one fixed dimension of 3
// over S (depth 1) gives 1 + 1 = 2.
unsigned Nesting::of_dims(const ServiceParam& p, std::size_t dim) const {
  unsigned levels = 0;
  for (; dim < p.array_dimensions.size(); ++dim) {
    const auto& d = p.array_dimensions[dim];
    ++levels;
    // An array that may be empty ends here.
    if (!d.fixed() || *d.minimum_size == 0 || levels > kMaxDepth) return levels;
  }
  // Capped at one past kMaxDepth, so the value stays a small "too deep" marker however far nesting
  // goes.
  return std::min(kMaxDepth + 1, levels + of_datatype(p.datatype));
}

// Adds the parameter's own level. For example, the parameter above with one fixed dimension of 3
// over S gets 3.
unsigned Nesting::of(const ServiceParam& p) const { return std::min(kMaxDepth + 1, 1 + of_dims(p, 0)); }

// --- values that take no bytes -------------------------------------------------------

namespace {

// One past the limit marks "too many" in every saturated count below.
constexpr std::size_t kTooMany = kMaxValuesFromNoBytes + 1;

// Computes a × b + plus, clamped to kTooMany, with the comparison made by division so the product
// never overflows; b must be non-zero. For example, saturated(3, 4, 1) is 13.
std::size_t saturated(std::size_t a, std::size_t b, std::size_t plus) {
  return a > (kTooMany - plus) / b ? kTooMany : std::min(kTooMany, a * b + plus);
}

}  // namespace

NoBytes::NoBytes(const model::ServiceModel& model) {
  // The least fixpoint of the rule (a structure takes no bytes when none of its
  // members does, a typedef when its member does not), grown from "every
  // datatype takes bytes": a datatype that contains itself never gets there. A
  // value taking no bytes that nests deeper than kMaxDepth cannot be decoded, so
  // as many rounds settle every one that can.
  for (unsigned round = 0; round < kMaxDepth + 2; ++round) {
    bool changed = false;
    for (const auto& [id, dt] : model.datatypes) {
      if (dt.kind != DatatypeDef::Kind::Complex) continue;
      std::size_t n = 0;
      std::size_t worst = 0;
      // A structure counts itself plus each member's values. A member that takes bytes (count 0)
      // makes the whole structure take bytes. An empty structure counts 1.
      if (dt.complex_class == ComplexClass::Structure) {
        n = 1;
        for (const auto& m : dt.members) {
          const std::size_t v = of_param(m, worst);
          if (v == 0) {
            n = 0;
            break;
          }
          n = std::min(kTooMany, n + v);
        }
      } else if (dt.complex_class == ComplexClass::Typedef && dt.members.size() == 1) {
        // A typedef yields exactly its member's values, with nothing added for itself. Unions
        // never reach values_, since their length and type fields always take bytes.
        n = of_param(dt.members.front(), worst);
      }
      // Datatypes that take bytes are never stored, so a lookup miss in of_param means "takes
      // bytes".
      if (n == 0) continue;
      // Entries are added or updated but never removed. A round with no new or changed count ends
      // the loop early.
      auto [it, fresh] = values_.try_emplace(&dt, n);
      if (fresh || it->second != n) {
        it->second = n;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

// Returns how many values the parameter yields from no bytes, 0 when it takes bytes. `worst`
// collects the largest count met at any dimension.
std::size_t NoBytes::of_param(const ServiceParam& p, std::size_t& worst) const {
  std::size_t n = 0;
  // Only the parameter's linked datatype pointer is looked up, as in Nesting.
  if (auto it = values_.find(p.datatype); it != values_.end()) n = it->second;
  // Walks from the innermost dimension outwards, each one wrapping the count so far in a list.
  for (auto d = p.array_dimensions.rbegin(); d != p.array_dimensions.rend(); ++d) {
    // A dynamic dimension reads a length field, so the parameter takes bytes whatever its elements
    // do.
    if (!d->fixed()) {
      n = 0;  // a length field
    } else if (*d->minimum_size == 0) {
      // A fixed dimension of size 0 is an empty list: one value from no bytes, whatever the
      // elements take.
      n = 1;
    } else if (n != 0) {
      // A fixed dimension of no-byte elements gives count × size plus one for the list itself. For
      // example, elements worth 3 values with dimensions [2][4] give 13 at the inner dimension and
      // 27 at the outer.
      n = saturated(n, *d->minimum_size, 1);
    }
    // An outer dynamic dimension resets the count to 0, but the inner lists still expand within
    // each element, so the largest count seen is kept.
    worst = std::max(worst, n);
  }
  return n;
}

// Depth-first over the parameter and every member reachable through its datatypes. The result is
// true when any parameter's count or worst, or any reached datatype's stored count, passes
// kMaxValuesFromNoBytes.
bool NoBytes::too_many(const ServiceParam& param) {
  std::vector<const ServiceParam*> todo{&param};
  while (!todo.empty()) {
    const ServiceParam& p = *todo.back();
    todo.pop_back();
    std::size_t worst = 0;
    if (std::max(of_param(p, worst), worst) > kMaxValuesFromNoBytes) return true;
    const DatatypeDef* dt = p.datatype;
    // seen_ persists across calls, so each datatype's members are pushed at most once for the
    // object's lifetime; this also ends the walk on recursive datatypes.
    if (!dt || !seen_.insert(dt).second) continue;
    if (auto it = values_.find(dt); it != values_.end() && it->second > kMaxValuesFromNoBytes) return true;
    for (const auto& m : dt->members) todo.push_back(&m);
  }
  return false;
}

// --- the decode plan -----------------------------------------------------------------

struct DecodePlan::Node {
  // Serializer: the description alone shows that decoding here fails; the
  // Serializer says how.
  enum class Kind : std::uint8_t { Serializer, Param, Integer, Float32, Float64, Text, Structure, Union, Typedef, Array };
  // A named member of a Structure or Union node. The name is copied from member_name at fill time.
  struct Member {
    value::Name name;
    const Node* plan;  // a Param
  };

  // A node keeps the Serializer kind until a fill succeeds. run refuses it, so any failure to
  // resolve a part of the description makes decoding through it fail.
  Kind kind = Kind::Serializer;
  bool big_endian = true;          // Integer, Float32, Float64, Array (its typed form)
  bool is_signed = false;          // Integer, Array (its typed form)
  std::uint8_t width = 0;          // Integer, Array (its typed form): bytes of a number
  std::uint8_t length_bytes = 0;   // Text, Structure, Union, Array: the length field; 0 for none
  std::uint8_t type_bytes = 0;     // Union
  Charset charset = Charset::Utf8; // Text
  bool last = false;               // Array: the innermost dimension
  std::optional<value::Array::Type> typed;  // Array: numbers straight into a typed array
  std::uint32_t size = 0;          // Text without a length field: bytes; Array without one: elements
  // run_array adds this to the depth of the innermost dimension and refuses past kMaxDepth, as
  // Serializer::numeric's typedef walk would.
  unsigned levels = 0;             // Array: the levels of typedefs its typed form looks through
  const std::vector<model::EnumEntry>* choices = nullptr;  // Integer of an enumeration, when texts are wanted
  const Node* next = nullptr;      // Param: its value; Typedef: its member (a Param); Array: an element
  std::vector<Member> members;     // Structure, Union
};

// A node waiting to be filled. It is built when first referenced and filled later from the task
// stack, so a recursive datatype refers back to an existing node instead of recursing forever.
struct DecodePlan::Task {
  Node* node;
  // A non-null param means fill_param, which uses only ctx.attrs and ctx.big_endian as inherited
  // state; otherwise fill_type uses the datatype and the full context.
  const ServiceParam* param;  // a parameter's node, else a datatype's
  const DatatypeDef* datatype;
  Context ctx;
};

// ser_ is used only for its lookups and decode_choices_ setting while compiling; the plan never
// decodes through it.
DecodePlan::DecodePlan(const model::ServiceModel& model, bool decode_choices) : ser_(model, decode_choices) {}

DecodePlan::~DecodePlan() = default;

// Nodes are owned through unique_ptr, so their addresses stay fixed as nodes_ grows; the graph
// links them by raw pointer.
DecodePlan::Node* DecodePlan::make() { return nodes_.emplace_back(std::make_unique<Node>()).get(); }

// The root starts with no inherited attributes and big-endian order. Tasks pop LIFO, and any fill
// may push more; order does not matter because each fill writes only its own node.
const DecodePlan::Node* DecodePlan::compile(const ServiceParam& param) {
  Node* root = param_node(param, nullptr, true);
  while (!tasks_.empty()) {
    const Task t = tasks_.back();
    tasks_.pop_back();
    if (t.param) {
      fill_param(*t.node, *t.param, t.ctx.attrs, t.ctx.big_endian);
    } else {
      fill_type(*t.node, *t.datatype, t.ctx);
    }
  }
  // The root stays a Serializer node only when its datatype cannot be found, and then no plan is
  // returned. Failures deeper down stay in the graph as Serializer nodes.
  return root->kind == Node::Kind::Serializer ? nullptr : root;
}

DecodePlan::Node* DecodePlan::param_node(const ServiceParam& p, const SerialAttributes* inherited, bool big_endian) {
  // Keyed by parameter, inherited attributes and byte order, the inputs of context_of; the same
  // parameter reached in the same context shares one node.
  auto [it, fresh] = params_.try_emplace(ParamKey(&p, inherited, big_endian), nullptr);
  if (fresh) {
    it->second = make();
    // Until filled, and for good when its datatype is unknown, the node's value
    // is itself: refused.
    it->second->next = it->second;
    // Only inherited state goes into the task; fill_param rebuilds the parameter's own context
    // from it.
    Context inherits;
    inherits.attrs = inherited;
    inherits.big_endian = big_endian;
    tasks_.push_back(Task{it->second, &p, nullptr, inherits});
  }
  return it->second;
}

DecodePlan::Node* DecodePlan::type_node(const DatatypeDef& dt, const Context& ctx) {
  // The key adds the usage, because the coding chosen and the string or integer width can depend
  // on it.
  auto [it, fresh] = types_.try_emplace(TypeKey(&dt, ctx.usage, ctx.attrs, ctx.big_endian), nullptr);
  if (fresh) {
    it->second = make();
    tasks_.push_back(Task{it->second, nullptr, &dt, ctx});
  }
  return it->second;
}

// What the plan cannot resolve stays a Serializer node, whose errors need a path:
// this one stands for any, as the plan never shows their texts.
static const Path kNowhere("");

void DecodePlan::fill_param(Node& node, const ServiceParam& p, const SerialAttributes* inherited, bool big_endian) {
  // Builds the same context decode_param_at does. An unknown datatype returns early and leaves the
  // self-loop in place.
  const auto ctx = context_of<Context>(p, inherited, big_endian);
  auto dt = ser_.datatype(p, kNowhere);
  if (!dt.ok()) return;
  // The value is a shared datatype node, or a fresh chain of dimension nodes that belongs to this
  // parameter alone.
  Node* value = p.array_dimensions.empty() ? type_node(**dt, ctx) : array_nodes(p, **dt, ctx);
  node.next = value;
  node.kind = Node::Kind::Param;
}

// One node per dimension, outermost first, as decode_array walks them.
DecodePlan::Node* DecodePlan::array_nodes(const ServiceParam& p, const DatatypeDef& dt, const Context& ctx) {
  // Each dimension node links to the next through `next`. A dimension that cannot be resolved
  // stops the loop and keeps the Serializer kind, so decoding fails on reaching it.
  Node* first = nullptr;
  Node* outer = nullptr;
  for (std::size_t dim = 0; dim < p.array_dimensions.size(); ++dim) {
    Node& node = *make();
    if (outer) {
      outer->next = &node;
    } else {
      first = &node;
    }
    outer = &node;
    const model::ArrayDim& d = p.array_dimensions[dim];
    if (d.bit_alignment && *d.bit_alignment != 0 && *d.bit_alignment != 8) break;
    // A fixed dimension keeps its element count; a dynamic one keeps its length field size and
    // counts elements at run time.
    if (d.fixed()) {
      node.size = *d.minimum_size;
    } else {
      auto lf = field_bytes(ctx.attrs ? ctx.attrs->array_length_field_size : std::nullopt,
                            "a dynamic array length field", kNowhere);
      if (!lf.ok()) break;
      node.length_bytes = static_cast<std::uint8_t>(*lf);
    }
    // Only the innermost dimension gets a typed form or an element node; outer dimensions just
    // link inwards.
    if (dim + 1 < p.array_dimensions.size()) {
      node.kind = Node::Kind::Array;
      continue;
    }
    node.last = true;
    // The typed form, as Serializer::numeric finds it: through typedefs of one
    // plain member to a number coding.
    const DatatypeDef* element = &dt;
    // The typedef walk below mirrors Serializer::numeric, including its context change per hop and
    // its level count.
    Context ectx = ctx;
    bool resolved = true;
    while (element->kind == DatatypeDef::Kind::Complex && element->complex_class == ComplexClass::Typedef &&
           element->members.size() == 1 && element->members.front().array_dimensions.empty()) {
      // Too many hops leaves the node unresolved, matching the depth error numeric would report.
      if (++node.levels > kMaxDepth) {
        resolved = false;
        break;
      }
      const ServiceParam& m = element->members.front();
      ectx = context_of<Context>(m, passed_on(ectx.attrs), ectx.big_endian);
      auto inner = ser_.datatype(m, kNowhere);
      if (!inner.ok()) {
        resolved = false;
        break;
      }
      element = *inner;
    }
    // An unknown member datatype on the way, or too many hops, leaves the dimension a Serializer
    // node.
    if (!resolved) break;
    // Only a coded element gets a typed form. A coding that cannot be resolved leaves the node
    // unresolved, as numeric would report an error.
    if (element->kind == DatatypeDef::Kind::Coded) {
      auto c = ser_.common_coding(*element, ectx, kNowhere);
      if (!c.ok()) break;
      auto s = ScalarOf::get<Serializer::Scalar>(**c, ectx.usage, kNowhere);
      if (!s.ok()) break;
      using T = value::Array::Type;
      using K = Serializer::Scalar::Kind;
      switch (s->kind) {
        case K::Text: break;
        case K::Float32: node.typed = T::F32; break;
        case K::Float64: node.typed = T::F64; break;
        case K::Integer:
          node.typed = s->bytes > 4 ? T::I64 : s->is_signed ? T::I32 : s->bytes == 1 ? T::U8 : s->bytes == 2 ? T::U16 : T::U32;
          break;
      }
      // Width, sign and byte order come from the innermost coding and context, as in Numeric.
      node.width = static_cast<std::uint8_t>(s->bytes);
      node.is_signed = s->is_signed;
      node.big_endian = ectx.big_endian;
    }
    // Without a typed form, the element is decoded through the datatype node in the array's
    // context, looking through typedefs the ordinary way.
    if (!node.typed) node.next = type_node(dt, ctx);
    node.kind = Node::Kind::Array;
  }
  return first;
}

void DecodePlan::fill_type(Node& node, const DatatypeDef& dt, const Context& ctx) {
  // Every early return leaves the node a Serializer, so the decode fails where the Serializer
  // would report an error.
  switch (dt.kind) {
    case DatatypeDef::Kind::Coded: {
      auto c = ser_.common_coding(dt, ctx, kNowhere);
      if (c.ok()) fill_coding(node, **c, ctx);
      return;
    }
    case DatatypeDef::Kind::Enumeration: {
      auto c = ser_.enum_coding(dt, ctx, kNowhere);
      if (!c.ok()) return;
      fill_coding(node, **c, ctx);
      // Enumeration texts attach only to integer nodes and only when the plan's Serializer decodes
      // choices.
      if (node.kind == Node::Kind::Integer && ser_.decode_choices_ && !dt.entries.empty()) node.choices = &dt.entries;
      return;
    }
    case DatatypeDef::Kind::Complex: break;
  }
  // Members inherit only what passed_on allows, as in decode_datatype.
  const SerialAttributes* inherit = passed_on(ctx.attrs);
  std::string scratch;
  auto members = [&] {
    node.members.reserve(dt.members.size());
    for (const auto& m : dt.members) {
      node.members.push_back(Node::Member{member_name(m, scratch), param_node(m, inherit, ctx.big_endian)});
    }
  };
  switch (dt.complex_class) {
    case ComplexClass::Structure:
      // As in decode_datatype, an unset or zero size means no length field for a structure.
      if (ctx.attrs && ctx.attrs->length_field_size && *ctx.attrs->length_field_size != 0) {
        auto lf = field_bytes(ctx.attrs->length_field_size, "a structure length field", kNowhere);
        if (!lf.ok()) return;
        node.length_bytes = static_cast<std::uint8_t>(*lf);
      }
      members();
      node.kind = Node::Kind::Structure;
      return;
    case ComplexClass::Union: {
      // Union fields are 32 bits when unset, and either field failing leaves the node unresolved.
      auto lf = field_bytes(ctx.attrs ? ctx.attrs->length_field_size : std::nullopt, "a union length field", kNowhere);
      auto tf = field_bytes(ctx.attrs ? ctx.attrs->type_field_size : std::nullopt, "a union type field", kNowhere);
      if (!lf.ok() || !tf.ok()) return;
      node.length_bytes = static_cast<std::uint8_t>(*lf);
      node.type_bytes = static_cast<std::uint8_t>(*tf);
      members();
      node.kind = Node::Kind::Union;
      return;
    }
    case ComplexClass::Typedef:
      // A typedef without exactly one member stays a Serializer node.
      if (dt.members.size() != 1) return;
      node.next = param_node(dt.members.front(), inherit, ctx.big_endian);
      node.kind = Node::Kind::Typedef;
      return;
  }
}

void DecodePlan::fill_coding(Node& node, const CodingDef& c, const Context& ctx) {
  // Resolves the wire form as decode_coding does; the byte order is copied for number nodes.
  auto s = ScalarOf::get<Serializer::Scalar>(c, ctx.usage, kNowhere);
  if (!s.ok()) return;
  using K = Serializer::Scalar::Kind;
  node.big_endian = ctx.big_endian;
  switch (s->kind) {
    case K::Integer:
      node.width = static_cast<std::uint8_t>(s->bytes);
      node.is_signed = s->is_signed;
      node.kind = Node::Kind::Integer;
      return;
    case K::Float32: node.kind = Node::Kind::Float32; return;
    case K::Float64: node.kind = Node::Kind::Float64; return;
    case K::Text: break;
  }
  // A text node keeps its charset and either a length field size or a fixed byte size; other
  // categories stay unresolved.
  const auto& ct = *c.coded_type;
  auto cs = charset_of(ct, kNowhere);
  if (!cs.ok()) return;
  node.charset = *cs;
  switch (ct.category) {
    case CodedCategory::LeadingLengthInfoType: {
      auto lf = field_bytes(ctx.attrs ? ctx.attrs->length_field_size : std::nullopt, "a string length field", kNowhere);
      if (!lf.ok()) return;
      node.length_bytes = static_cast<std::uint8_t>(*lf);
      break;
    }
    case CodedCategory::StandardLengthType: {
      auto size = fixed_string_size(ctx.usage, ct, kNowhere);
      if (!size.ok()) return;
      node.size = static_cast<std::uint32_t>(*size);
      break;
    }
    default: return;
  }
  node.kind = Node::Kind::Text;
}

namespace {

// The payload bytes a plan reads, without the Reader's error texts.
struct Cursor {
  // Bounds of the unread bytes; `at` only moves forwards and never past `end`.
  const std::uint8_t* at;
  const std::uint8_t* end;

  std::size_t left() const noexcept { return static_cast<std::size_t>(end - at); }
  // A length or type field of 1, 2 or 4 bytes, big-endian.
  bool field(unsigned n, std::uint64_t& v) noexcept {
    // n is 1, 2 or 4, the only sizes field_bytes yields.
    if (left() < n) return false;
    v = n == 4 ? bytes::load_be<std::uint32_t>(at) : n == 2 ? bytes::load_be<std::uint16_t>(at) : at[0];
    at += n;
    return true;
  }
  bool take(std::uint64_t n, Cursor& part) noexcept {
    // Compares the requested count with what is left before forming any pointer, so a huge length
    // from the payload cannot overflow the pointer.
    if (n > left()) return false;
    part = Cursor{at, at + n};
    at += n;
    return true;
  }
  // A length field and the bytes it counts.
  bool framed(unsigned n, Cursor& part) noexcept {
    // The frame is a sub-cursor; the outer cursor moves past all of it, whether or not its
    // contents are used up.
    std::uint64_t len = 0;
    return field(n, len) && take(len, part);
  }
};

std::uint64_t load_uint(const std::uint8_t* p, unsigned n, bool big_endian) noexcept {
  // Common widths use a single load; odd widths of 3, 5, 6 or 7 bytes fall back to the byte loop.
  switch (n) {
    case 1: return p[0];
    case 2: return big_endian ? bytes::load_be<std::uint16_t>(p) : bytes::load_le<std::uint16_t>(p);
    case 4: return big_endian ? bytes::load_be<std::uint32_t>(p) : bytes::load_le<std::uint32_t>(p);
    case 8: return big_endian ? bytes::load_be<std::uint64_t>(p) : bytes::load_le<std::uint64_t>(p);
    default: return read_uint(p, n, big_endian);
  }
}

using Node = DecodePlan::Node;

// Every slot a plan fills was made null, and destroying a null does nothing: the
// value is built in the slot's place, as the alternative it holds, without the
// variant's destroy-and-rebuild (a visit per value) or a move of a built value
// (which for a short string is a copy of its bytes).
template <class T, class... A>
T& put(Value& slot, A&&... args) {
  // construct_at over the variant replaces it without running its destructor. That is sound only
  // because the slot is null, as the comment above requires.
  return std::get<T>(*std::construct_at(&slot.variant(), std::in_place_type<T>, std::forward<A>(args)...));
}

// A UTF-8 string as decode_text reads it: after an optional byte order mark, up
// to the first 0; only text beyond ASCII needs the full check.
bool put_utf8(Cursor t, Value& out) {
  // Produces the same string as decode_text's UTF-8 branch, validating only when some byte has its
  // high bit set.
  const std::uint8_t* p = t.at;
  std::size_t n = t.left();
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    n -= 3;
  }
  // Eight bytes at a time: the end at the first 0, and the high bits of all
  // bytes before it.
  std::uint64_t high = 0;
  // Pure ASCII is already valid UTF-8, so `high` only records whether any byte before the
  // terminator is 0x80 or above.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = bytes::load_le<std::uint64_t>(p + i);
    // Subtracting 1 from each byte sets the high bit of a 0 byte, which `~w` keeps. The first
    // block containing a 0 stops the fast loop, and the byte loop finds its exact position.
    if (((w - 0x0101010101010101u) & ~w & 0x8080808080808080u) != 0) break;  // a 0 among them
    high |= w;
  }
  // The tail, and the block that held a 0, are scanned byte by byte up to the terminator.
  for (; i < n && p[i] != 0; ++i) high |= p[i];
  n = i;
  const char* text = reinterpret_cast<const char*>(p);
  if ((high & 0x8080808080808080u) != 0 && !text::is_utf8({text, n})) return false;
  put<std::string>(out, text, n);
  return true;
}

// Declared ahead because value_of and run call each other for nested values.
bool run(const Node& n, Cursor& c, unsigned depth, Value& out);

// Numbers and strings are read where they are met; nested values go through run.
[[gnu::always_inline]] inline bool value_of(const Node& n, Cursor& c, unsigned depth, Value& out) {
  using K = Node::Kind;
  switch (n.kind) {
    case K::Integer: {
      // Width, sign and byte order are fixed at compile time, so only the bytes are read here.
      const unsigned w = n.width;
      if (c.left() < w) return false;
      const std::uint64_t u = load_uint(c.at, w, n.big_endian);
      c.at += w;
      const unsigned shift = 64 - 8 * w;
      // Signed values, and unsigned values up to INT64_MAX, become Int; larger unsigned values
      // stay UInt.
      const bool as_int = n.is_signed || u <= static_cast<std::uint64_t>(INT64_MAX);
      const std::int64_t i = n.is_signed ? static_cast<std::int64_t>(u << shift) >> shift : static_cast<std::int64_t>(u);
      // Choices compare the decoded number as a 128-bit value. As in decode_datatype, the first
      // equal entry decides and one without text leaves the number.
      if (n.choices) {
        const i128 v = as_int ? i128(i) : i128(u);
        for (const auto& e : *n.choices) {
          if (e.value != v) continue;
          if (e.text) {
            put<std::string>(out, *e.text);
            return true;
          }
          break;
        }
      }
      if (as_int) {
        put<std::int64_t>(out, i);
      } else {
        put<std::uint64_t>(out, u);
      }
      return true;
    }
    case K::Float32:
      if (c.left() < 4) return false;
      put<double>(out, static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(load_uint(c.at, 4, n.big_endian)))));
      c.at += 4;
      return true;
    case K::Float64:
      if (c.left() < 8) return false;
      put<double>(out, std::bit_cast<double>(load_uint(c.at, 8, n.big_endian)));
      c.at += 8;
      return true;
    case K::Text: {
      Cursor t{};
      // The length-field form reads its frame; the fixed form takes exactly its size, which
      // fixed_string_size made non-zero.
      if (!(n.length_bytes != 0 ? c.framed(n.length_bytes, t) : c.take(n.size, t))) return false;
      // UTF-8 takes the in-place path; Latin-1 and UTF-16 reuse decode_text, which assigns to the
      // slot normally.
      if (n.charset == Charset::Utf8) return put_utf8(t, out);
      return decode_text({t.at, t.left()}, n.charset, out);
    }
    // Structures, unions, typedefs and arrays go through run, and a Serializer or Param node
    // reaching run fails there.
    default: return run(n, c, depth, out);
  }
}

// A parameter or member: one level, then its value.
[[gnu::always_inline]] inline bool param_value(const Node& p, Cursor& c, unsigned depth, Value& out) {
  // One level per parameter, as decode_param_at counts it; a Param node's value may be its own
  // node when unresolved, which run refuses.
  if (++depth > kMaxDepth) return false;
  return value_of(*p.next, c, depth, out);
}

bool run_array(const Node& n, Cursor& c, unsigned depth, Value& out) {
  // One level per dimension, as in decode_array.
  if (++depth > kMaxDepth) return false;
  Cursor framed{};
  Cursor* from = &c;
  // A dynamic dimension reads elements from its frame; a fixed one reads from the enclosing
  // cursor.
  if (n.length_bytes != 0) {
    if (!c.framed(n.length_bytes, framed)) return false;
    from = &framed;
  }
  // For the innermost dimension, the typedef hops counted at compile time must also fit, whether
  // or not a typed form was found.
  if (n.last && depth + n.levels > kMaxDepth) return false;
  if (n.typed) {
    const unsigned w = n.width;
    const std::size_t avail = from->left();
    // The same count rules as decode_array's typed path: the fixed count must fit the bytes, and a
    // dynamic frame must split into whole elements.
    const std::size_t count = n.length_bytes == 0 ? n.size : avail / w;
    if (count > avail / w || (n.length_bytes != 0 && avail % w != 0)) return false;
    // unpack may fall back to a List for large unsigned 64-bit elements, so its result is assigned
    // rather than placed.
    out = unpack(from->at, count, w, *n.typed, n.is_signed, n.big_endian);
    from->at += count * w;
    return true;
  }
  // The slot is null here, so the List is built in place with put.
  value::List& items = put<value::List>(out);
  const Node& element = *n.next;
  // A fixed dimension decodes its count of elements, with the same no-byte guard as decode_array.
  if (n.length_bytes == 0) {
    items.reserve(std::min<std::size_t>(n.size, from->left() + 1));
    for (std::uint32_t i = 0; i < n.size; ++i) {
      const std::uint8_t* before = from->at;
      if (!value_of(element, *from, depth, items.emplace_back())) return false;
      // Elements that take no bytes, as many as the Serializer allows.
      if (i == 0 && n.size > 1 && from->at == before && n.size > (kMaxValuesFromNoBytes - 1) / values_in(items[0])) {
        return false;
      }
    }
    return true;
  }
  // A dynamic dimension decodes until its frame is empty, and an element that takes no bytes fails
  // instead of looping for ever.
  items.reserve(std::min<std::size_t>(from->left(), 8));
  while (from->left() > 0) {
    const std::uint8_t* before = from->at;
    if (!value_of(element, *from, depth, items.emplace_back())) return false;
    if (from->at == before) return false;
  }
  return true;
}

// A map entry of a null value, made without moving one in.
Value& entry(value::Map& map, const value::Name& name) {
  // The value is default-constructed, i.e. null, so the member's decode can use put on it.
  return map.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple()).second;
}

// A structure adds no level of its own; each member's param_value adds one. Bytes left in the
// frame are skipped with it.
bool run_structure(const Node& n, Cursor& c, unsigned depth, Value& out) {
  Cursor framed{};
  Cursor* from = &c;
  if (n.length_bytes != 0) {
    if (!c.framed(n.length_bytes, framed)) return false;
    from = &framed;
  }
  // Members are placed in the order the plan holds them, which is declaration order.
  value::Map& map = put<value::Map>(out);
  map.reserve(n.members.size());
  for (const auto& m : n.members) {
    if (!param_value(*m.plan, *from, depth, entry(map, m.name))) return false;
  }
  return true;
}

bool run_union(const Node& n, Cursor& c, unsigned depth, Value& out) {
  std::uint64_t len = 0;
  std::uint64_t type = 0;
  Cursor part{};
  // Length, then type, then the framed bytes, as decode_datatype reads a union; fields of 1, 2 or
  // 4 bytes are big-endian.
  if (!c.field(n.length_bytes, len) || !c.field(n.type_bytes, type) || !c.take(len, part)) return false;
  // As in the Serializer, the type is a 1-based member number.
  if (type == 0 || type > n.members.size()) return false;
  const Node::Member& m = n.members[type - 1];
  value::Map& map = put<value::Map>(out);
  return param_value(*m.plan, part, depth, entry(map, m.name));
}

// Dispatches nested kinds; value_of handles numbers and strings inline but also routes through
// here.
bool run(const Node& n, Cursor& c, unsigned depth, Value& out) {
  using K = Node::Kind;
  switch (n.kind) {
    case K::Structure: return run_structure(n, c, depth, out);
    case K::Array: return run_array(n, c, depth, out);
    case K::Union: return run_union(n, c, depth, out);
    case K::Typedef: return param_value(*n.next, c, depth, out);
    case K::Integer:
    case K::Float32:
    case K::Float64:
    case K::Text: return value_of(n, c, depth, out);
    // Param nodes are reached through param_value, never through run. Here they fail along with
    // unresolved Serializer nodes.
    case K::Param:
    case K::Serializer: return false;
  }
  return false;
}

}  // namespace

// The cursor covers the bytes reader.rest() returns. The reader moves only on success, by exactly
// the bytes consumed; on failure, out may hold a partly built value.
bool DecodePlan::decode(const Node& plan, Reader& reader, Value& out) {
  const auto bytes = reader.rest();
  Cursor c{bytes.data(), bytes.data() + bytes.size()};
  // Every slot the plan fills must start null for put, so the top slot is reset first.
  if (!out.is_null()) out = Value();
  if (!param_value(plan, c, 0, out)) return false;
  // Skips only the bytes the plan read. Anything after the parameter stays for the caller's next
  // read.
  reader.skip(static_cast<std::size_t>(c.at - bytes.data()));
  return true;
}

}  // namespace morvek_core::someip::payload
