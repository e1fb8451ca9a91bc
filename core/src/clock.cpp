/*
 * Keeps simulated time and a queue of one-shot tasks behind a short state lock, and runs those
 * tasks when the clock is advanced. schedule pushes each task onto a heap ordered by due time and
 * then by a schedule sequence number. advance and advance_to check their input, take the advance
 * lock (refusing a nested advance on the same thread), turn seconds into nanoseconds and call
 * run_until. run_until takes the earliest due entry under the state lock, moves the time up to it
 * and runs it after the lock is released, so a task may schedule more tasks or read the time.
 */
#include "clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "numeric.hpp"
#include "time.hpp"
#include "text.hpp"

namespace morvek_core::clock {
namespace {

// Heap order: the entry that runs last compares greatest, so the front of the
// std::*_heap max-heap is the earliest due time, then the earliest scheduled.
bool runs_later(const Entry& a, const Entry& b) noexcept {
  // Due 3 s against due 5 s: runs_later(5 s, 3 s) is true, so 3 s comes to the front; with equal
  // due times the lower seq, scheduled first, runs first.
  if (a.due_ns != b.due_ns) return a.due_ns > b.due_ns;
  return a.seq > b.seq;
}

Error not_a_valid_time(double secs) { return Error::invalid(text::plain(secs) + " is not a valid time"); }

// Why the advance lock could not be taken on this thread.
Error refused(sync::Acquire why) {
  // Reentered means this thread already holds this clock's advance lock, so the call comes from
  // one of its tasks; any other refusal gets the send-or-codec message.
  if (why == sync::Acquire::Reentered) {
    return Error::invalid("cannot advance a clock from inside one of its own callbacks");
  }
  return Error::invalid("cannot advance a clock from inside a channel's send or codec call");
}

}  // namespace

std::optional<std::int64_t> secs_to_nanos(double secs) noexcept {
  // At the limit, 9e9 s times 1e9 is 9e18 ns, just under the largest int64 (about 9.22e18), so the
  // product fits; 1.5 s gives 1500000000 ns.
  if (!std::isfinite(secs) || std::fabs(secs) > Clock::kMaxSeconds) return std::nullopt;
  return numeric::round_saturate<std::int64_t>(secs * 1e9);
}

Result<Clock> Clock::create(double start) {
  std::optional<std::int64_t> ns = secs_to_nanos(start);
  if (!ns) return not_a_valid_time(start);
  auto inner = std::make_shared<Inner>();
  inner->state.now_ns = *ns;
  return Clock(std::move(inner));
}

std::int64_t Clock::now_ns() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state.now_ns;
}

double Clock::now_secs() const { return static_cast<double>(now_ns()) * 1e-9; }

std::size_t Clock::pending() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state.heap.size();
}

std::optional<double> Clock::next_due() const {
  std::lock_guard lock(inner_->state_mutex);
  if (inner_->state.heap.empty()) return std::nullopt;
  return static_cast<double>(inner_->state.heap.front().due_ns) * 1e-9;
}

void Clock::schedule(std::int64_t due_ns, Task task) const {
  std::lock_guard lock(inner_->state_mutex);
  State& s = inner_->state;
  // The sequence number is taken and increased under the same lock, so two tasks with the same due
  // time run in schedule order.
  s.heap.push_back(Entry{std::move(task), due_ns, s.next_seq++});
  std::push_heap(s.heap.begin(), s.heap.end(), runs_later);
}

bool Clock::run_until(std::int64_t target_ns, const Interrupt& interrupt) const {
  using Mono = time::MonoClock;
  const auto every = std::chrono::milliseconds(kInterruptCheckMs);
  // With no interrupt, next_check is the largest time point and the check below is never made;
  // with one, the first question comes only after a full interval.
  Mono::time_point next_check = interrupt ? Mono::now() + every : Mono::time_point::max();
  for (;;) {
    if (interrupt && Mono::now() >= next_check) {
      if (interrupt()) return false;
      next_check = Mono::now() + every;
    }
    Entry entry;
    {
      std::lock_guard lock(inner_->state_mutex);
      State& s = inner_->state;
      // An entry due exactly at the target still runs here; with the front due at 2 s and a target
      // of 1 s the loop stops and the time becomes max(now, 1 s).
      if (s.heap.empty() || s.heap.front().due_ns > target_ns) {
        s.now_ns = std::max(s.now_ns, target_ns);
        return true;
      }
      std::pop_heap(s.heap.begin(), s.heap.end(), runs_later);
      entry = std::move(s.heap.back());
      s.heap.pop_back();
      // An entry due in the past runs at the current time: time never goes back.
      s.now_ns = std::max(s.now_ns, entry.due_ns);
    }
    // The task (and the channel handle it owns) is released here, outside the
    // state lock, before the next entry is looked at.
    if (entry.task) entry.task(*this, entry.due_ns);
  }
}

Status Clock::advance(double dt, const Interrupt& interrupt) const {
  // NaN needs its own test because NaN < 0 is false.
  if (std::isnan(dt) || dt < 0) return Error::invalid("cannot advance by " + text::plain(dt) + " s");
  sync::OwnedLock advancing(inner_->advance_lock);
  if (!advancing.owns()) return refused(advancing.result());
  std::optional<std::int64_t> dt_ns = secs_to_nanos(dt);
  if (!dt_ns) return not_a_valid_time(dt);
  // saturating_add keeps now plus dt from overflowing; an interrupted run_until still returns
  // success here.
  run_until(numeric::saturating_add(now_ns(), *dt_ns), interrupt);
  return {};
}

Status Clock::advance_to(double t, const Interrupt& interrupt) const {
  sync::OwnedLock advancing(inner_->advance_lock);
  if (!advancing.owns()) return refused(advancing.result());
  std::optional<std::int64_t> t_ns = secs_to_nanos(t);
  if (!t_ns) return not_a_valid_time(t);
  // Read while the advance lock is held, so no other advance can move the time between this check
  // and run_until.
  std::int64_t now = now_ns();
  if (*t_ns < now) {
    return Error::invalid("cannot move the clock back from " + text::plain(static_cast<double>(now) * 1e-9) +
                          " to " + text::plain(t));
  }
  run_until(*t_ns, interrupt);
  return {};
}

}  // namespace morvek_core::clock
