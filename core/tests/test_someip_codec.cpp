// The someip codec: opening and options, the operation index, header fields and
// sessions, streams and datagrams, and every error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/someip.hpp"
#include "someip/json_reader.hpp"
#include "someip_fixtures.hpp"
#include "tmp_files.hpp"

namespace {

using namespace morvek_test;
using morvek_core::codec::CodecBox;
using morvek_core::codec::Message;
using morvek_core::codec::Packet;
using morvek_core::codec::someip::Someip;
using morvek_core::value::Array;
using morvek_core::value::List;
using morvek_core::value::Map;
using morvek_core::value::Options;
using morvek_core::value::Value;

// Builds an integer Value from a signed 64-bit number, so that case tables can write whole-number
// fields and options briefly as I(7).
Value I(std::int64_t v) { return Value(v); }

// Returns a JSON member, not a whole object, to be spliced into a larger description. For example,
// dep(R"("SomeIpMethodID": 1)") yields "deployment": {"network.someip": {"d": {"SomeIpMethodID":
// 1}}}, which is where the description keeps its service, method, event and accessor identifiers.
std::string dep(const std::string& keys) { return R"("deployment": {"network.someip": {"d": {)" + keys + "}}}"; }

// Radio (0x1234 v1): play (1), the field volume (getter 2, setter 3, notifier 4)
// and the event tick (0x8001).
const std::string kRadio = R"({
  "datatypes": {"Station": {"type": "Struct", "items": [{"name": "freq", "datatype": "UInt32"},
                                                        {"name": "label", "datatype": "String"}]}},
  "interfaces": {
    "Radio": {"version": {"major": 1, "minor": 0}, )" + dep(R"("SomeIpServiceID": 4660)") + R"(,
      "methods": {"play": {)" + dep(R"("SomeIpMethodID": 1)") + R"(,
                           "inputs": [{"name": "station", "datatype": "UInt16"}],
                           "outputs": [{"name": "ok", "datatype": "Boolean"}]}},
      "broadcasts": {"tick": {)" + dep(R"("SomeIpEventID": 32769)") + R"(,
                              "outputs": [{"name": "count", "datatype": "UInt32"}]}},
      "attributes": {"volume": {"datatype": "UInt8", )" +
                            dep(R"("SomeIpGetterID": 2, "SomeIpSetterID": 3, "SomeIpNotifierID": 4)") + R"(}}
    }
  }
})";

