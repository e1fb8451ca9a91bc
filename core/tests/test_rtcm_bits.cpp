#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "gnss/rtcm_bits.hpp"
#include "gnss/rtcm_frame.hpp"
#include "rtcm_fixtures.hpp"

using namespace morvek_core::gnss::rtcm;

using rtcm_fixtures::frame_of;

TEST(RtcmBits, Crc24qOfKnownFrames) {
  // The empty frame every RTCM 3 stream tool knows.
  const std::uint8_t empty[] = {0xD3, 0x00, 0x00};
  EXPECT_EQ(crc24q(empty, 3), 0x47EA4Bu);
  // A published 1005 frame: its last three bytes are the CRC of the rest.
  const std::uint8_t m1005[] = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE,
                                0xEF, 0x34, 0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33};
  EXPECT_EQ(crc24q(m1005, sizeof m1005), 0x360B98u);
}

TEST(RtcmBits, Crc24qOfAnyLengthChecksToZeroWithItsCrcAppended) {
  // The CRC is folded several bytes at a time: every length, so every mix of
  // whole steps and single bytes, must leave a frame whose CRC over data and
  // CRC is zero, and a flipped bit anywhere must show.
  std::vector<std::uint8_t> buf;
  std::uint32_t x = 12345;
  for (std::size_t len = 0; len <= 40; ++len) {
    SCOPED_TRACE(testing::Message() << len << " bytes");
    buf.resize(len);
    for (auto& b : buf) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    const std::uint32_t crc = crc24q(buf.data(), len);
    EXPECT_LE(crc, 0xFFFFFFu);
    buf.push_back(static_cast<std::uint8_t>(crc >> 16));
    buf.push_back(static_cast<std::uint8_t>(crc >> 8));
    buf.push_back(static_cast<std::uint8_t>(crc));
    EXPECT_EQ(crc24q(buf.data(), buf.size()), 0u);
    for (std::size_t bit = 0; bit < buf.size() * 8; bit += 5) {
      buf[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      EXPECT_NE(crc24q(buf.data(), buf.size()), 0u) << "bit " << bit;
      buf[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  }
}

TEST(RtcmBits, FieldsRoundTripAtEveryOffset) {
  const struct {
    unsigned bits;
    std::int64_t value;
    char enc;  // u, s (two's complement), m (sign-magnitude)
  } cases[] = {
      {1, 1, 'u'},   {7, 127, 'u'},  {12, 4094, 'u'},  {30, 604799999, 'u'}, {38, -137438953472, 's'},
      {38, 137438953471, 's'}, {64, -1, 's'}, {64, INT64_MIN, 's'}, {22, -2097152, 's'},
      {27, -67108863, 'm'}, {5, -15, 'm'}, {5, 15, 'm'}, {24, 0, 'm'}, {14, -8192, 's'},
  };
  for (const auto& c : cases) {
    for (unsigned offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(testing::Message() << c.bits << " bits at " << offset << ": " << c.value);
      std::array<std::uint8_t, 16> buf{};
      BitWriter w(buf.data(), buf.size());
      w.u(offset, 0x55);
      if (c.enc == 'u') w.u(c.bits, static_cast<std::uint64_t>(c.value));
      if (c.enc == 's') w.s(c.bits, c.value);
      if (c.enc == 'm') w.sm(c.bits, c.value);
      w.u(3, 5);
      ASSERT_FALSE(w.overflow());
      BitReader r(buf.data(), buf.size());
      r.skip(offset);
      std::int64_t got = 0;
      if (c.enc == 'u') got = static_cast<std::int64_t>(r.u(c.bits));
      if (c.enc == 's') got = r.s(c.bits);
      if (c.enc == 'm') got = r.sm(c.bits);
      EXPECT_EQ(got, c.value);
      EXPECT_EQ(r.u(3), 5u);  // the field did not spill into its neighbour
      EXPECT_FALSE(r.overrun());
    }
  }
}

TEST(RtcmBits, FieldsEndingAtTheLastBitReadBack) {
  // Every width at every offset in a buffer that ends with the field, so the
  // reader never has a whole word after the field's first byte.
  for (unsigned bits = 1; bits <= 64; ++bits) {
    for (unsigned offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(testing::Message() << bits << " bits at " << offset);
      const std::uint64_t value = 0xA5C3'96F0'1E2D'4B87ull >> (64 - bits);
      std::vector<std::uint8_t> buf((offset + bits + 7) / 8);
      BitWriter w(buf.data(), buf.size());
      w.u(offset, 0x7F);
      w.u(bits, value);
      ASSERT_FALSE(w.overflow());
      BitReader r(buf.data(), buf.size());
      EXPECT_EQ(r.u(offset), (1u << offset) - 1);  // the low bits of 0x7F
      EXPECT_EQ(r.u(bits), value);
      EXPECT_FALSE(r.overrun());
    }
  }
}

TEST(RtcmBits, RunsReadAsSingleFieldsWhereverTheyEnd) {
  // A run of fields (an MSM column) read in one call gives what reading them
  // one by one gives: every width, at every offset, with the run ending from
  // well inside the data to past its end.
  std::vector<std::uint8_t> buf(40);
  std::uint32_t x = 99;
  for (auto& b : buf) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  for (unsigned bits = 1; bits <= 64; ++bits) {
    for (unsigned offset = 0; offset < 8; ++offset) {
      for (std::size_t count = 0; count * bits <= buf.size() * 8 + bits; ++count) {
        SCOPED_TRACE(testing::Message() << count << " x " << bits << " bits at " << offset);
        BitReader one(buf.data(), buf.size());
        BitReader run(buf.data(), buf.size());
        one.skip(offset);
        run.skip(offset);
        std::vector<std::uint64_t> want(count), got(count);
        for (auto& v : want) v = one.u(bits);
        run.u_run(bits, count, got.data());
        ASSERT_EQ(got, want);
        ASSERT_EQ(run.pos(), one.pos());
        ASSERT_EQ(run.overrun(), one.overrun());
      }
    }
  }
}

TEST(RtcmBits, SignMagnitudeAndBoundsAreExplicit) {
  const std::uint8_t bytes[] = {0x80, 0x01};  // sign bit set, magnitude 1 in 16 bits
  BitReader r(bytes, 2);
  EXPECT_EQ(r.sm(16), -1);
  EXPECT_EQ(r.u(1), 0u);  // past the end: zero, and marked
  EXPECT_TRUE(r.overrun());

  std::array<std::uint8_t, 2> out{};
  BitWriter w(out.data(), out.size());
  w.u(12, 0xABC);
  w.u(5, 1);  // one bit too many
  EXPECT_TRUE(w.overflow());
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xC0);  // nothing written past the end, nothing half-written
}

TEST(RtcmFrame, ScanFindsFramesAndWaitsForPartialOnes) {
  const auto a = frame_of({0x3E, 0xD0, 0x01});
  const auto b = frame_of({});
  std::vector<std::uint8_t> buf = {0x00, 0x11};
  buf.insert(buf.end(), a.begin(), a.end());
  buf.insert(buf.end(), b.begin(), b.end());

  Scan s = scan(buf, 0);
  ASSERT_EQ(s.kind, Scan::Frame);
  EXPECT_EQ(s.start, 2u);
  EXPECT_EQ(s.len, a.size());
  s = scan(buf, s.start + s.len);
  ASSERT_EQ(s.kind, Scan::Frame);
  EXPECT_EQ(s.len, 6u);
  EXPECT_EQ(frame_number(std::span(buf).subspan(s.start, s.len)), -1);
  EXPECT_EQ(scan(buf, buf.size()).kind, Scan::None);

  // Every cut of a frame short of its end waits at the preamble.
  for (std::size_t cut = 1; cut < a.size(); ++cut) {
    SCOPED_TRACE(cut);
    s = scan(std::span(a).first(cut), 0);
    EXPECT_EQ(s.kind, Scan::Partial);
    EXPECT_EQ(s.start, 0u);
  }
}

TEST(RtcmFrame, BadCandidateLosesOnlyItsPreamble) {
  // A corrupted frame whose payload holds a whole valid frame.
  const auto inner = frame_of({0x3E, 0xD0});
  std::vector<std::uint8_t> payload = {0x00};
  payload.insert(payload.end(), inner.begin(), inner.end());
  auto outer = frame_of(payload);
  outer.back() ^= 0xFF;
  const Scan s = scan(outer, 0);
  ASSERT_EQ(s.kind, Scan::Frame);
  EXPECT_EQ(s.start, 4u);
  EXPECT_EQ(s.len, inner.size());
  EXPECT_EQ(frame_number(std::span(outer).subspan(s.start, s.len)), 1005);
}
