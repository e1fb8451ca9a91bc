/*
 * Builds, once per process, a table of UBX message types and turns payloads into ordered key and
 * value fields. Each Type pairs a class and id with a payload Rule and a list of Field
 * descriptors; a descriptor gives an offset, a wire type and a Form that says how to turn the
 * bytes into a Value. Nested maps and repeated groups point to Nest records that the Catalogue
 * owns. At startup, finish sorts every field list by key, aborts if a field would read past the
 * shortest payload its type accepts, and builds a class and id index. recognise searches that
 * index and returns the first type whose rule accepts the payload; append_fields then emits that
 * type's fields in key order.
 */
#include "ubx_catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "../bytes.hpp"
#include "../text.hpp"
#include "record.hpp"

namespace morvek_core::gnss::ubx {
namespace {

using value::Value;

// Wire types of payload fields.
enum class Ty : std::uint8_t { U1, I1, U2, I2, U4, I4, R4, R8 };

// Bytes per wire type. extent uses it for bounds, Ints uses it as the element stride and raw_bits
// uses it to pick the load width; the final return is reached only by a value outside the enum.
constexpr std::size_t size_of(Ty t) {
  switch (t) {
    case Ty::U1: case Ty::I1: return 1;
    case Ty::U2: case Ty::I2: return 2;
    case Ty::U4: case Ty::I4: case Ty::R4: return 4;
    case Ty::R8: return 8;
  }
  return 0;
}

// emit builds the scalar forms (Int, Bool, Const, Scaled, Scaled32, Float) straight into the
// output map; all the other forms go through make_value.
enum class Form : std::uint8_t {
  Int,       // the integer (or its bit range), signed when the type or `sign` says so
  Bool,      // one bit
  Text,      // the integer (or bit range) named by `text`
  Scaled,    // raw times factor, in 64-bit floating point
  Scaled32,  // raw times factor, in 32-bit floating point, widened
  Float,     // a 32/64-bit float widened; an integer converted, times factor
  Bytes,     // `count` bytes as a list
  Ints,      // `count` integers of the type as a list
  Map,       // a map of the nested fields, read at the same place
  Group,     // a list of maps, one per repeated entry
  Const,     // `count` as an integer
  Custom,    // made from the whole payload
};

struct Nest;

// One payload field. The same descriptor serves top-level, map and group fields; only the base
// pointer handed to emit differs.
struct Field {
  std::string_view key;
  // Byte offset from the base: the payload start for top-level and Map fields, the entry start for
  // fields inside a Group.
  std::uint16_t off = 0;
  Ty ty = Ty::U1;
  Form form = Form::Int;
  std::uint8_t lo = 0, width = 0;  // bit range of the raw value; width 0: the whole value
  bool sign = false;               // the bit range is two's complement
  double factor = 1;
  // The element count for Bytes and Ints, and the emitted integer itself for Const.
  std::uint16_t count = 0;
  // Used only by Form::Text; it receives the field's integer, reinterpreted as unsigned.
  Value (*text)(std::uint64_t) = nullptr;
  // Set for Map and Group; points into Catalogue::nests, which keeps it alive for the life of the
  // process.
  const Nest* nest = nullptr;
  // Used only by Form::Custom; it receives the whole payload and must keep within its bounds on
  // its own, because extent reports 0 for it.
  Value (*custom)(ByteView payload) = nullptr;
};

// The fields of a map, or of each entry of a repeated group.
struct Nest {
  std::vector<Field> fields;
  std::uint16_t start = 0, stride = 0;                 // groups: first entry, entry size
  std::size_t (*count)(ByteView payload) = nullptr;    // groups: entries; null: as many as the payload holds
};

// Payload rule: min <= L <= max, L mod `mod` = rem (mod 0: any), and `extra`.
struct Rule {
  // The default max lets any length through up to kMaxRecognisedPayload; mod 0 turns off the
  // remainder test.
  std::size_t min = 0, max = kMaxRecognisedPayload;
  std::size_t mod = 0, rem = 0;
  bool (*extra)(ByteView payload) = nullptr;
};

}  // namespace

// One recognisable message. Several Types may share a class and id and are then told apart only by
// their Rule.
struct Type {
  std::string_view type_name;
  // The message name built by message_name_of, e.g. "NAV-PVT" for type_name "NavPvt".
  std::string name;
  std::uint8_t cls = 0, id = 0;
  Rule rule;
  // The class and msg_id Const fields come first here until finish sorts the list and drops
  // duplicate keys.
  std::vector<Field> fields;  // sorted by key, class and msg_id included
};

namespace {

// --- field makers ----------------------------------------------------------------

Field plain(std::string_view k, std::uint16_t off, Ty ty) {
  // The base maker: R4 and R8 default to Float so they are read as numbers; every integer type
  // defaults to Int.
  Field f;
  f.key = k;
  f.off = off;
  f.ty = ty;
  if (ty == Ty::R4 || ty == Ty::R8) f.form = Form::Float;
  return f;
}
Field u1(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::U1); }
Field i1(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::I1); }
Field u2(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::U2); }
Field i2(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::I2); }
Field u4(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::U4); }
Field i4(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::I4); }
Field r4(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::R4); }
Field r8(std::string_view k, std::uint16_t off) { return plain(k, off, Ty::R8); }

// The raw integer is converted to double and multiplied in double; e.g. an i4 lon of 123456789
// with factor 1e-7 gives about 12.3456789.
Field scaled(Field f, double factor) {
  f.form = Form::Scaled;
  f.factor = factor;
  return f;
}
// Same as scaled, but the product is formed in 32-bit float and then widened, so the double
// carries float rounding and need not equal the 64-bit product.
Field scaled32(Field f, double factor) {
  f.form = Form::Scaled32;
  f.factor = factor;
  return f;
}
// Unlike scaled, it reads through raw_number, so it also accepts R4 and R8; with the default
// factor 1 it simply emits an integer field as a float (e.g. ecef_x).
Field as_float(Field f, double factor = 1) {
  f.form = Form::Float;
  f.factor = factor;
  return f;
}
// count raw bytes from off, emitted as a byte list.
Field byte_list(std::string_view k, std::uint16_t off, std::uint16_t n) {
  Field f = u1(k, off);
  f.form = Form::Bytes;
  f.count = n;
  return f;
}
// count consecutive integers of type ty, each read by raw_int at off + i * size_of(ty).
Field int_list(std::string_view k, std::uint16_t off, Ty ty, std::uint16_t n) {
  Field f = plain(k, off, ty);
  f.form = Form::Ints;
  f.count = n;
  return f;
}
// Reads width bits starting at bit lo of the little-endian value at off; e.g. (4, U4, 9, 3) takes
// bits 9 to 11 of the 32-bit word at offset 4.
Field bit_range(std::string_view k, std::uint16_t off, Ty ty, std::uint8_t lo, std::uint8_t width) {
  Field f = plain(k, off, ty);
  f.lo = lo;
  f.width = width;
  return f;
}
// A one-bit range emitted as true or false.
Field flag(std::string_view k, std::uint16_t off, Ty ty, std::uint8_t bit) {
  Field f = bit_range(k, off, ty, bit, 1);
  f.form = Form::Bool;
  return f;
}
// The integer (or bit range) is handed to `text`, which returns the Value to emit.
Field named(Field f, Value (*text)(std::uint64_t)) {
  f.form = Form::Text;
  f.text = text;
  return f;
}
// off stays 0 and ty stays U1; neither is used, because the function reads the payload itself.
Field custom(std::string_view k, Value (*fn)(ByteView)) {
  Field f;
  f.key = k;
  f.form = Form::Custom;
  f.custom = fn;
  return f;
}
// The value is kept in count, so it is limited to what a uint8 argument carries; off and ty are
// never read.
Field constant(std::string_view k, std::uint8_t v) {
  Field f;
  f.key = k;
  f.form = Form::Const;
  f.count = v;
  return f;
}

// --- reading -----------------------------------------------------------------------

