#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "close_wait.hpp"
#include "tmp_files.hpp"
#include "transport/can_log.hpp"
#include "transport/file.hpp"

using namespace morvek_core;
using namespace morvek_core::transport;
using message::CanHeader;
using message::Packet;
using morvek_test::read_text;
using morvek_test::TmpDir;
using morvek_test::write_file;
using time::Duration;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Parse errors are returned unchanged, so tests can compare parse failures and open failures
// through the same Result.
Result<TransportPtr> open_url(const std::string& url) {
  auto ep = url::Endpoint::parse(url);
  if (!ep) return std::move(ep).error();
  return file::open(std::move(*ep));
}

// A failure is recorded as nonfatal, with the URL and error text, and null is returned, so callers
// still ASSERT on the pointer before using it.
TransportPtr must_open(const std::string& url) {
  auto t = open_url(url);
  EXPECT_TRUE(t.ok()) << url << ": " << (t.ok() ? "" : t.error().to_string());
  return t.ok() ? *t : nullptr;
}

// Every format receives the same header (id 0x41, all three flags false) and the same timestamp,
// which is why the candump check in FormatChoice can look for the "(1700000000." prefix.
Packet data_packet(Bytes data) {
  Packet p;
  p.data = std::move(data);
  p.can = CanHeader{0x41, false, false, false};
  p.timestamp = 1700000000.0;
  return p;
}

// Extensions match without regard to case and only the last dot counts; a name that is only a
// dotfile, or has no extension, falls back to raw, and an explicit ?format wins over any
// extension, with "log" naming candump.
TEST(FileOpen, FormatChoice) {
  TmpDir dir;
  const struct {
    std::string name;
    std::string query;
    const char* kind;  // what the written file starts with
  } cases[] = {
      {"a.blf", "", "blf"},        {"a.BLF", "", "blf"},         {"a.asc", "", "asc"},
      {"x.y.Asc", "", "asc"},      {"a.log", "", "raw"},         {"a.candump", "", "raw"},
      {".blf", "", "raw"},         {"noext", "", "raw"},         {"a.blf", "&format=raw", "raw"},
      {"a.bin", "&format=LOG", "candump"}, {"a.bin", "&format=Candump", "candump"},
      {"a.bin", "&format=bLf", "blf"},     {"a.txt", "&format=ASC", "asc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.query);
    std::string path = dir.file(c.name);
    auto t = must_open("file://" + path + "?write" + c.query);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send(data_packet({'A', 'B'})).ok());
    t->close();
    std::string text = read_text(path);
    // Each format is recognised by its first bytes, and rfind(x, 0) == 0 is a prefix test; raw
    // must be exactly the two payload bytes, and anything unrecognised shows its first ten
    // characters in the failure.
    std::string kind = text.rfind("LOGG", 0) == 0              ? "blf"
                       : text.rfind("date ", 0) == 0           ? "asc"
                       : text.rfind("(1700000000.", 0) == 0    ? "candump"
                       : text == "AB"                          ? "raw"
                                                               : "?" + text.substr(0, 10);
    EXPECT_EQ(kind, c.kind);
  }
}

