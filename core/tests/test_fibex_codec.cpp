// The fibex codec over the CAN, LIN and FlexRay channels of one fixture: header
// filling and checking, foreign packets passed through, the ECU view, FlexRay
// slot and cycle choice from the message time, and cycle times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/fibex.hpp"
#include "tmp_files.hpp"

namespace {

using morvek_core::codec::CodecBox;
using morvek_core::message::CanHeader;
using morvek_core::message::FlexRayChannel;
using morvek_core::message::FlexRayHeader;
using morvek_core::message::LinChecksum;
using morvek_core::message::LinHeader;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::time::Duration;
using morvek_core::value::Options;
using morvek_core::value::Value;
namespace codec = morvek_core::codec;

const std::string kFixture = std::string(MORVEK_TEST_DATA) + "/fibex/buses.xml";

// Each extra option is added next to channel. On failure, EXPECT_TRUE records the failure and
// nullptr is returned, so callers check ASSERT_TRUE(c) before using the codec.
CodecBox open(const std::string& channel, std::vector<std::pair<std::string, Value>> extra = {}) {
  Options o;
  o.insert("channel", Value(channel));
  for (auto& [k, v] : extra) o.insert(k, v);
  auto r = codec::open("fibex:" + kFixture, std::move(o));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(*r) : nullptr;
}

// Success becomes "<ok>", so a spec can be compared directly with its expected error text.
std::string open_error(const std::string& spec, Options o) {
  auto r = codec::open(spec, std::move(o));
  return r.ok() ? "<ok>" : r.error().to_string();
}

Packet lin(std::uint8_t id, std::vector<std::uint8_t> data, std::uint8_t checksum,
           LinChecksum model = LinChecksum::Classic) {
  // model is the checksum model the header claims. The Door cases show that decoding checks
  // against the frame's own model instead.
  Packet p;
  p.data = std::move(data);
  p.lin = LinHeader{model, id, checksum};
  return p;
}

Packet flexray(std::uint16_t slot, std::uint8_t cycle, FlexRayChannel channel, std::vector<std::uint8_t> data) {
  Packet p;
  p.data = std::move(data);
  p.flexray = FlexRayHeader{slot, cycle, channel};
  return p;
}

Message named(std::string name, std::vector<std::pair<std::string, Value>> fields, std::optional<double> t = {}) {
  // A packet is created only to carry the timestamp t; without t the message has no packet.
  Message m;
  m.name = std::move(name);
  for (auto& f : fields) m.fields.push_back(std::move(f));
  if (t) {
    m.packet.emplace();
    m.packet->timestamp = t;
  }
  return m;
}

// One decode: the message's name ("" for a pass-through) or the error text.
std::string decode_name(codec::Codec& c, const Packet& p) {
  auto r = codec::decode_all(c, p);
  if (!r.ok()) return r.error().to_string();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().packet, p);  // the input packet rides along unchanged
  // A pass-through result has no name, so it becomes "".
  return r->front().name.value_or("");
}

TEST(FibexCodec, OpeningErrors) {
  // With no path after "fibex", opening fails and the message shows the expected spec form.
  EXPECT_EQ(open_error("fibex", {}), "the fibex codec needs a file: \"fibex:path/to/network.xml\"");
  Options extra;
  extra.insert("channel", Value("BodyLin"));
  extra.insert("bogus", Value(std::int64_t{1}));
  // Every option the codec does not know is named in the error.
  EXPECT_EQ(open_error("fibex:" + kFixture, extra), "the fibex codec does not take the option(s) bogus");
  Options ecu;
  ecu.insert("channel", Value("BodyLin"));
  ecu.insert("ecu", Value("Nobody"));
  // An unknown ECU is reported together with the list of ECUs in the file.
  EXPECT_EQ(open_error("fibex:" + kFixture, ecu),
            "option ecu: no ECU \"Nobody\" (ECUs: EngineCtrl, BodyCtrl)");
  Options schedule;
  schedule.insert("channel", Value("PowertrainCan"));
  schedule.insert("schedule", Value("Main"));
  // A schedule option on a CAN channel gives the same error the channel reader gives.
  EXPECT_EQ(open_error("fibex:" + kFixture, schedule), "option schedule: channel CH_CAN is not a LIN channel");
}

