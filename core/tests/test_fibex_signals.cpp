/*
 * Checks how a FIBEX signal instance and its coding become a dbc::Signal in the message read for
 * frame F. Documents are built with the fibex_fixtures helpers and loaded through Loaded; the
 * network loads first, and coding or instance errors come back from message(). The tests cover how
 * compu methods turn into factor, offset, value-table choices or a kept coding, how physical
 * limits and units are read, which coded types give which value type, the error texts, and encode
 * and decode round trips through the frame bytes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fibex_fixtures.hpp"

using namespace fibex_fixtures;
using morvek_core::dbc::Signal;
using morvek_core::dbc::ValueType;
using morvek_core::dbc::coding::Limit;
using Choices = std::vector<std::pair<std::int64_t, std::string>>;

namespace {

// The frame's one signal, by value: the message is a temporary.
Signal only_signal(const morvek_core::Result<morvek_core::dbc::Message>& m) {
  // A failed message is reported and replaced by a default Signal, so the caller's field checks
  // still run and fail instead of reading through an error.
  if (!m.ok()) {
    ADD_FAILURE() << m.error().to_string();
    return {};
  }
  // at(0) keeps an empty signal list from being read out of range; its std::out_of_range is
  // reported by gtest as a failure.
  EXPECT_EQ(m->signals.size(), 1u);
  return m->signals.at(0);
}

// Builds the pair of limit elements used here both inside COMPU-SCALE and inside SCALE-CONSTR.
std::string limits(const std::string& lo, const std::string& hi) {
  return "<ho:LOWER-LIMIT>" + lo + "</ho:LOWER-LIMIT><ho:UPPER-LIMIT>" + hi + "</ho:UPPER-LIMIT>";
}

}  // namespace

TEST(FibexCodings, PlainFormsAndKeptCodings) {
  // Numerator values are offset then factor: {3, 0.5} gives factor 0.5 and offset 3, and in a
  // later row a denominator of 2 divides both, giving 0.25 and 1.5.
  const std::string linear_3_half = compu_method("LINEAR", rational_scale({"3", "0.5"}, {}));
  const std::string texttable = compu_method("TEXTTABLE", text_scale("1", "1", "On") + text_scale("0", "0", "Off"));
  // A LINEAR or SCALE-LINEAR that is one straight line becomes factor and offset, and texts at
  // single integer values become choices ordered by value. Otherwise a coding is kept with one
  // entry per scale: a single coefficient, a RAT-FUNC, a zero factor, two different LINEAR
  // methods, a TEXTTABLE with a range (its choices then stay in scale order) or a text at a
  // non-integer value (no choice at all). SCALE-LINEAR ranges sharing one function collapse into
  // it, here factor 2 and offset 1.
  const struct {
    const char* what;
    std::string methods;
    double factor, offset;
    Choices choices;
    std::size_t coding_scales;  // 0: no coding
  } cases[] = {
      {"no compu methods", "", 1, 0, {}, 0},
      {"IDENTICAL", compu_method("IDENTICAL", ""), 1, 0, {}, 0},
      {"LINEAR without denominator", linear_3_half, 0.5, 3, {}, 0},
      {"LINEAR over 2", compu_method("LINEAR", rational_scale({"3", "0.5"}, {"2"})), 0.25, 1.5, {}, 0},
      {"LINEAR with one value", compu_method("LINEAR", rational_scale({"3"}, {})), 1, 0, {}, 1},
      {"RAT-FUNC", compu_method("RAT-FUNC", rational_scale({"0", "1", "1"}, {"1"})), 1, 0, {}, 1},
      {"TEXTTABLE of single values", texttable, 1, 0, {{0, "Off"}, {1, "On"}}, 0},
      {"TEXTTABLE with a range keeps scale order",
       compu_method("TEXTTABLE", text_scale("1", "1", "On") + text_scale("0", "0", "Off") + text_scale("2", "5", "Mid")),
       1, 0, {{1, "On"}, {0, "Off"}, {2, "Mid"}}, 3},
      {"a text at 1.5 is no value-table entry", compu_method("TEXTTABLE", text_scale("1.5", "1.5", "Half")), 1, 0, {}, 1},
      {"LINEAR and TEXTTABLE together",
       compu_method("LINEAR", rational_scale({"0", "2"}, {})) + texttable, 2, 0, {{0, "Off"}, {1, "On"}}, 0},
      {"two LINEAR with different factors",
       compu_method("LINEAR", rational_scale({"0", "2"}, {})) + compu_method("LINEAR", rational_scale({"0", "3"}, {})),
       1, 0, {}, 2},
      {"SCALE-LINEAR with one function collapses",
       compu_method("SCALE-LINEAR", rational_scale({"1", "2"}, {}, limits("0", "9")) +
                                        rational_scale({"1", "2"}, {}, limits("10", "20"))),
       2, 1, {}, 0},
      {"SCALE-LINEAR with a text",
       compu_method("SCALE-LINEAR", rational_scale({"0", "2"}, {}, limits("0", "9")) + text_scale("255", "255", "SNA")),
       2, 0, {{255, "SNA"}}, 0},
      {"a zero factor keeps a coding", compu_method("LINEAR", rational_scale({"5", "0"}, {})), 1, 0, {}, 1},
      {"SCALE-RAT-FUNC", compu_method("SCALE-RAT-FUNC", rational_scale({"0", "1"}, {"1", "1"})), 1, 0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row is an 8-bit coded type under coding C with that row's compu methods.
    Loaded l(one_signal(coding("C", coded(8), c.methods)));
    ASSERT_TRUE(l.network) << l.error->to_string();
    const Signal s = only_signal(l.message("F"));
    EXPECT_EQ(s.factor, c.factor);
    EXPECT_EQ(s.offset, c.offset);
    EXPECT_EQ(s.choices, c.choices);
    EXPECT_EQ(s.coding.has_value(), c.coding_scales != 0);
    if (s.coding) {
      EXPECT_EQ(s.coding->scales().size(), c.coding_scales);
    }
  }
}

TEST(FibexCodings, LimitsUnitsAndComments) {
  // The NOT-VALID constraint is passed over, so only the 0..250 one sets min and max below.
  const std::string constrs =
      "<ho:PHYS-CONSTRS><ho:SCALE-CONSTR VALIDITY='NOT-VALID'>" + limits("-1", "1") +
      "</ho:SCALE-CONSTR><ho:SCALE-CONSTR>" + limits("0", "250") + "</ho:SCALE-CONSTR></ho:PHYS-CONSTRS>"
      "<ho:UNIT-REF ID-REF='U'/>";
  const std::string units = "<ho:UNIT ID='U'><ho:SHORT-NAME>kmh</ho:SHORT-NAME><ho:DISPLAY-NAME>  km/h </ho:DISPLAY-NAME></ho:UNIT>";
  Loaded l(one_signal(coding("C", coded(8), compu_method("IDENTICAL", "", constrs)), 0, 8, false, units));
  ASSERT_TRUE(l.network) << l.error->to_string();
  const Signal s = only_signal(l.message("F"));
  EXPECT_EQ(s.min, 0.0);
  EXPECT_EQ(s.max, 250.0);
  // The unit comes from its DISPLAY-NAME, trimmed, rather than from its SHORT-NAME kmh.
  EXPECT_EQ(s.unit, "km/h");
  // Comment and name come from the signal one_signal writes, not from the coding.
  EXPECT_EQ(s.comment, "a signal");
  EXPECT_EQ(s.name, "Sig");

  // INFINITE leaves a limit out; a later method's limits and unit win.
  const std::string second =
      "<ho:PHYS-CONSTRS><ho:SCALE-CONSTR VALIDITY='VALID'><ho:LOWER-LIMIT INTERVAL-TYPE='INFINITE'>5</ho:LOWER-LIMIT>"
      "<ho:UPPER-LIMIT INTERVAL-TYPE='OPEN'>9</ho:UPPER-LIMIT></ho:SCALE-CONSTR></ho:PHYS-CONSTRS><ho:UNIT-REF ID-REF='V'/>";
  const std::string more_units = units + "<ho:UNIT ID='V'><ho:SHORT-NAME>rpm</ho:SHORT-NAME></ho:UNIT>";
  Loaded two(one_signal(coding("C", coded(8), compu_method("IDENTICAL", "", constrs) + compu_method("IDENTICAL", "", second)),
                        0, 8, false, more_units));
  const Signal t = only_signal(two.message("F"));
  // The second method's lower limit is INFINITE, so min keeps 0 from the first method; its OPEN
  // upper limit 9 replaces 250, and unit V has only a SHORT-NAME, rpm.
  EXPECT_EQ(t.min, 0.0);
  EXPECT_EQ(t.max, 9.0);
  EXPECT_EQ(t.unit, "rpm");
  // Two IDENTICAL methods still fold into plain scaling, with no coding kept.
  EXPECT_EQ(t.coding, std::nullopt);
}

TEST(FibexCodings, ScaleLimitKinds) {
  const std::string scale =
      "<ho:COMPU-SCALE><ho:LOWER-LIMIT INTERVAL-TYPE='OPEN'>1</ho:LOWER-LIMIT><ho:COMPU-RATIONAL-COEFFS>" +
      values("COMPU-NUMERATOR", {"0", "1", "1"}) + "</ho:COMPU-RATIONAL-COEFFS></ho:COMPU-SCALE>"
      "<ho:COMPU-SCALE><ho:LOWER-LIMIT INTERVAL-TYPE='INFINITE'>x</ho:LOWER-LIMIT>"
      "<ho:UPPER-LIMIT INTERVAL-TYPE='CLOSED'>4</ho:UPPER-LIMIT><ho:COMPU-RATIONAL-COEFFS>" +
      values("COMPU-NUMERATOR", {"0", "1", "1"}) + "</ho:COMPU-RATIONAL-COEFFS></ho:COMPU-SCALE>";
  // The first scale has no UPPER-LIMIT, which reads as Infinite; the second's INFINITE lower limit
  // loads although its text x is no number, so that limit's text is not parsed.
  Loaded l(one_signal(coding("C", coded(8), compu_method("RAT-FUNC", scale))));
  const Signal s = only_signal(l.message("F"));
  ASSERT_TRUE(s.coding);
  const auto& scales = s.coding->scales();
  ASSERT_EQ(scales.size(), 2u);
  EXPECT_EQ(scales[0].lower.kind, Limit::Kind::Open);
  EXPECT_EQ(scales[0].lower.value, 1.0);
  EXPECT_EQ(scales[0].upper.kind, Limit::Kind::Infinite);
  EXPECT_EQ(scales[1].lower.kind, Limit::Kind::Infinite);
  EXPECT_EQ(scales[1].upper.kind, Limit::Kind::Closed);
  EXPECT_EQ(scales[1].upper.value, 4.0);
}

TEST(FibexCodings, Errors) {
  // Categories match case-sensitively and a missing CATEGORY is reported as an empty name. LINEAR
  // and SCALE-LINEAR take at most two numerator values over one denominator; a zero denominator or
  // a missing numerator fails as rational coefficients. Each method takes only its own kind of
  // scale, so a V constant in TEXTTABLE, a text in LINEAR or coefficients in TEXTTABLE fail.
  // Number errors name the element the text came from.
  const struct { const char* what; std::string methods; const char* want; } cases[] = {
      {"lower-case category", compu_method("linear", ""),
       R"(coding C: unsupported compu method "linear" (supported: IDENTICAL, LINEAR, SCALE-LINEAR, TEXTTABLE, RAT-FUNC, SCALE-RAT-FUNC))"},
      {"no category", "<ho:COMPU-METHOD/>",
       R"(coding C: unsupported compu method "" (supported: IDENTICAL, LINEAR, SCALE-LINEAR, TEXTTABLE, RAT-FUNC, SCALE-RAT-FUNC))"},
      {"three LINEAR values", compu_method("LINEAR", rational_scale({"1", "2", "3"}, {})),
       "coding C: linear coefficients are at most two numerator values over one non-zero denominator (a rational "
       "function is RAT-FUNC)"},
      {"two SCALE-LINEAR denominators", compu_method("SCALE-LINEAR", rational_scale({"1", "2"}, {"1", "1"})),
       "coding C: linear coefficients are at most two numerator values over one non-zero denominator (a rational "
       "function is RAT-FUNC)"},
      {"zero denominator", compu_method("LINEAR", rational_scale({"1", "2"}, {"0"})),
       "coding C: rational coefficients need a numerator and a non-zero denominator"},
      {"no numerator", compu_method("RAT-FUNC", "<ho:COMPU-SCALE><ho:COMPU-RATIONAL-COEFFS>" + values("COMPU-DENOMINATOR", {"1"}) +
                                                 "</ho:COMPU-RATIONAL-COEFFS></ho:COMPU-SCALE>"),
       "coding C: rational coefficients need a numerator and a non-zero denominator"},
      {"a V in a COMPU-CONST", compu_method("TEXTTABLE", "<ho:COMPU-SCALE><ho:COMPU-CONST><ho:V>3</ho:V></ho:COMPU-CONST></ho:COMPU-SCALE>"),
       "coding C: unsupported TEXTTABLE scale"},
      {"a VT in LINEAR", compu_method("LINEAR", text_scale("0", "0", "x")), "coding C: unsupported LINEAR scale"},
      {"coefficients in TEXTTABLE", compu_method("TEXTTABLE", rational_scale({"0", "1"}, {})),
       "coding C: unsupported TEXTTABLE scale"},
      {"a coefficient that is no number", compu_method("LINEAR", rational_scale({"0", "one"}, {})),
       R"(coding C COMPU-NUMERATOR: "one" is not a number)"},
      {"a scale limit that is no number", compu_method("LINEAR", rational_scale({"0", "1"}, {}, limits("", "1"))),
       R"(coding C LOWER-LIMIT: "" is not a number)"},
      {"a physical limit that is no number",
       compu_method("IDENTICAL", "", "<ho:PHYS-CONSTRS><ho:SCALE-CONSTR>" + limits("0", "1e") + "</ho:SCALE-CONSTR></ho:PHYS-CONSTRS>"),
       R"(coding C UPPER-LIMIT: "1e" is not a number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l(one_signal(coding("C", coded(8), c.methods)));
    // The network loads despite the bad coding; the error appears when message F is built.
    ASSERT_TRUE(l.network) << l.error->to_string();
    auto m = l.message("F");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), std::string("FIBEX error: ") + c.want);
  }
}

TEST(FibexSignals, ValueTypesFromTheCodedType) {
  // ENCODING decides where it names a known encoding, except that a float base data type wins over
  // SIGNED. An unknown ENCODING falls back to BASE-DATA-TYPE: A_INT16 gives a signed integer,
  // while A_UINT16, an unknown type or no attribute gives unsigned. Floats are reported as signed,
  // and size is the coded BIT-LENGTH.
  const struct { const char* attributes; unsigned bits; ValueType type; bool is_signed; } cases[] = {
      {"ENCODING='IEEE-FLOATING-TYPE'", 32, ValueType::Float32, true},
      {"ho:BASE-DATA-TYPE='A_FLOAT64' ENCODING='SIGNED'", 64, ValueType::Float64, true},
      {"ho:BASE-DATA-TYPE='A_FLOAT32'", 32, ValueType::Float32, true},
      {"ENCODING='SIGNED'", 12, ValueType::Integer, true},
      {"ENCODING='2C'", 12, ValueType::Integer, true},
      {"ENCODING='UNSIGNED' ho:BASE-DATA-TYPE='A_INT8'", 8, ValueType::Integer, false},
      {"ENCODING='BIT'", 1, ValueType::Integer, false},
      {"ENCODING='SM'", 8, ValueType::SignMagnitude, true},
      {"ENCODING='1C'", 8, ValueType::OnesComplement, true},
      {"", 16, ValueType::Integer, false},
      {"ho:BASE-DATA-TYPE='A_INT16'", 16, ValueType::Integer, true},
      {"ho:BASE-DATA-TYPE='A_UINT16'", 16, ValueType::Integer, false},
      {"ENCODING='NO-SUCH' ho:BASE-DATA-TYPE='A_INT16'", 16, ValueType::Integer, true},
      {"ho:BASE-DATA-TYPE='A_SOMETHING'", 16, ValueType::Integer, false},
      {"ENCODING='UNSIGNED'", 64, ValueType::Integer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    Loaded l(one_signal(coding("C", coded(c.bits, c.attributes))));
    ASSERT_TRUE(l.network) << l.error->to_string();
    const Signal s = only_signal(l.message("F"));
    EXPECT_EQ(s.value_type, c.type);
    EXPECT_EQ(s.is_signed, c.is_signed);
    EXPECT_EQ(s.size, c.bits);
  }
}

TEST(FibexSignals, InstanceErrors) {
  const std::string ctx = "signal Sig of PDU Pdu: ";
  // A reference to an unknown signal fails before any signal is known, so its message has no
  // signal Sig of PDU Pdu prefix. The fit errors compare the coded BIT-LENGTH from the instance's
  // bit with the PDU's byte length, and a length of 0 fails the same check.
  const struct { const char* what; std::string doc; std::string want; } cases[] = {
      {"unknown signal", [] {
         // Built from Parts so that the PDU can name a signal, NOPE, that the document does not
         // define.
         Parts p;
         p.frames = frame("F", 8, pdu_instance("P"));
         p.pdus = pdu("P", 8, signal_instance("NOPE", 0), "Pdu");
         return document(p);
       }(), "PDU Pdu refers to unknown signal NOPE"},
      {"missing coding", one_signal(coding("OTHER", coded(8))), ctx + "coding C is missing or has no supported CODED-TYPE"},
      {"no coded type", one_signal(coding("C", "")), ctx + "coding C is missing or has no supported CODED-TYPE"},
      {"leading length", one_signal(coding("C", coded(8, "", "LEADING-LENGTH-INFO-TYPE"))),
       ctx + "only STANDARD-LENGTH-TYPE codings are supported"},
      {"no bit length", one_signal(coding("C", coded(std::nullopt))), ctx + "the coding has no BIT-LENGTH"},
      {"a 12-bit float", one_signal(coding("C", coded(12, "ENCODING='IEEE-FLOATING-TYPE'"))),
       ctx + "a float is 32 or 64 bits, not 12"},
      {"BCD", one_signal(coding("C", coded(8, "ENCODING='BCD'"))), ctx + "unsupported encoding Bcd"},
      {"UTF-8", one_signal(coding("C", coded(8, "ENCODING='UTF-8'"))), ctx + "unsupported encoding Utf8"},
      {"WINDOWS-1252", one_signal(coding("C", coded(8, "ENCODING='WINDOWS-1252'"))), ctx + "unsupported encoding Windows1252"},
      {"no bit position", [] {
         // Built from Parts so that the signal instance carries no BIT-POSITION.
         Parts p;
         p.frames = frame("F", 8, pdu_instance("P"));
         p.pdus = pdu("P", 8, signal_instance("S", std::nullopt), "Pdu");
         p.signals = signal("S", "C", "Sig");
         p.codings = coding("C", coded(8));
         return document(p);
       }(), ctx + "the signal instance has no BIT-POSITION"},
      {"a float at bit 4 of 4 bytes", one_signal(coding("C", coded(32, "ENCODING='IEEE-FLOATING-TYPE'")), 4, 4),
       ctx + "32 bits from bit 4 do not fit in 4 bytes"},
      {"65 bits", one_signal(coding("C", coded(65)), 0, 64), ctx + "65 bits from bit 0 do not fit in 64 bytes"},
      {"0 bits", one_signal(coding("C", coded(0))), ctx + "0 bits from bit 0 do not fit in 8 bytes"},
      {"big-endian past the end", one_signal(coding("C", coded(16)), 7, 1, true), ctx + "16 bits from bit 7 do not fit in 1 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l(c.doc);
    ASSERT_TRUE(l.network) << l.error->to_string();
    auto m = l.message("F");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), "FIBEX error: " + c.want);
  }
}

// Values go through the frame as the coded type and the scaling say.
TEST(FibexSignals, EncodeAndDecodeThroughTheFrame) {
  namespace db = morvek_core::dbc;
  // LINEAR {-10, 0.5} stores (90 + 10) / 0.5 = 200 in byte 1, at bit 8. Sign-magnitude -5 in 8
  // bits is the sign bit 0x80 plus 5, 0x85. The float 1.5 is 0x3FC00000, written low byte first. A
  // text over the range 2..5 encodes as the range's lower value 2. The big-endian row puts 0x12
  // before 0x34, in bytes 1 and 2.
  const struct {
    const char* what;
    std::string coding;
    unsigned bit;
    bool high_low;
    db::Value in;
    std::vector<std::uint8_t> bytes;
    db::Value out;
  } cases[] = {
      {"scaled little-endian", coding("C", coded(16), compu_method("LINEAR", rational_scale({"-10", "0.5"}, {}))), 8,
       false, db::Value::real(90.0), {0, 200, 0, 0}, db::Value::real(90.0)},
      {"big-endian", coding("C", coded(16)), 15, true, db::Value::integer(0x1234), {0, 0x12, 0x34, 0},
       db::Value::integer(0x1234)},
      {"sign-magnitude", coding("C", coded(8, "ENCODING='SM'")), 0, false, db::Value::integer(-5), {0x85, 0, 0, 0},
       db::Value::integer(-5)},
      {"value table", coding("C", coded(8), compu_method("TEXTTABLE", text_scale("2", "2", "Two"))), 16, false,
       db::Value::text("Two"), {0, 0, 2, 0}, db::Value::text("Two")},
      {"texts over ranges", coding("C", coded(8), compu_method("TEXTTABLE", text_scale("2", "5", "Mid"))), 0, false,
       db::Value::text("Mid"), {2, 0, 0, 0}, db::Value::text("Mid")},
      {"float", coding("C", coded(32, "ENCODING='IEEE-FLOATING-TYPE'")), 0, false, db::Value::real(1.5),
       {0, 0, 0xC0, 0x3F}, db::Value::real(1.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l(one_signal(c.coding, c.bit, 4, c.high_low));
    ASSERT_TRUE(l.network) << l.error->to_string();
    auto m = l.message("F");
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    m->prepare();
    const db::NamedValue fields[] = {{"Sig", c.in}};
    auto bytes = m->encode(fields, {});
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, c.bytes);
    auto values = m->decode(*bytes, {});
    ASSERT_TRUE(values.ok());
    // The decoded value must equal the expected Value in kind as well, so a text stays a text and
    // a scaled value stays real.
    EXPECT_EQ(values->at(0).second, c.out);
  }
}
