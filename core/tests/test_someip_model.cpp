// SOME/IP service descriptions: the FIBEX XML and JSON readers, which form a file
// is read as, and what is left out.
#include <gtest/gtest.h>

#include <string>

#include "someip/json_reader.hpp"
#include "someip/load.hpp"
#include "someip/payload.hpp"
#include "someip/xml_reader.hpp"
#include "someip_fixtures.hpp"
#include "tmp_files.hpp"

namespace {

using namespace morvek_test;

// Views the string's characters as bytes without copying them, so the span is valid only while s
// lives; each caller here passes a string that outlives the read call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Puts the given ELEMENTS content into a small FIBEX document and reads it. The document has one
// project and two codings: c_u16, a 16-bit unsigned standard-length type, and c_text, a
// zero-terminated UTF-16 string with a leading length. Any extra codings a test passes in come
// after those two, inside the same CODINGS element.
morvek_core::Result<sm::ServiceModel> xml(const std::string& elements, const std::string& codings = "") {
  const std::string doc =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<fx:FIBEX xmlns:fx="http://www.asam.net/xml/fbx" xmlns:ho="http://www.asam.net/xml"
          xmlns:service="http://www.asam.net/xml/fbx/services" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <fx:PROJECT ID="project"><ho:SHORT-NAME>P</ho:SHORT-NAME></fx:PROJECT>
  <fx:ELEMENTS>)" + elements + R"(</fx:ELEMENTS>
  <fx:PROCESSING-INFORMATION><fx:CODINGS>
    <fx:CODING ID="c_u16"><ho:SHORT-NAME>u16</ho:SHORT-NAME>
      <ho:CODED-TYPE ho:BASE-DATA-TYPE="A_UINT16" CATEGORY="STANDARD-LENGTH-TYPE" ENCODING="UNSIGNED"><ho:BIT-LENGTH>16</ho:BIT-LENGTH></ho:CODED-TYPE>
    </fx:CODING>
    <fx:CODING ID="c_text">
      <ho:CODED-TYPE ho:BASE-DATA-TYPE="A_UNICODE2STRING" CATEGORY="LEADING-LENGTH-INFO-TYPE" ENCODING="UTF-16" TERMINATION="ZERO"/>
    </fx:CODING>)" + codings +
      R"(</fx:CODINGS></fx:PROCESSING-INFORMATION>
</fx:FIBEX>)";
  // doc is local, so read_xml sees its bytes only for the length of this call; the model it
  // returns is a separate value.
  return sm::read_xml(bytes_of(doc));
}

// These four datatypes are shared by the reading test. t_u16 and t_text use the built-in codings.
// t_pair is a structure whose members are listed out of POSITION order, plus m_lost, which has no
// datatype reference. t_mode is an enumeration with a negative value and an entry without a
// SYNONYM. The test expects a before b, and m_lost left out.
const std::string kTypes = R"(
  <fx:DATATYPES>
    <fx:DATATYPE ID="t_u16" xsi:type="fx:COMMON-DATATYPE-TYPE"><ho:SHORT-NAME>U16</ho:SHORT-NAME><fx:CODING-REF ID-REF="c_u16"/></fx:DATATYPE>
    <fx:DATATYPE ID="t_text" xsi:type="fx:COMMON-DATATYPE-TYPE"><fx:CODING-REF ID-REF="c_text"/></fx:DATATYPE>
    <fx:DATATYPE ID="t_pair" xsi:type="fx:COMPLEX-DATATYPE-TYPE">
      <fx:COMPLEX-DATATYPE-CLASS>STRUCTURE</fx:COMPLEX-DATATYPE-CLASS>
      <fx:MEMBERS>
        <fx:MEMBER ID="m_b"><ho:SHORT-NAME>b</ho:SHORT-NAME><fx:DATATYPE-REF ID-REF="t_u16"/><fx:POSITION>1</fx:POSITION>
          <fx:UTILIZATION><fx:IS-HIGH-LOW-BYTE-ORDER>false</fx:IS-HIGH-LOW-BYTE-ORDER></fx:UTILIZATION></fx:MEMBER>
        <fx:MEMBER ID="m_a"><ho:SHORT-NAME>a</ho:SHORT-NAME><fx:DATATYPE-REF ID-REF="t_u16"/><fx:POSITION>0</fx:POSITION></fx:MEMBER>
        <fx:MEMBER ID="m_lost"><ho:SHORT-NAME>lost</ho:SHORT-NAME></fx:MEMBER>
      </fx:MEMBERS>
    </fx:DATATYPE>
    <fx:DATATYPE ID="t_mode" xsi:type="fx:ENUM-DATATYPE-TYPE"><fx:CODING-REF ID-REF="c_u16"/>
      <fx:ENUMERATION-ELEMENTS>
        <fx:ENUM-ELEMENT><fx:VALUE>-3</fx:VALUE><fx:SYNONYM>NEG</fx:SYNONYM></fx:ENUM-ELEMENT>
        <fx:ENUM-ELEMENT><fx:VALUE>4</fx:VALUE></fx:ENUM-ELEMENT>
      </fx:ENUMERATION-ELEMENTS>
    </fx:DATATYPE>
  </fx:DATATYPES>)";

