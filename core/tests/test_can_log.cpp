#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "close_wait.hpp"
#include "codec/mod.hpp"
#include "fakes.hpp"
#include "tmp_files.hpp"
#include "transport/can_log.hpp"
#include "transport/candump.hpp"

using namespace morvek_core;
using namespace morvek_core::transport::can_log;
using message::CanHeader;
using message::Packet;
using morvek_test::read_text;
using morvek_test::TmpDir;
using morvek_test::write_file;
using time::Duration;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

Packet can(std::uint32_t id, Bytes data, std::optional<double> t, bool ext = false, bool fd = false, bool brs = false) {
  Packet p;
  p.data = std::move(data);
  p.can = CanHeader{id, ext, fd, brs};
  p.timestamp = t;
  return p;
}

std::shared_ptr<CanLog> must_open(const std::string& path, Format f, bool write, bool realtime = false,
                                  std::optional<std::string> iface = {}, std::optional<std::uint16_t> ch = {}) {
  auto r = CanLog::open(path, f, write, realtime, std::move(iface), ch);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : nullptr;
}

std::vector<Packet> read_all(CanLog& log, std::string* error = nullptr) {
  std::vector<Packet> out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = log.recv(Duration::from_secs(1));
    if (!r) {
      if (r.error().kind() == error::Kind::Closed) return out;
      if (error) *error = r.error().to_string();
      continue;
    }
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
  return out;
}

// Whether `bytes` (copied to `copy`) read back as a finished log of `frames`
// frames: the last ones are buffered until the ending, and an ASC log ends
// with its own line.
bool is_whole_log(const std::string& bytes, Format f, const std::string& copy, std::size_t frames) {
  write_file(copy, bytes);
  auto back = CanLog::open(copy, f, false, false, {}, {});
  if (!back.ok()) return false;
  std::size_t got = 0;
  for (;;) {
    auto r = (*back)->recv(Duration::zero());
    if (!r.ok()) {
      if (r.error().kind() != error::Kind::Closed) return false;
      break;
    }
    if (!*r) break;
    ++got;
  }
  const std::string_view end = "End TriggerBlock\n";
  return got == frames && (f != Format::Asc || (bytes.size() >= end.size() && bytes.ends_with(end)));
}

const char* name_of(Format f) { return f == Format::Candump ? "candump" : f == Format::Blf ? "blf" : "asc"; }

