/*
 * Exercises the sbf codec through the generic codec interface. It covers how the codec is opened,
 * how a packet of concatenated blocks becomes named messages, how partial blocks are kept per
 * source until they complete, and how PVTGeodetic and AttEuler messages are encoded. The helpers
 * wrap decode_all and encode_all. The encode helper also checks that every encode yields one bare
 * packet, with no timestamp and no source. pvt_block supplies one fully populated block, and that
 * block feeds both the decode test and the round-trip test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "codec/mod.hpp"
#include "gnss/sbf_encode.hpp"
#include "gnss_show.hpp"
#include "sbf_build.hpp"

using namespace morvek_core;
using codec::Codec;
using codec::CodecBox;
using message::Message;
using message::Packet;
using morvek_test::hex;
using morvek_test::SbfBody;
using morvek_test::show;
using sbf::ByteView;
using sbf::Bytes;
using value::Value;

namespace {

// Opens the codec with no argument and no options. A failed open is reported with the error's
// text.
CodecBox open_sbf() {
  auto r = codec::open("sbf", {});
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

Packet packet(const Bytes& data, std::optional<double> timestamp = std::nullopt,
              std::optional<std::uint64_t> source = std::nullopt) {
  Packet p;
  p.data = data;
  p.timestamp = timestamp;
  p.source = source;
  return p;
}

// Returns an empty vector on failure, so size assertions in the callers fail instead of touching
// an error result.
std::vector<Message> decode(Codec& c, Packet p) {
  auto r = codec::decode_all(c, std::move(p));
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<Message>{};
}

// A packet is created only when a timestamp is given. The encoder reads the message time from that
// packet, so a message without one gets TOW 0 and WNc 0.
Message named(const char* name, message::Fields fields, std::optional<double> timestamp = std::nullopt) {
  Message m;
  m.name = name;
  m.fields = std::move(fields);
  if (timestamp) m.packet.emplace().timestamp = timestamp;
  return m;
}

// Errors pass through unchanged, so the bad cases can compare the error text. A success must be
// exactly one packet carrying only data.
Result<Bytes> encode(Codec& c, const Message& m) {
  auto r = codec::encode_all(c, m);
  if (!r.ok()) return std::move(r).error();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_FALSE(r->front().timestamp);
  EXPECT_FALSE(r->front().source);
  return r->front().data;
}

// Builds an 88-byte body, which with the 8-byte header gives a 96-byte block 4007. It is filled at
// block offsets with edge values: -2e10f, 255 and 65535 decode to null, NaN stays NaN, and 1e38
// stays finite. Mode byte 0xF4 yields mode 4 from its low bits and mode_2d from its top bit. The
// revision is a parameter so the round trip can show it being replaced.
Bytes pvt_block(std::uint8_t revision = 2) {
  SbfBody b(88);
  b.u32(8, 345600000).u16(12, 2345).u8(14, 0xF4).u8(15, 3).f64(16, 0.8).f64(24, 0.2).f64(32, 300.5);
  b.f32(40, 47.5f).f32(44, 0.1f).f32(48, NAN).f32(52, -2e10f).f32(56, 1e38f).f64(60, 1.25e-3).f32(68, -0.5f);
  b.u8(72, 255).u8(73, 255).u8(74, 17).u8(75, 9).u16(76, 1001).u16(78, 65535).u32(80, 0x12345678);
  b.u8(84, 5).u8(85, 2).u16(86, 7).u16(88, 12).u16(90, 150).u16(92, 300).u8(94, 1).u8(95, 0xEE);
  return b.block(4007, revision);
}

}  // namespace

// Any text after "sbf:", even an empty one, is rejected before options are looked at. The codec
// name is matched without regard to case ("SBF"). Unknown options are listed sorted, "a, b",
// although they were inserted as b then a.
TEST(SbfCodec, Factory) {
  EXPECT_EQ(codec::open("sbf:x", {}).error().to_string(), "the sbf codec takes no argument");
  value::Options o;
  o.insert("talker", Value("GP"));
  EXPECT_EQ(codec::open("sbf:", std::move(o)).error().to_string(), "the sbf codec takes no argument");
  value::Options o2;
  o2.insert("b", Value(1.0));
  o2.insert("a", Value(1.0));
  EXPECT_EQ(codec::open("SBF", std::move(o2)).error().to_string(), "the sbf codec does not take the option(s) a, b");
}

TEST(SbfCodec, DecodedMessages) {
  auto c = open_sbf();
  const Bytes unknown = SbfBody(4).u32(8, 5000).block(4242, 3);  // 12 bytes: no WNc
  const Bytes meas = SbfBody(8).u32(8, 5000).u16(12, 2200).block(4027, 1);
  // An 80-byte body is too short for the PVTGeodetic layout, so the block decodes only as a
  // generic Block4007 with header fields. Its TOW of 4294967295 is the do-not-use value and shows
  // as null.
  const Bytes short_pvt = SbfBody(80).u32(8, 4294967295u).u16(12, 1).block(4007, 2);
  // An empty body carries neither TOW nor WNc, so both decode as null.
  const Bytes tiny = *sbf::frame_block(4001, 0, {});
  const Bytes pvt = pvt_block();
  // All five blocks arrive in one packet with timestamp 5.5 and source 9. Each block must come out
  // as its own message, in stream order.
  std::vector<Message> out = decode(*c, packet(
      [&] {
        Bytes all;
        for (const Bytes* b : {&unknown, &meas, &short_pvt, &tiny, &pvt}) all.insert(all.end(), b->begin(), b->end());
        return all;
      }(),
      5.5, 9));
  ASSERT_EQ(out.size(), 5u);
  const struct {
    const char* name;
    const char* fields;
  } want[] = {
      {"Block4242", "tow=5000; wnc=null; revision=3"},
      {"MeasEpoch", "tow=5000; wnc=2200; revision=1"},
      {"Block4007", "tow=null; wnc=1; revision=2"},
      {"Block4001", "tow=null; wnc=null; revision=0"},
      {"PVTGeodetic",
       "tow=345600000; wnc=2345; mode=4; mode_name=\"RTK Fixed\"; mode_2d=true; error=3; latitude=0.8; "
       "longitude=0.2; height=300.5f; undulation=47.5f; vn=0.1; ve=NaN; vu=null; cog=1e38; rx_clk_bias=0.00125; "
       "rx_clk_drift=-0.5f; time_system=null; datum=null; nr_sv=17; reference_id=1001; mean_corr_age=null; "
       "signal_info=305419896; nr_bases=2; latency=12; h_accuracy=150; v_accuracy=300; revision=2"},
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(*out[i].name, want[i].name);
    EXPECT_EQ(show(out[i].fields), want[i].fields);
    // Every message inherits the timestamp of the packet that completed it.
    EXPECT_EQ(out[i].packet->timestamp, 5.5);
    EXPECT_FALSE(out[i].packet->source);  // the source picks the decoder but is not kept
    EXPECT_FALSE(out[i].packet->can || out[i].packet->lin || out[i].packet->flexray);
  }
  // Each message's packet holds only the raw bytes of its own block, not the whole input.
  EXPECT_EQ(out[0].packet->data, unknown);
  EXPECT_EQ(out[4].packet->data, pvt);
  // The 27 fields are exactly those listed in the expected string.
  EXPECT_EQ(out[4].fields.size(), 27u);
}

// Block a is split after 5 bytes under source 1, and block b after 9 bytes under no source. Each
// source keeps its own pending bytes.
TEST(SbfCodec, SourcesAreKeptApart) {
  auto c = open_sbf();
  const Bytes a = SbfBody(8).u32(8, 1).block(5921);
  const Bytes b = SbfBody(8).u32(8, 2).block(5922);
  EXPECT_TRUE(decode(*c, packet(Bytes(a.begin(), a.begin() + 5), 1.0, 1)).empty());
  EXPECT_TRUE(decode(*c, packet(Bytes(b.begin(), b.begin() + 9), 2.0)).empty());
  // Bytes of another source in between do not disturb the split block.
  auto other = decode(*c, packet(Bytes{'x', '$', '@'}, 2.5, 2));
  EXPECT_TRUE(other.empty());
  // The completed message carries the timestamp of the packet holding its last bytes, 3.0, not
  // that of the first part, 1.0.
  auto first = decode(*c, packet(Bytes(a.begin() + 5, a.end()), 3.0, 1));
  auto second = decode(*c, packet(Bytes(b.begin() + 9, b.end()), 4.0));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(*first[0].name, "EndOfPVT");
  EXPECT_EQ(first[0].packet->timestamp, 3.0);
  EXPECT_EQ(first[0].packet->data, a);
  EXPECT_EQ(*second[0].name, "EndOfMeas");
  EXPECT_EQ(second[0].packet->data, b);
}

// TOW is milliseconds into the GPS week and WNc is the week count. For epoch + 1 week + 1.2345 s,
// the TOW is 1234 ms, written D2 04. A time before the epoch (0.0) or NaN gives zeros.
TEST(SbfCodec, EncodeWithNoFields) {
  auto c = open_sbf();
  // t = 315964782 is the GPS epoch in UTC: TOW 0, week 0; a week later week 1.
  for (auto [t, tow, wnc] : {std::tuple<double, const char*, const char*>{315964782.0, "00 00 00 00", "00 00"},
                             {315964782.0 + 604800, "00 00 00 00", "01 00"},
                             {315964782.0 + 604800 + 1.2345, "D2 04 00 00", "01 00"},
                             {0.0, "00 00 00 00", "00 00"},
                             {NAN, "00 00 00 00", "00 00"}}) {
    SCOPED_TRACE(t);
    const Bytes b = *encode(*c, named("PVTGeodetic", {}, t));
    ASSERT_EQ(b.size(), 96u);
    // Bytes 8 to 15 hold TOW, WNc, Mode and Error. Mode and Error stay 0 without fields.
    EXPECT_EQ(hex(Bytes(b.begin() + 8, b.begin() + 16)), std::string(tow) + " " + wnc + " 00 00");
    // Time system and datum 0, NrSV and the 16-bit values do-not-use.
    EXPECT_EQ(hex(Bytes(b.begin() + 72, b.begin() + 80)), "00 00 FF 00 FF FF FF FF");
    // Latency, HAccuracy and VAccuracy take their do-not-use value. Misc and the filler are 0.
    EXPECT_EQ(hex(Bytes(b.begin() + 88, b.end())), "FF FF FF FF FF FF 00 00");
  }
  // One second after the epoch shows up as TOW E8 03, which is 1000 ms, in the AttEuler header.
  const Bytes att = *encode(*c, named("AttEuler", {}, 315964782.0 + 1));
  EXPECT_EQ(hex(Bytes(att.begin() + 4, att.begin() + 20)), "32 17 2C 00 E8 03 00 00 00 00 FF 00 00 00 00 00");
}

TEST(SbfCodec, DecodedPvtEncodesBack) {
  auto c = open_sbf();
  // Revision 5 is used so the test can show the encoder writing its own revision in place of the
  // decoded one.
  const Bytes original = pvt_block(5);
  auto out = decode(*c, packet(original, 1e9));
  ASSERT_EQ(out.size(), 1u);
  const Bytes again = *encode(*c, out[0]);
  ASSERT_EQ(again.size(), 96u);
  // Everything comes back but the revision, WACorrInfo, AlertFlag, PPPInfo and Misc
  // (0), bits 4 to 6 of Mode, TimeSystem and Datum of 255 (0), the filler (0) and
  // the CRC that follows.
  Bytes want = original;
  // Byte 5 holds the high bits of the block number with the revision in its top three bits. The
  // encoder writes revision 2 there.
  want[5] = static_cast<std::uint8_t>((want[5] & 0x1F) | 2 << 5);
  // 0xF4 keeps only mode 4 and the 2D bit, giving 0x84.
  want[14] = 0x84;
  want[72] = want[73] = 0;
  want[75] = want[84] = want[86] = want[87] = want[94] = want[95] = 0;
  // Every changed byte alters the CRC, so it is recomputed over everything from offset 4 and
  // stored little-endian in bytes 2 and 3.
  const std::uint16_t crc = sbf::crc16(ByteView(want).subspan(4));
  want[2] = crc & 0xFF;
  want[3] = crc >> 8;
  EXPECT_EQ(hex(again), hex(want));

  // A TOW or WNc that held its do-not-use value takes the message time.
  SbfBody dnu(88);
  // TOW and WNc hold their do-not-use values. At epoch + 2 weeks + 0.5 s, the encoder writes TOW
  // 500 ms (F4 01) and WNc 2.
  dnu.u32(8, 4294967295u).u16(12, 65535);
  out = decode(*c, packet(dnu.block(4007), 315964782.0 + 604800 * 2 + 0.5));
  const Bytes timed = *encode(*c, out[0]);
  EXPECT_EQ(hex(Bytes(timed.begin() + 8, timed.begin() + 14)), "F4 01 00 00 02 00");

  // A minimal AttEuler block, number 5938. NrSV is 4, Error is 1 and Mode is 0x13, followed by two
  // float angles.
  auto att = decode(*c, packet(SbfBody(36).u32(8, 9).u16(12, 10).u8(14, 4).u8(15, 1).u16(16, 0x13)
                                   .f32(20, 0.1f).f32(24, -2e10f).block(5938)));
  const Bytes att_again = *encode(*c, att[0]);
  // The Error byte is not decoded, so it is written 0; Mode holds the decoded 3.
  EXPECT_EQ(hex(Bytes(att_again.begin() + 8, att_again.begin() + 28)),
            "09 00 00 00 0A 00 04 00 03 00 00 00 CD CC CC 3D F9 02 95 D0");
}

TEST(SbfCodec, EncodeFieldReading) {
  auto c = open_sbf();
  // Each case encodes one message and compares the bytes at an offset. A null value counts as
  // absent. Whole floats and true are accepted for integer fields. true is read as 1.0 for a float
  // field. A double beyond float range becomes infinity (00 00 80 7F). The maximum TOW and WNc
  // values are kept. revision and mode_name, even twice, are accepted without changing the header.
  const struct {
    Message msg;
    std::size_t offset;
    const char* bytes;
  } ok[] = {
      {named("PVTGeodetic", {{"mode", Value(std::int64_t{4})}, {"mode_2d", Value(true)}}, 0.0), 14, "84"},
      {named("PVTGeodetic", {{"mode_2d", Value()}, {"mode", Value(std::int64_t{4})}}, 0.0), 14, "04"},
      {named("PVTGeodetic", {{"nr_sv", Value(3.0)}}, 0.0), 74, "03"},
      {named("PVTGeodetic", {{"nr_sv", Value(true)}}, 0.0), 74, "01"},
      {named("PVTGeodetic", {{"latitude", Value(true)}}, 0.0), 16, "00 00 00 00 00 00 F0 3F"},
      {named("PVTGeodetic", {{"latitude", Value(std::uint64_t{1} << 63)}}, 0.0), 16, "00 00 00 00 00 00 E0 43"},
      {named("PVTGeodetic", {{"vn", Value(0.1)}}, 0.0), 44, "CD CC CC 3D"},
      {named("PVTGeodetic", {{"vn", Value(1e300)}}, 0.0), 44, "00 00 80 7F"},
      {named("PVTGeodetic", {{"tow", Value(std::int64_t{4294967295})}, {"wnc", Value(65535.0)}}, 0.0), 8,
       "FF FF FF FF FF FF"},
      {named("PVTGeodetic", {{"signal_info", Value(std::int64_t{0x01020304})}, {"ppp_info", Value(std::int64_t{7})}}, 0.0),
       80, "04 03 02 01 00 00 07 00"},
      {named("PVTGeodetic", {{"revision", Value("any")}, {"mode_name", Value(std::int64_t{1})},
                             {"mode_name", Value()}}, 0.0), 4, "A7 4F"},
      {named("AttEuler", {{"mode", Value(std::int64_t{65535})}, {"revision", Value(std::int64_t{0})}}, 0.0), 16, "FF FF"},
  };
  for (const auto& k : ok) {
    SCOPED_TRACE(k.bytes);
    auto r = encode(*c, k.msg);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Number of bytes in a hex string of two digits plus a space each. For example, "00 00 00 00
    // 00 00 F0 3F" has 23 characters, and (23 + 1) / 3 = 8.
    const std::size_t n = (std::string_view(k.bytes).size() + 1) / 3;
    EXPECT_EQ(hex(Bytes(r->begin() + static_cast<std::ptrdiff_t>(k.offset),
                        r->begin() + static_cast<std::ptrdiff_t>(k.offset + n))),
              k.bytes);
  }

  // Message names are matched with case. Integer fields reject fractions, NaN and strings as out
  // of range, while float fields report "is not a number". A field named twice is rejected in the
  // same way as an unknown one.
  const struct {
    Message msg;
    const char* error;
  } bad[] = {
      {named("pvtgeodetic", {}),
       "the sbf codec cannot encode \"pvtgeodetic\" (PVTGeodetic, AttEuler; other blocks: send their bytes as data)"},
      {Message{},
       "the sbf codec cannot encode \"\" (PVTGeodetic, AttEuler; other blocks: send their bytes as data)"},
      {named("PVTGeodetic", {{"mode_2d", Value(std::int64_t{1})}}), "encode error: field mode_2d: 1 is not a boolean"},
      {named("PVTGeodetic", {{"tow", Value(std::int64_t{-1})}}), "encode error: field tow: -1 is out of range"},
      {named("PVTGeodetic", {{"tow", Value(std::int64_t{4294967296})}}), "encode error: field tow: 4294967296 is out of range"},
      {named("PVTGeodetic", {{"wnc", Value(std::uint64_t{1})}}), "encode error: field wnc: 1 is out of range"},
      {named("PVTGeodetic", {{"nr_sv", Value(3.5)}}), "encode error: field nr_sv: 3.5 is out of range"},
      {named("PVTGeodetic", {{"nr_sv", Value(256.0)}}), "encode error: field nr_sv: 256.0 is out of range"},
      {named("PVTGeodetic", {{"nr_sv", Value(NAN)}}), "encode error: field nr_sv: NaN is out of range"},
      {named("PVTGeodetic", {{"nr_sv", Value("3")}}), "encode error: field nr_sv: \"3\" is out of range"},
      {named("PVTGeodetic", {{"latitude", Value("north")}}),
       "encode error: field latitude: \"north\" is not a number"},
      {named("PVTGeodetic", {{"height", Value(value::List{})}}), "encode error: field height: [] is not a number"},
      {named("PVTGeodetic", {{"x", Value(1.0)}}), "encode error: PVTGeodetic has no field \"x\""},
      {named("PVTGeodetic", {{"tow", Value(std::int64_t{1})}, {"tow", Value(std::int64_t{2})}}),
       "encode error: PVTGeodetic has no field \"tow\""},
      {named("AttEuler", {{"mode_2d", Value(true)}}), "encode error: AttEuler has no field \"mode_2d\""},
      {named("AttEuler", {{"mode", Value(std::int64_t{65536})}}), "encode error: field mode: 65536 is out of range"},
      // The first failing field in reading order decides.
      {named("PVTGeodetic", {{"misc", Value(-1.0)}, {"error", Value(-2.0)}}),
       "encode error: field error: -2.0 is out of range"},
  };
  for (const auto& k : bad) {
    SCOPED_TRACE(k.error);
    auto r = encode(*c, k.msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), k.error);
  }
}
