// The bounded packet queue between producers (a bus delivering copies, reader
// threads) and one transport's receive. A datagram producer never waits: when
// the queue is full the oldest packet is dropped, so a slow consumer cannot
// hold up a sender. A byte-stream producer, which must not lose bytes, waits
// for room instead, and so hands the slow consumer's pace back to its peer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "message.hpp"
#include "result.hpp"
#include "time.hpp"

namespace morvek_core::queue {

using message::Packet;
using time::Duration;

struct State {
  std::deque<Packet> packets;  // oldest first
  std::size_t bytes = 0;       // data bytes of the queued packets
  std::size_t waiting = 0;     // producers waiting for room
  bool closed = false;
};

// Shared by reference between producers and the consumer (keep it in a shared_ptr).
class Queue {
 public:
  // Packets held at most; a push beyond it drops the oldest.
  static constexpr std::size_t kCapacity = 65536;

  // Empty and open; no storage reserved in advance.
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Never waits and never fails; a closed queue drops the packet.
  void push(Packet packet);
  // Waits while the queue is full or holds `max_bytes` of data or more (a
  // packet is always taken into an empty queue), then adds the packet. False,
  // with the packet dropped, once the queue is closed: a close ends the wait.
  bool push_wait(Packet packet, std::size_t max_bytes);
  // The oldest packet; nothing when the timeout passes (none: wait without
  // limit); Error::Closed once closed and drained.
  Result<std::optional<Packet>> pop(std::optional<Duration> timeout);
  // The same into a packet the caller keeps (moved there once): true when one
  // was taken, false when the timeout passed (`out` as it was).
  Result<bool> pop_into(Packet& out, std::optional<Duration> timeout);
  // Closed for good; wakes every waiting consumer. Queued packets stay poppable.
  void close();
  // Discards every queued packet, open or closed; wakes nobody.
  void clear();

 private:
  std::mutex mutex_;
  State state_;
  std::condition_variable ready_;
  std::condition_variable room_;
};

}  // namespace morvek_core::queue
