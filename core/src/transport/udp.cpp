/*
 * Resolves "host:port" texts into socket addresses, opens a bound datagram socket, and receives
 * and sends whole datagrams on it. `open` reads the listen, bind and peer options and binds either
 * the endpoint itself (listener) or a local address, with the endpoint as peer. `recv` waits in
 * slices of at most 100 ms, each set as the socket's receive timeout, and checks the closed flag
 * before every slice, so a `close` from another thread ends a wait within about one slice. A
 * listener's `recv` records each sender as the peer that `send` then uses; `peer_mutex_` guards
 * that shared peer.
 */
#include "udp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "../text.hpp"

namespace morvek_core::transport::udp {

namespace {

// The size of each thread's receive buffer and the most that one recvfrom reads.
constexpr std::size_t kDatagramMax = 65536;
// The longest slice bounds how long a waiting receive can take to notice `close`; the shortest
// keeps a zero off the socket, because an SO_RCVTIMEO of zero means wait forever.
constexpr Duration kMaxSlice = Duration::from_millis(100);
constexpr Duration kMinSlice = Duration::from_millis(1);

// One receive buffer per receiving thread, made on its first receive: a
// datagram is copied straight out of it into its packet.
std::uint8_t* receive_buffer() {
  // thread_local: receives on different threads never share a buffer, and each buffer lives until
  // its thread ends.
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kDatagramMax);
  return buffer.get();
}

Error cannot_resolve(std::string_view text, std::string_view why) {
  std::string msg = "cannot resolve ";
  text::append_quoted(msg, text);
  msg += ": ";
  msg += why;
  return Error::invalid(std::move(msg));
}

// At most five characters, all of them decimal digits, so `v` stays at or below 99999 and cannot
// overflow before the range check. For example "080" gives 80, while "65536", "+1" and "" are all
// refused.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Writes the port in network byte order; an address of any other family is left unchanged.
void set_port(SocketAddr& a, std::uint16_t port) {
  if (a.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  } else if (a.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  }
}

// The time left, raised to at least the shortest slice and cut to the longest.
Duration slice_for(const time::Deadline& deadline) { return std::max(deadline.slice(kMaxSlice), kMinSlice); }

}  // namespace

// The port in host byte order, or 0 for an empty address or any other family.
std::uint16_t SocketAddr::port() const noexcept {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

bool SocketAddr::is_unspecified() const noexcept {
  if (family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (family() == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  return false;
}

// An IPv6 address is bracketed so the colon before the port is unambiguous, the same form that
// `resolve` accepts back.
std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "?";
}

Result<SocketAddr> SocketAddr::local_of(int fd) {
  SocketAddr a;
  // getsockname reads `len` as the room available and writes back the real length, so it must be
  // set before the call.
  a.len = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) < 0) return posix::last_error();
  return a;
}

bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
  // A plain byte comparison of the first `len` bytes, so every stored field counts, for example an
  // IPv6 scope id or flow label.
  return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
}

Result<SocketAddr> resolve(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool bracketed = !text.empty() && text.front() == '[';
  // "[::1]:5000" gives host "::1" and port "5000". A closing bracket not directly followed by ':'
  // is refused, as in "[::1]" or "[::1]5000".
  if (bracketed) {
    std::size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':')
      return cannot_resolve(text, "invalid socket address");
    host = std::string(text.substr(1, end - 1));
    port_text = text.substr(end + 2);
  } else {
    // Without brackets the text splits at its last colon, so "a:b:80" looks up host "a:b" on port
    // 80.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return cannot_resolve(text, "invalid socket address");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return cannot_resolve(text, "invalid port value");
  // c_str() would end the name at the NUL, so a different host from the one written would be
  // looked up.
  if (host.find('\0') != std::string::npos) return cannot_resolve(text, "invalid host name");

  addrinfo hints{};
  // Brackets only ever hold a numeric IPv6 address, so no name lookup is done for them.
  hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
  if (bracketed) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  // No service is given; the port goes into the chosen address afterwards through set_port.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno and not in gai_strerror.
    std::string why = rc == EAI_SYSTEM ? error::errno_text(errno) : std::string(::gai_strerror(rc));
    return cannot_resolve(text, why);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
  // The first IPv4 or IPv6 entry that fits in the storage is used, and every other entry is
  // skipped.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    SocketAddr a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    set_port(a, *port);
    return a;
  }
  std::string msg;
  text::append_quoted(msg, text);
  msg += " resolves to no address";
  return Error::invalid(std::move(msg));
}

