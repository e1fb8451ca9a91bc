// The `can` transport against a real Linux kernel. Runs inside the virtual
// machine of scripts/vm, where vcan0 is a classic interface (mtu 16) and vcan1
// a CAN FD one (mtu 72). Plain kernel sockets serve as the independent peer:
// they show the bytes the transport puts on the wire and inject frames the
// transport cannot send itself (remote frames, odd CAN FD lengths).
#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "message.hpp"
#include "time.hpp"
#include "transport/can_frame.hpp"
#include "transport/mod.hpp"

namespace {

using morvek_core::Error;
using morvek_core::error::Kind;
using morvek_core::message::Bytes;
using morvek_core::message::CanHeader;
using morvek_core::message::Packet;
using morvek_core::time::Duration;
using morvek_core::transport::TransportPtr;
using Clock = std::chrono::steady_clock;

// vcan0 is the classic interface and vcan1 the CAN FD one, as set up by the test machine.
constexpr const char* kClassic = "vcan0";
constexpr const char* kFd = "vcan1";

std::string describe(const Error& e) { return e.to_string(); }

// Throws instead of asserting, so it can be used in initialisers; GoogleTest reports the
// exception, with the URL and error text, as a failure of the test.
TransportPtr must_open(const std::string& url) {
  auto r = morvek_core::transport::open(url);
  if (!r.ok()) throw std::runtime_error("cannot open " + url + ": " + describe(r.error()));
  return std::move(r).value();
}

// The CanHeader fields go in the order id, extended, fd, brs.
Packet can_packet(std::uint32_t id, bool extended, Bytes data, bool fd = false, bool brs = false) {
  Packet p;
  p.data = std::move(data);
  p.can = CanHeader{id, extended, fd, brs};
  return p;
}

// Bytes first, first+1, … wrapping past 0xFF; for example counting(3, 0xFE) is FE FF 00.
Bytes counting(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

void must_send(const TransportPtr& t, const Packet& p) {
  auto r = t->send(p);
  if (!r.ok()) throw std::runtime_error("send failed: " + describe(r.error()));
}

// A packet within `timeout`, none when it passes; any error fails the test.
std::optional<Packet> must_recv(const TransportPtr& t, Duration timeout) {
  auto r = t->recv(timeout);
  if (!r.ok()) throw std::runtime_error("recv failed: " + describe(r.error()));
  return std::move(r).value();
}

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

// Long enough for a frame on a virtual bus even under software emulation.
const Duration kArrives = ms(2000);
// How long a receiver listens to show that nothing comes.
const Duration kQuiet = ms(150);

// A raw kernel socket on one interface, the transport's counterpart on the bus.
class Peer {
 public:
  // The raw socket is bound to a single interface. With fd_frames set it can send and receive
  // 72-byte CAN FD frames. If setup throws, the socket is closed here, because the destructor does
  // not run for an object whose constructor failed.
  explicit Peer(const char* ifname, bool fd_frames = true) : fd_(::socket(AF_CAN, SOCK_RAW, CAN_RAW)) {
    if (fd_ < 0) throw std::runtime_error(std::string("peer socket: ") + std::strerror(errno));
    try {
      setup(ifname, fd_frames);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // len comes from the data's size, so data holds at most 8 bytes. len8_dlc carries a raw length
  // code, which matters only for 8-byte frames.
  void send_classic(canid_t id, const Bytes& data, std::uint8_t len8_dlc = 0) {
    can_frame f{};
    f.can_id = id;
    f.len = static_cast<std::uint8_t>(data.size());
    f.len8_dlc = len8_dlc;
    std::copy(data.begin(), data.end(), f.data);
    write(&f, sizeof f);
  }
  // `len` may differ from the data's size: the kernel passes lengths that are
  // not CAN FD lengths through, and the bytes past `len` are sent as given.
  void send_fd(canid_t id, std::uint8_t flags, const Bytes& data, std::optional<std::uint8_t> len = {}) {
    // f.data holds 64 bytes, so data may not exceed that. The flags byte is passed exactly as
    // given, FDF and BRS included.
    canfd_frame f{};
    f.can_id = id;
    f.flags = flags;
    f.len = len ? *len : static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data);
    write(&f, sizeof f);
  }
  // The next frame exactly as the kernel hands it out (16 or 72 bytes).
  std::optional<Bytes> recv_raw(int timeout_ms) {
    // A zero return from poll means the timeout passed with nothing to read, which is returned as
    // no frame.
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) throw std::runtime_error(std::string("peer poll: ") + std::strerror(errno));
    if (n == 0) return std::nullopt;
    // The buffer is sized for the larger CAN FD frame, so either frame form fits, and it is then
    // cut to what the kernel delivered.
    Bytes buf(sizeof(canfd_frame));
    ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got < 0) throw std::runtime_error(std::string("peer recv: ") + std::strerror(errno));
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }

 private:
  void setup(const char* ifname, bool fd_frames) {
    if (fd_frames) {
      int on = 1;
      if (::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0)
        throw std::runtime_error(std::string("peer fd frames: ") + std::strerror(errno));
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    // if_nametoindex gives 0 for an unknown name; the check runs before bind so the error names
    // the interface.
    addr.can_ifindex = static_cast<int>(::if_nametoindex(ifname));
    if (addr.can_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("peer bind ") + ifname + ": " + std::strerror(errno));
  }
  void write(const void* frame, std::size_t size) {
    // A short write counts as failure, just like an error.
    if (::send(fd_, frame, size, 0) != static_cast<ssize_t>(size))
      throw std::runtime_error(std::string("peer send: ") + std::strerror(errno));
  }
  int fd_;
};

std::uint32_t load_u32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);  // host byte order, as the kernel has it
  return v;
}

