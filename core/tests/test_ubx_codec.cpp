/*
 * Tests the UBX codec through the shared decode_all and encode_all entry points: the Fletcher
 * checksum, the factory, stream decoding with resynchronisation, per-source reassembly, and
 * NAV-PVT encoding. Decoding tests often keep one Ubx across several feed calls, because the codec
 * holds partial frames between packets and keeps them apart by packet source. A fresh codec is
 * made wherever a case must start from an empty buffer. The encode helpers make a fresh codec per
 * message and check that exactly one bare packet comes out, so every expected frame is compared
 * byte for byte with frame_of output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "codec/mod.hpp"
#include "codec/ubx.hpp"
#include "gnss/time.hpp"
#include "ubx_fixtures.hpp"

using namespace morvek_test::ubx;
using morvek_core::codec::Codec;
using morvek_core::codec::CodecBox;
using morvek_core::codec::decode_all;
using morvek_core::codec::encode_all;
using morvek_core::codec::ubx::Ubx;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::value::List;
using morvek_core::value::Options;

namespace {

// Source and timestamp stay empty unless given, which is how the tests reach the "absent source"
// reassembly buffer.
Packet packet(Bytes data, std::optional<std::uint64_t> source = std::nullopt, std::optional<double> ts = std::nullopt) {
  Packet p;
  p.data = std::move(data);
  p.source = source;
  p.timestamp = ts;
  return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decode errors are reported as test failures but still return the messages, so one bad call does
// not abort the surrounding loop.
std::vector<Message> feed(Ubx& codec, const Bytes& data, std::optional<std::uint64_t> source = std::nullopt) {
  auto r = decode_all(codec, packet(data, source));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::vector<std::string> names(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name.value_or("<none>"));
  return out;
}

// A packet is attached only when a timestamp is given; without one the encoder has no packet time
// and falls back to the wall clock, as NavPvtTimeDefaults checks.
Message named(std::string name, morvek_core::message::Fields fields = {}, std::optional<double> ts = std::nullopt) {
  Message m;
  m.name = std::move(name);
  m.fields = std::move(fields);
  if (ts) {
    m.packet.emplace();
    m.packet->timestamp = ts;
  }
  return m;
}

// Returns an empty buffer on failure, so callers comparing frames fail cleanly instead of reading
// a missing packet.
Bytes encode_ok(const Message& m) {
  Ubx codec;
  auto r = encode_all(codec, m);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  EXPECT_EQ(r->size(), 1u);
  const Packet& p = r->front();
  // An encoded frame must not inherit the message's timestamp or source, nor carry any CAN, LIN or
  // FlexRay header.
  EXPECT_FALSE(p.timestamp);
  EXPECT_FALSE(p.source);
  EXPECT_FALSE(p.can || p.lin || p.flexray);
  return p.data;
}

std::string encode_error(const Message& m) {
  Ubx codec;
  auto r = encode_all(codec, m);
  // "<ok>" cannot equal any expected error text, so an unexpected success shows up in the
  // comparison.
  return r.ok() ? "<ok>" : r.error().to_string();
}

const Bytes kPvt = frame_of(0x01, 0x07, nav_pvt_payload().b);
const Bytes kAck = frame_of(0x05, 0x01, {0x06, 0x00});
const Bytes kUnknown = frame_of(0x0A, 0x36, {1, 2, 3});

}  // namespace

TEST(UbxCodec, ChecksumIsTheFletcherSumOfTheDefinition) {
  std::mt19937 rng(15);
  // Sizes around 16 and 32 and up to 65539 cover the 8-bit wrap-around of both running sums many
  // times over, and 0 checks that an empty input gives (0, 0).
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 8196, 65539}) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::uint8_t a = 0, b = 0;
    for (std::uint8_t x : bytes) {
      // Both sums wrap modulo 256 on every byte; a second sum taken only at the end would give a
      // different result.
      a = static_cast<std::uint8_t>(a + x);
      b = static_cast<std::uint8_t>(b + a);
    }
    SCOPED_TRACE(n);
    EXPECT_EQ(morvek_core::gnss::ubx::checksum(bytes), std::make_pair(a, b));
  }
}

TEST(UbxCodec, FactoryRefusesArgumentsAndOptions) {
  EXPECT_TRUE(morvek_core::codec::open("ubx", {}).ok());
  // The codec name matches regardless of case.
  EXPECT_TRUE(morvek_core::codec::open("UBX", {}).ok());
  // Any text after the colon is refused, including the empty argument in "ubx:".
  for (const char* spec : {"ubx:", "ubx:x"}) {
    auto r = morvek_core::codec::open(spec, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "the ubx codec takes no argument");
  }
  Options o;
  o.insert("talker", Value("GP"));
  o.insert("a", Value(true));
  auto r = morvek_core::codec::open("ubx", o);
  ASSERT_FALSE(r.ok());
  // Options are listed alphabetically rather than in insertion order ("talker" was inserted
  // first).
  EXPECT_EQ(r.error().to_string(), "the ubx codec does not take the option(s) a, talker");
}

TEST(UbxCodec, DecodedMessagesCarryTheFrameAndThePacketsTimeAndSource) {
  Ubx codec;
  auto r = decode_all(codec, packet(cat({kAck, kUnknown}), 9, 12.5));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(names(*r), (std::vector<std::string>{"ACK-ACK", "UBX-0A-36"}));
  const Message& unknown = (*r)[1];
  // Unknown types carry their class and id as decimal integers: 0x0A is 10 and 0x36 is 54,
  // matching the "UBX-0A-36" name.
  EXPECT_EQ(unknown.fields, (morvek_core::message::Fields{{"class", I(10)}, {"msg_id", I(54)}}));
  ASSERT_TRUE(unknown.packet);
  // The message packet holds the whole frame, header and checksum included, not just the payload.
  EXPECT_EQ(unknown.packet->data, kUnknown);
  EXPECT_EQ(unknown.packet->timestamp, 12.5);
  EXPECT_EQ(unknown.packet->source, 9u);
  EXPECT_FALSE(unknown.packet->can || unknown.packet->lin || unknown.packet->flexray);
  // A known class and id with a length that type does not allow is named by number.
  EXPECT_EQ(names(feed(codec, frame_of(0x01, 0x07, Bytes(84)))), std::vector<std::string>{"UBX-01-07"});
}

TEST(UbxCodec, EverySplitOfAStreamDecodesTheSame) {
  // Garbage, a false sync with a length above the limit, a frame with a bad
  // checksum, and frames behind them.
  Bytes bad = kAck;
  // Flipping every bit of the last checksum byte makes this copy of the ACK frame invalid.
  bad.back() ^= 0xFF;
  // 0x00 and a B5 not followed by 62 are garbage before kPvt; B5 62 01 07 01 21 declares a length
  // of 0x2101 = 8449, above the 8192 limit, so it is skipped; 62 B5 is a reversed sync; the final
  // frame has an empty payload.
  const Bytes stream = cat({{0x00, 0xB5, 0xB5}, kPvt, {0xB5, 0x62, 0x01, 0x07, 0x01, 0x21}, bad, kAck, {0x62, 0xB5},
                            kUnknown, frame_of(0x0A, 0x36, {})});
  const std::vector<std::string> want = {"NAV-PVT", "ACK-ACK", "UBX-0A-36", "UBX-0A-36"};
  // Every cut point, including 0 and the full length, splits the stream into two packets; a fresh
  // codec per cut makes each split start with an empty buffer.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Ubx codec;
    std::vector<Message> got = feed(codec, Bytes(stream.begin(), stream.begin() + cut), 4);
    std::vector<Message> rest = feed(codec, Bytes(stream.begin() + cut, stream.end()), 4);
    got.insert(got.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    ASSERT_EQ(names(got), want);
    // The NAV-PVT frame must come out whole even when the cut falls inside it.
    EXPECT_EQ(got[0].packet->data, kPvt);
  }
  // Byte by byte, too.
  Ubx codec;
  std::vector<std::string> got;
  for (std::uint8_t b : stream)
    for (const auto& m : feed(codec, {b})) got.push_back(*m.name);
  EXPECT_EQ(got, want);
}

// Reassembly buffers are kept per source, and the message takes its time and source from the
// packet that completes the frame.
TEST(UbxCodec, SourcesReassembleApartAndTheCompletingPacketStampsTheMessage) {
  Ubx codec;
  const Bytes a(kPvt.begin(), kPvt.begin() + 40), b(kPvt.begin() + 40, kPvt.end());
  EXPECT_TRUE(feed(codec, a, std::nullopt).empty());
  // Both halves of this pair start separate buffers: nullopt and 0 are distinct keys.
  EXPECT_TRUE(feed(codec, a, 0).empty());                        // source 0 is not the absent source
  EXPECT_EQ(names(feed(codec, kAck, 1)), std::vector<std::string>{"ACK-ACK"});  // a whole frame in between
  auto r = decode_all(codec, packet(b, 0, 7.25));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(names(*r), std::vector<std::string>{"NAV-PVT"});
  EXPECT_EQ((*r)[0].packet->source, 0u);
  EXPECT_EQ((*r)[0].packet->timestamp, 7.25);
  // The frame started with no source completes here, untouched by the source 0 and source 1
  // traffic.
  EXPECT_EQ(names(feed(codec, b)), std::vector<std::string>{"NAV-PVT"});
}

TEST(UbxCodec, ResynchronisationCases) {
  Bytes bad = kPvt;
  // Offset 50 lies inside the payload, so only the checksum fails and the following ACK must still
  // be found.
  bad[50] ^= 1;
  // A frame with a bad checksum hides a valid frame that starts inside it.
  Bytes hiding = frame_of(0x04, 0x02, cat({{'a'}, kAck}));
  // Breaking the outer checksum forces the decoder to rescan inside the damaged frame, where the
  // ACK starts after the 'a' byte.
  hiding.back() ^= 1;
  // 8192 is the largest accepted payload length; class 04 id 00 has no known type, so it decodes
  // only by number.
  Bytes longest = frame_of(0x04, 0x00, Bytes(8192, 'x'));
  // A payload too long to be recognised is the unknown type of its own frame,
  // even when it carries a whole valid frame.
  Bytes carrier_payload(8180, 'x');
  // The ACK sits at payload offset 100 of a valid 8180-byte frame; since the outer checksum
  // passes, its bytes are consumed as payload.
  std::copy(kAck.begin(), kAck.end(), carrier_payload.begin() + 100);
  Bytes carrier = frame_of(0x04, 0x00, carrier_payload);
  const struct { const char* what; Bytes in; std::vector<std::string> want; } cases[] = {
      {"garbage only", {1, 2, 3, 0x62}, {}},
      {"bad checksum", cat({bad, kAck}), {"ACK-ACK"}},
      {"frame inside a damaged one", hiding, {"ACK-ACK"}},
      {"length above 8192", cat({{0xB5, 0x62, 0x04, 0x00, 0x01, 0x20}, kAck}), {"ACK-ACK"}},
      {"largest payload: framed, named by number", longest, {"UBX-04-00"}},
      {"a frame inside a long valid frame stays inside it", carrier, {"UBX-04-00"}},
      {"two frames", cat({kAck, kAck}), {"ACK-ACK", "ACK-ACK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ubx codec;
    EXPECT_EQ(names(feed(codec, c.in)), c.want);
  }
  // A lone trailing B5 is kept; any other unsynchronised byte is not.
  Ubx codec;
  // The trailing B5 may begin a frame, so it is buffered.
  EXPECT_TRUE(feed(codec, {0x01, 0xB5}).empty());
  // The buffered B5 plus the rest of the ACK frame forms a complete frame.
  EXPECT_EQ(names(feed(codec, Bytes(kAck.begin() + 1, kAck.end()))), std::vector<std::string>{"ACK-ACK"});
  // Here B5 is followed by 01, so it cannot begin a frame and neither byte is kept.
  EXPECT_TRUE(feed(codec, {0xB5, 0x01}).empty());
  // Without the B5 the remaining ACK bytes never sync.
  EXPECT_TRUE(feed(codec, Bytes(kAck.begin() + 1, kAck.end())).empty());
}

TEST(UbxCodec, NavPvtEncodesBackToItsFrame) {
  Ubx codec;
  auto decoded = feed(codec, kPvt);
  ASSERT_EQ(decoded.size(), 1u);
  // 35 fields in total, including the class and msg_id extras that encoding must accept once each.
  EXPECT_EQ(decoded[0].fields.size(), 35u);
  Message m = named("NAV-PVT", decoded[0].fields);
  Bytes want_payload = nav_pvt_payload().b;
  // These six payload bytes are not carried through decoding and re-encoding, so the encoder
  // writes zeros there.
  std::fill(want_payload.begin() + 78, want_payload.begin() + 84, 0);  // flags3, its neighbour, reserved1
  EXPECT_EQ(encode_ok(m), frame_of(0x01, 0x07, want_payload));
}

// 1 degree is 10^7 counts; halves round away from zero; true counts as 1.
TEST(UbxCodec, NavPvtExactFrameAndRounding) {
  // 1 degree is 10^7 counts; halves round away from zero; true counts as 1.
  const Bytes got = encode_ok(named("NAV-PVT",
                                    {{"itow", I(1000)}, {"year", I(2024)}, {"month", I(1)}, {"day", I(2)},
                                     {"hour", I(3)}, {"min", I(4)}, {"sec", I(5)}, {"nanosec", I(-1)},
                                     {"lat", Value(true)}, {"lon", F(-0.00000005)}, {"height", F(0.0015)},
                                     {"pdop", F(1.5)}, {"magnetic_declination", F(-0.005)},
                                     {"num_satellites", Value(std::uint64_t{12})}, {"fix_type", Value()}},
                                    1.0));
  Payload want(92);
  // Worked values: lon -5e-8 degrees is -0.5 counts and rounds to -1; height 0.0015 m is 1.5 mm
  // and rounds to 2; pdop 1.5 at 0.01 per count is 150; magnetic_declination -0.005 at 0.01 is
  // -0.5 and rounds to -1. The null fix_type takes the default 3, and offset 11 gets the default
  // 7.
  want.u4(0, 1000).u2(4, 2024).u1(6, 1).u1(7, 2).u1(8, 3).u1(9, 4).u1(10, 5).u1(11, 7).i4(16, -1).u1(20, 3)
      .u1(21, 1).u1(23, 12).i4(24, -1).i4(28, 10000000).i4(32, 2).u2(76, 150).i2(88, -1);
  EXPECT_EQ(got, frame_of(0x01, 0x07, want.b));
  ASSERT_EQ(got.size(), 100u);
  // Payload length 92 is 0x5C, sent little-endian; the frame is 6 header bytes plus 92 payload
  // bytes plus 2 checksum bytes, 100 in all.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0xB5, 0x62, 0x01, 0x07, 0x5C, 0x00}));
}

TEST(UbxCodec, NavPvtTimeDefaults) {
  // GPS time runs 18 s ahead of UTC here, so this Unix instant is GPS time zero while its UTC
  // fields read 1980-01-05 23:59:42.
  const double gps_epoch = 315964800.0 - 18;
  const struct { const char* what; double t; std::uint32_t itow; int year, month, day, hour, min, sec; std::int32_t ns; } cases[] = {
      {"GPS epoch", gps_epoch, 0, 1980, 1, 5, 23, 59, 42, 0},
      {"a week later", gps_epoch + 604800, 0, 1980, 1, 12, 23, 59, 42, 0},
      {"fraction", 1700000000.25, 1384035218250 % 604800000, 2023, 11, 14, 22, 13, 20, 250000000},
      {"before 1970", -0.5, 0, 1969, 12, 31, 23, 59, 59, 500000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Payload want(92);
    want.u4(0, c.itow).u2(4, static_cast<std::uint16_t>(c.year)).u1(6, static_cast<std::uint8_t>(c.month))
        .u1(7, static_cast<std::uint8_t>(c.day)).u1(8, static_cast<std::uint8_t>(c.hour))
        .u1(9, static_cast<std::uint8_t>(c.min)).u1(10, static_cast<std::uint8_t>(c.sec)).u1(11, 7).i4(16, c.ns)
        .u1(20, 3).u1(21, 1);
    EXPECT_EQ(encode_ok(named("NAV-PVT", {}, c.t)), frame_of(0x01, 0x07, want.b));
  }
  // Without a packet timestamp: the wall clock.
  const double before = morvek_core::message::now_timestamp();
  const Bytes got = encode_ok(named("NAV-PVT"));
  const double after = morvek_core::message::now_timestamp();
  ASSERT_EQ(got.size(), 100u);
  std::uint32_t itow;
  // itow is the first payload field, just after the 6-byte header.
  std::memcpy(&itow, got.data() + 6, 4);
  const auto lo = morvek_core::gnss::gps_time(before).tow_ms, hi = morvek_core::gnss::gps_time(after).tow_ms;
  // If a GPS week boundary passed between the two readings the bounds wrap, and the range check is
  // skipped.
  if (lo <= hi) {
    EXPECT_GE(itow, lo);
    EXPECT_LE(itow, hi);
  }
  std::uint16_t year;
  // The year sits at payload offset 4, which is frame offset 10.
  std::memcpy(&year, got.data() + 10, 2);
  EXPECT_GE(year, 2024);
}

TEST(UbxCodec, NavPvtErrorsInPayloadOrder) {
  const struct { const char* what; morvek_core::message::Fields fields; std::string error; } cases[] = {
      {"out of range", {{"lon", F(1000)}}, "encode error: field lon: 1000 is out of range"},
      {"fraction out of range", {{"lat", F(-214.74836485)}}, "encode error: field lat: -214.74836485 is out of range"},
      {"NaN", {{"height", F(std::nan(""))}}, "encode error: field height: NaN is out of range"},
      {"negative into unsigned", {{"h_acc", F(-0.001)}}, "encode error: field h_acc: -0.001 is out of range"},
      {"u8 overflow", {{"month", I(256)}}, "encode error: field month: 256 is out of range"},
      {"huge integer", {{"itow", Value(std::uint64_t{1} << 63)}},
       "encode error: field itow: 9223372036854776000 is out of range"},
      {"text", {{"fix_type", Value("3D")}}, "encode error: field fix_type: \"3D\" is not a number"},
      {"list", {{"valid", Value(List{})}}, "encode error: field valid: [] is not a number"},
      {"first failing field in payload order decides",
       {{"magnetic_declination_accuracy", Value("x")}, {"lon", F(1000)}, {"itow", F(-1)}},
       "encode error: field itow: -1 is out of range"},
      {"unknown field", {{"speed", F(1)}}, "encode error: NAV-PVT has no field \"speed\""},
      {"field given twice", {{"lat", F(1)}, {"lat", F(2)}}, "encode error: NAV-PVT has no field \"lat\""},
      {"decoded extras are taken once", {{"class", I(1)}, {"class", I(1)}},
       "encode error: NAV-PVT has no field \"class\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A timestamp is given so that the time defaults play no part in the outcome.
    EXPECT_EQ(encode_error(named("NAV-PVT", c.fields, 1e9)), c.error);
  }
  EXPECT_EQ(encode_error(named("NAV-SAT")),
            "the ubx codec cannot encode \"NAV-SAT\" (NAV-PVT; other packets: send their bytes as data)");
  Message nameless;
  EXPECT_EQ(encode_error(nameless),
            "the ubx codec cannot encode \"\" (NAV-PVT; other packets: send their bytes as data)");
  // Type names are matched case-sensitively.
  EXPECT_EQ(encode_error(named("nav-pvt")),
            "the ubx codec cannot encode \"nav-pvt\" (NAV-PVT; other packets: send their bytes as data)");
}

TEST(UbxCodec, EncodedFramesDecodeToTheGivenValues) {
  Ubx codec;
  const Bytes frame = encode_ok(named("NAV-PVT", {{"lat", F(48.1173)}, {"lon", F(-11.5166667)},
                                                  {"height", F(545.4)}, {"vel_down", F(-0.25)}},
                                      1700000000.0));
  auto got = feed(codec, frame);
  ASSERT_EQ(got.size(), 1u);
  const auto* lat = got[0].field("lat");
  const auto* lon = got[0].field("lon");
  ASSERT_TRUE(lat && lon);
  // Decoded values are counts times the scale, compared exactly: 48.1173 degrees becomes 481173000
  // counts and returns as 481173000 * 1e-7.
  EXPECT_EQ(*lat, F(481173000 * 1e-7));
  EXPECT_EQ(*lon, F(-115166667 * 1e-7));
  // Height travels in millimetres and vel_down in mm/s: 545.4 m is 545400 and -0.25 m/s is -250.
  EXPECT_EQ(*got[0].field("height"), F(545400 * 1e-3));
  EXPECT_EQ(*got[0].field("vel_down"), F(-250 * 1e-3));
}
