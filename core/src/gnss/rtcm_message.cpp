// One engine reads and writes every record of rtcm_table: items in frame order,
// decoded fields permuted into name order once per record.
#include "rtcm_message.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "../numeric.hpp"
#include "../text.hpp"
#include "rtcm_bits.hpp"
#include "rtcm_table.hpp"

namespace morvek_core::gnss::rtcm {

using table::Enc;
using table::Form;
using table::Item;
using table::Kind;
using table::MessageDef;
using table::Na;
using table::Record;
using table::Signal;
using table::System;
using value::List;
using value::Map;
using value::Value;

namespace {

// Cap in bytes on the UTF-8 text that latin1_text builds from a Latin-1 field, and cap in
// characters on what write_latin1 takes from a string.
constexpr std::size_t kMaxText = 31;  // descriptor and name texts

// ------------------------------------------------------------------ raw codes

std::int64_t na_code(const Item& it) noexcept {
  // The raw code meaning "not available". Ones is all bits set as unsigned (bits = 8 gives 255),
  // MinNeg is the most negative two's-complement code (bits = 8 gives -128), and Zero and None
  // both give 0.
  switch (it.na) {
    case Na::Ones: return static_cast<std::int64_t>((std::uint64_t{1} << it.bits) - 1);
    case Na::MinNeg: return -(std::int64_t{1} << (it.bits - 1));
    case Na::Zero:
    case Na::None: break;
  }
  return 0;
}

// Smallest raw code the encoding can carry: 0 unsigned, -2^(bits-1) two's complement, and one
// higher for sign-magnitude, where one code is spent on negative zero (bits = 8 gives 0, -128 or
// -127).
std::int64_t raw_min(const Item& it) noexcept {
  switch (it.enc) {
    case Enc::U: return 0;
    case Enc::S: return -(std::int64_t{1} << (it.bits - 1));
    case Enc::SM: return -((std::int64_t{1} << (it.bits - 1)) - 1);
  }
  return 0;
}

// Largest raw code: 2^bits - 1 unsigned, otherwise 2^(bits-1) - 1 for both signed encodings (bits
// = 8 gives 255 or 127).
std::int64_t raw_max(const Item& it) noexcept {
  if (it.enc == Enc::U) return static_cast<std::int64_t>((std::uint64_t{1} << it.bits) - 1);
  return (std::int64_t{1} << (it.bits - 1)) - 1;
}

// Reads one raw code of the item's width and encoding. Reading past the end is left to the
// reader's overrun flag, which decode_record checks after each item.
std::int64_t read_raw(const Item& it, BitReader& r) noexcept {
  switch (it.enc) {
    case Enc::U: return static_cast<std::int64_t>(r.u(it.bits));
    case Enc::S: return r.s(it.bits);
    case Enc::SM: return r.sm(it.bits);
  }
  return 0;
}

// Writes the raw code back in the item's encoding; the raw code comes from field_raw, which has
// already checked it against raw_min and raw_max.
void write_raw(const Item& it, std::int64_t raw, BitWriter& w) noexcept {
  switch (it.enc) {
    case Enc::U: w.u(it.bits, static_cast<std::uint64_t>(raw)); break;
    case Enc::S: w.s(it.bits, raw); break;
    case Enc::SM: w.sm(it.bits, raw); break;
  }
}

// F64 and F32 are the float forms; every other Form is handled as an integer by set_field,
// read_columns and field_raw.
bool is_float(Form f) noexcept { return f == Form::F64 || f == Form::F32; }

// How the raw code of a float field becomes its value, taken out of the item
// once for a run of values.
struct FloatScale {
  // Copies the item's constants once, so that read_columns can scale a whole column without going
  // back to the item for each value.
  explicit FloatScale(const Item& it)
      : divisor(it.divisor), scale(it.scale), offset(it.offset), single(it.form == Form::F32) {}
  // A nonzero divisor wins over scale: value = raw / divisor + offset, else raw * scale + offset.
  // For example raw 150 with divisor 100 and offset 0 gives 1.5. F32 results are rounded through
  // float, as field_raw also does on encode.
  double operator()(std::int64_t raw) const {
    const double r = static_cast<double>(raw);
    const double x = (divisor != 0 ? r / divisor : r * scale) + offset;
    return single ? static_cast<double>(static_cast<float>(x)) : x;
  }
  double divisor, scale, offset;
  bool single;
};

// Shorthand for scaling a single value.
inline double float_value(const Item& it, std::int64_t raw) { return FloatScale(it)(raw); }

// Integer fields use an integer factor, with a scale of 0 read as 1, and the double scale and
// offset are truncated. For example raw 3, scale 2 and offset 10 give 16.
inline std::int64_t int_value(const Item& it, std::int64_t raw) {
  const std::int64_t scale = it.scale == 0 ? 1 : static_cast<std::int64_t>(it.scale);
  return raw * scale + static_cast<std::int64_t>(it.offset);
}

// Sets `dst` (Null on entry) to a field's value, built in place.
inline void set_field(Value& dst, const Item& it, std::int64_t raw) {
  // A raw code equal to the not-available code leaves dst Null, so missing data decode as null
  // rather than as a number.
  if (it.na != Na::None && raw == na_code(it)) return;
  if (is_float(it.form)) {
    dst.variant().emplace<double>(float_value(it, raw));
  } else {
    dst.variant().emplace<std::int64_t>(int_value(it, raw));
  }
}

// Form of set_field that returns the value, for callers that have no slot built in place.
Value field_value(const Item& it, std::int64_t raw) {
  Value v;
  set_field(v, it, raw);
  return v;
}

// A signal becomes [band, "attr"], for example {1, 'C'} gives [1, "C"]. get_signal parses the same
// shape back.
List signal_list(Signal s) {
  List l;
  l.reserve(2);
  l.emplace_back(static_cast<std::int64_t>(s.band));
  l.emplace_back(std::string(1, s.attr));
  return l;
}

Value signal_value(Signal s) { return Value(signal_list(s)); }

// ------------------------------------------------------------------ decoding

// Fields are put straight into their place in name order: a record's keys are
// made once, in name order, and the k-th named item in frame order fills the
// value at rank[k].
class Slots {
 public:
  // Clears out and puts in every name of the record in name order, each with a Null value. Decoded
  // values then overwrite these Nulls, so a not-available field stays Null.
  Slots(const Record& rec, Map& out) : rank_(rec.rank.data()), out_(out) {
    out.clear();
    out.reserve(rec.named);
    for (std::string_view name : rec.names) {
      out.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple());
    }
  }
  // The value of the next named item in frame order, Null until set.
  Value& next() { return out_[rank_[k_++]].second; }
  // Each call to next or put takes the next rank entry, so only items that produce a value may
  // call them, and at most rec.named times per record.
  void put(Value v) { next() = std::move(v); }

