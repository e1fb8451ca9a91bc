#include <gtest/gtest.h>

#include <random>

#include "gnss/sbf_encode.hpp"
#include "gnss/sbf_frame.hpp"
#include "sbf_build.hpp"

using namespace morvek_core;
using morvek_test::hex;
using morvek_test::SbfBody;
using sbf::ByteView;
using sbf::Bytes;
using sbf::Decoder;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<Bytes> raws(const std::vector<sbf::Block>& blocks) {
  std::vector<Bytes> out;
  for (const auto& b : blocks) out.push_back(b.raw);
  return out;
}

}  // namespace

TEST(SbfFrame, Crc) {
  // The check value of the parameter set.
  EXPECT_EQ(sbf::crc16(text("123456789")), 0x31C3);
  EXPECT_EQ(sbf::crc16({}), 0);
  // Every length from 0 to 80 bytes (the eight-byte steps and every tail), against
  // the CRC computed bit by bit.
  std::mt19937 rng(19);
  for (std::size_t n = 0; n <= 80; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::uint16_t want = 0;
    for (std::uint8_t b : data) {
      want = static_cast<std::uint16_t>(want ^ b << 8);
      for (int k = 0; k < 8; ++k) want = static_cast<std::uint16_t>(want & 0x8000 ? (want << 1) ^ 0x1021 : want << 1);
    }
    EXPECT_EQ(sbf::crc16(data), want) << n << " bytes";
  }
}

TEST(SbfFrame, FrameBlock) {
  EXPECT_EQ(hex(*sbf::frame_block(1, 0, {})), "24 40 1D FF 01 00 08 00");
  const Bytes b = *sbf::frame_block(4007, 2, text("abcde"));
  EXPECT_EQ(b.size(), 16u);  // padded to a multiple of 4 with zeros
  EXPECT_EQ(hex(Bytes(b.begin() + 4, b.end())), "A7 4F 10 00 61 62 63 64 65 00 00 00");

  EXPECT_EQ(sbf::frame_block(8191, 7, Bytes(65524))->size(), 65532u);
  const struct {
    std::uint16_t number;
    std::uint8_t revision;
    std::size_t body;
    const char* error;
  } bad[] = {
      {8192, 0, 0, "SBF error: block number 8192 / revision 0 out of range (13 / 3 bits)"},
      {1, 8, 0, "SBF error: block number 1 / revision 8 out of range (13 / 3 bits)"},
      {1, 0, 65528, "SBF error: a 65536-byte block exceeds 65535 bytes"},
      {1, 0, 65525, "SBF error: a 65536-byte block exceeds 65535 bytes"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.error);
    auto r = sbf::frame_block(c.number, c.revision, Bytes(c.body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Sbf);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(SbfFrame, HeaderFields) {
  const struct {
    Bytes block;
    std::optional<std::uint32_t> tow;
    std::optional<std::uint16_t> wnc;
  } cases[] = {
      {*sbf::frame_block(5, 3, {}), std::nullopt, std::nullopt},
      {SbfBody(4).u32(8, 1234).block(5, 3), 1234u, std::nullopt},
      {SbfBody(8).u32(8, 1234).u16(12, 2100).block(5, 3), 1234u, 2100},
      {SbfBody(8).u32(8, 4294967295u).u16(12, 65535).block(5, 3), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.block));
    Decoder d;
    auto blocks = d.feed(c.block);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].number, 5);
    EXPECT_EQ(blocks[0].revision, 3);
    EXPECT_EQ(blocks[0].tow, c.tow);
    EXPECT_EQ(blocks[0].wnc, c.wnc);
  }
}