TEST(CanLogOpen, Errors) {
  TmpDir dir;
  write_file(dir.file("bad.blf"), std::string("NOPE") + std::string(140, '\0'));
  const struct {
    std::string path;
    Format format;
    bool write;
    std::optional<std::string> iface;
    std::optional<std::uint16_t> channel;
    std::string error;
    error::IoKind kind;
  } cases[] = {
      {dir.file("a.blf"), Format::Blf, true, "can1", {}, "option interface is for candump logs", error::IoKind::Other},
      {dir.file("a.asc"), Format::Asc, false, "can1", {}, "option interface is for candump logs", error::IoKind::Other},
      {dir.file("a.log"), Format::Candump, true, {}, 3, "option channel is for BLF/ASC logs (candump: interface)",
       error::IoKind::Other},
      {dir.file("none.log"), Format::Candump, false, {}, {},
       dir.file("none.log") + ": No such file or directory (os error 2)", error::IoKind::NotFound},
      {dir.file("none.blf"), Format::Blf, false, {}, {},
       dir.file("none.blf") + ": io error: No such file or directory (os error 2)", error::IoKind::Other},
      {dir.file("none.asc"), Format::Asc, false, {}, {},
       dir.file("none.asc") + ": io error: No such file or directory (os error 2)", error::IoKind::Other},
      {dir.file("bad.blf"), Format::Blf, false, {}, {}, dir.file("bad.blf") + ": parse error: unexpected file signature",
       error::IoKind::Other},
      {dir.file("no/dir.log"), Format::Candump, true, {}, {},
       dir.file("no/dir.log") + ": No such file or directory (os error 2)", error::IoKind::NotFound},
      // A name that would split or end the lines it is written into.
      {dir.file("i.log"), Format::Candump, true, "can 0", {}, "option interface: \"can 0\" is not an interface name",
       error::IoKind::Other},
      {dir.file("i.log"), Format::Candump, true, "can0\n(1.0) can0 123#", {},
       "option interface: \"can0\\n(1.0) can0 123#\" is not an interface name", error::IoKind::Other},
      {dir.file("i.log"), Format::Candump, true, "", {}, "option interface: \"\" is not an interface name",
       error::IoKind::Other},
      {dir.file("i.log"), Format::Candump, false, "vcan\t1", {}, "option interface: \"vcan\\t1\" is not an interface name",
       error::IoKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = CanLog::open(c.path, c.format, c.write, false, c.iface, c.channel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    if (r.error().kind() == error::Kind::Io) {
      EXPECT_EQ(r.error().io_kind(), c.kind);
    }
  }
}

TEST(CanLogRoundTrip, EveryFormat) {
  TmpDir dir;
  const std::vector<Packet> sent = {
      can(0x123, {1, 2, 3}, 1700000000.000001),
      can(0x1ABCDEF, {}, 1700000000.5, true),
      can(0x7FF, Bytes(12, 0xEE), 1700000001.25),                   // more than 8 bytes: CAN FD
      can(0x100, Bytes(64, 0x42), 1700000002.0, false, true, true),  // FD with bit rate switch
      can(0x101, Bytes(8, 0x01), 1700000002.5, true, true, false),   // 8-byte FD frame
  };
  for (Format f : {Format::Candump, Format::Blf, Format::Asc}) {
    SCOPED_TRACE(name_of(f));
    std::string path = dir.file(std::string("rt.") + name_of(f));
    {
      auto w = must_open(path, f, true);
      for (const auto& p : sent) ASSERT_TRUE(w->send(p).ok());
      w->close();
    }
    auto r = must_open(path, f, false);
    auto got = read_all(*r);
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& a = sent[i];
      const auto& b = got[i];
      ASSERT_TRUE(b.can);
      EXPECT_EQ(b.can->id, a.can->id);
      EXPECT_EQ(b.can->extended, a.can->extended);
      EXPECT_EQ(b.can->fd, a.can->fd || a.data.size() > 8);
      EXPECT_EQ(b.can->brs, a.can->brs);
      EXPECT_EQ(b.data, a.data);
      EXPECT_FALSE(b.source);
      double expect = f == Format::Asc ? *a.timestamp - *sent[0].timestamp : *a.timestamp;
      EXPECT_NEAR(*b.timestamp, expect, 1.5e-6);
    }
  }
}

// A receive may fill a packet that still holds the storage (or the bytes) of
// an earlier frame, as the channel's receive does: every frame still comes out
// with exactly its own bytes, shorter ones and empty ones included.
TEST(CanLogRead, ReusedPacketGetsExactlyEachFramesBytes) {
  TmpDir dir;
  const std::vector<Packet> sent = {
      can(0x100, Bytes(64, 0x42), 1700000000.0, false, true),
      can(0x101, {1, 2, 3}, 1700000000.1),
      can(0x102, {}, 1700000000.2),
      can(0x103, Bytes(12, 0xEE), 1700000000.3),
      can(0x104, {9, 8, 7, 6, 5, 4, 3, 2}, 1700000000.4),
      can(0x105, {7}, 1700000000.5),
  };
  for (Format f : {Format::Candump, Format::Blf, Format::Asc}) {
    SCOPED_TRACE(name_of(f));
    const std::string path = dir.file(std::string("reuse.") + name_of(f));
    {
      auto w = must_open(path, f, true);
      for (const auto& p : sent) ASSERT_TRUE(w->send(p).ok());
      w->close();
    }
    auto r = must_open(path, f, false);
    Packet into = can(0x7FF, Bytes(64, 0xAA), 1.0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      auto got = r->recv_into(into, Duration::from_secs(1));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      ASSERT_TRUE(*got);
      EXPECT_EQ(into.data, sent[i].data);
      ASSERT_TRUE(into.can);
      EXPECT_EQ(into.can->id, sent[i].can->id);
      // The next receive starts from a packet whose bytes were given away.
      if (i % 2 == 1) into.data.clear();
    }
  }
}

// Receives from several threads share one log: each frame goes to exactly one
// of them, whole, and each thread sees the log's order.
TEST(CanLogRead, ConcurrentReceivesTakeEachFrameOnce) {
  TmpDir dir;
  constexpr std::uint32_t kFrames = 20000;  // several containers
  for (Format f : {Format::Blf, Format::Candump}) {
    SCOPED_TRACE(name_of(f));
    const std::string path = dir.file(std::string("shared.") + name_of(f));
    {
      auto w = must_open(path, f, true);
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        Bytes data(8);
        for (int b = 0; b < 4; ++b) data[b] = data[b + 4] = static_cast<std::uint8_t>(i >> (8 * b));
        ASSERT_TRUE(w->send(can(i & 0x7FF, data, 1700000000.0 + i * 1e-3)).ok());
      }
      w->close();
    }
    auto r = must_open(path, f, false);
    std::vector<std::vector<std::uint32_t>> seen(4);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
      threads.emplace_back([&r, &mine, &bad] {
        Packet p;
        for (;;) {
          auto got = r->recv_into(p, Duration::from_secs(1));
          if (!got) {
            if (got.error().kind() != error::Kind::Closed) bad = true;
            return;
          }
          if (!*got || p.data.size() != 8 || !p.can) {
            bad = true;
            return;
          }
          std::uint32_t i = 0, j = 0;
          for (int b = 0; b < 4; ++b) {
            i |= std::uint32_t{p.data[b]} << (8 * b);
            j |= std::uint32_t{p.data[b + 4]} << (8 * b);
          }
          if (i != j || p.can->id != (i & 0x7FF)) bad = true;
          mine.push_back(i);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    std::vector<std::uint32_t> all;
    for (const auto& mine : seen) {
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
      all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(all[i], i);
  }
}

TEST(CanLogWrite, CandumpTimes) {
  TmpDir dir;
  std::string path = dir.file("t.log");
  auto w = must_open(path, Format::Candump, true, false, std::string("vcan3"));
  const double before = message::now_timestamp();
  ASSERT_TRUE(w->send(can(1, {}, 0.0000025)).ok());
  ASSERT_TRUE(w->send(can(2, {}, -3.0)).ok());
  ASSERT_TRUE(w->send(can(3, {}, std::nan(""))).ok());
  ASSERT_TRUE(w->send(can(4, {0xAB}, std::nullopt)).ok());
  ASSERT_TRUE(w->send(can(5, {}, 1e300)).ok());
  w->close();
  const double after = message::now_timestamp();
  std::string text = read_text(path);
  EXPECT_EQ(text.substr(0, 66), "(0.000003) vcan3 001#\n(0.000000) vcan3 002#\n(0.000000) vcan3 003#\n");
  // No timestamp: stamped with the current time.
  transport::candump::DumpLine now_line;
  ASSERT_TRUE(transport::candump::parse(text.substr(66, text.find('\n', 66) - 66), now_line).ok());
  EXPECT_GE(now_line.time_us, static_cast<std::uint64_t>(before * 1e6) - 1);
  EXPECT_LE(now_line.time_us, static_cast<std::uint64_t>(after * 1e6) + 1);
  EXPECT_NE(text.find("(18446744073709.551615) vcan3 005#"), std::string::npos);
}

TEST(CanLogWrite, PacketErrors) {
  TmpDir dir;
  auto w = must_open(dir.file("e.asc"), Format::Asc, true);
  Packet lin;
  lin.data = {1};
  lin.lin = message::LinHeader{};
  const struct {
    Packet p;
    const char* error;
  } cases[] = {
      {can(0x800, {}, 1.0), "invalid packet: identifier 0x800 exceeds the 11-bit maximum 0x7FF"},
      {can(1, Bytes(9, 0), 1.0), "invalid packet: 9 bytes is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)"},
      {Packet{}, "invalid packet: a CAN transport needs a message with an id"},
      {lin, "invalid packet: a CAN transport cannot send a LIN frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = w->send(c.p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  auto reader = must_open(dir.file("e.asc"), Format::Asc, false);
  auto r = reader->send(can(1, {}, 1.0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "this file:// channel reads; open it with ?write to record");
}

TEST(CanLogWrite, CloseAndDropFinishOnce) {
  TmpDir dir;
  for (Format f : {Format::Candump, Format::Blf, Format::Asc}) {
    SCOPED_TRACE(name_of(f));
    std::string closed = dir.file(std::string("c.") + name_of(f));
    std::string dropped = dir.file(std::string("d.") + name_of(f));
    {
      auto w = must_open(closed, f, true);
      ASSERT_TRUE(w->send(can(1, {1}, 1700000000.0)).ok());
      w->close();
      w->close();
      auto again = w->send(can(1, {1}, 1700000000.0));
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().kind(), error::Kind::Closed);
      auto rx = w->recv(Duration::zero());
      ASSERT_FALSE(rx.ok());
      EXPECT_EQ(rx.error().kind(), error::Kind::Closed);
    }
    {
      auto w = must_open(dropped, f, true);
      ASSERT_TRUE(w->send(can(1, {1}, 1700000000.0)).ok());
    }  // dropped without close
    // The ASC header carries the opening time; everything else matches byte for byte.
    if (f != Format::Asc) {
      EXPECT_EQ(read_text(closed), read_text(dropped));
    }
    auto r = must_open(dropped, f, false);
    EXPECT_EQ(read_all(*r).size(), 1u);
    if (f == Format::Asc) {
      std::string text = read_text(closed);
      EXPECT_EQ(text.rfind("End TriggerBlock\n"), text.size() - 17);  // once, at the end
      EXPECT_EQ(text.find("End TriggerBlock"), text.rfind("End TriggerBlock"));
    }
  }
}

// Every way a written log is closed while a send waits in a full FIFO: the log
// comes out whole, each accepted frame once and the ending last, whoever
// writes the ending.
TEST(CanLogWrite, ClosedWhileASendIsBlockedOnAFullFifo) {
  using morvek_test::BlockedClose;
  const auto interrupted = [](const Status& st) {
    return !st.ok() && st.error().kind() == error::Kind::Io && st.error().io_kind() == error::IoKind::Interrupted;
  };
  struct Case {
    const char* name;
    // Sends through the channel rather than the log, so that a channel's close
    // meets them as its own sends in progress.
    bool via_channel;
    // Closes the log or its channel; runs while the send is blocked.
    std::function<void(CanLog& log, const channel::Channel& ch)> close;
    BlockedClose expected;
  };
  const Case cases[] = {
      // The transport's close alone never waits: the send writes the ending.
      {"transport close", false, [](CanLog& log, const channel::Channel&) { log.close(); }, BlockedClose::Returns},
      {"transport close and finish", false,
       [](CanLog& log, const channel::Channel&) {
         log.close();
         EXPECT_TRUE(log.finish({}).ok());
       },
       BlockedClose::Waits},
      {"channel close", true, [](CanLog&, const channel::Channel& ch) { ch.close(); }, BlockedClose::Waits},
      // Interrupted, the wait ends and leaves the ending to the send.
      {"channel close interrupted", true,
       [&](CanLog&, const channel::Channel& ch) {
         int asked = 0;
         const auto t0 = Clock::now();
         EXPECT_TRUE(interrupted(ch.close([&] { return ++asked == 3; })));
         EXPECT_EQ(asked, 3);
         EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
         EXPECT_TRUE(ch.closed());
       },
       BlockedClose::Returns},
      // A close after an interrupted one waits again.
      {"channel close after an interrupted one", true,
       [&](CanLog&, const channel::Channel& ch) {
         EXPECT_TRUE(interrupted(ch.close([] { return true; })));
         ch.close();
       },
       BlockedClose::Waits},
      // A subscription's thread may be the FIFO's reader: its close waits for
      // nobody, and the send writes the ending.
      {"channel close in a subscription's callback", true,
       [](CanLog&, const channel::Channel& ch) {
         morvek_test::run_on_subscription_thread(morvek_test::OnSubscription::Callback, [&] {
           EXPECT_TRUE(ch.close({}).ok());
           EXPECT_TRUE(ch.closed());
         });
       },
       BlockedClose::Returns},
      {"channel close in a subscription's receive", true,
       [](CanLog&, const channel::Channel& ch) {
         morvek_test::run_on_subscription_thread(morvek_test::OnSubscription::Receive,
                                                 [&] { EXPECT_TRUE(ch.close({}).ok()); });
       },
       BlockedClose::Returns},
  };
  TmpDir dir;
  int round = 0;
  for (const Case& c : cases) {
    for (Format f : {Format::Candump, Format::Asc}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(f));
      std::string path = dir.file("full" + std::to_string(round++) + "." + name_of(f));
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      const std::size_t descriptors = morvek_test::open_descriptors();
      posix::Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid());
      auto w = must_open(path, f, true);
      ASSERT_TRUE(w);
      std::optional<channel::Channel> ch(channel::Channel::assemble(w, codec::open("raw", {}).value(), std::nullopt));
      auto sent = morvek_test::expect_close_with_blocked_send(
          [&](const Packet& p) {
            if (!c.via_channel) return w->send(p);
            message::Message m;
            m.packet = p;
            return ch->send(m);
          },
          reader,
          [](std::size_t i) {
            return can(static_cast<std::uint32_t>(i % 0x800), {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(i)},
                       1700000000.0 + static_cast<double>(i) * 0.001);
          },
          [&] { c.close(*w, *ch); }, c.expected,
          std::chrono::milliseconds(c.expected == BlockedClose::Waits ? 300 : 1000));
      EXPECT_GT(sent.landed, 0u);
      // The FIFO is at its end, the log holds every frame that was accepted and
      // ends as a finished log ends.
      char byte;
      EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
      const char* tail = f == Format::Asc ? "\nEnd TriggerBlock\n" : "\n";
      ASSERT_GE(sent.drained.size(), std::strlen(tail));
      EXPECT_EQ(sent.drained.substr(sent.drained.size() - std::strlen(tail)), tail);
      std::string copy = dir.file("copy" + std::to_string(round) + "." + name_of(f));
      write_file(copy, sent.drained);
      auto back = must_open(copy, f, false);
      ASSERT_TRUE(back);
      std::string error;
      auto frames = read_all(*back, &error);
      EXPECT_EQ(error, "");
      ASSERT_EQ(frames.size(), sent.landed);
      EXPECT_EQ(frames.back().data.back(), static_cast<std::uint8_t>(sent.landed - 1));
      ch.reset();
      w.reset();
      back.reset();
      reader.reset();
      EXPECT_EQ(morvek_test::open_descriptors(), descriptors);
    }
  }
}

// A log whose first close is held until let go, between the channel's closed
// flag and the log's own: the channel reads as closed while the log does not
// know it yet. `inside` runs in the held close first, on the closing thread.
class HeldClose final : public transport::Transport {
 public:
  explicit HeldClose(std::shared_ptr<CanLog> log) : log_(std::move(log)) {}
  Result<void> send(const Packet& p) override { return log_->send(p); }
  Result<std::optional<Packet>> recv(std::optional<Duration> t) override { return log_->recv(t); }
  void close() override {
    if (inside) inside();
    entered_.set_value();
    let_go_.get_future().wait();
    log_->close();
  }
  Status finish(const time::Interrupt& interrupt) override { return log_->finish(interrupt); }
  bool writes_ending() const noexcept override { return log_->writes_ending(); }

  std::function<void()> inside;
  void wait_entered() { entered_.get_future().wait(); }
  void let_go() { let_go_.set_value(); }

 private:
  std::shared_ptr<CanLog> log_;
  std::promise<void> entered_, let_go_;
};

// However many close a log at once, a close returns with the log whole, but
// for the closes that hand the ending over: one interrupted, or one on a
// subscription's thread. A plugin that closes its own channel from inside the
// first close does not wait for itself.
TEST(CanLogWrite, ASecondCloseFindsTheLogWhole) {
  enum class Second { Waits, Interrupted, Returns };
  struct Case {
    const char* name;
    Second expected;
    std::function<Status(const channel::Channel&)> close;  // on a thread of its own
    bool inside_the_first = false;                          // on the first close's thread instead
  };
  const Case cases[] = {
      {"another thread", Second::Waits, [](const channel::Channel& ch) { return ch.close({}); }},
      {"another thread, asking an interrupt", Second::Waits,
       [](const channel::Channel& ch) { return ch.close([] { return false; }); }},
      {"another thread, interrupted", Second::Interrupted,
       [](const channel::Channel& ch) {
         int asked = 0;
         return ch.close([&] { return ++asked == 2; });
       }},
      {"a subscription's thread", Second::Returns,
       [](const channel::Channel& ch) {
         Status st;
         morvek_test::run_on_subscription_thread(morvek_test::OnSubscription::Callback,
                                                 [&] { st = ch.close({}); });
         return st;
       }},
      {"the first close's own thread", Second::Returns, [](const channel::Channel& ch) { return ch.close({}); },
       true},
  };
  TmpDir dir;
  int round = 0;
  for (const Case& c : cases) {
    for (Format f : {Format::Candump, Format::Blf, Format::Asc}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(f));
      const std::string path = dir.file("two" + std::to_string(round++) + "." + name_of(f));
      auto log = must_open(path, f, true);
      ASSERT_TRUE(log);
      ASSERT_TRUE(log->send(can(0x123, {1, 2, 3}, 1700000000.0)).ok());
      auto held = std::make_shared<HeldClose>(log);
      log.reset();
      const channel::Channel ch = channel::Channel::assemble(held, codec::open("raw", {}).value(), std::nullopt);
      // Whether the file was whole when the second close returned.
      std::atomic<bool> returned{false};
      Status status;
      bool whole_then = false;
      const auto second = [&] {
        status = c.close(ch);
        whole_then = is_whole_log(read_text(path), f, path + ".then", 1);
        returned = true;
      };
      morvek_test::must_finish_within(std::chrono::seconds(20), c.name, [&] {
        if (c.inside_the_first) held->inside = second;
        std::thread first([&] { ch.close(); });
        held->wait_entered();
        EXPECT_TRUE(ch.closed());
        std::thread other;
        if (!c.inside_the_first) other = std::thread(second);
        const auto until = Clock::now() + std::chrono::milliseconds(c.expected == Second::Waits ? 300 : 2000);
        while (!returned && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (c.expected == Second::Waits) {
          EXPECT_FALSE(returned.load()) << "the second close returned before the first one had closed the log";
        } else {
          EXPECT_TRUE(returned.load()) << "the second close waited for the first one";
          EXPECT_FALSE(whole_then);
        }
        held->let_go();
        first.join();
        if (other.joinable()) other.join();
      });
      switch (c.expected) {
        case Second::Waits:
          EXPECT_TRUE(status.ok());
          EXPECT_TRUE(whole_then) << "the second close returned before the log was whole";
          break;
        case Second::Interrupted:
          ASSERT_FALSE(status.ok());
          EXPECT_EQ(status.error().io_kind(), error::IoKind::Interrupted);
          break;
        case Second::Returns:
          EXPECT_TRUE(status.ok());
          break;
      }
      // Whoever wrote it, the ending is there once, after the frame.
      const std::string text = read_text(path);
      EXPECT_TRUE(is_whole_log(text, f, path + ".end", 1));
      if (f == Format::Asc) {
        EXPECT_EQ(text.find("End TriggerBlock"), text.size() - 17);
      }
    }
  }
}

TEST(CanLogWrite, WriterReceiveWaits) {
  TmpDir dir;
  auto w = must_open(dir.file("w.log"), Format::Candump, true);
  auto t0 = Clock::now();
  auto r = w->recv(Duration::from_millis(120));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(110));
  morvek_test::expect_close_ends_receive(*w, std::chrono::milliseconds(100), std::chrono::milliseconds(500));
}

TEST(CanLogRead, SkipsAndErrors) {
  TmpDir dir;
  const struct {
    const char* name;
    Format format;
    std::string text;
    std::vector<std::uint32_t> ids;
    std::string error;
  } cases[] = {
      {"candump remote and error only", Format::Candump,
       "(1.000000) can0 123#R\n(1.000000) can0 20000004#0000000000000000\n", {}, ""},
      {"candump bad line between good ones", Format::Candump,
       "(1.000000) can0 001#\n(1.5) can0 002#\n(2.000000) can0 003#\n", {1, 3},
       "decode error: candump log: Invalid timestamp"},
      {"candump invalid UTF-8", Format::Candump, "(1.000000) can0 001#\n\xff\n(2.000000) can0 003#\n", {1, 3},
       "decode error: candump log: stream did not contain valid UTF-8"},
      {"candump overlong line", Format::Candump,
       "(1.000000) can0 001#\n" + std::string(70000, '0') + "\n(2.000000) can0 003#\n", {1, 3},
       "decode error: candump log: Invalid CAN frame"},
      {"candump interface not compared", Format::Candump, "(1.000000) other 005#01\n", {5}, ""},
      {"asc remote and error skipped", Format::Asc, "1.0 1 5 Rx r 2\n1.0 1 ErrorFrame\n1.5 1 6 Rx d 1 01\n", {6},
       ""},
      {"asc bad id", Format::Asc, "1.0 1 5 Rx d 0\n1.0 1 5Q Rx d 0\n1.5 1 6 Rx d 0\n", {5, 6},
       "decode error: ASC: parse error: invalid CAN id"},
      // Identifiers no frame can carry are bad identifiers too; the largest
      // that fit are read.
      {"asc id beyond 11 bits", Format::Asc, "1.0 1 7FF Rx d 0\n1.0 1 800 Rx d 0\n1.5 1 6 Rx d 0\n", {0x7FF, 6},
       "decode error: ASC: parse error: invalid CAN id"},
      {"asc id beyond 29 bits", Format::Asc,
       "1.0 1 1FFFFFFFx Rx d 0\n1.0 1 FFFFFFFFx Rx d 0\n1.0 CANFD 1 Rx 20000000x 1 0 0 0\n1.5 1 6 Rx d 0\n",
       {0x1FFFFFFF, 6}, "decode error: ASC: parse error: invalid CAN id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("in.txt");
    write_file(path, c.text);
    auto log = must_open(path, c.format, false);
    std::string error;
    auto got = read_all(*log, &error);
    std::vector<std::uint32_t> ids;
    for (const auto& p : got) ids.push_back(p.can->id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(error, c.error);
    // The end of the log stays the closed error, without closing.
    auto end = log->recv(Duration::zero());
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), error::Kind::Closed);
  }
}

// The end of a log is reported without closing the transport: once the file
// has grown (a log still being written by another program), the next receive
// delivers what was added.
TEST(CanLogRead, ReadsOnWhenTheLogGrows) {
  TmpDir dir;
  for (Format f : {Format::Candump, Format::Blf, Format::Asc}) {
    SCOPED_TRACE(name_of(f));
    const std::string first = dir.file(std::string("first.") + name_of(f));
    const std::string second = dir.file(std::string("second.") + name_of(f));
    for (const auto& [path, id] : {std::pair{first, 0x11u}, std::pair{second, 0x22u}}) {
      auto w = must_open(path, f, true);
      ASSERT_TRUE(w->send(can(id, {1, 2}, 1700000000.5)).ok());
      w->close();
    }
    const auto head = morvek_test::read_file(first);
    auto tail = morvek_test::read_file(second);
    // A BLF log goes on with containers only; a text log may take the lines of
    // a whole second log, whose header lines read as lines that hold no frame.
    if (f == Format::Blf) tail.erase(tail.begin(), tail.begin() + 144);
    const std::string path = dir.file(std::string("grow.") + name_of(f));
    write_file(path, head);
    auto log = must_open(path, f, false);
    auto a = log->recv(Duration::zero());
    ASSERT_TRUE(a.ok() && *a);
    EXPECT_EQ((*a)->can->id, 0x11u);
    auto end = log->recv(Duration::zero());
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), error::Kind::Closed);
    auto grown = head;
    grown.insert(grown.end(), tail.begin(), tail.end());
    write_file(path, grown);
    auto b = log->recv(Duration::zero());
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    ASSERT_TRUE(*b);
    EXPECT_EQ((*b)->can->id, 0x22u);
    EXPECT_EQ((*b)->data, (Bytes{1, 2}));
    end = log->recv(Duration::zero());
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), error::Kind::Closed);
  }
}