// One CAN channel with one frame, and a service whose method takes a value of
// datatype DT_U8; `datatypes` and `codings` are added after the ones it needs.
std::string described(const std::string& datatypes, const std::string& codings) {
  // The method parameter refers to DT_U8 and DT_U8 to C8, so the base document is readable. Each
  // case appends its own datatypes and codings after these.
  return "<fx:FIBEX xmlns:fx='f' xmlns:ho='h' xmlns:xsi='x'><fx:ELEMENTS>"
         "<fx:CHANNELS><fx:CHANNEL ID='CH'><fx:FRAME-TRIGGERINGS><fx:FRAME-TRIGGERING ID='FT'><fx:IDENTIFIER>"
         "<fx:IDENTIFIER-VALUE>256</fx:IDENTIFIER-VALUE></fx:IDENTIFIER><fx:FRAME-REF ID-REF='F'/>"
         "</fx:FRAME-TRIGGERING></fx:FRAME-TRIGGERINGS></fx:CHANNEL></fx:CHANNELS>"
         "<fx:FRAMES><fx:FRAME ID='F'><ho:SHORT-NAME>Status</ho:SHORT-NAME><fx:BYTE-LENGTH>1</fx:BYTE-LENGTH>"
         "</fx:FRAME></fx:FRAMES>"
         "<fx:SERVICE-INTERFACES><fx:SERVICE-INTERFACE ID='SI'><ho:SHORT-NAME>Radio</ho:SHORT-NAME>"
         "<fx:SERVICE-IDENTIFIER>4660</fx:SERVICE-IDENTIFIER><fx:API-VERSION><fx:MAJOR>1</fx:MAJOR></fx:API-VERSION>"
         "<fx:METHODS><fx:METHOD ID='M'><ho:SHORT-NAME>mute</ho:SHORT-NAME><fx:METHOD-IDENTIFIER>1"
         "</fx:METHOD-IDENTIFIER><fx:INPUT-PARAMETERS><fx:INPUT-PARAMETER ID='P'><ho:SHORT-NAME>on</ho:SHORT-NAME>"
         "<fx:DATATYPE-REF ID-REF='DT_U8'/></fx:INPUT-PARAMETER></fx:INPUT-PARAMETERS></fx:METHOD></fx:METHODS>"
         "</fx:SERVICE-INTERFACE></fx:SERVICE-INTERFACES>"
         "<fx:DATATYPES><fx:DATATYPE ID='DT_U8' xsi:type='fx:COMMON-DATATYPE-TYPE'><fx:CODING-REF ID-REF='C8'/>"
         "</fx:DATATYPE>" +
         datatypes +
         "</fx:DATATYPES></fx:ELEMENTS><fx:PROCESSING-INFORMATION><fx:CODINGS><fx:CODING ID='C8'>"
         "<ho:CODED-TYPE ho:BASE-DATA-TYPE='A_UINT8' CATEGORY='STANDARD-LENGTH-TYPE'><ho:BIT-LENGTH>8</ho:BIT-LENGTH>"
         "</ho:CODED-TYPE></fx:CODING>" +
         codings + "</fx:CODINGS></fx:PROCESSING-INFORMATION></fx:FIBEX>";
}

