/*
 * Tests for Channel::every, which sends a message once at once and then returns a Periodic sender
 * that repeats it. A rig built with a start time drives ticks through a fake clock's advance(); a
 * plain rig runs the sender on its own thread in real time. The tests check start-up errors, which
 * send and schedule nothing, counting against an optional end time, and changes of period and
 * message while running. They also check that stop, drop and channel close end the sender,
 * including stops made mid-send and from inside a send.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel.hpp"
#include "fakes.hpp"

namespace {

using namespace std::chrono_literals;
using morvek_core::Error;
using morvek_core::Status;
using morvek_core::channel::Channel;
using morvek_core::channel::Periodic;
using morvek_core::clock::Clock;
using morvek_core::error::Kind;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::time::Duration;
using morvek_test::FakeCodec;
using morvek_test::FakeTransport;
using morvek_test::named;
using morvek_test::nameless;
using morvek_test::packet_of;
using Steady = std::chrono::steady_clock;

using Rig = morvek_test::ChannelRig;

// Unwraps the Result directly, since every value these tests pass is a valid duration.
Duration secs(double s) { return *Duration::from_secs_f64(s); }

// Collects each sent packet's timestamp, with -1 for a packet without one; on the fake clock this
// is the clock time of the send.
std::vector<double> sent_times(const FakeTransport& t) {
  std::vector<double> out;
  for (const Packet& p : t.sent()) out.push_back(p.timestamp.value_or(-1));
  return out;
}

// Polls every millisecond until pred holds. It returns false once the limit passes, so a stuck
// test fails instead of hanging.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeriodicStart, Errors) {
  struct Case {
    const char* what;
    std::optional<Duration> period;
    Message message;
    std::optional<Duration> cycle;  // the codec's
    bool close_first;
    const char* text;
  };
  const Case cases[] = {
      {"nameless without period", std::nullopt, nameless(packet_of({1})), Duration::from_secs(1), false,
       "a nameless message has no cycle time; give every() a period"},
      {"named without cycle time", std::nullopt, named("Eng\"ine"), std::nullopt, false,
       "message \"Eng\\\"ine\" has no cycle time in the codec's network description; give every() a period"},
      {"zero period", Duration::zero(), named("A"), std::nullopt, false, "the period must be positive"},
      {"zero cycle time", std::nullopt, named("A"), Duration::zero(), false, "the period must be positive"},
      {"closed channel", Duration::from_secs(1), named("A"), std::nullopt, true, "the channel is closed"},
  };
  for (bool on_clock : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (on_clock ? " on a clock" : ""));
      // A rig with a start time gets a fake clock at 0 s; the plain rig has no clock and uses real
      // time.
      Rig rig = on_clock ? Rig(0.0) : Rig();
      // The codec's cycle time is used only when every() is given no period.
      rig.codec->cycle = c.cycle;
      if (c.close_first) rig.channel.close();
      auto r = rig.channel.every(c.period, c.message, std::nullopt);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.text);
      EXPECT_EQ(rig.transport->sent_count(), 0u);
      // Only a clock rig can be checked for scheduled ticks.
      if (rig.clock) {
        EXPECT_EQ(rig.clock->pending(), 0u);
      }
    }
  }
}

TEST(PeriodicStart, FirstSendFailureStartsNothing) {
  Rig rig(0.0);
  // The first send happens inside every(), so its failure is what every() returns, and no tick
  // gets scheduled.
  rig.transport->fail_sends(Error::invalid("down"));
  auto r = rig.channel.every(Duration::from_secs(1), named("A"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "down");
  EXPECT_EQ(rig.clock->pending(), 0u);
}

TEST(PeriodicStart, AnInterruptedFirstSendStartsNothing) {
  Rig rig;
  rig.codec->is_paced = true;
  // Two packets an hour apart, so a paced first send waits between them.
  rig.codec->on_encode = [](const Message&) -> morvek_core::Result<std::vector<Packet>> {
    return std::vector<Packet>{packet_of({0}, 0.0), packet_of({1}, 3600.0)};
  };
  int asks = 0;
  morvek_test::must_finish_within(10s, "an interrupted first send", [&] {
    // The last argument is an interrupt asked during the paced wait. It answers false, then true
    // on its second call, which ends the first send with Interrupted.
    auto r = rig.channel.every(Duration::from_millis(10), named("scan"), std::nullopt, [&] { return ++asks == 2; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().io_kind(), morvek_core::error::IoKind::Interrupted);
  });
  EXPECT_EQ(asks, 2);
  std::this_thread::sleep_for(50ms);  // a sender started by mistake would have sent again by now
  // Only the first packet went out, and no sender thread followed.
  EXPECT_EQ(rig.transport->sent_count(), 1u);
}

TEST(PeriodicOnClock, CountsForDurations) {
  struct Case {
    double period;
    std::optional<double> duration;
    double advance;
    std::vector<double> times;  // clock time of each send
    bool running_after;
  };
  const Case cases[] = {
      {1, 2.5, 3, {0, 1, 2}, false},
      {1, 2.0, 5, {0, 1}, false},  // a send due exactly at the end does not happen
      {1, 0.0, 5, {0}, false},
      {0.5, std::nullopt, 2, {0, 0.5, 1, 1.5, 2}, true},
      {1, 10.0, 3.5, {0, 1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    SCOPED_TRACE(c.duration.value_or(-1));
    Rig rig(0.0);
    auto r = rig.channel.every(secs(c.period), named("A"),
                               c.duration ? std::optional<Duration>(secs(*c.duration)) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // A zero duration leaves only the send made inside every(), so the sender is already stopped.
    if (c.duration == 0.0) {
      EXPECT_FALSE(r->is_running());
    }
    ASSERT_TRUE(rig.clock->advance(c.advance).ok());
    EXPECT_EQ(sent_times(*rig.transport), c.times);
    EXPECT_EQ(r->sent_count(), c.times.size());
    EXPECT_EQ(r->is_running(), c.running_after);
    EXPECT_TRUE(r->on_clock());
  }
}

TEST(PeriodicOnClock, StopsAtTheTickThatWouldPassTheEnd) {
  Rig rig(0.0);
  auto r = rig.channel.every(secs(1), named("A"), secs(2.5));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(rig.clock->advance(1.5).ok());
  EXPECT_TRUE(r->is_running());
  // The next tick would be at 3 s, past the 2.5 s end, so none is scheduled and nothing stays
  // pending.
  ASSERT_TRUE(rig.clock->advance(0.5).ok());  // the tick at 2 s sends and schedules nothing more
  EXPECT_FALSE(r->is_running());
  EXPECT_EQ(r->sent_count(), 3u);
  EXPECT_EQ(rig.clock->pending(), 0u);
}

TEST(PeriodicOnClock, SetPeriodAppliesFromTheTickAfterTheNext) {
  Rig rig(0.0);
  auto r = rig.channel.every(secs(1), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(rig.clock->advance(0.5).ok());
  // The tick at 1 s is already scheduled with the old period; it then schedules 1 + 2 = 3 and 5.
  // The next tick, at 7 s, lies beyond the 6.5 s reached.
  ASSERT_TRUE(r->set_period(secs(2)).ok());
  EXPECT_EQ(r->period(), secs(2));
  ASSERT_TRUE(rig.clock->advance(6).ok());
  EXPECT_EQ(sent_times(*rig.transport), (std::vector<double>{0, 1, 3, 5}));
  auto zero = r->set_period(Duration::zero());
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().to_string(), "the period must be positive");
  // A rejected period leaves the current one in place.
  EXPECT_EQ(r->period(), secs(2));
}

TEST(PeriodicOnClock, FailedSendsAreKeptAsTextAndDoNotStop) {
  Rig rig(0.0);
  auto r = rig.channel.every(secs(1), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  rig.transport->fail_sends(Error::invalid_packet("no bus"));
  ASSERT_TRUE(rig.clock->advance(2).ok());
  // The ticks at 1 s and 2 s fail: only the send at 0 is counted, and the sender keeps running.
  EXPECT_EQ(r->sent_count(), 1u);
  EXPECT_EQ(r->last_error(), std::optional<std::string>("invalid packet: no bus"));
  EXPECT_TRUE(r->is_running());
  rig.transport->fail_sends(std::nullopt);
  ASSERT_TRUE(rig.clock->advance(2).ok());
  EXPECT_EQ(r->sent_count(), 3u);
  // Ticks at 3 s and 4 s succeed, bringing the count to 3, but last_error still holds the earlier
  // failure's text.
  EXPECT_EQ(r->last_error(), std::optional<std::string>("invalid packet: no bus"));
}

TEST(PeriodicOnClock, UpdateStopAndClose) {
  Rig rig(0.0);
  auto r = rig.channel.every(secs(1), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  r->update(named("BB"));
  ASSERT_TRUE(rig.clock->advance(1).ok());
  auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The fake codec's packet data follows the message name, so the tick after update() carries
  // "BB".
  EXPECT_EQ(sent[1].data, (std::vector<std::uint8_t>{'B', 'B'}));

  r->stop();
  EXPECT_FALSE(r->is_running());
  // stop() does not remove the scheduled tick; when it runs, it sends nothing and schedules
  // nothing more.
  EXPECT_EQ(rig.clock->pending(), 1u);  // the scheduled tick stays until it runs
  ASSERT_TRUE(rig.clock->advance(5).ok());
  EXPECT_EQ(rig.clock->pending(), 0u);
  EXPECT_EQ(rig.transport->sent_count(), 2u);

  auto r2 = rig.channel.every(secs(1), named("A"), std::nullopt);
  ASSERT_TRUE(r2.ok());
  rig.channel.close();
  EXPECT_TRUE(r2->is_running());  // noticed at the next tick
  ASSERT_TRUE(rig.clock->advance(1).ok());
  EXPECT_FALSE(r2->is_running());
  EXPECT_EQ(rig.clock->pending(), 0u);
}

TEST(PeriodicOnClock, PeriodFromTheCodecsCycleTime) {
  Rig rig(0.0);
  rig.codec->cycle = Duration::from_millis(250);
  auto r = rig.channel.every(std::nullopt, named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->period(), Duration::from_millis(250));
  ASSERT_TRUE(rig.clock->advance(1).ok());
  // A 250 ms cycle over 1 s gives sends at 0, 250, 500, 750 and 1000 ms.
  EXPECT_EQ(r->sent_count(), 5u);
}

TEST(PeriodicOnClock, DroppingTheSenderStopsIt) {
  Rig rig(0.0);
  {
    auto r = rig.channel.every(secs(1), named("A"), std::nullopt);
    ASSERT_TRUE(r.ok());
  }
  ASSERT_TRUE(rig.clock->advance(3).ok());
  // Destroying the Periodic stops it, leaving only the send made by every().
  EXPECT_EQ(rig.transport->sent_count(), 1u);
}

TEST(PeriodicRealTime, SendsAtThePeriodAndStopsAtTheEnd) {
  Rig rig;
  const auto t0 = Steady::now();
  auto r = rig.channel.every(Duration::from_millis(50), named("A"), Duration::from_millis(275));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->on_clock());
  ASSERT_TRUE(eventually([&] { return !r->is_running(); }));
  // 0, 50, ..., 250 ms: six sends when the thread keeps pace; allow for a slow machine.
  const auto n = r->sent_count();
  EXPECT_LE(n, 6u);
  EXPECT_GE(n, 3u);
  EXPECT_EQ(rig.transport->sent_count(), n);
  auto at = rig.transport->sent_at();
  for (std::size_t i = 1; i < at.size(); ++i) {
    // Send i is due at i * 50 ms after the start; 5 ms of slack allows for timer granularity.
    EXPECT_GE(at[i] - t0, 50ms * i - 5ms) << i;  // never early
  }
  EXPECT_GE(Steady::now() - t0, 275ms);
}

TEST(PeriodicRealTime, CatchesUpAtOnceAfterFallingBehind) {
  Rig rig;
  auto r = rig.channel.every(Duration::from_millis(100), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  // From now on each send takes 350 ms: after it the schedule is more than a
  // period behind, so the next send starts at once.
  rig.transport->set_send_delay(Duration::from_millis(350));
  ASSERT_TRUE(eventually([&] { return rig.transport->sent_count() >= 4; }, 10000ms));
  r->stop();
  auto at = rig.transport->sent_at();
  // Gaps start from index 2 because the first gap may come before the slow sends begin.
  for (std::size_t i = 2; i < at.size(); ++i) {
    const double gap = std::chrono::duration<double>(at[i] - at[i - 1]).count();
    EXPECT_GE(gap, 0.34) << i;
    EXPECT_LT(gap, 0.6) << i;  // the send itself, no extra wait
  }
}

TEST(PeriodicRealTime, StopJoinsAndWakesALongWait) {
  Rig rig;
  auto r = rig.channel.every(Duration::from_secs(3600), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_running());
  const auto t0 = Steady::now();
  r->stop();
  // stop() wakes the hour-long wait and joins the thread within a second; calling it a second time
  // does no harm.
  EXPECT_LT(Steady::now() - t0, 1s);
  EXPECT_FALSE(r->is_running());
  r->stop();
  EXPECT_EQ(r->sent_count(), 1u);
}

// A paced codec whose first encoding is one packet and whose later ones are
// two packets `gap` seconds apart: every()'s own first send is quick, the
// sender's later sends wait between their packets.
void paced_after_the_first(FakeCodec& codec, double gap) {
  codec.is_paced = true;
  // calls counts encodes inside the lambda, so only the very first encoding, the one every()
  // makes, is a single packet.
  codec.on_encode = [gap, calls = 0](const Message&) mutable -> morvek_core::Result<std::vector<Packet>> {
    if (calls++ == 0) return std::vector<Packet>{packet_of({0}, 0.0)};
    return std::vector<Packet>{packet_of({1}, 0.0), packet_of({2}, gap)};
  };
}

// Stopping or dropping a sender while its paced send waits an hour for its
// second packet ends that send before the packet; the cut send is neither
// counted nor an error.
TEST(PeriodicRealTime, StopEndsAPacedSendBetweenPackets) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "stopped");
    Rig rig;
    paced_after_the_first(*rig.codec, 3600.0);
    auto r = rig.channel.every(Duration::from_millis(10), named("scan"), std::nullopt);
    ASSERT_TRUE(r.ok());
    // Held in an optional so that reset() can destroy the sender in the drop case.
    std::optional<Periodic> sender(std::move(*r));
    // Two packets: the one sent by every(), plus the first packet of the sender's own send, which
    // now waits an hour for its second.
    ASSERT_TRUE(eventually([&] { return rig.transport->sent_count() == 2; }));  // now waiting for the third
    morvek_test::must_finish_within(10s, "a stop during a paced send", [&] {
      if (drop) {
        sender.reset();
      } else {
        sender->stop();
      }
    });
    EXPECT_EQ(rig.transport->sent_count(), 2u);
    if (sender) {
      EXPECT_FALSE(sender->is_running());
      // Only the send made by every() is counted; the cut send adds neither a count nor an error.
      EXPECT_EQ(sender->sent_count(), 1u);
      EXPECT_EQ(sender->last_error(), std::nullopt);
    }
  }
}

TEST(PeriodicRealTime, CloseEndsTheSenderAtItsNextWakeUp) {
  Rig rig;
  auto r = rig.channel.every(Duration::from_millis(20), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(eventually([&] { return rig.transport->sent_count() >= 2; }));
  rig.channel.close();
  ASSERT_TRUE(eventually([&] { return !r->is_running(); }));
  const auto n = rig.transport->sent_count();
  std::this_thread::sleep_for(60ms);
  // After close, no further sends arrive within 60 ms.
  EXPECT_EQ(rig.transport->sent_count(), n);
}

TEST(PeriodicRealTime, SetPeriodAndUpdateWhileRunning) {
  Rig rig;
  auto r = rig.channel.every(Duration::from_secs(3600), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  // The new period applies after the next send; that send is still an hour away.
  ASSERT_TRUE(r->set_period(Duration::from_millis(10)).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r->sent_count(), 1u);
  r->stop();

  auto fast = rig.channel.every(Duration::from_millis(10), named("A"), std::nullopt);
  ASSERT_TRUE(fast.ok());
  fast->update(named("Z"));
  // Waits until the newest packet carries the updated message's data.
  ASSERT_TRUE(eventually([&] {
    auto s = rig.transport->sent();
    return !s.empty() && s.back().data == std::vector<std::uint8_t>{'Z'};
  }));
}

TEST(PeriodicRealTime, FailedSendsKeepTheSenderGoing) {
  Rig rig;
  auto r = rig.channel.every(Duration::from_millis(10), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  rig.transport->fail_sends(Error::invalid("gone"));
  ASSERT_TRUE(eventually([&] { return r->last_error().has_value(); }));
  EXPECT_EQ(r->last_error(), std::optional<std::string>("gone"));
  EXPECT_TRUE(r->is_running());
  const auto n = r->sent_count();
  rig.transport->fail_sends(std::nullopt);
  ASSERT_TRUE(eventually([&] { return r->sent_count() > n + 2; }));
  EXPECT_EQ(r->last_error(), std::optional<std::string>("gone"));
}

TEST(PeriodicRealTime, StopFromTheSendersOwnThreadDoesNotWait) {
  Rig rig;
  std::optional<Periodic> sender;
  std::mutex mutex;
  std::atomic<bool> stopped_inside{false};
  rig.transport->on_send = [&](const Packet&) -> Status {
    // The hook acts only once it can take the mutex and the sender is set, that is, after setup
    // releases the mutex. So the stop runs inside a later send on the sender's own thread.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock() && sender && !stopped_inside) {
      sender->stop();  // on the sender's own thread
      stopped_inside = true;
    }
    return {};
  };
  {
    std::lock_guard lock(mutex);
    auto r = rig.channel.every(Duration::from_millis(10), named("A"), std::nullopt);
    ASSERT_TRUE(r.ok());
    sender.emplace(std::move(*r));
  }
  ASSERT_TRUE(eventually([&] { return stopped_inside.load(); }));
  // Holding the mutex keeps the hook from acting again while the result is checked.
  std::lock_guard lock(mutex);
  ASSERT_TRUE(eventually([&] { return !sender->is_running(); }));
}

// A transport that, inside a send made by another thread, stops the sender
// whose thread is meanwhile waiting for that send's lock: the stop must not
// wait for the sender's thread.
TEST(PeriodicRealTime, StopFromInsideAnotherSendDoesNotDeadlock) {
  Rig rig;
  // Shared with the transport hook, which the detached thread may still run.
  struct Control {
    std::atomic<bool> armed{false};
    std::optional<Periodic> sender;
  };
  auto ctl = std::make_shared<Control>();
  rig.transport->on_send = [ctl](const Packet& p) -> Status {
    // Acts only on the channel.send of "main" once armed, leaving the sender's own sends alone.
    if (p.data != std::vector<std::uint8_t>{'m', 'a', 'i', 'n'} || !ctl->armed) return {};
    std::this_thread::sleep_for(60ms);  // the sender's thread now waits for the send lock
    ctl->sender->stop();
    return {};
  };
  auto r = rig.channel.every(Duration::from_millis(5), named("A"), std::nullopt);
  ASSERT_TRUE(r.ok());
  ctl->sender.emplace(std::move(*r));
  ctl->armed = true;
  morvek_test::must_finish_within(10s, "a stop inside a send",
                                  [&] { EXPECT_TRUE(rig.channel.send(named("main")).ok()); });
  EXPECT_FALSE(ctl->sender->is_running());
  // The detached thread ends by itself after at most the send it was waiting for.
  const auto n = rig.transport->sent_count();
  std::this_thread::sleep_for(50ms);
  // The sender's thread may still finish the one send it was waiting for, but nothing after it.
  EXPECT_LE(rig.transport->sent_count(), n + 1);
}

}  // namespace
