// A subscription hands everything a channel receives to a callback on a thread
// of its own ("morvek-subscription") until the callback declines, the channel
// closes or the subscription is stopped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "message.hpp"
#include "result.hpp"
#include "thread.hpp"
#include "thread_slot.hpp"
#include "time.hpp"

namespace morvek_core::channel {

// One received message, or the receive's error (Error::Closed once, at the end).
using SubscriptionItem = Result<message::Message>;
// True to go on, false to end. Runs on the subscription's thread, one item at a
// time; it is released on that thread when the loop ends.
using SubscriptionCallback = std::function<bool(SubscriptionItem)>;
// Runs on the subscription's thread once the loop has ended and the thread has
// let go of the callback and its channel handle, before the subscription reads
// as finished: the binding releases what they held there, since nothing else
// runs on that thread afterwards.
using SubscriptionEnd = std::function<void()>;

// What the subscription and its thread share.
struct SubscriptionFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};  // the thread's loop has ended
};

class Subscription {
 public:
  Subscription(std::shared_ptr<SubscriptionFlags> flags, thread::Thread thread);
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  // Stops (see stop()).
  ~Subscription();

  // Sets the stop flag and waits until the thread has ended; called from the
  // subscription's own callback, or from inside a channel's send or codec call
  // (which its thread may be waiting for), it returns at once and the thread
  // ends by itself. A second stop does nothing. The thread notices the flag
  // within one 50 ms receive or pause slice, plus the callback in progress.
  // It waits for a thread that may need the Python interpreter lock: the binding
  // releases that lock around it.
  void stop();
  // Whether the thread is present and still looping.
  bool is_running() const;

 private:
  std::shared_ptr<SubscriptionFlags> flags_;
  std::unique_ptr<sync::ThreadSlot> handle_;
};

// Whether the calling thread is a subscription's: its callback and the
// plugins its receives call run there. Whatever waits on it for another
// thread may wait for the thread's own next receive.
bool on_subscription_thread() noexcept;

// Sleeps `d` in slices of at most 50 ms, returning early once `stop` is set.
void sleep_unless_stopped(const std::atomic<bool>& stop, time::Duration d);

}  // namespace morvek_core::channel