// format_by_extension looks at the path string alone: a trailing "/" or "/." still names the last
// component, "x.blf/.." yields no format, only the final extension counts (so ".gz" gives none),
// and a name containing a non-UTF-8 byte gives none.
TEST(FileOpen, ExtensionRules) {
  const struct {
    const char* path;
    std::optional<can_log::Format> format;
  } cases[] = {
      {"x.blf", can_log::Format::Blf}, {"/a/b/x.AsC", can_log::Format::Asc}, {"x.blf/", can_log::Format::Blf},
      {"x.blf/.", can_log::Format::Blf}, {"x.blf/..", std::nullopt},      {"/", std::nullopt},
      {"", std::nullopt},              {".blf", std::nullopt},            {"..", std::nullopt},
      {"x.", std::nullopt},            {"x.blf.gz", std::nullopt},        {"x\xff.blf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file::format_by_extension(c.path), c.format);
  }
}

// Each bad URL must fail with exactly this text: a bare ?format has an empty value, unknown
// options are listed in sorted order, append and follow are refused on CAN logs, channel belongs
// to BLF/ASC and interface to candump, and a missing file reports the OS error.
TEST(FileOpen, OptionErrors) {
  TmpDir dir;
  write_file(dir.file("in.bin"), std::string("x"));
  write_file(dir.file("in.blf"), std::string(""));
  const std::string raw = "file://" + dir.file("in.bin");
  const std::string log = "file://" + dir.file("out.log") + "?format=log&write";
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {raw + "?format", "file:// format \"\" is not raw, candump, blf or asc"},
      {raw + "?format=csv", "file:// format \"csv\" is not raw, candump, blf or asc"},
      {raw + "?realtime", "file:// does not take the option(s) realtime"},
      {raw + "?interface=can0&channel=1", "file:// does not take the option(s) channel, interface"},
      {raw + "?write=maybe", "option write: \"maybe\" is not a boolean"},
      {log + "&append", "CAN logs are read or written whole: no ?append or ?follow"},
      {log + "&follow=1", "CAN logs are read or written whole: no ?append or ?follow"},
      {log + "&bogus", "file:// does not take the option(s) bogus"},
      {log + "&channel=1", "option channel is for BLF/ASC logs (candump: interface)"},
      {"file://" + dir.file("o.blf") + "?write&interface=x", "option interface is for candump logs"},
      {"file://" + dir.file("missing.bin"), dir.file("missing.bin") + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = open_url(c.url);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), c.error);
  }
  // Besides its text, the error carries a kind that callers can test without parsing the message.
  auto missing = open_url("file://" + dir.file("missing.bin"));
  EXPECT_EQ(missing.error().io_kind(), error::IoKind::NotFound);
}

// channel takes decimal digits with an optional leading plus and leading zeros, up to 65535; a
// minus sign, percent escapes, hex, overflow, an empty value and trailing bytes are all refused
// with the same message.
TEST(FileOpen, ChannelOption) {
  TmpDir dir;
  const struct {
    const char* value;
    int expect;  // -1: refused
  } cases[] = {{"+7", 7}, {"007", 7}, {"65535", 65535}, {"0", 0}, {"-1", -1}, {"%207", -1}, {"0x7", -1},
               {"65536", -1}, {"+", -1}, {"", -1}, {"7%20", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string path = dir.file("ch.asc");
    auto t = open_url("file://" + path + "?write&channel=" + c.value);
    if (c.expect < 0) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().to_string(), std::string("option channel: \"") + c.value + "\" is not a number");
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    ASSERT_TRUE((*t)->send(data_packet({1})).ok());
    (*t)->close();
    std::string text = read_text(path);
    // The ASC line shows the channel one higher than the option, except 65535, which appears
    // unchanged; for example "+7" parses to 7, and the check looks for " 8  41 ", with 41 being
    // the CAN id 0x41 in hex.
    std::string expect = " " + std::to_string(c.expect == 65535 ? 65535 : c.expect + 1) + "  41 ";
    EXPECT_NE(text.find(expect), std::string::npos) << text;
  }
  // false values of append and follow are accepted on logs
  EXPECT_TRUE(open_url("file://" + dir.file("ok.log") + "?format=log&write&append=0&follow=false").ok());
}

// The content is 65536 * 2 + 100 bytes with a (i * 31) pattern, so a misplaced or repeated chunk
// would change got; raw packets carry no CAN header and a timestamp near the current time.
TEST(FileRaw, ReadsChunksThenEnd) {
  TmpDir dir;
  std::string path = dir.file("big.bin");
  Bytes content(65536 * 2 + 100);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
  write_file(path, content);
  auto t = must_open("file://" + path);
  Bytes got;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto r = t->recv(Duration::zero());
    ASSERT_TRUE(r.ok() && *r);
    sizes.push_back((*r)->data.size());
    got.insert(got.end(), (*r)->data.begin(), (*r)->data.end());
    EXPECT_FALSE((*r)->can);
    EXPECT_NEAR(*(*r)->timestamp, message::now_timestamp(), 5.0);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 100}));
  EXPECT_EQ(got, content);
  // End of file is a Closed error, reported on every call and returned at once even with no
  // timeout (nullopt).
  for (int i = 0; i < 2; ++i) {
    auto end = t->recv(std::nullopt);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), error::Kind::Closed);
  }
  // The file grows: the reader goes on.
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << "more";
  }
  // After Closed, bytes appended to the file are still read, so end of file is not final for a raw
  // reader; sending on a read-only channel is refused.
  auto more = t->recv(Duration::zero());
  ASSERT_TRUE(more.ok() && *more);
  EXPECT_EQ((*more)->data, (Bytes{'m', 'o', 'r', 'e'}));
  auto send = t->send(data_packet({1}));
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().to_string(), "this file:// channel reads; open it with ?write or ?append to record");
}

