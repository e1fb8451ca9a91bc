#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "channel.hpp"
#include "posix.hpp"
#include "transport/tcp.hpp"

using namespace morvek_core;
using message::Packet;
using time::Duration;
using transport::tcp::Tcp;
using Clock = std::chrono::steady_clock;

namespace {

Result<std::shared_ptr<Tcp>> try_open(const std::string& url) {
  MORVEK_ASSIGN(url::Endpoint ep, url::Endpoint::parse(url));
  MORVEK_ASSIGN(transport::TransportPtr t, Tcp::open(std::move(ep)));
  return std::static_pointer_cast<Tcp>(t);
}

std::shared_ptr<Tcp> open_tcp(const std::string& url) {
  auto t = try_open(url);
  EXPECT_TRUE(t.ok()) << url << ": " << (t.ok() ? "" : t.error().to_string());
  return t.ok() ? *t : nullptr;
}

std::string at(const Tcp& t) { return "tcp://" + t.local().to_string(); }

Packet packet_of(std::string_view s) {
  Packet p;
  p.data.assign(s.begin(), s.end());
  return p;
}

// Reads until `size` bytes came or the stream stays quiet for 5 s; also checks
// that every packet of the stream carries one source.
std::string read_bytes(Tcp& t, std::size_t size, std::optional<std::uint64_t>* source = nullptr) {
  std::string out;
  while (out.size() < size) {
    auto r = t.recv(Duration::from_secs(5));
    if (!r.ok() || !*r) break;
    const Packet& p = **r;
    EXPECT_LE(p.data.size(), 65536u);
    if (source) {
      if (!*source) *source = p.source;
      EXPECT_EQ(p.source, *source);
    }
    out.append(p.data.begin(), p.data.end());
  }
  return out;
}

// Returns once the listener has taken `client` into its list (its first
// bytes came through), so that a send that follows reaches it.
void settle(Tcp& listener, Tcp& client) {
  ASSERT_TRUE(client.send(packet_of("?")).ok());
  ASSERT_EQ(read_bytes(listener, 1), "?");
}

}  // namespace

TEST(Tcp, ClientAndListenerExchangeBytes) {
  for (const char* addr : {"tcp://127.0.0.1:0?listen", "tcp://[::1]:0?listen=true"}) {
    SCOPED_TRACE(addr);
    auto listener = open_tcp(addr);
    ASSERT_TRUE(listener);
    EXPECT_NE(listener->local().port(), 0);
    auto client = open_tcp(at(*listener));
    ASSERT_TRUE(client);
    Packet p = packet_of("hello");
    p.source = 99;  // not sent, and replaced on arrival
    p.can = message::CanHeader{};
    ASSERT_TRUE(client->send(p).ok());
    auto r = listener->recv(Duration::from_secs(5));
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ(std::string((*r)->data.begin(), (*r)->data.end()), "hello");
    ASSERT_TRUE((*r)->source);
    EXPECT_NE(*(*r)->source, 99u);
    EXPECT_FALSE((*r)->can);
    EXPECT_TRUE((*r)->timestamp);

    ASSERT_TRUE(listener->send(packet_of("world")).ok());
    std::optional<std::uint64_t> src;
    EXPECT_EQ(read_bytes(*client, 5, &src), "world");
    ASSERT_TRUE(src);
    EXPECT_NE(*src, *(*r)->source);  // each end numbers its own connection
  }
}

TEST(Tcp, EveryConnectionHasItsSourceAndGetsEveryPacket) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  auto a = open_tcp(at(*listener));
  auto b = open_tcp(at(*listener));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(packet_of("a")).ok());
  ASSERT_TRUE(b->send(packet_of("b")).ok());
  std::map<std::string, std::uint64_t> sources;
  for (int i = 0; i < 2; ++i) {
    auto r = listener->recv(Duration::from_secs(5));
    ASSERT_TRUE(r.ok() && *r);
    sources[std::string((*r)->data.begin(), (*r)->data.end())] = *(*r)->source;
  }
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_NE(sources["a"], sources["b"]);

  ASSERT_TRUE(listener->send(packet_of("all")).ok());
  EXPECT_EQ(read_bytes(*a, 3), "all");
  EXPECT_EQ(read_bytes(*b, 3), "all");
}

