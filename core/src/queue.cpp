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
      state_.bytes -= dropped.data.size();
    }
    state_.bytes += packet.data.size();
    state_.packets.push_back(std::move(packet));
  }
  ready_.notify_one();
}

bool Queue::push_wait(Packet packet, std::size_t max_bytes) {
  {
    std::unique_lock lock(mutex_);
    const auto full = [&] {
      return !state_.packets.empty() && (state_.packets.size() >= kCapacity || state_.bytes >= max_bytes);
    };
    if (full() && !state_.closed) {
      ++state_.waiting;
      room_.wait(lock, [&] { return state_.closed || !full(); });
      --state_.waiting;
    }
    if (state_.closed) {
      lock.unlock();  // the packet is freed outside the lock
      return false;
    }
    state_.bytes += packet.data.size();
    state_.packets.push_back(std::move(packet));
  }
  ready_.notify_one();
  return true;
}

Result<std::optional<Packet>> Queue::pop(std::optional<Duration> timeout) {
  std::optional<Packet> p(std::in_place);
  MORVEK_ASSIGN(const bool got, pop_into(*p, timeout));
  if (!got) p.reset();
  return p;
}

Result<bool> Queue::pop_into(Packet& out, std::optional<Duration> timeout) {
  // The deadline counts from the call, time spent waiting for the lock included;
  // it is only needed when the queue turns out empty, and a zero timeout never
  // waits, so neither of those reads the clock before the lock.
  const bool timed = timeout && !timeout->is_zero();
  time::Deadline deadline;
  std::optional<std::int64_t> called_at;
  std::unique_lock lock(mutex_, std::defer_lock);
  if (timed && !lock.try_lock()) {
    called_at = time::mono_ns();
    lock.lock();
  } else if (!lock.owns_lock()) {
    lock.lock();
  }
  for (;;) {
    if (!state_.packets.empty()) {
      out = std::move(state_.packets.front());
      state_.packets.pop_front();
      state_.bytes -= out.data.size();
      if (state_.waiting > 0) room_.notify_all();
      return true;
    }
    if (state_.closed) return Error::closed();
    if (!timeout) {
      ready_.wait(lock);
      continue;
    }
    if (!timed) return false;
    if (deadline.is_never()) {
      deadline = time::Deadline::after(*timeout);  // never for a timeout of a century or more
      if (called_at && !deadline.is_never()) deadline = time::Deadline::at_ns(*called_at + timeout->as_nanos_i64());
      if (deadline.is_never()) {
        ready_.wait(lock);
        continue;
      }
    }
    std::optional<time::MonoClock::time_point> tp = deadline.time_point();
    if (time::MonoClock::now() >= *tp) return false;
    ready_.wait_until(lock, *tp);
  }
}

void Queue::close() {
  {
    std::lock_guard lock(mutex_);
    state_.closed = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

void Queue::clear() {
  std::deque<Packet> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(state_.packets);
  state_.bytes = 0;
  if (state_.waiting > 0) room_.notify_all();
}

}  // namespace morvek_core::queue
