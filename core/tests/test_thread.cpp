#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <future>

#include "thread.hpp"

using namespace morvek_core;
using thread::Thread;

TEST(Thread, NameIsCutTo15Bytes) {
  EXPECT_EQ(thread::system_name("morvek-subscription"), "morvek-subscrip");
  EXPECT_EQ(thread::system_name("morvek-tcp-accept"), "morvek-tcp-acce");
  EXPECT_EQ(thread::system_name("short"), "short");
  std::promise<std::string> name;
  auto t = Thread::spawn("morvek-subscription", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_EQ(name.get_future().get(), "morvek-subscrip");
}

TEST(Thread, SignalsAreBlocked) {
  std::atomic<bool> blocked{false};
  auto t = Thread::spawn("sig", [&] {
    sigset_t set;
    pthread_sigmask(SIG_SETMASK, nullptr, &set);
    blocked = sigismember(&set, SIGINT) && sigismember(&set, SIGTERM);
  });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_TRUE(blocked);
  // The creating thread's mask is restored.
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT));
}

TEST(Thread, SelfJoinDetachesAndExceptionsStayInside) {
  std::promise<void> done;
  auto holder = std::make_shared<Thread>();
  std::promise<void> ready;
  auto started = ready.get_future().share();
  auto t = Thread::spawn("self", [holder, started, &done] {
    started.wait();
    EXPECT_TRUE(holder->is_current());
    holder->join();  // must not deadlock
    EXPECT_FALSE(holder->joinable());
    done.set_value();
    throw std::runtime_error("ends the thread quietly");
  });
  ASSERT_TRUE(t.ok());
  *holder = std::move(*t);
  ready.set_value();
  done.get_future().wait();
}

TEST(Thread, DestructorNeverBlocks) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    auto t = Thread::spawn("long", [&] {
      while (!release) std::this_thread::yield();
      finished = true;
    });
    ASSERT_TRUE(t.ok());
  }  // detached here
  release = true;
  for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished);
}