// Builds one SERVICE-INTERFACE element from an ID, a short name, a service identifier and a major
// version. The minor version is always 7, which the reading test checks. body goes in unchanged
// after API-VERSION, so it carries the METHODS, EVENTS and FIELDS sections.
std::string iface(const std::string& id, const std::string& name, int sid, int major, const std::string& body) {
  return R"(<fx:SERVICE-INTERFACE ID=")" + id + R"("><ho:SHORT-NAME>)" + name + R"(</ho:SHORT-NAME>
      <fx:SERVICE-IDENTIFIER>)" + std::to_string(sid) + R"(</fx:SERVICE-IDENTIFIER>
      <fx:API-VERSION><fx:MAJOR>)" + std::to_string(major) + R"(</fx:MAJOR><fx:MINOR>7</fx:MINOR></fx:API-VERSION>)" +
         body + "</fx:SERVICE-INTERFACE>";
}

// One document covers methods, events, fields, datatypes and codings. The test then serializes a
// request through the model it read, so a detail the reader loses shows up either in the model
// checks or in the bytes.
TEST(SomeipXml, ReadsServicesParametersAndDatatypes) {
  // play lists five parameters out of order. c is at 2. a is at 0, as an array of exactly 2. b is
  // at 1, with a 16-bit length field. The last two have no datatype reference or a non-numeric
  // DIMENSION, and are expected to be left out. The field has getter 2 and notifier 4 but no
  // setter, so identifier 3 must stay absent.
  const std::string methods = R"(
    <service:METHODS>
      <service:METHOD ID="m_play"><ho:SHORT-NAME>play</ho:SHORT-NAME><service:METHOD-IDENTIFIER>1</service:METHOD-IDENTIFIER>
        <service:INPUT-PARAMETERS>
          <service:INPUT-PARAMETER ID="p2"><ho:SHORT-NAME>c</ho:SHORT-NAME><fx:DATATYPE-REF ID-REF="t_u16"/><fx:POSITION>2</fx:POSITION></service:INPUT-PARAMETER>
          <service:INPUT-PARAMETER ID="p0"><ho:SHORT-NAME>a</ho:SHORT-NAME><fx:DATATYPE-REF ID-REF="t_u16"/><fx:POSITION>0</fx:POSITION>
            <fx:ARRAY-DECLARATION><fx:ARRAY-DIMENSION><fx:DIMENSION>1</fx:DIMENSION><fx:MINIMUM-SIZE>2</fx:MINIMUM-SIZE><fx:MAXIMUM-SIZE>2</fx:MAXIMUM-SIZE></fx:ARRAY-DIMENSION></fx:ARRAY-DECLARATION>
          </service:INPUT-PARAMETER>
          <service:INPUT-PARAMETER ID="p1"><ho:SHORT-NAME>b</ho:SHORT-NAME><fx:DATATYPE-REF ID-REF="t_text"/><fx:POSITION>1</fx:POSITION>
            <fx:UTILIZATION><fx:SERIALIZATION-ATTRIBUTES><fx:LENGTH-FIELD-SIZE>16</fx:LENGTH-FIELD-SIZE><fx:PASS-ON-TO-SUBELEMENTS>true</fx:PASS-ON-TO-SUBELEMENTS></fx:SERIALIZATION-ATTRIBUTES></fx:UTILIZATION>
          </service:INPUT-PARAMETER>
          <service:INPUT-PARAMETER ID="p_noref"><ho:SHORT-NAME>noref</ho:SHORT-NAME></service:INPUT-PARAMETER>
          <service:INPUT-PARAMETER ID="p_nodim"><fx:DATATYPE-REF ID-REF="t_u16"/>
            <fx:ARRAY-DECLARATION><fx:ARRAY-DIMENSION><fx:DIMENSION>x</fx:DIMENSION></fx:ARRAY-DIMENSION></fx:ARRAY-DECLARATION>
          </service:INPUT-PARAMETER>
        </service:INPUT-PARAMETERS>
      </service:METHOD>
    </service:METHODS>
    <service:EVENTS><service:EVENT ID="e_tick"><service:METHOD-IDENTIFIER>32769</service:METHOD-IDENTIFIER>
      <service:INPUT-PARAMETERS><service:INPUT-PARAMETER ID="ep"><fx:DATATYPE-REF ID-REF="t_pair"/></service:INPUT-PARAMETER></service:INPUT-PARAMETERS>
    </service:EVENT></service:EVENTS>
    <service:FIELDS><service:FIELD ID="f_vol"><ho:SHORT-NAME>volume</ho:SHORT-NAME><fx:DATATYPE-REF ID-REF="t_mode"/>
      <service:GETTER><service:METHOD-IDENTIFIER>2</service:METHOD-IDENTIFIER></service:GETTER>
      <service:NOTIFIER><service:METHOD-IDENTIFIER>4</service:METHOD-IDENTIFIER></service:NOTIFIER>
    </service:FIELD></service:FIELDS>)";
  // Both named interfaces use service 4660 with major 1, and a third interface has no ID
  // attribute. services is keyed by the pair (service, major), so the first two share one list.
  const std::string elements =
      "<fx:SERVICE-INTERFACES>" + iface("si_a", "Radio", 4660, 1, methods) + iface("si_b", "Radio2", 4660, 1, "") +
      R"(<fx:SERVICE-INTERFACE><ho:SHORT-NAME>NoId</ho:SHORT-NAME></fx:SERVICE-INTERFACE>)" +
      "</fx:SERVICE-INTERFACES>" + kTypes;
  auto m = xml(elements);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  ASSERT_EQ(m->services.size(), 1u);
  // The key is {service identifier, major version}, not the interface ID or short name.
  const auto& list = m->services.at({4660, 1});
  ASSERT_EQ(list.size(), 2u);  // both, in file order; the one without an ID is left out
  EXPECT_EQ(list[0].short_name, "Radio");
  EXPECT_EQ(list[1].short_name, "Radio2");
  EXPECT_EQ(list[0].minor_version, 7);

  // methods is keyed by method identifier. Event and field entries live in the same map, next to
  // plain methods, and are told apart by kind.
  const auto& play = list[0].methods.at(1).method;
  std::vector<std::string> names;
  for (const auto& p : play.input_params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));  // by position; unreadable ones left out
  // The dimension of a has MINIMUM-SIZE and MAXIMUM-SIZE both 2, which is expected to count as
  // fixed, so it is serialized without a length prefix.
  EXPECT_TRUE(play.input_params[0].array_dimensions[0].fixed());
  EXPECT_EQ(play.input_params[1].utilization->serialization_attributes->length_field_size, 16u);
  EXPECT_EQ(list[0].methods.at(32769).kind, sm::MethodKind::Event);

  // The getter and the notifier share the field.
  ASSERT_EQ(list[0].fields.size(), 1u);
  EXPECT_EQ(list[0].methods.at(2).kind, sm::MethodKind::Getter);
  EXPECT_EQ(list[0].methods.at(4).kind, sm::MethodKind::Notifier);
  // get() compares the addresses of the field objects, so getter and notifier must refer to the
  // very same parsed field, not to two copies.
  EXPECT_EQ(list[0].methods.at(2).field.get(), list[0].methods.at(4).field.get());
  EXPECT_EQ(list[0].methods.count(3), 0u);

  // datatypes is keyed by the ID attribute ("t_pair"), not by SHORT-NAME.
  const auto& pair = m->datatypes.at("t_pair");
  ASSERT_EQ(pair.members.size(), 2u);
  EXPECT_EQ(pair.members[0].name, "a");
  // After sorting by position, members[1] is b, the member that carries the UTILIZATION with
  // false; a has none.
  EXPECT_EQ(pair.members[1].utilization->is_high_low_byte_order, false);
  const auto& mode = m->datatypes.at("t_mode");
  ASSERT_EQ(mode.entries.size(), 2u);
  // The value -3 is kept as written even though the coding is unsigned 16-bit. The second entry
  // has no SYNONYM, so its text stays empty.
  EXPECT_TRUE(mode.entries[0].value == -3);
  EXPECT_FALSE(mode.entries[1].text);
  const auto& text = *m->codings.at("c_text").coded_type;
  EXPECT_EQ(text.encoding, sm::CodedEncoding::Utf16);
  EXPECT_EQ(text.termination, sm::Termination::Zero);
  EXPECT_EQ(text.category, sm::CodedCategory::LeadingLengthInfoType);

  // The play request serializes through these datatypes: a fixed array, a
  // UTF-16 string with a 16-bit length, then a plain value.
  using morvek_core::value::List;
  using morvek_core::value::Value;
  // The second argument affects how enumerations decode, as the payload tests show; only encoding
  // runs here.
  morvek_core::someip::payload::Serializer ser(*m, true);
  std::vector<std::uint8_t> out;
  // All three parameters are encoded in position order into one buffer, so out is their bytes laid
  // end to end.
  for (const auto& [p, v] : std::vector<std::pair<const sm::ServiceParam*, Value>>{
           {&play.input_params[0], Value(List{Value(std::int64_t{1}), Value(std::int64_t{2})})},
           {&play.input_params[1], Value("a")},
           {&play.input_params[2], Value(std::int64_t{3})}}) {
    ASSERT_TRUE(ser.encode_param(*p, nullptr, std::nullopt, v, morvek_core::someip::payload::Path("x"), out).ok());
  }
  // Trace of the bytes. 00 01 00 02 is the fixed array [1, 2], with no length prefix. 00 06 is the
  // 16-bit length of the six string bytes that follow: the mark FE FF, 00 61 for "a", and the
  // terminator 00 00. 00 03 is c as a big-endian u16.
  EXPECT_EQ(hex_of(out), "00 01 00 02 00 06 FE FF 00 61 00 00 00 03");
}

