/*
 * Tests the candump text-line reader and writer. `parse` fills a caller-owned `DumpLine` whose
 * `frame` variant holds a data, remote, error or CAN FD frame, and reports failures as error text.
 * `parse_common` is a one-pass reader for common lines: it must either produce exactly what
 * `parse` gives or return false and leave the record unwritten. `format` appends a line for data
 * and FD frames, and its output must parse back to the same record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/candump.hpp"

using namespace morvek_core;
using namespace morvek_core::transport::candump;

namespace {

// Gives an empty string on success and the error's text otherwise, so each error case compares
// only the message.
std::string parse_error(std::string_view line) {
  DumpLine d;
  auto r = parse(line, d);
  return r.ok() ? "" : r.error().to_string();
}

// Copies `n` bytes into a vector so mismatches print their contents. Data and FD frames pass
// `len`; error frames always pass 8.
std::vector<std::uint8_t> bytes_of(const std::uint8_t* p, std::size_t n) { return {p, p + n}; }

TEST(CandumpParse, FrameKinds) {
  struct Case {
    const char* line;
    std::uint64_t time_us;
    const char* iface;
    int kind;  // variant index: 0 data, 1 remote, 2 error, 3 CAN FD
    std::uint32_t id;
    bool extended;
    std::vector<std::uint8_t> data;  // error frames: all 8; FD: padded
    std::uint8_t extra;              // remote: dlc; FD: flags
    std::optional<Direction> dir;
  };
  // Worked values: `(1700000000.000001)` becomes 1700000000 * 1000000 + 1 µs. An eight-digit ID
  // such as `00000800` is extended even though its value fits in 11 bits. After `##` the test
  // expects flags to be the written digit plus a 0x4 bit, so 1 gives 0x5 and 0 gives 0x4. Nine FD
  // data bytes come out as 12, padded with zeros. A trailing R or t sets the direction. A no-break
  // space and an em space around the line are accepted.
  const std::vector<Case> cases = {
      {"(0.000001) vcan0 7FF#", 1, "vcan0", 0, 0x7FF, false, {}, 0, {}},
      {"(1700000000.000001) can0 123#112233", 1700000000000001, "can0", 0, 0x123, false, {0x11, 0x22, 0x33}, 0, {}},
      {"  (1.000000) can1 00000800#00\n", 1000000, "can1", 0, 0x800, true, {0x00}, 0, {}},
      {"(1.000000) can0 1fffffff#aaBB", 1000000, "can0", 0, 0x1FFFFFFF, true, {0xAA, 0xBB}, 0, {}},
      {"(+1.+00002) can0 123#", 1000002, "can0", 0, 0x123, false, {}, 0, {}},
      {"(1.000000) can0 123#R", 1000000, "can0", 1, 0x123, false, {}, 0, {}},
      {"(1.000000) can0 123#R8", 1000000, "can0", 1, 0x123, false, {}, 8, {}},
      {"(1.000000) can0 20000080#0000000000000000", 1000000, "can0", 2, 0x80, false, {0, 0, 0, 0, 0, 0, 0, 0}, 0, {}},
      {"(1.000000) can0 20000004#0102", 1000000, "can0", 2, 0x4, false, {1, 2, 0, 0, 0, 0, 0, 0}, 0, {}},
      {"(1.000000) can0 123##1AABBCCDDEEFF001122", 1000000, "can0", 3, 0x123, false,
       {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0, 0, 0}, 0x5, {}},
      {"(1.000000) can0 18DAF110##0", 1000000, "can0", 3, 0x18DAF110, true, {}, 0x4, {}},
      {"(1.000000) can0 123#11 R", 1000000, "can0", 0, 0x123, false, {0x11}, 0, Direction::Rx},
      {"(1.000000) can0 123#11 t extra fields", 1000000, "can0", 0, 0x123, false, {0x11}, 0, Direction::Tx},
      {"\t(1.000000) can0 123#aAfF09\r\n", 1000000, "can0", 0, 0x123, false, {0xAA, 0xFF, 0x09}, 0, {}},
      {"\u00a0 (1.000000) can0 123#00 \u2003", 1000000, "can0", 0, 0x123, false, {0x00}, 0, {}},
  };
  // `SCOPED_TRACE` tags every failure with the input line, so a bad case can be found among the
  // many.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DumpLine d;
    auto r = parse(c.line, d);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(d.time_us, c.time_us);
    EXPECT_EQ(d.interface, c.iface);
    EXPECT_EQ(d.direction, c.dir);
    // This is an ASSERT rather than an EXPECT so a wrong variant stops the case before `std::get`
    // could throw `bad_variant_access`.
    ASSERT_EQ(static_cast<int>(d.frame.index()), c.kind);
    switch (c.kind) {
      case 0: {
        auto& f = std::get<DataFrame>(d.frame);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.extended, c.extended);
        EXPECT_EQ(bytes_of(f.data.data(), f.len), c.data);
        break;
      }
      case 1: {
        auto& f = std::get<RemoteFrame>(d.frame);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.dlc, c.extra);
        break;
      }
      case 2: {
        auto& f = std::get<ErrorFrame>(d.frame);
        EXPECT_EQ(f.error_class, c.id);
        EXPECT_EQ(bytes_of(f.data.data(), 8), c.data);
        break;
      }
      case 3: {
        auto& f = std::get<FdFrame>(d.frame);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.extended, c.extended);
        EXPECT_EQ(f.flags, c.extra);
        EXPECT_EQ(bytes_of(f.data.data(), f.len), c.data);
        break;
      }
    }
  }
}

// One DumpLine serves a whole log: a short CAN FD frame after a long one must
// still come out padded with zero bytes, not with the bytes of the frame before.
TEST(CandumpParse, ReusedLineKeepsNothingOfTheFrameBefore) {
  // 128 F digits make 64 bytes of 0xFF. The next line's nine bytes are padded to 12, and the last
  // three must be zero, not 0xFF left over from the first frame.
  DumpLine d;
  ASSERT_TRUE(parse("(1.000000) can0 123##1" + std::string(128, 'F'), d).ok());
  ASSERT_TRUE(parse("(2.000000) can1 456##0112233445566778899", d).ok());
  const auto& fd = std::get<FdFrame>(d.frame);
  EXPECT_EQ(fd.id, 0x456u);
  EXPECT_EQ(d.interface, "can1");
  EXPECT_EQ(bytes_of(fd.data.data(), fd.len),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0, 0, 0}));
  // Switching the variant from FD to data must keep only the one new byte.
  ASSERT_TRUE(parse("(3.000000) can1 789#01", d).ok());
  const auto& data = std::get<DataFrame>(d.frame);
  EXPECT_EQ(bytes_of(data.data.data(), data.len), (std::vector<std::uint8_t>{0x01}));
}

TEST(CandumpParse, Errors) {
  // 130 hex digits make 65 bytes, one over the 64-byte FD maximum.
  const std::string long_fd = "(1.000000) can0 123##0" + std::string(130, 'A');  // 65 bytes
  // The timestamp needs parentheses and exactly six fraction digits. 18446744073709.551616 s is
  // one microsecond past `UINT64_MAX`, so it must fail. A doubled space before the interface
  // counts as an invalid frame. A three-digit ID above 7FF, an odd number of hex digits, `R9`, and
  // nine classic data bytes are each rejected.
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"(1.5) can0 123#", "Invalid timestamp"},
      {"1.000000 can0 123#", "Invalid timestamp"},
      {"(1.0000001) can0 123#", "Invalid timestamp"},
      {"(1000000) can0 123#", "Invalid timestamp"},
      {"() can0 123#", "Invalid timestamp"},
      {"(-1.000000) can0 123#", "Invalid timestamp"},
      {"(18446744073710.000000) can0 123#", "Invalid timestamp"},
      {"(18446744073709.551616) can0 123#", "Invalid timestamp"},
      {"", "Invalid timestamp"},
      {"(1.000000)", "Unexpected end of line"},
      {"(1.000000) can0", "Unexpected end of line"},
      {"(1.000000)  can0 123#", "Invalid CAN frame"},
      {"(1.000000) can0 800#00", "Invalid CAN frame"},
      {"(1.000000) can0 40000000#00", "Invalid CAN frame"},
      {"(1.000000) can0 123#123", "Invalid CAN frame"},
      {"(1.000000) can0 1234#00", "Invalid CAN frame"},
      {"(1.000000) can0 12#00", "Invalid CAN frame"},
      {"(1.000000) can0 123", "Invalid CAN frame"},
      {"(1.000000) can0 12G#00", "Invalid CAN frame"},
      {"(1.000000) can0 123#1G", "Invalid CAN frame"},
      {"(1.000000) can0 123#\xC3\xA4", "Invalid CAN frame"},
      {"(1.000000) can0 123#0\xFF", "Invalid CAN frame"},
      {"(1.000000) can0 123#R9", "Invalid CAN frame"},
      {"(1.000000) can0 123#Rx", "Invalid CAN frame"},
      {"(1.000000) can0 123#001122334455667788", "Invalid CAN frame"},
      {"(1.000000) can0 123##", "Invalid CAN frame"},
      {"(1.000000) can0 123##G00", "Invalid CAN frame"},
      {"(1.000000) can0 123##0ABC", "Invalid CAN frame"},
      {long_fd, "Invalid CAN frame"},
      {"(1.000000) can0 2000000F#001122334455667788", "Invalid CAN frame"},
      {"(1.000000) can0 123#11 X", "Invalid frame direction"},
      {"(1.000000) can0 123#11 Rx", "Invalid frame direction"},
  };
  // Every case checks only the error text, never the partial record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_error(c.line), c.error);
  }
}

// The one-pass reading of common lines takes a line only when it gives the
// record the general parser gives, and leaves the record alone otherwise.
TEST(CandumpParse, CommonLinesAgreeWithTheGeneralParser) {
  // The false cases include lines `parse` accepts but the fast reader declines: a plus-signed
  // timestamp, a remote or error frame, extra fields, a doubled space before the direction, and
  // non-ASCII whitespace or interface bytes.
  const struct {
    std::string line;
    bool common;
  } cases[] = {
      {"(1700000000.000001) can0 123#112233", true},
      {"(1700000000.000100) can0 00000001#0101010101010101 R\n", true},
      {"(0.000001) vcan0 7FF#", true},
      {"  (1.000000) can1 00000800#00\r\n", true},
      {"(1.000000) can0 1fffffff#aaBB t", true},
      {"(1.000000) can0 18DAF110##5A0A1A2A3A4A5A6A7A8A9AAAB", true},
      {"(1.000000) can0 123##0", true},
      {"(1.000000) can0 123##1" + std::string(128, 'F'), true},
      {"(9999999999999.999999) x 123#", true},
      {"(+1.+00002) can0 123#", false},
      {"(1.000000) can0 123#R", false},
      {"(1.000000) can0 20000080#0000000000000000", false},
      {"(1.000000) can0 123#11 t extra fields", false},
      {"\u00a0 (1.000000) can0 123#00 \u2003", false},
      {"(1.000000) \xC3\xA4 123#00", false},
      {"(1.000000)  can0 123#", false},
      {"(1.000000) can0 123#11  R", false},
      {"(1.000000) can0 123#11 X", false},
      {"(1.000000) can0 800#00", false},
      {"(1.000000) can0 40000000#00", false},
      {"(1.000000) can0 123#123", false},
      {"(1.000000) can0 123#001122334455667788", false},
      {"(1.000000) can0 123##", false},
      {"(1.000000) can0 123##0" + std::string(130, 'A'), false},
      {"(18446744073709.551616) can0 123#", false},
      {"(12345678901234567890.000000) can0 123#", false},
      {"(1.0000001) can0 123#", false},
      {"(1.000000) can0", false},
      {"", false},
  };
  // The sentinel values "untouched" and 42 reveal any write the fast reader makes before rejecting
  // a line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DumpLine fast;
    fast.interface = "untouched";
    fast.time_us = 42;
    ASSERT_EQ(parse_common(c.line, fast), c.common);
    if (!c.common) {
      EXPECT_EQ(fast.interface, "untouched");
      EXPECT_EQ(fast.time_us, 42u);
      continue;
    }
    DumpLine general;
    ASSERT_TRUE(parse(c.line, general).ok());
    // Compares whole records, so every field the fast reader sets must equal the general parser's.
    EXPECT_TRUE(fast == general);
  }
}

// The ID is written as three hex digits for standard frames and eight for extended. Time is
// written as seconds with six fraction digits, so 3 µs becomes `(0.000003)`. The FD flags digit is
// written as stored: 0x5 gives `##5`.
TEST(CandumpFormat, Lines) {
  DumpLine d;
  d.interface = "can0";
  d.time_us = 1700000000000001;
  d.frame = DataFrame{0x123, false, 3, {0x11, 0x22, 0x33}};
  std::string out;
  format(d, out);
  EXPECT_EQ(out, "(1700000000.000001) can0 123#112233\n");

  out.clear();
  d.time_us = 1700000000500000;
  FdFrame fd;
  fd.id = 0x18DAF110;
  fd.extended = true;
  fd.flags = 0x5;
  fd.len = 12;
  for (int i = 0; i < 12; ++i) fd.data[i] = static_cast<std::uint8_t>(0xA0 + i);
  d.frame = fd;
  format(d, out);
  EXPECT_EQ(out, "(1700000000.500000) can0 18DAF110##5A0A1A2A3A4A5A6A7A8A9AAAB\n");

  out.clear();
  d.time_us = 3;
  d.frame = DataFrame{0x5, true, 0, {}};
  format(d, out);
  EXPECT_EQ(out, "(0.000003) can0 00000005#\n");

  // `out` is not cleared between the two calls. Staying empty shows that neither the remote frame
  // nor the error frame appends anything.
  out.clear();
  d.frame = RemoteFrame{0x1, false, 2};
  format(d, out);
  d.frame = ErrorFrame{0x4, {}};
  format(d, out);
  EXPECT_EQ(out, "");
}

// `UINT64_MAX` µs tests the widest timestamp, 18446744073709.551615. The lengths 0, 1, 8, 12 and
// 64 span the valid FD sizes from the smallest to the largest.
TEST(CandumpFormat, RoundTrip) {
  DumpLine d;
  d.interface = "vcan7";
  d.time_us = UINT64_MAX;
  for (std::uint8_t len : {0, 1, 8, 12, 64}) {
    SCOPED_TRACE(int(len));
    FdFrame fd;
    fd.id = 0x7FF;
    fd.flags = 0x6;
    fd.len = len;
    for (int i = 0; i < len; ++i) fd.data[i] = static_cast<std::uint8_t>(i * 7);
    d.frame = fd;
    std::string out;
    format(d, out);
    DumpLine back;
    ASSERT_TRUE(parse(out, back).ok()) << out;
    EXPECT_EQ(back.time_us, d.time_us);
    EXPECT_EQ(back.interface, "vcan7");
    auto& f = std::get<FdFrame>(back.frame);
    EXPECT_EQ(f.flags, 0x6);
    EXPECT_EQ(f.len, len);
    // Compares whole arrays, so the bytes past `len` in the parsed frame must match those the
    // freshly made `FdFrame` holds.
    EXPECT_EQ(f.data, fd.data);
  }
}

}  // namespace
