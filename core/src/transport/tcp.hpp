// TCP transport: a client connected to one server, or a listener that accepts
// any number of clients, sends every packet to all of them and receives from
// all of them. TCP has no message boundaries and the transport adds none: a
// received packet is what one read of one connection gave, and its `source`
// names the connection so that stream codecs keep one state per connection.
// A reader thread per connection ("morvek-tcp-read") and an accept thread per
// listener ("morvek-tcp-accept"), both detached, feed one packet queue. After
// a connection's last bytes its reader queues a packet marked `ends_source`,
// so that the channel's stream codecs drop what they keep for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "../posix.hpp"
#include "../queue.hpp"
#include "mod.hpp"
#include "udp.hpp"

namespace morvek_core::transport::tcp {

using udp::SocketAddr;

// A connected stream used for writing. It is shared so that `close` can shut a
// stream down while a send is still writing to it: the descriptor is closed
// only when the last user lets go, never under a writer's feet.
struct Connection {
  posix::Fd stream;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The state shared by the transport and its threads.
struct Shared {
  // Connected streams in the order of acceptance. The lock is short: held to
  // change or copy the list, never across a write, so `close` (which runs
  // with the interpreter lock held) can always take it.
  std::mutex clients_mutex;
  std::vector<ConnectionPtr> clients;
  queue::Queue queue;
  std::atomic<bool> closed{false};
  // Serialises whole sends, so the bytes of two packets never interleave on
  // one connection. `close` never takes it.
  std::mutex send_mutex;
  // Wakes a listener's accept thread at close (an eventfd).
  posix::Fd wake;
};

// Numbers the connection (process-wide, from 1, never reused) and starts its
// reader thread with `socket`, a duplicate of the connection's stream.
// `accepted` is a listener's entry for the connection, none for a client's
// own connection. The end of a client connection's stream closes the queue;
// an accepted connection's end (or read failure) leaves the queue open and
// takes the connection out of the client list, which closes its socket.
// A reader waits for room in a full queue: a stream loses no bytes, and the
// peer is slowed down by the kernel's flow control instead.
Result<void> spawn_reader(std::shared_ptr<Shared> shared, posix::Fd socket, ConnectionPtr accepted);

class Tcp final : public Transport {
 public:
  static Result<TransportPtr> open(Endpoint endpoint);

  Tcp(SocketAddr local, std::shared_ptr<Shared> shared, bool listen);
  ~Tcp() override;

  Result<void> send(const Packet& packet) override;
  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override;
  void close() override;

  // The local address of the connection, or of the listening socket (the
  // real port when port 0 was asked for).
  const SocketAddr& local() const noexcept { return local_; }

 private:
  SocketAddr local_;
  std::shared_ptr<Shared> shared_;
  bool listen_;
};

}  // namespace morvek_core::transport::tcp