// The raw bits of a field as an unsigned pattern, and as a signed value.
std::uint64_t raw_bits(const std::uint8_t* p, Ty ty) {
  // The unsigned bit pattern, zero-extended; bit_range fields use it so that shifting never drags
  // in sign bits.
  switch (size_of(ty)) {
    case 1: return p[0];
    case 2: return bytes::load_le<std::uint16_t>(p);
    case 4: return bytes::load_le<std::uint32_t>(p);
    default: return bytes::load_le<std::uint64_t>(p);
  }
}
// Sign-extended or zero-extended according to the wire type, e.g. an I1 byte 0xFF gives -1 and a
// U1 byte 0xFF gives 255.
std::int64_t raw_int(const std::uint8_t* p, Ty ty) {
  switch (ty) {
    case Ty::U1: return p[0];
    case Ty::I1: return static_cast<std::int8_t>(p[0]);
    case Ty::U2: return bytes::load_le<std::uint16_t>(p);
    case Ty::I2: return bytes::load_le<std::int16_t>(p);
    case Ty::U4: return bytes::load_le<std::uint32_t>(p);
    case Ty::I4: return bytes::load_le<std::int32_t>(p);
    default: return 0;  // floats never reach integer forms (checked when the tables are built)
  }
}
// Floats are loaded as IEEE values; R4 is widened to double exactly, and integers are converted.
double raw_number(const std::uint8_t* p, Ty ty) {
  if (ty == Ty::R4) return static_cast<double>(bytes::load_f32_le(p));
  if (ty == Ty::R8) return bytes::load_f64_le(p);
  return static_cast<double>(raw_int(p, ty));
}
// The field's integer: the whole value, or its bit range.
std::int64_t field_int(const Field& f, const std::uint8_t* p) {
  // Width 0 reads the whole value with the type's own sign; otherwise the unsigned bits are
  // shifted down by lo and masked to width.
  if (f.width == 0) return raw_int(p, f.ty);
  std::uint64_t v = raw_bits(p, f.ty) >> f.lo;
  // The width >= 64 branch avoids shifting a 64-bit value by 64, which C++ leaves undefined.
  const std::uint64_t mask = f.width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << f.width) - 1;
  v &= mask;
  // Sign extension when the top bit of the range is set: width 24 and bits 0xFFFFFE give -2 (the
  // ESF data_field case).
  if (f.sign && (v >> (f.width - 1)) & 1u) v |= ~mask;
  return static_cast<std::int64_t>(v);
}

// Declared ahead because emit falls back to it, and make_value in turn reaches emit again through
// make_map.
Value make_value(const Field& f, ByteView payload, const std::uint8_t* base);

// Appends the field to a map, building the common scalar values in place (no
// temporary Value to move and destroy: most fields of a frame are scalars).
void emit(value::Map& out, const Field& f, ByteView payload, const std::uint8_t* base) {
  // The key tuple is shared by every emplace_back below, which builds the pair in place from it.
  const auto key = std::forward_as_tuple(f.key);
  // p is only dereferenced for forms that read at off; Const, Custom, Map and Group ignore it.
  const std::uint8_t* p = base + f.off;
  double d;
  switch (f.form) {
    case Form::Int:
      out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(field_int(f, p)));
      return;
    case Form::Bool:
      out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(field_int(f, p) != 0));
      return;
    case Form::Const:
      out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(std::int64_t{f.count}));
      return;
    case Form::Scaled: d = static_cast<double>(raw_int(p, f.ty)) * f.factor; break;
    case Form::Scaled32:
      // The raw integer and the factor are both cast to float before multiplying; e.g.
      // geometric_dop raw 123 gives the float product of 123 and 0.01f, then widened.
      d = static_cast<double>(static_cast<float>(raw_int(p, f.ty)) * static_cast<float>(f.factor));
      break;
    case Form::Float: d = raw_number(p, f.ty) * f.factor; break;
    // Text, Bytes, Ints, Map, Group and Custom build their Value through make_value and are stored
    // as it returns them, with no finiteness test.
    default:
      out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(make_value(f, payload, base)));
      return;
  }
  // Floats that are not finite are null, as in every JSON-mapped record.
  if (std::isfinite(d)) out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple(d));
  else out.emplace_back(std::piecewise_construct, key, std::forward_as_tuple());
}

// Every nested field is read against the same base, so Map fields use the parent's offsets, while
// a Group passes each entry's start as the base.
Value make_map(const Nest& nest, ByteView payload, const std::uint8_t* base) {
  value::Map m;
  m.reserve(nest.fields.size());
  for (const Field& f : nest.fields) emit(m, f, payload, base);
  return Value(std::move(m));
}

// The general path. It repeats the scalar cases so that a Map or Group built here gets the same
// values that emit gives at top level.
Value make_value(const Field& f, ByteView payload, const std::uint8_t* base) {
  const std::uint8_t* p = base + f.off;
  switch (f.form) {
    case Form::Int: return Value(field_int(f, p));
    case Form::Bool: return Value(field_int(f, p) != 0);
    case Form::Text: return f.text(static_cast<std::uint64_t>(field_int(f, p)));
    case Form::Scaled: return json_float(static_cast<double>(raw_int(p, f.ty)) * f.factor);
    case Form::Scaled32:
      return json_float(static_cast<double>(static_cast<float>(raw_int(p, f.ty)) * static_cast<float>(f.factor)));
    case Form::Float: return json_float(raw_number(p, f.ty) * f.factor);
    case Form::Bytes: return byte_array(ByteView(p, f.count));
    case Form::Ints: {
      std::vector<std::int64_t> items;
      items.reserve(f.count);
      for (std::size_t i = 0; i < f.count; ++i) items.push_back(raw_int(p + i * size_of(f.ty), f.ty));
      // An empty list is a value::List rather than a value::Array, so a zero count gives the same
      // kind of empty value as an empty Group.
      return items.empty() ? Value(value::List{}) : Value(value::Array(std::move(items)));
    }
    case Form::Map: return make_map(*f.nest, payload, base);
    case Form::Group: {
      const Nest& nest = *f.nest;
      // Only whole entries after start count; e.g. a 44-byte NavSat payload gives (44 - 8) / 12 =
      // 3, and a payload no longer than start gives 0.
      const std::size_t room = payload.size() > nest.start ? (payload.size() - nest.start) / nest.stride : 0;
      // A count field never makes the list read past the payload.
      const std::size_t n = nest.count ? std::min(nest.count(payload), room) : room;
      if (n == 0) return Value(value::List{});
      value::List items;
      items.reserve(n);
      // Entry i's fields are read from payload start + start + i * stride, which check_fields has
      // bounded by stride.
      for (std::size_t i = 0; i < n; ++i) items.push_back(make_map(nest, payload, payload.data() + nest.start + i * nest.stride));
      return Value(std::move(items));
    }
    case Form::Const: return Value(std::int64_t{f.count});
    case Form::Custom: return f.custom(payload);
  }
  // Reached only by a Form outside the enum; the result is a default-constructed Value.
  return Value();
}

// --- texts -------------------------------------------------------------------------

Value text_or_number(std::uint64_t v, std::initializer_list<const char*> names) {
  // The name at index v when one exists, else the number as decimal text; e.g. gnss_id 6 gives
  // "GLONASS" and 9 gives "9".
  if (v < names.size()) return Value(names.begin()[v]);
  return Value(std::to_string(v));
}

Value gnss_id_text(std::uint64_t v) {
  return text_or_number(v, {"GPS", "SBAS", "GALILEO", "BEIDOU", "IMES", "QZSS", "GLONASS"});
}

Value sensor_type_text(std::uint64_t v) {
  static const char* const kNames[] = {
      "None", "Reserved", "Reserved", "Reserved", "Reserved", "GyroZ", "FrontLeftWheelTicks",
      "FrontRightWheelTicks", "RearLeftWheelTicks", "RearRightWheelTicks", "SpeedTick", "Speed", "GyroTemp",
      "GyroY", "GyroX", "Reserved", "AccX", "AccY", "AccZ"};
  // Indexes past the table give "Unknown" rather than a number.
  return Value(v < std::size(kNames) ? kNames[v] : "Unknown");
}

Value calibration_text(std::uint64_t v) {
  // Both 2 and 3 mean calibrated.
  static const char* const kNames[] = {"NotCalibrated", "Calibrating", "Calibrated", "Calibrated"};
  return Value(v < std::size(kNames) ? kNames[v] : "Invalid");
}

Value time_status_text(std::uint64_t v) {
  static const char* const kNames[] = {"NoData", "OnReceptionFirstByte", "OnEventInput", "TimeTagFromData"};
  return Value(v < std::size(kNames) ? kNames[v] : "Invalid");
}

Value data_bits_text(std::uint64_t v) {
  static const char* const kNames[] = {"Five", "Six", "Seven", "Eight"};
  // The `& 3` keeps the index inside the four names; the catalogue passes a 2-bit range, so the
  // mask changes nothing there.
  return Value(kNames[v & 3]);
}

