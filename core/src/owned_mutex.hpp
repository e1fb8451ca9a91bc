// The channel's and the clock's long-held locks, which know which thread holds
// them and where they stand in the lock order (clock advance -> channel send ->
// codec). Codecs and transports written in Python can call back into the
// channel or clock that is calling them, on the same thread; a plain mutex
// would then deadlock, either on the spot (the same lock again) or against
// another thread (a lock taken against the order). Locking through this type
// reports both cases instead, so the caller can fail with a clear error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace morvek_core::sync {

// Position in the lock order; a thread may only take locks of its highest
// held rank or above. Locks of equal rank (two channels' send locks) may nest.
enum class Rank : std::uint8_t { Advance = 0, Send = 1, Codec = 2 };

enum class Acquire : std::uint8_t {
  Locked,      // the caller now holds the lock
  Reentered,   // the calling thread already holds this very lock
  OutOfOrder,  // the calling thread holds a lock of a higher rank
};

namespace detail {
// What the calling thread holds: how many locks of each rank. Its address also
// names the thread as a lock's owner, so the common path makes one thread-local
// lookup per lock and unlock pair and never asks for the thread's id.
struct Held {
  std::array<std::uint32_t, 3> ranks{};
};
// Initial-exec: a fixed offset from the thread pointer, so that the binding (a
// shared library) does not call the dynamic loader on every lock; twelve bytes
// of the static room every process keeps for such libraries.
inline Held& held() noexcept {
  thread_local Held h __attribute__((tls_model("initial-exec")));
  return h;
}
}  // namespace detail

// Whether the calling thread holds any lock of this kind. A thread that does
// must not wait for another thread that may be waiting for one of them.
inline bool holds_any() noexcept {
  for (std::uint32_t n : detail::held().ranks) {
    if (n != 0) return true;
  }
  return false;
}

class OwnedMutex {
 public:
  explicit OwnedMutex(Rank rank) noexcept : rank_(rank) {}

  // Locks, unless that would deadlock on the calling thread's own locks.
  [[nodiscard]] Acquire lock(detail::Held& me) {
    if (owner_.load(std::memory_order_relaxed) == &me) return Acquire::Reentered;
    auto& ranks = me.ranks;
    for (std::size_t r = static_cast<std::size_t>(rank_) + 1; r < ranks.size(); ++r) {
      if (ranks[r] != 0) return Acquire::OutOfOrder;
    }
    mutex_.lock();
    owner_.store(&me, std::memory_order_relaxed);
    ++ranks[static_cast<std::size_t>(rank_)];
    return Acquire::Locked;
  }
  void unlock(detail::Held& me) {
    --me.ranks[static_cast<std::size_t>(rank_)];
    owner_.store(nullptr, std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Only the owner ever stores itself here, so a relaxed load answers this
  // question exactly (another thread is never mistaken for this one).
  bool held_by_current() const noexcept { return owner_.load(std::memory_order_relaxed) == &detail::held(); }

 private:
  std::mutex mutex_;
  std::atomic<const detail::Held*> owner_{nullptr};
  Rank rank_;
};

// Scoped ownership of an OwnedMutex; check `result()` after constructing.
class OwnedLock {
 public:
  explicit OwnedLock(OwnedMutex& m) : m_(m), me_(detail::held()), result_(m.lock(me_)) {}
  ~OwnedLock() { unlock(); }
  OwnedLock(const OwnedLock&) = delete;
  OwnedLock& operator=(const OwnedLock&) = delete;
  Acquire result() const noexcept { return result_; }
  bool owns() const noexcept { return result_ == Acquire::Locked; }
  // Gives the mutex back before the scope ends (once).
  void unlock() {
    if (result_ == Acquire::Locked) {
      result_ = Acquire::Reentered;
      m_.unlock(me_);
    }
  }

 private:
  OwnedMutex& m_;
  detail::Held& me_;
  Acquire result_;
};

}  // namespace morvek_core::sync