// Each broken datatype or coding must fail the whole read with exactly this message, not just drop
// the element.
TEST(SomeipXml, UnreadableDatatypesAndCodingsFailTheLoad) {
  struct Case {
    const char* what;
    std::string elements, codings;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"datatype without ID", R"(<fx:DATATYPES><fx:DATATYPE xsi:type="fx:COMMON-DATATYPE-TYPE"/></fx:DATATYPES>)", "",
       "FIBEX error: a DATATYPE has no ID"},
      {"datatype without type", R"(<fx:DATATYPES><fx:DATATYPE ID="d"/></fx:DATATYPES>)", "",
       "FIBEX error: datatype \"d\" has no type attribute"},
      {"datatype of an unknown type", R"(<fx:DATATYPES><fx:DATATYPE ID="d" xsi:type="fx:OTHER-TYPE"/></fx:DATATYPES>)", "",
       "FIBEX error: datatype \"d\" has the unknown type \"fx:OTHER-TYPE\""},
      {"complex without class", R"(<fx:DATATYPES><fx:DATATYPE ID="d" xsi:type="fx:COMPLEX-DATATYPE-TYPE"/></fx:DATATYPES>)",
       "", "FIBEX error: datatype \"d\": COMPLEX-DATATYPE-CLASS \"\" is not STRUCTURE, UNION or TYPEDEF"},
      {"coding without ID", "", R"(<fx:CODING><ho:CODED-TYPE CATEGORY="END-OF-PDU"/></fx:CODING>)",
       "FIBEX error: a CODING has no ID"},
      {"coding without category", "", R"(<fx:CODING ID="c"><ho:CODED-TYPE/></fx:CODING>)",
       "FIBEX error: coding c: the CODED-TYPE has no CATEGORY"},
      {"coding with an unknown category", "", R"(<fx:CODING ID="c"><ho:CODED-TYPE CATEGORY="LONG"/></fx:CODING>)",
       "FIBEX error: coding c: CODED-TYPE CATEGORY \"LONG\" is not LEADING-LENGTH-INFO-TYPE, END-OF-PDU, "
       "MIN-MAX-LENGTH-TYPE or STANDARD-LENGTH-TYPE"},
  };
  // SCOPED_TRACE adds the case name to any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = xml(c.elements, c.codings);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), c.error);
  }
  // This calls read_xml directly, because xml() always builds a FIBEX root.
  auto other = sm::read_xml(bytes_of("<OTHER/>"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "FIBEX error: the root element is OTHER, not FIBEX");
  // Attribute values the reader does not know give Other or nothing.
  auto odd = xml("", R"(<fx:CODING ID="c"><ho:CODED-TYPE ho:BASE-DATA-TYPE="A_UINT24" CATEGORY="END-OF-PDU" TERMINATION="X" ENCODING="EBCDIC"/></fx:CODING>)");
  ASSERT_TRUE(odd.ok()) << odd.error().to_string();
  const auto& ct = *odd->codings.at("c").coded_type;
  EXPECT_EQ(ct.base_data_type, sm::BaseDataKind::Other);
  EXPECT_FALSE(ct.termination);
  EXPECT_FALSE(ct.encoding);
}