TEST(Tcp, SourcesAreNumberedAcrossTransports) {
  auto l1 = open_tcp("tcp://127.0.0.1:0?listen");
  auto l2 = open_tcp("tcp://127.0.0.1:0?listen");
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    for (auto* l : {&l1, &l2}) {
      auto c = open_tcp(at(**l));
      ASSERT_TRUE(c->send(packet_of("x")).ok());
      auto r = (*l)->recv(Duration::from_secs(5));
      // The end of the previous client's stream may come first.
      while (r.ok() && *r && (*r)->ends_source) r = (*l)->recv(Duration::from_secs(5));
      ASSERT_TRUE(r.ok() && *r);
      EXPECT_TRUE(seen.insert(*(*r)->source).second) << "source reused";
      EXPECT_GE(*(*r)->source, 1u);
    }
  }
}

TEST(Tcp, LargeSendArrivesWholeInBoundedPackets) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  auto client = open_tcp(at(*listener));
  ASSERT_TRUE(listener && client);
  std::string big(100'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 8));
  ASSERT_TRUE(client->send(packet_of(big)).ok());
  EXPECT_EQ(read_bytes(*listener, big.size()), big);
}

TEST(Tcp, ListenerWithoutClientsDiscardsAndSucceeds) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  EXPECT_TRUE(listener->send(packet_of("nobody")).ok());
  EXPECT_TRUE(listener->send(Packet{}).ok());
}

TEST(Tcp, ListenerDropsADepartedClientAtItsFailedWrite) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  auto stays = open_tcp(at(*listener));
  auto leaves = open_tcp(at(*listener));
  ASSERT_TRUE(listener && stays && leaves);
  settle(*listener, *stays);
  settle(*listener, *leaves);
  leaves->close();
  // The first writes after the peer left may still be accepted by the system;
  // every send succeeds while the departed client is found out and dropped.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(listener->send(packet_of("z")).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(read_bytes(*stays, 50), std::string(50, 'z'));
}

TEST(Tcp, EndOfTheServersStreamClosesTheClientAfterItsData) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  auto client = open_tcp(at(*listener));
  ASSERT_TRUE(listener && client);
  settle(*listener, *client);
  ASSERT_TRUE(listener->send(packet_of("last words")).ok());
  listener->close();
  std::optional<std::uint64_t> source;
  EXPECT_EQ(read_bytes(*client, 10, &source), "last words");
  // The end of the stream is marked after its bytes, then the queue is closed.
  auto mark = client->recv(Duration::from_secs(5));
  ASSERT_TRUE(mark.ok() && *mark);
  EXPECT_TRUE((*mark)->ends_source);
  EXPECT_TRUE((*mark)->data.empty());
  EXPECT_EQ((*mark)->source, source);
  auto end = client->recv(Duration::from_secs(5));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), error::Kind::Closed);
}

