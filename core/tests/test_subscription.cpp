#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "channel.hpp"
#include "fakes.hpp"

namespace {

using namespace std::chrono_literals;
using morvek_core::Error;
using morvek_core::channel::Channel;
using morvek_core::channel::Subscription;
using morvek_core::channel::SubscriptionItem;
using morvek_core::error::Kind;
using morvek_core::message::Packet;
using morvek_core::time::Duration;
using morvek_test::FakeCodec;
using morvek_test::FakeTransport;
using morvek_test::packet_of;
using Clock = std::chrono::steady_clock;

using Rig = morvek_test::ChannelRig;

// What a callback saw, for the test thread to wait on and read.
struct Log {
  std::mutex mutex;
  std::vector<std::string> items;  // message data as text, or the error text
  std::vector<Clock::time_point> at;

  void add(const SubscriptionItem& item) {
    std::lock_guard lock(mutex);
    if (item.ok()) items.push_back("msg " + std::to_string(item->packet->data.at(0)));
    else items.push_back(item.error().to_string());
    at.push_back(Clock::now());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return items.size();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return items;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (size() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// A subscription that logs every item and gives `answer`.
morvek_core::Result<Subscription> log_into(Rig& rig, Log& log, bool answer) {
  return rig.channel.subscribe([&log, answer](SubscriptionItem item) {
    log.add(item);
    return answer;
  });
}

bool wait_until_stopped(const Subscription& s, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (s.is_running()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Subscription, ClosedChannelRefusesAndNeverCalls) {
  Rig rig;
  rig.channel.close();
  std::atomic<int> calls{0};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<int> ended{0};
  auto r = rig.channel.subscribe(
      [&calls, token](SubscriptionItem) {
        ++calls;
        return true;
      },
      [&ended] { ++ended; });
  token.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the channel is closed");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_TRUE(watch.expired());  // the refused callback is released
}

// However the loop ends, the end runs once, on the subscription's thread, once
// the thread has let go of the callback and of its channel handle, and before
// the subscription reads as finished.
TEST(Subscription, EndRunsOnItsThreadOnceTheCallbackAndChannelAreReleased) {
  enum class How { Declined, ChannelClosed, Stopped };
  for (How how : {How::Declined, How::ChannelClosed, How::Stopped}) {
    SCOPED_TRACE(static_cast<int>(how));
    EXPECT_FALSE(morvek_core::channel::on_subscription_thread());
    std::atomic<bool> go{false}, entered{false}, on_thread_in_callback{false};
    std::atomic<bool> callback_released{false}, channel_released{false}, on_thread{false}, running{false};
    std::atomic<int> ended{0};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::weak_ptr<FakeTransport> transport;
    std::optional<Channel> ch;
    {
      // The script is set before the thread starts, and the first decode waits
      // until the test's handle is gone: the thread's is then the channel's last.
      auto t = std::make_shared<FakeTransport>();
      t->feed(packet_of({1}));
      if (how == How::ChannelClosed) t->feed_error(Error::closed());
      auto codec = std::make_unique<FakeCodec>();
      codec->on_decode = [&go](Packet p) -> morvek_core::Result<std::vector<morvek_core::message::Message>> {
        while (!go) std::this_thread::sleep_for(1ms);
        std::vector<morvek_core::message::Message> out;
        out.push_back(morvek_test::nameless(std::move(p)));
        return out;
      };
      transport = t;
      ch.emplace(Channel::assemble(t, std::move(codec), std::nullopt));
    }
    std::optional<Subscription> sub;
    auto r = ch->subscribe(
        [token = std::move(token), &entered, &on_thread_in_callback, how](SubscriptionItem) {
          on_thread_in_callback = morvek_core::channel::on_subscription_thread();
          entered = true;
          return how != How::Declined;
        },
        [&] {
          callback_released = watch.expired();
          channel_released = transport.expired();
          on_thread = morvek_core::channel::on_subscription_thread();
          running = sub->is_running();
          ++ended;
        });
    ASSERT_TRUE(r.ok());
    sub.emplace(std::move(*r));  // before the first decode goes on, so before the end
    ch.reset();
    go = true;
    const auto end = Clock::now() + 5s;
    while (!entered && Clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered.load());
    EXPECT_TRUE(on_thread_in_callback.load());
    if (how == How::Stopped) sub->stop();
    EXPECT_TRUE(wait_until_stopped(*sub));
    EXPECT_EQ(ended.load(), 1);
    EXPECT_TRUE(callback_released.load());
    EXPECT_TRUE(channel_released.load());
    EXPECT_TRUE(on_thread.load());
    // A stop from outside has taken the thread out before it ended.
    if (how != How::Stopped) {
      EXPECT_TRUE(running.load());
    }
    sub.reset();
    EXPECT_EQ(ended.load(), 1);
  }
}

TEST(Subscription, DeliversMessagesThenTheCloseOnce) {
  Rig rig;
  Log log;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto sub = rig.channel.subscribe([&log, token](SubscriptionItem item) {
    log.add(item);
    return true;
  });
  token.reset();
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(sub->is_running());
  rig.transport->feed(packet_of({1}));
  rig.transport->feed(packet_of({2}));
  ASSERT_TRUE(log.wait_for(2));
  rig.channel.close();
  ASSERT_TRUE(wait_until_stopped(*sub));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"msg 1", "msg 2", "the channel is closed"}));
  EXPECT_TRUE(watch.expired());  // the thread released its callback
  sub->stop();
  sub->stop();
  EXPECT_FALSE(sub->is_running());
}

TEST(Subscription, FalseAnswerEndsAndLeavesTheRestForReceives) {
  Rig rig;
  Log log;
  rig.transport->feed(packet_of({1}));
  auto sub = log_into(rig, log, false);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(wait_until_stopped(*sub));
  rig.transport->feed(packet_of({2}));
  auto r = rig.channel.recv(Duration::from_secs(5));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->packet->data[0], 2);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"msg 1"});
}