TEST(CanLogRead, CandumpFdPaddingAndTimes) {
  TmpDir dir;
  write_file(dir.file("fd.log"), std::string("(1700000000.250001) can0 18DAF110##1AABBCCDDEEFF001122\n"));
  auto log = must_open(dir.file("fd.log"), Format::Candump, false);
  auto r = log->recv(std::nullopt);
  ASSERT_TRUE(r.ok() && *r);
  const Packet& p = **r;
  EXPECT_EQ(*p.can, (CanHeader{0x18DAF110, true, true, true}));
  EXPECT_EQ(p.data, (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(*p.timestamp, 1700000000250001 * 1e-6);
}

std::string replay_log(const TmpDir& dir, const std::vector<double>& times) {
  std::string text;
  for (std::size_t i = 0; i < times.size(); ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "(%.6f) can0 %03zX#\n", times[i], i + 1);
    text += line;
  }
  std::string path = dir.file("replay.log");
  write_file(path, text);
  return path;
}

TEST(CanLogRealtime, PacesWithTheRecordedGaps) {
  TmpDir dir;
  auto log = must_open(replay_log(dir, {100.0, 100.4, 99.0, 100.6}), Format::Candump, false, true);
  auto t0 = Clock::now();
  auto first = log->recv(Duration::zero());
  ASSERT_TRUE(first.ok() && *first);
  // The second is due 0.4 s after the first: a short receive keeps it.
  auto early = log->recv(Duration::from_millis(100));
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(*early);
  auto second = log->recv(std::nullopt);
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ((*second)->can->id, 2u);
  auto dt = Clock::now() - t0;
  EXPECT_GE(dt, std::chrono::milliseconds(390));
  EXPECT_LT(dt, std::chrono::milliseconds(1500));
  // Earlier than the first record: at once.
  auto t1 = Clock::now();
  auto third = log->recv(Duration::zero());
  ASSERT_TRUE(third.ok() && *third);
  EXPECT_EQ((*third)->can->id, 3u);
  EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(300));
  auto fourth = log->recv(Duration::from_secs(2));
  ASSERT_TRUE(fourth.ok() && *fourth);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(590));
}

