// Scripted fakes for channel-level tests: a transport whose receives follow a
// script and whose sends are recorded, and a codec whose behaviour each test
// sets. Either may run a hook inside its calls, e.g. to call back into the
// channel the way a Python plugin can.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "clock.hpp"
#include "codec/mod.hpp"
#include "message.hpp"
#include "result.hpp"
#include "time.hpp"
#include "transport/mod.hpp"

namespace morvek_test {

using morvek_core::Error;
using morvek_core::Result;
using morvek_core::Status;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::time::Duration;

inline Packet packet_of(std::vector<std::uint8_t> data, std::optional<double> timestamp = std::nullopt) {
  Packet p;
  p.data = std::move(data);
  p.timestamp = timestamp;
  return p;
}

// Runs `body` on a thread of its own and waits at most `limit`. A body that is
// still running then is a deadlock: the test binary ends at once with a message,
// since no thread can be freed from one.
inline void must_finish_within(std::chrono::milliseconds limit, const char* what, std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not finish\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

// A CAN frame of `len` bytes.
inline Packet can_packet(std::uint32_t id, std::size_t len, bool extended = false, bool fd = false,
                         bool brs = false) {
  Packet p;
  p.data.assign(len, 0xAA);
  p.can = morvek_core::message::CanHeader{id, extended, fd, brs};
  return p;
}

inline Message named(std::string name) {
  Message m;
  m.name = std::move(name);
  return m;
}

inline Message nameless(Packet p) {
  Message m;
  m.packet = std::move(p);
  return m;
}

class FakeTransport final : public morvek_core::transport::Transport {
 public:
  using RecvResult = Result<std::optional<Packet>>;

  // --- scripting ---
  // Receives return these in order; with the script empty a receive waits for
  // more script, the close or its timeout.
  void feed(Packet p) { push(RecvResult(std::optional<Packet>(std::move(p)))); }
  void feed_error(Error e) { push(RecvResult(std::move(e))); }
  void feed_nothing() { push(RecvResult(std::optional<Packet>())); }
  // When set, every receive with an empty script fails with this error.
  void fail_receives(std::optional<Error> e) {
    std::lock_guard lock(mutex_);
    recv_error_ = std::move(e);
  }
  // When set, sends fail with this error (and are not recorded).
  void fail_sends(std::optional<Error> e) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(e);
  }
  // Runs inside send, before recording, with no lock of the fake held.
  std::function<Status(const Packet&)> on_send;
  // Runs inside recv before the script is looked at.
  std::function<void()> on_recv;
  // Runs inside close first, as a plugin's close would.
  std::function<void()> on_close;
  // Time each send takes from now on.
  void set_send_delay(Duration d) {
    std::lock_guard lock(mutex_);
    send_delay_ = d;
  }

  // --- observations ---
  std::vector<Packet> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::chrono::steady_clock::time_point> sent_at() const {
    std::lock_guard lock(mutex_);
    return sent_at_;
  }
  std::size_t sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  int close_count() const {
    std::lock_guard lock(mutex_);
    return close_count_;
  }
  std::size_t recv_calls() const {
    std::lock_guard lock(mutex_);
    return recv_calls_;
  }
  std::vector<std::chrono::steady_clock::time_point> recv_error_times() const {
    std::lock_guard lock(mutex_);
    return recv_error_times_;
  }

  // --- the transport ---
  Status send(const Packet& packet) override {
    Duration delay;
    {
      std::lock_guard lock(mutex_);
      delay = send_delay_;
    }
    if (!delay.is_zero()) morvek_core::time::sleep_for(delay);
    if (on_send) MORVEK_TRY(on_send(packet));
    std::lock_guard lock(mutex_);
    if (send_error_) return *send_error_;
    sent_.push_back(packet);
    sent_at_.push_back(std::chrono::steady_clock::now());
    return {};
  }

  RecvResult recv(std::optional<Duration> timeout) override {
    if (on_recv) on_recv();
    const auto deadline = morvek_core::time::Deadline::after(timeout);
    std::unique_lock lock(mutex_);
    ++recv_calls_;
    for (;;) {
      if (!script_.empty()) {
        RecvResult r = std::move(script_.front());
        script_.pop_front();
        return r;
      }
      if (closed_) return Error::closed();
      if (recv_error_) {
        recv_error_times_.push_back(std::chrono::steady_clock::now());
        return *recv_error_;
      }
      if (deadline.is_never()) {
        changed_.wait(lock);
      } else {
        if (deadline.passed()) return std::optional<Packet>();
        changed_.wait_until(lock, *deadline.time_point());
      }
    }
  }

  void close() override {
    if (on_close) on_close();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ++close_count_;
    }
    changed_.notify_all();
  }

