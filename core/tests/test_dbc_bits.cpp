/*
 * Tests bit placement for DBC signals in CAN frames. `positions` lists, for bit k of a signal's
 * value, the frame byte and bit that hold it, or returns nullopt when the signal does not fit the
 * frame length. `Layout` is a shift-based form of the same mapping, with `fits`, `read`,
 * `read_padded` and `write`. An exhaustive test checks that Layout agrees with `positions` for
 * every size and byte order over many starts and frame lengths.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "dbc/bits.hpp"

namespace {

using morvek_core::dbc::bits::Layout;
using morvek_core::dbc::bits::Position;
using morvek_core::dbc::bits::positions;

// `want` lists positions least significant bit first; nullopt means the signal does not fit in
// `length` bytes.
struct PositionCase {
  std::uint32_t start, size;
  bool big_endian;
  std::size_t length;
  std::optional<std::vector<Position>> want;
};

TEST(DbcBits, PositionsOfBothByteOrders) {
  // Little-endian start 4, size 8 runs up from byte 0 bit 4 into byte 1 bit 3. In big-endian order
  // the start names the most significant bit: start 0, size 2 puts the MSB at byte 0 bit 0 and the
  // LSB at byte 1 bit 7, so one byte is too short. A zero-size signal may start exactly at the
  // frame end (bit 8 of one byte) but not past it. Starts and sizes near 2^32 must yield nullopt,
  // not wrap around.
  const std::vector<PositionCase> cases = {
      {4, 8, false, 2, std::vector<Position>{{0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      {3, 4, true, 1, std::vector<Position>{{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
      {0, 2, true, 2, std::vector<Position>{{1, 7}, {0, 0}}},
      {0, 2, true, 1, std::nullopt},
      {7, 16, true, 2, std::vector<Position>{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7},
                                             {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}},
      {12, 4, false, 1, std::nullopt},
      {8, 0, false, 1, std::vector<Position>{}},
      {9, 0, false, 1, std::nullopt},
      {0xFFFFFFFF, 1, false, 64, std::nullopt},
      {0xFFFFFFFF, 0xFFFFFFFF, true, 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " size " << c.size << " big " << c.big_endian
                                    << " length " << c.length);
    EXPECT_EQ(positions(c.start, c.size, c.big_endian, c.length), c.want);
  }
}

TEST(DbcBits, FullWidthSignalsAtTheFrameEdges) {
  struct Case { std::uint32_t start; bool big; std::size_t length; bool fits; };
  // A 64-bit signal fills an 8-byte frame only from little-endian start 0 or big-endian start 7.
  // Little-endian start 63 needs bits 63 to 126, which fit in 16 bytes.
  const std::vector<Case> cases = {
      {0, false, 8, true}, {1, false, 8, false}, {7, true, 8, true}, {6, true, 8, false}, {63, false, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << (c.big ? " big" : " little"));
    EXPECT_EQ(positions(c.start, 64, c.big, c.length).has_value(), c.fits);
    EXPECT_EQ(Layout(c.start, 64, c.big).fits(c.length), c.fits);
  }
}

// The shift-based layout must place every bit exactly where the position list does,
// for every start, size and byte order that a frame of up to 16 bytes can hold.
TEST(DbcBits, LayoutAgreesWithPositionsEverywhere) {
  // A fixed seed makes the random frame bytes and write patterns the same on every run.
  std::mt19937_64 rng(7);
  for (bool big : {false, true}) {
    for (std::uint32_t size = 0; size <= 64; ++size) {
      // The first 16 bytes, and the last 8 of the longest frame read from a padded copy.
      for (std::uint32_t start = 0; start < 512; start = start == 127 ? 448 : start + 1) {
        // Starts 448 to 511 are bits of bytes 56 to 63, the end of a 64-byte frame.
        const Layout layout(start, size, big);
        for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{9}, std::size_t{16},
                                   std::size_t{64}}) {
          const auto pos = positions(start, size, big, length);
          ASSERT_EQ(layout.fits(length), pos.has_value()) << start << " " << size << " " << big << " " << length;
          if (!pos) continue;
          std::vector<std::uint8_t> frame(length);
          for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
          // The expected value is built one bit at a time from the position list, bit k of the
          // frame going to bit k of the value.
          std::uint64_t want = 0;
          for (std::size_t k = 0; k < pos->size(); ++k)
            want |= static_cast<std::uint64_t>((frame[(*pos)[k].byte] >> (*pos)[k].bit) & 1) << k;
          ASSERT_EQ(layout.read(frame), want) << start << " " << size << " " << big;
          // Set bits past the frame's end must not leak into the pattern.
          std::array<std::uint8_t, Layout::kPaddedSize> padded;
          // Bytes past the copied frame are all ones, so any bit `read_padded` takes from beyond
          // `length` would show up as a mismatch.
          padded.fill(0xFF);
          std::copy(frame.begin(), frame.end(), padded.begin());
          ASSERT_EQ(layout.read_padded(padded.data()), want) << start << " " << size << " " << big << " padded";

          const std::uint64_t pattern = rng();
          std::vector<std::uint8_t> expected = frame;
          for (std::size_t k = 0; k < pos->size(); ++k) {
            const auto [byte, bit] = (*pos)[k];
            // Only the signal's bits take pattern bits; all other frame bits must come through
            // `write` unchanged.
            expected[byte] = static_cast<std::uint8_t>((expected[byte] & ~(1u << bit)) | (((pattern >> k) & 1) << bit));
          }
          layout.write(frame, pattern);
          ASSERT_EQ(frame, expected) << start << " " << size << " " << big;
        }
      }
    }
  }
}

}  // namespace
