/*
 * Tests UDP address resolution and the Udp transport over real loopback sockets. Each Udp comes
 * from a parsed URL whose query options choose between sender and listener roles and set bind and
 * peer addresses. A sender always has a peer; a listener has none until it receives a datagram or
 * is given ?peer=, and replies go to whichever peer it last heard from. Receives take a timeout,
 * yield an empty optional when it expires, and fail with kind Closed once close has been called,
 * even from another thread during a blocking wait.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "posix.hpp"
#include "text.hpp"
#include "transport/udp.hpp"

using namespace morvek_core;
using message::Packet;
using transport::udp::resolve;
using transport::udp::SocketAddr;
using transport::udp::Udp;
using time::Duration;
using Clock = std::chrono::steady_clock;

namespace {

// Returns nullptr on any failure after recording it, so tests guard with ASSERT_TRUE before
// dereferencing.
std::shared_ptr<Udp> open_udp(const std::string& url) {
  auto ep = url::Endpoint::parse(url);
  EXPECT_TRUE(ep.ok());
  auto t = Udp::open(std::move(*ep));
  EXPECT_TRUE(t.ok()) << url << ": " << (t.ok() ? "" : t.error().to_string());
  if (!t.ok()) return nullptr;
  return std::static_pointer_cast<Udp>(*t);
}

// Returns the empty string on success, and prefixes URL parse failures with "parse: " so they are
// not mistaken for open failures.
std::string open_error(const std::string& url) {
  auto ep = url::Endpoint::parse(url);
  if (!ep.ok()) return "parse: " + ep.error().to_string();
  auto t = Udp::open(std::move(*ep));
  return t.ok() ? "" : t.error().to_string();
}

Packet packet_of(std::string_view s) {
  Packet p;
  p.data.assign(s.begin(), s.end());
  return p;
}

std::string text_of(const Packet& p) { return std::string(p.data.begin(), p.data.end()); }

// The 5-second limit keeps a lost datagram from hanging the test; a timeout is reported as the
// text "timeout" rather than a failure.
std::string recv_text(Udp& u) {
  auto r = u.recv(Duration::from_secs(5));
  if (!r.ok()) return "error: " + r.error().to_string();
  if (!*r) return "timeout";
  return text_of(**r);
}

}  // namespace

TEST(UdpResolve, Addresses) {
  struct Case {
    const char* text;
    int family;
    std::uint16_t port;
    const char* shown;
  } cases[] = {
      {"127.0.0.1:80", AF_INET, 80, "127.0.0.1:80"},
      {"0.0.0.0:0", AF_INET, 0, "0.0.0.0:0"},
      {"[::1]:65535", AF_INET6, 65535, "[::1]:65535"},
      {"[::]:7", AF_INET6, 7, "[::]:7"},
      {"localhost:9", 0, 9, nullptr},  // either family, as the resolver orders it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = resolve(c.text);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    // A family of 0 means any family is accepted.
    if (c.family) {
      EXPECT_EQ(a->family(), c.family);
    }
    EXPECT_EQ(a->port(), c.port);
    if (c.shown) {
      EXPECT_EQ(a->to_string(), c.shown);
    }
  }
}

TEST(UdpResolve, Errors) {
  const char* cases[] = {
      "127.0.0.1",       // no port
      "[::1]",           // no port
      "[::1:80",         // unclosed bracket
      "127.0.0.1:65536", // port out of range
      "127.0.0.1:-1",
      "127.0.0.1: 80",   // blanks are not trimmed
      "127.0.0.1:",
      "[localhost]:80",  // brackets hold an IPv6 address only
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto a = resolve(text);
    ASSERT_FALSE(a.ok());
    // Every resolution failure is of kind Invalid, and the message starts with the quoted input
    // followed by ": " and some further detail.
    EXPECT_EQ(a.error().kind(), error::Kind::Invalid);
    std::string prefix = "cannot resolve " + text::quoted(text) + ": ";
    EXPECT_EQ(a.error().to_string().substr(0, prefix.size()), prefix);
    EXPECT_GT(a.error().to_string().size(), prefix.size());
  }
  auto quoted = resolve("a\"b");
  ASSERT_FALSE(quoted.ok());
  // The inner quote in the input is escaped with a backslash inside the quoted text.
  EXPECT_EQ(quoted.error().to_string().rfind("cannot resolve \"a\\\"b\": ", 0), 0u);
}

TEST(Udp, SenderBindsByTheFamilyOfItsPeer) {
  struct Case {
    const char* url;
    const char* local;  // the bound address, port left out
  } cases[] = {
      {"udp://127.0.0.1:9", "0.0.0.0"},
      {"udp://[::1]:9", "[::]"},
      {"udp://127.0.0.1:9?bind=127.0.0.1:0", "127.0.0.1"},
      {"udp://127.0.0.1:9?peer=[::1]:5", "0.0.0.0"},  // a sender ignores peer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = open_udp(c.url);
    ASSERT_TRUE(u);
    std::string local = u->local().to_string();
    // The port is cut off at the last colon, which keeps IPv6 brackets intact.
    EXPECT_EQ(local.substr(0, local.rfind(':')), c.local);
    // Even without a bind option, the sender ends up bound to a non-zero ephemeral port.
    EXPECT_NE(u->local().port(), 0);
  }
}

TEST(Udp, ListenerBindsTheUrlAndIgnoresBind) {
  auto u = open_udp("udp://127.0.0.1:0?listen&bind=[::1]:0");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->local().family(), AF_INET);
  std::string local = u->local().to_string();
  EXPECT_EQ(local.substr(0, local.rfind(':')), "127.0.0.1");
}

TEST(Udp, OpenErrors) {
  // This listener holds a port so that a second listener on the same address must fail.
  auto busy = open_udp("udp://127.0.0.1:0?listen=1");
  ASSERT_TRUE(busy);
  std::string in_use = "udp://" + busy->local().to_string() + "?listen";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"udp://127.0.0.1:9?colour=red&size", "udp:// does not take the option(s) colour, size"},
      {"udp://127.0.0.1:9?listen=maybe", "option listen: \"maybe\" is not a boolean"},
      {"udp://127.0.0.1", "cannot resolve \"127.0.0.1\": "},
      {"udp://127.0.0.1:0?listen&peer=nowhere", "cannot resolve \"nowhere\": "},
      {"udp://127.0.0.1:9?bind=1.2.3.4", "cannot resolve \"1.2.3.4\": "},
      {in_use, error::errno_text(EADDRINUSE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string e = open_error(c.url);
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
  }
}

TEST(Udp, ListenerRepliesToTheLastSender) {
  auto listener = open_udp("udp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  std::string at = "udp://" + listener->local().to_string();

  // A listener has no peer until a datagram arrives, so the first send fails with this message.
  auto early = listener->send(packet_of("who?"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().to_string(),
            "invalid packet: no peer to send to yet: a udp listener replies to the last sender (or pass ?peer=)");

  auto a = open_udp(at);
  auto b = open_udp(at);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(packet_of("from a")).ok());
  EXPECT_EQ(recv_text(*listener), "from a");
  ASSERT_TRUE(listener->send(packet_of("to a")).ok());
  EXPECT_EQ(recv_text(*a), "to a");

  // Once b sends, b becomes the listener's peer, so the reply below reaches b and not a.
  ASSERT_TRUE(b->send(packet_of("from b")).ok());
  EXPECT_EQ(recv_text(*listener), "from b");
  ASSERT_TRUE(listener->send(packet_of("to b")).ok());
  EXPECT_EQ(recv_text(*b), "to b");
  // The 20 ms wait confirms that the second reply was not also sent to a.
  auto nothing = a->recv(Duration::from_millis(20));
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
}

TEST(Udp, ListenerWithAPeerOptionSendsThereFirst) {
  // IPv6 loopback on both ends; the listener's peer option points at the target's bound address.
  auto target = open_udp("udp://[::1]:0?listen");
  ASSERT_TRUE(target);
  auto listener = open_udp("udp://[::1]:0?listen&peer=" + target->local().to_string());
  ASSERT_TRUE(listener);
  ASSERT_TRUE(listener->send(packet_of("hello")).ok());
  EXPECT_EQ(recv_text(*target), "hello");
}

TEST(Udp, OnlyDataTravels) {
  auto listener = open_udp("udp://127.0.0.1:0?listen");
  auto sender = open_udp("udp://" + listener->local().to_string());
  ASSERT_TRUE(listener && sender);
  Packet p = packet_of("x");
  // Bus header, source and timestamp are set only to show that none of them crosses the wire.
  p.can = message::CanHeader{0x123, false, false, false};
  p.source = 42;
  p.timestamp = 1.0;
  ASSERT_TRUE(sender->send(p).ok());
  // A packet with no data still sends a zero-length datagram.
  ASSERT_TRUE(sender->send(Packet{}).ok());  // an empty datagram

  double before = message::now_timestamp();
  // Loopback delivers in send order, so the one-byte datagram arrives before the empty one.
  for (std::size_t size : {1u, 0u}) {
    SCOPED_TRACE(size);
    auto r = listener->recv(Duration::from_secs(5));
    ASSERT_TRUE(r.ok() && *r);
    const Packet& got = **r;
    EXPECT_EQ(got.data.size(), size);
    EXPECT_FALSE(got.can || got.lin || got.flexray || got.source);
    ASSERT_TRUE(got.timestamp);
    // Received packets are stamped on arrival; one second of slack allows for clock granularity.
    EXPECT_GE(*got.timestamp, before - 1.0);
  }
}

TEST(Udp, LargestDatagramArrivesWhole) {
  auto listener = open_udp("udp://127.0.0.1:0?listen");
  auto sender = open_udp("udp://" + listener->local().to_string());
  ASSERT_TRUE(listener && sender);
  Packet big;
  // 65535 minus the 8-byte UDP header and the 20-byte IPv4 header.
  big.data.resize(65507);  // the IPv4 limit
  // A repeating pattern makes any dropped or reordered byte show up in the comparison.
  for (std::size_t i = 0; i < big.data.size(); ++i) big.data[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(sender->send(big).ok());
  auto r = listener->recv(Duration::from_secs(5));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->data, big.data);

  // 70000 bytes exceeds any UDP datagram, so the send fails with kind Io.
  big.data.resize(70000);
  auto too_big = sender->send(big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), error::Kind::Io);
}

TEST(Udp, ReceiveTimeouts) {
  auto u = open_udp("udp://127.0.0.1:0?listen");
  ASSERT_TRUE(u);
  struct Case {
    Duration timeout;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {Duration::zero(), std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
      {Duration{0, 500'000}, std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
      {Duration::from_millis(250), std::chrono::milliseconds(249), std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.as_secs_f64());
    auto start = Clock::now();
    auto r = u->recv(c.timeout);
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok());
    // An expired timeout is a successful result holding an empty optional, not an error.
    EXPECT_FALSE(*r);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST(Udp, CloseEndsAWaitingReceiveAndRefusesSends) {
  auto u = open_udp("udp://127.0.0.1:0?listen&peer=127.0.0.1:9");
  ASSERT_TRUE(u);
  // got starts as an empty optional so the Result is valid before the waiter thread assigns it.
  Result<std::optional<Packet>> got = std::optional<Packet>();
  Clock::time_point ended;
  std::thread waiter([&] {
    // A nullopt timeout waits without limit, so only close can end this receive.
    got = u->recv(std::nullopt);
    ended = Clock::now();
  });
  // The pause gives the waiter time to block in recv before close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto closed_at = Clock::now();
  u->close();
  waiter.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), error::Kind::Closed);
  // The blocked receive must end promptly after close, well within one second.
  EXPECT_LT(ended - closed_at, std::chrono::milliseconds(1000));

  auto s = u->send(packet_of("late"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "the channel is closed");
  // After close, even a zero-timeout receive reports Closed instead of timing out.
  auto again = u->recv(Duration::zero());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), error::Kind::Closed);
}

TEST(Udp, ConcurrentSendersAndReceiver) {
  auto listener = open_udp("udp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  std::string at = "udp://" + listener->local().to_string();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      auto s = open_udp(at);
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(s->send(packet_of(std::to_string(t) + ":" + std::to_string(i))).ok());
        // Every 50 datagrams each sender pauses briefly so the receiver can drain its socket.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  // Receives until 500 ms pass with nothing, which ends the loop after all senders finish.
  for (;;) {
    auto r = listener->recv(Duration::from_millis(500));
    ASSERT_TRUE(r.ok());
    if (!*r) break;
    std::string s = text_of(**r);
    int t = std::stoi(s.substr(0, s.find(':')));
    int i = std::stoi(s.substr(s.find(':') + 1));
    // UDP may drop datagrams, so indices may skip but must never go backwards for any one sender.
    EXPECT_GE(i, next[t]);  // loopback keeps each sender's order
    next[t] = i + 1;
    ++received;
  }
  // Senders are joined after the receive loop, which runs while they are still sending.
  for (auto& s : senders) s.join();
  // Since drops are allowed, the test asks only that some datagrams arrived.
  EXPECT_GT(received, 0);
}
