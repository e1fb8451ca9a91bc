// SOME/IP payload serialization: byte tables for every datatype kind with round
// trips, the decoded value forms, and every error text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "someip/payload.hpp"
#include "someip_fixtures.hpp"

namespace {

using namespace morvek_test;
using morvek_core::someip::payload::Path;
using morvek_core::someip::payload::Reader;
using morvek_core::someip::payload::Serializer;
using morvek_core::value::Array;
using morvek_core::value::List;
using morvek_core::value::Map;
using morvek_core::value::Value;
using B = sm::BaseDataKind;
using C = sm::CodedCategory;

// Shorthand so that table entries read I(3) instead of Value(std::int64_t{3}).
Value I(std::int64_t v) { return Value(v); }

// Sets three serialization sizes in bits: the length field, the union type field and the array
// length field. An empty optional leaves the serializer's default, which the byte tables below
// show as a 4-byte field.
sm::SerialAttributes attrs_with(std::optional<std::uint32_t> length, std::optional<std::uint32_t> type = std::nullopt,
                                std::optional<std::uint32_t> array = std::nullopt) {
  sm::SerialAttributes a;
  a.length_field_size = length;
  a.type_field_size = type;
  a.array_length_field_size = array;
  return a;
}

// Builds a usage that overrides the coded bit length. 16 widens a UInt8 to two bytes; 12 and 72
// are refused as unsupported.
sm::ParamUsage bits(std::uint32_t n) {
  sm::ParamUsage u;
  u.bit_length = n;
  return u;
}

// Every datatype kind the serializer knows, and a few it refuses.
const sm::ServiceModel& zoo() {
  // Built once on the first call and shared by every encode and decode helper. C++ makes the
  // initialization of a function-local static happen exactly once.
  static const sm::ServiceModel model = [] {
    ModelBuilder b;
    // Fixed8 has 64 bits, so its strings take exactly 8 bytes, padded with zeros. Point lists y at
    // position 1 before x at position 0, so it encodes x first. Unnamed's member is reached by its
    // position "2". Tree holds itself through a dynamic array, which the nesting test uses.
    b.coded("Ascii0", B::AAsciiString, std::nullopt, C::LeadingLengthInfoType, std::nullopt, sm::Termination::Zero)
        .coded("Ascii", B::AAsciiString, std::nullopt, C::LeadingLengthInfoType)
        .coded("Utf16", B::AUnicode2String, std::nullopt, C::LeadingLengthInfoType, sm::CodedEncoding::Utf16)
        .coded("Latin2", B::AUnicode2String, std::nullopt, C::LeadingLengthInfoType, sm::CodedEncoding::Iso8859_2)
        .coded("PduString", B::AUnicode2String, std::nullopt, C::EndOfPdu)
        .coded("Fixed8", B::AAsciiString, 64)
        .coded("FixedNone", B::AAsciiString, std::nullopt)
        .coded("Other24", B::Other, 24)
        .coded("OtherNone", B::Other, std::nullopt)
        .coded("Bytes", B::AByteField, std::nullopt)
        .coded("Half", B::AFloat32, 16)
        .coded("Single", B::AFloat32, 32)
        .complex("Point", sm::ComplexClass::Structure, {param("y", "UInt16", 1), param("x", "UInt16", 0)})
        .complex("Unnamed", sm::ComplexClass::Structure, {param("", "UInt8", 2)})
        .complex("Choice", sm::ComplexClass::Union, {param("a", "UInt8", 0), param("b", "UInt32", 1)})
        .complex("Alias", sm::ComplexClass::Typedef, {param("", "UInt16")})
        .complex("Pair", sm::ComplexClass::Typedef, {param("a", "UInt8"), param("b", "UInt8")})
        .complex("Empty", sm::ComplexClass::Structure, {})
        .complex("Tree", sm::ComplexClass::Structure, {with_dims(param("kids", "Tree"), {dynamic_dim()})})
        .enumeration("Color", "UInt8", {{0, "RED"}, {1, "GREEN"}, {2, std::nullopt}});
    // Codings that lack what a wire form needs.
    sm::CodingDef no_type;
    // NoType has no coded type at all, and NoBase has a coded type without a base data type. Both
    // are inserted directly because the builder calls always give these parts.
    no_type.id = "NoType";
    b.model.codings.insert_or_assign("NoType", no_type);
    sm::CodingDef no_base;
    no_base.id = "NoBase";
    no_base.coded_type = sm::CodedTypeDef{};
    b.model.codings.insert_or_assign("NoBase", no_base);
    for (const char* id : {"NoType", "NoBase"}) {
      sm::DatatypeDef dt;
      dt.id = id;
      dt.coding_ref = id;
      b.model.datatypes.insert_or_assign(id, dt);
    }
    // Lost refers to the coding Gone, which is never defined.
    sm::DatatypeDef lost;
    lost.id = "Lost";
    lost.coding_ref = "Gone";
    b.model.datatypes.insert_or_assign("Lost", lost);
    // link() runs after every definition, the direct insertions included, as
    // UnionMemberNumberMustFitItsTypeField also does before building a Serializer.
    b.model.link();
    return std::move(b.model);
  }();
  return model;
}

// Each call makes a new Serializer over zoo(). The root path "x" begins every error path (x.y,
// x[1]), and MORVEK_TRY returns the first error.
morvek_core::Result<std::vector<std::uint8_t>> encode(const sm::ServiceParam& p, const Value& v, bool choices = true) {
  Serializer s(zoo(), choices);
  std::vector<std::uint8_t> out;
  MORVEK_TRY(s.encode_param(p, nullptr, std::nullopt, v, Path("x"), out));
  return out;
}

// Reads from the start of bytes; whether bytes are left over at the end is not checked here.
morvek_core::Result<Value> decode(const sm::ServiceParam& p, const std::vector<std::uint8_t>& bytes, bool choices = true) {
  Serializer s(zoo(), choices);
  Reader r(bytes);
  return s.decode_param(p, nullptr, std::nullopt, r, Path("x"));
}

// One row of the round-trip table.
struct ByteCase {
  const char* what;
  sm::ServiceParam param;
  Value value;
  const char* bytes;
  Value decoded;  // null: the value itself
};

// Each case is encoded and compared as hex, then decoded and compared to value or decoded, then
// re-encoded. The bytes must come out the same, so every decoded form must also be valid encoder
// input.
TEST(SomeipPayload, BytesForEveryKindAndRoundTrips) {
  Map point{{"x", I(1)}, {"y", I(2)}};
  // Worked rows follow. In the little-endian u16 array, the length 00 00 00 06 stays big-endian (3
  // elements × 2 bytes) while each element is little-endian. In the utf-8 row, 6 is the 3-byte
  // mark plus "ab" plus a 0 terminator. The union row is length 4, type 2 (the second member,
  // counting from 1), then the 32-bit value. The u64 array beyond the signed range decodes back to
  // a List, not an int64 Array.
  const std::vector<ByteCase> cases = {
      {"u16 big-endian", param("x", "UInt16"), I(0x1234), "12 34", {}},
      {"u16 little-endian", with_usage(param("x", "UInt16"), little_endian()), I(0x1234), "34 12", {}},
      {"u16 array keeps a big-endian length", with_usage(with_dims(param("x", "UInt16"), {dynamic_dim()}), little_endian()),
       List{I(1), I(2), I(3)}, "00 00 00 06 01 00 02 00 03 00", Array(std::vector<std::uint16_t>{1, 2, 3})},
      {"i8 -1", param("x", "Int8"), I(-1), "FF", {}},
      {"float 3.0 into u8", param("x", "UInt8"), Value(3.0), "03", I(3)},
      {"u8 widened by usage", with_usage(param("x", "UInt8"), bits(16)), I(0x0102), "01 02", {}},
      {"other of 24 bits", param("x", "Other24"), I(0x010203), "01 02 03", {}},
      {"u64 max", param("x", "UInt64"), Value(UINT64_MAX), "FF FF FF FF FF FF FF FF", {}},
      {"i64 min", param("x", "Int64"), Value(INT64_MIN), "80 00 00 00 00 00 00 00", {}},
      {"float32", param("x", "Float"), Value(1.5), "3F C0 00 00", {}},
      {"float32 with bit length 32", param("x", "Single"), I(2), "40 00 00 00", Value(2.0)},
      {"float64 little-endian", with_usage(param("x", "Double"), little_endian()), Value(1.5),
       "00 00 00 00 00 00 F8 3F", {}},
      {"boolean", param("x", "Boolean"), Value(true), "01", I(1)},
      {"utf-8 string", param("x", "String"), Value("ab"), "00 00 00 06 EF BB BF 61 62 00", {}},
      {"utf-16 string", param("x", "Utf16"), Value("ab"), "00 00 00 08 FE FF 00 61 00 62 00 00", {}},
      {"utf-16 surrogate pair", param("x", "Utf16"), Value("\xF0\x9F\x98\x80"), "00 00 00 08 FE FF D8 3D DE 00 00 00", {}},
      {"ascii with zero termination", param("x", "Ascii0"), Value("ab"), "00 00 00 03 61 62 00", {}},
      {"ascii without termination", param("x", "Ascii"), Value("ab"), "00 00 00 02 61 62", {}},
      {"latin-1 character", param("x", "Ascii"), Value("\xC3\xA9"), "00 00 00 01 E9", {}},
      {"fixed ascii", param("x", "Fixed8"), Value("abc"), "61 62 63 00 00 00 00 00", {}},
      {"string with a 16-bit length", with_usage(param("x", "String"), attrs(attrs_with(16))), Value(""),
       "00 04 EF BB BF 00", {}},
      {"structure in member order", param("x", "Point"), point, "00 01 00 02", {}},
      {"structure with a 16-bit length", with_usage(param("x", "Point"), attrs(attrs_with(16))), point,
       "00 04 00 01 00 02", {}},
      {"structure with a 0-bit length has none", with_usage(param("x", "Point"), attrs(attrs_with(0))), point,
       "00 01 00 02", {}},
      {"member named by position", param("x", "Unnamed"), Map{{"2", I(7)}}, "07", {}},
      {"union second member", param("x", "Choice"), Map{{"b", I(5)}}, "00 00 00 04 00 00 00 02 00 00 00 05", {}},
      {"union with 16-bit length and 8-bit type", with_usage(param("x", "Choice"), attrs(attrs_with(16, 8))),
       Map{{"a", I(9)}}, "00 01 01 09", {}},
      {"enumeration text", param("x", "Color"), Value("GREEN"), "01", {}},
      {"enumeration value without text", param("x", "Color"), I(2), "02", {}},
      {"enumeration value without entry", param("x", "Color"), I(7), "07", {}},
      {"typedef", param("x", "Alias"), I(0x1234), "12 34", {}},
      {"fixed array", with_dims(param("x", "UInt8"), {fixed_dim(3)}), List{I(1), I(2), I(3)}, "01 02 03",
       Array(std::vector<std::uint8_t>{1, 2, 3})},
      {"typed array in", with_dims(param("x", "Int16"), {dynamic_dim()}), Array(std::vector<std::int32_t>{-1, 2}),
       "00 00 00 04 FF FF 00 02", {}},
      {"array of 24-bit values", with_dims(param("x", "Other24"), {dynamic_dim()}), List{I(1)}, "00 00 00 03 00 00 01",
       Array(std::vector<std::uint32_t>{1})},
      {"array of a typedef", with_dims(param("x", "Alias"), {dynamic_dim()}), List{I(1)}, "00 00 00 02 00 01",
       Array(std::vector<std::uint16_t>{1})},
      {"u64 array", with_dims(param("x", "UInt64"), {dynamic_dim()}), List{I(1)}, "00 00 00 08 00 00 00 00 00 00 00 01",
       Array(std::vector<std::int64_t>{1})},
      {"u64 array beyond the signed range", with_dims(param("x", "UInt64"), {dynamic_dim()}),
       List{I(1), Value(std::uint64_t{1} << 63)},
       "00 00 00 10 00 00 00 00 00 00 00 01 80 00 00 00 00 00 00 00", {}},
      {"float array", with_dims(param("x", "Float"), {fixed_dim(2)}), List{Value(0.5), Value(-2.0)},
       "3F 00 00 00 C0 00 00 00", Array(std::vector<float>{0.5f, -2.0f})},
      {"double array", with_dims(param("x", "Double"), {dynamic_dim()}), Array(std::vector<double>{1.0}),
       "00 00 00 08 3F F0 00 00 00 00 00 00", {}},
      {"empty typed array", with_dims(param("x", "UInt8"), {dynamic_dim()}), List{}, "00 00 00 00",
       Array(std::vector<std::uint8_t>{})},
      {"array with an 8-bit length", with_usage(with_dims(param("x", "UInt8"), {dynamic_dim()}), attrs(attrs_with({}, {}, 8))),
       List{I(4)}, "01 04", Array(std::vector<std::uint8_t>{4})},
      {"array of structures", with_dims(param("x", "Point"), {dynamic_dim()}), List{point}, "00 00 00 04 00 01 00 02", {}},
      {"array of enumerations", with_dims(param("x", "Color"), {fixed_dim(2)}), List{Value("RED"), I(7)}, "00 07", {}},
      {"array of strings", with_dims(param("x", "Ascii"), {dynamic_dim()}), List{Value("a")}, "00 00 00 05 00 00 00 01 61",
       {}},
      {"two dimensions", with_dims(param("x", "UInt8"), {fixed_dim(2, 1), dynamic_dim({}, {}, 2)}),
       List{List{I(1)}, List{}}, "00 00 00 01 01 00 00 00 00",
       List{Array(std::vector<std::uint8_t>{1}), Array(std::vector<std::uint8_t>{})}},
      {"empty structure", param("x", "Empty"), Map{}, "", {}},
      {"fixed array of empty structures", with_dims(param("x", "Empty"), {fixed_dim(3)}), List{Map{}, Map{}, Map{}},
       "", {}},
      {"fixed arrays of empty structures at the bound",
       with_dims(param("x", "Empty"), {fixed_dim(5, 1), fixed_dim(818, 2)}), List(5, Value(List(818, Value(Map{})))),
       "", {}},
      {"fixed array of empty arrays", with_dims(param("x", "UInt8"), {fixed_dim(2, 1), fixed_dim(0, 2)}),
       List{List{}, List{}}, "", List{Array(std::vector<std::uint8_t>{}), Array(std::vector<std::uint8_t>{})}},
  };
  // The two-dimension row has a fixed outer array of 2 with no prefix; each inner dynamic array
  // has its own 4-byte length: 1 then [01], 0 then nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = encode(c.param, c.value);
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    EXPECT_EQ(hex_of(*bytes), c.bytes);
    // decode reads the exact bytes that encode just produced.
    auto back = decode(c.param, *bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.decoded.is_null() ? c.value : c.decoded) << morvek_core::value::to_text(*back);
    // Encoding the decoded form must give the first bytes again; this is how a typed Array is
    // shown to be valid encoder input.
    auto again = encode(c.param, *back);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(*again, *bytes);
  }
}

