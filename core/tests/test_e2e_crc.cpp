/*
 * Tests the end-to-end CRC routines in three ways. Each one-shot function is checked against a
 * shared table of inputs and expected results, and against its value on empty input. Each
 * incremental calculator is checked against its one-shot function when the input is fed in two
 * pieces. kCrcs widens every width to a 64-bit result so a single loop can walk all of them, so
 * its order must match the rows of expected and the entries of want.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/crc.hpp"

using namespace morvek_core::e2e;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters' bytes with no terminator, so "123456789" gives nine bytes.
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Pairs a label for SCOPED_TRACE with a CRC whose unsigned result is widened to 64 bits without
// changing its value, so it compares directly with the hex literals.
struct Named {
  const char* name;
  std::uint64_t (*fn)(crc::Bytes);
};

// Each CRC as a 64-bit function so one table covers every width.
const Named kCrcs[] = {
    {"CRC-8 SAE J1850", [](crc::Bytes d) -> std::uint64_t { return crc::crc8(d); }},
    {"CRC-8H2F", [](crc::Bytes d) -> std::uint64_t { return crc::crc8h2f(d); }},
    {"CRC-16 CCITT-FALSE", [](crc::Bytes d) -> std::uint64_t { return crc::crc16(d); }},
    {"CRC-32 P4", [](crc::Bytes d) -> std::uint64_t { return crc::crc32p4(d); }},
    {"CRC-64 ECMA", [](crc::Bytes d) -> std::uint64_t { return crc::crc64(d); }},
    {"CRC-8 zero start", [](crc::Bytes d) -> std::uint64_t { return crc::Crc8Zero().update(d).value(); }},
};

}  // namespace

TEST(E2eCrc, CheckValuesAndLibraryVectors) {
  // Inputs and results of the CRC library's published test table, plus the usual
  // check value over "123456789".
  const std::vector<Bytes> inputs = {
      ascii("123456789"),
      {0x00, 0x00, 0x00, 0x00},
      {0xF2, 0x01, 0x83},
      {0x0F, 0xAA, 0x00, 0x55},
      {0x00, 0xFF, 0x55, 0x11},
      {0x33, 0x22, 0x55, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
      {0x92, 0x6B, 0x55},
      {0xFF, 0xFF, 0xFF, 0xFF},
  };
  // One row per kCrcs entry in kCrcs order and one column per input. The sixth entry, zero-start
  // CRC-8, has no row.
  const std::vector<std::vector<std::uint64_t>> expected = {
      {0x4B, 0x59, 0x37, 0x79, 0xB8, 0xCB, 0x8C, 0x74},
      {0xDF, 0x12, 0xC2, 0xC6, 0x77, 0x11, 0x33, 0x6C},
      {0x29B1, 0x84C0, 0xD374, 0x2023, 0xB8F9, 0xF53F, 0x0745, 0x1D0F},
      {0x1697D06A, 0x6FB32240, 0x4F721A25, 0x20662DF8, 0x9BD7996E, 0xA65A343D, 0xEE688A78, 0xFFFFFFFF},
      {0x995DC9BBDF1939FAull, 0xF4A586351E1B9F4Bull, 0x319C27668164F1C6ull, 0x54C5D0F7667C1575ull,
       0xA63822BE7E0704E6ull, 0x701ECEB219A8E5D5ull, 0x5FAA96A9B59F3E4Eull, 0xFFFFFFFF00000000ull},
  };
  // Bounded by expected.size(), which is 5, so the row-less sixth kCrcs entry is skipped here.
  for (std::size_t c = 0; c < expected.size(); ++c) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(std::string(kCrcs[c].name) + " input " + std::to_string(i));
      EXPECT_EQ(kCrcs[c].fn(inputs[i]), expected[c][i]);
    }
  }
  // The zero-start CRC-8 has no row above, so only its value over "123456789" is checked.
  EXPECT_EQ(crc::Crc8Zero().update(ascii("123456789")).value(), 0x37);
}

// With no bytes fed, each CRC must return its start value XORed with its final XOR. want holds six
// values, one for every kCrcs entry in order.
TEST(E2eCrc, EmptyInputGivesStartXorFinal) {
  const std::uint64_t want[] = {0x00, 0x00, 0xFFFF, 0x00000000, 0x0000000000000000ull, 0x00};
  for (std::size_t c = 0; c < std::size(kCrcs); ++c) {
    SCOPED_TRACE(kCrcs[c].name);
    EXPECT_EQ(kCrcs[c].fn({}), want[c]);
  }
}

// Cuts run from 0 to 37, so both an empty first piece and an empty second piece are covered. Equal
// results show that update continues from the previous register instead of restarting.
TEST(E2eCrc, PiecesChainLikeOneRun) {
  Bytes data(37);
  // The cast reduces i * 73 + 11 modulo 256, e.g. i = 4 gives 303, stored as 47.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 73 + 11);
  const crc::Bytes all(data);
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(crc::Crc32P4().update(all.first(cut)).update(all.subspan(cut)).value(), crc::crc32p4(all));
    EXPECT_EQ(crc::Crc64().update(all.first(cut)).update(all.subspan(cut)).value(), crc::crc64(all));
    EXPECT_EQ(crc::Crc16().update(all.first(cut)).update(all.subspan(cut)).value(), crc::crc16(all));
    EXPECT_EQ(crc::Crc8H2F().update(all.first(cut)).update(all.subspan(cut)).value(), crc::crc8h2f(all));
    EXPECT_EQ(crc::Crc8().update(all.first(cut)).update(all.subspan(cut)).value(), crc::crc8(all));
  }
}
