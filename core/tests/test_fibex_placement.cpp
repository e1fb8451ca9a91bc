/*
 * Checks how a PDU of a given byte length is placed into a frame at a bit offset, in low-high or
 * high-low byte order. Placement::place either refuses or returns a Placement whose bits vector
 * maps each PDU bit index (byte * 8 + bit) to a frame Position. apply then rewrites a
 * dbc::Signal's start bit and byte order from PDU coordinates into frame coordinates, or fails and
 * leaves the signal as it was. The last test cross-checks both against dbc::bits::Layout by
 * packing values through the bits map by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fibex/placement.hpp"

using namespace morvek_core;
using morvek_core::dbc::bits::Layout;
using morvek_core::dbc::bits::Position;
using morvek_core::fibex::Placement;

namespace {

// Builds a signal named S with only start, size and byte order set; every other field keeps its
// default.
dbc::Signal signal(std::uint32_t start, std::uint32_t size, bool big_endian) {
  dbc::Signal s;
  s.name = "S";
  s.start_bit = start;
  s.size = size;
  s.motorola = big_endian;
  return s;
}

}  // namespace

TEST(FibexPlacement, WhereAPduFits) {
  // Each row gives frame and PDU length in bytes, the offset bit, the byte order and whether place
  // accepts. Low-high: 2 bytes at bit 48 end at bit 64 of an 8-byte frame and fit, but at bit 49
  // they would run one bit past it. High-low in a 2-byte frame: at bit 7 both bytes fit, while at
  // bit 15 a 2-byte PDU would need a third frame byte. A 0-byte PDU fits even at bit 64. In the
  // last rows, 536870912 bytes is 4294967296 bits, past 32 bits, and 536870911 bytes still far
  // exceed a 254-byte frame.
  const struct { std::uint32_t frame, pdu, bit; bool high_low, fits; } cases[] = {
      {8, 2, 48, false, true}, {8, 2, 49, false, false}, {8, 8, 0, false, true}, {8, 9, 0, false, false},
      {2, 2, 7, true, true}, {2, 2, 15, true, false}, {2, 1, 15, true, true}, {8, 0, 64, false, true},
      {8, 1, 0xFFFFFFFF, false, false}, {8, 1, 0xFFFFFFFF, true, false},
      // Lengths from the file are checked before anything is allocated.
      {64, 0xFFFFFFFF, 0, false, false}, {254, 536870912, 0, true, false}, {254, 536870911, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pdu) + " bytes at " + std::to_string(c.bit));
    const auto p = Placement::place("F", c.frame, c.pdu, c.bit, c.high_low);
    ASSERT_EQ(p.has_value(), c.fits);
    if (p) {
      // There is one Position per PDU bit; widening to size_t before multiplying keeps pdu * 8
      // from wrapping in the check.
      EXPECT_EQ(p->bits.size(), std::size_t{c.pdu} * 8);
    }
  }
}

TEST(FibexPlacement, HighLowPduIsOneBigEndianNumber) {
  const auto p = Placement::place("F", 2, 2, 7, true);
  ASSERT_TRUE(p);
  // PDU byte 0 lands in frame byte 1, PDU byte 1 in frame byte 0.
  EXPECT_EQ(p->bits[0], (Position{1, 0}));
  // Bits keep their order inside a byte and only the byte order is reversed, so PDU bit 7 is still
  // bit 7, now of frame byte 1.
  EXPECT_EQ(p->bits[7], (Position{1, 7}));
  EXPECT_EQ(p->bits[8], (Position{0, 0}));
  EXPECT_EQ(p->bits[15], (Position{0, 7}));
}

TEST(FibexPlacement, SignalsMoveIntoTheFrame) {
  // in is the signal in PDU coordinates; start and big_endian are the expected frame start bit and
  // byte order. A low-high PDU at bit 16 shifts each start by 16 (7 to 23, 3 to 19). A big-endian
  // signal filling exactly one byte reads like a little-endian one, so it comes out little-endian
  // at start 4. In a high-low PDU at bit 7, the 3-bit signal at 2 in PDU byte 0 moves to frame
  // byte 1, start 8 + 2 = 10.
  const struct {
    const char* what;
    std::uint32_t frame, pdu, bit;
    bool high_low;
    dbc::Signal in;
    std::uint32_t start;
    bool big_endian;
    bool ok;
  } cases[] = {
      {"byte-aligned low-high keeps the order", 8, 4, 16, false, signal(7, 16, true), 23, true, true},
      {"byte-aligned low-high, little-endian", 8, 4, 16, false, signal(3, 12, false), 19, false, true},
      {"1-byte PDU at bit 4, little-endian", 2, 1, 4, false, signal(0, 8, false), 4, false, true},
      {"1-byte PDU at bit 4, big-endian becomes little", 2, 1, 4, false, signal(7, 8, true), 4, false, true},
      {"2-byte PDU at bit 4, big-endian across a byte", 4, 2, 4, false, signal(7, 16, true), 0, false, false},
      {"high-low PDU turns little-endian into big", 2, 2, 7, true, signal(0, 16, false), 7, true, true},
      {"high-low PDU turns big-endian into little", 2, 2, 7, true, signal(7, 16, true), 0, false, true},
      {"inside one byte of a high-low PDU", 2, 2, 7, true, signal(2, 3, false), 10, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = Placement::place("Frame", c.frame, c.pdu, c.bit, c.high_low);
    ASSERT_TRUE(p);
    dbc::Signal s = c.in;
    // apply gets the PDU length and the PDU and signal names, which appear in the error text
    // checked below.
    const Status st = p->apply(s, c.pdu, "Pdu", "S");
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      // A signal that crosses a PDU byte cannot be moved when the PDU starts in the middle of a
      // byte; the error text names the offset bit.
      EXPECT_EQ(st.error().to_string(),
                "FIBEX error: signal S of PDU Pdu: its bits are not one signal in frame Frame (a signal that "
                "crosses a byte of a PDU placed at bit " + std::to_string(c.bit) + ", not at a byte boundary)");
      // Left unchanged.
      EXPECT_EQ(s.start_bit, c.in.start_bit);
      EXPECT_EQ(s.motorola, c.in.motorola);
      continue;
    }
    EXPECT_EQ(s.start_bit, c.start);
    EXPECT_EQ(s.motorola, c.big_endian);
  }
}

// Every signal of every size at every start in both byte orders, in small PDUs
// placed everywhere in a small frame: a value packed in PDU coordinates reads back
// through the placed frame signal, or the placement is refused and then no frame
// signal holds exactly those bits.
TEST(FibexPlacement, PackedValuesReadBackThroughTheFrameSignal) {
  constexpr std::uint32_t kFrame = 3;
  std::size_t placed = 0, refused = 0;
  for (std::uint32_t pdu_len = 1; pdu_len <= 2; ++pdu_len) {
    for (bool high_low : {false, true}) {
      // Every offset in the 24-bit frame is tried; those place refuses are skipped.
      for (std::uint32_t b = 0; b < kFrame * 8; ++b) {
        const auto p = Placement::place("F", kFrame, pdu_len, b, high_low);
        if (!p) continue;
        for (std::uint32_t size = 1; size <= pdu_len * 8; ++size) {
          for (std::uint32_t start = 0; start < pdu_len * 8; ++start) {
            for (bool big_endian : {false, true}) {
              const Layout in_pdu(start, size, big_endian);
              // Signals that do not fit in the PDU are not valid input and are skipped.
              if (!in_pdu.fits(pdu_len)) continue;
              SCOPED_TRACE(testing::Message() << "PDU " << pdu_len << " at " << b << (high_low ? " hl" : " lh")
                                              << ", signal " << start << "/" << size << (big_endian ? " be" : " le"));
              // A fixed bit pattern cut to size bits; size is at most 16 here, so the shift stays
              // far below 64.
              const std::uint64_t value = 0xA5C3'96E1u & ((std::uint64_t{1} << size) - 1);
              std::vector<std::uint8_t> pdu_bytes(pdu_len, 0);
              in_pdu.write(pdu_bytes, value);
              std::vector<std::uint8_t> frame(kFrame, 0);
              // Builds the frame by hand, independently of apply: PDU bit i, bit i % 8 of byte i /
              // 8, is set at frame Position bits[i].
              for (std::size_t i = 0; i < p->bits.size(); ++i) {
                if (pdu_bytes[i / 8] >> (i % 8) & 1) frame[p->bits[i].byte] |= std::uint8_t(1u << p->bits[i].bit);
              }
              dbc::Signal s = signal(start, size, big_endian);
              // When apply succeeds, the rewritten start_bit and motorola must describe a signal
              // that fits the 3-byte frame and reads back the packed value.
              if (p->apply(s, pdu_len, "P", "S").ok()) {
                ++placed;
                const Layout in_frame(s.start_bit, s.size, s.motorola);
                ASSERT_TRUE(in_frame.fits(kFrame));
                EXPECT_EQ(in_frame.read(frame), value);
              } else {
                ++refused;
                // On refusal, the PDU signal's bit positions are mapped through bits into frame
                // positions. No frame signal of the same size, at any start and in either order,
                // may cover exactly that sequence, so a refusal is only accepted when no
                // equivalent frame signal exists.
                auto mapped = *dbc::bits::positions(start, size, big_endian, pdu_len);
                for (auto& pos : mapped) pos = p->bits[pos.byte * 8 + pos.bit];
                for (std::uint32_t fs = 0; fs < kFrame * 8; ++fs) {
                  for (bool fbe : {false, true}) {
                    EXPECT_NE(dbc::bits::positions(fs, size, fbe, kFrame), mapped) << fs << fbe;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // Lower bounds on both counters make sure both branches ran often, so the loops cannot pass by
  // skipping everything.
  EXPECT_GT(placed, 1000u);
  EXPECT_GT(refused, 100u);
}