TEST(Tcp, AfterCloseReceivesDrainThenReportClosed) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  auto client = open_tcp(at(*listener));
  ASSERT_TRUE(listener && client);
  ASSERT_TRUE(client->send(packet_of("one")).ok());
  ASSERT_TRUE(client->send(packet_of("two")).ok());
  // Let both reads land in the listener's queue before closing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listener->close();
  listener->close();  // a second close changes nothing
  EXPECT_EQ(read_bytes(*listener, 6), "onetwo");
  auto r = listener->recv(Duration::from_secs(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Closed);
  auto s = listener->send(packet_of("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), error::Kind::Closed);
  auto cs = client->send(Packet{});
  EXPECT_TRUE(cs.ok());  // an empty packet writes nothing, even to a departed server
}

TEST(Tcp, CloseFreesTheListeningPort) {
  for (const char* any : {"0.0.0.0", "[::]"}) {
    SCOPED_TRACE(any);
    auto listener = open_tcp(std::string("tcp://") + any + ":0?listen");
    ASSERT_TRUE(listener);
    std::string again = std::string("tcp://") + any + ":" + std::to_string(listener->local().port()) + "?listen";
    auto refused = try_open(again);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().io_kind(), error::IoKind::AddrInUse);
    listener->close();
    // The accept thread closes the listening socket once it wakes.
    Result<std::shared_ptr<Tcp>> reopened = Error::closed();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
      reopened = try_open(again);
      if (!reopened.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (!reopened.ok() && Clock::now() < deadline);
    EXPECT_TRUE(reopened.ok()) << reopened.error().to_string();
  }
}

TEST(Tcp, OpenErrors) {
  std::string free_port;
  {
    auto l = open_tcp("tcp://127.0.0.1:0?listen");
    free_port = std::to_string(l->local().port());
    l->close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct Case {
    std::string url;
    std::string error;
    error::IoKind kind;
  } cases[] = {
      {"tcp://127.0.0.1:9?listen&peer=x", "tcp:// does not take the option(s) peer", error::IoKind::Other},
      {"tcp://127.0.0.1:9?listen=2.5", "option listen: \"2.5\" is not a boolean", error::IoKind::Other},
      {"tcp://localhost", "cannot resolve \"localhost\": ", error::IoKind::Other},
      {"tcp://127.0.0.1:" + free_port, error::errno_text(ECONNREFUSED), error::IoKind::ConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = try_open(c.url);
    ASSERT_FALSE(t.ok());
    std::string e = t.error().to_string();
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
    EXPECT_EQ(t.error().io_kind(), c.kind);
  }
}

// A peer that never reads fills the socket buffers until the send blocks.
// `close` must not wait for that send; it ends the send with an error.
TEST(Tcp, CloseDoesNotWaitForABlockedSend) {
  for (bool listen_side : {false, true}) {
    SCOPED_TRACE(listen_side ? "listener sending" : "client sending");
    // The silent peer: a plain socket that never reads.
    posix::Fd silent;
    std::shared_ptr<Tcp> sender;
    posix::Fd server;  // the listening socket for the client case
    if (listen_side) {
      sender = open_tcp("tcp://127.0.0.1:0?listen");
      ASSERT_TRUE(sender);
      silent = std::move(*posix::socket(AF_INET, SOCK_STREAM, 0));
      const auto addr = sender->local();
      ASSERT_TRUE(posix::connect(silent.get(), addr.get(), addr.len, Duration::from_secs(5)).ok());
      // Until the accept thread has listed the connection a send goes nowhere.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      server = std::move(*posix::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(server.get(), 4), 0);
      socklen_t len = sizeof a;
      ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len);
      sender = open_tcp("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
      ASSERT_TRUE(sender);
      silent = std::move(*posix::accept(server.get()));
    }
    // Far more than the socket buffers of both ends hold.
    Packet huge;
    huge.data.assign(64 << 20, 'q');
    std::promise<Result<void>> outcome;
    auto done = outcome.get_future();
    std::thread t([&] { outcome.set_value(sender->send(huge)); });
    // The send is stuck once the buffers are full.
    bool stuck = done.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout;
    auto start = Clock::now();
    sender->close();
    auto close_took = Clock::now() - start;
    bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) silent.reset();  // let the thread finish before failing
    t.join();
    EXPECT_TRUE(stuck);
    EXPECT_LT(close_took, std::chrono::milliseconds(500));
    ASSERT_TRUE(ended);
    auto r = done.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Closed);
  }
}

// Connections that arrive while a listener closes either join the clients
// that the close shuts down or are refused: none stays open after it.
TEST(Tcp, NoConnectionSurvivesTheClose) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto listener = open_tcp("tcp://127.0.0.1:0?listen");
    ASSERT_TRUE(listener);
    const auto addr = listener->local();
    std::vector<posix::Fd> peers;
    for (int i = 0; i < 4; ++i) {
      auto s = posix::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_TRUE(s.ok());
      if (posix::connect(s->get(), addr.get(), addr.len, Duration::from_secs(5)).ok())
        peers.push_back(std::move(*s));
      if (i == round % 4) listener->close();
    }
    for (auto& p : peers) {
      // Each connection ends: the read sees the end of stream or a reset.
      char c = 0;
      auto ready = posix::wait_for(p.get(), POLLIN, Duration::from_secs(1));
      ASSERT_TRUE(ready.ok());
      if (!*ready) {
        // The kernel may drop a connection that was still in the listen queue
        // without telling the peer; a write then draws the reset. A connection
        // that the listener kept would take the byte and stay silent.
        (void)!::send(p.get(), &c, 1, MSG_NOSIGNAL);
        ready = posix::wait_for(p.get(), POLLIN, Duration::from_secs(5));
        ASSERT_TRUE(ready.ok());
      }
      ASSERT_TRUE(*ready) << "a connection outlived the close";
      auto n = posix::read(p.get(), &c, 1);
      EXPECT_TRUE(!n.ok() || *n == 0);
    }
  }
}