 private:
  // For the k-th named item in frame order, the index in out_ of its name.
  const std::uint8_t* rank_;
  Map& out_;
  // How many named items have taken their slot so far.
  std::size_t k_ = 0;
};

// Reads n bytes as Latin-1 and returns UTF-8. Bytes below 0x80 are copied, other bytes become
// two-byte sequences, and a zero byte becomes code point 0xA4. For example 0xE9 gives 0xC3 0xA9.
// Appending stops at the first character that would take the result past kMaxText bytes.
std::string latin1_text(BitReader& r, std::size_t n) {
  std::string out;
  out.reserve(n);
  bool full = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(r.u(8));
    // Once the cap is reached, the remaining bytes are still read and dropped, so the reader stays
    // on the next item.
    if (full) continue;
    const unsigned cp = b == 0 ? 0xA4 : b;
    const std::size_t len = cp < 0x80 ? 1 : 2;
    if (out.size() + len > kMaxText) {
      full = true;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Declared ahead because decode_record reaches the message tail through it.
bool decode_tail(const MessageDef& def, BitReader& r, Value& out);

// Walks the items in frame order. Named values go to their name-order slot, while a Count item
// only sets the length of a later non-fixed List. Nested elements get a null def, so a Tail inside
// a list fails. On false, out may be partly filled.
bool decode_record(const Record& rec, BitReader& r, Map& out, const MessageDef* def) {
  Slots slots(rec, out);
  std::uint64_t count = 0;
  for (const Item& it : rec.items) {
    switch (it.kind) {
      case Kind::Field:
        // A not-available code leaves the Null that Slots put in place.
        set_field(slots.next(), it, read_raw(it, r));
        break;
      case Kind::Count:
        // Kept until a List uses it; a non-fixed List with no Count before it gets 0 elements.
        count = r.u(it.bits);
        break;
      case Kind::List: {
        // A fixed list always has cap elements; other lists take the last Count read.
        const std::uint64_t n = it.fixed ? it.cap : count;
        List l;
        l.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t k = 0; k < n; ++k) {
          Map m;
          // Checking overrun after each element ends the loop at the first element past the
          // payload, even when a count read from the frame is large.
          if (!decode_record(*it.sub, r, m, nullptr) || r.overrun()) return false;
          l.emplace_back(std::move(m));
        }
        slots.put(Value(std::move(l)));
        break;
      }
      case Kind::Text: {
        const std::size_t n = static_cast<std::size_t>(r.u(it.bits));
        // The byte count is checked against the bits left before any byte is read; for example n =
        // 10 needs 80 bits.
        if (n * 8 > r.left()) return false;
        slots.put(Value(latin1_text(r, n)));
        break;
      }
      case Kind::Utf8Text: {
        // The 7-bit character count is read and dropped. The 8-bit byte count decides how many
        // bytes are read, and the bytes must be valid UTF-8 or the record fails.
        r.u(7);  // the character count follows from the bytes
        const std::size_t n = static_cast<std::size_t>(r.u(8));
        if (n * 8 > r.left()) return false;
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(r.u(8));
        if (!text::is_utf8(s)) return false;
        slots.put(Value(std::move(s)));
        break;
      }
      case Kind::Tail: {
        // Only the top-level record is given its MessageDef, so a Tail is accepted only there.
        if (def == nullptr) return false;
        Value v;
        if (!decode_tail(*def, r, v)) return false;
        slots.put(std::move(v));
        break;
      }
      case Kind::MaskSat:
      case Kind::MaskSig:
        // Mask items belong to MSM records, which read_columns handles, so meeting one here
        // rejects the message.
        return false;  // only inside MSM cells, which decode_msm fills
    }
    // Fails the record at the first item that read past the end of the payload.
    if (r.overrun()) return false;
  }
  return true;
}

// ------------------------------------------------------------------ MSM

// MSM data come column by column (one field for every satellite or cell, then
// the next field), while each record is a map in name order. The columns are
// read and worked out first; then each record is built whole, every value made
// in its place.
constexpr std::size_t kMsmColumns = 8;

// One item of an MSM satellite or signal record, holding up to 64 values (one per satellite or
// cell), which matches decode_msm's limit of 64 cells and the 64-bit satellite mask. Satellite and
// Signal columns read no bits; their values come from the masks.
struct MsmColumn {
  enum How : std::uint8_t { Satellite, Signal, Int, Float } how;
  std::string_view name;
  // True when the item has a not-available code; a raw value equal to na then becomes Null in
  // msm_record.
  bool nullable;
  std::int64_t na;     // the raw code of "not available"
  std::int64_t scale;  // Int: value = raw * scale + offset
  std::int64_t offset;
  // Raw codes, used for Int values and for the not-available test of Float columns.
  std::array<std::int64_t, 64> raw;
  std::array<double, 64> value;  // Float: the values
};

// The columns of a record in name order, read for `n` satellites or cells
// (every item of an MSM record is named, so its frame position is its rank's).
void read_columns(const Record& rec, BitReader& r, std::size_t n, std::array<MsmColumn, kMsmColumns>& out) {
  // Item col is stored at out[rank[col]], so reading follows frame order while out ends in name
  // order. u_run reads n values of it.bits each, and the encoding is then applied to each value.
  for (std::size_t col = 0; col < rec.items.size(); ++col) {
    const Item& it = rec.items[col];
    MsmColumn& c = out[rec.rank[col]];
    c.name = rec.names[rec.rank[col]];
    // A mask item reads no bits here; msm_record fills it from the satellite number and signal of
    // each record.
    if (it.kind == Kind::MaskSat || it.kind == Kind::MaskSig) {
      c.how = it.kind == Kind::MaskSat ? MsmColumn::Satellite : MsmColumn::Signal;
      continue;
    }
    c.nullable = it.na != Na::None;
    c.na = na_code(it);
    std::array<std::uint64_t, 64> bits;
    r.u_run(it.bits, n, bits.data());
    switch (it.enc) {
      case Enc::U:
        for (std::size_t i = 0; i < n; ++i) c.raw[i] = static_cast<std::int64_t>(bits[i]);
        break;
      case Enc::S:
        for (std::size_t i = 0; i < n; ++i) c.raw[i] = twos_complement(bits[i], it.bits);
        break;
      case Enc::SM:
        for (std::size_t i = 0; i < n; ++i) c.raw[i] = sign_magnitude(bits[i], it.bits);
        break;
    }
    // Float values are scaled here once per column, while Int values are scaled later in
    // msm_record.
    if (is_float(it.form)) {
      c.how = MsmColumn::Float;
      const FloatScale value(it);
      for (std::size_t i = 0; i < n; ++i) c.value[i] = value(c.raw[i]);
    } else {
      c.how = MsmColumn::Int;
      c.scale = it.scale == 0 ? 1 : static_cast<std::int64_t>(it.scale);
      c.offset = static_cast<std::int64_t>(it.offset);
    }
  }
}

// Record i of the columns; `sat` and `sig` are its satellite number and signal.
Map msm_record(std::span<const MsmColumn> cols, std::size_t i, std::uint8_t sat, Signal sig) {
  // Record i gets one entry per column, in column order, so the map is in name order without
  // sorting. cols covers only the record's named count.
  Map m;
  m.reserve(cols.size());
  for (const MsmColumn& c : cols) {
    auto name = std::forward_as_tuple(c.name);
    switch (c.how) {
      case MsmColumn::Satellite:
        m.emplace_back(std::piecewise_construct, name, std::forward_as_tuple(std::int64_t{sat}));
        break;
      case MsmColumn::Signal:
        m.emplace_back(std::piecewise_construct, name, std::forward_as_tuple(signal_list(sig)));
        break;
      case MsmColumn::Int:
        // The not-available test uses the raw code, not the scaled value.
        if (c.nullable && c.raw[i] == c.na) {
          m.emplace_back(std::piecewise_construct, name, std::forward_as_tuple());
        } else {
          m.emplace_back(std::piecewise_construct, name, std::forward_as_tuple(c.raw[i] * c.scale + c.offset));
        }
        break;
      case MsmColumn::Float:
        if (c.nullable && c.raw[i] == c.na) {
          m.emplace_back(std::piecewise_construct, name, std::forward_as_tuple());
        } else {
          m.emplace_back(std::piecewise_construct, name, std::forward_as_tuple(c.value[i]));
        }
        break;
    }
  }
  return m;
}

bool decode_msm(const MessageDef& def, BitReader& r, Value& out) {
  // The payload carries a 64-bit satellite mask, a 32-bit signal mask, then one cell bit for each
  // (satellite, signal) pair, then the satellite columns and the cell columns.
  const std::uint64_t sat_mask = r.u(64);
  const auto sig_mask = static_cast<std::uint32_t>(r.u(32));
  const int nsat = std::popcount(sat_mask);
  const int nsig = std::popcount(sig_mask);
  // The column arrays hold 64 values. For example 10 satellites with 7 signals make 70 pairs and
  // fail, while 8 with 8 make 64 and pass.
  if (nsat * nsig > 64 || r.overrun()) return false;
  const auto total = static_cast<unsigned>(nsat * nsig);
  const std::uint64_t cells = r.u(total);
  // Satellite numbers and signals in mask order (the first bit is number 1).
  std::array<std::uint8_t, 64> sats{};
  std::array<Signal, 32> sigs{};
  std::size_t k = 0;
  // m &= m - 1 clears the lowest set bit. Bit position p (0 is least significant) is satellite 64
  // - p, so the top bit is satellite 1. Numbers come out highest first and the reversal makes them
  // ascending. For example bits 63 and 61 give [3, 1], then [1, 3].
  for (std::uint64_t m = sat_mask; m != 0; m &= m - 1) sats[k++] = static_cast<std::uint8_t>(64 - std::countr_zero(m));
  std::reverse(sats.begin(), sats.begin() + nsat);
  k = 0;
  // Signals follow the same scheme on 32 bits: bit position p is signal id 32 - p, looked up in
  // the system's table.
  for (std::uint32_t m = sig_mask; m != 0; m &= m - 1) {
    const Signal s = table::msm_signal(def.system, static_cast<unsigned>(32 - std::countr_zero(m)));
    if (s.band == 0) return false;  // a signal the system's table does not know
    sigs[k++] = s;
  }
  std::reverse(sigs.begin(), sigs.begin() + nsig);
  // The cells present, in mask order: satellite by satellite, each one's signals.
  std::array<std::uint8_t, 64> cell_sat{};
  std::array<std::uint8_t, 64> cell_sig{};
  std::size_t ncell = 0;
  {
    // Left-aligns the cell bits so the first cell is bit 63. total == 0 is kept apart because
    // shifting a 64-bit value by 64 is undefined.
    std::uint64_t bits = total == 0 ? 0 : cells << (64 - total);  // the first cell in the top bit
    // Cells go satellite-major. Each set bit records the index of its satellite and signal in sats
    // and sigs, not their numbers.
    for (std::uint8_t s = 0; s < nsat; ++s) {
      for (std::uint8_t g = 0; g < nsig; ++g, bits <<= 1) {
        if ((bits >> 63) == 0) continue;
        cell_sat[ncell] = s;
        cell_sig[ncell] = g;
        ++ncell;
      }
    }
  }

  // The satellite record depends on the system and the MSM type; the signal record depends only on
  // the MSM type.
  const Record& sat_rec = table::msm_satellite_record(def.system, def.msm);
  const Record& sig_rec = table::msm_signal_record(def.msm);
  // More items than kMsmColumns would not fit the column arrays.
  if (sat_rec.items.size() > kMsmColumns || sig_rec.items.size() > kMsmColumns) return false;
  std::array<MsmColumn, kMsmColumns> sat_cols;
  std::array<MsmColumn, kMsmColumns> sig_cols;
  // Satellite columns precede the cell columns in the payload, so these two reads must stay in
  // this order.
  read_columns(sat_rec, r, static_cast<std::size_t>(nsat), sat_cols);
  read_columns(sig_rec, r, ncell, sig_cols);
  // One overrun check covers both column reads, so values read past the end are dropped before any
  // record is built.
  if (r.overrun()) return false;

  List sat_list;
  sat_list.reserve(static_cast<std::size_t>(nsat));
  for (std::size_t i = 0; i < static_cast<std::size_t>(nsat); ++i) {
    // Passes an empty Signal, which only a Signal column would use.
    sat_list.emplace_back(msm_record({sat_cols.data(), sat_rec.named}, i, sats[i], Signal{}));
  }
  List sig_list;
  sig_list.reserve(ncell);
  for (std::size_t c = 0; c < ncell; ++c) {
    // Each cell record gets its satellite number and signal through the indices found in the cell
    // scan.
    sig_list.emplace_back(msm_record({sig_cols.data(), sig_rec.named}, c, sats[cell_sat[c]], sigs[cell_sig[c]]));
  }
  Map seg;
  seg.reserve(2);
  // The tail is a two-entry map, satellite_data before signal_data. write_msm accepts these names,
  // or a two-element list in the same order.
  seg.emplace_back(std::piecewise_construct, std::forward_as_tuple("satellite_data"),
                   std::forward_as_tuple(std::move(sat_list)));
  seg.emplace_back(std::piecewise_construct, std::forward_as_tuple("signal_data"),
                   std::forward_as_tuple(std::move(sig_list)));
  out = Value(std::move(seg));
  return true;
}

// Reads a 6-bit satellite count. Each satellite has an id of def.sat_bits bits and a 5-bit bias
// count, and each bias has a 5-bit signal code and the bias field (item 2 of code_bias_record).
// The output is flat: one record per bias, with keys bias_m, satellite_id, signal_id.
bool decode_code_bias(const MessageDef& def, BitReader& r, Value& out) {
  const Record& rec = table::code_bias_record();
  const Item& bias = rec.items[2];
  const auto nsat = static_cast<std::size_t>(r.u(6));
  List l;
  for (std::size_t s = 0; s < nsat; ++s) {
    const auto sat = static_cast<std::int64_t>(r.u(def.sat_bits));
    const auto nb = static_cast<std::size_t>(r.u(5));
    // Checked before the inner loop so that counts read past the end do not drive it.
    if (r.overrun()) return false;
    for (std::size_t b = 0; b < nb; ++b) {
      const Signal sig = table::bias_signal(def.system, static_cast<unsigned>(r.u(5)));
      // A signal code the system's table does not know fails the whole message.
      if (sig.band == 0) return false;
      Map m;
      m.reserve(3);
      m.emplace_back("bias_m", field_value(bias, read_raw(bias, r)));
      m.emplace_back("satellite_id", Value(sat));
      m.emplace_back("signal_id", signal_value(sig));
      l.emplace_back(std::move(m));
    }
    if (r.overrun()) return false;
  }
  out = Value(std::move(l));
  return true;
}

// The four biases of the FDMA bias message, in mask order from the top bit; write_fdma_bias
// matches input signals against this table.
constexpr Signal kFdmaSignals[4] = {{1, 'C'}, {1, 'P'}, {2, 'C'}, {2, 'P'}};

// Skips 3 bits, then reads a 4-bit mask whose top bit (8) is the first signal, then one bias per
// set bit. For example 0b1010 gives biases for [1, "C"] and [2, "C"]. Overrun is checked once at
// the end.
bool decode_fdma_bias(BitReader& r, Value& out) {
  const Item& bias = table::fdma_bias_record().items[1];
  r.skip(3);
  const auto mask = static_cast<unsigned>(r.u(4));
  List l;
  for (unsigned b = 0; b < 4; ++b) {
    if (!(mask & (8u >> b))) continue;
    Map m;
    m.reserve(2);
    m.emplace_back("bias_m", field_value(bias, read_raw(bias, r)));
    m.emplace_back("signal_id", signal_value(kFdmaSignals[b]));
    l.emplace_back(std::move(m));
  }
  out = Value(std::move(l));
  return !r.overrun();
}

// Chooses the tail decoder from def.tail; a Tail item in a message with TailKind::None fails.
bool decode_tail(const MessageDef& def, BitReader& r, Value& out) {
  switch (def.tail) {
    case table::TailKind::Msm: return decode_msm(def, r, out);
    case table::TailKind::CodeBias: return decode_code_bias(def, r, out);
    case table::TailKind::FdmaBias: return decode_fdma_bias(r, out);
    case table::TailKind::None: break;
  }
  return false;
}

// ------------------------------------------------------------------ encoding

// A value as the record reader sees it (integral floats below 9e15 are integers,
// non-finite floats null, typed arrays sequences).
struct In {
  // Missing means no entry was found. v points at the source Value, which lookups and error texts
  // use for strings, sequences and maps; it is null for typed-array elements.
  enum K : std::uint8_t { Missing, Null, Bool, Int, BigUInt, Float, Str, Seq, Rec } k = Missing;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  const Value* v = nullptr;
};

// Non-finite values become Null. Integral values below 9e15 in magnitude, within the range where
// doubles hold every integer exactly, become Int. Others stay Float. For example 3.0 gives Int 3
// and 3.5 gives Float.
In from_double(double d) {
  In in;
  if (!std::isfinite(d)) {
    in.k = In::Null;
  } else if (numeric::is_integral(d) && std::fabs(d) < 9e15) {
    in.k = In::Int;
    in.i = static_cast<std::int64_t>(d);
  } else {
    in.k = In::Float;
    in.d = d;
  }
  return in;
}

// A null pointer gives Missing. A Bool keeps its own kind, so get_u8 and field_raw reject it, and
// UInt values are kept apart as BigUInt. Lists and typed arrays are both Seq.
In classify(const Value* v) {
  In in;
  in.v = v;
  if (v == nullptr) return in;
  switch (v->kind()) {
    case Value::Kind::Null: in.k = In::Null; break;
    case Value::Kind::Bool: in.k = In::Bool; in.i = *v->if_bool() ? 1 : 0; break;
    case Value::Kind::Int: in.k = In::Int; in.i = *v->if_int(); break;
    case Value::Kind::UInt: in.k = In::BigUInt; in.u = *v->if_uint(); break;
    case Value::Kind::Float: {
      In f = from_double(*v->if_float());
      f.v = v;
      return f;
    }
    case Value::Kind::Str: in.k = In::Str; break;
    case Value::Kind::Map: in.k = In::Rec; break;
    case Value::Kind::Array:
    case Value::Kind::List: in.k = In::Seq; break;
  }
  return in;
}

// Requires in.k == Seq; a sequence that is not a List is read as an Array.
std::size_t seq_size(const In& in) {
  if (const auto* l = in.v->if_list()) return l->size();
  return in.v->if_array()->size();
}

// Float element types go through from_double, so 2.0 becomes Int 2; integer element types become
// Int directly.
In array_at(const value::Array& a, std::size_t k) {
  In out;
  std::visit(
      [&](const auto& vec) {
        using T = typename std::decay_t<decltype(vec)>::value_type;
        if constexpr (std::is_floating_point_v<T>) {
          out = from_double(static_cast<double>(vec[k]));
        } else {
          out.k = In::Int;
          out.i = static_cast<std::int64_t>(vec[k]);
        }
      },
      a.items());
  return out;
}

// k must be below seq_size(in); List elements are classified with their Value, array elements
// without one.
In seq_at(const In& in, std::size_t k) {
  if (const auto* l = in.v->if_list()) return classify(&(*l)[k]);
  return array_at(*in.v->if_array(), k);
}

// Describes the offending value for error texts, for example Int 300 gives "integer `300`".
// Missing and Null both read as null.
std::string unexpected(const In& in) {
  std::string s;
  switch (in.k) {
    case In::Missing:
    case In::Null: return "null";
    case In::Bool: return in.i ? "boolean `true`" : "boolean `false`";
    case In::Int: return "integer `" + std::to_string(in.i) + "`";
    case In::BigUInt: return "integer `" + std::to_string(in.u) + "`";
    case In::Float: s = "floating point `"; text::append_float(s, in.d); s += "`"; return s;
    case In::Str: s = "string "; text::append_quoted(s, *in.v->if_str()); return s;
    case In::Seq: return "sequence";
    case In::Rec: return "map";
  }
  return s;
}

// Short type name used in error texts, for example U8 gives "u8".
const char* form_name(Form f) noexcept {
  switch (f) {
    case Form::U8: return "u8";
    case Form::U16: return "u16";
    case Form::U32: return "u32";
    case Form::I8: return "i8";
    case Form::I16: return "i16";
    case Form::F64: return "f64";
    case Form::F32: return "f32";
  }
  return "";
}

// These builders give "invalid type: X, expected Y", "invalid value: X, expected Y" and "invalid
// length N, expected Y".
Error invalid_type(const In& in, std::string_view expected) {
  std::string s = "invalid type: " + unexpected(in) + ", expected ";
  s += expected;
  return Error::encode(s);
}
Error invalid_value(const In& in, std::string_view expected) {
  std::string s = "invalid value: " + unexpected(in) + ", expected ";
  s += expected;
  return Error::encode(s);
}
Error invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length " + std::to_string(n) + ", expected ";
  s += expected;
  return Error::encode(s);
}
// Error for a named field absent from its source.
Error missing(const char* name) { return Error::encode(std::string("missing field `") + name + "`"); }
// Error carrying a bare reason, such as OutOfRange or NotValid.
Error builder(const char* name) { return Error::encode(name); }

// For example a record with 3 named fields gives "a record of 3 fields".
std::string record_desc(const Record& rec) { return "a record of " + std::to_string(rec.named) + " fields"; }

// Where a record's fields come from: a map by name (the last of a repeated
// name wins) or a list of the field values in frame order.
struct Src {
  // A map is read by name. Otherwise list or array supplies the named fields by position.
  const Map* map = nullptr;
  const List* list = nullptr;
  const value::Array* array = nullptr;  // a record of numbers only
};

// A map is searched from the end, so the last of a repeated name wins, and an absent name gives
// Missing. By position, only named items before item count, so for items [Count, List, Field] the
// Field is at position 1. record_src has already checked the sequence length.
In lookup(const Src& src, const Record& rec, std::size_t item) {
  if (src.map != nullptr) {
    const char* name = rec.items[item].name;
    for (auto it = src.map->rbegin(); it != src.map->rend(); ++it) {
      if (it->first == name) return classify(&it->second);
    }
    return In{};
  }
  std::size_t pos = 0;
  for (std::size_t i = 0; i < item; ++i) pos += rec.items[i].name != nullptr ? 1 : 0;
  if (src.array != nullptr) return array_at(*src.array, pos);
  return classify(&(*src.list)[pos]);
}

// A record element of a list, checked for its kind and arity.
Result<Src> record_src(const In& in, const Record& rec) {
  // A map is taken as it is, and absent names surface later as Missing. A sequence must have
  // exactly rec.named elements so that positional lookups stay in range.
  if (in.k == In::Rec) return Src{in.v->if_map(), nullptr, nullptr};
  if (in.k == In::Seq) {
    const std::size_t n = seq_size(in);
    if (n != rec.named) return invalid_length(n, record_desc(rec));
    return Src{nullptr, in.v->if_list(), in.v->if_array()};
  }
  return invalid_type(in, "a record");
}

// Missing or Null gives the not-available code if the item has one; otherwise Missing is a
// missing-field error and Null a type error. Floats: the value minus offset is multiplied by
// divisor or divided by scale, then rounded half away from zero. For example 1.234 with divisor
// 100 gives 123.
Result<std::int64_t> field_raw(const Item& it, const In& in) {
  if (in.k == In::Missing || in.k == In::Null) {
    if (it.na != Na::None) return na_code(it);
    if (in.k == In::Missing) return missing(it.name);
    return invalid_type(in, form_name(it.form));
  }
  std::int64_t raw = 0;
  if (is_float(it.form)) {
    double d = 0;
    if (in.k == In::Int) {
      d = static_cast<double>(in.i);
    } else if (in.k == In::BigUInt) {
      d = static_cast<double>(in.u);
    } else if (in.k == In::Float) {
      d = in.d;
    } else {
      return invalid_type(in, form_name(it.form));
    }
    if (it.form == Form::F32) {
      if (std::fabs(d) > static_cast<double>(FLT_MAX)) return builder("OutOfRange");
      d = static_cast<double>(static_cast<float>(d));
    }
    const double x = d - it.offset;
    const double q = numeric::round_half_away(it.divisor != 0 ? x * it.divisor : x / it.scale);
    // The negated form also rejects a NaN quotient, which fails both comparisons.
    if (!(q >= static_cast<double>(raw_min(it)) && q <= static_cast<double>(raw_max(it)))) {
      return builder("OutOfRange");
    }
    raw = static_cast<std::int64_t>(q);
  } else {
    // A BigUInt is larger than any int64, so it is out of range for every integer form and is
    // reported as an invalid value, not an invalid type.
    if (in.k == In::BigUInt) return invalid_value(in, form_name(it.form));
    if (in.k != In::Int) return invalid_type(in, form_name(it.form));
    // The value is checked against its form first, then offset and scale are taken out. For
    // example U16 with scale 10 turns 1230 into raw 123, while 1235 leaves a remainder and fails.
    std::int64_t lo = 0, hi = 0;
    switch (it.form) {
      case Form::U8: hi = 255; break;
      case Form::U16: hi = 65535; break;
      case Form::U32: hi = 4294967295; break;
      case Form::I8: lo = -128; hi = 127; break;
      case Form::I16: lo = -32768; hi = 32767; break;
      default: break;
    }
    if (in.i < lo || in.i > hi) return invalid_value(in, form_name(it.form));
    raw = in.i - static_cast<std::int64_t>(it.offset);
    if (it.scale != 0) {
      const auto scale = static_cast<std::int64_t>(it.scale);
      if (raw % scale != 0) return builder("OutOfRange");
      raw /= scale;
    }
    // The raw code must also fit the item's bits; for example a 6-bit unsigned item rejects raw 64
    // even though the form is U8.
    if (raw < raw_min(it) || raw > raw_max(it)) return builder("OutOfRange");
  }
  // A value that would read back as "not available" cannot be written.
  if (it.na != Na::None && raw == na_code(it)) return builder("OutOfRange");
  return raw;
}

// On error this field writes nothing, but bits written by earlier fields stay in the writer.
Status write_field(const Item& it, const In& in, BitWriter& w) {
  MORVEK_ASSIGN(const std::int64_t raw, field_raw(it, in));
  write_raw(it, raw, w);
  return {};
}

// For example 300 gives an invalid value and true gives an invalid type.
Result<std::uint8_t> get_u8(const In& in, const char* name) {
  if (in.k == In::Missing) return missing(name);
  if (in.k == In::BigUInt) return invalid_value(in, "u8");
  if (in.k != In::Int) return invalid_type(in, "u8");
  if (in.i < 0 || in.i > 255) return invalid_value(in, "u8");
  return static_cast<std::uint8_t>(in.i);
}

// A signal: [band, "letter"].
Result<Signal> get_signal(const In& in, const char* name) {
  // Expects [band, "letter"]. The length of the letter follows its lead byte: below 0x80 one byte,
  // below 0xE0 two, below 0xF0 three, else four. The string must be exactly that long, so "CA"
  // fails.
  if (in.k == In::Missing) return missing(name);
  if (in.k != In::Seq) return invalid_type(in, "a tuple of size 2");
  const std::size_t n = seq_size(in);
  if (n != 2) return invalid_length(n, "a tuple of size 2");
  MORVEK_ASSIGN(const std::uint8_t band, get_u8(seq_at(in, 0), name));
  const In letter = seq_at(in, 1);
  if (letter.k != In::Str) return invalid_type(letter, "a character");
  const std::string& s = *letter.v->if_str();
  // One character: one byte, or one multi-byte UTF-8 sequence.
  const auto lead = s.empty() ? 0u : static_cast<unsigned char>(s[0]);
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (s.empty() || s.size() != len) return invalid_value(letter, "a character");
  if (len != 1) return Signal{band, '\xff'};  // no table has it
  return Signal{band, s[0]};
}

// Fixed lists need exactly cap elements and other lists at most cap. The input itself is returned
// for indexing.
Result<In> get_list(const In& in, const Item& it) {
  if (in.k == In::Missing) return missing(it.name);
  if (in.k != In::Seq) return invalid_type(in, it.fixed ? "an array" : "a sequence");
  const std::size_t n = seq_size(in);
  if (it.fixed && n != it.cap) return invalid_length(n, "an array of length " + std::to_string(it.cap));
  if (!it.fixed && n > it.cap) return invalid_length(it.cap, "a sequence");
  return in;
}

Status write_latin1(const Item& it, const In& in, BitWriter& w) {
  if (in.k == In::Missing) return missing(it.name);
  if (in.k != In::Str) return invalid_type(in, "a string");
  const std::string& s = *in.v->if_str();
  std::array<std::uint8_t, kMaxText> bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size() && n < kMaxText;) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) { len = 4; cp = c & 0x07; }
    else if (c >= 0xE0) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xC0) { len = 2; cp = c & 0x1F; }
    // Continuation bytes past the end of the string are not read, so a cut sequence still yields
    // one byte.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    bytes[n++] = (cp >= 1 && cp <= 0xFF) ? static_cast<std::uint8_t>(cp) : 0xA4;
  }
  // The byte count goes before the bytes, in it.bits bits, as the Text case of decode_record reads
  // it.
  w.u(it.bits, n);
  w.bytes(bytes.data(), n);
  return {};
}