TEST(CanLogRealtime, CloseEndsAPacingWait) {
  TmpDir dir;
  auto log = must_open(replay_log(dir, {0.0, 172800.0}), Format::Candump, false, true);
  ASSERT_TRUE(log->recv(std::nullopt).ok());
  auto t0 = Clock::now();
  auto kept = log->recv(Duration::from_millis(60));  // two days later: due after one day
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(*kept);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  // A pacing wait notices the close within one 50 ms slice.
  morvek_test::expect_close_ends_receive(*log, std::chrono::milliseconds(100), std::chrono::milliseconds(500));
}

TEST(CanLogRealtime, WithoutRealtimeEverythingAtOnce) {
  TmpDir dir;
  auto log = must_open(replay_log(dir, {0.0, 1000.0, 2000.0}), Format::Candump, false, false);
  auto t0 = Clock::now();
  EXPECT_EQ(read_all(*log).size(), 3u);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(CanLogRead, FifoOpensWithoutAWriter) {
  TmpDir dir;
  std::string path = dir.file("pipe.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto log = must_open(path, Format::Candump, false);  // no writer yet: must not hang
  ASSERT_TRUE(log);
  auto end = log->recv(Duration::zero());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), error::Kind::Closed);
  // Recording into a FIFO nobody reads fails at once.
  ASSERT_EQ(::mkfifo(dir.file("pipe2").c_str(), 0600), 0);
  auto w = CanLog::open(dir.file("pipe2"), Format::Asc, true, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), dir.file("pipe2") + ": io error: No such device or address (os error 6)");
}