// Parses a JSON description and creates a Someip codec from it. "radio.json" is only the name the
// codec is given. The defaults are the Radio description, the stream option left unset, header
// values decoded as names (choices), and client identifier 0. Failures are recorded with EXPECT,
// so the calling test goes on and fails at its own checks.
std::unique_ptr<Someip> codec(const std::string& json = kRadio, std::optional<bool> stream = std::nullopt,
                              bool choices = true, std::uint16_t client = 0) {
  // The span views the string's characters as bytes in place, so json must stay alive for the
  // whole read.
  auto model = sm::read_json(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  EXPECT_TRUE(model.ok()) << model.error().to_string();
  // Argument order is model, file name, client identifier, choices flag, then the stream option.
  auto c = Someip::create(std::move(*model), "radio.json", client, choices, stream);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return std::move(*c);
}

// A message built this way has a name and fields but no packet, the form the encoder receives from
// callers.
Message named(std::string name, morvek_core::message::Fields fields) {
  Message m;
  m.name = std::move(name);
  m.fields = std::move(fields);
  return m;
}

// Returns the bytes of the single packet that encode_all produced. It returns an empty vector when
// encoding fails or yields a different packet count, so callers that check size or index bytes
// fail visibly instead of reading stale data.
std::vector<std::uint8_t> encoded(Someip& c, const Message& m) {
  auto r = morvek_core::codec::encode_all(c, m);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (!r.ok() || r->size() != 1) return {};
  return (*r)[0].data;
}

// Turns the result into text, "ok" on success, so that error cases can be compared as plain
// strings.
std::string encode_error(Someip& c, const Message& m) {
  auto r = morvek_core::codec::encode_all(c, m);
  return r.ok() ? "ok" : r.error().to_string();
}

// Turns spaced hex text into bytes. The timestamp is fixed at 12.5 so that decode tests can check
// that the message keeps its packet. Leaving the source unset makes the packet a datagram, unless
// the stream option is on.
Packet packet(const std::string& hex_text, std::optional<std::uint64_t> source = std::nullopt) {
  Packet p;
  p.data = hex(hex_text);
  p.source = source;
  p.timestamp = 12.5;
  return p;
}

// A play request (session s) and a tick notification.
const std::string kPlay = "12 34 00 01 00 00 00 0A 00 00 00 01 01 01 00 00 00 07";
// kPlay is 18 bytes and kTick is 20, the offsets the piece-wise stream tests below cut at.
const std::string kTick = "12 34 80 01 00 00 00 0C 00 00 00 05 01 01 02 00 00 00 00 2A";

// Opening from a file spec takes the client_id option as a number, boolean, whole float or text
// (hex or decimal, blanks trimmed). Anything outside 0..65535 or not whole is refused, and the
// value is quoted in the error as it was written.
TEST(SomeipCodec, OpensWithOptions) {
  TmpDir dir;
  const std::string path = dir.file("radio.json");
  write_file(path, kRadio);
  // Each call reads the description afresh from the file written above, with only the given
  // options.
  auto open = [&](Options o) { return Someip::open({"someip", path, std::move(o)}); };
  struct Case {
    const char* what;
    Value client_id;
    const char* result;  // the client identifier, or the error
  };
  const std::vector<Case> cases = {
      {"hex text", Value("0x1A"), "26"},
      {"decimal text with blanks", Value(" 42 "), "42"},
      {"boolean", Value(true), "1"},
      {"whole float", Value(7.0), "7"},
      {"largest", I(65535), "65535"},
      {"hex above 16 bits", Value("0x10000"), "option client_id: 65536 is not a 16-bit unsigned integer"},
      {"negative", I(-1), "option client_id: -1 is not a 16-bit unsigned integer"},
      {"negative text", Value("-1"), "option client_id: -1 is not a 16-bit unsigned integer"},
      {"fraction", Value(5.5), "option client_id: 5.5 is not a 16-bit unsigned integer"},
      {"not a number", Value("abc"), "option client_id: \"abc\" is not a 16-bit unsigned integer"},
      {"text as written", Value(" 0xZ "), "option client_id: \" 0xZ \" is not a 16-bit unsigned integer"},
      {"beyond the signed range", Value(std::uint64_t{1} << 63),
       "option client_id: 9223372036854775808 is not a 16-bit unsigned integer"},
      {"a list", Value(List{}), "option client_id: [] is not a 16-bit unsigned integer"},
  };
  // An accepted option is checked on the wire: bytes 8 and 9 are read big-endian and compared as
  // decimal text. For example, "0x1A" gives bytes 00 1A, and 0*256+26 = 26.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.insert("client_id", c.client_id);
    auto r = open(std::move(o));
    if (!r.ok()) {
      EXPECT_EQ(r.error().to_string(), c.result);
      continue;
    }
    // The box returned by open holds the codec. It is cast down to Someip to reach the helper that
    // takes a Someip.
    auto bytes = encoded(static_cast<Someip&>(**r), named("Radio.play", {{"station", I(7)}}));
    // 18 bytes: the 16-byte SOME/IP header plus the two bytes of the UInt16 station.
    ASSERT_EQ(bytes.size(), 18u);
    EXPECT_EQ(std::to_string(bytes[8] * 256 + bytes[9]), c.result);
  }

  // Converts an open result to its error text, or "ok", so each refusal below is a single string
  // comparison.
  auto error_of = [](morvek_core::Result<CodecBox> r) { return r.ok() ? std::string("ok") : r.error().to_string(); };
  // A spec without a path is refused before any file is read.
  EXPECT_EQ(error_of(Someip::open({"someip", std::nullopt, {}})),
            "the someip codec needs a file: \"someip:path/to/services.xml\"");
  // Unknown options are listed sorted, not in insertion order: "zeta" goes in first but is named
  // last.
  Options extra;
  extra.insert("zeta", I(1));
  extra.insert("alpha", I(1));
  EXPECT_EQ(error_of(open(std::move(extra))), "the someip codec does not take the option(s) alpha, zeta");
  // The stream option must be a boolean; other text is quoted in the error.
  Options bad_stream;
  bad_stream.insert("stream", Value("maybe"));
  EXPECT_EQ(error_of(open(std::move(bad_stream))), "option stream: \"maybe\" is not a boolean");
  // A missing file is reported with the path and the operating system's error text.
  EXPECT_EQ(error_of(Someip::open({"someip", dir.file("none.json"), {}})),
            "FIBEX error: " + dir.file("none.json") + ": No such file or directory (os error 2)");
  // Valid JSON whose top level is not an object is refused.
  const std::string bad = dir.file("bad.json");
  write_file(bad, std::string("[1]"));
  EXPECT_EQ(error_of(Someip::open({"someip", bad, {}})),
            "FIBEX error: " + bad + ": a SOME/IP service description in JSON must be an object");
  // A description that opens but yields no operation at all is refused at open, not at first use.
  const std::string empty = dir.file("empty.json");
  write_file(empty, std::string(R"({"interfaces": {}})"));
  EXPECT_EQ(error_of(Someip::open({"someip", empty, {}})),
            "FIBEX error: " + empty + " describes no SOME/IP service method, event or field");
}