// --- opening ---------------------------------------------------------------

TEST(Open, BindsToTheVirtualInterfaces) {
  // Each URL must open: FD on either interface, echo and filters together, and an empty filter
  // list.
  const char* urls[] = {
      "can://vcan0",
      "can://vcan0?fd=1",  // a CAN FD socket binds to a classic interface too
      "can://vcan1?fd=1",
      "can://vcan1?fd=1&echo=1&filter=0x100,0x18DAF110:0x1FFFFF00",
      "can://vcan0?echo=0&filter=",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto r = morvek_core::transport::open(url);
    ASSERT_TRUE(r.ok()) << describe(r.error());
  }
}

TEST(Open, AMissingInterfaceNamesItAndHowToCreateIt) {
  // An empty name, a trailing space and a name too long for an interface all fail the same way as
  // a name that does not exist.
  const std::string names[] = {"nosuch0", "", "vcan0 ", "averyveryverylongname0"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto r = morvek_core::transport::open("can://" + name);
    ASSERT_FALSE(r.ok());
    const Error& e = r.error();
    EXPECT_EQ(e.kind(), Kind::Io);
    // The IO kind must be the one derived from ENODEV, however the failing call reported the name.
    EXPECT_EQ(e.io_kind(), morvek_core::error::io_kind_of_errno(ENODEV));
    std::string text = describe(e);
    std::string head = "cannot open SocketCAN interface \"" + name + "\": ";
    std::string tail = " (for a virtual interface: `sudo modprobe vcan && sudo ip link add dev " + name +
                       " type vcan && sudo ip link set up " + name + "`)";
    // rfind(head, 0) returns 0 only when the text begins with head.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_NE(text.find(std::strerror(ENODEV)), std::string::npos) << text;
  }
}

TEST(Open, ReceivesOnlyFromItsOwnInterface) {
  struct Case {
    const char* url;
    const char* own;
    const char* other;
  };
  const Case cases[] = {
      {"can://vcan0", kClassic, kFd},
      {"can://vcan1?fd=1", kFd, kClassic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TransportPtr rx = must_open(c.url);
    Peer own(c.own), other(c.other);
    // The foreign frame is sent first. Had it leaked through, it would arrive before the own frame
    // and break the id check.
    other.send_classic(0x111, {0x01});
    own.send_classic(0x222, {0x02});
    auto got = must_recv(rx, kArrives);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->can->id, 0x222u) << "a frame of the other interface came through";
    // After the own frame, a quiet period with nothing proves the foreign frame was dropped and
    // not merely delayed.
    EXPECT_FALSE(must_recv(rx, kQuiet).has_value());
  }
}

// --- classic frames --------------------------------------------------------

struct ClassicCase {
  std::uint32_t id;
  bool extended;
  std::size_t len;
};

// These cover the edges: id 0, the largest 11-bit and 29-bit ids, and extended ids that would fit
// in 11 bits but must stay extended. Lengths range from 0 to 8.
const ClassicCase kClassicCases[] = {
    {0x000, false, 0}, {0x123, false, 1}, {0x7FF, false, 8},      {0x456, false, 5},
    {0x000, true, 2},  {0x100, true, 3},  {0x1FFFFFFF, true, 8}, {0x18DAF110, true, 7},
};

TEST(Classic, TwoTransportsExchangeFramesAsTheKernelCarriesThem) {
  TransportPtr a = must_open("can://vcan0");
  TransportPtr b = must_open("can://vcan0");
  Peer peer(kClassic);
  for (const ClassicCase& c : kClassicCases) {
    // Each case runs in both directions, with distinct data for each so a crossed frame would
    // show.
    for (bool reply : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id << (c.extended ? " ext" : " std")
                                      << std::dec << " len " << c.len << (reply ? ", b to a" : ", a to b"));
      const TransportPtr& from = reply ? b : a;
      const TransportPtr& to = reply ? a : b;
      Bytes data = counting(c.len, reply ? 0x50 : 0xA0);
      // The receive timestamp must lie between this moment and the check, within 1 ms of slack.
      double before = morvek_core::message::now_timestamp();
      must_send(from, can_packet(c.id, c.extended, data));

      auto got = must_recv(to, kArrives);
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->can.has_value());
      EXPECT_EQ(*got->can, (CanHeader{c.id, c.extended, false, false}));
      EXPECT_EQ(got->data, data);
      // A CAN frame carries no LIN, FlexRay or source header.
      EXPECT_FALSE(got->lin || got->flexray || got->source);
      ASSERT_TRUE(got->timestamp.has_value());
      EXPECT_GE(*got->timestamp, before - 1e-3);
      EXPECT_LE(*got->timestamp, morvek_core::message::now_timestamp() + 1e-3);

      // The peer sees every frame on the bus, so the raw 16-byte can_frame the transport wrote can
      // be checked field by field.
      auto wire = peer.recv_raw(2000);
      ASSERT_TRUE(wire.has_value());
      ASSERT_EQ(wire->size(), sizeof(can_frame));
      // The id field holds the identifier with CAN_EFF_FLAG set for extended frames, in host byte
      // order.
      EXPECT_EQ(load_u32(*wire, 0), c.id | (c.extended ? CAN_EFF_FLAG : 0u));
      EXPECT_EQ((*wire)[4], c.len);
      EXPECT_EQ((*wire)[5], 0);  // padding
      EXPECT_EQ((*wire)[6], 0);  // reserved
      EXPECT_EQ((*wire)[7], 0);  // raw length code
      // Bytes past the frame length must go out as zero.
      for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*wire)[8 + i], i < c.len ? data[i] : 0) << "byte " << i;
    }
  }
  // Every frame was consumed by the other transport, so anything left here could only be the
  // sender's own frame.
  EXPECT_FALSE(must_recv(a, kQuiet).has_value()) << "a sender without echo received its own frame";
  EXPECT_FALSE(must_recv(b, kQuiet).has_value()) << "a sender without echo received its own frame";
}

