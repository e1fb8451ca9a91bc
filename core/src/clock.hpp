// Simulated time that moves only when a script advances it. Channels opened on a
// clock stamp packets with its time and hand paced packets and periodic sends to
// it as callbacks; every callback due up to the target of an advance runs inside
// that advance, on the advancing thread, in due order.
//
// Ownership: a clock is shared by the script and every channel opened on it, and
// the scheduled callbacks of an open channel own handles to it. While such
// callbacks are pending this is a reference cycle (clock -> callback -> channel
// -> clock): the channel stays alive as long as one of its callbacks is
// scheduled, so periodic and paced sends go on after the script drops its
// channel object, and the pair is released once those callbacks have run. If
// the script drops every handle while they are pending, the cycle is never
// collected. Closing the channel breaks it: the close closes the transport and
// its callbacks let go of the channel (Channel::schedule), though they still
// count in `pending` until an advance reaches them and runs them as no-ops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "owned_mutex.hpp"
#include "result.hpp"
#include "time.hpp"

namespace morvek_core::clock {

class Clock;

// A one-shot callback: given the clock and the entry's own due time (ns).
using Task = std::function<void(const Clock& clock, std::int64_t due_ns)>;

// Asked between the tasks of an advance, at most once per kInterruptCheck of
// running them: true stops the advance there. The clock then stays at the time
// of the last task it ran, and the tasks not run stay pending. (The Python
// module looks for Ctrl-C here, since an advance may run tasks for hours.) A
// channel's paced send asks one the same way while it waits (channel.hpp), and
// so does the opening of a codec while it reads a description from a pipe.
using Interrupt = time::Interrupt;

struct Entry {
  Task task;
  std::int64_t due_ns = 0;
  std::uint64_t seq = 0;  // schedule order; breaks ties between equal due times
};

struct State {
  std::vector<Entry> heap;  // min-heap by (due_ns, seq)
  std::int64_t now_ns = 0;
  std::uint64_t next_seq = 0;
};

struct Inner {
  std::mutex state_mutex;  // short: never held while a task runs
  State state;
  // Held for a whole advance, tasks included. First in the lock order: an
  // advance asked for by a task of this clock, or from inside any channel's
  // send or codec call, fails instead of deadlocking.
  sync::OwnedMutex advance_lock{sync::Rank::Advance};
};

// A shared handle: copies are the same clock.
class Clock {
 public:
  // Largest magnitude of a valid time or duration in seconds (its nanoseconds fit
  // a signed 64-bit integer).
  static constexpr double kMaxSeconds = 9e9;

  // Starts at `start` seconds; "{} is not a valid time" when it is not finite or
  // beyond kMaxSeconds.
  static Result<Clock> create(double start);

  std::int64_t now_ns() const;
  // The current time in seconds (now_ns times 1e-9), as packets are stamped.
  double now_secs() const;
  std::size_t pending() const;
  // The earliest due time in seconds; none when nothing is scheduled.
  std::optional<double> next_due() const;
  // Any due time is accepted, also one in the past (it runs at the next advance).
  void schedule(std::int64_t due_ns, Task task) const;

  // How long tasks run between two questions to an Interrupt.
  static constexpr std::int64_t kInterruptCheckMs = time::kInterruptCheckMs;

  // Moves forward by `dt` seconds running due callbacks. Fails with "cannot
  // advance by {} s" (negative or NaN), "{} is not a valid time" (infinite or
  // too large), or, from inside one of this clock's own callbacks or a
  // channel's send or codec call on this thread, with an Invalid error instead
  // of deadlocking. An advance that `interrupt` stops succeeds short of the
  // target (the caller knows, having said so).
  Status advance(double dt, const Interrupt& interrupt = {}) const;
  // Moves to `t` seconds; "{} is not a valid time", "cannot move the clock back
  // from {} to {}", and the same-thread refusal as `advance`.
  Status advance_to(double t, const Interrupt& interrupt = {}) const;
  // Runs every entry due at or before `target_ns` (also those scheduled by the
  // tasks it runs), then moves the time to the target; false when `interrupt`
  // stopped it first. The caller holds the advance lock.
  bool run_until(std::int64_t target_ns, const Interrupt& interrupt = {}) const;

  // Whether two handles refer to the same clock.
  bool same_as(const Clock& other) const noexcept { return inner_ == other.inner_; }

 private:
  explicit Clock(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Seconds to nanoseconds, rounded half away from zero; none unless finite and
// within kMaxSeconds.
std::optional<std::int64_t> secs_to_nanos(double secs) noexcept;

}  // namespace morvek_core::clock
