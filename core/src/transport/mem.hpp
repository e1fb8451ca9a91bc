// The in-process bus: channels of one process joined by bus name. Every packet
// one attachment sends is copied to every other attachment of the same name (and
// to the sender with `echo`). Packets with a CAN header must be valid CAN FD
// frames and receivers may filter them. No threads: a send pushes copies onto
// the receivers' queues and each receiver pops its own.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "../queue.hpp"
#include "can_frame.hpp"
#include "mod.hpp"

namespace morvek_core::transport::mem {

// One attachment: its filters (fixed at opening) and its queue.
struct Port {
  std::vector<can_frame::Filter> filters;
  queue::Queue queue;
};

// One bus: its ports in attach order. The list is replaced, never changed, when a
// port attaches or its transport goes, so a send takes it with one reference
// count under the lock and delivers after releasing it; between those changes
// every send reuses the same list.
struct Hub {
  using Ports = std::vector<std::shared_ptr<Port>>;
  std::mutex mutex;
  std::shared_ptr<const Ports> ports = std::make_shared<const Ports>();
};

class Mem final : public Transport {
 public:
  // The address is the bus name, exact (case kept; empty is a bus too). Options:
  // `echo` (boolean, false), `filter` (CAN filter list); label "mem://".
  static Result<TransportPtr> open(Endpoint endpoint);

  Mem(std::shared_ptr<Hub> hub, std::shared_ptr<Port> port, bool echo)
      : hub_(std::move(hub)), port_(std::move(port)), echo_(echo) {}
  // Detaches the port from the bus.
  ~Mem() override;
  Mem(const Mem&) = delete;
  Mem& operator=(const Mem&) = delete;

  Result<void> send(const Packet& packet) override;
  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override;
  Result<bool> recv_into(Packet& out, std::optional<Duration> timeout) override;
  // Closes and empties the own queue; the port stays attached and drops copies.
  void close() override;

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Port> port_;
  bool echo_;
};

}  // namespace morvek_core::transport::mem