// Puts the given keys under deployment, then network.someip, then a single deployment named d.
// That is where the JSON reader takes SOME/IP identifiers and serialization keys from. Passing ""
// gives an empty deployment, used for entries that should be left out because they lack an
// identifier.
std::string dep(const std::string& keys) { return R"("deployment": {"network.someip": {"d": {)" + keys + "}}}"; }

// The JSON form: which entries are read, and which are only warned about and left out while the
// load still succeeds.
TEST(SomeipJson, ReadsAndLeavesOut) {
  // The document holds several entries built to be left out. NoBacking has no EnumBackingType, and
  // Weird has an unknown type. Input c declares array_size [1, 4] but a deployment minimum of 2,
  // and 5 is not an object. d has no datatype, while noid and lost have no identifier. NoVersion
  // has no version, TwoDeployments has two deployments, and 70000 is above the 16-bit service
  // identifier range.
  const std::string doc = R"({
    "ignored": 1,
    "datatypes": {
      "Mode": {"type": "Enumeration", "items": [{"name": "OFF", "value": 0}, {"name": "ON", "value": 1}], )" +
                          dep(R"("EnumBackingType": "UInt16")") + R"(},
      "NoBacking": {"type": "Enumeration", "items": []},
      "Weird": {"type": "Bitfield", "datatype": "UInt8"},
      "Bytes": {"type": "Array", "datatype": "UInt8", "array_size": [0, 10], )" + dep(R"("SomeIpArrayLengthWidth": 2)") + R"(},
      "Alias": {"type": "TypeDef", "datatype": "UInt32"}
    },
    "interfaces": {
      "Radio": {"version": {"major": 3, "minor": 300}, )" + dep(R"("SomeIpServiceID": 4660)") + R"(,
        "methods": {
          "play": {)" + dep(R"("SomeIpMethodID": 1, "SomeIpMethodEndianess": "le")") + R"(,
                   "inputs": [{"name": "a", "datatype": "UInt16"}, 5,
                              {"name": "b", "datatype": "UInt16", )" + dep(R"("SomeIpMethodEndianess": "BE")") + R"(},
                              {"name": "c", "datatype": "UInt8", "array_size": [1, 4], )" + dep(R"("SomeIpArrayMinLength": 2)") + R"(},
                              {"name": "d"}]},
          "plain": {)" + dep(R"("SomeIpMethodID": 2)") + R"(, "inputs": [{"name": "a", "datatype": "UInt16"}]},
          "noid": {)" + dep("") + R"(}},
        "broadcasts": {
          "tick": {)" + dep(R"("SomeIpEventID": 32769)") + R"(, "inputs": [{"datatype": "UInt8"}], "outputs": [{"datatype": "Mode"}]},
          "lost": {)" + dep("") + R"(}}},
      "NoVersion": {)" + dep(R"("SomeIpServiceID": 1)") + R"(},
      "TwoDeployments": {"version": {"major": 1}, "deployment": {"network.someip": {"a": {}, "b": {}}}},
      "NoServiceId": {"version": {"major": 1}, )" + dep(R"("SomeIpServiceID": 70000)") + R"(,
        "methods": {"m": {)" + dep(R"("SomeIpMethodID": 7)") + R"(}}}
    }
  })";
  auto m = sm::read_json(bytes_of(doc));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_TRUE(m->datatypes.contains("Mode"));
  // An enumeration without EnumBackingType is left out, as is the unknown type Bitfield.
  EXPECT_FALSE(m->datatypes.contains("NoBacking"));
  EXPECT_FALSE(m->datatypes.contains("Weird"));
  EXPECT_TRUE(m->datatypes.contains("UInt64"));  // the predefined types
  const auto& bytes = m->datatypes.at("Bytes").members.at(0);
  EXPECT_EQ(bytes.array_dimensions.at(0).maximum_size, 10u);
  // SomeIpArrayLengthWidth is given in bytes; 2 becomes a length field of 16 bits.
  EXPECT_EQ(bytes.utilization->serialization_attributes->array_length_field_size, 16u);
  // A TypeDef without array_size gets one member and no dimensions.
  EXPECT_TRUE(m->datatypes.at("Alias").members.at(0).array_dimensions.empty());

  // Only Radio and NoServiceId remain; NoVersion and TwoDeployments are left out.
  ASSERT_EQ(m->services.size(), 2u);
  const auto& radio = m->services.at({4660, 3}).at(0);
  EXPECT_EQ(radio.minor_version, 0);  // above 255 counts as 0
  // The three entries are play, plain and tick; noid and lost have no identifier.
  ASSERT_EQ(radio.methods.size(), 3u);
  const auto& play = radio.methods.at(1).method.input_params;
  ASSERT_EQ(play.size(), 2u);  // the non-object, the disagreeing array and the one without datatype are left out
  EXPECT_EQ(play[0].utilization->is_high_low_byte_order, false);  // the method's order
  EXPECT_EQ(play[1].utilization->is_high_low_byte_order, true);   // its own
  // b keeps its index 2 in the inputs array, which counts the non-object 5, not its index among
  // the kept parameters.
  EXPECT_EQ(play[1].position, 2);
  // Without an endianness key nothing is set: the serializer's big-endian default holds.
  EXPECT_FALSE(radio.methods.at(2).method.input_params.at(0).utilization);
  // A broadcast's outputs are its data; its inputs are ignored. The one without an ID is left out.
  const auto& tick = radio.methods.at(32769);
  EXPECT_EQ(tick.kind, sm::MethodKind::Event);
  ASSERT_EQ(tick.method.input_params.size(), 1u);
  // The single parameter is the output Mode; the UInt8 input was not used.
  EXPECT_EQ(tick.method.input_params[0].datatype_ref, "Mode");
  // An interface whose service identifier is unusable keeps the key 0.
  EXPECT_TRUE(m->services.contains({0, 1}));
  // Left-out entries are reported as warnings, not errors.
  EXPECT_FALSE(m->warnings.empty());
}