 private:
  void push(RecvResult r) {
    {
      std::lock_guard lock(mutex_);
      script_.push_back(std::move(r));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RecvResult> script_;
  std::optional<Error> recv_error_;
  std::optional<Error> send_error_;
  Duration send_delay_;
  std::vector<Packet> sent_;
  std::vector<std::chrono::steady_clock::time_point> sent_at_;
  std::vector<std::chrono::steady_clock::time_point> recv_error_times_;
  std::size_t recv_calls_ = 0;
  int close_count_ = 0;
  bool closed_ = false;
};

// Defaults: encode makes one packet whose data are the message name's bytes
// (keeping the message's packet timestamp); decode gives one nameless message
// carrying the packet. Hooks replace either. Ends of sources are recorded.
class FakeCodec final : public morvek_core::codec::Codec {
 public:
  std::function<Result<std::vector<Packet>>(const Message&)> on_encode;
  std::function<Result<std::vector<Message>>(Packet)> on_decode;
  bool is_paced = false;
  std::optional<Duration> cycle;

  // What encode was given, in order (read after the calls have returned).
  std::vector<Message> encoded;
  // The sources whose end the channel reported, in order.
  std::vector<std::optional<std::uint64_t>> ended;

  Status encode(const Message& msg, std::vector<Packet>& out) override {
    encoded.push_back(msg);
    if (on_encode) {
      MORVEK_ASSIGN(out, on_encode(msg));
      return {};
    }
    Packet& p = out.emplace_back();
    p.data.assign(msg.name->begin(), msg.name->end());
    if (msg.packet) p.timestamp = msg.packet->timestamp;
    return {};
  }
  Status decode(Packet&& packet, std::vector<Message>& out) override {
    if (on_decode) {
      MORVEK_ASSIGN(out, on_decode(std::move(packet)));
      return {};
    }
    out.push_back(nameless(std::move(packet)));
    return {};
  }
  bool paced() const override { return is_paced; }
  std::optional<Duration> cycle_time(const Message&) const override { return cycle; }
  void end_source(const std::optional<std::uint64_t>& source) override { ended.push_back(source); }
};

// The mark a stream transport queues after the last packet of `source`.
inline Packet end_of(std::uint64_t source) {
  Packet p;
  p.source = source;
  p.ends_source = true;
  return p;
}

// A channel over a fake transport and a fake codec, optionally on a clock
// started at the given time. Closing it at the end lets pending clock tasks go
// of it.
struct ChannelRig {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  FakeCodec* codec = nullptr;
  std::optional<morvek_core::clock::Clock> clock;
  morvek_core::channel::Channel channel;

  explicit ChannelRig(std::optional<double> clock_start = std::nullopt)
      : clock(clock_start ? std::optional<morvek_core::clock::Clock>(*morvek_core::clock::Clock::create(*clock_start))
                          : std::nullopt),
        channel(make()) {}
  ~ChannelRig() { channel.close(); }
  ChannelRig(const ChannelRig&) = delete;
  ChannelRig& operator=(const ChannelRig&) = delete;

 private:
  morvek_core::channel::Channel make() {
    auto c = std::make_unique<FakeCodec>();
    codec = c.get();
    return morvek_core::channel::Channel::assemble(transport, std::move(c), clock);
  }
};

// Where on a subscription's thread run_on_subscription_thread runs its body.
enum class OnSubscription {
  Callback,  // in the subscription's callback
  Receive,   // inside the receive its loop makes (as a Python transport's recv)
};

// Runs `body` once on a subscription's thread and returns when it has.
inline void run_on_subscription_thread(OnSubscription where, const std::function<void()>& body) {
  ChannelRig rig;
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  std::atomic<bool> started{false};
  auto once = [&] {
    if (started.exchange(true)) return;
    body();
    ran.set_value();
  };
  if (where == OnSubscription::Receive) rig.transport->on_recv = once;
  auto sub = rig.channel.subscribe([&](const Result<Message>&) {
    if (where == OnSubscription::Callback) once();
    return false;
  });
  ASSERT_TRUE(sub.ok());
  rig.transport->feed(packet_of({1}));
  done.wait();
}

}  // namespace morvek_test
