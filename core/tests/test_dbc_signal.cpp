/*
 * Checks how db::Message turns named signal values into frame bytes and reads frames back into
 * values. Messages are built from the fixture helpers sig and msg and reshaped by the small
 * helpers below. Two table tests run each case through encode or decode. Each compares the bytes
 * or the ordered signal list with want, or the formatted error text with error. A third table
 * decodes into a value::Map that already holds one field. Round-trip tests push every raw value of
 * small integer types, and several 64-bit unsigned values, through encode and then decode; the
 * last test calls Signal::check_range on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dbc/mod.hpp"
#include "dbc_fixtures.hpp"

namespace {

using namespace dbc_fixtures;
using db::Value;

// Fed to integer signals, which must refuse NaN and -inf by name, to a Float64 signal, which must
// accept NaN, and to check_range, which lets NaN pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each helper takes the Signal by value, sets one aspect and returns it, so they nest inside-out,
// as in ranged(scaled(sig(...), 0.1, 0), 0, 10).
db::Signal scaled(db::Signal s, double factor, double offset) {
  s.factor = factor;
  s.offset = offset;
  return s;
}
// The cases pair SignMagnitude and OnesComplement with an unsigned sig, so the value type alone
// decides how a negative raw value is laid out: -1 is 0x81 in sign-magnitude and 0xFE in one's
// complement.
db::Signal typed(db::Signal s, db::ValueType t) {
  s.value_type = t;
  return s;
}
// The bounds are compared with physical values, even for raw input: with factor 2, a raw 60 is
// checked as 120 against a maximum of 100 and is refused.
db::Signal ranged(db::Signal s, double lo, double hi) {
  s.min = lo;
  s.max = hi;
  return s;
}
// The signal is present only when the signal at index multiplexor in the message's signal list has
// a raw value inside one of the inclusive ranges. {{1, 1}} selects 1, {{0, 15}} covers every 4-bit
// value, and an empty list never selects, so strict encoding does not ask for that signal.
db::Signal muxed(db::Signal s, std::size_t multiplexor, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  s.mux = db::Mux{multiplexor, std::move(ranges)};
  return s;
}
// Raw value 1 carries two names. The decode cases expect raw 1 to read as "on", and "on" to encode
// as raw 1 without scaling, while the unknown-label error lists all four names in table order.
db::Signal labelled(db::Signal s) {
  s.choices = {{0, "off"}, {1, "on"}, {1, "enabled"}, {3, "error"}};
  return s;
}
// The initial value is raw: with factor 10 and offset 3, a missing value under lax options writes
// 5 itself, not (5 - 3) / 10.
db::Signal initial(db::Signal s, double v) {
  s.initial = v;
  return s;
}

// M selects A (1) or B (2), which share byte 1.
db::Message switched() {
  // A and B both occupy byte 1, so M's value decides which one a frame carries. With M = 1 and A =
  // 5 the frame is {1, 5}; with M = 5 neither is decoded.
  return msg("Sw", 2, {sig("M", 0, 8), muxed(sig("A", 8, 8), 0, {{1, 1}}), muxed(sig("B", 8, 8), 0, {{2, 2}})});
}

// One row of the encode table. message builds a fresh Message for each run, and fields are applied
// in order. want is compared only when error is empty; otherwise the error text must match
// exactly.
struct EncodeCase {
  const char* what;
  std::function<db::Message()> message;
  std::vector<db::NamedValue> fields;
  db::EncodeOptions options;
  std::vector<std::uint8_t> want;  // when `error` is empty
  std::string error;
};

TEST(DbcSignalEncode, Table) {
  // EncodeOptions is read here as {scaling, strict}. Scaling decides whether inputs are physical
  // values that factor and offset turn into raw values. Strict decides whether missing values,
  // out-of-range values and values for an unselected branch are errors.
  const db::EncodeOptions strict{true, true};
  const db::EncodeOptions lax{true, false};
  // Scaling is off here, but the raw value must still fit its bit width, for example 256 in 8
  // unsigned bits, and the range check still applies to the scaled result.
  const db::EncodeOptions raw_strict{false, true};
  // With both flags off, an integer signal still refuses -inf, so that refusal does not depend on
  // strict range checking.
  const db::EncodeOptions raw_lax{false, false};
  // The signal is captured by copy, so each call of the returned lambda builds a one-signal
  // message named M of size bytes.
  const auto one = [](db::Signal s, std::uint32_t size = 1) { return [=] { return msg("M", size, {s}); }; };
  // Ties round away from zero: 10.25 with factor 0.5 is raw 20.5 and writes 21, signed -2.5 writes
  // -3 (0xFD), integer 5 with factor 2 is raw 2.5 and writes 3. 2^62 + 1 has no exact double, yet
  // its low byte 0x01 survives, so identity-scaled integers stay integral. The same -1e-7 below a
  // minimum of 0 passes with factor 0.1 but fails with factor 0.01. Unknown names are reported
  // before any value is encoded, and a repeated name keeps only its last value.
  const std::vector<EncodeCase> cases = {
      {"tie rounds away from zero", one(scaled(sig("s", 0, 8), 0.5, 0)), {{"s", Value::real(10.25)}}, strict, {21}, ""},
      {"negative tie rounds away from zero", one(sig("s", 0, 8, false, true)), {{"s", Value::real(-2.5)}}, strict, {0xFD}, ""},
      {"exact integer offset", one(scaled(sig("s", 0, 8), 1, -40)), {{"s", Value::integer(-40)}}, strict, {0}, ""},
      {"indivisible integer rounds", one(scaled(sig("s", 0, 8), 2, 0)), {{"s", Value::integer(5)}}, strict, {3}, ""},
      {"raw beyond unsigned range", one(sig("s", 0, 8)), {{"s", Value::integer(256)}}, raw_strict, {},
       "encode error: signal s: raw value 256 does not fit in 8 unsigned bits (0..=255)"},
      {"raw below signed range", one(sig("s", 0, 8, false, true)), {{"s", Value::integer(-129)}}, strict, {},
       "encode error: signal s: raw value -129 does not fit in 8 signed bits (-128..=127)"},
      {"signed -1", one(sig("s", 0, 8, false, true)), {{"s", Value::integer(-1)}}, strict, {0xFF}, ""},
      {"sign-magnitude -1", one(typed(sig("s", 0, 8), db::ValueType::SignMagnitude)), {{"s", Value::integer(-1)}},
       strict, {0x81}, ""},
      {"one's complement -1", one(typed(sig("s", 0, 8), db::ValueType::OnesComplement)), {{"s", Value::integer(-1)}},
       strict, {0xFE}, ""},
      {"sign-magnitude range", one(typed(sig("s", 0, 8), db::ValueType::SignMagnitude)),
       {{"s", Value::integer(-128)}}, strict, {},
       "encode error: signal s: raw value -128 does not fit in 8 sign-magnitude bits (-127..=127)"},
      {"one's complement range", one(typed(sig("s", 0, 4), db::ValueType::OnesComplement)),
       {{"s", Value::integer(8)}}, strict, {},
       "encode error: signal s: raw value 8 does not fit in 4 one's complement bits (-7..=7)"},
      {"float32 pattern", one(typed(sig("s", 0, 32), db::ValueType::Float32), 4), {{"s", Value::real(1.5)}}, strict,
       {0x00, 0x00, 0xC0, 0x3F}, ""},
      {"float32 from an integer", one(typed(sig("s", 0, 32), db::ValueType::Float32), 4),
       {{"s", Value::integer(16777217)}}, raw_strict, {0x00, 0x00, 0x80, 0x4B}, ""},
      {"float64 NaN", one(typed(sig("s", 0, 64), db::ValueType::Float64), 8), {{"s", Value::real(kNaN)}}, strict,
       {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, ""},
      {"integer refuses NaN", one(sig("s", 0, 8)), {{"s", Value::real(kNaN)}}, lax, {},
       "encode error: signal s cannot hold NaN"},
      {"integer refuses inf", one(sig("s", 0, 8)), {{"s", Value::real(-kInf)}}, raw_lax, {},
       "encode error: signal s cannot hold -inf"},
      {"tolerance passes for factor 0.1", one(ranged(scaled(sig("s", 0, 8, false, true), 0.1, 0), 0, 10)),
       {{"s", Value::real(-1e-7)}}, strict, {0}, ""},
      {"tolerance fails for factor 0.01", one(ranged(scaled(sig("s", 0, 8, false, true), 0.01, 0), 0, 10)),
       {{"s", Value::real(-1e-7)}}, strict, {}, "encode error: signal s: -0.0000001 is below the minimum 0"},
      {"above maximum", one(ranged(sig("s", 0, 16), 0, 255), 2), {{"s", Value::integer(300)}}, strict, {},
       "encode error: signal s: 300 is above the maximum 255"},
      {"range not checked when lax", one(ranged(sig("s", 0, 16), 0, 255), 2), {{"s", Value::integer(300)}}, lax,
       {0x2C, 0x01}, ""},
      {"range of raw input is scaled", one(ranged(scaled(sig("s", 0, 8), 2, 0), 0, 100), 1),
       {{"s", Value::integer(60)}}, raw_strict, {}, "encode error: signal s: 120 is above the maximum 100"},
      {"label", one(labelled(sig("s", 0, 8))), {{"s", Value::text("error")}}, strict, {3}, ""},
      {"label is not scaled", one(labelled(scaled(sig("s", 0, 8), 10, 5))), {{"s", Value::text("on")}}, strict, {1}, ""},
      {"unknown label", one(labelled(sig("s", 0, 8))), {{"s", Value::text("x\"")}}, strict, {},
       "encode error: \"x\\\"\" is not a value of signal s (choices: off, on, enabled, error)"},
      {"unknown label, no table", one(sig("s", 0, 8)), {{"s", Value::text("x")}}, strict, {},
       "encode error: \"x\" is not a value of signal s (choices: )"},
      {"unknown field", one(sig("s", 0, 8)), {{"zz", Value::integer(1)}}, strict, {},
       "encode error: message M has no signal \"zz\""},
      {"names are checked before encoding", one(sig("s", 0, 8)), {{"s", Value::integer(999)}, {"zz", Value::integer(1)}},
       strict, {}, "encode error: message M has no signal \"zz\""},
      {"later value replaces earlier", one(sig("s", 0, 8)), {{"s", Value::integer(999)}, {"s", Value::integer(7)}},
       strict, {7}, ""},
      {"missing value under strict", one(sig("s", 0, 8)), {}, strict, {},
       "encode error: missing value for signal s of M (pass strict=False to use its initial value)"},
      {"missing value takes the raw initial value", one(initial(scaled(sig("s", 0, 8), 10, 3), 5)), {}, lax, {5}, ""},
      {"missing value without initial is zero", [] { return msg("M", 1, {sig("a", 0, 4), sig("b", 4, 4)}); },
       {{"b", Value::integer(15)}}, lax, {0xF0}, ""},
      {"raw float for an integer rounds", one(sig("s", 0, 8)), {{"s", Value::real(2.5)}}, raw_strict, {3}, ""},
      {"exact beyond 2^53", one(sig("s", 0, 64), 8), {{"s", Value::integer(4611686018427387905)}}, strict,
       {0x01, 0, 0, 0, 0, 0, 0, 0x40}, ""},
      {"big-endian placement", one(sig("s", 7, 16, true), 2), {{"s", Value::integer(0x1234)}}, strict, {0x12, 0x34}, ""},
      {"selected branch", switched, {{"M", Value::integer(1)}, {"A", Value::integer(5)}}, strict, {1, 5}, ""},
      {"value for the other branch under strict", switched,
       {{"M", Value::integer(1)}, {"A", Value::integer(5)}, {"B", Value::integer(6)}}, strict, {},
       "encode error: signal B of Sw is not present for the given multiplexor value"},
      {"value for the other branch ignored when lax", switched,
       {{"M", Value::integer(1)}, {"A", Value::integer(5)}, {"B", Value::integer(6)}}, lax, {1, 5}, ""},
      {"missing multiplexor takes its initial value",
       [] {
         db::Message m = switched();
         // The multiplexor's initial value is edited on the built message and prepare() is run
         // afterwards. With lax options and no M given, M takes 2, selects B, and the frame is {2,
         // 6}.
         m.signals[0].initial = 2;
         m.prepare();
         return m;
       },
       {{"B", Value::integer(6)}}, lax, {2, 6}, ""},
      {"missing multiplexor under strict", switched, {{"B", Value::integer(6)}}, strict, {},
       "encode error: missing value for signal M of Sw (pass strict=False to use its initial value)"},
      {"self-multiplexed signal", [] { return msg("C", 1, {muxed(sig("s", 0, 8), 0, {{0, 0}})}); },
       {{"s", Value::integer(0)}}, lax, {}, "encode error: cyclic multiplexing"},
      {"chain through a loop",
       [] {
         // x is muxed on y (index 2) and y on x (index 1), a loop, and z hangs off x. Encoding
         // fails although only ok is supplied, so the loop is found across the whole message, not
         // just among the given fields.
         return msg("C", 2, {sig("ok", 0, 4), muxed(sig("x", 8, 4), 2, {{0, 15}}), muxed(sig("y", 12, 4), 1, {{0, 15}}),
                             muxed(sig("z", 4, 4), 1, {{0, 15}})});
       },
       {{"ok", Value::integer(1)}}, lax, {}, "encode error: cyclic multiplexing"},
      {"empty ranges never present", [] { return msg("E", 1, {sig("m", 0, 4), muxed(sig("s", 4, 4), 0, {})}); },
       {{"m", Value::integer(3)}}, strict, {3}, ""},
  };
  // SCOPED_TRACE tags any failure with the case's what text. c.message() runs anew for every case,
  // so no case sees another's edits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const db::Message m = c.message();
    auto r = m.encode(c.fields, c.options);
    // Error cases check only the text from error_text, so the wording, quoting and escaping of
    // names are part of what is tested.
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
    } else {
      // ASSERT stops the test at the first unexpected error, since comparing bytes after a failed
      // encode would mean nothing.
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(DbcSignalEncode, PatternOfAMultiplexorIsComputedOnceAndShared) {
  // Two signals on the same multiplexor, the multiplexor missing: one error, from
  // the multiplexor, and with lax encoding the same branch for both.
  db::Message m = msg("S", 3, {sig("M", 0, 8), muxed(sig("A", 8, 8), 0, {{0, 0}}), muxed(sig("B", 16, 8), 0, {{0, 0}})});
  // The options are {true, false}: scaling on, not strict. M is absent and takes 0, which lies in
  // both {0, 0} ranges, so A and B are both written and the frame is {0, 1, 2}.
  auto r = m.encode(std::vector<db::NamedValue>{{"A", Value::integer(1)}, {"B", Value::integer(2)}}, {true, false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, bytes_of({0, 1, 2}));
}

// want is an ordered list of name and value pairs, compared index by index, so the order of
// decoded signals is part of each case.
struct DecodeCase {
  const char* what;
  std::function<db::Message()> message;
  std::vector<std::uint8_t> data;
  db::DecodeOptions options;
  std::vector<std::pair<std::string, Value>> want;
  std::string error;
};

TEST(DbcSignalDecode, Table) {
  // DecodeOptions is read as {labels, scaling, skip}. Labels turn raw values into choice names,
  // scaling applies factor and offset, and skip drops signals the frame is too short for instead
  // of failing.
  const db::DecodeOptions normal{true, true, false};
  const db::DecodeOptions raw{true, false, false};
  const db::DecodeOptions numbers{false, true, false};
  const db::DecodeOptions skip{true, true, true};
  const auto one = [](db::Signal s, std::uint32_t size = 1) { return [=] { return msg("M", size, {s}); }; };
  // With {1, 3, 9} all three signals decode and come out in list order: C, M1, M2. With M1 = 2, M2
  // is absent and so is C, which hangs off it.
  auto chain = [] {
    // M1 selects M2 (1); M2 selects C (3); C is listed first.
    return msg("Ch", 3, {muxed(sig("C", 16, 8), 2, {{3, 3}}), sig("M1", 0, 8), muxed(sig("M2", 8, 8), 1, {{1, 1}})});
  };
  // A whole factor and offset keep integers: raw 5 × 2 - 1 = 9. Factor 0.1 gives the double 3 *
  // 0.1. Results outside int64 become reals: signed minimum - 1, unsigned 2^63 × 2, and (2^63 - 1)
  // × 2 = 2^64 - 2. An identity-scaled unsigned 64-bit value above INT64_MAX is an
  // unsigned_integer, while INT64_MAX itself stays integer. Labels match the raw value, so raw 1
  // with factor 10 reads "on", or 10 with labels off. Extra frame bytes are ignored.
  const std::vector<DecodeCase> cases = {
      {"signed -1", one(sig("s", 0, 8, false, true)), {0xFF}, normal, {{"s", Value::integer(-1)}}, ""},
      {"sign-magnitude", one(typed(sig("s", 0, 8), db::ValueType::SignMagnitude)), {0x81}, normal,
       {{"s", Value::integer(-1)}}, ""},
      {"one's complement", one(typed(sig("s", 0, 8), db::ValueType::OnesComplement)), {0xFE}, normal,
       {{"s", Value::integer(-1)}}, ""},
      {"float factor in doubles", one(scaled(sig("s", 0, 8), 0.1, 0)), {3}, normal, {{"s", Value::real(3 * 0.1)}}, ""},
      {"whole factor stays integer", one(scaled(sig("s", 0, 8), 2, -1)), {5}, normal, {{"s", Value::integer(9)}}, ""},
      {"exact result beyond int64", one(scaled(sig("s", 0, 64, false, true), 1, -1), 8), {0, 0, 0, 0, 0, 0, 0, 0x80},
       normal, {{"s", Value::real(-9223372036854775808.0)}}, ""},
      {"unsigned 64 with identity scaling is exact", one(sig("s", 0, 64), 8),
       {0x74, 0x9F, 0x3F, 0x01, 0x6D, 0x98, 0x25, 0xD1}, normal,
       {{"s", Value::unsigned_integer(15070619322005036916u)}}, ""},
      {"unsigned 64 below the signed limit stays signed", one(sig("s", 0, 64), 8),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, normal, {{"s", Value::integer(INT64_MAX)}}, ""},
      {"unsigned 64 scaled by 2 stays a float", one(scaled(sig("s", 0, 64), 2, 0), 8),
       {0, 0, 0, 0, 0, 0, 0, 0x80}, normal, {{"s", Value::real(18446744073709551616.0)}}, ""},
      {"unsigned 64 with an offset stays a float", one(scaled(sig("s", 0, 64), 1, 0.5), 8),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, normal, {{"s", Value::real(18446744073709551616.0)}}, ""},
      {"unsigned 64 all ones", one(sig("s", 0, 64), 8), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, raw,
       {{"s", Value::unsigned_integer(UINT64_MAX)}}, ""},
      {"63 bits scaled past int64 are exact in 128 bits", one(scaled(sig("s", 0, 63), 2, 0), 8),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, normal, {{"s", Value::real(18446744073709551614.0)}}, ""},
      {"signed 63 bits below int64 by the offset", one(scaled(sig("s", 0, 63, false, true), 2, -1), 8),
       {0, 0, 0, 0, 0, 0, 0, 0x40}, normal, {{"s", Value::real(-9223372036854775809.0)}}, ""},
      {"whole factor beyond int64", one(scaled(sig("s", 0, 8), 1180591620717411303424.0, 0)), {3}, normal,
       {{"s", Value::real(3 * 1180591620717411303424.0)}}, ""},
      {"float32 scaled", one(scaled(typed(sig("s", 0, 32), db::ValueType::Float32), 2, 1), 4), {0, 0, 0xC0, 0x3F},
       normal, {{"s", Value::real(4.0)}}, ""},
      {"float32 unscaled", one(scaled(typed(sig("s", 0, 32), db::ValueType::Float32), 2, 1), 4), {0, 0, 0xC0, 0x3F},
       raw, {{"s", Value::real(1.5)}}, ""},
      {"label even when scaled", one(labelled(scaled(sig("s", 0, 8), 10, 0))), {1}, normal,
       {{"s", Value::text("on")}}, ""},
      {"label off gives the number", one(labelled(scaled(sig("s", 0, 8), 10, 0))), {1}, numbers,
       {{"s", Value::integer(10)}}, ""},
      {"unlabelled raw value", one(labelled(sig("s", 0, 8))), {2}, normal, {{"s", Value::integer(2)}}, ""},
      {"frame longer than the message", one(sig("s", 0, 8)), {7, 1, 2, 3}, normal, {{"s", Value::integer(7)}}, ""},
      {"short frame fails at the first missing signal",
       [] { return msg("Long", 8, {sig("a", 0, 8), sig("b", 56, 8)}); }, {1, 2, 3, 4}, normal, {},
       "decode error: 4 bytes is too short for signal b of Long (8 bytes)"},
      {"short frame skipped when asked", [] { return msg("Long", 8, {sig("a", 0, 8), sig("b", 56, 8)}); },
       {1, 2, 3, 4}, skip, {{"a", Value::integer(1)}}, ""},
      {"selected branch only", switched, {2, 9}, normal, {{"M", Value::integer(2)}, {"B", Value::integer(9)}}, ""},
      {"no branch", switched, {5, 9}, normal, {{"M", Value::integer(5)}}, ""},
      {"chain fully selected", chain, {1, 3, 9}, normal,
       {{"C", Value::integer(9)}, {"M1", Value::integer(1)}, {"M2", Value::integer(3)}}, ""},
      {"chain cut at the top", chain, {2, 3, 9}, normal, {{"M1", Value::integer(2)}}, ""},
      {"undecided by a missing multiplexor", chain, {1}, normal, {},
       "decode error: 1 bytes is too short for message Ch (3 bytes)"},
      {"undecided skipped when asked", chain, {1}, skip, {{"M1", Value::integer(1)}}, ""},
      {"self-multiplexed never decoded",
       [] { return msg("C", 1, {sig("a", 0, 4), muxed(sig("s", 4, 4), 1, {{0, 15}})}); }, {0x21}, normal,
       {{"a", Value::integer(1)}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const db::Message m = c.message();
    auto r = m.decode(c.data, c.options);
    // A case that expects an error compares only its text and moves on; the signal list is not
    // examined.
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Checking the size first keeps the per-index comparisons in range and stops the test on a
    // length mismatch.
    ASSERT_EQ(r->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].first, c.want[i].first);
      EXPECT_EQ((*r)[i].second, c.want[i].second) << i;
    }
  }
}

// Decoding straight into message fields gives each signal the field value of
// its model value (Int, Float, UInt, or Str for a label), appended after what
// the list held; a failure leaves the list as it was.
TEST(DbcSignalDecode, IntoFields) {
  namespace value = morvek_core::value;
  const db::DecodeOptions normal{true, true, false};
  const db::DecodeOptions raw{true, false, false};
  const db::DecodeOptions skip{true, true, true};
  const auto one = [](db::Signal s, std::uint32_t size = 1) { return [=] { return msg("M", size, {s}); }; };
  const std::string long_name(60, 'n');  // past a field name's inline room
  // want holds only the entries decoding should add; the loop puts the "before" field ahead of
  // them when comparing.
  struct Case {
    const char* what;
    std::function<db::Message()> message;
    std::vector<std::uint8_t> data;
    db::DecodeOptions options;
    value::Map want;  // after the field already there
    std::string error;
  };
  // Big-endian 12 bits from start bit 7 over {0xAB, 0xCD} read 0xABC. The same layout, signed,
  // over {0xFF, 0xF0} reads raw -1, which times 0.5 gives -0.5. Signed 0xFE is -2, so -2 × 3 - 7 =
  // -13. With scaling off, signed 0xFB reads as -5. Start bit 520 is byte 65 of a 72-byte frame.
  const std::vector<Case> cases = {
      {"signed small integer", one(sig("s", 0, 8, false, true)), {0xFE}, normal,
       {{"s", value::Value(std::int64_t{-2})}}, ""},
      {"scaled to a float", one(scaled(sig("s", 0, 8), 0.1, 0)), {3}, normal, {{"s", value::Value(3 * 0.1)}}, ""},
      {"float32", one(typed(sig("s", 0, 32), db::ValueType::Float32), 4), {0, 0, 0xC0, 0x3F}, normal,
       {{"s", value::Value(1.5)}}, ""},
      {"unsigned 64 above the signed range", one(sig("s", 0, 64), 8), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       normal, {{"s", value::Value(std::uint64_t{UINT64_MAX})}}, ""},
      {"label", one(labelled(sig("s", 0, 8))), {3}, normal, {{"s", value::Value("error")}}, ""},
      {"long signal name", one(sig(long_name, 0, 8)), {7}, normal, {{long_name, value::Value(std::int64_t{7})}}, ""},
      {"multiplexed", switched, {2, 9}, normal,
       {{"M", value::Value(std::int64_t{2})}, {"B", value::Value(std::int64_t{9})}}, ""},
      {"short frame skipped when asked", [] { return msg("Long", 8, {sig("a", 0, 8), sig("b", 56, 8)}); },
       {1, 2, 3, 4}, skip, {{"a", value::Value(std::int64_t{1})}}, ""},
      {"short frame after a decoded signal", [] { return msg("Long", 8, {sig("a", 0, 8), sig("b", 56, 8)}); },
       {1, 2, 3, 4}, normal, {}, "decode error: 4 bytes is too short for signal b of Long (8 bytes)"},
      {"big-endian raw value", one(sig("s", 7, 12, true), 2), {0xAB, 0xCD}, normal,
       {{"s", value::Value(std::int64_t{0xABC})}}, ""},
      {"signed big-endian scaled", one(scaled(sig("s", 7, 12, true, true), 0.5, 0), 2), {0xFF, 0xF0}, normal,
       {{"s", value::Value(-0.5)}}, ""},
      {"whole factor and offset on a signed value", one(scaled(sig("s", 0, 8, false, true), 3, -7)), {0xFE}, normal,
       {{"s", value::Value(std::int64_t{-13})}}, ""},
      {"whole factor past int64 goes to 128 bits", one(scaled(sig("s", 0, 63), 2, 0), 8),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, normal, {{"s", value::Value(18446744073709551614.0)}}, ""},
      {"scaling off gives the raw integer", one(scaled(sig("s", 0, 8), 0.1, 0)), {3}, raw,
       {{"s", value::Value(std::int64_t{3})}}, ""},
      {"scaling off with a whole factor", one(scaled(sig("s", 0, 8, false, true), 2, -1)), {0xFB}, raw,
       {{"s", value::Value(std::int64_t{-5})}}, ""},
      {"float32 scaled", one(scaled(typed(sig("s", 0, 32), db::ValueType::Float32), 2, 1), 4), {0, 0, 0xC0, 0x3F},
       normal, {{"s", value::Value(4.0)}}, ""},
      {"float32 with scaling off", one(scaled(typed(sig("s", 0, 32), db::ValueType::Float32), 2, 1), 4),
       {0, 0, 0xC0, 0x3F}, raw, {{"s", value::Value(1.5)}}, ""},
      {"signal over nine bytes", one(sig("s", 4, 60), 9), {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       normal, {{"s", value::Value(std::int64_t{(std::int64_t{1} << 60) - 1})}}, ""},
      {"frame past 64 bytes", one(sig("s", 520, 8), 72), std::vector<std::uint8_t>(72, 0x11), normal,
       {{"s", value::Value(std::int64_t{0x11})}}, ""},
      {"message never prepared",
       [] {
         // Built field by field, without prepare(), and decode_into must still work: a is 3 × 2 +
         // 1 = 7, and b, big-endian from bit 15 over 8 bits, reads byte 1 as 4.
         db::Message m;
         m.name = "Raw";
         m.size = 2;
         m.signals = {scaled(sig("a", 0, 8), 2, 1), sig("b", 15, 8, true)};
         return m;
       },
       {3, 4}, normal, {{"a", value::Value(std::int64_t{7})}, {"b", value::Value(std::int64_t{4})}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const db::Message m = c.message();
    // The map starts with one field, so the tests can see both that results are appended after it
    // and that a failure removes nothing and adds nothing.
    value::Map fields = {{"before", value::Value(true)}};
    const auto st = m.decode_into(c.data, c.options, fields);
    value::Map want = {{"before", value::Value(true)}};
    if (!c.error.empty()) {
      // On error the map must still equal just {before}, even when signal a decoded before b hit
      // the short frame, so partial results are not kept.
      EXPECT_EQ(error_text(st), c.error);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().to_string();
      want.insert(want.end(), c.want.begin(), c.want.end());
    }
    EXPECT_EQ(fields, want);
  }
}

// Every pattern of every integer value type reads back to the value that wrote it.
TEST(DbcSignalRoundTrip, EveryRawValueOfSmallIntegerTypes) {
  // lo and hi bound the raw values each value type can hold, inclusive; the loop below writes
  // every one of them.
  struct Type { db::ValueType type; bool is_signed; std::int64_t lo, hi; };
  for (std::uint32_t n : {1u, 3u, 8u, 12u}) {
    // half is 2^(n-1): for n = 3 it is 4, giving 0..7 unsigned, -4..3 signed, and -3..3 for
    // sign-magnitude and one's complement.
    const std::int64_t half = std::int64_t{1} << (n - 1);
    const std::vector<Type> types = {
        {db::ValueType::Integer, false, 0, 2 * half - 1},
        {db::ValueType::Integer, true, -half, half - 1},
        {db::ValueType::SignMagnitude, false, -(half - 1), half - 1},
        {db::ValueType::OnesComplement, false, -(half - 1), half - 1},
    };
    for (const auto& t : types) {
      for (bool big : {false, true}) {
        // Start bit 7 is the top bit of byte 0 for big-endian and 3 is mid-byte for little-endian,
        // so 12-bit signals cross into the second byte of the 2-byte message either way.
        db::Signal s = typed(sig("s", big ? 7 : 3, n, big, t.is_signed), t.type);
        const db::Message m = msg("R", 2, {s});
        for (std::int64_t v = t.lo; v <= t.hi; ++v) {
          // Encoding uses {false, true}: raw values, strict. Decoding uses {false, false, false}:
          // no labels, no scaling, no skipping. So the value read back must equal the raw value
          // written.
          auto frame = m.encode(std::vector<db::NamedValue>{{"s", Value::integer(v)}}, {false, true});
          ASSERT_TRUE(frame.ok()) << frame.error().to_string();
          auto back = m.decode(*frame, {false, false, false});
          ASSERT_TRUE(back.ok());
          // The streamed width, type number and value identify the failing pattern, since ASSERT
          // stops at the first mismatch.
          ASSERT_EQ(back->front().second, Value::integer(v)) << n << " " << static_cast<int>(t.type) << " " << v;
        }
      }
    }
  }
}

// Above the signed range a 64-bit unsigned signal with identity scaling keeps every
// bit both ways, scaled or raw, in both byte orders.
TEST(DbcSignalRoundTrip, UnsignedSixtyFourBitsAreExact) {
  for (bool big : {false, true}) {
    // Start bit 7 big-endian or 0 little-endian makes the 64-bit signal fill all 8 bytes in either
    // order.
    const db::Message m = msg("R", 8, {sig("s", big ? 7 : 0, 64, big)});
    // Every value lies above INT64_MAX, where passing through int64 or double would lose or change
    // bits.
    for (std::uint64_t v : {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1, 15070619322005036916u,
                            UINT64_MAX - 1, UINT64_MAX}) {
      for (bool scaling : {true, false}) {
        // The same scaling flag drives encode and decode, so each value is tried once as a
        // physical value and once as a raw value.
        auto frame = m.encode(std::vector<db::NamedValue>{{"s", Value::unsigned_integer(v)}}, {scaling, true});
        ASSERT_TRUE(frame.ok()) << frame.error().to_string();
        auto back = m.decode(*frame, {false, scaling, false});
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->front().second, Value::unsigned_integer(v)) << v << " big=" << big << " scaling=" << scaling;
      }
    }
  }
}

// Factor 0.5 with bounds -1..1. NaN passes the range check. 1 + 0.5e-6 is accepted, but 1 + 1e-6
// is refused, with the value printed as 1.000001.
TEST(DbcSignalRange, CheckRangeToleranceAndNaN) {
  db::Signal s = ranged(scaled(sig("s", 0, 8), 0.5, 0), -1, 1);
  EXPECT_TRUE(s.check_range(kNaN).ok());
  EXPECT_TRUE(s.check_range(1 + 0.5e-6).ok());
  EXPECT_EQ(s.check_range(1 + 1e-6).error().to_string(), "encode error: signal s: 1.000001 is above the maximum 1");
}

}  // namespace
