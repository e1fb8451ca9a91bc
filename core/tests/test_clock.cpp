/*
 * Tests the simulated clock, which keeps nanosecond time converted from double seconds and runs
 * scheduled callbacks as it advances. Each case starts from `Clock::create` and then drives
 * `schedule`, `advance` or `advance_to`, checking `now_ns`, `pending` and `next_due`. The tests
 * check input validation and rounding, the order tasks run in, and tasks scheduled from inside a
 * callback. They also cover saturation at the largest 64-bit time, refusal of re-entrant advances,
 * serialisation across threads, copies that share one clock, and advances stopped by an interrupt
 * predicate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "clock.hpp"

namespace {

using morvek_core::error::Kind;
using morvek_core::clock::Clock;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a clock at `start` seconds; a failed create is recorded as a test failure, and the
// dereference would then be of an error result.
Clock make(double start = 0) {
  auto r = Clock::create(start);
  EXPECT_TRUE(r.ok());
  return *r;
}

// The accepted range reaches ±9e9 seconds inclusive: 9e9 becomes 9'000'000'000'000'000'000 ns,
// while 9000000000.000001 and 1e10 are rejected with Kind::Invalid. The expected message shows the
// double as the clock prints it, which need not match how the literal is written here.
TEST(Clock, Create) {
  struct Case {
    double start;
    std::optional<std::int64_t> ns;
    const char* error;
  };
  const Case cases[] = {
      {1.5, 1'500'000'000, nullptr},
      {0.3, 300'000'000, nullptr},
      {-2.25, -2'250'000'000, nullptr},
      {9e9, 9'000'000'000'000'000'000, nullptr},
      {-9e9, -9'000'000'000'000'000'000, nullptr},
      {1e-9 * 0.5, 1, nullptr},  // half a nanosecond rounds away from zero
      {kNaN, std::nullopt, "NaN is not a valid time"},
      {kInf, std::nullopt, "inf is not a valid time"},
      {-kInf, std::nullopt, "-inf is not a valid time"},
      {9000000000.000001, std::nullopt, "9000000000.000002 is not a valid time"},
      {1e10, std::nullopt, "10000000000 is not a valid time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto r = Clock::create(c.start);
    if (c.ns) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->now_ns(), *c.ns);
      EXPECT_EQ(r->pending(), 0u);
      EXPECT_FALSE(r->next_due().has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::Invalid);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// A negative or NaN step is rejected as a step, but +inf and 9.5e9 fail as times. The message
// names 9500000000 and not 9500000003, so the step itself is checked against the time range. For
// advance_to, 2.999999999 rounds to 2'999'999'999 ns, below the start of 3'000'000'000, so it
// counts as a move back.
TEST(Clock, AdvanceErrorsLeaveEverythingUnchanged) {
  struct Case {
    bool to;  // advance_to rather than advance
    double value;
    const char* error;
  };
  const Case cases[] = {
      {false, -1, "cannot advance by -1 s"},
      {false, kNaN, "cannot advance by NaN s"},
      {false, -kInf, "cannot advance by -inf s"},
      {false, kInf, "inf is not a valid time"},
      {false, 9.5e9, "9500000000 is not a valid time"},
      {true, 2.5, "cannot move the clock back from 3 to 2.5"},
      {true, kNaN, "NaN is not a valid time"},
      {true, 1e10, "10000000000 is not a valid time"},
      {true, 2.999999999, "cannot move the clock back from 3 to 2.999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh clock at 3 s with one task due at exactly 3 s; after each failed call that task must
    // still be pending and unrun.
    Clock clk = make(3);
    int runs = 0;
    clk.schedule(3'000'000'000, [&](const Clock&, std::int64_t) { ++runs; });
    auto r = c.to ? clk.advance_to(c.value) : clk.advance(c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::Invalid);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(clk.now_ns(), 3'000'000'000);
    EXPECT_EQ(clk.pending(), 1u);
    EXPECT_EQ(runs, 0);
  }
}

// -0.0 counts as a zero step, not a negative one. A zero advance still runs every task due at or
// before the current time, including one due in the past, and leaves the task 1 ns later pending.
TEST(Clock, NegativeZeroAndZeroAdvanceRunWhatIsDue) {
  Clock clk = make(5);
  std::vector<std::int64_t> ran;
  clk.schedule(2'000'000'000, [&](const Clock& c, std::int64_t due) {
    ran.push_back(due);
    EXPECT_EQ(c.now_ns(), 5'000'000'000);  // time never goes back
  });
  clk.schedule(5'000'000'000, [&](const Clock&, std::int64_t due) { ran.push_back(due); });
  clk.schedule(5'000'000'001, [&](const Clock&, std::int64_t due) { ran.push_back(due); });
  ASSERT_TRUE(clk.advance(-0.0).ok());
  EXPECT_EQ(ran, (std::vector<std::int64_t>{2'000'000'000, 5'000'000'000}));
  EXPECT_EQ(clk.now_ns(), 5'000'000'000);
  EXPECT_EQ(clk.pending(), 1u);
  // The clock is already at 5 s, so advancing to 5 runs nothing; the task due at 5'000'000'001
  // stays pending.
  ASSERT_TRUE(clk.advance_to(5).ok());
  EXPECT_EQ(clk.pending(), 1u);
  // A target that rounds to the current nanosecond is not a move back.
  ASSERT_TRUE(clk.advance_to(4.9999999999).ok());
  EXPECT_EQ(clk.now_ns(), 5'000'000'000);
}

// Tasks run by due time, and tasks with equal due times run in the order they were scheduled. Here
// the tags due at 1 s are 1, 3 and 6, at 2 s are 2 and 5, and at 3 s are 0 and 4, giving the
// expected sequence.
TEST(Clock, RunsInDueOrderThenScheduleOrder) {
  Clock clk = make(0);
  std::vector<int> order;
  const std::pair<std::int64_t, int> plan[] = {{3, 0}, {1, 1}, {2, 2}, {1, 3}, {3, 4}, {2, 5}, {1, 6}};
  for (auto [due, tag] : plan) {
    clk.schedule(due * 1'000'000'000, [&order, tag](const Clock&, std::int64_t) { order.push_back(tag); });
  }
  EXPECT_EQ(clk.pending(), 7u);
  // `next_due` reports the earliest due time in seconds as a double, not in nanoseconds.
  EXPECT_EQ(clk.next_due(), std::optional<double>(1.0));
  ASSERT_TRUE(clk.advance(10).ok());
  EXPECT_EQ(order, (std::vector<int>{1, 3, 6, 2, 5, 0, 4}));
  EXPECT_EQ(clk.pending(), 0u);
}

// Before a callback runs, the clock is set to that task's due time (5 s). After the advance it
// sits at the target, 1 + 10 = 11 s, not at the last task's time.
TEST(Clock, CallbackSeesItsDueTimeAndClockEndsAtTarget) {
  Clock clk = make(1);
  std::int64_t seen_due = 0, seen_now = 0;
  clk.schedule(5'000'000'000, [&](const Clock& c, std::int64_t due) {
    seen_due = due;
    seen_now = c.now_ns();
  });
  ASSERT_TRUE(clk.advance(10).ok());
  EXPECT_EQ(seen_due, 5'000'000'000);
  EXPECT_EQ(seen_now, 5'000'000'000);
  EXPECT_EQ(clk.now_ns(), 11'000'000'000);
}

// `schedule` can be called on the `const Clock&` handed to a callback. A task added for 1.5 s,
// before the 2 s target, runs in the same advance. A task due at 0, already past, runs next
// because it is now the earliest. The task at 6 s is left pending.
TEST(Clock, CallbacksScheduledDuringAnAdvance) {
  Clock clk = make(0);
  std::vector<std::int64_t> ran;
  clk.schedule(1'000'000'000, [&](const Clock& c, std::int64_t due) {
    ran.push_back(due);
    c.schedule(due + 500'000'000, [&](const Clock&, std::int64_t d) { ran.push_back(d); });   // before target
    c.schedule(due + 5'000'000'000, [&](const Clock&, std::int64_t d) { ran.push_back(d); });  // after target
    c.schedule(0, [&](const Clock&, std::int64_t d) { ran.push_back(d); });                    // in the past
  });
  ASSERT_TRUE(clk.advance_to(2).ok());
  EXPECT_EQ(ran, (std::vector<std::int64_t>{1'000'000'000, 0, 1'500'000'000}));
  EXPECT_EQ(clk.pending(), 1u);
  EXPECT_EQ(clk.next_due(), std::optional<double>(6.0));
}

TEST(Clock, NextDueIsTheEarliest) {
  Clock clk = make(0);
  clk.schedule(2'000'000'000, [](const Clock&, std::int64_t) {});
  clk.schedule(1'000'000'000, [](const Clock&, std::int64_t) {});
  EXPECT_EQ(clk.next_due(), std::optional<double>(1.0));
  EXPECT_EQ(clk.pending(), 2u);
}

// Starting at 9e18 ns and adding 9e9 s would pass the int64 maximum, about 9.22e18 ns. The clock
// clamps to that maximum instead, and a task due exactly there runs.
TEST(Clock, AdvanceSaturatesAtTheEndOfTime) {
  Clock clk = make(9e9);
  int runs = 0;
  clk.schedule(std::numeric_limits<std::int64_t>::max(), [&](const Clock&, std::int64_t) { ++runs; });
  ASSERT_TRUE(clk.advance(9e9).ok());
  EXPECT_EQ(clk.now_ns(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(clk.advance(9e9).ok());  // still saturated, no wrap
  EXPECT_EQ(clk.now_ns(), std::numeric_limits<std::int64_t>::max());
  // advance_to below the saturated time is a move back.
  auto r = clk.advance_to(9e9);
  ASSERT_FALSE(r.ok());
  // The saturated time is shown in seconds as 9223372036.854776, so advancing to 9e9 is reported
  // as a move back.
  EXPECT_EQ(r.error().to_string(), "cannot move the clock back from 9223372036.854776 to 9000000000");
}

// `advance` and `advance_to` are callable through the callback's `const Clock&`. From inside a
// callback both return an error, and the time seen there stays at the task's due time. The outer
// advance then finishes at 2 s.
TEST(Clock, AdvanceFromInsideACallbackFailsInsteadOfDeadlocking) {
  Clock clk = make(0);
  std::string inner_error, inner_to_error;
  clk.schedule(1'000'000'000, [&](const Clock& c, std::int64_t) {
    auto r = c.advance(1);
    if (!r.ok()) inner_error = r.error().to_string();
    auto r2 = c.advance_to(5);
    if (!r2.ok()) inner_to_error = r2.error().to_string();
    EXPECT_EQ(c.now_ns(), 1'000'000'000);
  });
  ASSERT_TRUE(clk.advance(2).ok());
  EXPECT_EQ(inner_error, "cannot advance a clock from inside one of its own callbacks");
  EXPECT_EQ(inner_to_error, inner_error);
  EXPECT_EQ(clk.now_ns(), 2'000'000'000);
}

// Two hundred tasks sit 1 ms apart, and four threads each make fifty 1 ms advances, 200 ms in
// total. The `inside` counter would show overlap if two callbacks ever ran at once. At the end
// every task has run and the clock is exactly at 200 ms.
TEST(Clock, AdvancesFromSeveralThreadsAreSerialised) {
  Clock clk = make(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  for (int i = 1; i <= 200; ++i) {
    clk.schedule(i * 1'000'000, [&](const Clock&, std::int64_t) {
      if (inside.fetch_add(1) != 0) ++overlap;
      std::this_thread::yield();
      inside.fetch_sub(1);
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) ASSERT_TRUE(clk.advance(0.001).ok());
    });
  }
  // Readers never wait for an advance.
  for (int k = 0; k < 100; ++k) {
    (void)clk.now_ns();
    (void)clk.pending();
    (void)clk.next_due();
  }
  // The main thread's reads run while the worker threads advance; the test needs them to finish
  // without blocking on an advance in progress.
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(clk.pending(), 0u);
  EXPECT_EQ(clk.now_ns(), 200'000'000);
}

// Copying a Clock yields a handle to the same clock: advancing `b` moves `a`. `same_as` compares
// that identity, so a separately created clock at the same time is not the same.
TEST(Clock, CopiesAreTheSameClock) {
  Clock a = make(0);
  Clock b = a;
  ASSERT_TRUE(b.advance(1.25).ok());
  EXPECT_EQ(a.now_ns(), 1'250'000'000);
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(make(0)));
}

}  // namespace

namespace {

// An advance that its interrupt stops leaves the clock at the time of the last
// task it ran, with the others pending; a later advance runs them.
TEST(Clock, InterruptedAdvanceStopsBetweenTasks) {
  // Both `advance` and `advance_to` are tried with the same ten tasks, one per second from 1 to 10
  // s.
  for (bool to : {false, true}) {
    SCOPED_TRACE(to ? "advance_to" : "advance");
    Clock c = Clock::create(0).value();
    std::vector<std::int64_t> ran;
    for (int i = 1; i <= 10; ++i) {
      c.schedule(i * 1'000'000'000LL, [&](const Clock&, std::int64_t due) {
        ran.push_back(due);
        // Each task sleeps a little over half of `Clock::kInterruptCheckMs`, so an advance through
        // all ten takes several check intervals.
        std::this_thread::sleep_for(std::chrono::milliseconds(Clock::kInterruptCheckMs / 2 + 5));
      });
    }
    int asked = 0;
    // The predicate says stop on its first call, and `asked == 1` shows it is not called again
    // after that. The checks below need the stop to land after at least one task and before the
    // tenth, with the clock left at the last task run.
    auto st = to ? c.advance_to(100, [&] { return ++asked == 1; }) : c.advance(100, [&] { return ++asked == 1; });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(asked, 1);
    ASSERT_FALSE(ran.empty());
    ASSERT_LT(ran.size(), 10u);
    EXPECT_EQ(c.now_ns(), ran.back());
    EXPECT_EQ(c.pending(), 10 - ran.size());
    // An interrupt that never says stop changes nothing.
    const std::int64_t stopped_at = c.now_ns();
    // `advance(100)` is measured from the stopped time, so the clock ends 100 s past `stopped_at`,
    // whichever call was interrupted.
    ASSERT_TRUE(c.advance(100, [] { return false; }).ok());
    EXPECT_EQ(ran.size(), 10u);
    EXPECT_EQ(c.pending(), 0u);
    EXPECT_EQ(c.now_ns(), stopped_at + 100'000'000'000LL);
  }
}

}  // namespace
