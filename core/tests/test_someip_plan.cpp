// The compiled decode plan against the serializer it stands in for: on every
// datatype kind the plan reads the same value and the same bytes, and it hands
// back exactly the payloads and descriptions the serializer refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "someip/payload.hpp"
#include "someip_fixtures.hpp"

namespace {

using namespace morvek_test;
using morvek_core::someip::payload::DecodePlan;
using morvek_core::someip::payload::Path;
using morvek_core::someip::payload::Reader;
using morvek_core::someip::payload::Serializer;
using morvek_core::value::Value;
using B = sm::BaseDataKind;
using C = sm::CodedCategory;

// Builds serial attributes from optional field sizes in bits. A nullopt leaves that field unset.
// For example, attrs_with(16, 8, 8) gives a 16-bit length field, an 8-bit type field and an 8-bit
// array length field.
sm::SerialAttributes attrs_with(std::optional<std::uint32_t> length, std::optional<std::uint32_t> type = std::nullopt,
                                std::optional<std::uint32_t> array = std::nullopt, bool pass_on = false) {
  sm::SerialAttributes a;
  a.length_field_size = length;
  a.type_field_size = type;
  a.array_length_field_size = array;
  a.pass_on_to_subelements = pass_on;
  return a;
}

// The model is built and linked only once, on first call, through the static local below. Every
// test shares it, so the serializer and the plan see the very same datatypes.
const sm::ServiceModel& model() {
  static const sm::ServiceModel m = [] {
    ModelBuilder b;
    sm::ParamUsage le = little_endian();
    // Tree recurses through a dynamic array of itself, and List recurses through its own union
    // member. Color repeats the value 1 (GREEN and LIME) and gives 2 no text. Broken and Nested
    // nest other model types, so a refusal or a framing rule must carry through members.
    b.coded("Ascii0", B::AAsciiString, std::nullopt, C::LeadingLengthInfoType, std::nullopt, sm::Termination::Zero)
        .coded("Utf16", B::AUnicode2String, std::nullopt, C::LeadingLengthInfoType, sm::CodedEncoding::Utf16)
        .coded("Latin2", B::AUnicode2String, std::nullopt, C::LeadingLengthInfoType, sm::CodedEncoding::Iso8859_2)
        .coded("Fixed4", B::AAsciiString, 32)
        .coded("Other24", B::Other, 24)
        .coded("Bytes", B::AByteField, std::nullopt)
        .complex("Point", sm::ComplexClass::Structure, {param("x", "Int16", 0), param("y", "UInt16", 1)})
        .complex("Choice", sm::ComplexClass::Union, {param("a", "UInt8", 0), param("b", "String", 1)})
        .complex("Alias", sm::ComplexClass::Typedef, {param("", "UInt16")})
        .complex("AliasOfAlias", sm::ComplexClass::Typedef, {param("", "Alias")})
        .complex("LittleAlias", sm::ComplexClass::Typedef, {with_usage(param("", "UInt32"), le)})
        .complex("Pair", sm::ComplexClass::Typedef, {param("a", "UInt8"), param("b", "UInt8")})
        .complex("Empty", sm::ComplexClass::Structure, {})
        .complex("Tree", sm::ComplexClass::Structure, {with_dims(param("kids", "Tree"), {dynamic_dim()})})
        .complex("List", sm::ComplexClass::Union, {param("end", "UInt8", 0), param("next", "List", 1)})
        .complex("Broken", sm::ComplexClass::Union, {param("ok", "UInt8", 0), param("bad", "Bytes", 1)})
        .complex("Nested", sm::ComplexClass::Structure,
                 {param("name", "String", 0), param("at", "Point", 1),
                  with_dims(param("tags", "Ascii0", 2), {dynamic_dim()}), param("pick", "Choice", 3)})
        .enumeration("Color", "UInt8", {{0, "RED"}, {1, "GREEN"}, {2, std::nullopt}, {1, "LIME"}})
        .enumeration("Wide", "Int64", {{-1, "MINUS"}});
    // Linking runs here, before the model leaves the builder and before any serializer or plan is
    // given it.
    b.model.link();
    return std::move(b.model);
  }();
  return m;
}

// One row of the comparison table: a label for the trace, the parameter to decode, and the payload
// as hex text for hex().
struct Case {
  const char* what;
  sm::ServiceParam param;
  const char* bytes;
  bool decodes;  // whether the serializer (and so the plan) reads it
};

// Each case is decoded twice from its own reader, once by the serializer and once by the compiled
// plan. Where the serializer reads it, the two results must match in value and in bytes consumed.
// Where the serializer refuses it, the plan must refuse too and must leave its reader untouched.
TEST(SomeipPlan, ReadsWhatTheSerializerReads) {
  sm::ParamUsage le = little_endian();
  // Shrinks the framing fields. In "structure with a length", 00 06 frames six bytes, and the
  // point takes only four of them (00 01 00 02). AA BB must still be skipped, so both readers end
  // at byte 8.
  sm::ParamUsage framed = attrs(attrs_with(16, 8, 8));
  // The same 8-bit fields, now set to pass on. In "attributes passed on", Nested's members use
  // 8-bit fields too. 0F frames 15 bytes: the name 01 61, the point 04 plus four bytes, the tags
  // 04 01 41 01 42, and the choice 01 01 07.
  sm::ParamUsage passed = attrs(attrs_with(8, 8, 8, true));
  // A 12-bit width on UInt8. The serializer refuses it, so the plan must hand it back too.
  sm::ParamUsage twelve;
  twelve.bit_length = 12;
  // The 64-bit cases with the top bit set check that the value is taken unsigned or signed as its
  // type says. The zero-size cases check element counts against payloads that hold no bytes for
  // them.
  const std::vector<Case> cases = {
      {"u16", param("x", "UInt16"), "12 34", true},
      {"u16 little-endian", with_usage(param("x", "UInt16"), le), "12 34", true},
      {"i8", param("x", "Int8"), "FF", true},
      {"u64 beyond the signed range", param("x", "UInt64"), "80 00 00 00 00 00 00 01", true},
      {"i64 min", param("x", "Int64"), "80 00 00 00 00 00 00 00", true},
      {"24-bit integer", param("x", "Other24"), "01 02 03", true},
      {"float32", param("x", "Float"), "3F C0 00 00", true},
      {"float64 little-endian", with_usage(param("x", "Double"), le), "00 00 00 00 00 00 F8 3F", true},
      {"truncated integer", param("x", "UInt32"), "00 01", false},
      {"utf-8 string with a mark", param("x", "String"), "00 00 00 06 EF BB BF 61 62 00", true},
      {"utf-8 string, bytes after the 0", param("x", "String"), "00 00 00 04 61 00 62 63", true},
      {"invalid utf-8", param("x", "String"), "00 00 00 02 C3 28", false},
      {"utf-8 beyond ASCII", param("x", "String"), "00 00 00 03 C3 A9 00", true},
      {"utf-8 past eight bytes", param("x", "String"), "00 00 00 0C 61 62 63 64 65 66 67 68 69 C3 A9 00", true},
      {"utf-8 ends at a 0 past eight bytes", param("x", "String"), "00 00 00 0C 61 62 63 64 65 66 67 68 69 00 C3 28", true},
      {"utf-8 invalid past eight bytes", param("x", "String"), "00 00 00 0B 61 62 63 64 65 66 67 68 69 C3 28", false},
      {"utf-8 with a mark only", param("x", "String"), "00 00 00 03 EF BB BF", true},
      {"string beyond the payload", param("x", "String"), "00 00 00 09 61", false},
      {"string with a 16-bit length", with_usage(param("x", "String"), framed), "00 01 61", true},
      {"utf-16 little-endian", param("x", "Utf16"), "00 00 00 06 FF FE 61 00 62 00", true},
      {"utf-16 surrogate pair", param("x", "Utf16"), "00 00 00 06 FE FF D8 3D DE 00", true},
      {"utf-16 lone surrogate", param("x", "Utf16"), "00 00 00 02 DC 00", false},
      {"latin-1", param("x", "Ascii0"), "00 00 00 03 E9 00 41", true},
      {"fixed string", param("x", "Fixed4"), "61 62 00 00", true},
      {"fixed string cut short", param("x", "Fixed4"), "61 62", false},
      {"string encoding the serializer refuses", param("x", "Latin2"), "00 00 00 00", false},
      {"enumeration text", param("x", "Color"), "01", true},
      {"enumeration value without text", param("x", "Color"), "02", true},
      {"enumeration value without entry", param("x", "Color"), "07", true},
      {"signed enumeration", param("x", "Wide"), "FF FF FF FF FF FF FF FF", true},
      {"structure", param("x", "Point"), "FF FE 00 02", true},
      {"structure with a length", with_usage(param("x", "Point"), framed), "00 06 00 01 00 02 AA BB", true},
      {"member beyond the length", with_usage(param("x", "Point"), framed), "00 02 00 01 00 02", false},
      {"union", param("x", "Choice"), "00 00 00 01 00 00 00 01 05", true},
      {"union with narrow fields", with_usage(param("x", "Choice"), framed), "00 05 02 00 00 00 01 61", true},
      {"union type 0", param("x", "Choice"), "00 00 00 00 00 00 00 00", false},
      {"union type beyond its members", param("x", "Choice"), "00 00 00 00 00 00 00 03", false},
      {"union member the serializer refuses, not taken", param("x", "Broken"), "00 00 00 01 00 00 00 01 05", true},
      {"union member the serializer refuses, taken", param("x", "Broken"), "00 00 00 01 00 00 00 02 05", false},
      {"typedef", param("x", "Alias"), "12 34", true},
      {"typedef of two members", param("x", "Pair"), "12 34", false},
      {"typed array", with_dims(param("x", "UInt16"), {dynamic_dim()}), "00 00 00 04 00 01 00 02", true},
      {"typed array little-endian", with_usage(with_dims(param("x", "Int16"), {dynamic_dim()}), le),
       "00 00 00 04 FF FF 02 00", true},
      {"typed array of u64 beyond the signed range", with_dims(param("x", "UInt64"), {dynamic_dim()}),
       "00 00 00 10 00 00 00 00 00 00 00 01 80 00 00 00 00 00 00 00", true},
      {"typed array of 24-bit values", with_dims(param("x", "Other24"), {fixed_dim(2)}), "00 00 01 FF FF FF", true},
      {"typed array through typedefs", with_dims(param("x", "AliasOfAlias"), {dynamic_dim()}), "00 00 00 02 00 07",
       true},
      {"typed array through a little-endian typedef", with_dims(param("x", "LittleAlias"), {fixed_dim(1)}),
       "01 00 00 00", true},
      {"typed array cut inside an element", with_dims(param("x", "UInt16"), {dynamic_dim()}), "00 00 00 03 00 01 02",
       false},
      {"fixed typed array cut short", with_dims(param("x", "Float"), {fixed_dim(2)}), "3F 00 00 00", false},
      {"array of strings", with_dims(param("x", "String"), {dynamic_dim()}), "00 00 00 0A 00 00 00 01 61 00 00 00 01 62",
       true},
      {"array of enumerations", with_dims(param("x", "Color"), {fixed_dim(2)}), "00 01", true},
      {"array with an 8-bit length", with_usage(with_dims(param("x", "UInt8"), {dynamic_dim()}), framed), "02 01 02",
       true},
      {"two dimensions", with_dims(param("x", "UInt8"), {fixed_dim(2, 1), dynamic_dim({}, {}, 2)}),
       "00 00 00 01 01 00 00 00 00", true},
      {"empty array of a refused element", with_dims(param("x", "Bytes"), {dynamic_dim()}), "00 00 00 00", false},
      {"empty outer array of a refused inner one",
       with_dims(param("x", "UInt8"), {dynamic_dim(), {2, 1, 1, 4}}), "00 00 00 00", true},
      {"bit alignment", with_dims(param("x", "UInt8"), {{1, 1, 1, 4}}), "01", false},
      {"zero-size elements", with_dims(param("x", "Empty"), {dynamic_dim()}), "00 00 00 02 AA BB", false},
      {"no zero-size elements", with_dims(param("x", "Empty"), {dynamic_dim()}), "00 00 00 00", true},
      {"fixed array of empty structures", with_dims(param("x", "Empty"), {fixed_dim(3)}), "", true},
      {"fixed array of one empty structure", with_dims(param("x", "Empty"), {fixed_dim(1)}), "", true},
      {"fixed array of too many empty structures", with_dims(param("x", "Empty"), {fixed_dim(4294967295u)}), "", false},
      {"integer width refused", with_usage(param("x", "UInt8"), twelve), "01 02", false},
      {"unknown datatype", param("x", "Nope"), "01", false},
      {"attributes passed on", with_usage(param("x", "Nested"), passed),
       "0F 01 61 04 00 01 00 02 04 01 41 01 42 01 01 07", true},
      {"nested", param("x", "Nested"),
       "00 00 00 02 61 00 00 01 00 02 00 00 00 0A 00 00 00 01 41 00 00 00 01 42 00 00 00 01 00 00 00 01 09", true},
      {"tree", param("x", "Tree"), "00 00 00 08 00 00 00 00 00 00 00 00", true},
  };
  // Both decoders are built from the same model with the same flag, so any difference comes from
  // the decode path alone.
  const Serializer ser(model(), true);
  DecodePlan plan(model(), true);
  for (const auto& c : cases) {
    // Names the failing case in every assertion message below.
    SCOPED_TRACE(c.what);
    const auto bytes = hex(c.bytes);
    Reader by_ser(bytes);
    Value expected;
    // The serializer's answer is the reference. Its status is checked against the table first, so
    // a wrong decodes flag fails here and not at the plan.
    const auto st = ser.decode_param_into(c.param, nullptr, std::nullopt, by_ser, Path("x"), expected);
    ASSERT_EQ(st.ok(), c.decodes) << (st.ok() ? std::string("decodes") : st.error().to_string());
    // Compile may yield null for a parameter the plan does not take. The short-circuit below then
    // counts that as a refusal, without dereferencing.
    const DecodePlan::Node* node = plan.compile(c.param);
    Reader by_plan(bytes);
    Value got;
    const bool read = node && DecodePlan::decode(*node, by_plan, got);
    ASSERT_EQ(read, c.decodes);
    if (!read) {
      // A refused payload must leave the plan's reader at 0, so the whole payload is handed back
      // for the serializer to read and name.
      EXPECT_EQ(by_plan.position(), 0u);
      continue;
    }
    EXPECT_EQ(got, expected) << morvek_core::value::to_text(got) << " vs " << morvek_core::value::to_text(expected);
    // Equal consumption matters where bytes follow the value. For example, "utf-8 string, bytes
    // after the 0" frames four bytes, 61 00 62 63, so both readers must stop at 8, not after the
    // 0.
    EXPECT_EQ(by_plan.position(), by_ser.position());
  }
}

// The plan is built with the flag false. Color's 01 then reads as the integer 1, not as either of
// its texts GREEN or LIME.
TEST(SomeipPlan, EnumerationTextsFollowDecodeChoices) {
  DecodePlan plan(model(), false);
  const auto p = param("x", "Color");
  const auto bytes = hex("01");
  Reader r(bytes);
  Value v;
  // The plan compiles Color to a node, so the result is dereferenced directly.
  ASSERT_TRUE(DecodePlan::decode(*plan.compile(p), r, v));
  EXPECT_EQ(v, Value(std::int64_t{1}));
}

// Recursive datatypes: the plan is a graph, compiled once, and a payload nested
// past the bound is handed back instead of read, so the serializer names it.
TEST(SomeipPlan, NestingPastTheBoundIsHandedBack) {
  // List is a union whose member 1 ends the chain with a byte and whose member 2 holds another
  // List.
  const auto list = param("x", "List");
  // Wraps the final link in links - 1 outer links. For two links, the 9-byte inner link gets the
  // prefix 00 00 00 09 00 00 00 02, which makes 17 bytes.
  auto chain = [](int links) {
    // Each link: a 4-byte length, the type 2 (next) and the rest; the last: type 1 and a byte.
    std::vector<std::uint8_t> out = {0, 0, 0, 1, 0, 0, 0, 1, 9};
    for (int i = 1; i < links; ++i) {
      // Each outer length covers everything inside it, including the inner link's own length and
      // type fields.
      const auto len = static_cast<std::uint32_t>(out.size());
      // The length is written big-endian, high byte first, then the 4-byte type 2 that selects
      // next.
      std::vector<std::uint8_t> outer = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                         static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0, 0, 0, 2};
      outer.insert(outer.end(), out.begin(), out.end());
      out = std::move(outer);
    }
    return out;
  };
  const Serializer ser(model(), true);
  DecodePlan plan(model(), true);
  const DecodePlan::Node* node = plan.compile(list);
  ASSERT_NE(node, nullptr);
  // A second compile of the same parameter gives back the same node. The recursive type is
  // compiled once into a graph, not unrolled per level.
  EXPECT_EQ(plan.compile(list), node);
  // The parameter is a level and each link's member one more: 63 links take 64.
  for (int links : {1, 62, 63, 64, 200}) {
    // 62 and 63 sit just inside the bound, while 64 and 200 lie past it.
    SCOPED_TRACE(links);
    const auto bytes = chain(links);
    Reader by_ser(bytes);
    Value expected;
    const bool ok = ser.decode_param_into(list, nullptr, std::nullopt, by_ser, Path("x"), expected).ok();
    // The serializer reads at most 63 links, and this fixes the expected outcome for the plan.
    EXPECT_EQ(ok, links <= 63);
    Reader by_plan(bytes);
    Value got;
    // The plan must stop at the same depth. A deeper chain comes back refused rather than read,
    // leaving the serializer to report it.
    ASSERT_EQ(DecodePlan::decode(*node, by_plan, got), ok);
    if (ok) {
      // Within the bound, the plan and the serializer must build the same nested value.
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
