/*
 * Checks the packet and message model: header validation of a Packet, LIN protected identifiers
 * and checksums, FlexRay channel parsing, and field lookup and equality of Message, plus the
 * wall-clock timestamp. The table-driven tests compare exact error kinds and texts, so changing a
 * message string breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "message.hpp"

using namespace morvek_core;
using namespace morvek_core::message;

namespace {
// Builds a headerless packet of len bytes, all 0xAA, so only the header decides validity.
Packet packet(std::size_t len) {
  Packet p;
  p.data.assign(len, 0xAA);
  return p;
}
}  // namespace

TEST(Packet, CheckHeaders) {
  struct Case {
    const char* what;
    Packet p;
    const char* error;  // null when valid
  };
  auto lin = [](std::uint8_t id, std::size_t len) { Packet p = packet(len); p.lin = LinHeader{LinChecksum::Classic, id, 0}; return p; };
  auto fr = [](std::uint16_t slot, std::uint8_t cycle, std::size_t len) {
    Packet p = packet(len);
    p.flexray = FlexRayHeader{slot, cycle, FlexRayChannel::A};
    return p;
  };
  Packet big_can = packet(100);
  big_can.can = CanHeader{0xFFFFFFFF, false, false, true};
  Packet can_lin = lin(1, 1);
  can_lin.can = CanHeader{};
  // check_headers leaves CAN frames alone: an id of 0xFFFFFFFF with 100 bytes passes. It rejects
  // more than one header, and it checks the FlexRay slot before the payload size, so a wrong slot
  // with an odd length reports the slot.
  const Case cases[] = {
      {"no header", packet(5000), nullptr},
      {"CAN not examined here", big_can, nullptr},
      {"two headers", can_lin, "invalid packet: a packet is a CAN, a LIN or a FlexRay frame, not several"},
      {"LIN 63/8", lin(63, 8), nullptr},
      {"LIN empty", lin(0, 0), nullptr},
      {"LIN id 64", lin(64, 1), "invalid packet: LIN identifier 64 is not in 0..=63"},
      {"LIN 9 bytes", lin(5, 9), "invalid packet: a LIN frame has at most 8 data bytes, not 9"},
      {"FR slot 0", fr(0, 0, 2), "invalid packet: FlexRay slot 0 is not in 1..=2047"},
      {"FR slot 2048", fr(2048, 0, 2), "invalid packet: FlexRay slot 2048 is not in 1..=2047"},
      {"FR slot and size wrong", fr(0, 0, 3), "invalid packet: FlexRay slot 0 is not in 1..=2047"},
      {"FR ok", fr(1, 63, 0), nullptr},
      {"FR cycle 64", fr(1, 64, 0), "invalid packet: FlexRay cycle 64 is not in 0..=63"},
      {"FR odd", fr(1, 0, 3), "invalid packet: a FlexRay payload is an even number of bytes up to 254, not 3"},
      {"FR 254", fr(2047, 0, 254), nullptr},
      {"FR 256", fr(1, 0, 256), "invalid packet: a FlexRay payload is an even number of bytes up to 254, not 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.p.check_headers();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), error::Kind::InvalidPacket);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(Lin, ProtectedIdentifier) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0x00, 0x80}, {0x01, 0xC1}, {0x10, 0x50}, {0x3C, 0x3C}, {0x3D, 0x7D}, {0x3F, 0xBF}, {0xFF, 0xBF}};
  // Identifiers above 63 are reduced to their low six bits, so 0xFF gives the same 0xBF as 0x3F.
  for (auto [id, pid] : cases) EXPECT_EQ(protected_id(id), pid) << int(id);
}

TEST(Lin, Checksum) {
  // The checksum is the inverted byte sum with the carry added back: {0xFF, 0x01} sums to 0x100,
  // wraps to 0x01 and inverts to 0xFE. The enhanced model also adds the protected id, 0x50 for id
  // 0x10: 0x50 + 1 + 2 = 0x53, inverted 0xAC.
  const struct { LinChecksum model; std::uint8_t id; Bytes data; std::uint8_t want; } cases[] = {
      {LinChecksum::Classic, 0, {}, 0xFF},
      {LinChecksum::Classic, 0, {0x01}, 0xFE},
      {LinChecksum::Classic, 0, {0xFF, 0x01}, 0xFE},  // the carry wraps around
      {LinChecksum::Enhanced, 0x10, {0x01, 0x02}, 0xAC},
      {LinChecksum::Enhanced, 0x3C, {0x01, 0x02}, 0xFC},  // diagnostic frames use the classic sum
      {LinChecksum::Enhanced, 0x3D, {0x01, 0x02}, 0xFC},
      {LinChecksum::Classic, 0x10, {0x01, 0x02}, 0xFC},
  };
  for (const auto& c : cases) EXPECT_EQ(compute(c.model, c.id, c.data), c.want);
}

TEST(FlexRay, ParseChannel) {
  // Parsing ignores letter case and accepts a+b and both for the pair, but not B+A, and it rejects
  // surrounding spaces.
  const struct { const char* in; std::optional<FlexRayChannel> want; } cases[] = {
      {"a", FlexRayChannel::A}, {"A", FlexRayChannel::A}, {"b", FlexRayChannel::B}, {"ab", FlexRayChannel::AB},
      {"a+b", FlexRayChannel::AB}, {"Both", FlexRayChannel::AB}, {"B+A", std::nullopt}, {" A", std::nullopt},
      {"A ", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_flexray_channel(c.in), c.want) << c.in;
}

TEST(Message, FieldFindsFirstExactName) {
  Message m;
  // Duplicate names are allowed; field returns the first one and matches case exactly.
  m.fields = {{"x", Value(std::int64_t{1})}, {"x", Value(std::int64_t{2})}};
  ASSERT_NE(m.field("x"), nullptr);
  EXPECT_EQ(*m.field("x"), Value(std::int64_t{1}));
  EXPECT_EQ(m.field("X"), nullptr);
}

TEST(Message, Equality) {
  Message a;
  a.name = "m";
  a.fields = {{"v", Value(std::int64_t{1})}};
  Message b = a;
  EXPECT_EQ(a, b);
  // An integer 1 and a double 1.0 are different values.
  b.fields[0].second = Value(1.0);
  EXPECT_NE(a, b);

  Message p1, p2;
  p1.packet = packet(2);
  p2.packet = packet(2);
  EXPECT_EQ(p1, p2);
  p2.packet->source = 1;
  EXPECT_NE(p1, p2);
  p2.packet->source.reset();
  // Timestamps compare as doubles, so NaN never equals NaN and the messages differ.
  p1.packet->timestamp = std::nan("");
  p2.packet->timestamp = std::nan("");
  EXPECT_NE(p1, p2);

  Message x, y;
  x.fields = {{"a", Value(true)}, {"b", Value(false)}};
  y.fields = {{"b", Value(false)}, {"a", Value(true)}};
  // Fields compare in order, not as a set.
  EXPECT_NE(x, y);
  Message named, nameless;
  named.name = "";
  EXPECT_NE(named, nameless);  // an empty name is still a name
}

TEST(Message, NowTimestampIsWallClock) {
  double t = now_timestamp();
  // now_timestamp is seconds since the Unix epoch as a double, within 2 s of ::time.
  EXPECT_GT(t, 1.7e9);
  EXPECT_LT(std::fabs(t - static_cast<double>(::time(nullptr))), 2.0);
}
