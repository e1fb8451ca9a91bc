#include "subscription.hpp"

#include "channel.hpp"
#include "owned_mutex.hpp"

namespace morvek_core::channel {
namespace {

constexpr Duration kReceiveSlice = Duration::from_millis(50);
constexpr Duration kFirstPause = Duration::from_millis(10);
constexpr Duration kMaxPause = Duration::from_secs(1);

thread_local bool t_subscription_thread = false;

// Marks the loop ended when it leaves, however it leaves.
struct FinishOnExit {
  SubscriptionFlags& flags;
  ~FinishOnExit() { flags.finished.store(true); }
};

// Takes the channel handle and the callback by value: both are released on this
// thread when the loop ends, before the subscription reads as finished.
void subscription_loop(Channel channel, SubscriptionCallback callback, const SubscriptionFlags& flags) {
  Duration pause;
  while (!flags.stop.load()) {
    Result<std::optional<Message>> r = channel.recv(kReceiveSlice);
    if (r.ok()) {
      pause = Duration::zero();
      if (*r && !callback(std::move(**r))) return;
    } else if (r.error().kind() == error::Kind::Closed) {
      callback(std::move(r).error());
      return;
    } else {
      if (!callback(std::move(r).error())) return;
      // Consecutive receive errors back off so a failing transport is not
      // polled in a tight loop: 0, 10, 20, 40 ... ms, then 1 s each.
      sleep_unless_stopped(flags.stop, pause);
      pause = std::max(kFirstPause, std::min(kMaxPause, pause + pause));
    }
  }
}

}  // namespace

bool on_subscription_thread() noexcept { return t_subscription_thread; }

void sleep_unless_stopped(const std::atomic<bool>& stop, Duration d) {
  const time::Deadline deadline = time::Deadline::after(d);
  for (;;) {
    if (stop.load()) return;
    std::optional<Duration> left = deadline.remaining();
    if (left && left->is_zero()) return;
    time::sleep_for(deadline.slice(kReceiveSlice));
  }
}

Subscription::Subscription(std::shared_ptr<SubscriptionFlags> flags, thread::Thread thread)
    : flags_(std::move(flags)), handle_(std::make_unique<sync::ThreadSlot>(std::move(thread))) {}

Subscription::Subscription(Subscription&&) noexcept = default;

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    stop();
    flags_ = std::move(o.flags_);
    handle_ = std::move(o.handle_);
  }
  return *this;
}

Subscription::~Subscription() { stop(); }

void Subscription::stop() {
  if (!handle_) return;  // moved from
  flags_->stop.store(true);
  handle_->release();
}

bool Subscription::is_running() const {
  if (!handle_) return false;
  return handle_->occupied() && !flags_->finished.load();
}

Result<Subscription> Channel::subscribe(SubscriptionCallback callback, SubscriptionEnd ended) const {
  if (closed()) return Error::closed();
  auto flags = std::make_shared<SubscriptionFlags>();
  MORVEK_ASSIGN(thread::Thread t,
                thread::Thread::spawn("morvek-subscription", [channel = *this, callback = std::move(callback),
                                                              ended = std::move(ended), flags]() mutable {
                  t_subscription_thread = true;
                  FinishOnExit finish{*flags};
                  subscription_loop(std::move(channel), std::move(callback), *flags);
                  if (ended) ended();
                }));
  return Subscription(std::move(flags), std::move(t));
}

}  // namespace morvek_core::channel
