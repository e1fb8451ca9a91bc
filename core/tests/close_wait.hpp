// A receive without a timeout that a close from another thread must end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace morvek_test
