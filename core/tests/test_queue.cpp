/*
 * Exercises the packet queue: a bounded buffer that drops its oldest packet when a plain push
 * overflows, drains what it holds after close() and then reports Closed, and lets a producer block
 * in push_wait() until there is room by packet count or by bytes held. pop() takes an optional
 * timeout. With none it waits without limit. With zero it returns at once. A pop that times out is
 * still ok but holds no packet. An error from pop() means the queue is closed and drained. Several
 * tests use a second thread with short sleeps to reach the blocking paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fakes.hpp"
#include "queue.hpp"

namespace {

using morvek_core::error::Kind;
using morvek_core::queue::Queue;
using morvek_core::time::Duration;
using morvek_test::packet_of;
using namespace std::chrono_literals;

// Packs the low three bytes of i, least significant first, so every index below 2^24 gives a
// distinct payload for the tests to compare.
std::vector<std::uint8_t> tag(std::uint32_t i) {
  return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i >> 16)};
}

TEST(Queue, OverflowDropsTheOldest) {
  Queue q;
  // The loop pushes kCapacity + 1 packets, one more than fit, so exactly one overflow drop
  // happens.
  for (std::uint32_t i = 0; i <= Queue::kCapacity; ++i) q.push(packet_of(tag(i)));
  // Closing first makes the zero-timeout drain end on a Closed error, not on an empty ok result.
  q.close();
  std::uint32_t expect = 1;  // the first one pushed is gone
  for (;;) {
    auto r = q.pop(Duration::zero());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), Kind::Closed);
      break;
    }
    ASSERT_TRUE(r->has_value());
    ASSERT_EQ((*r)->data, tag(expect)) << expect;
    ++expect;
  }
  // Reading indices 1 through kCapacity leaves expect at kCapacity + 1, so exactly kCapacity
  // packets were kept.
  EXPECT_EQ(expect, Queue::kCapacity + 1);
}

TEST(Queue, CloseDrainsInOrderThenFailsAndDropsLaterPushes) {
  Queue q;
  q.push(packet_of({1}));
  q.push(packet_of({2}));
  q.close();
  // A push after close is dropped without an error; the drain below sees only 1 and 2.
  q.push(packet_of({3}));
  q.close();  // again: no change
  for (std::uint8_t b : {1, 2}) {
    auto r = q.pop(std::nullopt);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->data, std::vector<std::uint8_t>{b});
  }
  // Once closed and drained, both an unbounded pop and a zero-timeout pop fail at once, so an
  // unbounded pop cannot hang here.
  for (auto timeout : {std::optional<Duration>(), std::optional<Duration>(Duration::zero())}) {
    auto r = q.pop(timeout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "the channel is closed");
  }
}

TEST(Queue, ClearKeepsTheOpenOrClosedState) {
  Queue closed;
  closed.push(packet_of({1}));
  closed.close();
  closed.clear();
  auto r = closed.pop(std::nullopt);  // must not wait
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Closed);

  Queue open;
  open.push(packet_of({1}));
  open.clear();
  // On an open, empty queue a zero-timeout pop succeeds with no packet, which shows clear() did
  // not close it.
  auto e = open.pop(Duration::zero());
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->has_value());
  open.push(packet_of({2}));
  auto p = open.pop(Duration::zero());
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->data, std::vector<std::uint8_t>{2});
}

TEST(Queue, TimedPopReturnsNothingAfterTheTimeout) {
  Queue q;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = q.pop(Duration::zero());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  auto r2 = q.pop(Duration::from_millis(30));
  // The time is measured from before the zero-timeout pop, so it covers both pops; the 2s ceiling
  // only catches a wait far past its timeout.
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r2.ok());
  EXPECT_FALSE(r2->has_value());
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 2s);
  // A timeout too large for the standard library's clocks is simply "long".
  q.push(packet_of({9}));
  // A packet is already queued, so the huge timeout must neither fail nor wait.
  auto r3 = q.pop(Duration::max());
  ASSERT_TRUE(r3.ok() && r3->has_value());
}

TEST(Queue, BlockedPopWakesForPushAndForClose) {
  struct Case {
    const char* what;
    bool close;
    std::optional<Duration> timeout;
  };
  const Case cases[] = {
      {"push, no timeout", false, std::nullopt},
      {"close, no timeout", true, std::nullopt},
      {"push, long timeout", false, Duration::from_secs(30)},
      {"close, long timeout", true, Duration::from_secs(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue q;
    std::thread t([&] {
      // The 20ms sleep lets pop() start waiting before the push or close, so the wake-up path is
      // what gets tested.
      std::this_thread::sleep_for(20ms);
      if (c.close) q.close(); else q.push(packet_of({7}));
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = q.pop(c.timeout);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    if (c.close) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "the channel is closed");
    } else {
      ASSERT_TRUE(r.ok() && r->has_value());
      EXPECT_EQ((*r)->data, std::vector<std::uint8_t>{7});
    }
  }
}

// A stream's producer waits for room instead of dropping: by the packet
// count, by the data held, and never when the queue is empty.
TEST(Queue, WaitingPushWaitsForRoomAndLosesNothing) {
  const struct {
    const char* what;
    std::size_t packets, size, max_bytes;
  } cases[] = {
      {"full by count", Queue::kCapacity + 50, 1, std::size_t{1} << 30},
      {"full by bytes", 40, 1000, 10000},
      {"one packet beyond the byte bound", 3, 5000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Queue q;
    std::atomic<std::size_t> pushed{0};
    std::thread producer([&] {
      for (std::uint32_t i = 0; i < c.packets; ++i) {
        auto data = tag(i);
        data.resize(std::max<std::size_t>(c.size, 3));
        // With an empty queue one packet is always let in, even past max_bytes.
        ASSERT_TRUE(q.push_wait(packet_of(data), c.max_bytes));
        ++pushed;
      }
    });
    // The producer stops at the bound until the consumer makes room.
    const std::size_t bound = std::min(Queue::kCapacity, std::max<std::size_t>(1, c.max_bytes / c.size));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pushed < std::min(bound, c.packets) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // This extra pause gives a producer that wrongly passed the bound time to show it in the check
    // below.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pushed.load(), std::min(bound, c.packets));
    for (std::uint32_t i = 0; i < c.packets; ++i) {
      auto r = q.pop(Duration::from_secs(10));
      ASSERT_TRUE(r.ok() && r->has_value());
      // Only the first three bytes carry the index; the rest is padding from resize().
      ASSERT_EQ(std::vector<std::uint8_t>((*r)->data.begin(), (*r)->data.begin() + 3), tag(i));
    }
    producer.join();
  }
}

TEST(Queue, CloseEndsAWaitingPush) {
  Queue q;
  q.push(packet_of({1, 2, 3}));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    q.close();
  });
  // The queue holds 3 bytes and the bound is 2, so this blocks until the closer thread runs, then
  // returns false.
  EXPECT_FALSE(q.push_wait(packet_of({4}), 2));
  closer.join();
  EXPECT_FALSE(q.push_wait(packet_of({5}), 100));  // closed: refused at once
  auto r = q.pop(Duration::zero());
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->data, (std::vector<std::uint8_t>{1, 2, 3}));
  // The packet pushed before close() still drains, and only after it does pop() fail.
  EXPECT_FALSE(q.pop(Duration::zero()).ok());
}

TEST(Queue, ManyProducersOneConsumerLosesNothingBelowCapacity) {
  Queue q;
  // 4 producers × 2000 packets gives 8000 pops. Each packet carries its producer index and the low
  // byte of its sequence number.
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.push(packet_of({static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(i & 0xFF)}));
    });
  }
  std::vector<int> last(kProducers, -1), seen(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto r = q.pop(Duration::from_secs(10));
    ASSERT_TRUE(r.ok() && r->has_value());
    const int p = (*r)->data[0];
    const int low = (*r)->data[1];
    // The low byte wraps, so the check compares modulo 256, starting from last = -1 so the first
    // packet must be 0.
    EXPECT_EQ(low, (last[p] + 1) & 0xFF);  // each producer's order is kept
    last[p] = low;
    ++seen[p];
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p], kEach);
}

}  // namespace