// The fibex codec loads the description with the reader the someip codec uses,
// so a datatype or coding that reader cannot read refuses the file in both.
TEST(FibexCodec, DescriptionTheServiceReaderRefuses) {
  // This suffix completes the expected message of the unknown-category case.
  const char* category_list = " is not LEADING-LENGTH-INFO-TYPE, END-OF-PDU, MIN-MAX-LENGTH-TYPE or STANDARD-LENGTH-TYPE";
  struct Case {
    const char* what;
    std::string datatypes;
    std::string codings;
    std::string reason;  // empty: both codecs open the file
  };
  const std::vector<Case> cases = {
      {"datatype without an ID", "<fx:DATATYPE xsi:type='fx:COMMON-DATATYPE-TYPE'/>", "", "a DATATYPE has no ID"},
      {"datatype without a type", "<fx:DATATYPE ID='DT_X'/>", "", "datatype \"DT_X\" has no type attribute"},
      {"unknown type", "<fx:DATATYPE ID='DT_X' xsi:type='fx:OPAQUE-DATATYPE-TYPE'/>", "",
       "datatype \"DT_X\" has the unknown type \"fx:OPAQUE-DATATYPE-TYPE\""},
      {"complex without a class", "<fx:DATATYPE ID='DT_X' xsi:type='fx:COMPLEX-DATATYPE-TYPE'/>", "",
       "datatype \"DT_X\": COMPLEX-DATATYPE-CLASS \"\" is not STRUCTURE, UNION or TYPEDEF"},
      {"complex of an unknown class",
       "<fx:DATATYPE ID='DT_X' xsi:type='fx:COMPLEX-DATATYPE-TYPE'>"
       "<fx:COMPLEX-DATATYPE-CLASS>ARRAY</fx:COMPLEX-DATATYPE-CLASS></fx:DATATYPE>",
       "", "datatype \"DT_X\": COMPLEX-DATATYPE-CLASS \"ARRAY\" is not STRUCTURE, UNION or TYPEDEF"},
      {"coding without an ID", "", "<fx:CODING><ho:SHORT-NAME>c</ho:SHORT-NAME></fx:CODING>", "a CODING has no ID"},
      {"coding without a category", "", "<fx:CODING ID='C_X'><ho:CODED-TYPE/></fx:CODING>",
       "coding C_X: the CODED-TYPE has no CATEGORY"},
      {"coding of an unknown category", "", "<fx:CODING ID='C_X'><ho:CODED-TYPE CATEGORY='FIXED'/></fx:CODING>",
       std::string("coding C_X: CODED-TYPE CATEGORY \"FIXED\"") + category_list},
      {"readable datatypes and codings", "<fx:DATATYPE ID='DT_S' xsi:type='fx:COMPLEX-DATATYPE-TYPE'>"
       "<fx:COMPLEX-DATATYPE-CLASS>STRUCTURE</fx:COMPLEX-DATATYPE-CLASS><fx:MEMBERS><fx:MEMBER ID='MB'>"
       "<fx:DATATYPE-REF ID-REF='DT_U8'/></fx:MEMBER></fx:MEMBERS></fx:DATATYPE>"
       "<fx:DATATYPE ID='DT_E' xsi:type='fx:ENUM-DATATYPE-TYPE'><fx:CODING-REF ID-REF='C8'/></fx:DATATYPE>",
       "<fx:CODING ID='C_PLAIN'/>", ""},
  };
  // One temporary file is rewritten for each case, and its path appears in every expected error.
  morvek_test::TmpDir dir;
  const std::string path = dir.file("described.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    morvek_test::write_file(path, described(c.datatypes, c.codings));
    // Both codecs open the same file and must agree: both give "<ok>", or both give the same error
    // with the path in front.
    const std::string want = c.reason.empty() ? "<ok>" : "FIBEX error: " + path + ": " + c.reason;
    EXPECT_EQ(open_error("fibex:" + path, {}), want);
    EXPECT_EQ(open_error("someip:" + path, {}), want);
  }
}

