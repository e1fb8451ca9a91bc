#include "queue.hpp"

namespace morvek_core::queue {

void Queue::push(Packet packet) {
  Packet dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    if (state_.closed) {
      dropped = std::move(packet);
      return;
    }
    if (state_.packets.size() >= kCapacity) {
      dropped = std::move(state_.packets.front());
      state_.packets.pop_front();
    }
    state_.packets.push_back(std::move(packet));
  }
  ready_.notify_one();
}

Result<std::optional<Packet>> Queue::pop(std::optional<Duration> timeout) {
  // The deadline is taken before the lock, so time spent waiting for it counts.
  const time::Deadline deadline = time::Deadline::after(timeout);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!state_.packets.empty()) {
      Packet p = std::move(state_.packets.front());
      state_.packets.pop_front();
      return std::optional<Packet>(std::move(p));
    }
    if (state_.closed) return Error::closed();
    if (deadline.is_never()) {
      ready_.wait(lock);
    } else {
      std::optional<time::MonoClock::time_point> tp = deadline.time_point();
      if (time::MonoClock::now() >= *tp) return std::optional<Packet>();
      ready_.wait_until(lock, *tp);
    }
  }
}

void Queue::close() {
  {
    std::lock_guard lock(mutex_);
    state_.closed = true;
  }
  ready_.notify_all();
}

void Queue::clear() {
  std::deque<Packet> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(state_.packets);
}

}  // namespace morvek_core::queue