TEST(Classic, PeerFramesArriveWithTheirIdentifierFormat) {
  TransportPtr rx = must_open("can://vcan0");
  // This peer has no FD option and sends only 16-byte classic frames.
  Peer peer(kClassic, false);
  for (const ClassicCase& c : kClassicCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id << (c.extended ? " ext" : " std"));
    Bytes data = counting(c.len, 0x10);
    peer.send_classic(c.id | (c.extended ? CAN_EFF_FLAG : 0u), data);
    auto got = must_recv(rx, kArrives);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got->can, (CanHeader{c.id, c.extended, false, false}));
    EXPECT_EQ(got->data, data);
  }
  // An 8-byte frame that carries a raw length code above 8 is still 8 bytes.
  peer.send_classic(0x321, counting(8), 12);
  auto got = must_recv(rx, kArrives);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, counting(8));
}

TEST(Classic, RemoteAndErrorFramesAreNeverDelivered) {
  // A filter that lets identifier 0x321 through passes the remote frame in the
  // kernel; the transport must still drop it.
  struct Case {
    const char* url;
    const char* ifname;
  };
  const Case cases[] = {
      {"can://vcan0", kClassic},
      {"can://vcan0?filter=0x321", kClassic},
      {"can://vcan0?filter=0:0", kClassic},
      {"can://vcan1?fd=1&filter=0x321", kFd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TransportPtr rx = must_open(c.url);
    Peer peer(c.ifname);
    // This sends a standard and an extended remote frame, then a bus-off error frame, and on the
    // FD bus a 72-byte frame carrying the remote flag. A plain data frame follows; it must be the
    // first and only thing received.
    peer.send_classic(0x321 | CAN_RTR_FLAG, {});
    peer.send_classic(0x321 | CAN_RTR_FLAG | CAN_EFF_FLAG, {});
    peer.send_classic(CAN_ERR_FLAG | CAN_ERR_BUSOFF, Bytes(8, 0));
    if (std::string_view(c.ifname) == kFd) peer.send_fd(0x321 | CAN_RTR_FLAG, CANFD_FDF, counting(12));
    peer.send_classic(0x321, {0xC0, 0xDE});
    auto got = must_recv(rx, kArrives);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got->can, (CanHeader{0x321, false, false, false}));
    EXPECT_EQ(got->data, (Bytes{0xC0, 0xDE}));
    EXPECT_FALSE(must_recv(rx, kQuiet).has_value());
  }
}

// --- CAN FD ----------------------------------------------------------------

struct FdCase {
  const char* what;
  std::uint32_t id;
  bool extended;
  std::size_t len;
  // fd and brs are what the packet requests. wire_fd and wire_flags are the form the frame must
  // take on the bus.
  bool fd, brs;            // as the packet asks
  bool wire_fd;            // a 72-byte CAN FD frame on the wire
  std::uint8_t wire_flags;
};

// A payload above 8 bytes goes out as CAN FD even when fd is clear, and bit rate switch alone also
// makes a CAN FD frame. Eight bytes without fd or brs stays classic, while eight bytes with fd
// becomes a 72-byte frame. Lengths 0 and 5 show that an FD frame need not be longer than 8 bytes.
const FdCase kFdCases[] = {
    {"12 bytes, fd flag clear", 0x123, false, 12, false, false, true, CANFD_FDF},
    {"12 bytes, bit rate switch", 0x123, false, 12, false, true, true, CANFD_FDF | CANFD_BRS},
    {"48 bytes, extended", 0x18DAF110, true, 48, true, true, true, CANFD_FDF | CANFD_BRS},
    {"64 bytes without switch", 0x7FF, false, 64, true, false, true, CANFD_FDF},
    {"8 bytes classic", 0x100, false, 8, false, false, false, 0},
    {"8 bytes as CAN FD", 0x100, false, 8, true, true, true, CANFD_FDF | CANFD_BRS},
    {"empty CAN FD", 0x1FFFFFFF, true, 0, true, false, true, CANFD_FDF},
    {"5 bytes as CAN FD", 0x005, false, 5, true, false, true, CANFD_FDF},
};

