// A mutex that knows which thread holds it. Codecs and transports written in
// Python can call back into the channel or clock that is calling them, on the
// same thread; a plain mutex would then deadlock. Locking through this type
// reports that case instead, so the caller can fail with a clear error.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace morvek_core::sync {

class OwnedMutex {
 public:
  // False, without locking, when the calling thread already holds the mutex.
  [[nodiscard]] bool lock() {
    if (held_by_current()) return false;
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Only the owner can see its own id here, so a relaxed load is exact for the
  // question asked (another thread's id is never mistaken for ours).
  bool held_by_current() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// Scoped ownership of an OwnedMutex; check `owns()` after constructing.
class OwnedLock {
 public:
  explicit OwnedLock(OwnedMutex& m) : m_(m), owns_(m.lock()) {}
  ~OwnedLock() { if (owns_) m_.unlock(); }
  OwnedLock(const OwnedLock&) = delete;
  OwnedLock& operator=(const OwnedLock&) = delete;
  bool owns() const noexcept { return owns_; }
  // Gives the mutex back before the scope ends (once).
  void unlock() { if (owns_) { owns_ = false; m_.unlock(); } }

 private:
  OwnedMutex& m_;
  bool owns_;
};

}  // namespace morvek_core::sync