TEST(Subscription, FalseAnswerToAnErrorEnds) {
  Rig rig;
  Log log;
  rig.transport->fail_receives(Error::invalid("broken"));
  auto sub = log_into(rig, log, false);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(wait_until_stopped(*sub));
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"broken"});
}

TEST(Subscription, ErrorPausesDoubleUpToOneSecondAndAMessageResetsThem) {
  Rig rig;
  Log log;
  rig.transport->fail_receives(Error::invalid("broken"));
  auto sub = log_into(rig, log, true);
  ASSERT_TRUE(sub.ok());
  // Pauses after errors 1..7: 0, 10, 20, 40, 80, 160, 320 ms.
  ASSERT_TRUE(log.wait_for(8));
  std::vector<Clock::time_point> at;
  {
    std::lock_guard lock(log.mutex);
    at = log.at;
  }
  const double expected_ms[] = {0, 10, 20, 40, 80, 160, 320};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const double gap = std::chrono::duration<double, std::milli>(at[i + 1] - at[i]).count();
    EXPECT_GE(gap, expected_ms[i] * 0.9);
    EXPECT_LT(gap, expected_ms[i] * 1.5 + 100);
  }
  // A message starts the series again: the error after it comes at once.
  rig.transport->feed(packet_of({5}));
  ASSERT_TRUE(log.wait_for(11, 10000ms));  // 640 ms pause, message, then errors
  auto items = log.snapshot();
  const auto it = std::find(items.begin(), items.end(), "msg 5");
  ASSERT_NE(it, items.end());
  const std::size_t m = static_cast<std::size_t>(it - items.begin());
  ASSERT_GE(items.size(), m + 3);
  std::vector<Clock::time_point> at2;
  {
    std::lock_guard lock(log.mutex);
    at2 = log.at;
  }
  const double after_msg = std::chrono::duration<double, std::milli>(at2[m + 2] - at2[m + 1]).count();
  EXPECT_LT(after_msg, 100);  // no pause after the first error of a new series
  sub->stop();
}

TEST(Subscription, PausesAreCappedAtOneSecond) {
  Rig rig;
  Log log;
  rig.transport->fail_receives(Error::invalid("broken"));
  auto sub = log_into(rig, log, true);
  ASSERT_TRUE(sub.ok());
  // 0+10+20+40+80+160+320+640 ms, then 1 s pauses.
  ASSERT_TRUE(log.wait_for(11, 10000ms));
  std::lock_guard lock(log.mutex);
  for (std::size_t i = 9; i + 1 < log.at.size(); ++i) {
    const double gap = std::chrono::duration<double>(log.at[i + 1] - log.at[i]).count();
    EXPECT_GE(gap, 0.95);
    EXPECT_LT(gap, 1.6);
  }
}

TEST(Subscription, StopCutsAPauseShort) {
  Rig rig;
  Log log;
  rig.transport->fail_receives(Error::invalid("broken"));
  auto sub = log_into(rig, log, true);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(log.wait_for(10, 10000ms));  // now in one of the 1 s pauses
  std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  sub->stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_FALSE(sub->is_running());
}

