/*
 * Tests the serial transport against a pseudo-terminal. The transport opens the device side and
 * the test reads, writes and inspects it from the master. The URL query sets baud rate, framing,
 * parity and flow control, and the tests check the resulting termios flags as well as the exact
 * text of option and open errors. Further tests cover exclusive use of the port, raw bytes in both
 * directions, receive timeouts, close waking a blocked receive, and a hang-up.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "posix.hpp"
#include "transport/serial.hpp"

using namespace morvek_core;
using message::Packet;
using time::Duration;
using transport::serial::Serial;
using Clock = std::chrono::steady_clock;

namespace {

// A pseudo-terminal: the transport opens the device side, the test plays the
// other end of the line on the master.
struct Pty {
  // The test keeps both descriptors. The slave descriptor lets it read the settings and the
  // exclusive flag of the terminal the transport configured.
  posix::Fd master, slave;
  std::string path;
  Pty() {
    int m = -1, s = -1;
    char name[128] = {};
    EXPECT_EQ(::openpty(&m, &s, name, nullptr, nullptr), 0);
    master.reset(m);
    slave.reset(s);
    path = name;
  }
  // Reads the settings through the test's own slave descriptor. It shares the terminal the
  // transport set up, so the transport's changes are visible here.
  termios settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave.get(), &t), 0);
    return t;
  }
};

Result<transport::TransportPtr> open_serial(const std::string& url) {
  MORVEK_ASSIGN(url::Endpoint ep, url::Endpoint::parse(url));
  return Serial::open(std::move(ep));
}

// Returns an empty string on success, so the tests compare error texts directly.
std::string open_error(const std::string& url) {
  auto t = open_serial(url);
  return t.ok() ? "" : t.error().to_string();
}

// Reads until size bytes are collected, or until a 5 s wait, a read error or end of file. A short
// result then shows as a mismatch instead of a hang.
std::string read_master(Pty& pty, std::size_t size) {
  std::string out;
  char buf[4096];
  while (out.size() < size) {
    auto ready = posix::wait_for(pty.master.get(), POLLIN, Duration::from_secs(5));
    if (!ready.ok() || !*ready) break;
    auto n = posix::read(pty.master.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

// With no query, the line runs at 115200 with none of two stop bits or either flow control set.
// Option values ignore letter case, and a leading '+' on the baud rate is accepted.
TEST(Serial, LineSettings) {
  struct Case {
    const char* query;
    speed_t speed;
    tcflag_t odd;  // PARODD
    bool two_stop;
    bool rtscts;
    bool xon;
  } cases[] = {
      {"", B115200, 0, false, false, false},
      {"?baud=9600&data_bits=7&parity=EVEN&stop_bits=2", B9600, 0, true, false, false},
      {"?baud=+57600&data_bits=5&parity=odd&flow=Hardware", B57600, PARODD, false, true, false},
      {"?baud=4000000&data_bits=6&flow=SOFTWARE&parity=None", B4000000, 0, false, false, true},
      // A rate without a code of its own is set as it is.
      {"?baud=12345", 0010000 /* the kernel's code for "other" */, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Pty pty;
    auto t = open_serial("serial://" + pty.path + c.query);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    termios s = pty.settings();
    // cfgetospeed returns the speed code, such as B9600, not the rate in bits per second.
    EXPECT_EQ(::cfgetospeed(&s), c.speed);
    // A pseudo-terminal always reports 8 data bits without parity (it keeps
    // neither setting), so of the parity only the odd flag can be read back.
    EXPECT_EQ(s.c_cflag & PARODD, c.odd);
    EXPECT_EQ((s.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ((s.c_cflag & CRTSCTS) != 0, c.rtscts);
    EXPECT_EQ((s.c_iflag & IXON) != 0, c.xon);
    EXPECT_EQ((s.c_iflag & IXOFF) != 0, c.xon);
    // Raw: no echo, no line editing, no signals, no byte translation.
    EXPECT_EQ(s.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(s.c_oflag & OPOST, 0u);
    EXPECT_EQ(s.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    // CREAD turns the receiver on. CLOCAL makes the line ignore modem control signals.
    EXPECT_EQ(s.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
  }
}

// The baud rate must be plain decimal digits with an optional '+', must be nonzero and must fit in
// 32 bits. Data bits must match the listed text exactly, so "08" fails. Unknown option names are
// listed sorted.
TEST(Serial, OptionErrors) {
  Pty pty;
  const std::string port = "serial://" + pty.path;
  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"?baud=fast", "serial option baud: \"fast\" is not a number"},
      {"?baud=96%2000", "serial option baud: \"96%2000\" is not a number"},
      {"?baud=9600 ", "serial option baud: \"9600 \" is not a number"},
      {"?baud=-9600", "serial option baud: \"-9600\" is not a number"},
      {"?baud=+", "serial option baud: \"+\" is not a number"},
      {"?baud=4294967296", "serial option baud: \"4294967296\" is not a number"},
      {"?baud=0", "serial option baud: \"0\" is not a number"},  // zero would hang the line up
      {"?baud", "serial option baud: \"\" is not a number"},
      {"?data_bits=08", "serial option data_bits: \"08\" is not one of 5, 6, 7, 8"},
      {"?data_bits=9", "serial option data_bits: \"9\" is not one of 5, 6, 7, 8"},
      {"?parity=mark", "serial option parity: \"mark\" is not one of none, odd, even"},
      {"?stop_bits=1.5", "serial option stop_bits: \"1.5\" is not one of 1, 2"},
      {"?stop_bits=3", "serial option stop_bits: \"3\" is not one of 1, 2"},
      {"?flow=rts\"cts", "serial option flow: \"rts\\\"cts\" is not one of none, software, hardware"},
      {"?speed=9600&echo", "serial:// does not take the option(s) echo, speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(open_error(port + c.query), c.error);
  }
  // Options are checked before the port is looked at.
  EXPECT_EQ(open_error("serial://?stop_bits=3"), "serial option stop_bits: \"3\" is not one of 1, 2");
  EXPECT_EQ(open_error("serial://"), "serial:// needs a port: serial:///dev/ttyUSB0 or serial://COM3");
  EXPECT_EQ(open_error("serial:///dev/morvek-no-such-port"),
            "cannot open /dev/morvek-no-such-port: " + error::errno_text(ENOENT));
  // Opening /dev/null fails. Only the prefix is compared, because the reason that follows is not
  // fixed here.
  std::string not_tty = open_error("serial:///dev/null");
  EXPECT_EQ(not_tty.rfind("cannot open /dev/null: ", 0), 0u) << not_tty;
}

// choice returns the index of the matching value. An absent option gives index 0. A trailing space
// is not trimmed, so "even " fails.
TEST(Serial, ChoiceIgnoresLetterCase) {
  constexpr std::string_view values[] = {"none", "odd", "even"};
  struct Case {
    std::optional<std::string> text;
    std::size_t index;
  } cases[] = {{std::nullopt, 0}, {"NONE", 0}, {"Odd", 1}, {"eVeN", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    auto r = transport::serial::choice("parity", c.text, values);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.index);
  }
  auto bad = transport::serial::choice("parity", std::string("even "), values);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "serial option parity: \"even \" is not one of none, odd, even");
}

// TIOCGEXCL reads the terminal's exclusive-use flag. While the flag is set, a second open fails
// with EBUSY.
TEST(Serial, PortIsHeldForExclusiveUse) {
  Pty pty;
  auto exclusive = [&] {
    int on = -1;
    EXPECT_EQ(::ioctl(pty.slave.get(), TIOCGEXCL, &on), 0);
    return on;
  };
  EXPECT_EQ(exclusive(), 0);
  auto first = open_serial("serial://" + pty.path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(exclusive(), 1);
  EXPECT_EQ(open_error("serial://" + pty.path), "cannot open " + pty.path + ": " + error::errno_text(EBUSY));
  (*first)->close();
  EXPECT_EQ(exclusive(), 1);  // closed, but the port is only given up with the transport
  // Releasing the last reference to the transport clears the flag, even though close alone did
  // not.
  first->reset();
  // Given up although the test still holds the device open.
  EXPECT_EQ(exclusive(), 0);
  auto again = open_serial("serial://" + pty.path);
  EXPECT_TRUE(again.ok()) << again.error().to_string();
}

TEST(Serial, BytesBothWays) {
  Pty pty;
  auto t = open_serial("serial://" + pty.path);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  auto& port = **t;

  Packet out;
  // These bytes include XON 0x11, XOFF 0x13 and 0x03. They must reach the master unchanged, which
  // needs raw mode and no software flow control.
  out.data = {'\r', '\n', 0x00, 0x11, 0x13, 0x03, 0xff, 'x'};  // nothing is translated or swallowed
  out.source = 5;
  ASSERT_TRUE(port.send(out).ok());
  EXPECT_EQ(read_master(pty, out.data.size()), std::string(out.data.begin(), out.data.end()));
  EXPECT_TRUE(port.send(Packet{}).ok());

  // 10,005 bytes ending in 'z', so a lost or repeated tail byte shows in the comparison.
  std::string in = "\r\n\x03\x04\x7f" + std::string(10'000, 'b');
  in.back() = 'z';
  ASSERT_TRUE(posix::write_all(pty.master.get(), in.data(), in.size()).ok());
  std::string got;
  while (got.size() < in.size()) {
    auto r = port.recv(Duration::from_secs(5));
    ASSERT_TRUE(r.ok() && *r);
    // A receive returns at most 4096 bytes. Each chunk has a timestamp and no source.
    EXPECT_LE((*r)->data.size(), 4096u);
    EXPECT_FALSE((*r)->source);
    EXPECT_TRUE((*r)->timestamp);
    got.append((*r)->data.begin(), (*r)->data.end());
  }
  EXPECT_EQ(got, in);
}

TEST(Serial, ReceiveTimesOutOnASilentLine) {
  Pty pty;
  auto t = open_serial("serial://" + pty.path);
  ASSERT_TRUE(t.ok());
  // A 0 ms timeout returns at once with no packet. The upper bound allows 500 ms of scheduling
  // slack.
  for (int ms : {0, 5, 250}) {
    SCOPED_TRACE(ms);
    auto start = Clock::now();
    auto r = (*t)->recv(Duration::from_millis(ms));
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_GE(took, std::chrono::milliseconds(ms));
    EXPECT_LT(took, std::chrono::milliseconds(ms + 500));
  }
}

TEST(Serial, CloseEndsAWaitingReceive) {
  Pty pty;
  auto t = open_serial("serial://" + pty.path);
  ASSERT_TRUE(t.ok());
  auto port = *t;
  Result<std::optional<Packet>> got = std::optional<Packet>();
  // recv(nullopt) waits without a time limit. The 150 ms sleep gives the thread time to enter it
  // before close.
  std::thread waiter([&] { got = port->recv(std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto start = Clock::now();
  port->close();
  waiter.join();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_FALSE(got.ok());
  // Both the woken receive and any later send report Closed.
  EXPECT_EQ(got.error().kind(), error::Kind::Closed);
  auto s = port->send(Packet{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), error::Kind::Closed);
}

TEST(Serial, SendsDoNotWaitForAReceive) {
  Pty pty;
  auto t = open_serial("serial://" + pty.path);
  ASSERT_TRUE(t.ok());
  auto port = *t;
  // A receive waits up to 2 s in another thread. The send must still finish within 1 s, so it is
  // not held up by that receive.
  std::thread waiter([&] { (void)port->recv(Duration::from_secs(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Packet p;
  p.data = {'o', 'k'};
  auto start = Clock::now();
  ASSERT_TRUE(port->send(p).ok());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(read_master(pty, 2), "ok");
  port->close();
  waiter.join();
}

TEST(Serial, AHungUpLineIsAnError) {
  Pty pty;
  auto t = open_serial("serial://" + pty.path);
  ASSERT_TRUE(t.ok());
  // Closing both pty descriptors hangs up the line under the open transport.
  pty.master.reset();
  pty.slave.reset();
  auto start = Clock::now();
  auto r = (*t)->recv(Duration::from_secs(1));
  // Either the read reports the hang-up or the receive waits out its time
  // without spinning; it never hangs or returns data.
  if (r.ok()) {
    EXPECT_FALSE(*r);
  } else {
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1600));
}
