// A mutex for a lock taken once per frame and almost always free: a
// compare-exchange takes it and an exchange gives it back, so the common case
// makes no library call; only a contended lock waits, on a futex (the atomic's
// wait). Meets the Lockable requirements, for std::unique_lock and lock_guard.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvek_core::sync {

class LightMutex {
 public:
  bool try_lock() noexcept {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    if (try_lock()) return;
    // Taken as contended, so that its unlock wakes whoever waits next.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kHeld = 1, kContended = 2;
  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace morvek_core::sync