TEST(Fd, FramesGoOutInTheirKernelForm) {
  TransportPtr a = must_open("can://vcan1?fd=1");
  TransportPtr b = must_open("can://vcan1?fd=1");
  // Without ?fd the transport does not ask for FD frames, so the kernel hands it classic frames
  // only.
  TransportPtr classic = must_open("can://vcan1");  // reads classic frames only
  Peer peer(kFd);
  for (const FdCase& c : kFdCases) {
    SCOPED_TRACE(c.what);
    Bytes data = counting(c.len, 0x40);
    must_send(a, can_packet(c.id, c.extended, data, c.fd, c.brs));

    auto got = must_recv(b, kArrives);
    ASSERT_TRUE(got.has_value());
    // The received header reports FD when the frame went out as FD, and it reports brs only for an
    // FD frame; the "12 bytes, fd flag clear" case expects fd true and brs false.
    EXPECT_EQ(*got->can, (CanHeader{c.id, c.extended, c.wire_fd, c.wire_fd && c.brs}));
    EXPECT_EQ(got->data, data);

    auto wire = peer.recv_raw(2000);
    ASSERT_TRUE(wire.has_value());
    ASSERT_EQ(wire->size(), c.wire_fd ? sizeof(canfd_frame) : sizeof(can_frame));
    EXPECT_EQ(load_u32(*wire, 0), c.id | (c.extended ? CAN_EFF_FLAG : 0u));
    EXPECT_EQ((*wire)[4], c.len);
    if (c.wire_fd) {
      // Only FD frames have a flags byte; in a classic frame that byte is padding and goes
      // unchecked here.
      EXPECT_EQ((*wire)[5], c.wire_flags);
    }
    EXPECT_EQ((*wire)[6], 0);
    EXPECT_EQ((*wire)[7], 0);
    // This checks the data area: 8 bytes for a classic frame, 64 for an FD frame, with zeros past
    // the length.
    for (std::size_t i = 0; i + 8 < wire->size(); ++i)
      EXPECT_EQ((*wire)[8 + i], i < c.len ? data[i] : 0) << "byte " << i;

    // A classic socket on the same bus sees the classic frames only.
    auto seen = must_recv(classic, c.wire_fd ? kQuiet : kArrives);
    EXPECT_EQ(seen.has_value(), !c.wire_fd);
  }
}

TEST(Fd, PeerFramesArriveWithTheirFlags) {
  struct Case {
    const char* what;
    bool fd_frame;
    canid_t can_id;
    std::uint8_t flags;
    Bytes data;
    std::optional<std::uint8_t> len;  // the length field, when it differs from the data's size
    CanHeader header;
    Bytes expect;
  };
  // Bytes after the length field are filled with 0xEE. The transport must round 9 up to the CAN FD
  // length 12 and 13 up to 16, then zero the rounded-up bytes instead of passing on what lay
  // beyond the length.
  Bytes twelve = counting(12, 0x70);
  Bytes nine_then_junk = counting(9, 0x70);
  nine_then_junk.insert(nine_then_junk.end(), {0xEE, 0xEE, 0xEE});
  Bytes nine_padded = counting(9, 0x70);
  nine_padded.resize(12, 0);
  Bytes thirteen_then_junk = counting(13);
  thirteen_then_junk.resize(16, 0xEE);
  Bytes thirteen_padded = counting(13);
  thirteen_padded.resize(16, 0);
  // The ESI flag is not carried into the header. A 72-byte frame counts as CAN FD even without the
  // FDF flag.
  const Case cases[] = {
      {"classic frame", false, 0x123, 0, counting(4), {}, {0x123, false, false, false}, counting(4)},
      {"5-byte CAN FD frame", true, 0x123, CANFD_FDF, counting(5), {}, {0x123, false, true, false}, counting(5)},
      {"bit rate switch", true, 0x18DAF110 | CAN_EFF_FLAG, CANFD_FDF | CANFD_BRS, twelve, {},
       {0x18DAF110, true, true, true}, twelve},
      {"error state indicator is not carried", true, 0x42, CANFD_FDF | CANFD_ESI, counting(8), {},
       {0x42, false, true, false}, counting(8)},
      {"CAN FD frame without the FDF flag", true, 0x43, 0, counting(3), {}, {0x43, false, true, false}, counting(3)},
      {"length 9 rises to 12 with zeros", true, 0x44, CANFD_FDF, nine_then_junk, 9, {0x44, false, true, false},
       nine_padded},
      {"length 13 rises to 16 with zeros", true, 0x45, CANFD_FDF, thirteen_then_junk, 13,
       {0x45, false, true, false}, thirteen_padded},
      {"64 bytes", true, 0x46, CANFD_FDF, counting(64), {}, {0x46, false, true, false}, counting(64)},
  };
  TransportPtr rx = must_open("can://vcan1?fd=1");
  Peer peer(kFd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fd_frame)
      peer.send_fd(c.can_id, c.flags, c.data, c.len);
    else
      peer.send_classic(c.can_id, c.data);
    auto got = must_recv(rx, kArrives);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got->can, c.header);
    EXPECT_EQ(got->data, c.expect);
  }
}

TEST(Fd, AClassicBusRefusesCanFdFramesBeforeTheKernelSeesThem) {
  struct Case {
    std::size_t len;
    bool fd, brs;
    const char* text;
  };
  // Without ?fd the transport itself refuses anything that needs CAN FD: more than 8 bytes, fd
  // set, or brs alone. Each refusal has its own message text.
  const Case cases[] = {
      {12, false, false, "invalid packet: a 12-byte (CAN FD) frame on a bus opened without ?fd"},
      {8, true, false, "invalid packet: a 8-byte (CAN FD) frame on a bus opened without ?fd"},
      {64, true, true, "invalid packet: a 64-byte (CAN FD) frame on a bus opened without ?fd"},
      {8, false, true, "invalid packet: bit rate switch needs a CAN FD frame"},
  };
  // The refusal must not depend on the interface's MTU, so it is tried on both the classic and the
  // FD interface.
  for (const char* ifname : {kClassic, kFd}) {
    TransportPtr tx = must_open(std::string("can://") + ifname);
    Peer peer(ifname);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << ifname << " " << c.text);
      auto r = tx->send(can_packet(0x123, false, counting(c.len), c.fd, c.brs));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::InvalidPacket);
      EXPECT_EQ(describe(r.error()), c.text);
    }
    // None of the refused frames reached the bus.
    EXPECT_FALSE(peer.recv_raw(150).has_value());
  }
}