// ops() lists, per interface, methods, then the field's getter, setter and notifier, then events.
TEST(SomeipCodec, IndexNamesEveryOperation) {
  auto c = codec();
  std::vector<std::string> names;
  for (const auto& op : c->ops()) names.push_back(op.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Radio.play", "Radio.get_volume_field", "Radio.set_volume_field",
                                             "Radio.changed_volume_field", "Radio.tick"}));

  // Two interfaces under one key with a member of the same name: the second
  // gets the clash form, and decoding a shared identifier finds the first.
  const std::string twins = R"({"interfaces": {
    "B": {"version": {"major": 1}, )" + dep(R"("SomeIpServiceID": 4660)") + R"(, "name": "Radio",
          "methods": {"play": {)" + dep(R"("SomeIpMethodID": 1)") + R"(}}},
    "A": {"version": {"major": 1}, )" + dep(R"("SomeIpServiceID": 4660)") + R"(, "name": "Radio",
          "methods": {"play": {)" + dep(R"("SomeIpMethodID": 1)") + R"(, "inputs": [{"name": "x", "datatype": "UInt8"}]}}},
    "Low": {"version": {"major": 2}, )" + dep(R"("SomeIpServiceID": 17)") + R"(,
          "methods": {"stop": {)" + dep(R"("SomeIpMethodID": 9)") + R"(}}}}})";
  // Interfaces B and A are both named Radio and share service 0x1234 and method 1, so one play
  // must take the qualified name with the service and major version. Low is listed first in the
  // index, ahead of both.
  auto t = codec(twins);
  names.clear();
  for (const auto& op : t->ops()) names.push_back(op.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Low.stop", "Radio.play", "Radio@0x1234v1.play"}));
  // Length 8 means a header with no payload.
  auto m = morvek_core::codec::decode_all(*t, packet("12 34 00 01 00 00 00 08 00 00 00 01 01 01 00 00"));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ((*m)[0].name, "Radio.play");
  // Nine fields are exactly the header fields, with no parameter x. The shared identifier
  // therefore decoded as B's play (no inputs), the one written first in the JSON, not A's, whose
  // UInt8 input would need a byte.
  EXPECT_EQ((*m)[0].fields.size(), 9u);
}

TEST(SomeipCodec, EncodesHeaderDefaultsAndSessions) {
  // Client 0x0101 shows up as bytes 8 and 9, "01 01", of every request below.
  auto c = codec(kRadio, std::nullopt, true, 0x0101);
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.play", {{"station", I(7)}}))),
            "12 34 00 01 00 00 00 0A 01 01 00 01 01 01 00 00 00 07");
  // The next session of the same method; a different method counts apart.
  EXPECT_EQ(encoded(*c, named("Radio.play", {{"station", I(7)}}))[11], 2);
  // An event is a notification from client 0 whatever the option says.
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.tick", {{"count", I(42)}}))), "12 34 80 01 00 00 00 0C 00 00 00 01 01 01 02 00 00 00 00 2A");
  // Header fields given: the response selects the return parameters; "length" is ignored.
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.play", {{"message_type", Value("response")},
                                                     {"return_code", Value("e_not_ok")},
                                                     {"client_id", I(9)},
                                                     {"session_id", I(0x77)},
                                                     {"protocol_version", I(3)},
                                                     {"length", I(999)},
                                                     {"ok", Value(true)}}))),
            "12 34 00 01 00 00 00 09 00 09 00 77 03 01 80 01 01");
  // A getter request carries nothing, its response the field.
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.get_volume_field", {}))), "12 34 00 02 00 00 00 08 01 01 00 01 01 01 00 00");
  // The setter is its own method identifier, so its session count starts at 1 like the getter's,
  // apart from play's.
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.set_volume_field", {{"volume", I(5)}}))),
            "12 34 00 03 00 00 00 09 01 01 00 01 01 01 00 00 05");
  // ERROR messages carry raw payload bytes.
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.play", {{"message_type", I(0x81)}, {"payload", Value(List{I(1), I(2), I(255)})}}))),
            "12 34 00 01 00 00 00 0B 01 01 00 03 01 01 81 00 01 02 FF");
  // ERROR given by name with no payload gives length 8 and an empty body, with session 4.
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.play", {{"message_type", Value("ERROR")}}))),
            "12 34 00 01 00 00 00 08 01 01 00 04 01 01 81 00");
  // A float array with whole byte values is accepted as payload bytes: 7.0 becomes 07.
  EXPECT_EQ(hex_of(encoded(*c, named("Radio.play", {{"message_type", Value("ERROR")},
                                                     {"payload", Value(Array(std::vector<double>{7.0}))}}))),
            "12 34 00 01 00 00 00 09 01 01 00 05 01 01 81 00 07");

  // The counter wraps from 0xFFFF to 1, never giving 0.
  EXPECT_EQ(c->next_session(1, 1), 1);
  // The first call above gave 1 for the pair (1, 1), which no message here used. The 65534 calls
  // for i = 2..0xFFFF take 2 through 0xFFFF, so the next call wraps to 1.
  for (int i = 2; i <= 0xFFFF; ++i) c->next_session(1, 1);
  EXPECT_EQ(c->next_session(1, 1), 1);
}

