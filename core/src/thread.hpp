// Threads started by the core: named (Linux keeps the first 15 bytes), with
// asynchronous signals blocked so the interpreter's main thread gets them, and
// never swallowing the forced unwind with which the interpreter ends threads at
// exit. A thread asked to join itself detaches instead.
#pragma once

#include <pthread.h>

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
  Thread(Thread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Detaches a thread still joinable: destruction never blocks or terminates.
  ~Thread();

  // Starts `body` on a new thread. A creation failure is an Io error. An exception
  // escaping `body` ends the thread quietly, except the forced unwind, which goes on.
  static Result<Thread> spawn(std::string_view name, std::function<void()> body);

  bool joinable() const noexcept { return joinable_; }
  // Whether the calling thread is this thread.
  bool is_current() const noexcept;
  // Waits for the thread; from the thread itself it detaches instead.
  void join();
  void detach();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace morvek_core::thread
