#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
  // The creating thread's mask is its own.
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT));
}

// The mask the kernel reads for a thread: the signals it blocks, from the
// "SigBlk" line of its status (hexadecimal).
std::string blocked_mask(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

// A thread that starts threads never blocks a signal of its own, not even
// for a moment: the kernel may hand a thread that unblocks them a signal
// already on its way to the main thread, and a Python thread only flags it
// there, so the main thread's wait goes on.
TEST(Thread, StartingAThreadLeavesTheStartersMaskAlone) {
  // The process's first start also starts the thread that starts them all,
  // once, from the calling thread.
  ASSERT_TRUE(Thread::spawn("first", [] {}).ok());
  std::atomic<pid_t> starter_tid{0};
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::thread starter([&] {
    starter_tid = static_cast<pid_t>(syscall(SYS_gettid));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < until) {
      auto t = Thread::spawn("short", [] {});
      ASSERT_TRUE(t.ok());
      t->join();
      ++started;
    }
    done = true;
  });
  while (starter_tid == 0) std::this_thread::yield();
  const std::string idle = blocked_mask(starter_tid);
  ASSERT_EQ(idle, std::string(16, '0'));
  int looked = 0;
  std::string seen = idle;
  while (!done && seen == idle) {
    seen = blocked_mask(starter_tid);
    if (++looked == 5000) done = true;
  }
  done = true;
  starter.join();
  EXPECT_EQ(seen, idle) << "the starting thread blocked signals while it started one (look " << looked << ")";
  EXPECT_GT(started.load(), 0);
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

// A thread nobody joins runs detached from its start, with everything a
// spawned thread has: its name, signals blocked, exceptions kept inside.
TEST(Thread, SpawnDetachedStartsDetached) {
  struct Seen {
    std::string name;
    int detach_state = -1;
    bool blocked = false;
  };
  std::promise<Seen> seen;
  ASSERT_TRUE(thread::spawn_detached("morvek-tcp-accept", [&] {
                Seen s;
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                s.name = buf;
                pthread_attr_t attr;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                  pthread_attr_getdetachstate(&attr, &s.detach_state);
                  pthread_attr_destroy(&attr);
                }
                sigset_t set;
                pthread_sigmask(SIG_SETMASK, nullptr, &set);
                s.blocked = sigismember(&set, SIGINT) && sigismember(&set, SIGTERM);
                seen.set_value(s);
                throw std::runtime_error("ends the thread quietly");
              }).ok());
  Seen s = seen.get_future().get();
  EXPECT_EQ(s.name, "morvek-tcp-acce");
  EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
  EXPECT_TRUE(s.blocked);
}

// Short threads started and let go at once, many of them, whether their body
// has ended by then or not: neither side may touch the other's descriptor
// after it is gone (the sanitizer builds see such a use).
TEST(Thread, ManyShortThreadsLetGoOrDetachedWhileTheyEnd) {
  constexpr int kThreads = 2000;
  std::atomic<int> ran{0};
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2) {
      ASSERT_TRUE(thread::spawn_detached("short", [&] { ++ran; }).ok());
    } else {
      auto t = Thread::spawn("short", [&] { ++ran; });
      ASSERT_TRUE(t.ok());
      if (i % 4 == 0) std::this_thread::yield();  // sometimes the body is done by the detach
      t->detach();
    }
  }
  for (int i = 0; i < 5000 && ran.load() < kThreads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), kThreads);
}

// A thread let go while it runs detaches itself at its end; one let go after
// its body is done is joined, which waits for nothing the body held.
TEST(Thread, LettingGoBeforeOrAfterTheBodyEnds) {
  for (const bool body_done : {false, true}) {
    SCOPED_TRACE(body_done ? "after" : "before");
    std::promise<void> go;
    auto released = go.get_future().share();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto t = Thread::spawn("letgo", [released, held = std::move(held)] { released.wait(); });
    ASSERT_TRUE(t.ok());
    if (body_done) {
      go.set_value();
      while (!watch.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t->detach();
    } else {
      t->detach();
      go.set_value();
      while (!watch.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(t->joinable());
  }
}
