// The background thread of a subscription or periodic sender, as its handle
// holds it: whoever stops it first takes it out and waits for it.
#pragma once

#include <mutex>
#include <optional>

#include "owned_mutex.hpp"
#include "thread.hpp"

namespace morvek_core::sync {

class ThreadSlot {
 public:
  explicit ThreadSlot(std::optional<thread::Thread> t) : thread_(std::move(t)) {}

  // Whether the thread has not been taken out yet.
  bool occupied() const {
    std::lock_guard lock(mutex_);
    return thread_.has_value();
  }

  // Takes the thread out and waits for it. From the thread itself join()
  // detaches instead; so does a stop asked for from inside a channel's send or
  // codec call (a Python plugin stopping it), because the thread may be waiting
  // for the very lock this thread holds.
  void release() {
    std::optional<thread::Thread> t;
    {
      std::lock_guard lock(mutex_);
      t.swap(thread_);
    }
    if (!t) return;
    if (holds_any()) {
      t->detach();
    } else {
      t->join();
    }
  }

 private:
  mutable std::mutex mutex_;  // guards only taking the thread out
  std::optional<thread::Thread> thread_;
};

}  // namespace morvek_core::sync