// Objects of many names read in time linear in their number, in file order:
// 200,000 ignored names beside the interfaces, and interfaces that share a key
// (the first in the file gets the plain operation names).
TEST(SomeipJson, ManyNamesReadInFileOrder) {
  // The count is large enough that a reader whose cost grew with the square of the names would
  // make this test very slow; nothing here measures time directly.
  constexpr int kNames = 200000;
  std::string doc = "{";
  for (int i = 0; i < kNames; ++i) doc += "\"k" + std::to_string(i) + "\": 0, ";
  // This shadows the file-level iface. Every interface gets service 4660, major 1 and one method
  // with identifier 1, so all three land under one key.
  auto iface = [](const char* name) {
    return "\"" + std::string(name) + R"(": {"version": {"major": 1}, )" + dep(R"("SomeIpServiceID": 4660)") +
           R"(, "methods": {"m": {)" + dep(R"("SomeIpMethodID": 1)") + "}}}";
  };
  // The names are not in alphabetical order, so a reader that sorted object keys would put Alpha
  // first and fail the order checks below.
  doc += R"("interfaces": {)" + iface("Zeta") + ", " + iface("Alpha") + ", " + iface("Mid") + "}}";
  auto m = sm::read_json(bytes_of(doc));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  const auto& shared = m->services.at({4660, 1});
  ASSERT_EQ(shared.size(), 3u);
  // JSON interfaces have no short name; the interface's name is kept as id.
  EXPECT_EQ(shared[0].short_name, std::nullopt);
  EXPECT_EQ(shared[0].id, "Zeta");
  EXPECT_EQ(shared[1].id, "Alpha");
  EXPECT_EQ(shared[2].id, "Mid");
}