// With no descriptor left, accept fails at once again and again; the accept
// thread must pause between attempts instead of spinning at full speed.
TEST(Tcp, AcceptFailuresDoNotSpin) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  const auto addr = listener->local();
  auto client = posix::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(client.ok());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Fill the descriptor table: the connect below still works (its socket
  // exists), but the listener cannot take the connection.
  std::vector<posix::Fd> filler;
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int d = ::dup(0);
    if (d < 0) break;
    filler.emplace_back(d);
  }
  ASSERT_TRUE(posix::connect(client->get(), addr.get(), addr.len, Duration::from_secs(5)).ok());

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  long used = cpu_us(after) - cpu_us(before);

  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(used, 250'000) << "the accept thread spun for " << used << " us of 500000";

  // Once descriptors are free again the connection is taken.
  ASSERT_TRUE(posix::send_all(client->get(), "late", 4).ok());
  EXPECT_EQ(read_bytes(*listener, 4), "late");
}

TEST(Tcp, DroppingTheTransportClosesIt) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  auto client = open_tcp(at(*listener));
  ASSERT_TRUE(listener && client);
  settle(*listener, *client);
  listener.reset();
  auto r = client->recv(Duration::from_secs(5));
  ASSERT_TRUE(r.ok() && *r && (*r)->ends_source);
  r = client->recv(Duration::from_secs(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Closed);
}