// Each refusal is checked by its exact text, including which failures carry the "encode error:"
// prefix and which do not.
TEST(SomeipCodec, EncodeErrors) {
  auto c = codec();
  struct Case {
    const char* what;
    Message msg;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"unknown name", named("Radio.stop", {}),
       "no SOME/IP method, event or field accessor \"Radio.stop\" (known: Radio.changed_volume_field, "
       "Radio.get_volume_field, Radio.play, Radio.set_volume_field, Radio.tick)"},
      {"header value", named("Radio.play", {{"message_type", I(300)}}),
       "encode error: SOME/IP header field message_type: 300 is not a number up to 255 or one of REQUEST, "
       "REQUEST_NO_RETURN, NOTIFICATION, RESPONSE, ERROR"},
      {"header text without choices", named("Radio.play", {{"session_id", Value("one")}}),
       "encode error: SOME/IP header field session_id: \"one\" is not a number up to 65535"},
      {"header float", named("Radio.play", {{"client_id", Value(1.5)}}),
       "encode error: SOME/IP header field client_id: 1.5 is not a number up to 65535"},
      {"other service", named("Radio.play", {{"service_id", I(0x1235)}}),
       "encode error: Radio.play: service_id 0x1235 is not the FIBEX's 0x1234"},
      {"other method", named("Radio.play", {{"method_id", I(2)}}),
       "encode error: Radio.play: method_id 0x0002 is not the FIBEX's 0x0001"},
      {"segment", named("Radio.play", {{"message_type", I(0x20)}}),
       "encode error: Radio.play: SOME/IP-TP (message type 0x20) is not supported"},
      {"other version", named("Radio.play", {{"interface_version", I(2)}}),
       "encode error: Radio.play: interface_version 2 is not the FIBEX's major version 1"},
      {"payload not bytes", named("Radio.play", {{"message_type", Value("ERROR")}, {"payload", Value(List{I(256)})}}),
       "encode error: Radio.play: payload needs a sequence of bytes, not [256]"},
      {"payload text", named("Radio.play", {{"message_type", Value("ERROR")}, {"payload", Value("ab")}}),
       "encode error: Radio.play: payload needs a sequence of bytes, not \"ab\""},
      {"payload of fractions", named("Radio.play", {{"message_type", Value("ERROR")},
                                                    {"payload", Value(Array(std::vector<float>{1.5f}))}}),
       "encode error: Radio.play: payload needs a sequence of bytes, not array('f', <1 items>)"},
      {"missing parameter", named("Radio.play", {}), "encode error: Radio.play: missing parameter \"station\""},
      {"parameter value", named("Radio.play", {{"station", I(-1)}}),
       "encode error: Radio.play.station: -1 is out of range 0..=65535"},
      {"extra field", named("Radio.play", {{"station", I(1)}, {"foo", I(1)}}),
       "Radio.play (REQUEST) has no parameter \"foo\""},
      {"extra field of an unnamed type", named("Radio.play", {{"message_type", I(0x40)}, {"station", I(1)}, {"foo", I(1)}}),
       "Radio.play (message) has no parameter \"foo\""},
  };
  // Each case runs on the same codec, so the check after the loop can see whether any failure
  // advanced play's session counter.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(encode_error(*c, k.msg), k.error);
  }
  // None of the failures used a session.
  EXPECT_EQ(encoded(*c, named("Radio.play", {{"station", I(7)}}))[11], 1);

  // A parameter named like a header field can be neither encoded nor decoded.
  const std::string clash = R"({"interfaces": {"S": {"version": {"major": 1}, )" + dep(R"("SomeIpServiceID": 1)") +
                            R"(, "methods": {"m": {)" + dep(R"("SomeIpMethodID": 1)") +
                            R"(, "inputs": [{"name": "length", "datatype": "UInt8"}]}}}}})";
  // In this description the method's input is called "length", the same name as a header field.
  auto h = codec(clash);
  // Encoding refuses the parameter itself instead of mistaking the given "length" for the header
  // field.
  EXPECT_EQ(encode_error(*h, named("S.m", {{"length", I(1)}})),
            "encode error: S.m.length: the parameter's name is a SOME/IP header field's");
  // The packet is well formed: length 9 with one payload byte 05. So the failure comes only from
  // the name clash on the decode side too.
  auto d = morvek_core::codec::decode_all(*h, packet("00 01 00 01 00 00 00 09 00 00 00 01 01 01 00 00 05"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string(), "decode error: S.m.length: the parameter's name is a SOME/IP header field's");
}