Value parity_text(std::uint64_t v) {
  // 000 even, 001 odd, 10x none; x1x is reserved.
  if (v == 0) return Value("Even");
  if (v == 1) return Value("Odd");
  if (v == 4 || v == 5) return Value("None");
  return Value("Reserved");
}

Value stop_bits_text(std::uint64_t v) {
  // Same 2-bit masking as data_bits_text, so every input maps to one of the four names.
  static const char* const kNames[] = {"One", "OneHalf", "Two", "Half"};
  return Value(kNames[v & 3]);
}

// --- custom fields -----------------------------------------------------------------

// A zero-terminated text in a fixed-size field: the bytes before the zero.
std::string_view fixed_text(ByteView field) {
  // The bytes before the first zero, or the whole field when it holds no zero.
  const auto* z = static_cast<const std::uint8_t*>(std::memchr(field.data(), 0, field.size()));
  const std::size_t n = z ? static_cast<std::size_t>(z - field.data()) : field.size();
  return {reinterpret_cast<const char*>(field.data()), n};
}
bool is_fixed_text(ByteView field) {
  // Requires a zero inside the field as well as valid UTF-8 before it, so an unterminated field
  // fails even when its text is well formed.
  return std::memchr(field.data(), 0, field.size()) != nullptr && text::is_utf8(fixed_text(field));
}

Value inf_message(ByteView payload) {
  // The whole payload as text; a payload that is not UTF-8 gives a default Value, and an empty
  // payload gives an empty string.
  std::string_view s(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!text::is_utf8(s)) return Value();
  return Value(s);
}

// These subspans stay in bounds because the MonVer rule requires at least 40 bytes.
Value mon_ver_software(ByteView payload) { return Value(fixed_text(payload.subspan(0, 30))); }
Value mon_ver_hardware(ByteView payload) { return Value(fixed_text(payload.subspan(30, 10))); }
// One entry per complete 30-byte slot after byte 40; e.g. a 100-byte payload gives 2 entries, and
// a 40-byte payload gives an empty list.
Value mon_ver_extensions(ByteView payload) {
  value::List items;
  for (std::size_t at = 40; at + 30 <= payload.size(); at += 30)
    items.emplace_back(std::string(fixed_text(payload.subspan(at, 30))));
  return Value(std::move(items));
}
// The MonVer rule's extra check: if any slot lacks a zero or holds non-UTF-8 text, the whole
// payload is refused, so recognise returns none for it.
bool mon_ver_texts(ByteView payload) {
  if (!is_fixed_text(payload.subspan(0, 30)) || !is_fixed_text(payload.subspan(30, 10))) return false;
  for (std::size_t at = 40; at + 30 <= payload.size(); at += 30)
    if (!is_fixed_text(payload.subspan(at, 30))) return false;
  return true;
}

// Bits 3 to 7 of byte 5, which are bits 11 to 15 of the u2 flags at offset 4, so the count is 0 to
// 31.
std::size_t esf_meas_count(ByteView payload) { return payload[5] >> 3; }
// Bit 3 of byte 4; when set, a 4-byte tag follows the measurements.
bool esf_meas_calibrated(ByteView payload) { return (payload[4] >> 3) & 1u; }
// The tag sits right after count entries of 4 bytes; a default Value comes back when the bit is
// clear or the tag would pass the payload end.
Value esf_meas_calib_tag(ByteView payload) {
  const std::size_t at = 8 + 4 * esf_meas_count(payload);
  if (!esf_meas_calibrated(payload) || at + 4 > payload.size()) return Value();
  return Value(std::int64_t{bytes::load_le<std::uint32_t>(payload.data() + at)});
}

// Byte 3 is num_config_blocks; the Group still caps it to the entries that fit.
std::size_t cfg_gnss_count(ByteView payload) { return payload[3]; }

// --- the catalogue -----------------------------------------------------------------

struct Catalogue {
  // Each Type sits in its own allocation, so the pointers in order and index stay valid as the
  // vector grows.
  std::vector<std::unique_ptr<Type>> types;
  std::vector<const Type*> order;                   // catalogue order
  // Key cls << 8 | id; finish sorts it by key, and types that share a key keep catalogue order.
  std::vector<std::pair<std::uint16_t, const Type*>> index;  // by class and id, then catalogue order
  // The owner of every Nest; Field::nest holds raw pointers into it.
  std::vector<std::unique_ptr<Nest>> nests;

  // Stores a new Nest and returns a pointer that stays valid as more nests are added, because only
  // the unique_ptr moves.
  const Nest* nest(std::vector<Field> fields, std::uint16_t start = 0, std::uint16_t stride = 0,
                   std::size_t (*count)(ByteView) = nullptr) {
    auto n = std::make_unique<Nest>();
    n->fields = std::move(fields);
    n->start = start;
    n->stride = stride;
    n->count = count;
    nests.push_back(std::move(n));
    return nests.back().get();
  }
  // A map field has no offset of its own; its nested fields carry offsets from the same base as
  // the parent.
  Field map(std::string_view k, std::vector<Field> fields) {
    Field f;
    f.key = k;
    f.form = Form::Map;
    f.nest = nest(std::move(fields));
    return f;
  }
  // start and stride are measured from the payload start, whatever base the parent uses.
  Field group(std::string_view k, std::uint16_t start, std::uint16_t stride, std::vector<Field> fields,
              std::size_t (*count)(ByteView) = nullptr) {
    Field f;
    f.key = k;
    f.form = Form::Group;
    f.nest = nest(std::move(fields), start, stride, count);
    return f;
  }
  // The class and msg_id Const fields go in first, so that a payload field with the same key,
  // added later, replaces them when sort_fields runs.
  void add(std::string_view type_name, std::uint8_t cls, std::uint8_t id, Rule rule, std::vector<Field> fields) {
    auto t = std::make_unique<Type>();
    t->type_name = type_name;
    t->name = message_name_of(type_name);
    t->cls = cls;
    t->id = id;
    t->rule = rule;
    t->fields.push_back(constant("class", cls));
    t->fields.push_back(constant("msg_id", id));
    for (Field& f : fields) t->fields.push_back(std::move(f));
    order.push_back(t.get());
    types.push_back(std::move(t));
  }

  Catalogue();
  void finish();
};

// An exact length, e.g. len(36) accepts only 36-byte payloads.
Rule len(std::size_t n, bool (*extra)(ByteView) = nullptr) { return Rule{n, n, 0, 0, extra}; }
// Open-ended lengths, e.g. NavSat's (8, 12, 8) accepts 8, 20, 32 and so on up to
// kMaxRecognisedPayload.
Rule len_from(std::size_t min, std::size_t mod, std::size_t rem, bool (*extra)(ByteView) = nullptr) {
  return Rule{min, kMaxRecognisedPayload, mod, rem, extra};
}

// Keys in name order; of keys put twice the later stays (a payload's `class` and
// `msg_id` replace the type's own).
void sort_fields(std::vector<Field>& fields) {
  // The stable sort keeps insertion order among equal keys, and the loop keeps only the last field
  // of each run; e.g. AckAck's payload `class` field replaces the type's own constant.
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  std::vector<Field> out;
  out.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (i + 1 == fields.size() || fields[i + 1].key != fields[i].key) out.push_back(fields[i]);
  fields = std::move(out);
}

// The largest byte a field reads, relative to its base; groups read from the payload.
std::size_t extent(const Field& f) {
  switch (f.form) {
    case Form::Const: case Form::Custom: case Form::Group: return 0;
    case Form::Bytes: case Form::Ints: return f.off + f.count * size_of(f.ty);
    case Form::Map: {
      std::size_t e = 0;
      for (const Field& g : f.nest->fields) e = std::max(e, extent(g));
      return e;
    }
    default: return f.off + size_of(f.ty);
  }
}

