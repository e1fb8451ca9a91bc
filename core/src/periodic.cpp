#include "periodic.hpp"

#include <algorithm>
#include <chrono>

#include "channel.hpp"
#include "owned_mutex.hpp"
#include "numeric.hpp"
#include "text.hpp"

namespace morvek_core::channel {
namespace {

using Mono = time::MonoClock;

// The real-time thread re-checks its state at least this often, so no wait is
// ever handed a far-away time point.
constexpr auto kMaxWait = std::chrono::hours(1);

Mono::time_point mono_after(Mono::time_point tp, Duration d) {
  // to_chrono caps at a century, which stays representable past any uptime.
  return tp + std::chrono::duration_cast<Mono::duration>(d.to_chrono());
}

std::int64_t nanos_i64(Duration d) {
  const numeric::u128 ns = d.as_nanos();
  return ns > static_cast<numeric::u128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ns);
}

// Holds its own reference: the loop releases the thread's other one, and the
// sender object may already be gone.
struct FinishOnExit {
  std::shared_ptr<Shared> shared;
  ~FinishOnExit() { shared->finished.store(true); }
};

// The text of a failed send is made before the state lock is taken: making it
// may need the Python interpreter lock, which the binding holds while it reads
// this state.
void record_send(Shared& shared, const Status& st) {
  std::optional<std::string> text;
  if (!st.ok()) text = st.error().to_string();
  std::lock_guard lock(shared.state_mutex);
  if (text) {
    shared.state.last_error.swap(text);
  } else {
    ++shared.state.sent_count;
  }
}

void periodic_tick(const Channel& channel, const std::shared_ptr<Shared>& shared, std::optional<std::int64_t> end,
                   std::int64_t due_ns);

// The tick holds the channel only until the channel is closed (Channel::schedule).
void schedule_next(const Channel& channel, const std::shared_ptr<Shared>& shared, std::optional<std::int64_t> end,
                   std::int64_t last_ns) {
  std::int64_t next;
  {
    std::lock_guard lock(shared->state_mutex);
    next = numeric::saturating_add(last_ns, nanos_i64(shared->state.period));
    if (end && next >= *end) {
      shared->state.stopped = true;
      return;
    }
  }
  channel.schedule(next, [shared, end](const clock::Clock&, std::int64_t due, const std::optional<Channel>& ch) {
    if (ch) {
      periodic_tick(*ch, shared, end, due);
    } else {
      std::lock_guard lock(shared->state_mutex);
      shared->state.stopped = true;  // the channel was closed
    }
  });
}

void periodic_tick(const Channel& channel, const std::shared_ptr<Shared>& shared, std::optional<std::int64_t> end,
                   std::int64_t due_ns) {
  std::optional<Message> copy;
  {
    std::lock_guard lock(shared->state_mutex);
    State& s = shared->state;
    if (s.stopped || channel.closed() || (end && due_ns >= *end)) {
      s.stopped = true;
      return;
    }
    copy.emplace(s.message);
  }
  {
    Status st = channel.send(*copy);
    copy.reset();
    record_send(*shared, st);
  }
  schedule_next(channel, shared, end, due_ns);
}

// `period` is the one given to every(): a set_period that lands before this
// thread first runs applies after the first periodic send, like any other.
void periodic_loop(Channel channel, std::shared_ptr<Shared> shared, Mono::time_point start, Duration period,
                   std::optional<Duration> duration) {
  std::optional<Mono::time_point> end;
  if (duration) end = mono_after(start, *duration);
  std::unique_lock lock(shared->state_mutex);
  State& s = shared->state;
  Mono::time_point next_due = mono_after(start, period);
  // A paced send may wait a whole revolution of a slow lidar; stop() must not.
  // The send asks this between its wait slices, with the send lock held: the
  // state lock is never held while sending, so taking it here cannot deadlock.
  bool stop_seen = false;
  const clock::Interrupt stopped = [&shared, &stop_seen] {
    std::lock_guard state_lock(shared->state_mutex);
    stop_seen = shared->state.stopped;
    return stop_seen;
  };
  for (;;) {
    if (s.stopped) break;
    const Mono::time_point wake = end ? std::min(next_due, *end) : next_due;
    bool leave = false;
    for (;;) {
      if (channel.closed()) { leave = true; break; }
      const Mono::time_point now = Mono::now();
      if (end && now >= *end) { leave = true; break; }
      if (now >= next_due) break;
      shared->wake.wait_until(lock, std::min(wake, now + kMaxWait));
      if (s.stopped) { leave = true; break; }
    }
    if (leave) break;

    std::optional<Message> copy(s.message);
    lock.unlock();
    {
      Status st = channel.send(*copy, stopped);
      copy.reset();
      // A send that stop() cut short did what was asked: neither sent nor failed.
      if (!stop_seen) record_send(*shared, st);
    }
    lock.lock();
    // The period in force now; a sender that fell more than one period behind
    // sends the next one at once and counts its schedule from there.
    next_due = mono_after(next_due, s.period);
    const Mono::time_point now = Mono::now();
    if (mono_after(next_due, s.period) < now) next_due = now;
  }
  s.stopped = true;
}

}  // namespace