TEST(Fd, ACanFdFrameOnAClassicInterfaceIsRefusedByTheKernel) {
  // An FD socket on vcan0 (mtu 16): the kernel refuses 72-byte frames, which
  // must come back as the system's error, never as a frame that went out.
  TransportPtr tx = must_open("can://vcan0?fd=1");
  Peer peer(kClassic);
  struct Case {
    std::size_t len;
    bool fd;
  };
  // All three cases need a 72-byte frame, which vcan0's MTU of 16 cannot carry.
  for (Case c : {Case{12, false}, Case{8, true}, Case{64, true}}) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, fd " << c.fd);
    auto r = tx->send(can_packet(0x123, false, counting(c.len), c.fd));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::Io);
    // The system's EINVAL comes back as an Io error with the matching IO kind, and its strerror
    // text appears in the message.
    EXPECT_EQ(r.error().io_kind(), morvek_core::error::io_kind_of_errno(EINVAL));
    EXPECT_NE(describe(r.error()).find(std::strerror(EINVAL)), std::string::npos) << describe(r.error());
    EXPECT_FALSE(peer.recv_raw(150).has_value());
  }
  // Classic frames still go out on the same socket.
  must_send(tx, can_packet(0x123, false, counting(8)));
  auto wire = peer.recv_raw(2000);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->size(), sizeof(can_frame));
}

// --- receive filters -------------------------------------------------------

struct Frame {
  std::uint32_t id;
  bool extended;
  // Equality and PrintTo let EXPECT_EQ compare frame lists and print them readably on failure.
  friend bool operator==(const Frame&, const Frame&) = default;
  friend void PrintTo(const Frame& f, std::ostream* os) {
    *os << (f.extended ? "ext 0x" : "std 0x") << std::hex << f.id << std::dec;
  }
};

// Frames chosen so that every filter below passes a different subset.
const Frame kFilterFrames[] = {
    {0x100, false}, {0x101, false}, {0x200, false}, {0x7FF, false}, {0x000, false},
    {0x100, true},  {0x800, true},  {0x12345678, true}, {0x1FFFFFFF, true}, {0x000, true},
};

struct FilterCase {
  const char* filter;
  std::vector<Frame> pass;
};

// A bare id matches exactly. With "id:mask" only the mask bits must agree: for 0x100:0x700, 0x101
// & 0x700 = 0x100 passes while 0x200 & 0x700 = 0x200 does not. An id above 0x7FF (2048, 0x800)
// selects extended frames, so 0x800:0xFF passes the extended frames whose low byte is 0. 0:0
// passes every standard frame and 0x800:0 every extended one. An empty mask is exact, duplicates
// pass a frame once, and an empty list passes everything.
const FilterCase kFilterCases[] = {
    {"0x100", {{0x100, false}}},
    {"0x100:0x700", {{0x100, false}, {0x101, false}}},
    {"0x100,0x200", {{0x100, false}, {0x200, false}}},
    {"0x200,0x100,0x200", {{0x100, false}, {0x200, false}}},  // each frame once
    {"256", {{0x100, false}}},
    {"2048", {{0x800, true}}},
    {"0x800:0x0FF", {{0x100, true}, {0x800, true}, {0x000, true}}},
    {"0:0", {{0x100, false}, {0x101, false}, {0x200, false}, {0x7FF, false}, {0x000, false}}},
    {"0x800:0", {{0x100, true}, {0x800, true}, {0x12345678, true}, {0x1FFFFFFF, true}, {0x000, true}}},
    {"0x7FF:0x7FF, 0x12345678", {{0x7FF, false}, {0x12345678, true}}},
    {"0x100:0x1FFFFFFF", {{0x100, false}}},
    {"0x100:", {{0x100, false}}},
    {",,", {std::begin(kFilterFrames), std::end(kFilterFrames)}},
    {"", {std::begin(kFilterFrames), std::end(kFilterFrames)}},
    // Identifiers and masks wider than 29 bits: the bits above the identifier
    // must neither invert the filter nor turn it into an error-frame filter.
    {"0xFFFFFFFF", {{0x1FFFFFFF, true}}},
    {"0x3FFFFFFF", {{0x1FFFFFFF, true}}},
    {"0x32345678", {{0x12345678, true}}},
    {"0x100:0xFFFFFFFF", {{0x100, false}}},
    {"0x100:0x20000000", {{0x100, false}, {0x101, false}, {0x200, false}, {0x7FF, false}, {0x000, false}}},
    {"0x100:0x40000000", {{0x100, false}, {0x101, false}, {0x200, false}, {0x7FF, false}, {0x000, false}}},
    {"0x92345678:0xFFFFFFFF", {}},  // bit 31 of the id can match no frame
    {"0x32345678:0x3FFFFFFF", {}},
    {"0x32345678:0x3FFFFFFF,0x200", {{0x200, false}}},
};