// Runs once at startup. Any misplaced field prints its key and type to stderr and aborts the
// process, so a table mistake cannot reach a decode.
void check_fields(const std::vector<Field>& fields, std::size_t room, std::string_view where) {
  for (const Field& f : fields) {
    const bool integer_form = f.form == Form::Int || f.form == Form::Bool || f.form == Form::Text ||
                              f.form == Form::Scaled || f.form == Form::Scaled32 || f.form == Form::Ints;
    // Aborts when a field reads past room, when an integer form sits on a float wire type (raw_int
    // would return 0), or when a bit range runs past the type's width.
    if (extent(f) > room || (integer_form && (f.ty == Ty::R4 || f.ty == Ty::R8)) ||
        (f.width > 0 && f.lo + f.width > 8 * size_of(f.ty))) {
      std::fprintf(stderr, "ubx catalogue: field %.*s of %.*s is out of place\n", static_cast<int>(f.key.size()),
                   f.key.data(), static_cast<int>(where.size()), where.data());
      std::abort();
    }
    // A Map is checked against the same room, because its fields share the parent's base.
    if (f.form == Form::Map) check_fields(f.nest->fields, room, where);
    // Group entries are checked against stride, because their offsets count from each entry's
    // start.
    if (f.form == Form::Group) check_fields(f.nest->fields, f.nest->stride, where);
  }
}