Periodic::Periodic(std::shared_ptr<Shared> shared, std::optional<thread::Thread> thread, bool on_clock)
    : shared_(std::move(shared)), handle_(std::make_unique<sync::ThreadSlot>(std::move(thread))), on_clock_(on_clock) {}

Periodic::Periodic(Periodic&&) noexcept = default;

Periodic& Periodic::operator=(Periodic&& o) noexcept {
  if (this != &o) {
    stop();
    shared_ = std::move(o.shared_);
    handle_ = std::move(o.handle_);
    on_clock_ = o.on_clock_;
  }
  return *this;
}

Periodic::~Periodic() { stop(); }

void Periodic::stop() {
  if (!shared_) return;  // moved from
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state.stopped = true;
  }
  shared_->wake.notify_all();
  handle_->release();
}

void Periodic::update(message::Message message) {
  {
    std::lock_guard lock(shared_->state_mutex);
    std::swap(shared_->state.message, message);
  }
  // The replaced message is released here, outside the lock.
}

Status Periodic::set_period(Duration period) {
  if (period.is_zero()) return Error::invalid("the period must be positive");
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state.period = period;
  }
  shared_->wake.notify_all();
  return {};
}

Duration Periodic::period() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state.period;
}

std::uint64_t Periodic::sent_count() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state.sent_count;
}

std::optional<std::string> Periodic::last_error() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state.last_error;
}

bool Periodic::is_running() const {
  {
    std::lock_guard lock(shared_->state_mutex);
    if (shared_->state.stopped) return false;
  }
  if (on_clock_) return true;
  return handle_->occupied() && !shared_->finished.load();
}

Result<Periodic> Channel::every(std::optional<Duration> period, Message message, std::optional<Duration> duration,
                                const clock::Interrupt& interrupt) const {
  if (!period) {
    MORVEK_ASSIGN(period, cycle_time(message));
    if (!period) {
      if (!message.name) return Error::invalid("a nameless message has no cycle time; give every() a period");
      return Error::invalid("message " + text::quoted(*message.name) +
                            " has no cycle time in the codec's network description; give every() a period");
    }
  }
  if (period->is_zero()) return Error::invalid("the period must be positive");

  const Mono::time_point start = Mono::now();
  const std::optional<clock::Clock>& clk = clock();
  const std::int64_t clock_start = clk ? clk->now_ns() : 0;
  MORVEK_TRY(send(message, interrupt));

  auto shared = std::make_shared<Shared>();
  shared->state.message = std::move(message);
  shared->state.period = *period;
  shared->state.sent_count = 1;

  if (clk) {
    std::optional<std::int64_t> end;
    if (duration) end = numeric::saturating_add(clock_start, nanos_i64(*duration));
    schedule_next(*this, shared, end, clock_start);
    return Periodic(std::move(shared), std::nullopt, true);
  }
  MORVEK_ASSIGN(thread::Thread t,
                thread::Thread::spawn("morvek-periodic", [channel = *this, shared, start, period = *period,
                                                                 duration]() mutable {
                  FinishOnExit finish{shared};
                  periodic_loop(std::move(channel), std::move(shared), start, period, duration);
                }));
  return Periodic(std::move(shared), std::move(t), false);
}

}  // namespace morvek_core::channel