TEST(CanLogRead, FifoHonoursTimeoutsAndClose) {
  TmpDir dir;
  const struct {
    const char* name;
    Format format;
    std::string first_half, second_half;
  } cases[] = {
      {"candump", Format::Candump, "(1.000000) can0 00A", "#01\n"},
      {"asc", Format::Asc, "base hex\n1.0 1 A R", "x d 1 01\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string("live.") + c.name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto log = must_open(path, c.format, false);
    posix::Fd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    auto put = [&](const std::string& s) {
      ASSERT_EQ(::write(writer.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    };
    put(c.first_half);  // half a line: the receive times out and keeps it
    auto t0 = Clock::now();
    auto none = log->recv(Duration::from_millis(120));
    ASSERT_TRUE(none.ok()) << none.error().to_string();
    EXPECT_FALSE(*none);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(110));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    put(c.second_half);
    auto got = log->recv(Duration::from_secs(5));
    ASSERT_TRUE(got.ok() && *got) << (got.ok() ? "" : got.error().to_string());
    EXPECT_EQ((*got)->can->id, 0xAu);
    EXPECT_EQ((*got)->data, (Bytes{1}));
    // A receive waiting on the silent FIFO ends with the close.
    morvek_test::expect_close_ends_receive(*log, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  }
}

// Input that never runs dry and never ends a line (/dev/zero, a writer that
// sends no line feed, endless lines that hold no frame) still gives a
// receive's deadline and a close from another thread their say, and the close
// does not wait for the receive it ends.
TEST(CanLogRead, EndlessInputHonoursTimeoutsAndClose) {
  TmpDir dir;
  const struct {
    const char* name;
    Format format;
    const char* fed;  // what a writer feeds a FIFO without end; none: read /dev/zero
  } cases[] = {
      {"candump /dev/zero", Format::Candump, nullptr},
      {"asc /dev/zero", Format::Asc, nullptr},
      {"candump FIFO without a line feed", Format::Candump, "(1.000000) can0 123#"},
      {"asc FIFO without a line feed", Format::Asc, "1.0 1 5 Rx d 1 01 "},
      {"asc FIFO of lines without a frame", Format::Asc, "1.0 no frame here\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/dev/zero";
    std::atomic<bool> stop{false};
    std::thread feeder;
    if (c.fed) {
      path = dir.file(std::string("endless") + std::to_string(&c - cases));
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto log = must_open(path, c.format, false);
    ASSERT_TRUE(log);
    if (c.fed) {
      feeder = std::thread([&, path] {
        // The write that meets the closed reader fails instead of signalling.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        posix::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        std::string chunk;
        while (chunk.size() < 65536) chunk += c.fed;
        while (!stop.load() && ::write(w.get(), chunk.data(), chunk.size()) > 0) {
        }
      });
    }
    auto t0 = Clock::now();
    auto none = log->recv(Duration::from_millis(200));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    // A line too long to hold a frame may be reported before the deadline.
    if (none.ok()) {
      EXPECT_FALSE(*none);
    }

    Clock::duration close_took{};
    Clock::time_point closed_at;
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      closed_at = Clock::now();
      log->close();
      close_took = Clock::now() - closed_at;
    });
    Result<std::optional<Packet>> r = std::optional<Packet>();
    for (int i = 0; i < 1000 && r.ok(); ++i) r = log->recv(std::nullopt);
    const auto ended = Clock::now();
    closer.join();
    stop = true;
    log.reset();  // the FIFO's only reader: a blocked write of the feeder fails
    if (feeder.joinable()) feeder.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Closed);
    EXPECT_LT(ended - closed_at, std::chrono::seconds(1));
    EXPECT_LT(close_took, std::chrono::milliseconds(500));
  }
}

TEST(CanLogToBlf, Record) {
  auto r = to_blf(can(0x1ABCDEF, Bytes(20, 1), std::nullopt, true, true, true), 7);
  EXPECT_NEAR(r.timestamp, message::now_timestamp(), 5.0);
  EXPECT_EQ(r.channel, 7);
  EXPECT_TRUE(r.rx && r.fd && r.brs && r.extended);
  EXPECT_FALSE(r.remote || r.error || r.esi);
  const std::pair<std::size_t, int> dlcs[] = {{0, 0}, {8, 8}, {9, 9}, {12, 9}, {13, 10}, {16, 10}, {17, 11},
                                              {20, 11}, {24, 12}, {25, 13}, {32, 13}, {33, 14}, {48, 14}, {64, 15}};
  for (auto [len, dlc] : dlcs) {
    SCOPED_TRACE(len);
    EXPECT_EQ(to_blf(can(1, Bytes(len, 0), 1.0), 1).dlc, dlc);
  }
}

}  // namespace
