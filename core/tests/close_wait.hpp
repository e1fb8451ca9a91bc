// A receive without a timeout that a close from another thread must end, and a
// send blocked on a full FIFO that such a close must either not wait for or
// wait for (a log, which writes its ending after the send's record).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "posix.hpp"
#include "message.hpp"
#include "result.hpp"
#include "transport/mod.hpp"

namespace morvek_test {

// Closes `t` after `delay` from another thread while this one waits in a
// receive without a timeout; the receive must end with the closed error within
// `limit` of the close.
inline void expect_close_ends_receive(morvek_core::transport::Transport& t, std::chrono::milliseconds delay,
                                      std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point closed_at;
  std::thread closer([&] {
    std::this_thread::sleep_for(delay);
    closed_at = Clock::now();
    t.close();
  });
  auto r = t.recv(std::nullopt);
  const auto ended = Clock::now();
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), morvek_core::error::Kind::Closed);
  EXPECT_LT(ended - closed_at, limit);
}

// The descriptors this process holds.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What the sends into a FIFO left once `expect_close_with_blocked_send` had
// drained it: the bytes read, the sends that succeeded and the first failure.
struct BlockedSend {
  std::string drained;
  std::size_t landed = 0;
  std::optional<morvek_core::Error> failure;
};

// What a close does about a send blocked in a full FIFO.
enum class BlockedClose {
  Returns,  // returns while the send is still blocked
  Waits,    // returns only once the send has ended, the file finished (its descriptor closed)
};

using SendFn = std::function<morvek_core::Status(const morvek_core::message::Packet&)>;

// Sends `packet(i)` for i = 0, 1, ... with `send` (a transport's or a channel's)
// until a send blocks on the FIFO that `reader` (non-blocking) reads and nobody
// drains, then runs `close` on another thread, which must do as `expected`
// says within `limit`. Then drains the FIFO, which lets the blocked send end,
// until the sends and the close are over; the sends end with the closed error.
inline BlockedSend expect_close_with_blocked_send(const SendFn& send, morvek_core::posix::Fd& reader,
                                                  const std::function<morvek_core::message::Packet(std::size_t)>& packet,
                                                  const std::function<void()>& close, BlockedClose expected,
                                                  std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  BlockedSend out;
  std::atomic<std::size_t> landed{0};
  std::atomic<bool> in_send{false};
  std::atomic<bool> sends_over{false};
  std::thread sender([&] {
    // A write that meets a reader gone early fails instead of signalling.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (std::size_t i = 0;; ++i) {
      const morvek_core::message::Packet p = packet(i);
      in_send.store(true);
      auto r = send(p);
      in_send.store(false);
      if (!r.ok()) {
        out.failure = std::move(r).error();
        break;
      }
      landed.fetch_add(1);
    }
    sends_over.store(true);
  });
  // Nobody reads: the sends stall once the FIFO (and any buffer) is full, with
  // one of them waiting in it.
  std::size_t seen = landed.load();
  auto still_since = Clock::now();
  const auto give_up = still_since + 10s;
  while (Clock::now() - still_since < 200ms && Clock::now() < give_up && !sends_over.load()) {
    std::this_thread::sleep_for(5ms);
    if (std::size_t now = landed.load(); now != seen || !in_send.load()) {
      seen = now;
      still_since = Clock::now();
    }
  }
  EXPECT_FALSE(sends_over.load()) << "the sends ended before the close";
  EXPECT_TRUE(in_send.load()) << "no send waits in the full FIFO";

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    close();
    closed.store(true);
  });
  const auto close_limit = Clock::now() + limit;
  while (!closed.load() && Clock::now() < close_limit) std::this_thread::sleep_for(2ms);
  if (expected == BlockedClose::Returns) {
    EXPECT_TRUE(closed.load()) << "the close waited for the send blocked on the full FIFO";
  } else {
    EXPECT_FALSE(closed.load()) << "the close returned while a send was still blocked on the full FIFO";
  }
  EXPECT_FALSE(sends_over.load()) << "the blocked send ended before anything was read";
  EXPECT_EQ(landed.load(), seen);

  char buf[65536];
  const auto drain_limit = Clock::now() + 10s;
  for (;;) {
    // Checked before the reads: once both are over, everything is in the FIFO.
    const bool over = sends_over.load() && closed.load();
    // A close that waits has finished the file when it returns: what it wrote
    // is in the FIFO, and so is its end.
    const bool finished = expected == BlockedClose::Waits && closed.load();
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) out.drained.append(buf, static_cast<std::size_t>(n));
    if (n == 0) break;
    if (finished) {
      ADD_FAILURE() << "the close returned before the file was finished";
      break;
    }
    if (over) break;
    if (errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "reading the FIFO: " << std::strerror(errno);
      break;
    }
    if (Clock::now() > drain_limit) {
      ADD_FAILURE() << "the blocked send never ended";
      reader.reset();  // the blocked write fails, so the joins below return
      break;
    }
    pollfd p{reader.get(), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  closer.join();
  sender.join();
  out.landed = landed.load();
  EXPECT_TRUE(out.failure && out.failure->kind() == morvek_core::error::Kind::Closed)
      << (out.failure ? out.failure->to_string() : "no send failed");
  return out;
}

}  // namespace morvek_test