TEST(SomeipCodec, DecodesHeaderFieldsAndParameters) {
  auto c = codec();
  // The decoded fields come out with the nine header fields first, in wire order, then the
  // parameters.
  auto r = morvek_core::codec::decode_all(*c, packet(kPlay));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const Message& m = (*r)[0];
  EXPECT_EQ(m.name, "Radio.play");
  EXPECT_EQ(m.fields, (morvek_core::message::Fields{{"service_id", I(0x1234)},
                                                    {"method_id", I(1)},
                                                    {"length", I(10)},
                                                    {"client_id", I(0)},
                                                    {"session_id", I(1)},
                                                    {"protocol_version", I(1)},
                                                    {"interface_version", I(1)},
                                                    {"message_type", Value("REQUEST")},
                                                    {"return_code", Value("E_OK")},
                                                    {"station", I(7)}}));
  // The decoded message keeps the packet it came from, bytes and timestamp unchanged.
  ASSERT_TRUE(m.packet);
  EXPECT_EQ(hex_of(m.packet->data), kPlay);
  EXPECT_EQ(m.packet->timestamp, 12.5);

  struct Case {
    const char* what;
    bool choices;
    const char* bytes;
    Value type, code;
  };
  const std::vector<Case> cases = {
      {"names off", false, "12 34 00 01 00 00 00 09 00 00 00 01 01 01 80 01 01", I(0x80), I(1)},
      {"type without a name", true, "12 34 00 01 00 00 00 0A 00 00 00 01 01 01 40 00 00 07", I(0x40), Value("E_OK")},
      {"return code beyond the table", true, "12 34 00 01 00 00 00 09 00 00 00 01 01 01 80 10 01", Value("RESPONSE"), I(16)},
  };
  // With choices off, message type and return code stay numbers. With them on, a type or code
  // without a known name also stays a number: 0x40 and return code 16.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh codec for each case, since choices is set at creation.
    auto d = codec(kRadio, std::nullopt, k.choices);
    auto out = morvek_core::codec::decode_all(*d, packet(k.bytes));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(*(*out)[0].field("message_type"), k.type);
    EXPECT_EQ(*(*out)[0].field("return_code"), k.code);
  }

  // ERROR: the payload as bytes, or nothing when empty.
  auto e = morvek_core::codec::decode_all(*c, packet("12 34 00 01 00 00 00 0A 00 00 00 01 01 01 81 01 AA BB"));
  // An ERROR message's payload decodes as a byte array, not as the method's parameters.
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*(*e)[0].field("payload"), Value(Array(std::vector<std::uint8_t>{0xAA, 0xBB})));
  // Length 8 leaves no payload, so no payload field is added, only the nine header fields.
  auto e0 = morvek_core::codec::decode_all(*c, packet("12 34 00 01 00 00 00 08 00 00 00 01 01 01 81 01"));
  ASSERT_TRUE(e0.ok());
  EXPECT_EQ((*e0)[0].fields.size(), 9u);
  // A getter request has no parameters; its response has the field.
  auto g = morvek_core::codec::decode_all(*c, packet("12 34 00 02 00 00 00 09 00 00 00 01 01 01 80 00 05"));
  // Method 2 with message type 0x80 is the getter's response, which carries the field's value.
  ASSERT_TRUE(g.ok());
  // The getter's response field is named after the field, volume, not after an output.
  EXPECT_EQ(*(*g)[0].field("volume"), I(5));

  // Unknown services, versions or methods and TP segments come back nameless with their bytes.
  for (const char* bytes : {"12 35 00 01 00 00 00 08 00 00 00 01 01 01 00 00", "12 34 00 01 00 00 00 08 00 00 00 01 01 02 00 00",
                            "12 34 00 09 00 00 00 08 00 00 00 01 01 01 00 00", "12 34 00 01 00 00 00 09 00 00 00 01 01 01 20 00 07",
                            "12 34 00 01 00 00 00 08 00 00 00 01 01 01 A0 00", "12 34 00 01 00 00 00 08 00 00 00 01 01 01 21 00"}) {
    // The cases are: another service, interface version 2, unknown method 9, and three message
    // types with the 0x20 bit set. None of these is an error; each gives a message with no name
    // and no fields that still carries its bytes.
    SCOPED_TRACE(bytes);
    auto u = morvek_core::codec::decode_all(*c, packet(bytes));
    ASSERT_TRUE(u.ok());
    ASSERT_EQ(u->size(), 1u);
    EXPECT_FALSE((*u)[0].name);
    EXPECT_TRUE((*u)[0].fields.empty());
    EXPECT_EQ(hex_of((*u)[0].packet->data), bytes);
  }
  // A parameter that does not decode fails the call; the message is dropped.
  auto bad = morvek_core::codec::decode_all(*c, packet("12 34 00 01 00 00 00 09 00 00 00 01 01 01 00 00 07"));
  // Length 9 leaves one payload byte, but the UInt16 station needs two.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "decode error: Radio.play.station: truncated payload (2 bytes needed, 1 left)");
}

// Labels each message as name#source. "-" marks a nameless message and 99 a packet with no source.
// It dereferences m.packet, so every message passed in must carry its packet.
std::vector<std::string> names_of(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name.value_or("-") + "#" + std::to_string(m.packet->source.value_or(99)));
  return out;
}

TEST(SomeipCodec, StreamsSplitAnywhereDecodeTheSame) {
  // Three messages of 18 + 20 + 18 = 56 bytes, cut at every a and at b in steps of 7 from a. This
  // gives empty, single-byte and header-splitting pieces.
  const std::vector<std::uint8_t> whole = hex(kPlay + " " + kTick + " " + kPlay);
  for (std::size_t a = 0; a <= whole.size(); ++a) {
    for (std::size_t b = a; b <= whole.size(); b += 7) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      // A fresh codec for each split, so no bytes buffered by one split leak into the next.
      auto c = codec();
      std::vector<Message> got;
      // All three pieces come from source 3. With stream left unset, a packet with a source is
      // joined to that source's earlier bytes.
      for (auto [from, to] : {std::pair{std::size_t{0}, a}, std::pair{a, b}, std::pair{b, whole.size()}}) {
        Packet p;
        p.source = 3;
        p.data.assign(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.begin() + static_cast<std::ptrdiff_t>(to));
        auto r = morvek_core::codec::decode_all(*c, std::move(p));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        for (auto& m : *r) got.push_back(std::move(m));
      }
      EXPECT_EQ(names_of(got), (std::vector<std::string>{"Radio.play#3", "Radio.tick#3", "Radio.play#3"}));
      // Once a source's bytes are all used, it holds no buffer.
      EXPECT_EQ(c->buffered_sources(), 0u);
    }
  }
}