// With ?follow, end of file is not an error: a zero timeout returns an empty result promptly, and
// a five-second wait returns the bytes another thread appends about 80 ms later.
TEST(FileRaw, Follow) {
  TmpDir dir;
  std::string path = dir.file("f.bin");
  write_file(path, std::string("ab"));
  auto t = must_open("file://" + path + "?follow");
  auto first = t->recv(Duration::zero());
  ASSERT_TRUE(first.ok() && *first);
  auto t0 = Clock::now();
  auto none = t->recv(Duration::zero());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(250));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << "cd";
  });
  auto next = t->recv(Duration::from_secs(5));
  writer.join();
  ASSERT_TRUE(next.ok() && *next);
  EXPECT_EQ((*next)->data, (Bytes{'c', 'd'}));
  morvek_test::expect_close_ends_receive(*t, std::chrono::milliseconds(50), std::chrono::milliseconds(500));
}

// ?write truncates and ?append keeps old content; append wins when both are given, follow does not
// stop truncation, and a missing file is created. An empty packet adds nothing, each send is on
// disk before close, and a send after close fails with Closed.
TEST(FileRaw, WriteModes) {
  TmpDir dir;
  std::string path = dir.file("w.bin");
  const struct {
    const char* query;
    const char* before;
    const char* after;
  } cases[] = {
      {"?write", "old", "AB"},
      {"?append", "old", "oldAB"},
      {"?write&append", "old", "oldAB"},
      {"?write&follow", "old", "AB"},
      {"?write", nullptr, "AB"},  // created
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::filesystem::remove(path);
    if (c.before) write_file(path, std::string(c.before));
    auto t = must_open("file://" + path + c.query);
    ASSERT_TRUE(t->send(data_packet({'A'})).ok());
    ASSERT_TRUE(t->send(data_packet({})).ok());
    ASSERT_TRUE(t->send(data_packet({'B'})).ok());
    EXPECT_EQ(read_text(path), c.after);  // on disk after every send
    t->close();
    auto after = t->send(data_packet({'C'}));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind(), error::Kind::Closed);
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored straight away; the
  // created file must then have mode 0666 minus that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A write-mode channel has nothing to receive, so recv waits out its whole 200 ms timeout (checked
// between 190 and 1000 ms) and returns an empty result, not an error.
TEST(FileRaw, WritingReceiveWaits) {
  TmpDir dir;
  auto t = must_open("file://" + dir.file("w2.bin") + "?write");
  auto t0 = Clock::now();
  auto r = t->recv(Duration::from_millis(200));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto dt = Clock::now() - t0;
  EXPECT_GE(dt, std::chrono::milliseconds(190));
  EXPECT_LT(dt, std::chrono::milliseconds(1000));
  morvek_test::expect_close_ends_receive(*t, std::chrono::milliseconds(50), std::chrono::milliseconds(500));
}

TEST(FileRaw, FifoHonoursTimeoutsAndClose) {
  TmpDir dir;
  std::string path = dir.file("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening the FIFO for reading does not wait for a writer to appear; with a writer attached but
  // silent, recv returns empty after its timeout.
  auto t = must_open("file://" + path + "?follow");  // opens without a writer
  ASSERT_TRUE(t);
  posix::Fd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  auto t0 = Clock::now();
  auto r = t->recv(Duration::from_millis(150));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto dt = Clock::now() - t0;
  EXPECT_GE(dt, std::chrono::milliseconds(140));
  EXPECT_LT(dt, std::chrono::milliseconds(1000));
  ASSERT_EQ(::write(writer.get(), "hi", 2), 2);
  auto got = t->recv(Duration::from_secs(5));
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->data, (Bytes{'h', 'i'}));
  // A receive waiting on the silent pipe never holds the file lock: close returns at once.
  std::thread waiter([&] {
    auto c = t->recv(std::nullopt);
    EXPECT_FALSE(c.ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t0 = Clock::now();
  t->close();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  waiter.join();

  // In read mode a pipe whose writers are gone ends like a file.
  writer.reset();
  // Without ?follow, the pipe reads like a file: the buffered byte arrives, and once no writer
  // remains the next recv fails with Closed.
  auto once = must_open("file://" + path);
  posix::Fd w2(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::write(w2.get(), "x", 1), 1);
  w2.reset();
  auto x = once->recv(Duration::from_secs(1));
  ASSERT_TRUE(x.ok() && *x);
  auto end = once->recv(Duration::from_secs(1));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), error::Kind::Closed);
}

// Opening a FIFO for writing with no reader fails within a second with the OS error in the message
// instead of blocking; once a nonblocking reader holds the other end, open and send succeed and
// the reader gets both bytes.
TEST(FileRaw, WritingToAFifoWithoutReaderFailsAtOnce) {
  TmpDir dir;
  std::string path = dir.file("wpipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto t0 = Clock::now();
  auto t = open_url("file://" + path + "?write");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), path + ": No such device or address (os error 6)");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  // With a reader the writes go through.
  posix::Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  auto w = must_open("file://" + path + "?write");
  ASSERT_TRUE(w->send(data_packet({'o', 'k'})).ok());
  char buf[4] = {};
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 2);
}

