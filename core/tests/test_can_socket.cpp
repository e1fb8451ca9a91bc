/*
 * Tests the SocketCAN transport by giving it one end of a Unix SOCK_SEQPACKET pair and playing the
 * bus on the other end, so every send and receive can be checked as raw kernel-layout frame bytes
 * without a CAN interface. The send tests check the 16-byte classic and 72-byte FD layouts and
 * each refusal message. The receive tests inject raw records and check the decoded packet, the
 * frame kinds that are skipped, wrong record sizes, timeouts, behaviour after close, and that two
 * concurrent receivers see each frame once. The open and filter tests cover URL and interface
 * errors and the kernel id/mask records. Each case builds a fresh Pair, so no frame is left over
 * from an earlier case.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "close_wait.hpp"
#include "transport/can_socket.hpp"

using namespace morvek_core;
using namespace morvek_core::transport::can_socket;
using message::CanHeader;
using message::Packet;
using time::Duration;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the first four bytes in host byte order, which is the can_id field of the kernel frame;
// callers assert the size first so at least 4 bytes exist.
std::uint32_t bytes_load(const Bytes& b) {
  std::uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

// The transport on one end of a SOCK_SEQPACKET pair; the test plays the bus on the other.
struct Pair {
  std::shared_ptr<SocketCan> can;
  posix::Fd bus;

  // on_socket takes sv[0], and fd decides whether the transport treats that socket as CAN FD
  // capable, which picks the frame sizes it writes and accepts.
  explicit Pair(bool fd) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    can = SocketCan::on_socket(posix::Fd(sv[0]), fd);
    bus = posix::Fd(sv[1]);
  }

  // The next frame the transport wrote, as raw bytes (empty when none within 1 s).
  Bytes written() {
    pollfd p{bus.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return {};
    // 128 bytes is more than the 72-byte FD frame, so each seqpacket record is read whole; a
    // failed recv (n = -1) gives an empty result.
    Bytes b(128);
    ssize_t n = ::recv(bus.get(), b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }

  // SOCK_SEQPACKET keeps record boundaries, so the transport reads exactly these n bytes as one
  // frame, including deliberately wrong sizes.
  void inject(const void* data, std::size_t n) { ASSERT_EQ(::send(bus.get(), data, n, 0), static_cast<ssize_t>(n)); }
};

Packet can_packet(std::uint32_t id, Bytes data, bool ext = false, bool fd = false, bool brs = false) {
  Packet p;
  p.data = std::move(data);
  p.can = CanHeader{id, ext, fd, brs};
  return p;
}

// len defaults to the data size but can be overridden beyond 8, while at most 8 bytes are copied;
// this lets a case claim length 15 with only 8 real bytes.
ClassicFrame classic(canid_t id, Bytes data, std::optional<std::uint8_t> len = {}) {
  ClassicFrame f{};
  f.can_id = id;
  f.len = len.value_or(static_cast<std::uint8_t>(data.size()));
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), f.data);
  return f;
}

// fill covers the whole 64-byte payload, so a test can see whether bytes past len are cut off or
// replaced with zeros.
FdFrame fd_frame(canid_t id, std::uint8_t len, std::uint8_t flags, std::uint8_t fill = 0xAA) {
  FdFrame f{};
  f.can_id = id;
  f.len = len;
  f.flags = flags;
  std::memset(f.data, fill, sizeof f.data);  // bytes past the length are garbage on purpose
  return f;
}

// The send choice follows the data length: 8 bytes on an FD socket still goes out as a 16-byte
// classic frame, while 12 bytes becomes a 72-byte FD frame with CANFD_FDF even though the packet's
// fd flag is false.
TEST(SocketCanSend, FrameLayouts) {
  const struct {
    const char* name;
    bool fd_socket;
    Packet packet;
    std::size_t size;
    std::uint32_t can_id;
    std::uint8_t len;
    std::uint8_t flags;
  } cases[] = {
      {"classic standard", false, can_packet(0x123, {1, 2, 3}), 16, 0x123, 3, 0},
      {"classic extended", false, can_packet(0x1ABCDEF, {}, true), 16, 0x1ABCDEF | CAN_EFF_FLAG, 0, 0},
      {"8 bytes on an FD socket", true, can_packet(0x7FF, Bytes(8, 9)), 16, 0x7FF, 8, 0},
      {"12 bytes without fd flag", true, can_packet(0x10, Bytes(12, 7)), 72, 0x10, 12, CANFD_FDF},
      {"fd with brs", true, can_packet(0x10, Bytes(8, 7), false, true, true), 72, 0x10, 8, CANFD_FDF | CANFD_BRS},
      {"64 bytes extended", true, can_packet(0x1FFFFFFF, Bytes(64, 1), true, true), 72, 0x1FFFFFFF | CAN_EFF_FLAG,
       64, CANFD_FDF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.fd_socket);
    ASSERT_TRUE(pair.can->send(c.packet).ok());
    Bytes w = pair.written();
    ASSERT_EQ(w.size(), c.size);
    EXPECT_EQ(bytes_load(w), c.can_id);
    EXPECT_EQ(w[4], c.len);
    EXPECT_EQ(w[5], c.flags);
    EXPECT_EQ(w[6], 0);
    EXPECT_EQ(w[7], 0);
    // Bytes 8 onward are the payload region: 8 bytes for a classic frame, 64 for an FD frame.
    Bytes data(w.begin() + 8, w.end());
    Bytes expect = c.packet.data;
    // For example, data {1, 2, 3} in a 16-byte frame is expected as 1, 2, 3 followed by five
    // zeros.
    expect.resize(c.size - 8, 0);  // zero-filled after the data
    EXPECT_EQ(data, expect);
  }
}

// The exact error text is compared, so any change to the transport's messages must be made in
// these cases as well.
TEST(SocketCanSend, Refused) {
  const struct {
    bool fd_socket;
    Packet packet;
    const char* error;
  } cases[] = {
      {false, can_packet(1, Bytes(12, 0)), "invalid packet: a 12-byte (CAN FD) frame on a bus opened without ?fd"},
      {false, can_packet(1, Bytes(8, 0), false, true), "invalid packet: a 8-byte (CAN FD) frame on a bus opened without ?fd"},
      {true, can_packet(1, Bytes(9, 0)), "invalid packet: 9 bytes is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)"},
      {true, can_packet(0x800, {}), "invalid packet: identifier 0x800 exceeds the 11-bit maximum 0x7FF"},
      {true, Packet{}, "invalid packet: a CAN transport needs a message with an id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Pair pair(c.fd_socket);
    auto r = pair.can->send(c.packet);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(SocketCanRecv, FrameKinds) {
  struct Case {
    const char* name;
    bool fd_socket;
    Bytes raw;
    std::optional<CanHeader> header;  // none: skipped
    Bytes data;
  };
  // Copies a frame struct's bytes exactly as they sit in memory, the same way the kernel would
  // hand them over.
  auto raw_of = [](const auto& f) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    return Bytes(p, p + sizeof f);
  };
  // Lengths are normalised on receive: classic 15 becomes 8, FD 9 is raised to the next FD length
  // 12 with zeros, and FD 200 is clamped to 64. ESI does not appear in the header, and BRS on its
  // own still yields an FD header.
  const std::vector<Case> cases = {
      {"classic", false, raw_of(classic(0x123, {1, 2})), CanHeader{0x123, false, false, false}, {1, 2}},
      {"classic on FD socket", true, raw_of(classic(0x1ABCDEF | CAN_EFF_FLAG, {9})),
       CanHeader{0x1ABCDEF, true, false, false}, {9}},
      {"classic length above 8", false, raw_of(classic(0x5, Bytes(8, 3), 15)), CanHeader{0x5, false, false, false},
       Bytes(8, 3)},
      {"fd 5 bytes", true, raw_of(fd_frame(0x10, 5, CANFD_FDF | CANFD_ESI)), CanHeader{0x10, false, true, false},
       Bytes(5, 0xAA)},
      {"fd length 9 raised to 12 with zeros", true, raw_of(fd_frame(0x10, 9, CANFD_BRS)),
       CanHeader{0x10, false, true, true}, [] { Bytes b(9, 0xAA); b.resize(12, 0); return b; }()},
      {"fd length above 64", true, raw_of(fd_frame(0x10, 200, 0)), CanHeader{0x10, false, true, false},
       Bytes(64, 0xAA)},
      {"remote", false, raw_of(classic(0x123 | CAN_RTR_FLAG, {})), std::nullopt, {}},
      {"error", false, raw_of(classic(0x4 | CAN_ERR_FLAG, Bytes(8, 0))), std::nullopt, {}},
      {"fd remote", true, raw_of(fd_frame(0x10 | CAN_RTR_FLAG, 0, 0)), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.fd_socket);
    pair.inject(c.raw.data(), c.raw.size());
    auto r = pair.can->recv(Duration::from_millis(50));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Remote, error and FD remote frames give success with no packet, not an error.
    if (!c.header) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->can, c.header);
    EXPECT_EQ((*r)->data, c.data);
    EXPECT_FALSE((*r)->source);
    EXPECT_NEAR(*(*r)->timestamp, message::now_timestamp(), 5.0);
  }
}

TEST(SocketCanRecv, BadSizes) {
  // Each size fits neither frame layout for that socket: 8 or 72 on a classic socket (FD frames
  // are refused there), and 17, 100 or 0 on an FD socket.
  for (auto [fd, size] : {std::pair<bool, std::size_t>{false, 8}, {false, 72}, {true, 17}, {true, 100}, {true, 0}}) {
    SCOPED_TRACE(size);
    Pair pair(fd);
    Bytes junk(size, 0);
    pair.inject(junk.data(), junk.size());
    auto r = pair.can->recv(Duration::from_millis(200));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    EXPECT_EQ(r.error().io_kind(), error::IoKind::InvalidData);
    // The next good frame still comes through.
    auto good = classic(0x7, {});
    pair.inject(&good, sizeof good);
    auto next = pair.can->recv(Duration::from_millis(200));
    ASSERT_TRUE(next.ok() && *next);
  }
}

// The 150 ms wait must not return early (5 ms of slack is allowed), and the 1 s upper bound
// catches a timeout that is ignored.
TEST(SocketCanRecv, TimeoutsAndClose) {
  Pair pair(false);
  auto t0 = Clock::now();
  auto quiet = pair.can->recv(Duration::from_millis(150));
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet);
  auto dt = Clock::now() - t0;
  EXPECT_GE(dt, std::chrono::milliseconds(145));
  EXPECT_LT(dt, std::chrono::milliseconds(1000));

  t0 = Clock::now();
  auto tiny = pair.can->recv(Duration{0, 500'000});  // below 1 ms: polls without waiting
  ASSERT_TRUE(tiny.ok());
  EXPECT_FALSE(*tiny);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(250));

  // Once the shared helper has closed the transport, send must fail with Kind::Closed and even a
  // zero-timeout recv must fail rather than report no frame.
  morvek_test::expect_close_ends_receive(*pair.can, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  auto send = pair.can->send(can_packet(1, {}));
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().kind(), error::Kind::Closed);
  auto again = pair.can->recv(Duration::zero());
  ASSERT_FALSE(again.ok());
}

// Both readers loop until the shared count reaches 200, so a reader may time out a few more times
// after the last frame. Ids 0 to 199 fit in 11 bits and index seen directly.
TEST(SocketCanRecv, TwoReceiversEachFrameOnce) {
  Pair pair(true);
  constexpr int kFrames = 200;
  std::atomic<int> got{0};
  std::vector<int> seen(kFrames, 0);
  std::mutex m;
  auto reader = [&] {
    while (got.load() < kFrames) {
      auto r = pair.can->recv(Duration::from_millis(20));
      if (!r.ok() || !*r) continue;
      // The mutex guards seen, because plain ints in the vector are written from both threads.
      std::lock_guard l(m);
      ++seen[(*r)->can->id];
      ++got;
    }
  };
  std::thread a(reader), b(reader);
  for (int i = 0; i < kFrames; ++i) {
    auto f = classic(static_cast<canid_t>(i), {});
    pair.inject(&f, sizeof f);
  }
  a.join();
  b.join();
  // Every id must have been seen exactly once: a 0 means a lost frame and a 2 means one delivered
  // twice.
  EXPECT_EQ(seen, std::vector<int>(kFrames, 1));
}

TEST(SocketCanOpen, Errors) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"can://nosuchcan0", "cannot open SocketCAN interface \"nosuchcan0\": No such device (os error 19) (for a virtual "
                           "interface: `sudo modprobe vcan && sudo ip link add dev nosuchcan0 type vcan && sudo ip link "
                           "set up nosuchcan0`)"},
      {"can://vcan0?bogus", "can:// does not take the option(s) bogus"},
      {"can://vcan0?filter=0x1G", "filter: \"0x1G\" is not a number"},
      {"can://vcan0?fd=2.5x", "option fd: \"2.5x\" is not a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Parsing succeeds for every URL, so each error comes from SocketCan::open checking the
    // interface or options.
    auto ep = url::Endpoint::parse(c.url);
    ASSERT_TRUE(ep.ok());
    auto t = SocketCan::open(std::move(*ep));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), c.error);
  }
  auto t = transport::open("can://nosuchcan0");
  ASSERT_FALSE(t.ok());
  // The generic transport::open path must map the same ENODEV to its io kind.
  EXPECT_EQ(t.error().io_kind(), error::io_kind_of_errno(ENODEV));
  // A name with an embedded NUL is rejected as InvalidInput.
  auto nul = SocketCan::open_interface(std::string_view("a\0b", 3), false, false, {});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().io_kind(), error::IoKind::InvalidInput);
}

TEST(SocketCanOpen, NonCanInterfaceFails) {
  // "lo" exists but is no CAN interface: the bind fails, or the kernel has no CAN sockets.
  auto t = SocketCan::open_interface("lo", false, false, {});
  ASSERT_FALSE(t.ok());
  // rfind with position 0 checks only the prefix, since the OS reason after it depends on the
  // kernel.
  EXPECT_EQ(t.error().to_string().rfind("cannot open SocketCAN interface \"lo\": ", 0), 0u);
}

TEST(SocketCanFilter, KernelRecords) {
  const struct {
    transport::can_frame::Filter filter;
    std::uint32_t id, mask;
  } cases[] = {
      {{0x100, 0x7FF, false}, 0x100, 0x800007FF},
      {{0x800, 0x1FFFFFFF, true}, 0x80000800, 0x9FFFFFFF},
      {{0x1, 0, false}, 0x1, 0x80000000},
  };
  for (const auto& c : cases) {
    auto k = kernel_filter(c.filter);
    EXPECT_EQ(k.can_id, c.id);
    EXPECT_EQ(k.can_mask, c.mask);
  }
}

}  // namespace