TEST(SbfFrame, Splits) {
  const Bytes a = SbfBody(20).u32(8, 1).block(4001);
  const Bytes b = SbfBody(8).u32(8, 2).block(5921);
  const Bytes stream = cat({text("xx$"), a, text("$$@"), b, text("@")});
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Decoder d;
    auto out = d.feed(ByteView(stream).first(cut));
    auto rest = d.feed(ByteView(stream).subspan(cut));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(raws(out), (std::vector<Bytes>{a, b}));
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(SbfFrame, WhatStaysBetweenFeeds) {
  Decoder d;
  EXPECT_TRUE(d.feed(text("noise$")).empty());
  EXPECT_EQ(d.pending(), 1u);  // a lone '$' may begin a sync mark
  EXPECT_TRUE(d.feed(text("noise")).empty());
  EXPECT_EQ(d.pending(), 0u);
  // "$" then "@" in the next chunk is found.
  const Bytes a = SbfBody(8).block(5922);
  EXPECT_TRUE(d.feed(Bytes(a.begin(), a.begin() + 1)).empty());
  EXPECT_EQ(raws(d.feed(Bytes(a.begin() + 1, a.end()))), std::vector<Bytes>{a});
  // Fewer than 8 bytes after a sync mark stay whatever their length says.
  EXPECT_TRUE(d.feed(text("$@\x01\x02\x03\x04\x05")).empty());
  EXPECT_EQ(d.pending(), 7u);
}

TEST(SbfFrame, ImpossibleAndPlausibleLengths) {
  const Bytes good = SbfBody(8).u32(8, 7).block(5921);
  for (std::uint16_t length : {0, 4, 10, 6, 2}) {
    SCOPED_TRACE(length);
    Decoder d;
    // Skipped as soon as 8 bytes from the sync mark are there.
    EXPECT_TRUE(d.feed(morvek_test::sbf_raw(5921, length, 8)).empty());
    EXPECT_EQ(d.pending(), 0u);
    EXPECT_EQ(raws(d.feed(good)), std::vector<Bytes>{good});
  }
  // A plausible length makes the decoder wait for all of its bytes, then the CRC decides.
  Decoder d;
  Bytes header = {'$', '@', 0, 0, 0x01, 0x00, 0xFC, 0xFF};  // 65532 bytes
  EXPECT_TRUE(d.feed(header).empty());
  EXPECT_TRUE(d.feed(good).empty());
  EXPECT_EQ(d.pending(), 8 + good.size());
  EXPECT_TRUE(d.feed(Bytes(65532 - 8 - good.size() - 1)).empty());
  // The last byte completes a block with a wrong CRC: one byte is lost and the
  // scan resumes inside it, where the good block is.
  EXPECT_EQ(raws(d.feed(Bytes(1))), std::vector<Bytes>{good});
  EXPECT_EQ(d.pending(), 0u);
}

TEST(SbfFrame, BlockInsideARejectedOne) {
  const Bytes inner = SbfBody(8).u32(8, 99).block(5943);
  SbfBody body(40);
  std::copy(inner.begin(), inner.end(), body.bytes.begin() + 4);  // at block offset 12
  const Bytes outer = body.block(5921);
  Bytes damaged = outer;
  damaged[2] ^= 0xFF;  // its CRC no longer matches
  const Bytes after = SbfBody(4).block(4000);
  Decoder d;
  EXPECT_EQ(raws(d.feed(cat({damaged, after}))), (std::vector<Bytes>{inner, after}));
  // With its CRC right the outer block wins and the inner one is part of its body.
  EXPECT_EQ(raws(d.feed(cat({outer, after}))), (std::vector<Bytes>{outer, after}));
}

TEST(SbfFrame, PvtGeodeticWithEverythingAbsent) {
  const Bytes b = sbf::encode::PvtGeodetic{}.encode();
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(hex(Bytes(b.begin() + 4, b.end())),
            "A7 4F 60 00 "                                // ID 4007 revision 2, Length 96
            "FF FF FF FF FF FF 00 00 "                    // TOW, WNc, Mode, Error
            "00 00 00 20 5F A0 12 C2 00 00 00 20 5F A0 12 C2 00 00 00 20 5F A0 12 C2 "
            "F9 02 95 D0 F9 02 95 D0 F9 02 95 D0 F9 02 95 D0 F9 02 95 D0 "
            "00 00 00 20 5F A0 12 C2 F9 02 95 D0 "        // RxClkBias, RxClkDrift
            "FF FF FF 00 FF FF FF FF "                    // TimeSystem, Datum, NrSV, WACorrInfo, ReferenceID, MeanCorrAge
            "00 00 00 00 00 00 00 00 "                    // SignalInfo, AlertFlag, NrBases, PPPInfo
            "FF FF FF FF FF FF 00 00");                   // Latency, HAccuracy, VAccuracy, Misc, filler
  Decoder d;
  auto blocks = d.feed(b);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].number, 4007);
  EXPECT_EQ(blocks[0].revision, 2);
  EXPECT_FALSE(blocks[0].tow);
  EXPECT_FALSE(blocks[0].wnc);
}

TEST(SbfFrame, AttEulerLayout) {
  sbf::encode::AttEuler r;
  r.tow = 0x01020304;
  r.wnc = 0x0506;
  r.nr_sv = 7;
  r.error = 8;
  r.mode = 0x090A;
  r.heading = 1.0;
  r.roll_dot = 1e39;  // beyond the 32-bit range
  const Bytes b = r.encode();
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 2)), "24 40");
  EXPECT_EQ(hex(Bytes(b.begin() + 4, b.end())),
            "32 17 2C 00 04 03 02 01 06 05 07 08 0A 09 00 00 00 00 80 3F "
            "F9 02 95 D0 F9 02 95 D0 F9 02 95 D0 00 00 80 7F F9 02 95 D0");
  EXPECT_EQ(sbf::crc16(ByteView(b).subspan(4)), b[2] | b[3] << 8);
}