// The same table is checked three ways: against the in-process accepts rule, through the mem bus,
// and through the kernel filters the can transport installs.
TEST(Filter, TheKernelPassesWhatTheInProcessRulePasses) {
  Peer peer(kClassic);
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(std::string("filter=") + c.filter);
    auto filters = morvek_core::transport::can_frame::Filter::parse_list(c.filter);
    ASSERT_TRUE(filters.ok()) << describe(filters.error());
    // The table agrees with the rule the in-process bus applies...
    std::vector<Frame> by_rule;
    for (const Frame& f : kFilterFrames)
      if (morvek_core::transport::can_frame::accepts(*filters, can_packet(f.id, f.extended, {})))
        by_rule.push_back(f);
    EXPECT_EQ(by_rule, c.pass) << "the in-process rule differs from the table";

    // ...the in-process bus passes those frames...
    TransportPtr mem_rx = must_open(std::string("mem://filters?filter=") + c.filter);
    TransportPtr mem_tx = must_open("mem://filters");
    for (const Frame& f : kFilterFrames) must_send(mem_tx, can_packet(f.id, f.extended, {0x5A}));
    std::vector<Frame> on_mem;
    while (auto p = must_recv(mem_rx, ms(0))) on_mem.push_back({p->can->id, p->can->extended});
    EXPECT_EQ(on_mem, c.pass) << "the in-process bus";

    // ...and so does the kernel, given the transport's filters.
    TransportPtr rx = must_open(std::string("can://vcan0?filter=") + c.filter);
    for (const Frame& f : kFilterFrames) peer.send_classic(f.id | (f.extended ? CAN_EFF_FLAG : 0u), {0x5A});
    std::vector<Frame> got;
    // The loop waits the full arrival time while frames are still expected, then a short quiet
    // time to catch any frame the filter should have stopped.
    while (auto p = must_recv(rx, got.size() == c.pass.size() ? kQuiet : kArrives)) {
      ASSERT_TRUE(p->can.has_value());
      got.push_back({p->can->id, p->can->extended});
      // Receiving more frames than were sent ends the loop, so a filter that lets too much through
      // cannot keep it running.
      if (got.size() > std::size(kFilterFrames)) break;
    }
    EXPECT_EQ(got, c.pass) << "the kernel";
  }
}

// --- own frames ------------------------------------------------------------

TEST(Echo, OwnFramesComeBackOnlyWhenAskedFor) {
  struct Case {
    const char* url;
    bool echo;
    Packet packet;
  };
  // A filter that passes the frame's own id shows echoed frames go through filters too. The FD
  // cases use a 24-byte frame with bit rate switch.
  const Case cases[] = {
      {"can://vcan0", false, can_packet(0x10, false, counting(3))},
      {"can://vcan0?echo=0", false, can_packet(0x11, false, counting(3))},
      {"can://vcan0?echo=1", true, can_packet(0x12, false, counting(3))},
      {"can://vcan0?echo=1&filter=0x13", true, can_packet(0x13, false, counting(8))},
      {"can://vcan1?fd=1&echo=1", true, can_packet(0x1ABCDEF, true, counting(24), true, true)},
      {"can://vcan1?fd=1", false, can_packet(0x1ABCDEF, true, counting(24), true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TransportPtr self = must_open(c.url);
    // The watching transport sits on the same interface and needs ?fd on vcan1 to receive the FD
    // frame.
    std::string other_url = std::string(c.url).find("vcan1") != std::string::npos ? "can://vcan1?fd=1" : "can://vcan0";
    TransportPtr other = must_open(other_url);
    must_send(self, c.packet);

    auto seen = must_recv(other, kArrives);
    ASSERT_TRUE(seen.has_value()) << "another socket on the bus missed the frame";
    // Another socket always sees the frame; the sender sees its own frame only when echo is on.
    EXPECT_EQ(seen->can, c.packet.can);

    auto own = must_recv(self, c.echo ? kArrives : kQuiet);
    ASSERT_EQ(own.has_value(), c.echo);
    if (own) {
      EXPECT_EQ(own->can, c.packet.can);
      EXPECT_EQ(own->data, c.packet.data);
    }
  }
}

// --- waiting and closing ---------------------------------------------------

TEST(Receive, TimeoutsOnAQuietBusReturnNothing) {
  // The filter keeps stray frames off this receiver, so every wait is expected to time out.
  TransportPtr rx = must_open("can://vcan0?filter=0x7AB");
  // Zero and sub-millisecond timeouts are included; each must wait at least the full time asked
  // for before returning nothing.
  for (std::uint64_t micros : {0ull, 500ull, 1500ull, 50'000ull, 250'000ull}) {
    SCOPED_TRACE(testing::Message() << micros << " us");
    auto start = Clock::now();
    auto got = must_recv(rx, Duration::from_nanos(micros * 1000));
    auto took = Clock::now() - start;
    EXPECT_FALSE(got.has_value());
    EXPECT_GE(took, std::chrono::microseconds(micros));
    EXPECT_LT(took, std::chrono::microseconds(micros) + std::chrono::seconds(2));
  }
}

TEST(Close, EndsAReceiveThatIsWaiting) {
  // The case runs with no timeout and with 60 s, both of which would otherwise outlast the test,
  // so only close can end the wait.
  for (std::optional<Duration> timeout : {std::optional<Duration>{}, std::optional<Duration>{ms(60'000)}}) {
    SCOPED_TRACE(timeout ? "with a timeout" : "without a timeout");
    TransportPtr rx = must_open("can://vcan0");
    std::optional<morvek_core::Result<std::optional<Packet>>> result;
    Clock::time_point ended;
    std::thread waiter([&] {
      result.emplace(rx->recv(timeout));
      ended = Clock::now();
    });
    // The sleep gives the waiter time to block inside recv before close is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto closed_at = Clock::now();
    rx->close();
    waiter.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok()) << "the receive returned something after close";
    EXPECT_EQ(result->error().kind(), Kind::Closed);
    // Close must wake the blocked receive promptly, not when some timeout ends.
    EXPECT_LT(ended - closed_at, std::chrono::seconds(2));

    // Once closed, both recv and send report Closed.
    auto again = rx->recv(ms(0));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), Kind::Closed);
    auto sent = rx->send(can_packet(0x1, false, {}));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), Kind::Closed);
  }
}

