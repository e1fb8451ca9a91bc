// UDP transport: each packet's data bytes travel as one datagram, over IPv4 or
// IPv6. A sender talks to the URL's endpoint; a listener binds it and replies
// to whoever spoke last. Only data bytes travel: headers, timestamps and
// sources stay behind.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "../posix.hpp"
#include "mod.hpp"

namespace morvek_core::transport::udp {

// An IPv4 or IPv6 socket address.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const noexcept { return storage.ss_family; }
  std::uint16_t port() const noexcept;
  // 0.0.0.0 or ::.
  bool is_unspecified() const noexcept;
  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
  // The address a socket is bound to, as the system reports it.
  static Result<SocketAddr> local_of(int fd);

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept;
};

// The first socket address of a "host:port" text: an IPv4 address, an IPv6
// address in square brackets, or a host name (looked up, which may block).
// Errors are Invalid: "cannot resolve {:?}: {}" and "{:?} resolves to no address".
Result<SocketAddr> resolve(std::string_view text);

class Udp final : public Transport {
 public:
  static Result<TransportPtr> open(Endpoint endpoint);

  Udp(posix::Fd socket, std::optional<SocketAddr> peer, bool listen, SocketAddr local);

  Result<void> send(const Packet& packet) override;
  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override;
  void close() override;

  // Where the socket is bound (the real port when port 0 was asked for).
  const SocketAddr& local() const noexcept { return local_; }

 private:
  Result<void> set_receive_timeout(Duration slice);

  mutable std::mutex peer_mutex_;
  std::optional<SocketAddr> peer_;  // where sends go; a listener follows the last sender
  posix::Fd socket_;
  std::atomic<bool> closed_{false};
  bool listen_;
  SocketAddr local_;
  // The receive timeout last set on the socket, in microseconds, so that a
  // receive in a steady loop does not make a system call per slice to set it.
  std::atomic<std::int64_t> timeout_us_{-1};
};

}  // namespace morvek_core::transport::udp