// Bytes are kept per source, so interleaved pieces from two connections never mix.
TEST(SomeipCodec, SourcesKeepTheirOwnBuffers) {
  auto c = codec();
  const auto play = hex(kPlay), tick = hex(kTick);
  auto piece = [](const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to, std::uint64_t source) {
    Packet p;
    p.source = source;
    p.data.assign(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    return p;
  };
  std::vector<Message> got;
  // The 18-byte play in pieces of 5, 10 and 3 from source 1, the tick in two from source 2.
  for (Packet p : {piece(play, 0, 5, 1), piece(tick, 0, 9, 2), piece(play, 5, 15, 1), piece(tick, 9, 20, 2),
                   piece(play, 15, 18, 1)}) {
    auto r = morvek_core::codec::decode_all(*c, std::move(p));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    for (auto& m : *r) got.push_back(std::move(m));
  }
  // The tick's second piece completes it before play's last piece arrives, so the tick comes out
  // first.
  EXPECT_EQ(names_of(got), (std::vector<std::string>{"Radio.tick#2", "Radio.play#1"}));
  EXPECT_EQ(c->buffered_sources(), 0u);
  // A source that leaves bytes waiting holds a buffer until they are used.
  auto r = morvek_core::codec::decode_all(*c, piece(play, 0, 3, 7));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(c->buffered_sources(), 1u);
}

// A stream that ended (its connection closed) never completes its message: its
// bytes go, other sources keep theirs, and messages already decoded stay.
TEST(SomeipCodec, AnEndedSourceDropsItsBytesOnly) {
  // Both an explicit source 5 and the absent source are tried. With stream on, packets without a
  // source are buffered too, under that empty source.
  const auto play = hex(kPlay), tick = hex(kTick);
  auto piece = [](const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to,
                  std::optional<std::uint64_t> source) {
    Packet p;
    p.source = source;
    p.data.assign(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    return p;
  };
  for (std::optional<std::uint64_t> ended : {std::optional<std::uint64_t>(5), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(ended ? "source 5" : "no source");
    auto c = codec(kRadio, true);
    const std::string play_name = "Radio.play#" + std::to_string(ended.value_or(99));
    // Half a play from the source that ends, half a tick from source 2.
    ASSERT_TRUE(morvek_core::codec::decode_all(*c, piece(play, 0, 9, ended)).ok());
    // Source 2's half tick makes a second buffer beside the ending source's half play.
    ASSERT_TRUE(morvek_core::codec::decode_all(*c, piece(tick, 0, 9, 2)).ok());
    EXPECT_EQ(c->buffered_sources(), 2u);
    // Ending a source drops only its buffered bytes; source 2's nine bytes stay.
    c->end_source(ended);
    EXPECT_EQ(c->buffered_sources(), 1u);
    // Ending a source that holds no buffer changes nothing and is not an error.
    c->end_source(9);  // a source never seen
    EXPECT_EQ(c->buffered_sources(), 1u);
    // The same source (a new stream under an old number) starts afresh: the
    // bytes of its old play do not prefix the new one.
    auto again = morvek_core::codec::decode_all(*c, piece(play, 0, 18, ended));
    // All 18 bytes decode as one play. The nine old bytes were dropped and would otherwise have
    // been read as the start of this message.
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(names_of(*again), (std::vector<std::string>{play_name}));
    auto rest = morvek_core::codec::decode_all(*c, piece(tick, 9, 20, 2));
    ASSERT_TRUE(rest.ok()) << rest.error().to_string();
    EXPECT_EQ(names_of(*rest), (std::vector<std::string>{"Radio.tick#2"}));
    EXPECT_EQ(c->buffered_sources(), 0u);

    // A whole play then a bad length from the source: the play waits for the
    // next decode, and the end of its source does not lose it.
    std::vector<std::uint8_t> bad = play;
    // Appends a header start whose length field is 7, below the smallest valid length of 8.
    for (std::uint8_t b : hex("00 00 00 00 00 00 00 07 00")) bad.push_back(b);
    // The play before the bad header decodes, but the call fails on the length.
    auto failed = morvek_core::codec::decode_all(*c, piece(bad, 0, bad.size(), ended));
    ASSERT_FALSE(failed.ok());
    // Ending the source after the failure must not discard the play that was already decoded.
    c->end_source(ended);
    // The held play is returned ahead of the new tick, on the next decode call from any source.
    auto next = morvek_core::codec::decode_all(*c, piece(tick, 0, 20, 2));
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(names_of(*next), (std::vector<std::string>{play_name, "Radio.tick#2"}));
  }
}

TEST(SomeipCodec, AStreamsLengthErrorCountsEveryBufferedByte) {
  // A message, then one whose length field is 7: wherever the stream is cut
  // before that header is whole, the error names the same 17 bytes and the
  // message before it still comes out.
  const std::vector<std::uint8_t> whole = hex(kPlay + " 12 34 00 01 00 00 00 07 00 00 00 01 01 01 00 00 AA");
  // 18 bytes of play plus the second header's 8 bytes up to its length field. Every cut before
  // byte 26 leaves that length unread until the second piece arrives.
  const std::size_t header_end = hex(kPlay).size() + 8;
  // For every such cut the error must name all 17 bytes of the second message, however they were
  // split between the two pieces.
  for (std::size_t cut = 0; cut < header_end; ++cut) {
    SCOPED_TRACE(cut);
    auto c = codec();
    std::vector<Message> got;
    std::vector<std::string> errors;
    // The third, empty piece checks that an empty packet after the error raises no second error
    // and leaves nothing buffered.
    for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, whole.size()}, std::pair{whole.size(), whole.size()}}) {
      Packet p;
      p.source = 5;
      p.data.assign(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.begin() + static_cast<std::ptrdiff_t>(to));
      std::vector<Message> out;
      // decode is called directly so that messages it puts into out are kept even when it returns
      // an error, which decode_all would not return.
      if (morvek_core::Status st = c->decode(std::move(p), out); !st.ok()) errors.push_back(st.error().to_string());
      for (auto& m : out) got.push_back(std::move(m));
    }
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"Radio.play#5"}));
    // Exactly one error across the three calls, counting all 17 bytes dropped.
    EXPECT_EQ(errors, (std::vector<std::string>{"decode error: SOME/IP length field 7 out of range; 17 buffered bytes dropped"}));
    EXPECT_EQ(c->buffered_sources(), 0u);
  }
}