// Must run after every add: it sorts all nests and types, checks fields against rule.min (the
// shortest payload the rule allows), and builds the index that recognise searches.
void Catalogue::finish() {
  for (auto& n : nests) sort_fields(n->fields);
  for (auto& t : types) {
    sort_fields(t->fields);
    check_fields(t->fields, t->rule.min, t->type_name);
    // e.g. NavPvt's class 0x01 and id 0x07 give the key 0x0107.
    index.emplace_back(static_cast<std::uint16_t>(t->cls << 8 | t->id), t.get());
  }
  // The stable sort keeps catalogue order within a key, and recognise tries types in that order.
  std::stable_sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Fields shared by several types.
std::vector<Field> ins_fields() {
  return {u4("bitfield", 0), byte_list("reserved", 4, 4), u4("itow", 8),
          scaled(i4("x_ang_rate", 12), 1e-3), scaled(i4("y_ang_rate", 16), 1e-3), scaled(i4("z_ang_rate", 20), 1e-3),
          scaled(i4("x_accel", 24), 1e-2), scaled(i4("y_accel", 28), 1e-2), scaled(i4("z_accel", 32), 1e-2)};
}

// Used by both HnrAtt and NavAtt, which share one layout.
std::vector<Field> att_fields() {
  return {u4("itow", 0), u1("version", 4), byte_list("reserved1", 5, 3),
          scaled(i4("roll", 8), 1e-5), scaled(i4("pitch", 12), 1e-5), scaled(i4("heading", 16), 1e-5),
          scaled(u4("acc_roll", 20), 1e-5), scaled(u4("acc_pitch", 24), 1e-5), scaled(u4("acc_heading", 28), 1e-5)};
}

// Registers every type, then calls finish. A field list need not be written in key order, because
// finish sorts it.
Catalogue::Catalogue() {
  // ACK
  add("AckAck", 0x05, 0x01, len(2), {u1("class", 0), u1("msg_id", 1)});
  add("AckNak", 0x05, 0x00, len(2), {u1("class", 0), u1("msg_id", 1)});

  // CFG
  add("CfgAnt", 0x06, 0x13, len(4), {u2("flags", 0), u2("pins", 2)});
  add("CfgEsfAlg", 0x06, 0x56, len(12),
      {map("flags", {bit_range("version", 0, Ty::U4, 0, 8), flag("auto_alignment", 0, Ty::U4, 8)}),
       scaled(u4("yaw", 4), 0.01), scaled(i2("pitch", 8), 0.01), scaled(i2("roll", 10), 0.01)});
  add("CfgEsfWt", 0x06, 0x82, len(32),
      {u1("version", 0), u1("flags1", 1), u1("flags2", 2), u1("reserved1", 3), scaled(u4("wt_factor", 4), 1e-6),
       scaled(u4("wt_quant_error", 8), 1e-6), u4("wt_count_max", 12), u2("wt_latency", 16), u1("wt_frequency", 18),
       u1("flags3", 19), u2("speed_dead_band", 20), byte_list("reserved2", 22, 8)});
  add("CfgGnss", 0x06, 0x3E,
      len_from(4, 8, 4, [](ByteView p) { return p.size() >= 4 + 8 * std::size_t{p[3]}; }),
      {u1("msg_version", 0), u1("num_trk_ch_hw", 1), u1("num_trk_ch_use", 2), u1("num_config_blocks", 3),
       group("blocks", 4, 8,
             {named(u1("gnss_id", 0), gnss_id_text), u1("res_trk_ch", 1), u1("max_trk_ch", 2), u1("reserved1", 3),
              u4("flags", 4)},
             cfg_gnss_count)});
  add("CfgInf", 0x06, 0x02, len(10),
      {u1("protocol_id", 0), byte_list("reserved", 1, 3), u1("inf_msg_mask_0", 4), u1("inf_msg_mask_1", 5),
       u1("inf_msg_mask_2", 6), u1("inf_msg_mask_3", 7), u1("inf_msg_mask_4", 8), u1("inf_msg_mask_5", 9)});
  add("CfgItfm", 0x06, 0x39, len(8),
      {map("config", {flag("enable", 0, Ty::U4, 31), bit_range("bb_threshold", 0, Ty::U4, 0, 4),
                      bit_range("cw_threshold", 0, Ty::U4, 4, 5), bit_range("algorithm_bits", 0, Ty::U4, 9, 22)}),
       map("config2", {bit_range("general", 4, Ty::U4, 0, 12), bit_range("antenna", 4, Ty::U4, 12, 2),
                       flag("scan_aux_bands", 4, Ty::U4, 14)})});
  add("CfgNav5", 0x06, 0x24,
      len(36,
          [](ByteView p) {
            return (p[2] == 0 || (p[2] >= 2 && p[2] <= 13)) && p[3] >= 1 && p[3] <= 3 &&
                   (p[30] == 0 || p[30] == 3 || p[30] == 6 || p[30] == 7);
          }),
      {u2("mask", 0), u1("dyn_model", 2), u1("fix_mode", 3), scaled(i4("fixed_alt", 4), 0.01),
       scaled(u4("fixed_alt_var", 8), 0.0001), i1("min_elev_degrees", 12), u1("dr_limit", 13),
       scaled(u2("pdop", 14), 0.1), scaled(u2("tdop", 16), 0.1), u2("pacc", 18), u2("tacc", 20),
       scaled(u1("static_hold_thresh", 22), 0.01), u1("dgps_time_out", 23), u1("cno_thresh_num_svs", 24),
       u1("cno_thresh", 25), byte_list("reserved1", 26, 2), u2("static_hold_max_dist", 28), u1("utc_standard", 30),
       byte_list("reserved2", 31, 5)});
  add("CfgOdo", 0x06, 0x1E, len(20, [](ByteView p) { return p[5] <= 4; }),
      {u1("version", 0), byte_list("reserved", 1, 3), u1("flags", 4), u1("odo_cfg", 5), byte_list("reserved2", 6, 6),
       u1("cog_max_speed", 12), u1("cog_max_pos_acc", 13), byte_list("reserved3", 14, 2), u1("vel_lp_gain", 16),
       u1("cog_lp_gain", 17), byte_list("reserved4", 18, 2)});
  // Reserved fields of several bytes that the tables give no length are integers
  // of their width, like every other unmarked field.
  add("CfgPrtI2c", 0x06, 0x00, len(20, [](ByteView p) { return p[0] == 0; }),
      {u1("portid", 0), u1("reserved1", 1), u2("tx_ready", 2), u4("mode", 4), u4("reserved2", 8),
       u2("in_proto_mask", 12), u2("out_proto_mask", 14), u2("flags", 16), u2("reserved3", 18)});
  add("CfgPrtSpi", 0x06, 0x00, len(20, [](ByteView p) { return p[0] == 4; }),
      {u1("portid", 0), u1("reserved0", 1), u2("tx_ready", 2), u4("mode", 4), u4("reserved3", 8),
       u2("in_proto_mask", 12), u2("out_proto_mask", 14), u2("flags", 16), u2("reserved5", 18)});
  add("CfgPrtUart", 0x06, 0x00, len(20, [](ByteView p) { return p[0] >= 1 && p[0] <= 3; }),
      {u1("portid", 0), u1("reserved0", 1), u2("tx_ready", 2),
       map("mode", {named(bit_range("data_bits", 4, Ty::U4, 6, 2), data_bits_text),
                    named(bit_range("parity", 4, Ty::U4, 9, 3), parity_text),
                    named(bit_range("stop_bits", 4, Ty::U4, 12, 2), stop_bits_text)}),
       u4("baud_rate", 8), u2("in_proto_mask", 12), u2("out_proto_mask", 14), u2("flags", 16), u2("reserved5", 18)});
  add("CfgSmgr", 0x06, 0x62, len(20),
      {u1("version", 0), u1("min_gnss_fix", 1), as_float(u2("max_freq_change_rate", 2)), u2("max_phase_corr_rate", 4),
       u2("reserved1", 6), as_float(u2("freq_tolerance", 8)), as_float(u2("time_tolerance", 10)), u2("msg", 12),
       scaled(u2("max_slew_rate", 14), 1e-6), u4("flags", 16)});
  add("CfgTmode2", 0x06, 0x3D, len(28, [](ByteView p) { return p[0] <= 2; }),
      {u1("time_transfer_mode", 0), u1("reserved1", 1), u2("flags", 2), scaled(i4("ecef_x_or_lat", 4), 0.01),
       scaled(i4("ecef_y_or_lon", 8), 0.01), scaled(i4("ecef_z_or_alt", 12), 0.01),
       scaled(u4("fixed_pos_acc", 16), 0.001), u4("survey_in_min_duration", 20),
       scaled(u4("survey_in_accur_limit", 24), 0.001)});
  add("CfgTmode3", 0x06, 0x71, len(40),
      {u1("version", 0), u1("reserved1", 1), u1("rcvr_mode", 2), u1("flags", 3),
       scaled(i4("ecef_x_or_lat", 4), 0.01), scaled(i4("ecef_y_or_lon", 8), 0.01),
       scaled(i4("ecef_z_or_alt", 12), 0.01), as_float(i1("ecef_x_or_lat_hp", 16)),
       as_float(i1("ecef_y_or_lon_hp", 17)), as_float(i1("ecef_z_or_alt_hp", 18)), u1("reserved2", 19),
       scaled(u4("fixed_pos_acc", 20), 0.0001), u4("sv_in_min_duration", 24),
       scaled(u4("sv_in_accur_limit", 28), 0.0001), byte_list("reserved3", 32, 8)});
  add("CfgTp5", 0x06, 0x31, len(32, [](ByteView p) { return p[0] <= 1; }),
      {u1("tp_idx", 0), u1("version", 1), byte_list("reserved1", 2, 2), i2("ant_cable_delay", 4),
       i2("rf_group_delay", 6), u4("freq_period", 8), u4("freq_period_lock", 12), u4("pulse_len_ratio", 16),
       u4("pulse_len_ratio_lock", 20), as_float(i4("user_delay", 24)), u4("flags", 28)});

  // ESF
  add("EsfAlg", 0x10, 0x14, len(16),
      {u4("itow", 0), u1("version", 4), u1("flags", 5), u1("error", 6), u1("reserved1", 7),
       scaled(u4("yaw", 8), 0.01), scaled(i2("pitch", 12), 0.01), scaled(i2("roll", 14), 0.01)});
  add("EsfIns", 0x10, 0x15, len(36), ins_fields());
  {
    Field data_field = bit_range("data_field", 0, Ty::U4, 0, 24);
    // The low 24 bits, read as two's complement.
    data_field.sign = true;
    add("EsfMeas", 0x10, 0x02,
        len_from(8, 4, 0,
                 [](ByteView p) {
                   // The payload must hold all counted measurements, plus the 4-byte tag when the
                   // calibrated bit is set.
                   return p.size() >= 8 + 4 * esf_meas_count(p) + (esf_meas_calibrated(p) ? 4 : 0);
                 }),
        {u4("itow", 0), u2("flags", 4), u2("id", 6),
         group("data", 8, 4, {named(bit_range("data_type", 0, Ty::U4, 24, 6), sensor_type_text), data_field},
               esf_meas_count),
         custom("calib_tag", esf_meas_calib_tag)});
  }
  add("EsfStatus", 0x10, 0x10, len_from(16, 4, 0),
      {u4("itow", 0), u1("version", 4), u1("init_status1", 5), u1("init_status2", 6), byte_list("reserved1", 7, 5),
       u1("fusion_mode", 12), byte_list("reserved2", 13, 2), u1("num_sens", 15),
       group("data", 16, 4,
             {map("sens_status1", {named(bit_range("sensor_type", 0, Ty::U1, 0, 6), sensor_type_text),
                                   flag("used", 0, Ty::U1, 6), flag("ready", 0, Ty::U1, 7)}),
              map("sens_status2", {named(bit_range("calibration_status", 1, Ty::U1, 0, 2), calibration_text),
                                   named(bit_range("time_status", 1, Ty::U1, 2, 2), time_status_text)}),
              u1("freq", 2), u1("faults", 3)})});
  {
    Field data_field = bit_range("data_field", 0, Ty::U4, 0, 24);
    data_field.sign = true;
    add("EsfRaw", 0x10, 0x03, len_from(4, 8, 4),
        {u4("msss", 0),
         group("data", 4, 8, {bit_range("data_type", 0, Ty::U4, 24, 8), data_field, u4("sensor_time_tag", 4)})});
  }

  // INF
  add("InfError", 0x04, 0x00, Rule{}, {custom("message", inf_message)});
  add("InfWarning", 0x04, 0x01, Rule{}, {custom("message", inf_message)});
  add("InfNotice", 0x04, 0x02, Rule{}, {custom("message", inf_message)});
  add("InfTest", 0x04, 0x03, Rule{}, {custom("message", inf_message)});
  add("InfDebug", 0x04, 0x04, Rule{}, {custom("message", inf_message)});

  // HNR
  add("HnrAtt", 0x28, 0x01, len(32), att_fields());
  add("HnrIns", 0x28, 0x02, len(36), ins_fields());
  add("HnrPvt", 0x28, 0x00, len(72),
      {u4("itow", 0), u2("year", 4), u1("month", 6), u1("day", 7), u1("hour", 8), u1("min", 9), u1("sec", 10),
       u1("valid", 11), i4("nanosec", 12), u1("fix_type", 16), u1("flags", 17), byte_list("reserved1", 18, 2),
       scaled(i4("lon", 20), 1e-7), scaled(i4("lat", 24), 1e-7), scaled(i4("height", 28), 1e-3),
       scaled(i4("height_msl", 32), 1e-3), scaled(i4("g_speed", 36), 1e-3), scaled(i4("speed", 40), 1e-3),
       scaled(i4("head_motion", 44), 1e-5), scaled(i4("head_vehicle", 48), 1e-5), scaled(u4("h_acc", 52), 1e-3),
       scaled(u4("v_acc", 56), 1e-3), scaled(u4("s_acc", 60), 1e-3), scaled(u4("head_acc", 64), 1e-5),
       byte_list("reserved2", 68, 4)});

  // MON
  add("MonVer", 0x0A, 0x04, len_from(40, 30, 10, mon_ver_texts),
      {custom("software_version", mon_ver_software), custom("hardware_version", mon_ver_hardware),
       custom("extension", mon_ver_extensions)});
  add("MonGnss", 0x0A, 0x28, len(8),
      {u1("version", 0), u1("supported", 1), u1("default", 2), u1("enabled", 3), u1("simultaneous", 4),
       byte_list("reserved1", 5, 3)});
  add("MonHw", 0x0A, 0x09, len(60),
      {u4("pin_sel", 0), u4("pin_bank", 4), u4("pin_dir", 8), u4("pin_val", 12), u2("noise_per_ms", 16),
       u2("agc_cnt", 18), u1("a_status", 20), u1("a_power", 21), u1("flags", 22), u1("reserved1", 23),
       u4("used_mask", 24), byte_list("vp", 28, 17), u1("jam_ind", 45), byte_list("reserved2", 46, 2),
       u4("pin_irq", 48), u4("pull_h", 52), u4("pull_l", 56)});
  add("MonHw2", 0x0A, 0x0B, len(28),
      {i1("ofs_i", 0), u1("mag_i", 1), i1("ofs_q", 2), u1("mag_q", 3), u1("cfg_source", 4),
       byte_list("reserved0", 5, 3), u4("low_lev_cfg", 8), byte_list("reserved1", 12, 8), u4("post_status", 20),
       byte_list("reserved2", 24, 4)});
  // min 0, so an empty payload is accepted and gives an empty ports list.
  add("MonIo", 0x0A, 0x02, len_from(0, 20, 0),
      {group("ports", 0, 20,
             {u4("rx_bytes", 0), u4("tx_bytes", 4), u2("parity_errs", 8), u2("framing_errs", 10),
              u2("overrun_errs", 12), u2("break_cond", 14)})});
  add("MonPatch", 0x0A, 0x27, len_from(4, 16, 4),
      {u2("version", 0), u2("n_entries", 2),
       group("patches", 4, 16,
             {u4("patch_info", 0), u4("comparator_number", 4), u4("patch_address", 8), u4("patch_data", 12)})});
  add("MonMsgpp", 0x0A, 0x06, len(120),
      {byte_list("msg1", 0, 16), byte_list("msg2", 16, 16), byte_list("msg3", 32, 16), byte_list("msg4", 48, 16),
       byte_list("msg5", 64, 16), byte_list("msg6", 80, 16), byte_list("skipped", 96, 24)});
  add("MonRxr", 0x0A, 0x21, len(1), {u1("flags", 0)});
  add("MonRxbuf", 0x0A, 0x07, len(24),
      {int_list("pending", 0, Ty::U2, 6), byte_list("usage", 12, 6), byte_list("peak_usage", 18, 6)});
  add("MonTxbuf", 0x0A, 0x08, len(28),
      {int_list("pending", 0, Ty::U2, 6), byte_list("usage", 12, 6), byte_list("peak_usage", 18, 6),
       u1("t_usage", 24), u1("t_peak_usage", 25), u1("errors", 26), u1("reserved0", 27)});

  // MGA: the float fields carry the protocol's power-of-two scale factors.
  add("MgaAck", 0x13, 0x60, len(8),
      {u1("ack_type", 0), u1("version", 1), u1("info_code", 2), u1("msg_id", 3), byte_list("msg_payload_start", 4, 4)});
  // The three GPS types share class 0x13 and id 0x00 and are told apart by length alone: 16, 68 or
  // 20 bytes.
  add("MgaGpsIono", 0x13, 0x00, len(16),
      {u1("msg_type", 0), u1("version", 1), byte_list("reserved1", 2, 2), as_float(i1("alpha0", 4), 0x1p-30),
       as_float(i1("alpha1", 5), 0x1p-27), as_float(i1("alpha2", 6), 0x1p-24), as_float(i1("alpha3", 7), 0x1p-24),
       as_float(i1("beta0", 8), 0x1p11), as_float(i1("beta1", 9), 0x1p14), as_float(i1("beta2", 10), 0x1p16),
       as_float(i1("beta3", 11), 0x1p16), byte_list("reserved2", 12, 4)});
  add("MgaGpsEph", 0x13, 0x00, len(68),
      {u1("msg_type", 0), u1("version", 1), u1("sv_id", 2), u1("reserved1", 3), u1("fit_interval", 4),
       u1("ura_index", 5), u1("sv_health", 6), as_float(i1("tgd_s", 7), 0x1p-31), u2("iodc", 8),
       as_float(u2("toc", 10), 0x1p4), u1("reserved2", 12), as_float(i1("af2", 13), 0x1p-55),
       as_float(i2("af1", 14), 0x1p-43), as_float(i4("af0", 16), 0x1p-31), as_float(i2("crs_rad", 20), 0x1p-5),
       as_float(i2("dn_semicircles", 22), 0x1p-43), as_float(i4("m0_semicircles", 24), 0x1p-31),
       as_float(i2("cuc", 28), 0x1p-29), as_float(i2("cus", 30), 0x1p-29), as_float(u4("e", 32), 0x1p-33),
       as_float(u4("sqrt_a", 36), 0x1p-19), as_float(u2("toe", 40), 0x1p4), as_float(i2("cic", 42), 0x1p-29),
       as_float(i4("omega0_semicircles", 44), 0x1p-31), as_float(i2("cis", 48), 0x1p-29),
       as_float(i2("crc", 50), 0x1p-5), as_float(i4("i0_semicircles", 52), 0x1p-31),
       as_float(i4("omega_semicircles", 56), 0x1p-31), as_float(i4("omega_dot", 60), 0x1p-43),
       as_float(i2("idot_semicircles", 64), 0x1p-43), byte_list("reserved3", 66, 2)});
  add("MgaGpsUtc", 0x13, 0x00, len(20),
      {u1("msg_type", 0), u1("version", 1), byte_list("reserved1", 2, 2), as_float(i4("utc_a0", 4), 0x1p-30),
       as_float(i4("utc_a1", 8), 0x1p-50), i1("utc_dt_ls", 12), u1("utc_tot", 13), u1("utc_wn_t", 14),
       u1("utc_wn_lsf", 15), u1("utc_dn", 16), i1("utc_dt_lsf", 17), byte_list("reserved2", 18, 2)});
  // The two BDS types share id 0x03 and are told apart by 88 or 20 bytes, as the Galileo pair with
  // id 0x02 is by 76 or 12.
  add("MgaBdsEph", 0x13, 0x03, len(88),
      {u1("msg_type", 0), u1("version", 1), u1("sv_id", 2), u1("reserved1", 3), u1("sat_h1", 4), u1("iodc", 5),
       as_float(i2("a2", 6), 0x1p-66), as_float(i4("a1", 8), 0x1p-50), as_float(i4("a0", 12), 0x1p-33),
       as_float(u4("toc", 16), 0x1p3), as_float(i2("tgd_ns", 20), 0.1), u1("ura", 22), u1("iode", 23),
       as_float(u4("toe", 24), 0x1p3), as_float(u4("sqrt_a", 28), 0x1p-19), as_float(u4("e", 32), 0x1p-33),
       as_float(i4("omega_semicircles", 36), 0x1p-31), as_float(i2("dn_semicircles", 40), 0x1p-43),
       as_float(i2("i_dot_semicircles", 42), 0x1p-43), as_float(i4("m0_semicircles", 44), 0x1p-31),
       as_float(i4("omega0_semicircles", 48), 0x1p-31), as_float(i4("omega_dot_semicircles", 52), 0x1p-43),
       as_float(i4("i0_semicircles", 56), 0x1p-31), as_float(i4("cuc_rad", 60), 0x1p-31),
       as_float(i4("cus_rad", 64), 0x1p-31), as_float(i4("crc_rad", 68), 0x1p-6), as_float(i4("crs_rad", 72), 0x1p-6),
       as_float(i4("cic_rad", 76), 0x1p-31), as_float(i4("cis_rad", 80), 0x1p-31), byte_list("reserved2", 84, 4)});
  add("MgaBdsUtc", 0x13, 0x03, len(20),
      {u1("msg_type", 0), u1("version", 1), byte_list("reserved1", 2, 2), as_float(i4("utc_a0", 4), 0x1p-30),
       as_float(i4("utc_a1", 8), 0x1p-50), i1("dt_ls", 12), u1("reserved2", 13), u1("wn_rec", 14), u1("wn_lsf", 15),
       u1("dn", 16), i1("dt_lsf", 17), byte_list("reserved3", 18, 2)});
  add("MgaGalEph", 0x13, 0x02, len(76),
      {u1("msg_type", 0), u1("version", 1), u1("sv_id", 2), u1("reserved1", 3), u2("iodnav", 4),
       as_float(i2("dn_semicircles", 6), 0x1p-43), as_float(i4("m0_semicircles", 8), 0x1p-31),
       as_float(u4("e", 12), 0x1p-33), as_float(u4("sqrt_a", 16), 0x1p-19),
       as_float(i4("omega0_semicircles", 20), 0x1p-31), as_float(i4("i0_semicircles", 24), 0x1p-31),
       as_float(i4("omega_semicircles", 28), 0x1p-31), as_float(i4("omega_dot_semicircles", 32), 0x1p-43),
       as_float(i2("i_dot_semicircles", 36), 0x1p-43), as_float(i2("cuc_rad", 38), 0x1p-29),
       as_float(i2("cus_rad", 40), 0x1p-29), as_float(i2("crc_rad", 42), 0x1p-5), as_float(i2("crs_rad", 44), 0x1p-5),
       as_float(i2("cic_rad", 46), 0x1p-29), as_float(i2("cis_rad", 48), 0x1p-29), as_float(u2("toe", 50), 60),
       as_float(i4("af0", 52), 0x1p-34), as_float(i4("af1", 56), 0x1p-46), as_float(i1("af2", 60), 0x1p-59),
       u1("sisa_e1_e5b", 61), as_float(u2("toc", 62), 60), as_float(i2("bgd_e1_e5b_s", 64), 0x1p-32),
       byte_list("reserved2", 66, 2), u1("e1b_health", 68), u1("e1b_validity", 69), u1("e5b_health", 70),
       u1("e5b_validity", 71), byte_list("reserved3", 72, 4)});
  add("MgaGalTime", 0x13, 0x02, len(12),
      {u1("msg_type", 0), u1("version", 1), byte_list("reserved1", 2, 2), as_float(i2("a0g", 4), 0x1p-35),
       as_float(i2("a1g", 6), 0x1p-51), as_float(u1("t0g", 8), 3600), u1("wn0g", 9), byte_list("reserved2", 10, 2)});
  add("MgaGloEph", 0x13, 0x06, len(48),
      {u1("msg_type", 0), u1("version", 1), u1("sv_id", 2), u1("reserved1", 3), u1("ft", 4), u1("b", 5), u1("m", 6),
       i1("h", 7), as_float(i4("x_km", 8), 0x1p-11), as_float(i4("y_km", 12), 0x1p-11),
       as_float(i4("z_km", 16), 0x1p-11), as_float(i4("dx_km_s", 20), 0x1p-20), as_float(i4("dy_km_s", 24), 0x1p-20),
       as_float(i4("dz_km_s", 28), 0x1p-20), as_float(i1("ddx_km_s2", 32), 0x1p-30),
       as_float(i1("ddy_km_s2", 33), 0x1p-30), as_float(i1("ddz_km_s2", 34), 0x1p-30), u1("tb_mins", 35),
       as_float(i2("gamma", 36), 0x1p-40), u1("eph_age_days", 38), as_float(i1("delta_tau_s", 39), 0x1p-30),
       as_float(i4("tau_s", 40), 0x1p-30), byte_list("reserved2", 44, 4)});

  // NAV
  add("NavAtt", 0x01, 0x05, len(32), att_fields());
  add("NavClock", 0x01, 0x22, len(20),
      {scaled(u4("itow", 0), 1e-3), scaled(i4("clk_bias", 4), 1e-9), scaled(i4("clk_drift", 8), 1e-9),
       scaled(u4("time_acc", 12), 1e-9), scaled(u4("freq_acc", 16), 1e-12)});
  // The DOP values go through 32-bit float, so each one equals a float value widened to double.
  add("NavDop", 0x01, 0x04, len(18),
      {u4("itow", 0), scaled32(u2("geometric_dop", 4), 0.01), scaled32(u2("position_dop", 6), 0.01),
       scaled32(u2("time_dop", 8), 0.01), scaled32(u2("vertical_dop", 10), 0.01),
       scaled32(u2("horizontal_dop", 12), 0.01), scaled32(u2("northing_dop", 14), 0.01),
       scaled32(u2("easting_dop", 16), 0.01)});
  add("NavEoe", 0x01, 0x61, len(4), {u4("itow", 0)});
  add("NavHpPosLlh", 0x01, 0x14, len(36),
      {u1("version", 0), byte_list("reserved1", 1, 2), u1("flags", 3), u4("itow", 4), scaled(i4("lon", 8), 1e-7),
       scaled(i4("lat", 12), 1e-7), scaled(i4("height_meters", 16), 1e-3), scaled(i4("height_msl", 20), 1e-3),
       scaled(i1("lon_hp", 24), 1e-9), scaled(i1("lat_hp", 25), 1e-9), scaled(i1("height_hp_meters", 26), 0.1),
       scaled(i1("height_hp_msl", 27), 0.1), scaled(u4("horizontal_accuracy", 28), 0.1),
       scaled(u4("vertical_accuracy", 32), 0.1)});
  add("NavHpPosEcef", 0x01, 0x13, len(28),
      {u1("version", 0), byte_list("reserved1", 1, 3), u4("itow", 4), as_float(i4("ecef_x", 8)),
       as_float(i4("ecef_y", 12)), as_float(i4("ecef_z", 16)), scaled(i1("ecef_x_hp", 20), 0.1),
       scaled(i1("ecef_y_hp", 21), 0.1), scaled(i1("ecef_z_hp", 22), 0.1), u1("flags", 23),
       scaled(u4("p_acc", 24), 0.1)});
  add("NavOdo", 0x01, 0x09, len(20),
      {u1("version", 0), byte_list("reserved", 1, 3), u4("itow", 4), u4("distance", 8), u4("total_distance", 12),
       u4("distance_std", 16)});
  add("NavPvt", 0x01, 0x07, len(92),
      {u4("itow", 0), u2("year", 4), u1("month", 6), u1("day", 7), u1("hour", 8), u1("min", 9), u1("sec", 10),
       u1("valid", 11), u4("time_accuracy", 12), i4("nanosec", 16), u1("fix_type", 20), u1("flags", 21),
       u1("flags2", 22), u1("num_satellites", 23), scaled(i4("lon", 24), 1e-7), scaled(i4("lat", 28), 1e-7),
       scaled(i4("height", 32), 1e-3), scaled(i4("height_msl", 36), 1e-3), scaled(u4("h_acc", 40), 1e-3),
       scaled(u4("v_acc", 44), 1e-3), scaled(i4("vel_north", 48), 1e-3), scaled(i4("vel_east", 52), 1e-3),
       scaled(i4("vel_down", 56), 1e-3), scaled(i4("g_speed", 60), 1e-3), scaled(i4("head_motion", 64), 1e-5),
       scaled(u4("s_acc", 68), 1e-3), scaled(u4("head_acc", 72), 1e-5), scaled(u2("pdop", 76), 0.01),
       map("flags3", {flag("invalid_llh", 78, Ty::U1, 0), bit_range("last_correction_age", 78, Ty::U1, 1, 4)}),
       byte_list("reserved1", 80, 4), scaled(i4("head_vehicle", 84), 1e-5),
       scaled(i2("magnetic_declination", 88), 0.01), scaled(u2("magnetic_declination_accuracy", 90), 0.01)});
  add("NavPosLlh", 0x01, 0x02, len(28),
      {u4("itow", 0), scaled(i4("lon", 4), 1e-7), scaled(i4("lat", 8), 1e-7), scaled(i4("height_meters", 12), 1e-3),
       scaled(i4("height_msl", 16), 1e-3), scaled(u4("h_ack", 20), 1e-3), scaled(u4("v_acc", 24), 1e-3)});
  add("NavRelPosNed", 0x01, 0x3C, len(40),
      {u1("version", 0), u1("reserved1", 1), u2("ref_station_id", 2), u4("itow", 4), as_float(i4("rel_pos_n", 8)),
       as_float(i4("rel_pos_e", 12)), as_float(i4("rel_pos_d", 16)), scaled(i1("rel_pos_hpn", 20), 0.1),
       scaled(i1("rel_pos_hpe", 21), 0.1), scaled(i1("rel_pos_hpd", 22), 0.1), u1("reserved2", 23),
       scaled(u4("acc_n", 24), 0.1), scaled(u4("acc_e", 28), 0.1), scaled(u4("acc_d", 32), 0.1), u4("flags", 36)});
  // The svs group holds one 12-byte entry for each whole entry after byte 8; num_svs is emitted
  // but does not limit the list.
  add("NavSat", 0x01, 0x35, len_from(8, 12, 8),
      {u4("itow", 0), u1("version", 4), u1("num_svs", 5), byte_list("reserved", 6, 2),
       group("svs", 8, 12,
             {u1("gnss_id", 0), u1("sv_id", 1), u1("cno", 2), i1("elev", 3), i2("azim", 4), i2("pr_res", 6),
              u4("flags", 8)})});
  add("NavSol", 0x01, 0x06, len(52),
      {u4("itow", 0), i4("ftow_ns", 4), i2("week", 8), u1("fix_type", 10), u1("flags", 11),
       scaled(i4("ecef_x", 12), 0.01), scaled(i4("ecef_y", 16), 0.01), scaled(i4("ecef_z", 20), 0.01),
       scaled(u4("position_accuracy_estimate", 24), 0.01), scaled(i4("ecef_vx", 28), 0.01),
       scaled(i4("ecef_vy", 32), 0.01), scaled(i4("ecef_vz", 36), 0.01),
       scaled(u4("speed_accuracy_estimate", 40), 0.01), scaled32(u2("pdop", 44), 0.01), u1("reserved1", 46),
       u1("num_sv", 47), byte_list("reserved2", 48, 4)});
  add("NavStatus", 0x01, 0x03, len(16),
      {u4("itow", 0), u1("fix_type", 4), u1("flags", 5), u1("fix_stat", 6), u1("flags2", 7),
       u4("time_to_first_fix", 8), u4("uptime_ms", 12)});
  add("NavVelNed", 0x01, 0x12, len(36),
      {u4("itow", 0), scaled(i4("vel_north", 4), 0.01), scaled(i4("vel_east", 8), 0.01),
       scaled(i4("vel_down", 12), 0.01), scaled(u4("speed_3d", 16), 0.01), scaled(u4("ground_speed", 20), 0.01),
       scaled(i4("heading", 24), 1e-5), scaled(u4("speed_accuracy_estimate", 28), 0.01),
       scaled(u4("course_heading_accuracy_estimate", 32), 1e-5)});
  add("NavTimeGps", 0x01, 0x20, len(16),
      {u4("itow", 0), i4("ftow", 4), i2("week", 8), i1("leap_s", 10), u1("valid", 11), u4("t_acc", 12)});
  add("NavTimeUTC", 0x01, 0x21, len(20),
      {u4("itow", 0), u4("time_accuracy_estimate_ns", 4), i4("nanos", 8), u2("year", 12), u1("month", 14),
       u1("day", 15), u1("hour", 16), u1("min", 17), u1("sec", 18), u1("valid", 19)});
  add("NavTimeLs", 0x01, 0x26, len(24),
      {u4("itow", 0), u1("version", 4), byte_list("reserved_1", 5, 3), u1("src_of_curr_ls", 8), i1("current_ls", 9),
       u1("src_of_ls_change", 10), i1("ls_change", 11), i4("time_to_ls_event", 12), u2("date_of_ls_gps_wn", 16),
       u2("date_of_ls_gps_dn", 18), byte_list("reserved_2", 20, 3), u1("valid", 23)});
  add("NavVelECEF", 0x01, 0x11, len(20),
      {u4("itow", 0), i4("ecef_vx", 4), i4("ecef_vy", 8), i4("ecef_vz", 12), u4("s_acc", 16)});

  // RXM
  add("RxmRawx", 0x02, 0x15, len_from(16, 32, 16),
      {r8("rcv_tow", 0), u2("week", 8), i1("leap_s", 10), u1("num_meas", 11), u1("rec_stat", 12), u1("version", 13),
       byte_list("reserved1", 14, 2),
       group("measurements", 16, 32,
             {r8("pr_mes", 0), r8("cp_mes", 8), r4("do_mes", 16), u1("gnss_id", 20), u1("sv_id", 21),
              u1("reserved2", 22), u1("freq_id", 23), u2("lock_time", 24), u1("cno", 26), u1("pr_stdev", 27),
              u1("cp_stdev", 28), u1("do_stdev", 29), u1("trk_stat", 30), u1("reserved3", 31)})});
  add("RxmRtcm", 0x02, 0x32, len(8),
      {u1("version", 0), u1("flags", 1), u2("sub_type", 2), u2("ref_station", 4), u2("msg_type", 6)});
  add("RxmSfrbx", 0x02, 0x13, len_from(8, 4, 0),
      {u1("gnss_id", 0), u1("sv_id", 1), u1("reserved1", 2), u1("freq_id", 3), u1("num_words", 4), u1("reserved2", 5),
       u1("version", 6), u1("reserved3", 7),
       custom("dwrd", [](ByteView p) {
         std::vector<std::int64_t> words;
         words.reserve((p.size() - 8) / 4);
         for (std::size_t at = 8; at + 4 <= p.size(); at += 4) words.push_back(bytes::load_le<std::uint32_t>(p.data() + at));
         return words.empty() ? Value(value::List{}) : Value(value::Array(std::move(words)));
       })});

  // SEC, TIM
  add("SecUniqId", 0x27, 0x03, len(9), {u1("version", 0), byte_list("reserved1", 1, 3), byte_list("unique_id", 4, 5)});
  add("TimSvin", 0x0D, 0x04, len(28),
      {u4("dur", 0), i4("mean_x", 4), i4("mean_y", 8), i4("mean_z", 12), u4("mean_v", 16), u4("obs", 20),
       u1("valid", 24), u1("active", 25), byte_list("reserved", 26, 2)});
  add("TimTp", 0x0D, 0x01, len(16),
      {u4("tow_ms", 0), u4("tow_sub_ms", 4), i4("q_err", 8), u2("week", 12), u1("flags", 14), u1("ref_info", 15)});
  add("TimTm2", 0x0D, 0x03, len(28),
      {u1("ch", 0), u1("flags", 1), u2("count", 2), u2("wn_r", 4), u2("wn_f", 6), u4("tow_ms_r", 8),
       u4("tow_sub_ms_r", 12), u4("tow_ms_f", 16), u4("tow_sub_ms_f", 20), u4("acc_est", 24)});
  // Byte 15 must hold one of the four listed values, else the payload is refused.
  add("TimTos", 0x0D, 0x12,
      len(56, [](ByteView p) { return p[15] == 0 || p[15] == 3 || p[15] == 6 || p[15] == 7; }),
      {u1("version", 0), u1("gnss_id", 1), byte_list("reserved1", 2, 2), u4("flags", 4), u2("year", 8),
       u1("month", 10), u1("day", 11), u1("hour", 12), u1("minute", 13), u1("second", 14), u1("utc_standard", 15),
       i4("utc_offset", 16), u4("utc_uncertainty", 20), u4("week", 24), u4("tow", 28), i4("gnss_offset", 32),
       u4("gnss_uncertainty", 36), as_float(i4("int_osc_offset", 40), 0x1p-8),
       as_float(u4("int_osc_uncertainty", 44), 0x1p-8), as_float(i4("ext_osc_offset", 48), 0x1p-8),
       as_float(u4("ext_osc_uncertainty", 52), 0x1p-8)});

  // The last step, so that the sorting, the checks and the index see every type.
  finish();
}

const Catalogue& catalogue() {
  // Built on first use and never destroyed: decoders on threads still running at
  // exit may use it.
  static const Catalogue* const instance = new Catalogue();
  return *instance;
}

// All tests must pass; e.g. for NavSat a 30-byte payload fails the mod test because 30 mod 12 is
// 6, not 8.
bool accepts(const Rule& r, ByteView payload) {
  const std::size_t n = payload.size();
  if (n < r.min || n > r.max) return false;
  if (r.mod != 0 && n % r.mod != r.rem) return false;
  return !r.extra || r.extra(payload);
}

}  // namespace