TEST(Receive, TwoThreadsGetEachFrameOnce) {
  TransportPtr rx = must_open("can://vcan0");
  constexpr int kFrames = 100;
  std::vector<int> seen[2];
  std::thread readers[2];
  for (int t = 0; t < 2; ++t) {
    readers[t] = std::thread([&, t] {
      while (true) {
        // A reader stops on an error, or after 1.5 s with no frame, which means the sender is
        // done.
        auto r = rx->recv(ms(1500));
        if (!r.ok() || !r.value()) return;
        const Packet& p = *r.value();
        // The frame number is rebuilt from its two big-endian data bytes.
        if (p.data.size() == 2) seen[t].push_back(p.data[0] << 8 | p.data[1]);
      }
    });
  }
  Peer peer(kClassic);
  for (int i = 0; i < kFrames; ++i) {
    peer.send_classic(0x300, {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& r : readers) r.join();
  std::vector<int> all = seen[0];
  all.insert(all.end(), seen[1].begin(), seen[1].end());
  std::sort(all.begin(), all.end());
  std::vector<int> expect(kFrames);
  for (int i = 0; i < kFrames; ++i) expect[i] = i;
  // Sorted together, the two lists are exactly 0 to 99: no frame was lost and none went to both
  // readers.
  EXPECT_EQ(all, expect);
}

TEST(Channel, RawMessagesCrossTheBus) {
  using morvek_core::channel::Channel;
  auto open = [](const char* url) {
    // This opens a channel with the raw codec, no options and no further setting, so messages
    // carry the bare packet.
    auto r = Channel::open_on(url, "raw", {}, std::nullopt);
    if (!r.ok()) throw std::runtime_error(std::string("cannot open channel ") + url + ": " + describe(r.error()));
    return std::move(r).value();
  };
  Channel tx = open("can://vcan1?fd=1");
  Channel rx = open("can://vcan1?fd=1&filter=0x18DAF110");
  const Packet packets[] = {
      can_packet(0x18DAF110, true, counting(8)),
      can_packet(0x18DAF111, true, counting(8)),  // filtered out
      can_packet(0x18DAF110, true, counting(32), true, true),
  };
  for (const Packet& p : packets) {
    morvek_core::message::Message m;
    m.packet = p;
    auto sent = tx.send(m);
    ASSERT_TRUE(sent.ok()) << describe(sent.error());
  }
  // Packet 1 has a different id and is stopped by the receiver's filter, so only packets 0 and 2
  // arrive, in order.
  for (std::size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    auto r = rx.recv(kArrives);
    ASSERT_TRUE(r.ok()) << describe(r.error());
    ASSERT_TRUE(r.value().has_value());
    const auto& m = *r.value();
    // A raw message has no name, only its packet.
    EXPECT_FALSE(m.name.has_value());
    ASSERT_TRUE(m.packet.has_value());
    EXPECT_EQ(m.packet->can, packets[i].can);
    EXPECT_EQ(m.packet->data, packets[i].data);
  }
  auto none = rx.recv(kQuiet);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  rx.close();
  auto after = rx.recv(kQuiet);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), Kind::Closed);
}

// Sets an interface down or up, as `ip link set` does.
void set_link_up(const char* ifname, bool up) {
  // Flags are read with SIOCGIFFLAGS, IFF_UP is changed, and they are written back with
  // SIOCSIFFLAGS; this needs the rights that `ip link set` needs.
  int s = ::socket(AF_CAN, SOCK_RAW, CAN_RAW);
  if (s < 0) throw std::runtime_error(std::string("link socket: ") + std::strerror(errno));
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname);
  int rc = ::ioctl(s, SIOCGIFFLAGS, &req);
  if (rc == 0) {
    if (up)
      req.ifr_flags |= IFF_UP;
    else
      req.ifr_flags &= ~IFF_UP;
    rc = ::ioctl(s, SIOCSIFFLAGS, &req);
  }
  // errno is saved before close, which may overwrite it, so the message reports the ioctl's error.
  int err = errno;
  ::close(s);
  if (rc != 0) throw std::runtime_error(std::string("link flags of ") + ifname + ": " + std::strerror(err));
}

TEST(Link, AnInterfaceGoingDownIsReportedAndRecoveredFrom) {
  TransportPtr tx = must_open("can://vcan0");
  TransportPtr rx = must_open("can://vcan0");
  set_link_up(kClassic, false);
  // The destructor brings vcan0 back up even when an ASSERT leaves the test early, so later tests
  // find it up.
  struct Up {
    ~Up() { set_link_up(kClassic, true); }
  } restore;

  auto sent = tx->send(can_packet(0x123, false, {1}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), Kind::Io);
  // With the link down, send fails with the system's ENETDOWN.
  EXPECT_EQ(sent.error().os_code(), ENETDOWN) << describe(sent.error());

  auto start = Clock::now();
  // The receiver must report ENETDOWN as an error, not return nothing after its timeout.
  auto got = rx->recv(ms(500));
  ASSERT_FALSE(got.ok()) << "the receiver was not told that its interface went down";
  EXPECT_EQ(got.error().os_code(), ENETDOWN) << describe(got.error());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

  // Once the link is up again, the same two transports send and receive without reopening.
  set_link_up(kClassic, true);
  must_send(tx, can_packet(0x124, false, {2}));
  auto again = must_recv(rx, kArrives);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->can->id, 0x124u);
}

