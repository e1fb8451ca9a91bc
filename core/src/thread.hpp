// Threads started by the core: named (Linux keeps the first 15 bytes), with
// asynchronous signals blocked so the interpreter's main thread gets them, and
// never swallowing the forced unwind with which the interpreter ends threads at
// exit. A thread asked to join itself detaches instead. One thread of the
// core's ("morvek-starter", started with the first) creates them all, so that
// starting one never changes the calling thread's signal mask; the caller
// waits for it.
//
// A thread that nobody will join is started detached (spawn_detached): a
// detach from another thread can race the thread's own end, which releases
// the descriptor the detach is still reading. A Thread handle that is
// detached all the same (its owner cannot wait for it) leaves the detach to
// the thread itself, or joins a thread that has already finished its body.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "result.hpp"

namespace morvek_core::thread {

// The name as the system keeps it: at most 15 bytes, cut on a byte boundary.
std::string_view system_name(std::string_view name) noexcept;

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_), end_(std::move(o.end_)) {
    o.joinable_ = false;
  }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Detaches a thread still joinable: destruction never waits for its body
  // and never terminates.
  ~Thread();

  // Starts `body` on a new thread. A creation failure is an Io error. An exception
  // escaping `body` ends the thread quietly, except the forced unwind, which goes on.
  static Result<Thread> spawn(std::string_view name, std::function<void()> body);

  // Who ends a joinable thread's life: its owner by a join, or the thread
  // itself once its owner has let go of it.
  enum class End : std::uint8_t { Owned, LetGo, Finished };

  bool joinable() const noexcept { return joinable_; }
  // Whether the calling thread is this thread.
  bool is_current() const noexcept;
  // Waits for the thread; from the thread itself it detaches instead.
  void join();
  // Lets the thread go; one whose body is done is joined instead (it is only
  // returning).
  void detach();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
  std::shared_ptr<std::atomic<End>> end_;  // shared with the thread
};

// The same as Thread::spawn for a thread that nobody joins: it is created
// detached, so no later call touches its descriptor.
Result<void> spawn_detached(std::string_view name, std::function<void()> body);

}  // namespace morvek_core::thread