TEST(Subscription, StopFromItsOwnCallbackReturnsAtOnce) {
  Rig rig;
  std::optional<Subscription> sub;
  std::mutex sub_mutex;
  std::atomic<bool> stopped_inside{false};
  std::atomic<int> calls{0};
  {
    std::lock_guard lock(sub_mutex);
    auto r = rig.channel.subscribe([&](SubscriptionItem) {
      ++calls;
      std::lock_guard l(sub_mutex);
      sub->stop();  // must not wait for its own thread
      stopped_inside = true;
      return true;
    });
    ASSERT_TRUE(r.ok());
    sub.emplace(std::move(*r));
  }
  rig.transport->feed(packet_of({1}));
  rig.transport->feed(packet_of({2}));
  const auto end = Clock::now() + 5s;
  while (!stopped_inside && Clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(stopped_inside.load());
  std::lock_guard l(sub_mutex);
  EXPECT_TRUE(wait_until_stopped(*sub));
  std::this_thread::sleep_for(100ms);  // time for a loop that went on to take the second packet
  EXPECT_EQ(calls.load(), 1);  // the loop ended after that callback
}

TEST(Subscription, StopFromAnotherThreadWaitsForTheCallbackInProgress) {
  Rig rig;
  std::atomic<bool> in_callback{false}, callback_done{false};
  auto sub = rig.channel.subscribe([&](SubscriptionItem) {
    in_callback = true;
    std::this_thread::sleep_for(100ms);
    callback_done = true;
    return true;
  });
  ASSERT_TRUE(sub.ok());
  rig.transport->feed(packet_of({1}));
  while (!in_callback) std::this_thread::sleep_for(1ms);
  sub->stop();
  EXPECT_TRUE(callback_done.load());
  EXPECT_FALSE(sub->is_running());
}

TEST(Subscription, ReleasingStopsAndTheChannelOutlivesItsOtherHandles) {
  std::weak_ptr<FakeTransport> watch;
  std::atomic<int> messages{0};
  {
    std::optional<Subscription> sub;
    {
      auto transport = std::make_shared<FakeTransport>();
      watch = transport;
      Channel ch = Channel::assemble(transport, std::make_unique<FakeCodec>(), std::nullopt);
      auto r = ch.subscribe([&](SubscriptionItem item) {
        if (item.ok()) ++messages;
        return true;
      });
      ASSERT_TRUE(r.ok());
      sub.emplace(std::move(*r));
    }
    // Only the subscription thread holds the channel now.
    auto t = watch.lock();
    ASSERT_TRUE(t);
    t->feed(packet_of({1}));
    t.reset();
    const auto end = Clock::now() + 5s;
    while (messages.load() == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(messages.load(), 1);
    EXPECT_FALSE(watch.expired());
  }  // dropping the subscription stops and joins it
  EXPECT_TRUE(watch.expired());
}

TEST(Subscription, SleepUnlessStopped) {
  std::atomic<bool> stop{false};
  auto t0 = Clock::now();
  morvek_core::channel::sleep_unless_stopped(stop, Duration::from_millis(30));
  EXPECT_GE(Clock::now() - t0, 30ms);
  stop = true;
  t0 = Clock::now();
  morvek_core::channel::sleep_unless_stopped(stop, Duration::max());
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A codec that, while encoding for another thread, stops a subscription whose
// thread is meanwhile waiting for the codec lock to decode: the stop must not
// wait for it.
TEST(Subscription, StopFromInsideACodecCallDoesNotDeadlock) {
  Rig rig;
  std::optional<Subscription> sub;
  rig.codec->on_encode = [&](const morvek_core::message::Message&)
      -> morvek_core::Result<std::vector<Packet>> {
    rig.transport->feed(packet_of({1}));  // the subscription's thread takes it
    std::this_thread::sleep_for(60ms);     // and now waits for the codec lock
    sub->stop();
    return std::vector<Packet>{};
  };
  auto r = rig.channel.subscribe([](SubscriptionItem) { return true; });
  ASSERT_TRUE(r.ok());
  sub.emplace(std::move(*r));
  morvek_test::must_finish_within(10s, "a stop inside an encode",
                                  [&] { EXPECT_TRUE(rig.channel.send(morvek_test::named("x")).ok()); });
  EXPECT_FALSE(sub->is_running());
}

}  // namespace
