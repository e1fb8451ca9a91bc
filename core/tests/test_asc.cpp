/*
 * Tests the ASC text log format: records go through Writer into a temporary file and come back as
 * text lines, or hand-written text goes through Reader and is summarised per record. Utc pins the
 * process time zone so the date lines come out the same on every machine. read_text_log keeps
 * calling next() after an error, so each case sees every good record plus the message of the last
 * failed line. Channels are zero-based in records and one-based in the text: channel 1 is written
 * as 2, and a line on channel 3 reads back as 2.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "text.hpp"
#include "tmp_files.hpp"
#include "transport/asc.hpp"

using namespace morvek_core;
using namespace morvek_core::transport::asc;
using morvek_test::open_fd;
using morvek_test::read_text;
using morvek_test::TmpDir;
using morvek_test::write_file;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Runs the test's time formatting in UTC; restores the zone afterwards.
class Utc {
 public:
  // The old TZ is saved before being overwritten, and tzset() makes the C time functions pick up
  // the change in both directions.
  Utc() {
    const char* tz = std::getenv("TZ");
    if (tz) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~Utc() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

LogRecord rec(double t, std::uint32_t id, Bytes data, bool fd = false) {
  LogRecord r;
  r.timestamp = t;
  r.id = id;
  r.data = std::move(data);
  r.fd = fd;
  r.rx = true;
  r.channel = 1;
  // Payloads up to 8 bytes use their length as DLC, 9 to 12 bytes give 9 and anything longer gives
  // 15: 12 bytes give 9, 64 give 15.
  r.dlc = static_cast<std::uint8_t>(r.data.size() <= 8 ? r.data.size() : r.data.size() <= 12 ? 9 : 15);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string write_log(const TmpDir& dir, const std::vector<LogRecord>& recs) {
  std::string path = dir.file("a.asc");
  auto w = Writer::create(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_TRUE(w.ok());
  for (const auto& r : recs) EXPECT_TRUE(w->write(r).ok());
  // finish() runs before the path is returned, so the file is read only after writing has ended.
  w->finish();
  return path;
}

struct Outcome {
  std::vector<LogRecord> records;
  std::string error;
};

Outcome read_text_log(const TmpDir& dir, const std::string& text) {
  write_file(dir.file("r.asc"), text);
  Reader r(open_fd(dir.file("r.asc")));
  Outcome o;
  // The guard bounds the loop at 1000 calls; an error keeps only its message, so a later error
  // overwrites an earlier one, and an empty result ends the read.
  for (int guard = 0; guard < 1000; ++guard) {
    auto n = r.next();
    if (!n) {
      o.error = n.error().to_string();
      continue;  // the bad line is consumed; reading goes on
    }
    if (!*n) break;
    o.records.push_back(std::move(**n));
  }
  return o;
}

TEST(AscDate, Text) {
  Utc utc;
  // In UTC the value prints with its milliseconds kept; NaN and 1e300 give an empty result rather
  // than text.
  EXPECT_EQ(date_text(1704463387.123), "Fri Jan 05 14:03:07.123 2024");
  EXPECT_EQ(date_text(0.0), "Thu Jan 01 00:00:00.000 1970");
  EXPECT_FALSE(date_text(std::nan("")));
  EXPECT_FALSE(date_text(1e300));
}

TEST(AscWriter, Lines) {
  Utc utc;
  TmpDir dir;
  auto classic = rec(1704463387.5, 0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  auto ext = rec(1704463388.25, 0x1ABCDEF, {});
  ext.extended = true;
  auto fd64 = rec(1704463399.000001, 0x18DAF110, Bytes(64, 0xAB), true);
  fd64.extended = true;
  fd64.brs = true;
  auto fd12 = rec(1704463399.5, 0x7FF, Bytes(12, 0x01), true);
  fd12.esi = true;
  auto early = rec(1.0, 0x1, {0xFF});
  // Times are written relative to the first record, 1704463387.5: ext lands 0.75 s later and fd64
  // 11.500001 s later, and that first time also sets the Begin Triggerblock date.
  auto path = write_log(dir, {classic, ext, fd64, fd12, early});
  auto lines = lines_of(read_text(path));
  // Eleven lines: three header lines, Begin Triggerblock, the start line, five records and End
  // TriggerBlock.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0].substr(0, 5), "date ");
  EXPECT_EQ(lines[1], "base hex  timestamps absolute");
  EXPECT_EQ(lines[2], "internal events logged");
  EXPECT_EQ(lines[3], "Begin Triggerblock Fri Jan 05 14:03:07.500 2024");
  EXPECT_EQ(lines[4], " 0.000000 Start of measurement");
  EXPECT_EQ(lines[5], " 0.000000 2  123             Rx   d 8 11 22 33 44 55 66 77 88");
  EXPECT_EQ(lines[6], " 0.750000 2  1ABCDEFx        Rx   d 0 ");
  // The 32 spaces fill the name column; then come fd64's brs and esi (1 0 here, 0 1 for fd12), the
  // DLC in hex and the data length in decimal.
  const std::string fd64_line = "11.500001 CANFD   2 Rx   18DAF110x  " + std::string(32, ' ') + " 1 0 f 64 " +
                                [] {
                                  std::string s;
                                  for (int i = 0; i < 64; ++i) s += i ? " AB" : "AB";
                                  return s;
                                }() +
                                "        0    0     3000        0        0        0        0        0";
  EXPECT_EQ(lines[7], fd64_line);
  EXPECT_EQ(lines[8], "12.000000 CANFD   2 Rx        7FF  " + std::string(32, ' ') +
                          " 0 1 9 12 01 01 01 01 01 01 01 01 01 01 01 01        0    0     5000        0        0"
                          "        0        0        0");
  EXPECT_EQ(lines[9], " 1.000000 2  1               Rx   d 1 FF");  // earlier than the start: unchanged
  EXPECT_EQ(lines[10], "End TriggerBlock");
}

TEST(AscWriter, EmptyLogAndZeroTimes) {
  TmpDir dir;
  auto lines = lines_of(read_text(write_log(dir, {})));
  // With no records only the three header lines and End TriggerBlock are written; Begin
  // Triggerblock and the start line appear only once there is a record.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "End TriggerBlock");

  // The first 0.0 becomes the start; 5.0 is 5 s after it and the following 0.0 reuses 5.0, giving
  // 9 lines in all.
  auto path = write_log(dir, {rec(0.0, 1, {}), rec(5.0, 2, {}), rec(0.0, 3, {})});
  lines = lines_of(read_text(path));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[5].substr(0, 9), " 0.000000");
  EXPECT_EQ(lines[6].substr(0, 9), " 5.000000");
  EXPECT_EQ(lines[7].substr(0, 9), " 5.000000");  // a zero time takes the previous one

  // A run of zero times keeps the last real time, rather than falling back to
  // an absolute 0 from the second record of the run on.
  path = write_log(dir, {rec(1.0, 1, {}), rec(5.0, 2, {}), rec(0.0, 3, {}), rec(0.0, 4, {}), rec(6.0, 5, {})});
  // With the start at 1.0, 5.0 becomes 4, both zero times repeat 4, and 6.0 becomes 5.
  lines = lines_of(read_text(path));
  ASSERT_EQ(lines.size(), 11u);
  const char* const want[] = {" 0.000000", " 4.000000", " 4.000000", " 4.000000", " 5.000000"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[5 + i].substr(0, 9), want[i]) << i;
}

TEST(AscReader, RoundTrip) {
  TmpDir dir;
  auto a = rec(1700000000.25, 0x123, {1, 2, 3});
  auto b = rec(1700000001.5, 0x1FFFFFFF, Bytes(64, 0x7E), true);
  b.extended = true;
  b.brs = true;
  b.esi = true;
  auto c = rec(1700000002.000001, 0x10, Bytes(12, 0x01), true);
  c.channel = 0;
  auto d = rec(1700000003.0, 0x10, {}, true);  // CAN FD without data: read as remote
  // The writer's output is read back as text, so timestamps return relative to a.timestamp and
  // channel 0 survives the one-based text.
  auto back = read_text_log(dir, read_text(write_log(dir, {a, b, c, d})));
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.records.size(), 4u);
  const LogRecord* sent[] = {&a, &b, &c, &d};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& r = back.records[i];
    EXPECT_NEAR(r.timestamp, sent[i]->timestamp - a.timestamp, 1e-6);
    EXPECT_EQ(r.id, sent[i]->id);
    EXPECT_EQ(r.extended, sent[i]->extended);
    EXPECT_EQ(r.fd, sent[i]->fd);
    EXPECT_EQ(r.brs, sent[i]->brs);
    EXPECT_EQ(r.esi, sent[i]->esi);
    EXPECT_EQ(r.data, sent[i]->data);
    EXPECT_EQ(r.channel, sent[i]->channel);
    EXPECT_TRUE(r.rx);
  }
  EXPECT_TRUE(back.records[3].remote);
  // The 64-byte frame reads back with DLC 15, matching what rec() set when writing it.
  EXPECT_EQ(back.records[1].dlc, 15);
}

TEST(AscReader, Lines) {
  TmpDir dir;
  // Each expect entry is built by the loop below as hex id/extended/channel/data/flags, with F, B,
  // R and E for fd, brs, remote and error; a case checks the records and the last error message
  // together.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> expect;  // "id/ext/ch/data-hex/flags"
    const char* error;
  } cases[] = {
      {"decimal base", "date x\nbase dec timestamps absolute\n1.0 1 291 Rx d 2 10 255\n", {"123/0/0/0AFF/"}, ""},
      {"octal base ignored", "base oct\n1.0 1 1A Rx d 1 FF\n", {"1A/0/0/FF/"}, ""},
      {"bad identifier", "1.0 1 12G Rx d 1 FF\n2.0 1 5 Rx d 0\n", {"5/0/0//"}, "parse error: invalid CAN id"},
      {"fifth word not d or r", "1.0 1 12 Rx e 1 FF\n", {}, ""},
      {"fewer data words than the DLC", "1.0 1 12 Rx d 8 01 02 03\n", {"12/0/0/010203/"}, ""},
      {"data stops at a bad word", "1.0 1 12 Rx d 8 01 zz 03\n", {"12/0/0/01/"}, ""},
      {"DLC above 8", "1.0 1 12 Rx d F 01 02 03 04 05 06 07 08 09\n", {"12/0/0/0102030405060708/"}, ""},
      {"remote", "1.0 2 12x Tx r 4\n", {"12/1/1//R"}, ""},
      {"error frame", "1.0 1 ErrorFrame\n", {"0/0/0//E"}, ""},
      {"channel too big", "1.0 65536 12 Rx d 0\n", {}, ""},
      {"channel not digits", "1.0 +1 12 Rx d 0\n", {}, ""},
      {"not a time", "x1.0 1 12 Rx d 0\n", {}, ""},
      {"comments and markers", "// hi\nBegin TriggerBlock x\n 0.0 Start of measurement\n1 1 1 rx D 0\nEND TRIGGERBLOCK\n",
       {"1/0/0//"}, ""},
      {"CAN FD with a name", "1.0 CANFD 1 Rx 1x name 1 0 9 12 " + std::string("01 02 03 04 05 06 07 08 09 0A 0B 0C") +
                                 " 0 0 3000 0 0 0 0 0\n",
       {"1/1/0/0102030405060708090A0B0C/FB"}, ""},
      {"CAN FD data length above 64", "1.0 CANFD 1 Rx 1 1 0 f 100 " + [] {
         // Seventy data words against a declared length of 100; only the first 64 bytes are kept.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "01 ";
         return s;
       }() + "\n",
       {"1/0/0/" + [] {
          std::string s;
          for (int i = 0; i < 64; ++i) s += "01";
          return s;
        }() + "/FB"},
       ""},
      {"CAN FD ends before its length", "1.0 CANFD 1 Rx 1 1 0 f\n", {}, ""},
      {"CAN FD error frame", "1.0 CANFD 3 Rx ErrorFrame\n", {"0/0/2//FE"}, ""},
      {"blank lines and CRLF", "\r\n  \n1.0 1 7 Rx d 1 AA\r\n", {"7/0/0/AA/"}, ""},
      {"words past the data", "1.0 1 12 Rx d 2 01 02 Length = 123 BitCount = 64\n", {"12/0/0/0102/"}, ""},
      {"start of measurement past the data", "1.0 1 12 Rx d 1 01 start of measurement\n", {}, ""},
      {"data words of one and three digits", "1.0 1 12 Rx d 3 F 0F0 01\n", {"12/0/0/0FF001/"}, ""},
      {"identifier beyond 11 bits without the mark", "1.0 1 800 Rx d 0\n", {}, "parse error: invalid CAN id"},
      {"extended mark in capitals", "1.0 1 1ABX Rx d 1 01\n", {"1AB/1/0/01/"}, ""},
      {"time with a plus sign", "+1.5 1 12 Rx d 0\n", {"12/0/0//"}, ""},
      {"tabs between the words", "1.0\t1\t12\tRx\td\t1\tAB\n", {"12/0/0/AB/"}, ""},
      {"DLC of three digits", "1.0 1 12 Rx d 008 01 02\n", {"12/0/0/0102/"}, ""},
      {"DLC beyond a byte", "1.0 1 12 Rx d 100 01\n", {"12/0/0//"}, ""},
      {"CAN FD with its trailing numbers", "1.0 CANFD 2 Tx 18DAF110x 0 1 9 12 " +
                                               std::string("00 01 02 03 04 05 06 07 08 09 0A 0B") +
                                               "        0    0     5000        0        0\n",
       {"18DAF110/1/1/000102030405060708090A0B/F"}, ""},
      {"CAN FD of length 0 is remote", "1.0 CANFD 1 Rx 12 1 0 0 0 0 0 3000\n", {"12/0/0//FBR"}, ""},
      {"CAN FD data stops at a bad word", "1.0 CANFD 1 Rx 12 1 0 2 2 01 zz\n", {"12/0/0/01/FB"}, ""},
      {"CAN FD with start of measurement after the data", "1.0 CANFD 1 Rx 12 1 0 1 1 01 start of measurement\n",
       {}, ""},
      {"CAN FD with a bad identifier", "1.0 CANFD 1 Rx 1G 1 0 1 1 01\n", {}, "parse error: invalid CAN id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the decimal-base case 291 reads as 0x123 and the data words 10 255 as 0A FF; in the
    // bad-identifier case the error is kept while the next line still yields id 5.
    auto o = read_text_log(dir, c.text);
    EXPECT_EQ(o.error, c.error);
    std::vector<std::string> got;
    for (const auto& r : o.records) {
      // Ids are shown in upper-case hex without padding and data bytes as two digits each,
      // matching the expected strings.
      std::string s = text::hex_upper(r.id) + "/" + (r.extended ? "1" : "0") + "/" + std::to_string(r.channel) + "/";
      for (auto b : r.data) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", b);
        s += h;
      }
      s += "/";
      if (r.fd) s += "F";
      if (r.brs) s += "B";
      if (r.remote) s += "R";
      if (r.error) s += "E";
      got.push_back(s);
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST(AscReader, InvalidUtf8) {
  TmpDir dir;
  // The invalid line yields the error message, and reading goes on to the line after it, so both
  // good records arrive.
  auto o = read_text_log(dir, "1.0 1 7 Rx d 1 AA\n\xff\xfe\n2.0 1 8 Rx d 0\n");
  EXPECT_EQ(o.error, "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(o.records.size(), 2u);
}

TEST(AscReader, OverlongLineIsSkipped) {
  TmpDir dir;
  // 3 << 20 is 3 MiB of one character on a single line; it is dropped without an error and the
  // records on either side are still read.
  std::string huge(3 << 20, 'a');
  auto o = read_text_log(dir, "1.0 1 7 Rx d 0\n" + huge + "\n2.0 1 8 Rx d 0\n");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.records.size(), 2u);
}

}  // namespace