// The first text is valid JSON that is not an object. The other two are not valid JSON: one is cut
// off after a key, the other is a single 0xFF byte. The parser's position and message are carried
// into the error text.
TEST(SomeipJson, RefusesWhatIsNotAnObject) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"[1, 2]", "FIBEX error: a SOME/IP service description in JSON must be an object"},
                        Case{"{\"a\": ", "FIBEX error: invalid JSON: parse error at line 1, column 7: syntax error while "
                                         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
                        Case{"\xff", "FIBEX error: invalid JSON: parse error at line 1, column 1: syntax error while "
                                     "parsing value - invalid literal"}}) {
    SCOPED_TRACE(c.text);
    auto m = sm::read_json(bytes_of(c.text));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), c.error);
  }
}

// The rule, from these cases: a path is JSON when its last component ends in ".json" in any letter
// case and has a non-empty stem. A bare ".json", a directory named with .json, and ".jsonx" are
// not JSON.
TEST(SomeipLoad, TheExtensionChoosesTheForm) {
  struct Case {
    const char* path;
    bool json;
  };
  for (const Case& c : {Case{"services.JSON", true}, Case{"a/b.json", true}, Case{"x.Json", true}, Case{"services.xml", false},
                        Case{".json", false}, Case{"dir.json/services", false}, Case{"services.jsonx", false},
                        Case{"services", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sm::is_json_path(c.path), c.json);
  }
  // load follows the same rule. s.JSON is read as JSON. .json is read as XML, so its valid JSON
  // content fails with a Fibex error.
  TmpDir dir;
  write_file(dir.file("s.JSON"), std::string(R"({"interfaces": {}})"));
  EXPECT_TRUE(sm::load(dir.file("s.JSON")).ok());
  write_file(dir.file(".json"), std::string(R"({"interfaces": {}})"));
  auto as_xml = sm::load(dir.file(".json"));
  ASSERT_FALSE(as_xml.ok());
  EXPECT_EQ(as_xml.error().kind(), morvek_core::error::Kind::Fibex);
}

}  // namespace