TEST(SomeipCodec, DatagramsAndLengthErrors) {
  auto c = codec();
  // Two whole messages in one datagram.
  auto two = morvek_core::codec::decode_all(*c, packet(kPlay + " " + kTick));
  // A datagram may hold several whole messages back to back; they come out in order.
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(names_of(*two), (std::vector<std::string>{"Radio.play#99", "Radio.tick#99"}));
  // A message and 3 more bytes: the message waits, the call fails.
  auto cut = morvek_core::codec::decode_all(*c, packet(kPlay + " 12 34 00"));
  // Three trailing bytes cannot finish a header. A datagram's leftover is dropped, not buffered,
  // and the call fails.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(), "decode error: SOME/IP datagram ends inside a message: 3 bytes dropped");
  // No buffer remains, because a datagram without a source is not joined to later packets.
  EXPECT_EQ(c->buffered_sources(), 0u);
  auto next = morvek_core::codec::decode_all(*c, packet(kTick));
  ASSERT_TRUE(next.ok());
  // The play decoded before the failed call's error comes out first on the next call.
  EXPECT_EQ(names_of(*next), (std::vector<std::string>{"Radio.play#99", "Radio.tick#99"}));

  struct Case {
    const char* what;
    std::optional<bool> stream;
    std::optional<std::uint64_t> source;
    const char* bytes;
    const char* error;  // empty: no error
    std::size_t messages;
  };
  // The length field must lie between 8 and 16 MiB (16777216). The first two cases fall outside
  // that range on either side, and the next two sit on its edges.
  const std::vector<Case> cases = {
      {"length 7", {}, 5, "12 34 00 01 00 00 00 07 00 00 00 01 01 01 00 00 AA",
       "decode error: SOME/IP length field 7 out of range; 17 buffered bytes dropped", 0},
      {"length above 16 MiB", {}, {}, "12 34 00 01 01 00 00 01 00 00 00 01",
       "decode error: SOME/IP length field 16777217 out of range; 12 buffered bytes dropped", 0},
      {"length 16 MiB waits for its bytes", {}, 5, "12 34 00 01 01 00 00 00 00 00 00 01", "", 0},
      {"length 8 has no payload", {}, {}, "12 34 00 09 00 00 00 08 00 00 00 01 01 01 00 00", "", 1},
      {"the length error replaces an earlier one", {}, {}, "12 34 00 01 00 00 00 09 00 00 00 01 01 01 00 00 07 00 00 00 00 00 00 00 02",
       "decode error: SOME/IP length field 2 out of range; 8 buffered bytes dropped", 0},
      {"stream off treats a connection's packet as a datagram", false, 5, "12 34 00", "", 0},
      {"stream on buffers packets without a source", true, {}, "12 34 00", "", 0},
  };
  // Each case gets a fresh codec with its own stream option and the packet's source.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Source 5 with stream unset is buffered as a stream. With stream false, even a sourced packet
    // is a datagram.
    auto d = codec(kRadio, k.stream);
    Packet p = packet(k.bytes, k.source);
    auto r = morvek_core::codec::decode_all(*d, std::move(p));
    // An empty expected error text means the call should succeed.
    if (*k.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), k.error);
      // A length error drops every buffered byte of the source, so no buffer is left.
      EXPECT_EQ(d->buffered_sources(), 0u);
    } else if (k.stream == false) {
      // Three bytes are no message: for a datagram that is the cut-off error.
      ASSERT_FALSE(r.ok());
      // With stream false, the three-byte packet from source 5 fails like any cut-off datagram.
      EXPECT_EQ(r.error().to_string(), "decode error: SOME/IP datagram ends inside a message: 3 bytes dropped");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // Stream cases with a short header wait without output. Length 8 gives one message with no
      // payload.
      EXPECT_EQ(r->size(), k.messages);
    }
  }
}