// Counts characters by lead byte and stops at 127 characters, or before a character that would
// pass 255 bytes, so a long string is cut at a character boundary. The decoder reads the 7-bit
// character count only to skip it.
Status write_utf8(const Item& it, const In& in, BitWriter& w) {
  if (in.k == In::Missing) return missing(it.name);
  if (in.k != In::Str) return invalid_type(in, "a string");
  const std::string& s = *in.v->if_str();
  // Both counts must fit: at most 127 characters and 255 bytes.
  std::size_t bytes = 0, chars = 0;
  while (bytes < s.size() && chars < 127) {
    const auto c = static_cast<unsigned char>(s[bytes]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (bytes + len > 255) break;
    bytes += len;
    ++chars;
  }
  w.u(7, chars);
  w.u(8, bytes);
  w.bytes(reinterpret_cast<const std::uint8_t*>(s.data()), bytes);
  return {};
}

// Declared ahead because write_record reaches the message tail through it.
Status write_tail(const MessageDef& def, const In& in, const Item& it, BitWriter& w);

// Mirrors decode_record item by item. A Count finds the next List, then writes its length, and the
// List writes its elements. Tail is only valid with a def, that is at top level.
Status write_record(const Record& rec, const Src& src, BitWriter& w, const MessageDef* def) {
  for (std::size_t i = 0; i < rec.items.size(); ++i) {
    const Item& it = rec.items[i];
    switch (it.kind) {
      case Kind::Field:
        MORVEK_TRY(write_field(it, lookup(src, rec, i), w));
        break;
      case Kind::Count: {
        // For example with items [Count, Field, List], j stops at 2. The count goes through the
        // same get_list checks, so it never exceeds cap.
        std::size_t j = i + 1;
        while (j < rec.items.size() && rec.items[j].kind != Kind::List) ++j;
        MORVEK_ASSIGN(const In l, get_list(lookup(src, rec, j), rec.items[j]));
        w.u(it.bits, seq_size(l));
        break;
      }
      case Kind::List: {
        MORVEK_ASSIGN(const In l, get_list(lookup(src, rec, i), it));
        const std::size_t n = seq_size(l);
        for (std::size_t k = 0; k < n; ++k) {
          // Each element may be a map or a positional sequence of the sub-record.
          MORVEK_ASSIGN(const Src sub, record_src(seq_at(l, k), *it.sub));
          MORVEK_TRY(write_record(*it.sub, sub, w, nullptr));
        }
        break;
      }
      case Kind::Text:
        MORVEK_TRY(write_latin1(it, lookup(src, rec, i), w));
        break;
      case Kind::Utf8Text:
        MORVEK_TRY(write_utf8(it, lookup(src, rec, i), w));
        break;
      case Kind::Tail:
        if (def == nullptr) return builder("NotValid");
        MORVEK_TRY(write_tail(*def, lookup(src, rec, i), it, w));
        break;
      case Kind::MaskSat:
      case Kind::MaskSig:
        return builder("NotValid");
    }
  }
  return {};
}

// Index of a named item in a record.
std::size_t item_index(const Record& rec, std::string_view name) {
  // Returns 0 when no item has the name.
  for (std::size_t i = 0; i < rec.items.size(); ++i) {
    if (rec.items[i].name != nullptr && name == rec.items[i].name) return i;
  }
  return 0;
}

// Accepts the tail as a map with satellite_data and signal_data, or as a two-element List in that
// order; a typed array is rejected with its length. Records may come in any order, and the masks,
// cell bits and field columns are then written in the layout decode_msm reads.
Status write_msm(const MessageDef& def, const In& in, const Item& tail, BitWriter& w) {
  if (in.k == In::Missing) return missing(tail.name);
  Src seg;
  if (in.k == In::Rec) {
    seg.map = in.v->if_map();
  } else if (in.k == In::Seq && in.v->if_list() != nullptr) {
    if (in.v->if_list()->size() != 2) return invalid_length(in.v->if_list()->size(), "a record of 2 fields");
    seg.list = in.v->if_list();
  } else if (in.k == In::Seq) {
    return invalid_length(seq_size(in), "a record of 2 fields");
  } else {
    return invalid_type(in, "a record");
  }
  auto seg_field = [&](const char* name, std::size_t pos) -> In {
    if (seg.list != nullptr) return classify(&(*seg.list)[pos]);
    for (auto it = seg.map->rbegin(); it != seg.map->rend(); ++it) {
      if (it->first == name) return classify(&it->second);
    }
    return In{};
  };
  // Lets get_list check both lists, each limited to 64 records.
  Item list_item{Kind::List, "satellite_data"};
  list_item.cap = 64;
  MORVEK_ASSIGN(const In sats, get_list(seg_field("satellite_data", 0), list_item));
  list_item.name = "signal_data";
  MORVEK_ASSIGN(const In cells, get_list(seg_field("signal_data", 1), list_item));

  const Record& sat_rec = table::msm_satellite_record(def.system, def.msm);
  const Record& sig_rec = table::msm_signal_record(def.msm);
  const std::size_t sat_id_item = item_index(sat_rec, "satellite_id");
  const std::size_t cell_sat_item = item_index(sig_rec, "satellite_id");
  const std::size_t cell_sig_item = item_index(sig_rec, "signal_id");

  // Satellite number (1..64) to its record in satellite_data; -1 when absent.
  std::array<std::int16_t, 65> sat_at{};
  // Entry 0 is unused; entries 1..64 hold the record index of that satellite number.
  sat_at.fill(-1);
  std::array<Src, 64> sat_src{};
  std::uint64_t sat_mask = 0;
  const std::size_t nsat_rec = seq_size(sats);
  for (std::size_t k = 0; k < nsat_rec; ++k) {
    MORVEK_ASSIGN(const Src src, record_src(seq_at(sats, k), sat_rec));
    MORVEK_ASSIGN(const std::uint8_t id, get_u8(lookup(src, sat_rec, sat_id_item), "satellite_id"));
    if (id < 1 || id > 64) return builder("InvalidSatelliteId");
    if (sat_at[id] >= 0) return builder("DuplicateSatellite");
    sat_at[id] = static_cast<std::int16_t>(k);
    sat_src[k] = src;
    // Satellite n sets bit 64 - n, so satellite 1 is the top bit, as decode_msm reads it; for
    // example id 1 gives 1 << 63.
    sat_mask |= std::uint64_t{1} << (64 - id);
  }
  // Cell (satellite, signal) to its record in signal_data.
  std::array<std::int16_t, 65 * 33> cell_at{};
  // Indexed by satellite * 33 + signal id, with signal ids 1..32; for example satellite 2 with
  // signal 5 gives 71.
  cell_at.fill(-1);
  std::array<Src, 64> cell_src{};
  std::uint32_t sig_mask = 0;
  const std::size_t ncell_rec = seq_size(cells);
  for (std::size_t k = 0; k < ncell_rec; ++k) {
    MORVEK_ASSIGN(const Src src, record_src(seq_at(cells, k), sig_rec));
    MORVEK_ASSIGN(const std::uint8_t id, get_u8(lookup(src, sig_rec, cell_sat_item), "satellite_id"));
    MORVEK_ASSIGN(const Signal sig, get_signal(lookup(src, sig_rec, cell_sig_item), "signal_id"));
    if (id < 1 || id > 64) return builder("InvalidSatelliteId");
    const unsigned sig_id = table::msm_signal_id(def.system, sig);
    if (sig_id == 0) return builder("InvalidSignalId");
    // Every cell needs a record in satellite_data, because cells are only written for satellites
    // in the mask.
    if (sat_at[id] < 0) return builder("SatelliteMismatch");
    std::int16_t& slot = cell_at[static_cast<std::size_t>(id) * 33 + sig_id];
    if (slot >= 0) return builder("DuplicateSatelliteSignal");
    slot = static_cast<std::int16_t>(k);
    cell_src[k] = src;
    // Signal id 1 is bit 31, the top bit, as with satellites.
    sig_mask |= std::uint32_t{1} << (32 - sig_id);
  }
  const int nsat = std::popcount(sat_mask);
  const int nsig = std::popcount(sig_mask);
  // The same 64-cell limit that decode_msm applies.
  if (nsat * nsig > 64) return builder("InvalidSatelliteSignalCount");

  std::array<std::uint8_t, 64> sat_ids{};
  std::array<std::uint8_t, 32> sig_ids{};
  {
    int k = 0;
    // Ascending satellite numbers and signal ids, which is mask order from the top bit.
    for (unsigned id = 1; id <= 64; ++id) if (sat_at[id] >= 0) sat_ids[static_cast<std::size_t>(k++)] = static_cast<std::uint8_t>(id);
    k = 0;
    for (unsigned id = 1; id <= 32; ++id) if (sig_mask & (std::uint32_t{1} << (32 - id))) sig_ids[static_cast<std::size_t>(k++)] = static_cast<std::uint8_t>(id);
  }
  w.u(64, sat_mask);
  w.u(32, sig_mask);
  // Cells in mask order: satellite by satellite, each satellite's signals in order.
  std::array<std::int16_t, 64> cell_order{};
  std::size_t ncell = 0;
  // One cell bit for each pair, satellite-major. Present cells are listed in the same order, so
  // the field columns follow it whatever the input order.
  for (int s = 0; s < nsat; ++s) {
    for (int g = 0; g < nsig; ++g) {
      const std::int16_t rec = cell_at[static_cast<std::size_t>(sat_ids[static_cast<std::size_t>(s)]) * 33 + sig_ids[static_cast<std::size_t>(g)]];
      w.u(1, rec >= 0 ? 1 : 0);
      if (rec >= 0) cell_order[ncell++] = rec;
    }
  }
  // Columns are written one at a time: for each field item, one value per satellite in ascending
  // number. Non-Field items write nothing, since their data are the masks.
  for (std::size_t i = 0; i < sat_rec.items.size(); ++i) {
    if (sat_rec.items[i].kind != Kind::Field) continue;
    for (int s = 0; s < nsat; ++s) {
      const Src& src = sat_src[static_cast<std::size_t>(sat_at[sat_ids[static_cast<std::size_t>(s)]])];
      MORVEK_TRY(write_field(sat_rec.items[i], lookup(src, sat_rec, i), w));
    }
  }
  // The cell columns follow the same scheme, in cell_order.
  for (std::size_t i = 0; i < sig_rec.items.size(); ++i) {
    if (sig_rec.items[i].kind != Kind::Field) continue;
    for (std::size_t c = 0; c < ncell; ++c) {
      const Src& src = cell_src[static_cast<std::size_t>(cell_order[c])];
      MORVEK_TRY(write_field(sig_rec.items[i], lookup(src, sig_rec, i), w));
    }
  }
  return {};
}

// Groups the flat bias records by satellite, in order of first appearance, with each satellite's
// biases in input order. For example records for satellites 5, 3, 5 write satellite 5 with two
// biases, then 3 with one. Items 0, 1 and 2 of the record give the satellite, signal and bias.
Status write_code_bias(const MessageDef& def, const In& in, const Item& tail, BitWriter& w) {
  Item list_item{Kind::List, tail.name};
  list_item.cap = 390;
  if (in.k == In::Missing) return missing(tail.name);
  MORVEK_ASSIGN(const In l, get_list(in, list_item));
  const Record& rec = table::code_bias_record();
  const std::size_t n = seq_size(l);
  // Satellites in order of first appearance, each with its biases in order.
  std::array<std::uint8_t, 64> sat_ids{};
  std::array<std::uint8_t, 64> sat_count{};
  std::size_t nsat = 0;
  std::vector<std::uint16_t> order;  // record index, grouped by satellite
  std::vector<std::uint8_t> rec_sat(n);
  std::vector<std::uint8_t> rec_code(n);
  std::vector<Src> srcs(n);
  for (std::size_t k = 0; k < n; ++k) {
    MORVEK_ASSIGN(const Src src, record_src(seq_at(l, k), rec));
    srcs[k] = src;
    MORVEK_ASSIGN(const std::uint8_t id, get_u8(lookup(src, rec, 0), "satellite_id"));
    MORVEK_ASSIGN(const Signal sig, get_signal(lookup(src, rec, 1), "signal_id"));
    if (id >= (1u << def.sat_bits)) return builder("InvalidSatelliteId");
    const unsigned code = table::bias_signal_code(def.system, sig);
    // The code must fit its 5-bit field.
    if (code > 31) return builder("InvalidSignalId");
    std::size_t s = 0;
    while (s < nsat && sat_ids[s] != id) ++s;
    if (s == nsat) {
      if (nsat == 63) return builder("CapacityExceeded");
      sat_ids[nsat++] = id;
    }
    if (sat_count[s] == 31) return builder("CapacityExceeded");
    ++sat_count[s];
    rec_sat[k] = static_cast<std::uint8_t>(s);
    rec_code[k] = static_cast<std::uint8_t>(code);
  }
  w.u(6, nsat);
  for (std::size_t s = 0; s < nsat; ++s) {
    w.u(def.sat_bits, sat_ids[s]);
    w.u(5, sat_count[s]);
    // Rescans every record for each satellite, which keeps each satellite's biases in input order.
    for (std::size_t k = 0; k < n; ++k) {
      if (rec_sat[k] != s) continue;
      w.u(5, rec_code[k]);
      MORVEK_TRY(write_field(rec.items[2], lookup(srcs[k], rec, 2), w));
    }
  }
  return {};
}

// Takes at most 4 records, one per signal of kFdmaSignals and none repeated. Writes 3 zero bits,
// the 4-bit presence mask, then the biases in table order whatever the input order.
Status write_fdma_bias(const In& in, const Item& tail, BitWriter& w) {
  Item list_item{Kind::List, tail.name};
  list_item.cap = 4;
  MORVEK_ASSIGN(const In l, get_list(in, list_item));
  const Record& rec = table::fdma_bias_record();
  std::array<Src, 4> by_signal{};
  std::array<bool, 4> present{};
  const std::size_t n = seq_size(l);
  for (std::size_t k = 0; k < n; ++k) {
    MORVEK_ASSIGN(const Src src, record_src(seq_at(l, k), rec));
    MORVEK_ASSIGN(const Signal sig, get_signal(lookup(src, rec, 0), "signal_id"));
    std::size_t b = 0;
    while (b < 4 && !(kFdmaSignals[b].band == sig.band && kFdmaSignals[b].attr == sig.attr)) ++b;
    if (b == 4) return builder("InvalidSignalId");
    if (present[b]) return builder("DuplicateSatelliteSignal");
    present[b] = true;
    by_signal[b] = src;
  }
  w.u(3, 0);
  for (std::size_t b = 0; b < 4; ++b) w.u(1, present[b] ? 1 : 0);
  for (std::size_t b = 0; b < 4; ++b) {
    if (present[b]) MORVEK_TRY(write_field(rec.items[1], lookup(by_signal[b], rec, 1), w));
  }
  return {};
}

Status write_tail(const MessageDef& def, const In& in, const Item& it, BitWriter& w) {
  switch (def.tail) {
    case table::TailKind::Msm: return write_msm(def, in, it, w);
    case table::TailKind::CodeBias: return write_code_bias(def, in, it, w);
    case table::TailKind::FdmaBias: return write_fdma_bias(in, it, w);
    case table::TailKind::None: break;
  }
  return builder("NotValid");
}

}  // namespace