TEST(FibexCodec, CanChannelIsTheDbcCodec) {
  CodecBox c = open("PowertrainCan");
  ASSERT_TRUE(c);
  // On a CAN channel the codec returned is the DBC codec itself, as the successful dynamic_cast
  // shows.
  EXPECT_NE(dynamic_cast<codec::dbc::Dbc*>(c.get()), nullptr);
  auto packets = codec::encode_all(*c, named("Engine", {{"Rpm", Value(1000.0)}, {"Temp", Value(std::int64_t{20})}}));
  ASSERT_TRUE(packets.ok()) << packets.error().to_string();
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ(packets->front().can, (CanHeader{0x100, false, false, false}));
  // Rpm 1000 goes out as 0xA0 0x0F, which is 4000 read little-endian, and Temp 20 as 60 in the
  // third byte. The remaining bytes of the eight are zero.
  EXPECT_EQ(packets->front().data, (std::vector<std::uint8_t>{0xA0, 0x0F, 60, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c->cycle_time(named("Engine", {})), Duration::from_millis(10));
}

TEST(FibexCodec, LinChecksumsAndPassThrough) {
  CodecBox c = open("BodyLin");
  ASSERT_TRUE(c);
  struct Case {
    const char* what;
    Packet packet;
    std::string want;  // message name, "" for pass-through, or the error
  };
  // This packet has Door's identifier but a CAN header, so the LIN codec passes it through.
  Packet can_packet;
  can_packet.data = {1, 2};
  can_packet.can = CanHeader{0x0A, false, false, false};
  Packet bare;
  bare.data = {1, 2};
  // The classic checksum is the inverted sum of the data bytes; the enhanced one also adds the
  // protected identifier. Door's id 0x0A has protected id 0xCA, so ~(0xCA + 1 + 2) = ~0xCD = 0x32.
  // The classic value ~(1 + 2) = 0xFC is refused. Seat's ~7 and MasterReq's ~1 = 0xFE are classic
  // sums. Id 0x20 matches no frame and passes through.
  const std::vector<Case> cases = {
      {"enhanced right, header says classic", lin(0x0A, {1, 2}, 0x32), "Door"},
      {"classic checksum of an enhanced frame",
       lin(0x0A, {1, 2}, 0xFC, LinChecksum::Enhanced),
       "decode error: LIN frame Door (id 0x0A): checksum 0xFC, expected the enhanced checksum 0x32"},
      {"wrong checksum", lin(0x0A, {1, 2}, 0x3F),
       "decode error: LIN frame Door (id 0x0A): checksum 0x3F, expected the enhanced checksum 0x32"},
      {"classic frame", lin(11, {7}, static_cast<std::uint8_t>(~7)), "Seat"},
      {"diagnostic frame is classic", lin(0x3C, {1, 0, 0, 0, 0, 0, 0, 0}, 0xFE), "MasterReq"},
      {"unknown identifier", lin(0x20, {1}, 0), ""},
      {"CAN packet", can_packet, ""},
      {"no header", bare, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(decode_name(*c, k.packet), k.want);
  }
  auto fields = codec::decode_all(*c, lin(0x0A, {1, 2}, 0x32));
  ASSERT_TRUE(fields.ok());
  // DoorState and Window take the two data bytes 1 and 2.
  EXPECT_EQ(fields->front().fields, (morvek_core::message::Fields{{"DoorState", Value(std::int64_t{1})},
                                                                  {"Window", Value(std::int64_t{2})}}));
}

TEST(FibexCodec, LinEcuView) {
  CodecBox c = open("BodyLin", {{"ecu", Value("BodyCtrl")}});
  ASSERT_TRUE(c);
  // BodyCtrl sends Door and receives Seat: Door passes through, wrong checksum or not.
  EXPECT_EQ(decode_name(*c, lin(0x0A, {1, 2}, 0x00)), "");
  EXPECT_EQ(decode_name(*c, lin(11, {7}, static_cast<std::uint8_t>(~7))), "Seat");
}

TEST(FibexCodec, LinEncode) {
  CodecBox c = open("BodyLin");
  ASSERT_TRUE(c);
  // The time 5.0 is only on the message; the checks below show that encoding puts no timestamp on
  // the packet.
  auto door = codec::encode_all(*c, named("Door", {{"DoorState", Value(std::int64_t{1})},
                                                    {"Window", Value(std::int64_t{2})}}, 5.0));
  ASSERT_TRUE(door.ok()) << door.error().to_string();
  ASSERT_EQ(door->size(), 1u);
  EXPECT_EQ(door->front().data, (std::vector<std::uint8_t>{1, 2}));
  // Encoding takes the enhanced model from the frame and computes 0x32, the same checksum the
  // decode cases accept.
  EXPECT_EQ(door->front().lin, (LinHeader{LinChecksum::Enhanced, 0x0A, 0x32}));
  EXPECT_FALSE(door->front().timestamp.has_value());
  EXPECT_FALSE(door->front().source.has_value());
  auto diag = codec::encode_all(*c, named("MasterReq", {{"Nad", Value(std::int64_t{1})}}));
  ASSERT_TRUE(diag.ok());
  // MasterReq's data sums to 1, so the classic checksum is ~1 = 0xFE.
  EXPECT_EQ(diag->front().lin, (LinHeader{LinChecksum::Classic, 0x3C, 0xFE}));
  auto unknown = codec::encode_all(*c, named("Nope", {}));
  EXPECT_EQ(unknown.error().to_string(), "no message named \"Nope\"");
  EXPECT_EQ(c->cycle_time(named("Door", {})), Duration::from_millis(15));
  EXPECT_EQ(c->cycle_time(named("Nope", {})), std::nullopt);
}

TEST(FibexCodec, FlexRayDecode) {
  CodecBox a = open("ChassisFr");
  ASSERT_TRUE(a);
  // Brake is on slot 12 of channel A and is sent only in even cycles.
  EXPECT_EQ(decode_name(*a, flexray(12, 0, FlexRayChannel::A, {0, 0, 0, 0, 0, 0, 0, 0})), "Brake");
  EXPECT_EQ(decode_name(*a, flexray(12, 1, FlexRayChannel::A, {0, 0, 0, 0, 0, 0, 0, 0})), "");  // odd cycle
  EXPECT_EQ(decode_name(*a, flexray(12, 0, FlexRayChannel::B, {0, 0, 0, 0, 0, 0, 0, 0})), "");  // other channel
  // A packet seen on both channels (AB) matches a frame of channel A.
  EXPECT_EQ(decode_name(*a, flexray(12, 0, FlexRayChannel::AB, {0, 0, 0, 0, 0, 0, 0, 0})), "Brake");
  Packet can_packet;
  can_packet.can = CanHeader{12, false, false, false};
  EXPECT_EQ(decode_name(*a, can_packet), "");
  // Slot 5, base 1, repetition 4: cycles 1, 5, ..., 61 and no others.
  for (std::uint8_t cycle = 0; cycle < 64; ++cycle) {
    SCOPED_TRACE(static_cast<int>(cycle));
    EXPECT_EQ(decode_name(*a, flexray(5, cycle, FlexRayChannel::A, {0xFE, 0xFF})), cycle % 4 == 1 ? "Steer" : "");
  }
  auto steer = codec::decode_all(*a, flexray(5, 1, FlexRayChannel::A, {0xFE, 0xFF}));
  ASSERT_TRUE(steer.ok());
  // The bytes 0xFE 0xFF give -2, read as a signed 16-bit little-endian value.
  EXPECT_EQ(steer->front().fields, (morvek_core::message::Fields{{"Angle", Value(std::int64_t{-2})}}));
  // The ECU view applies as on LIN: BodyCtrl receives Steer but not Brake.
  CodecBox body = open("ChassisFr", {{"ecu", Value("BodyCtrl")}});
  ASSERT_TRUE(body);
  // BodyCtrl does not receive Brake, so Brake passes through instead of decoding.
  EXPECT_EQ(decode_name(*body, flexray(12, 0, FlexRayChannel::A, {0, 0, 0, 0, 0, 0, 0, 0})), "");
  EXPECT_EQ(decode_name(*body, flexray(5, 1, FlexRayChannel::A, {0, 0})), "Steer");
}

TEST(FibexCodec, FlexRayEncodeChoosesSlotAndCycleFromTheTime) {
  CodecBox c = open("ChassisFr");
  ASSERT_TRUE(c);
  const std::vector<std::pair<std::string, Value>> brake = {{"Pressure", Value(100.0)},
                                                            {"Flags", Value(std::int64_t{3})}};
  // 5 ms cycle, t = 1.0074 s: candidate 201, 201 % 64 = 9 is odd, so cycle 10.
  auto p = codec::encode_all(*c, named("Brake", brake, 1.0074));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_EQ(p->size(), 1u);
  // Brake is sent only in even cycles, so the candidate 9 moves up to 10.
  EXPECT_EQ(p->front().flexray, (FlexRayHeader{12, 10, FlexRayChannel::A}));
  // Seven payload bytes become eight, the last one zero.
  EXPECT_EQ(p->front().data, (std::vector<std::uint8_t>{0x90, 0x01, 3, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(p->front().timestamp.has_value());
  // Times before the epoch or NaN count as cycle 0.
  for (double t : {-5.0, std::nan("")}) {
    auto q = codec::encode_all(*c, named("Brake", brake, t));
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->front().flexray->cycle, 0);
  }
  // At t = 0 the candidate cycle is 0. Steer (base 1, repetition 4) is next sent in cycle 1.
  auto steer = codec::encode_all(*c, named("Steer", {{"Angle", Value(std::int64_t{-2})}}, 0.0));
  ASSERT_TRUE(steer.ok());
  EXPECT_EQ(steer->front().flexray, (FlexRayHeader{5, 1, FlexRayChannel::A}));
  // 5 ms cycle × repetition 4 = 20 ms.
  EXPECT_EQ(c->cycle_time(named("Steer", {})), Duration::from_millis(20));
  EXPECT_EQ(codec::encode_all(*c, named("Nope", {})).error().to_string(), "no message named \"Nope\"");
}

}  // namespace