// These bytes are accepted by the decoder but never written by the encoder, so no re-encode is
// checked.
TEST(SomeipPayload, DecodingOnlyForms) {
  struct Case {
    const char* what;
    sm::ServiceParam param;
    const char* bytes;
    Value value;
  };
  // A FF FE mark switches UTF-16 to little-endian, and no mark means big-endian. Decoding stops at
  // the first 0000 even when the length covers more, and an odd last byte is dropped. The
  // structure's length 06 covers its 4 member bytes plus AA BB, and those two are skipped.
  const std::vector<Case> cases = {
      {"utf-16 with FF FE is little-endian", param("x", "Utf16"), "00 00 00 06 FF FE 61 00 62 00", Value("ab")},
      {"utf-16 without a mark is big-endian", param("x", "Utf16"), "00 00 00 04 00 61 00 62", Value("ab")},
      {"utf-16 ends at the first 0000", param("x", "Utf16"), "00 00 00 06 00 61 00 00 00 62", Value("a")},
      {"utf-16 odd last byte ignored", param("x", "Utf16"), "00 00 00 03 00 61 00", Value("a")},
      {"utf-8 without a mark", param("x", "String"), "00 00 00 02 61 62", Value("ab")},
      {"ascii ends at the first 0", param("x", "Ascii"), "00 00 00 03 61 00 62", Value("a")},
      {"structure length skips unread bytes", with_usage(param("x", "Point"), attrs(attrs_with(8))),
       "06 00 01 00 02 AA BB", Value(Map{{"x", I(1)}, {"y", I(2)}})},
      {"dynamic array of zero-size elements with no bytes", with_dims(param("x", "Empty"), {dynamic_dim()}), "00 00 00 00",
       Value(List{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = decode(c.param, hex(c.bytes));
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(*v, c.value) << morvek_core::value::to_text(*v);
  }
}

TEST(SomeipPayload, EnumerationsFollowDecodeChoices) {
  // With choices true an enumeration decodes to its text; with false it decodes to the number.
  EXPECT_EQ(*decode(param("x", "Color"), hex("01"), true), Value("GREEN"));
  EXPECT_EQ(*decode(param("x", "Color"), hex("01"), false), I(1));
  // Encoding takes the texts either way.
  EXPECT_EQ(hex_of(*encode(param("x", "Color"), Value("GREEN"), false)), "01");
}

// Every message starts at the root path x, and members and elements extend it as x.y and x[1]. The
// two unknown-member messages have no "encode error:" prefix, unlike the rest.
TEST(SomeipPayload, EncodeErrors) {
  struct Case {
    const char* what;
    sm::ServiceParam param;
    Value value;
    const char* error;
  };
  Map point{{"x", I(1)}, {"y", I(2)}};
  // 300 one-byte elements need 300 bytes, more than the 255 that an 8-bit length field can hold.
  std::vector<Value> many(300, I(1));
  const std::vector<Case> cases = {
      {"out of range", param("x", "UInt8"), I(256), "encode error: x: 256 is out of range 0..=255"},
      {"signed out of range", param("x", "Int8"), I(-129), "encode error: x: -129 is out of range -128..=127"},
      {"fraction", param("x", "UInt8"), Value(3.5), "encode error: x: needs an integer, not 3.5"},
      {"huge float", param("x", "UInt64"), Value(2e19), "encode error: x: needs an integer, not 2e19"},
      {"null", param("x", "UInt8"), Value(), "encode error: x: needs an integer, not null"},
      {"text for an integer", param("x", "UInt8"), Value("a"), "encode error: x: needs a number, not \"a\""},
      {"text for a float", param("x", "Float"), Value("a"), "encode error: x: needs a number, not \"a\""},
      {"bool for a float", param("x", "Float"), Value(true), "encode error: x: needs a number, not true"},
      {"unknown enumeration text", param("x", "Color"), Value("BLUE"), "encode error: x: \"BLUE\" is not one of RED, GREEN"},
      {"string given a number", param("x", "String"), I(5), "encode error: x: a string needs a str, not 5"},
      {"not latin-1", param("x", "Ascii"), Value("a\xE2\x82\xAC"), "encode error: x: '\xE2\x82\xAC' is not a Latin-1 character"},
      {"fixed string too long", param("x", "Fixed8"), Value("abcdefghi"),
       "encode error: x: \"abcdefghi\" needs 9 bytes, more than the fixed 8"},
      {"structure given a number", param("x", "Point"), I(5), "encode error: x: a structure needs a mapping, not 5"},
      {"structure with a stranger", param("x", "Point"), Value(Map{{"x", I(1)}, {"z", I(2)}}),
       "x: structure Point has no member \"z\" (members: x, y)"},
      {"structure missing a member", param("x", "Point"), Value(Map{{"x", I(1)}}), "encode error: x: missing member \"y\""},
      {"member path", param("x", "Point"), Value(Map{{"x", I(1)}, {"y", Value("a")}}),
       "encode error: x.y: needs a number, not \"a\""},
      {"empty union", param("x", "Choice"), Value(Map{}),
       "encode error: x: a union needs a mapping with exactly one member, not {}"},
      {"union with a stranger", param("x", "Choice"), Value(Map{{"c", I(1)}}),
       "x: union Choice has no member \"c\" (members: a, b)"},
      {"union member path", param("x", "Choice"), Value(Map{{"a", I(300)}}),
       "encode error: x.a: 300 is out of range 0..=255"},
      {"fixed array count", with_dims(param("x", "UInt8"), {fixed_dim(3)}), Value(List{I(1), I(2)}),
       "encode error: x: the array has 3 elements, not 2"},
      {"below the minimum", with_dims(param("x", "UInt8"), {dynamic_dim(2, 5)}), Value(List{I(1)}),
       "encode error: x: 1 elements, fewer than the minimum 2"},
      {"above the maximum", with_dims(param("x", "UInt8"), {dynamic_dim({}, 1)}), Value(List{I(1), I(2)}),
       "encode error: x: 2 elements, more than the maximum 1"},
      {"array given a number", with_dims(param("x", "UInt8"), {dynamic_dim()}), I(5),
       "encode error: x: an array needs a sequence, not 5"},
      {"element path", with_dims(param("x", "UInt8"), {dynamic_dim()}), Value(List{I(1), I(256)}),
       "encode error: x[1]: 256 is out of range 0..=255"},
      {"typed element path", with_dims(param("x", "UInt8"), {dynamic_dim()}), Array(std::vector<double>{1.0, 0.5}),
       "encode error: x[1]: needs an integer, not 0.5"},
      {"length does not fit", with_usage(with_dims(param("x", "UInt8"), {dynamic_dim()}), attrs(attrs_with({}, {}, 8))),
       Value(List(many)), "encode error: x: 300 bytes do not fit a 8-bit length field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encode(c.param, c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Each refusal has kind Unsupported, and encoding and decoding give the same text. 16 bytes of
// 0x01 are enough for any of these kinds to read something, so a decode failure here has to come
// from the refusal, not from running out of bytes.
TEST(SomeipPayload, UnsupportedAndUnknownInBothDirections) {
  struct Case {
    const char* what;
    sm::ServiceParam param;
    Value value;
    const char* error;
  };
  const std::string u = "x: unsupported SOME/IP serialization: ";
  sm::ParamUsage misaligned;
  const std::vector<Case> cases = {
      {"integer width", with_usage(param("x", "UInt8"), bits(12)), I(1), "an integer of 12 bits"},
      {"integer width above 64", with_usage(param("x", "UInt8"), bits(72)), I(1), "an integer of 72 bits"},
      {"float32 of 16 bits", param("x", "Half"), Value(1.0), "AFloat32 with bit length Some(16)"},
      {"byte field", param("x", "Bytes"), I(1), "AByteField with bit length None"},
      {"other without bits", param("x", "OtherNone"), I(1), "Other with bit length None"},
      {"string length field of 24 bits", with_usage(param("x", "String"), attrs(attrs_with(24))), Value("a"),
       "a string length field of 24 bits"},
      {"string length field of 0 bits", with_usage(param("x", "String"), attrs(attrs_with(0))), Value("a"),
       "a string length field of 0 bits"},
      {"structure length field of 24 bits", with_usage(param("x", "Point"), attrs(attrs_with(24))),
       Map{{"x", I(1)}, {"y", I(2)}}, "a structure length field of 24 bits"},
      {"union length field of 24 bits", with_usage(param("x", "Choice"), attrs(attrs_with(24))), Map{{"a", I(1)}},
       "a union length field of 24 bits"},
      {"union type field of 24 bits", with_usage(param("x", "Choice"), attrs(attrs_with({}, 24))), Map{{"a", I(1)}},
       "a union type field of 24 bits"},
      {"array length field of 24 bits",
       with_usage(with_dims(param("x", "UInt8"), {dynamic_dim()}), attrs(attrs_with({}, {}, 24))), List{},
       "a dynamic array length field of 24 bits"},
      {"bit alignment", with_dims(param("x", "UInt8"), {{1, 1, 1, 4}}), List{I(1)}, "BIT-ALIGNMENT 4"},
      {"fixed string without size", param("x", "FixedNone"), Value("a"), "a fixed-length string of None bits"},
      {"fixed string of 12 bits", with_usage(param("x", "Fixed8"), bits(12)), Value("a"),
       "a fixed-length string of Some(12) bits"},
      {"string encoding", param("x", "Latin2"), Value("a"), "string encoding Iso8859_2"},
      {"string category", param("x", "PduString"), Value("a"), "a string of category EndOfPdu"},
      {"coding without coded type", param("x", "NoType"), I(1), "coding \"NoType\" has no coded type"},
      {"coding without base type", param("x", "NoBase"), I(1), "coding \"NoBase\" has no base data type"},
      {"typedef of two members", param("x", "Pair"), I(1), "a typedef without exactly one member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = encode(c.param, c.value);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), morvek_core::error::Kind::Unsupported);
    EXPECT_EQ(e.error().to_string(), u + c.error);
    // Decoding meets the same refusal before it reads a byte.
    auto d = decode(c.param, std::vector<std::uint8_t>(16, 1));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().to_string(), u + c.error);
  }
  // Unknown references are description errors.
  auto dt = encode(param("x", "Nope"), I(1));
  ASSERT_FALSE(dt.ok());
  EXPECT_EQ(dt.error().to_string(), "FIBEX error: x: unknown datatype \"Nope\"");
  auto cd = decode(param("x", "Lost"), hex("01"));
  ASSERT_FALSE(cd.ok());
  EXPECT_EQ(cd.error().to_string(), "FIBEX error: x: unknown coding \"Gone\"");
  // An empty array still resolves its element type.
  auto empty = decode(with_dims(param("x", "Lost"), {dynamic_dim()}), hex("00 00 00 00"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "FIBEX error: x: unknown coding \"Gone\"");
}

// Decoding failures with the path of the failing part. The String length field takes 4 bytes, so
// 00 00 falls short. The length 02 limits Point to two bytes, so y finds none left. The 4096-value
// refusals have no "decode error:" prefix.
TEST(SomeipPayload, DecodeErrors) {
  struct Case {
    const char* what;
    sm::ServiceParam param;
    const char* bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"truncated integer", param("x", "UInt16"), "12", "decode error: x: truncated payload (2 bytes needed, 1 left)"},
      {"truncated length field", param("x", "String"), "00 00", "decode error: x: truncated payload (4 bytes needed, 2 left)"},
      {"string longer than the payload", param("x", "String"), "00 00 00 09 EF",
       "decode error: x: truncated payload (9 bytes needed, 1 left)"},
      {"invalid utf-8", param("x", "String"), "00 00 00 02 C3 28", "decode error: x: invalid UTF-8 string"},
      {"unpaired high surrogate", param("x", "Utf16"), "00 00 00 02 D8 00", "decode error: x: invalid UTF-16 string"},
      {"lone low surrogate", param("x", "Utf16"), "00 00 00 02 DC 00", "decode error: x: invalid UTF-16 string"},
      {"union type 0", param("x", "Choice"), "00 00 00 00 00 00 00 00",
       "decode error: x: union Choice has no member of type 0"},
      {"union type beyond the members", param("x", "Choice"), "00 00 00 00 00 00 00 03",
       "decode error: x: union Choice has no member of type 3"},
      {"member inside the length", with_usage(param("x", "Point"), attrs(attrs_with(8))), "02 00 01 00 02",
       "decode error: x.y: truncated payload (2 bytes needed, 0 left)"},
      {"typed array cut inside an element", with_dims(param("x", "UInt16"), {dynamic_dim()}), "00 00 00 03 00 01 02",
       "decode error: x[1]: truncated payload (2 bytes needed, 1 left)"},
      {"fixed typed array cut short", with_dims(param("x", "UInt16"), {fixed_dim(3)}), "00 01 00",
       "decode error: x[1]: truncated payload (2 bytes needed, 1 left)"},
      {"zero-size elements cannot fill a length", with_dims(param("x", "Empty"), {dynamic_dim()}), "00 00 00 02 AA BB",
       "decode error: x: array elements take no bytes, so 2 bytes of the array cannot be read"},
      // Elements that take no bytes: the description alone would decide how
      // many values every message makes.
      {"fixed array of 2^32-1 empty structures", with_dims(param("x", "Empty"), {fixed_dim(4294967295u)}), "",
       "x: unsupported SOME/IP serialization: more than 4096 values that take no bytes"},
      {"fixed array of 2^32-1 empty arrays",
       with_dims(param("x", "UInt8"), {fixed_dim(4294967295u, 1), fixed_dim(0, 2)}), "",
       "x: unsupported SOME/IP serialization: more than 4096 values that take no bytes"},
      {"fixed arrays whose product of empty elements is too large",
       with_dims(param("x", "Empty"), {fixed_dim(5, 1), fixed_dim(819, 2)}), "",
       "x: unsupported SOME/IP serialization: more than 4096 values that take no bytes"},
      {"empty inner arrays cannot fill a length",
       with_dims(param("x", "UInt8"), {dynamic_dim({}, {}, 1), fixed_dim(0, 2)}), "00 00 00 01 AA",
       "decode error: x: array elements take no bytes, so 1 bytes of the array cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode(c.param, hex(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// A union with 256 UInt8 members is given an 8-bit type field; member numbers count from 1, so the
// last member would need 256.
TEST(SomeipPayload, UnionMemberNumberMustFitItsTypeField) {
  ModelBuilder b;
  std::vector<sm::ServiceParam> members;
  // Positions run from 0 to 255, so member mN gets the number N + 1.
  for (int i = 0; i < 256; ++i) members.push_back(param("m" + std::to_string(i), "UInt8", i));
  b.complex("Wide", sm::ComplexClass::Union, std::move(members));
  b.model.link();
  Serializer s(b.model, true);
  sm::SerialAttributes narrow;
  narrow.type_field_size = 8;
  // Only the type field is narrowed, so the length field keeps its 4 bytes.
  const auto p = with_usage(param("x", "Wide"), attrs(narrow));
  std::vector<std::uint8_t> out;
  using morvek_core::value::Map;
  // Member 255 is number 255 and fits; member 256 would wrap to 0 in 8 bits.
  ASSERT_TRUE(s.encode_param(p, nullptr, std::nullopt, Value(Map{{"m254", Value(std::int64_t{1})}}), Path("x"), out).ok());
  // The bytes are a 4-byte length of 1, the type FF (255, for m254), then the value 01.
  EXPECT_EQ(hex_of(out), "00 00 00 01 FF 01");
  out.clear();
  auto r = s.encode_param(p, nullptr, std::nullopt, Value(Map{{"m255", Value(std::int64_t{1})}}), Path("x"), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "encode error: x: member number 256 does not fit a 8-bit type field");
}

// Datatypes that refer to themselves: values nested past the bound are refused
// cleanly both ways instead of running the stack out.
TEST(SomeipPayload, NestingIsBounded) {
  const auto tree = param("x", "Tree");
  // Builds a chain of depth trees, each holding the next in a one-element kids list; the innermost
  // tree has an empty list.
  auto nested = [](int depth) {
    Value v(Map{{"kids", Value(List{})}});
    for (int i = 1; i < depth; ++i) v = Value(Map{{"kids", Value(List{v})}});
    return v;
  };
  // The parameter counts one level, each tree's member and its array one each:
  // 31 trees take 63 levels, 32 would take 65.
  auto ok = encode(tree, nested(31));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // The 31-level bytes decode back to the same value, so decoding allows the same depth as
  // encoding.
  auto back = decode(tree, *ok);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, nested(31));

  // 32 levels are refused while encoding; find checks only the part of the message after the path.
  auto deep = encode(tree, nested(32));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().to_string().find(": unsupported SOME/IP serialization: nesting deeper than 64 levels"),
            std::string::npos)
      << deep.error().to_string();
  // The same nesting as bytes: each level is a 4-byte length around the next.
  std::vector<std::uint8_t> bytes;
  // These are 40 levels of 4-byte big-endian lengths, one per kids array holding the next tree.
  // The lengths are 156, 152 and so on down to 0, so each covers exactly the bytes after it.
  for (int i = 0; i < 40; ++i) {
    const auto len = static_cast<std::uint32_t>(4 * (39 - i));
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  }
  // 40 levels go past the 64-level bound, so decoding refuses before it reaches the innermost
  // level.
  auto d = decode(tree, bytes);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().to_string().find("nesting deeper than 64 levels"), std::string::npos) << d.error().to_string();
}

}  // namespace