// --- recording the bus into CAN logs ---------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The candump line of a received packet, written out independently of the log code.
std::string candump_line(const Packet& p, const char* ifname) {
  // Times are rounded to whole microseconds, with negatives clamped to 0. Standard ids print as 3
  // hex digits and extended ones as 8. FD frames print "##" followed by the flags digit 4, or 5
  // with bit rate switch. For example, std 0x123 with data 11 22 33 at 1.5 s on vcan0 gives
  // "(1.500000) vcan0 123#112233".
  char buf[64];
  auto us = static_cast<unsigned long long>(std::llround(std::max(*p.timestamp, 0.0) * 1e6));
  std::string line;
  std::snprintf(buf, sizeof buf, "(%llu.%06llu) %s ", us / 1000000, us % 1000000, ifname);
  line += buf;
  std::snprintf(buf, sizeof buf, p.can->extended ? "%08X" : "%03X", p.can->id);
  line += buf;
  if (p.can->fd) {
    std::snprintf(buf, sizeof buf, "##%X", 0x4 | (p.can->brs ? 1 : 0));
    line += buf;
  } else {
    line += "#";
  }
  for (std::uint8_t b : p.data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    line += buf;
  }
  return line + "\n";
}

TEST(Logs, FramesFromTheBusAreRecordedAndReadBack) {
  struct Bus {
    const char* ifname;
    const char* url;
    bool fd;
  };
  for (Bus bus : {Bus{kClassic, "can://vcan0", false}, Bus{kFd, "can://vcan1?fd=1", true}}) {
    SCOPED_TRACE(bus.ifname);
    TransportPtr rx = must_open(bus.url);
    Peer peer(bus.ifname);
    peer.send_classic(0x123, {0x11, 0x22, 0x33});
    peer.send_classic(0x321 | CAN_RTR_FLAG, {});  // never recorded
    peer.send_classic(0x18DAF110 | CAN_EFF_FLAG, counting(8));
    peer.send_classic(0x7FF, {});
    peer.send_classic(0x000 | CAN_EFF_FLAG, {0x00});
    // Four classic data frames are expected, since the remote frame is dropped; the FD bus adds
    // four FD frames.
    std::size_t expect = 4;
    if (bus.fd) {
      peer.send_fd(0x18DAF111 | CAN_EFF_FLAG, CANFD_FDF | CANFD_BRS, counting(12));
      peer.send_fd(0x124, CANFD_FDF, counting(64));
      // The ESI flag is not carried, so this frame is logged as a plain FD frame.
      peer.send_fd(0x125, CANFD_FDF | CANFD_ESI, counting(5));
      peer.send_fd(0x126, CANFD_FDF, counting(20), 17);  // length 17 reads as 20, zero-filled
      expect += 4;
    }
    std::vector<Packet> received;
    while (received.size() < expect) {
      auto p = must_recv(rx, kArrives);
      ASSERT_TRUE(p.has_value()) << "only " << received.size() << " frames arrived";
      received.push_back(std::move(*p));
    }
    EXPECT_FALSE(must_recv(rx, kQuiet).has_value());

    // The logs go in /tmp, named after the interface, so each bus writes its own files.
    std::string base = std::string("/tmp/") + bus.ifname;
    // The frames are recorded in three formats: candump text with an interface name, BLF and ASC.
    const std::string logs[] = {
        "file://" + base + ".log?format=candump&interface=" + bus.ifname,
        "file://" + base + ".blf",
        "file://" + base + ".asc",
    };
    for (const std::string& log : logs) {
      SCOPED_TRACE(log);
      // write=1 is appended as a further option or as the first one, depending on whether the URL
      // already has a query.
      TransportPtr writer = must_open(log + (log.find('?') == std::string::npos ? "?write=1" : "&write=1"));
      for (const Packet& p : received) must_send(writer, p);
      // The writer is closed before the reader opens the same file.
      writer->close();

      // The reader's URL drops the interface option, since reading relies on the file alone.
      TransportPtr reader = must_open(log.find("&interface") != std::string::npos
                                          ? log.substr(0, log.find("&interface"))
                                          : log);
      std::vector<Packet> back;
      while (true) {
        // A zero timeout suffices: reading a log never waits, and its end is reported as Closed.
        auto r = reader->recv(ms(0));
        if (!r.ok()) {
          EXPECT_EQ(r.error().kind(), Kind::Closed) << describe(r.error());
          break;
        }
        ASSERT_TRUE(r.value().has_value()) << "a log read without realtime never waits";
        back.push_back(std::move(*r.value()));
        // A log yielding more records than were written stops at once, not running on.
        ASSERT_LE(back.size(), received.size());
      }
      ASSERT_EQ(back.size(), received.size());
      bool relative = log.find(".asc") != std::string::npos;  // ASC times count from the first record
      for (std::size_t i = 0; i < back.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].can, received[i].can);
        EXPECT_EQ(back[i].data, received[i].data);
        ASSERT_TRUE(back[i].timestamp && received[i].timestamp);
        double want = *received[i].timestamp - (relative ? *received[0].timestamp : 0.0);
        double got = *back[i].timestamp - (relative ? *back[0].timestamp : 0.0);
        // The tolerance is 1.1 µs absolute, for microsecond precision, and 10 µs for ASC's
        // relative times.
        EXPECT_NEAR(got, want, relative ? 1e-5 : 1.1e-6);
      }
    }

    std::string want;
    for (const Packet& p : received) want += candump_line(p, bus.ifname);
    // The candump file must match, byte for byte, lines built by candump_line without the log
    // code.
    EXPECT_EQ(read_file(base + ".log"), want);
  }
}

}  // namespace