Udp::Udp(posix::Fd socket, std::optional<SocketAddr> peer, bool listen, SocketAddr local)
    : peer_(std::move(peer)), socket_(std::move(socket)), listen_(listen), local_(local) {}

Result<TransportPtr> Udp::open(Endpoint endpoint) {
  auto& opts = endpoint.options;
  MORVEK_ASSIGN(bool listen, opts.take_bool("listen", false));
  MORVEK_ASSIGN(std::optional<std::string> bind_text, opts.take_str("bind"));
  MORVEK_ASSIGN(std::optional<std::string> peer_text, opts.take_str("peer"));
  MORVEK_TRY(std::move(opts).finish("udp://"));

  MORVEK_ASSIGN(SocketAddr address, resolve(endpoint.address));
  SocketAddr bind_addr;
  std::optional<SocketAddr> peer;
  if (listen) {
    if (peer_text) {
      MORVEK_ASSIGN(peer, resolve(*peer_text));
    }
    bind_addr = address;
  } else {
    std::string_view local = bind_text ? std::string_view(*bind_text)
                             : address.family() == AF_INET6 ? std::string_view("[::]:0")
                                                            : std::string_view("0.0.0.0:0");
    MORVEK_ASSIGN(bind_addr, resolve(local));
    peer = address;
  }

  // The socket's family follows the bound address.
  MORVEK_ASSIGN(posix::Fd socket, posix::socket(bind_addr.family(), SOCK_DGRAM, 0));
  if (::bind(socket.get(), bind_addr.get(), bind_addr.len) < 0) return posix::last_error();
  // Read back after bind, so that a bind to port 0 reports the port the system picked.
  MORVEK_ASSIGN(SocketAddr local, SocketAddr::local_of(socket.get()));
  return TransportPtr(std::make_shared<Udp>(std::move(socket), std::move(peer), listen, local));
}

Result<void> Udp::set_receive_timeout(Duration slice) {
  // 100 ms gives 100000 µs, set as {0, 100000}; 1.5 s gives {1, 500000}. `timeout_us_` starts at
  // -1, so the first call always makes the system call.
  auto us = static_cast<std::int64_t>(slice.as_nanos() / 1000);
  if (timeout_us_.load(std::memory_order_relaxed) == us) return {};
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return posix::last_error();
  timeout_us_.store(us, std::memory_order_relaxed);
  return {};
}

Result<std::optional<Packet>> Udp::recv(std::optional<Duration> timeout) {
  const auto deadline = time::Deadline::after(timeout);
  std::uint8_t* buf = receive_buffer();
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Error::closed();
    // With 250 ms left the slices are 100, 100 and 50 ms; with 0.3 ms left the slice is raised to
    // 1 ms.
    MORVEK_TRY(set_receive_timeout(slice_for(deadline)));
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), buf, kDatagramMax, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n >= 0) {
      double stamp = message::now_timestamp();
      // The sender is recorded only if its address fit in `from`, and only by a listener, whose
      // later sends then go to it.
      if (listen_ && from_len <= sizeof from) {
        SocketAddr source;
        source.storage = from;
        source.len = from_len;
        std::lock_guard lock(peer_mutex_);
        peer_ = source;
      }
      Packet packet;
      // Copies exactly `n` bytes, so a zero-length datagram becomes an empty packet.
      packet.data.assign(buf, buf + n);
      packet.timestamp = stamp;
      return std::optional<Packet>(std::move(packet));
    }
    int err = errno;
    // A signal only cuts the slice short: the wait goes on like after a quiet
    // slice, and the caller sees its signal once the receive returns.
    if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != ECONNRESET && err != EINTR)
      return Error::io(err);
    // Checked only after a slice, so even a zero timeout makes one wait of 1 ms before returning
    // no packet.
    if (deadline.passed()) return std::optional<Packet>();
  }
}

Result<void> Udp::send(const Packet& packet) {
  if (closed_.load(std::memory_order_acquire)) return Error::closed();
  std::optional<SocketAddr> peer;
  {
    std::lock_guard lock(peer_mutex_);
    peer = peer_;
  }
  if (!peer)
    return Error::invalid_packet(
        "no peer to send to yet: a udp listener replies to the last sender (or pass ?peer=)");
  MORVEK_TRY(posix::send_to(socket_.get(), packet.data.data(), packet.data.size(), 0, peer->get(), peer->len));
  return {};
}

// Only sets the flag. A receive already waiting sees it after its current slice, and a send that
// starts after the store fails.
void Udp::close() { closed_.store(true, std::memory_order_release); }

}  // namespace morvek_core::transport::udp