// Values that take no bytes cost a message nothing, so the description alone
// would set how many every message makes: past a bound it is refused at open.
TEST(SomeipCodec, ValuesThatTakeNoBytesAreBounded) {
  // An event of `outputs` (JSON array items) over `datatypes` (JSON object members).
  auto describe = [](const std::string& datatypes, const std::string& outputs) {
    // Builds a description with one interface Radio, service 4660, whose event void (32770) has
    // the given outputs.
    return R"({"datatypes": {)" + datatypes + R"(}, "interfaces": {"Radio": {"version": {"major": 1, "minor": 0}, )" +
           dep(R"("SomeIpServiceID": 4660)") + R"(, "broadcasts": {"void": {)" + dep(R"("SomeIpEventID": 32770)") +
           R"(, "outputs": [)" + outputs + "]}}}}}";
  };
  // Structures that each hold two of the one before: level n holds 2^(n+1)-1 values.
  auto doubling = [](int levels) {
    // L0 is an empty structure. Each Ln holds a and b of type L(n-1), so it has 1 + 2 × (values of
    // L(n-1)) values: L1 has 3 and L11 has 4095, within the bound of 4096, while L12 has 8191 and
    // is refused.
    std::string out = R"("L0": {"type": "Struct", "items": []})";
    for (int i = 1; i <= levels; ++i) {
      const std::string prev = "L" + std::to_string(i - 1);
      out += R"(, "L)" + std::to_string(i) + R"(": {"type": "Struct", "items": [{"name": "a", "datatype": ")" + prev +
             R"("}, {"name": "b", "datatype": ")" + prev + R"("}]})";
    }
    return out;
  };
  // An empty structure takes no bytes, so any number of them costs a message nothing on the wire.
  const std::string nothing = R"("Nothing": {"type": "Struct", "items": []})";
  // The error names the output path, Radio.void.all, and the bound of 4096 values that take no
  // bytes.
  const std::string refused = "Radio.void.all: unsupported SOME/IP serialization: more than 4096 values that take no bytes";
  struct Case {
    const char* what;
    std::string json;
    const char* error;  // none: opens, and an empty event decodes
  };
  // The last case is allowed: an array fixed at zero items holds no values at all, whatever its
  // element type.
  const std::vector<Case> cases = {
      {"fixed array of 2^32-1 empty structures",
       describe(nothing, R"({"name": "all", "datatype": "Nothing", "array_size": [4294967295, 4294967295]})"),
       refused.c_str()},
      {"fixed array of three empty structures",
       describe(nothing, R"({"name": "all", "datatype": "Nothing", "array_size": [3, 3]})"), nullptr},
      {"doubling structures past the bound", describe(doubling(12), R"({"name": "all", "datatype": "L12"})"),
       refused.c_str()},
      {"doubling structures within the bound", describe(doubling(11), R"({"name": "all", "datatype": "L11"})"),
       nullptr},
      {"too many inside a value that takes bytes",
       describe(nothing + R"(, "Item": {"type": "Struct", "items": [{"name": "n", "datatype": "UInt8"},
                {"name": "e", "datatype": "Nothing", "array_size": [5000, 5000]}]})",
                R"({"name": "all", "datatype": "Item", "array_size": [0, 9]})"),
       refused.c_str()},
      {"an empty fixed array of anything", describe(nothing, R"({"name": "all", "datatype": "UInt8", "array_size": [0, 0]})"),
       nullptr},
  };
  // The event's message has no fields of its own; the packet below gives it header fields on
  // decode.
  const Message empty_event = named("Radio.void", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The model is created directly, not through codec(), because some cases are expected to fail
    // at create.
    auto model = sm::read_json(std::span(reinterpret_cast<const std::uint8_t*>(c.json.data()), c.json.size()));
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    // The bound is enforced when the codec is created, before any message is seen.
    auto opened = Someip::create(std::move(*model), "radio.json", 0, true, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    // Length 8: the event carries no payload bytes, yet its output must still decode.
    auto m = morvek_core::codec::decode_all(**opened, packet("12 34 80 02 00 00 00 08 00 00 00 01 01 01 02 00"));
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_EQ(m->size(), 1u);
    // Ten fields: the nine header fields plus the output all, decoded from zero bytes.
    ASSERT_EQ((*m)[0].fields.size(), 10u);
    // What decodes encodes back to the same bytes.
    EXPECT_EQ(hex_of(encoded(**opened, (*m)[0])), "12 34 80 02 00 00 00 08 00 00 00 01 01 01 02 00");
  }
  // The 350-byte description of the first case.
  EXPECT_LT(cases[0].json.size(), 400u);
}

TEST(SomeipCodec, RoundTripThroughTheCodec) {
  auto c = codec();
  // An event with one UInt32 output, encoded from fields alone.
  const Message out = named("Radio.tick", {{"count", I(42)}});
  auto bytes = encoded(*c, out);
  // The bytes go back in as text because packet() takes spaced hex.
  auto back = morvek_core::codec::decode_all(*c, packet(hex_of(bytes)));
  ASSERT_TRUE(back.ok());
  Message again = (*back)[0];
  // The decoded message's packet is dropped so the encoder works from fields alone. The decoded
  // session_id is among those fields and is used as given rather than drawn from the counter, so
  // the second encoding matches the first.
  again.packet.reset();
  EXPECT_EQ(encoded(*c, again), bytes);
}

}  // namespace