// Each 100000-byte packet is larger than the FIFO holds, so the first send blocks; close and
// finish must return within 1000 ms while it does. The drained bytes must be a whole number of
// packets, each with its own letter, so no send lands half written.
TEST(FileRaw, CloseLeavesASendBlockedOnAFullFifo) {
  TmpDir dir;
  std::string path = dir.file("full");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Counted before the reader and transport open, so the final comparison shows both descriptors
  // were closed.
  const std::size_t descriptors = morvek_test::open_descriptors();
  posix::Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto t = must_open("file://" + path + "?write");
  ASSERT_TRUE(t);
  // Each packet is larger than the FIFO holds, so the first one blocks.
  constexpr std::size_t kSize = 100000;
  auto sent = morvek_test::expect_close_with_blocked_send(
      [&](const Packet& p) { return t->send(p); }, reader, [](std::size_t i) { return data_packet(Bytes(kSize, static_cast<std::uint8_t>('a' + i % 26))); },
      [&] {
        t->close();
        EXPECT_TRUE(t->finish({}).ok());
      },
      morvek_test::BlockedClose::Returns, std::chrono::milliseconds(1000));
  // The send that was blocked lands whole, or not at all.
  ASSERT_EQ(sent.drained.size(), sent.landed * kSize);
  for (std::size_t i = 0; i < sent.landed; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent.drained.substr(i * kSize, kSize), std::string(kSize, static_cast<char>('a' + i % 26)));
  }
  // The descriptor goes with the transport, once.
  t.reset();
  char c;
  // read returns 0 only once no write end remains open, which shows the transport closed its
  // descriptor when it was destroyed.
  EXPECT_EQ(::read(reader.get(), &c, 1), 0);
  reader.reset();
  EXPECT_EQ(morvek_test::open_descriptors(), descriptors);
}

// The registry accepts the scheme in upper case and hands the URL to the file transport.
TEST(FileRaw, ThroughTheRegistry) {
  TmpDir dir;
  write_file(dir.file("r.bin"), std::string("z"));
  auto t = transport::open("FILE://" + dir.file("r.bin"));
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  auto r = (*t)->recv(Duration::zero());
  ASSERT_TRUE(r.ok() && *r);
}

}  // namespace
