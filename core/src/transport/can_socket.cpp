/*
 * Converts between Linux SocketCAN frames and packets and drives one raw CAN socket. open takes
 * the URL options and filters, open_interface resolves the interface, binds a raw socket and sets
 * the FD, own-message and filter options, and on_socket wraps the descriptor. send checks a packet
 * and writes one frame whose byte size (16 or 72) tells the kernel its format; recv polls in
 * slices of at most 100 ms, reads one datagram, tells the format by its size and turns it into a
 * packet through from_any. closed_ is the only state shared between calls: close sets it, and send
 * and recv check it between attempts.
 */
#include "can_socket.hpp"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../text.hpp"
#include "can_length.hpp"

#ifndef AF_CAN
// Defined only when the system headers leave it out, so the socket and bind calls still compile.
#define AF_CAN 29
#endif
#ifndef SOL_CAN_RAW
#define SOL_CAN_RAW 101
#endif

namespace morvek_core::transport::can_socket {

namespace {

// recv tells classic from CAN FD datagrams by these exact sizes, so the static_assert pins them.
constexpr std::size_t kClassicSize = sizeof(ClassicFrame);  // 16
constexpr std::size_t kFdSize = sizeof(FdFrame);            // 72
static_assert(kClassicSize == 16 && kFdSize == 72);

// Bit 31 (CAN_EFF_FLAG) picks the mask: 0x80000123 gives extended id 0x123, while 0x123 gives
// standard id 0x123 with any bits above 11 dropped.
void set_id(message::CanHeader& h, canid_t can_id) noexcept {
  h.extended = can_id & CAN_EFF_FLAG;
  h.id = h.extended ? (can_id & CAN_EFF_MASK) : (can_id & CAN_SFF_MASK);
}

Error open_failure(std::string_view name, error::IoKind kind, std::string_view system) {
  std::string t = "cannot open SocketCAN interface ";
  t += text::quoted(name);
  t += ": ";
  t += system;
  t += " (for a virtual interface: `sudo modprobe vcan && sudo ip link add dev ";
  t += name;
  t += " type vcan && sudo ip link set up ";
  t += name;
  t += "`)";
  return Error::io_message(kind, std::move(t));
}

// Borrows the kind and text of the system error for errno.
Error open_failure(std::string_view name, int errnum) {
  Error sys = Error::io(errnum);
  return open_failure(name, sys.io_kind(), sys.detail());
}

// A received identifier has no bits above the 29-bit range, so a filter whose
// mask compares such a bit that its identifier sets passes no frame.
bool passes_some_frame(const can_frame::Filter& f) noexcept {
  // Example: id 0x20000000 with mask 0x20000000 compares bit 29 as set, so it yields false; the
  // same id with mask 0x7FF compares no such bit and passes.
  return (f.id & f.mask & ~std::uint32_t{CAN_EFF_MASK}) == 0;
}

Error bad_size(std::size_t n) {
  return Error::io_message(error::IoKind::InvalidData,
                           "invalid CAN frame size: " + std::to_string(n) + " bytes");
}

}  // namespace

// Remote and error flags are not checked here; from_any drops those frames before calling it.
message::Packet packet(const ClassicFrame& frame) { return packet(frame, message::now_timestamp()); }

message::Packet packet(const ClassicFrame& frame, double timestamp) {
  message::Packet p;
  message::CanHeader h;
  set_id(h, frame.can_id);
  p.can = h;
  // The cap keeps a length above 8 from reading past the 8-byte data array.
  p.data.assign(frame.data, frame.data + std::min<std::size_t>(frame.len, 8));
  p.timestamp = timestamp;
  return p;
}

std::optional<message::Packet> from_any(const AnyFrame& any) { return from_any(any, message::now_timestamp()); }

std::optional<message::Packet> from_any(const AnyFrame& any, double timestamp) {
  if (const auto* c = std::get_if<ClassicFrame>(&any)) {
    if (c->can_id & (CAN_ERR_FLAG | CAN_RTR_FLAG)) return std::nullopt;
    return packet(*c, timestamp);
  }
  const auto& f = std::get<FdFrame>(any);
  if (f.can_id & (CAN_ERR_FLAG | CAN_RTR_FLAG)) return std::nullopt;
  message::Packet p;
  message::CanHeader h;
  set_id(h, f.can_id);
  h.fd = true;
  h.brs = f.flags & CANFD_BRS;
  p.can = h;
  // The same cap at 64 for CAN FD; the length is taken as given, not rounded to a valid FD length.
  p.data.assign(f.data, f.data + std::min<std::size_t>(f.len, 64));
  p.timestamp = timestamp;
  return p;
}

::can_filter kernel_filter(const can_frame::Filter& filter) noexcept {
  // Only the 29 identifier bits go in as they are: the kernel reads the bits
  // above them as flags, and an error bit in the identifier would invert the
  // filter, one in the mask would make it an error-frame filter.
  ::can_filter k{};
  // Example: a standard filter id 0x123, mask 0x7FF gives can_id 0x123 and can_mask 0x800007FF, so
  // extended frames with id 0x123 do not pass.
  k.can_id = (filter.id & CAN_EFF_MASK) | (filter.extended ? CAN_EFF_FLAG : 0u);
  k.can_mask = (filter.mask & CAN_EFF_MASK) | CAN_EFF_FLAG;
  return k;
}

Result<TransportPtr> SocketCan::open(Endpoint endpoint) {
  MORVEK_ASSIGN(bool fd, endpoint.options.take_bool("fd", false));
  MORVEK_ASSIGN(bool echo, endpoint.options.take_bool("echo", false));
  MORVEK_ASSIGN(auto filter_text, endpoint.options.take_str("filter"));
  std::vector<can_frame::Filter> filters;
  if (filter_text) {
    MORVEK_ASSIGN(filters, can_frame::Filter::parse_list(*filter_text));
  }
  MORVEK_TRY(std::move(endpoint.options).finish("can://"));
  MORVEK_ASSIGN(auto t, open_interface(endpoint.address, fd, echo, filters));
  return TransportPtr(std::move(t));
}

Result<std::shared_ptr<SocketCan>> SocketCan::open_interface(std::string_view name, bool fd, bool echo,
                                                             std::span<const can_frame::Filter> filters) {
  // c_str would end the name at the NUL and look up a different interface.
  if (name.find('\0') != std::string_view::npos)
    return open_failure(name, error::IoKind::InvalidInput, "interface name contains a NUL byte");
  std::string cname(name);
  unsigned index = if_nametoindex(cname.c_str());
  // if_nametoindex reports failure as 0 with errno set.
  if (index == 0) return open_failure(name, errno);
  auto sock = posix::socket(AF_CAN, SOCK_RAW, CAN_RAW);
  if (!sock) {
    const Error& e = sock.error();
    // When the socket error carries no OS code, the EIO text stands in for the system message.
    return open_failure(name, e.io_kind(), Error::io(e.os_code() ? e.os_code() : EIO).detail());
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return open_failure(name, errno);
  if (fd) {
    int on = 1;
    if (::setsockopt(sock->get(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0)
      return open_failure(name, errno);
  }
  // Set in both cases, so the socket's own frames come back only when echo is asked for.
  int own = echo ? 1 : 0;
  if (::setsockopt(sock->get(), SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &own, sizeof own) != 0)
    return Error::io(errno);
  if (!filters.empty()) {
    // A filter that no frame can pass is left out; should none remain, the
    // empty array makes the kernel deliver nothing, as the filters say.
    std::vector<::can_filter> k;
    k.reserve(filters.size());
    for (const auto& f : filters)
      if (passes_some_frame(f)) k.push_back(kernel_filter(f));
    // With every filter left out, the option is set with a null array and length 0.
    if (::setsockopt(sock->get(), SOL_CAN_RAW, CAN_RAW_FILTER, k.empty() ? nullptr : k.data(),
                     static_cast<socklen_t>(k.size() * sizeof(::can_filter))) != 0)
      return Error::io(errno);
  }
  return on_socket(std::move(*sock), fd);
}

std::shared_ptr<SocketCan> SocketCan::on_socket(posix::Fd socket, bool fd) {
  return std::make_shared<SocketCan>(std::move(socket), fd);
}

Result<void> SocketCan::send(const Packet& pkt) {
  if (closed_.load()) return Error::closed();
  MORVEK_ASSIGN(message::CanHeader h, can_frame::check(pkt, fd_));
  FdFrame frame{};  // zero-filled: reserved bytes and unused data stay zero
  frame.can_id = h.id | (h.extended ? CAN_EFF_FLAG : 0u);
  std::size_t size;
  // Only CAN FD frames get the FDF flag and a 72-byte write; a classic frame sends just the first
  // 16 bytes of the zeroed FdFrame.
  if (h.fd) {
    frame.len = static_cast<std::uint8_t>(pkt.data.size());
    frame.flags = static_cast<std::uint8_t>(CANFD_FDF | (h.brs ? CANFD_BRS : 0));
    size = kFdSize;
  } else {
    frame.len = static_cast<std::uint8_t>(pkt.data.size());
    size = kClassicSize;
  }
  // The classic layout shares the identifier, length and data offsets.
  // An empty packet's data pointer may be null, which memcpy must never get.
  if (!pkt.data.empty()) std::memcpy(frame.data, pkt.data.data(), pkt.data.size());
  // Interrupted or would-block sends are retried until one succeeds or the transport is closed.
  for (;;) {
    ssize_t n = ::send(socket_.get(), &frame, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (closed_.load()) return Error::closed();
        continue;
      }
      return Error::io(errno);
    }
    if (n == 0) return Error::io_kind(error::IoKind::WriteZero);
    return {};
  }
}

Result<std::optional<Packet>> SocketCan::recv(std::optional<Duration> timeout) {
  using std::chrono::milliseconds;
  // The deadline starts before anything else, so time spent on skipped frames counts against the
  // timeout.
  const time::Deadline deadline = time::Deadline::after(timeout);
  if (closed_.load()) return Error::closed();
  for (;;) {
    // Example: a 250 ms timeout polls for 100, 100, then 50 ms; with no timeout every poll is 100
    // ms, so close is noticed within that time.
    int wait_ms = 100;
    if (!deadline.is_never()) {
      auto left = deadline.slice(Duration::from_millis(100));
      wait_ms = static_cast<int>(left.as_nanos() / 1'000'000);
    }
    pollfd p{socket_.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Error::io(errno);
    if (ready > 0) {
      alignas(FdFrame) std::uint8_t buf[kFdSize + 8] = {};
      // MSG_TRUNC makes recv return the datagram's full length even when longer than the read, so
      // an oversized or 72-byte datagram on a classic socket reaches bad_size instead of being cut
      // to fit.
      ssize_t n = ::recv(socket_.get(), buf, fd_ ? sizeof buf : kClassicSize + 8, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        // A would-block read after a ready poll just loops: the frame may have been taken by
        // another reader.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error::io(errno);
      } else {
        std::optional<Packet> pkt;
        if (static_cast<std::size_t>(n) == kClassicSize) {
          ClassicFrame c;
          std::memcpy(&c, buf, sizeof c);
          pkt = from_any(AnyFrame(c));
        } else if (fd_ && static_cast<std::size_t>(n) == kFdSize) {
          FdFrame f;
          std::memcpy(&f, buf, sizeof f);
          // The length goes up to the valid CAN FD length from can_length::fd_length, and the
          // added bytes are zeroed.
          std::size_t len = can_length::fd_length(std::min<std::size_t>(f.len, 64));
          if (len > f.len) std::memset(f.data + f.len, 0, len - f.len);
          f.len = static_cast<std::uint8_t>(len);
          pkt = from_any(AnyFrame(f));
        } else {
          return bad_size(static_cast<std::size_t>(n));
        }
        // Remote and error frames give no packet and the loop keeps reading within the same
        // deadline.
        if (pkt) return pkt;
      }
    }
    // The timeout is checked before closed_, so a receive whose deadline passed returns none even
    // if closed meanwhile.
    if (deadline.passed()) return std::optional<Packet>();
    if (closed_.load()) return Error::closed();
  }
}

// Only the flag is set; the socket stays open until the transport is dropped.
void SocketCan::close() { closed_.store(true); }

}  // namespace morvek_core::transport::can_socket