TEST(Tcp, ManyClientsStreamWithoutLossOrReordering) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  constexpr int kClients = 6;
  constexpr std::size_t kBytes = 2 << 20;
  auto expected = [](int c, std::size_t i) { return static_cast<char>((i * (c + 3)) ^ (i >> 10)); };
  std::vector<std::thread> writers;
  for (int c = 0; c < kClients; ++c) {
    writers.emplace_back([&, c] {
      auto t = open_tcp(at(*listener));
      ASSERT_TRUE(t);
      std::string chunk;
      for (std::size_t off = 0; off < kBytes; off += chunk.size()) {
        chunk.assign(std::min<std::size_t>(7919, kBytes - off), '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = expected(c, off + i);
        if (off == 0) chunk[0] = static_cast<char>(c);  // names the writer
        ASSERT_TRUE(t->send(packet_of(chunk)).ok());
      }
      // Keep the connection until the listener has everything.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  }
  std::map<std::uint64_t, std::string> streams;
  std::size_t total = 0;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (total < kClients * kBytes && Clock::now() < deadline) {
    auto r = listener->recv(Duration::from_secs(5));
    ASSERT_TRUE(r.ok() && *r);
    streams[*(*r)->source].append((*r)->data.begin(), (*r)->data.end());
    total += (*r)->data.size();
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(streams.size(), static_cast<std::size_t>(kClients));
  for (auto& [source, data] : streams) {
    SCOPED_TRACE(source);
    ASSERT_EQ(data.size(), kBytes);
    int c = data[0];
    ASSERT_GE(c, 0);
    ASSERT_LT(c, kClients);
    for (std::size_t i = 1; i < kBytes; ++i)
      if (data[i] != expected(c, i)) FAIL() << "byte " << i << " of client " << c;
  }
}

// A byte stream loses nothing to a consumer that falls behind: the readers
// wait for room, and the kernel's flow control holds the senders back. The
// stream is long enough to need more reads than the queue holds packets, and
// more data than it holds bytes.
TEST(Tcp, ConsumerThatFallsBehindLosesNoBytes) {
  constexpr int kClients = 2;
  constexpr std::size_t kChunk = 65536, kCount = 384;  // 24 MiB each
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  auto byte_at = [](int client, std::size_t i) { return static_cast<std::uint8_t>((i * (7 + client)) ^ (i >> 13)); };
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int k = 0; k < kClients; ++k) {
    senders.emplace_back([&, k] {
      auto client = open_tcp(at(*listener));
      ASSERT_TRUE(client);
      Packet p;
      p.data.resize(kChunk);
      for (std::size_t n = 0, off = 0; n < kCount; ++n, off += kChunk) {
        for (std::size_t i = 0; i < kChunk; ++i) p.data[i] = byte_at(k, off + i);
        if (n == 0) p.data[0] = static_cast<std::uint8_t>(k);  // names the client
        ASSERT_TRUE(client->send(p).ok());
      }
      // Connected until the listener has read everything.
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the consumer pauses
  std::map<std::uint64_t, std::pair<int, std::size_t>> streams;  // source: client, bytes so far
  std::size_t total = 0, wrong = 0;
  while (total < kClients * kChunk * kCount) {
    auto r = listener->recv(Duration::from_secs(5));
    if (!r.ok() || !*r) {
      done = true;
      for (auto& t : senders) t.join();
      FAIL() << "nothing after " << total << " bytes";
    }
    const Packet& p = **r;
    auto [it, fresh] = streams.try_emplace(*p.source, p.data[0], 0);
    auto& [k, seen] = it->second;
    for (std::size_t i = fresh ? 1 : 0; i < p.data.size(); ++i) wrong += p.data[i] != byte_at(k, seen + i);
    seen += p.data.size();
    total += p.data.size();
  }
  done = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(wrong, 0u);
  ASSERT_EQ(streams.size(), static_cast<std::size_t>(kClients));
  for (auto& [source, s] : streams) EXPECT_EQ(s.second, kChunk * kCount);
}

// Readers waiting for room in a full queue end with the close.
TEST(Tcp, CloseEndsReadersWaitingForRoom) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  auto client = open_tcp(at(*listener));
  ASSERT_TRUE(client);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string chunk(65536, 'x');
    while (!stop && client->send(packet_of(chunk)).ok()) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the queue fills, the sender blocks
  const auto t0 = Clock::now();
  listener->close();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  stop = true;
  sender.join();  // its blocked write fails once the listener's side is gone
  client->close();
}

// A departed client leaves the list and gives its socket back at once, even
// on a listener that never sends; later clients are still served.
TEST(Tcp, DepartedClientsGiveTheirSocketsBack) {
  auto open_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  const std::size_t before = open_fds();
  for (int i = 0; i < 200; ++i) {
    auto client = open_tcp(at(*listener));
    ASSERT_TRUE(client);
    if (i % 2) settle(*listener, *client);
    client->close();
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (open_fds() > before + 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(open_fds(), before + 2);
  auto later = open_tcp(at(*listener));
  ASSERT_TRUE(later);
  settle(*listener, *later);
  ASSERT_TRUE(listener->send(packet_of("still served")).ok());
  EXPECT_EQ(read_bytes(*later, 12), "still served");
}

namespace {

// How many of this process's threads carry each name (as the system keeps it).
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("morvek-tcp", 0) == 0) ++names[name];
  }
  return names;
}

// Waits for the threads of earlier work to end; true when none is left.
bool no_tcp_threads() {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!thread_names().empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_names().empty();
}

}  // namespace

TEST(Tcp, ThreadsCarryTheirNamesAndEndWithTheTransport) {
  ASSERT_TRUE(no_tcp_threads());
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  auto client = open_tcp(at(*listener));
  ASSERT_TRUE(listener && client);
  settle(*listener, *client);
  // One accept thread, and a reader for each end of the connection.
  // A thread names itself once it runs, so give the names a moment to show.
  std::map<std::string, int> expected{{"morvek-tcp-acce", 1}, {"morvek-tcp-read", 2}};
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (thread_names() != expected && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(thread_names(), expected);
  listener->close();
  client->close();
  EXPECT_TRUE(no_tcp_threads());
}

// After a connection's last bytes its reader queues a mark with no data for
// its source, so that stream codecs can let go of that source (the client's
// side is in EndOfTheServersStreamClosesTheClientAfterItsData).
TEST(Tcp, TheEndOfAListenersConnectionIsMarkedAfterItsLastBytes) {
  auto listener = open_tcp("tcp://127.0.0.1:0?listen");
  ASSERT_TRUE(listener);
  struct Seen {
    std::string data;
    std::optional<std::uint64_t> source;
    bool ended = false;
  };
  // Everything up to the end mark, checking that data and mark share one source.
  auto until_end = [](Tcp& t) {
    Seen seen;
    for (;;) {
      auto r = t.recv(Duration::from_secs(5));
      if (!r.ok() || !*r) {
        ADD_FAILURE() << "no end mark after " << seen.data.size() << " bytes";
        return seen;
      }
      const Packet& p = **r;
      if (!seen.source) seen.source = p.source;
      EXPECT_EQ(p.source, seen.source);
      if (p.ends_source) {
        EXPECT_TRUE(p.data.empty());
        seen.ended = true;
        return seen;
      }
      seen.data.append(p.data.begin(), p.data.end());
    }
  };
  for (int i = 0; i < 3; ++i) {
    auto client = open_tcp(at(*listener));
    ASSERT_TRUE(client);
    const std::string words = "bytes of client " + std::to_string(i);
    ASSERT_TRUE(client->send(packet_of(words)).ok());
    client->close();
    Seen seen = until_end(*listener);
    EXPECT_EQ(seen.data, words);
    EXPECT_TRUE(seen.ended);
  }
}

// Many short clients, each sending one NMEA sentence, against a listener that
// receives on two threads and a subscription and sends on another: readers
// end while connections are still being accepted, and the ends of their
// streams reach the codec among other clients' bytes.
// MORVEK_TCP_STRESS_CLIENTS sets how many clients (a long run is a stress test
// to run by hand, under the sanitizers too).
TEST(Tcp, ManyShortClientsWhileTheListenerReceivesAndSends) {
  int clients = 400;
  if (const char* n = std::getenv("MORVEK_TCP_STRESS_CLIENTS")) clients = std::atoi(n);
  auto tcp = open_tcp("tcp://127.0.0.1:0?listen");
  auto nmea = codec::open("nmea", {});
  ASSERT_TRUE(tcp && nmea.ok());
  const std::uint16_t port = tcp->local().port();
  channel::Channel listener = channel::Channel::assemble(tcp, std::move(*nmea), std::nullopt);
  const std::string body = "GPTXT,01,01,02,short client";
  unsigned check = 0;
  for (char ch : body) check ^= static_cast<unsigned char>(ch);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", check);
  const std::string sentence = "$" + body + tail;
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> sent{0};  // a connect may fail on a busy machine (no port left)
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int r = 0; r < 2; ++r) {
    workers.emplace_back([&] {
      while (!stop) {
        auto m = listener.recv(Duration::from_millis(20));
        if (!m.ok()) return;
        if (*m) ++received;
      }
    });
  }
  auto sub = listener.subscribe([&](channel::SubscriptionItem item) {
    if (item.ok()) ++received;
    return item.ok();
  });
  ASSERT_TRUE(sub.ok());
  workers.emplace_back([&] {
    message::Message m;
    m.packet = packet_of("from the listener");
    while (!stop) {
      if (!listener.send(m).ok()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kConnectors = 4;
  std::vector<std::thread> connectors;
  for (int c = 0; c < kConnectors; ++c) {
    connectors.emplace_back([&, c] {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const timeval limit{5, 0};
      char drain[4096];
      for (int i = c; i < clients; i += kConnectors) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, sentence.data(), sentence.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sentence.size())) {
          ++sent;
          // Leaves after the listener has let go of it, having read what the
          // listener sent: a close with unread bytes would reset the
          // connection, and the sentence could be lost with it.
          ::shutdown(fd, SHUT_WR);
          while (::recv(fd, drain, sizeof drain, 0) > 0) {
          }
        }
        ::close(fd);
      }
    });
  }
  for (auto& c : connectors) c.join();
  // Every sentence sent comes out once.
  EXPECT_GE(sent.load(), static_cast<std::size_t>(clients) * 9 / 10);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (received.load() < sent.load() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(received.load(), sent.load());
  stop = true;
  for (auto& w : workers) w.join();
  listener.close();
  sub->stop();
}