// True when the table defines the message number.
bool supported(std::uint16_t number) noexcept { return table::find(number) != nullptr; }

std::span<const std::uint16_t> supported_numbers() noexcept { return table::numbers(); }

// The payload begins with the 12-bit message number, which find has already used, so it is
// skipped. On success, fields holds the top record in name order. False for an unknown number,
// malformed data or a read past the payload.
bool decode(std::uint16_t number, std::span<const std::uint8_t> payload, Map& fields) {
  const MessageDef* def = table::find(number);
  if (def == nullptr) return false;
  BitReader r(payload.data(), payload.size());
  r.skip(12);
  return decode_record(*def->record, r, fields, def) && !r.overrun();
}

// payload must hold kMaxPayload bytes. Overflow is checked once after everything is written,
// through the writer's flag. The byte count is rounded up; for example 12 + 57 bits = 69 gives 9
// bytes.
Result<std::size_t> encode(std::uint16_t number, const Map& fields, std::uint8_t* payload) {
  const MessageDef* def = table::find(number);
  if (def == nullptr) return builder("NotValid");
  BitWriter w(payload, kMaxPayload);
  w.u(12, number);
  MORVEK_TRY(write_record(*def->record, Src{&fields, nullptr, nullptr}, w, def));
  if (w.overflow()) return builder("BufferOverflow");
  return (w.pos() + 7) / 8;
}

}  // namespace morvek_core::gnss::rtcm