// lower_bound finds the first entry for the key; the loop then tries each type with that key in
// catalogue order, and the first whose rule accepts the payload wins. E.g. class 0x06, id 0x00, 20
// bytes with byte 0 = 4 gives CfgPrtSpi; an unknown key, or no accepting rule, gives nullptr.
const Type* recognise(std::uint8_t cls, std::uint8_t id, ByteView payload) noexcept {
  const auto& index = catalogue().index;
  const std::uint16_t key = static_cast<std::uint16_t>(cls << 8 | id);
  auto it = std::lower_bound(index.begin(), index.end(), key, [](const auto& e, std::uint16_t k) { return e.first < k; });
  for (; it != index.end() && it->first == key; ++it)
    if (accepts(it->second->rule, payload)) return it->second;
  return nullptr;
}

std::string_view type_name(const Type& type) noexcept { return type.type_name; }
const std::string& message_name(const Type& type) noexcept { return type.name; }
std::uint8_t type_class(const Type& type) noexcept { return type.cls; }
std::uint8_t type_id(const Type& type) noexcept { return type.id; }

// Appends in key order with the payload start as base. The payload must be one that this type's
// rule accepts, because field offsets were checked only against rule.min.
void append_fields(const Type& type, ByteView payload, message::Fields& out) {
  out.reserve(out.size() + type.fields.size());
  for (const Field& f : type.fields) emit(out, f, payload, payload.data());
}

// Splits at the first capital after the first character, capitalises both parts and joins them
// with '-': "NavPvt" gives "NAV-PVT", "NavHpPosLlh" gives "NAV-HPPOSLLH", and a name with no
// second capital gives a trailing '-'.
std::string message_name_of(std::string_view type_name) {
  std::size_t split = type_name.size();
  for (std::size_t i = 1; i < type_name.size(); ++i) {
    if (type_name[i] >= 'A' && type_name[i] <= 'Z') {
      split = i;
      break;
    }
  }
  std::string out;
  out.reserve(type_name.size() + 1);
  auto upper = [&out](std::string_view part) {
    for (char c : part) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  };
  upper(type_name.substr(0, split));
  out += '-';
  upper(type_name.substr(split));
  return out;
}

// Types in the order the constructor added them, not in index order.
std::span<const Type* const> all_types() { return catalogue().order; }

}  // namespace morvek_core::gnss::ubx
