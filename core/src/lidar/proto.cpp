/*
 * Decodes a ProfileSet from Protocol Buffers wire format with one Reader over the whole buffer and
 * one merge function per message type, each reading a single field into its struct and skipping
 * unknown numbers. A nested message reads its fields up to a limit at its end, one depth level
 * lower. Any failure returns false up the call chain and each level adds its "Message.field: " on
 * the way, so the text runs innermost out, e.g. "Constant.offset: Layout.constants:
 * Profile.layout: ProfileSet.profiles: invalid varint".
 */
#include "proto.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "../text.hpp"

namespace morvek_core::lidar::proto {
namespace {

// The low three bits of each key; key() refuses 6 and 7.
enum class Wire : std::uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

const char* wire_name(Wire w) {
  switch (w) {
    case Wire::Varint: return "Varint";
    case Wire::SixtyFourBit: return "SixtyFourBit";
    case Wire::LengthDelimited: return "LengthDelimited";
    case Wire::StartGroup: return "StartGroup";
    case Wire::EndGroup: return "EndGroup";
    case Wire::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// Nested messages and groups deeper than this are refused, so a crafted file
// cannot exhaust the stack.
constexpr int kRecursionLimit = 100;

// Reads the whole buffer with one cursor; a nested message ends at a limit
// within it. A failure records its description and, as it unwinds, the fields it
// passed through.
class Reader {
 public:
  // pos_ and end_ are offsets into data_, and pos_ never passes end_.
  explicit Reader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), end_(bytes.size()) {}

  std::size_t pos() const { return pos_; }

  // Returns false so callers can write return fail(...).
  bool fail(std::string what) {
    what_ = std::move(what);
    return false;
  }
  // Adds "{message}.{field}: " around a failure on its way out.
  bool push(const char* message, const char* field) {
    path_ += message;
    path_ += '.';
    path_ += field;
    path_ += ": ";
    return false;
  }
  std::string text() const { return "failed to decode Protobuf message: " + path_ + what_; }

  // Seven bits per byte, least significant first, up to ten bytes; the tenth may only be 0 or 1,
  // as 63 bits are already filled. Example: 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
  bool varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= end_) return fail("invalid varint");
      const std::uint8_t b = data_[pos_++];
      if (i == 9 && b > 1) return fail("invalid varint");
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool fixed(std::size_t n, std::uint64_t& out) {
    // Compares against what remains instead of adding n to pos_, which could wrap.
    if (end_ - pos_ < n) return fail("buffer underflow");
    std::uint64_t v = 0;
    // Little-endian; f64 turns the 8 raw bytes into a double's bits.
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    out = v;
    return true;
  }

  // The length of a length-delimited value; it must fit what is left.
  bool length(std::size_t& out) {
    std::uint64_t len;
    if (!varint(len)) return false;
    // Bounded by the buffer's end, not by a nested limit; overrunning a message is caught by
    // fields() instead.
    if (len > end_ - pos_) return fail("buffer underflow");
    out = static_cast<std::size_t>(len);
    return true;
  }

  bool key(std::uint32_t& tag, Wire& wire) {
    std::uint64_t k;
    if (!varint(k)) return false;
    // A key is (field number << 3) | wire type; e.g. 0x0A is field 1, length-delimited. Keys over
    // 32 bits and field number 0 are refused.
    if (k > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(k));
    const std::uint64_t w = k & 7;
    if (w > 5) return fail("invalid wire type value: " + std::to_string(w));
    if ((k >> 3) == 0) return fail("invalid tag value: 0");
    tag = static_cast<std::uint32_t>(k >> 3);
    wire = static_cast<Wire>(w);
    return true;
  }

  bool expect(Wire got, Wire want) {
    if (got == want) return true;
    return fail(std::string("invalid wire type: ") + wire_name(got) + " (expected " + wire_name(want) + ")");
  }

  // Passes over one value of any wire type; a group is walked key by key to its matching end tag,
  // each nested group costing one depth level.
  bool skip(std::uint32_t tag, Wire wire, int depth) {
    std::uint64_t ignored;
    std::size_t len;
    switch (wire) {
      case Wire::Varint: return varint(ignored);
      case Wire::SixtyFourBit: return fixed(8, ignored);
      case Wire::ThirtyTwoBit: return fixed(4, ignored);
      case Wire::LengthDelimited:
        if (!length(len)) return false;
        // Cannot pass the buffer end, since length() bounded len by what remains.
        pos_ += len;
        return true;
      // An end-group tag outside any group is malformed.
      case Wire::EndGroup: return fail("unexpected end group tag");
      case Wire::StartGroup:
        if (depth <= 0) return fail("recursion limit reached");
        for (;;) {
          std::uint32_t inner;
          Wire w;
          if (!key(inner, w)) return false;
          if (w == Wire::EndGroup) {
            // A group must close with its own field number, e.g. group 5 ended by tag 6 fails.
            if (inner != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner, w, depth - 1)) return false;
        }
    }
    return true;
  }

  // Scalars of a declared type, narrowed the way the wire format says.
  bool u32(Wire w, std::uint32_t& out) {
    std::uint64_t v;
    if (!expect(w, Wire::Varint) || !varint(v)) return false;
    // Keeps the low 32 bits, so a varint of 2^32 + 5 reads as 5.
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool i32(Wire w, std::int32_t& out) {
    std::uint64_t v;
    if (!expect(w, Wire::Varint) || !varint(v)) return false;
    // Through uint32 so a negative number, sent as ten bytes sign-extended, keeps its low 32 bits:
    // -1 arrives as 2^64 - 1 and becomes 0xFFFFFFFF, read as -1.
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
  }
  bool i64(Wire w, std::int64_t& out) {
    std::uint64_t v;
    if (!expect(w, Wire::Varint) || !varint(v)) return false;
    // All 64 bits are reinterpreted, so negative values come back negative.
    out = static_cast<std::int64_t>(v);
    return true;
  }
  bool boolean(Wire w, bool& out) {
    std::uint64_t v;
    if (!expect(w, Wire::Varint) || !varint(v)) return false;
    // Any nonzero varint is true.
    out = v != 0;
    return true;
  }
  bool f64(Wire w, double& out) {
    std::uint64_t v;
    if (!expect(w, Wire::SixtyFourBit) || !fixed(8, v)) return false;
    // Copies the bits rather than converting the integer's value.
    std::memcpy(&out, &v, sizeof out);
    return true;
  }
  bool bytes(Wire w, std::vector<std::uint8_t>& out) {
    std::size_t len;
    if (!expect(w, Wire::LengthDelimited) || !length(len)) return false;
    // length() guaranteed the len bytes are there.
    out.assign(data_ + pos_, data_ + pos_ + len);
    pos_ += len;
    return true;
  }
  bool string(Wire w, std::string& out) {
    std::size_t len;
    if (!expect(w, Wire::LengthDelimited) || !length(len)) return false;
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), len);
    // Strings must be UTF-8, unlike bytes fields.
    if (!text::is_utf8(s)) return fail("invalid string value: data is not UTF-8 encoded");
    out.assign(s);
    pos_ += len;
    return true;
  }

  // A nested message: its fields run to the end of its length, and the last
  // field must end exactly there.
  template <class T, class Merge>
  bool message(Wire w, T& out, int depth, Merge merge) {
    std::size_t len;
    if (!expect(w, Wire::LengthDelimited) || !length(len)) return false;
    // Each nested message costs one level; a message met with no levels left is refused.
    if (depth <= 0) return fail("recursion limit reached");
    return fields(pos_ + len, out, depth - 1, merge);
  }

  template <class T, class Merge>
  bool fields(std::size_t limit, T& out, int depth, Merge merge) {
    // Reads run against the whole buffer, so a field that crosses the nested
    // limit is seen for what it is, not as a truncated buffer.
    while (pos_ < limit) {
      std::uint32_t tag;
      Wire w;
      if (!key(tag, w)) return false;
      if (!merge(*this, out, tag, w, depth)) return false;
    }
    // Example: a 5-byte message whose last field starts at its fourth byte and is 3 bytes long
    // leaves pos_ one past the limit. A zero-length message reads no fields and passes.
    if (pos_ != limit) return fail("delimited length exceeded");
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t pos_ = 0;
  std::size_t end_;
  std::string what_;
  std::string path_;
};

// Each merge reads one field of its message; unknown numbers are skipped.
bool merge_constant(Reader& r, Constant& c, std::uint32_t tag, Wire w, int depth) {
  switch (tag) {
    // push always returns false, so each case yields the read's result or a failure carrying this
    // field's name.
    case 1: return r.u32(w, c.offset) || r.push("Constant", "offset");
    case 2: return r.bytes(w, c.value) || r.push("Constant", "value");
    case 3: return r.boolean(w, c.verify) || r.push("Constant", "verify");
    // Unknown fields are skipped at the current depth, so groups inside them count against the
    // same limit.
    default: return r.skip(tag, w, depth);
  }
}

bool merge_timestamp(Reader& r, Timestamp& t, std::uint32_t tag, Wire w, int depth) {
  switch (tag) {
    case 1: return r.u32(w, t.kind) || r.push("Timestamp", "kind");
    case 2: return r.u32(w, t.seconds_offset) || r.push("Timestamp", "seconds_offset");
    case 3: return r.u32(w, t.year_base) || r.push("Timestamp", "year_base");
    case 4: return r.u32(w, t.micros_offset) || r.push("Timestamp", "micros_offset");
    default: return r.skip(tag, w, depth);
  }
}

// Engaged only by a successful read, so a field sent as 0 is told apart from one never sent; a
// repeat keeps the last value.
bool optional_u32(Reader& r, Wire w, std::optional<std::uint32_t>& out) {
  std::uint32_t v;
  if (!r.u32(w, v)) return false;
  out = v;
  return true;
}

// Takes a repeated integer either as one varint per field or packed as a run of varints in one
// length-delimited field; both append, so the two can mix.
bool block_flags(Reader& r, Wire w, std::vector<std::uint32_t>& out) {
  if (w == Wire::Varint) {
    std::uint32_t v;
    if (!r.u32(w, v)) return false;
    out.push_back(v);
    return true;
  }
  if (!r.expect(w, Wire::LengthDelimited)) return false;
  std::size_t len;
  if (!r.length(len)) return false;
  const std::size_t limit = r.pos() + len;
  while (r.pos() < limit) {
    std::uint32_t v;
    if (!r.u32(Wire::Varint, v)) return false;
    out.push_back(v);
  }
  // The last packed varint ran past the field's length.
  if (r.pos() != limit) return r.fail("delimited length exceeded");
  return true;
}

bool merge_layout(Reader& r, Layout& l, std::uint32_t tag, Wire w, int depth) {
  switch (tag) {
    case 1: return r.u32(w, l.packet_size) || r.push("Layout", "packet_size");
    case 2:
      // Each occurrence of a repeated message appends a fresh element and merges into it.
      return r.message(w, l.constants.emplace_back(), depth, merge_constant) || r.push("Layout", "constants");
    case 3: return r.u32(w, l.blocks_offset) || r.push("Layout", "blocks_offset");
    case 4: return r.u32(w, l.block_count) || r.push("Layout", "block_count");
    case 5: return r.u32(w, l.block_size) || r.push("Layout", "block_size");
    case 6: return block_flags(r, w, l.block_flags) || r.push("Layout", "block_flags");
    case 7: return r.u32(w, l.azimuth_offset) || r.push("Layout", "azimuth_offset");
    case 8: return optional_u32(r, w, l.fine_azimuth_offset) || r.push("Layout", "fine_azimuth_offset");
    case 9: return r.f64(w, l.azimuth_scale) || r.push("Layout", "azimuth_scale");
    case 10: return r.u32(w, l.units_offset) || r.push("Layout", "units_offset");
    case 11: return r.u32(w, l.unit_size) || r.push("Layout", "unit_size");
    case 12: return r.u32(w, l.units_per_block) || r.push("Layout", "units_per_block");
    case 13: return r.u32(w, l.blocks_per_firing) || r.push("Layout", "blocks_per_firing");
    case 14: return r.u32(w, l.firings_per_block) || r.push("Layout", "firings_per_block");
    case 15: return r.f64(w, l.distance_unit) || r.push("Layout", "distance_unit");
    case 16: return optional_u32(r, w, l.return_mode_offset) || r.push("Layout", "return_mode_offset");
    case 17: return optional_u32(r, w, l.motor_speed_offset) || r.push("Layout", "motor_speed_offset");
    case 18: {
      // A singular message seen twice merges into the same object, later fields overriding earlier
      // ones.
      if (!l.timestamp) l.timestamp.emplace();
      return r.message(w, *l.timestamp, depth, merge_timestamp) || r.push("Layout", "timestamp");
    }
    case 19: return optional_u32(r, w, l.sequence_offset) || r.push("Layout", "sequence_offset");
    default: return r.skip(tag, w, depth);
  }
}

bool merge_channel(Reader& r, Channel& c, std::uint32_t tag, Wire w, int depth) {
  switch (tag) {
    case 1: return r.f64(w, c.elevation) || r.push("Channel", "elevation");
    case 2: return r.f64(w, c.azimuth_offset) || r.push("Channel", "azimuth_offset");
    case 3: return r.i32(w, c.firing_offset_ns) || r.push("Channel", "firing_offset_ns");
    default: return r.skip(tag, w, depth);
  }
}

bool merge_return_mode(Reader& r, ReturnMode& m, std::uint32_t tag, Wire w, int depth) {
  switch (tag) {
    case 1: return r.u32(w, m.code) || r.push("ReturnMode", "code");
    case 2: return r.string(w, m.name) || r.push("ReturnMode", "name");
    // Each occurrence appends one string.
    case 3: return r.string(w, m.returns.emplace_back()) || r.push("ReturnMode", "returns");
    default: return r.skip(tag, w, depth);
  }
}

bool merge_timing(Reader& r, Timing& t, std::uint32_t tag, Wire w, int depth) {
  switch (tag) {
    case 1: return r.i64(w, t.firing_period_ns) || r.push("Timing", "firing_period_ns");
    case 2: return r.i64(w, t.offset_ns) || r.push("Timing", "offset_ns");
    case 3: return r.boolean(w, t.from_end) || r.push("Timing", "from_end");
    default: return r.skip(tag, w, depth);
  }
}

bool merge_profile(Reader& r, Profile& p, std::uint32_t tag, Wire w, int depth) {
  switch (tag) {
    case 1: return r.string(w, p.name) || r.push("Profile", "name");
    case 2: return r.string(w, p.vendor) || r.push("Profile", "vendor");
    case 3: return r.string(w, p.model) || r.push("Profile", "model");
    case 4: return r.string(w, p.aliases.emplace_back()) || r.push("Profile", "aliases");
    case 5: {
      if (!p.layout) p.layout.emplace();
      return r.message(w, *p.layout, depth, merge_layout) || r.push("Profile", "layout");
    }
    case 6: return r.message(w, p.channels.emplace_back(), depth, merge_channel) || r.push("Profile", "channels");
    case 7:
      return r.message(w, p.return_modes.emplace_back(), depth, merge_return_mode) ||
             r.push("Profile", "return_modes");
    case 8: {
      if (!p.timing) p.timing.emplace();
      return r.message(w, *p.timing, depth, merge_timing) || r.push("Profile", "timing");
    }
    case 9: return r.f64(w, p.min_range) || r.push("Profile", "min_range");
    case 10: return r.f64(w, p.max_range) || r.push("Profile", "max_range");
    case 11: return r.f64(w, p.rpm) || r.push("Profile", "rpm");
    case 12: return r.u32(w, p.port) || r.push("Profile", "port");
    case 13: return r.f64(w, p.azimuth_start) || r.push("Profile", "azimuth_start");
    case 14: return r.f64(w, p.azimuth_end) || r.push("Profile", "azimuth_end");
    default: return r.skip(tag, w, depth);
  }
}

bool merge_set(Reader& r, ProfileSet& s, std::uint32_t tag, Wire w, int depth) {
  // ProfileSet's only field is its repeated profiles; anything else is skipped.
  if (tag == 1) return r.message(w, s.profiles.emplace_back(), depth, merge_profile) || r.push("ProfileSet", "profiles");
  return r.skip(tag, w, depth);
}

}  // namespace

Result<ProfileSet> ProfileSet::decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ProfileSet set;
  // The top level runs to the buffer's end, so an empty buffer gives an empty set; a failure at
  // any depth comes back as one Error::Invalid with the full path.
  if (!r.fields(bytes.size(), set, kRecursionLimit, merge_set)) return Error::invalid(r.text());
  return set;
}

}  // namespace morvek_core::lidar::proto
