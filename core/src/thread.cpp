#include "thread.hpp"

#include <cxxabi.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace morvek_core::thread {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// The forced unwind carries no exception object: catching it by reference trips
// the null-reference check of UndefinedBehaviorSanitizer.
__attribute__((no_sanitize("null"))) void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter ends threads at exit by unwinding them: let it
  } catch (...) {
    // Nothing to report to: the thread's owner learns of failures through its own state.
  }
  return nullptr;
}

}  // namespace

std::string_view system_name(std::string_view name) noexcept { return name.substr(0, 15); }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) detach();
    handle_ = o.handle_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) detach();
}

Result<Thread> Thread::spawn(std::string_view name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::string(system_name(name)), std::move(body)});
  // The new thread inherits the signal mask: block everything around the
  // creation so asynchronous signals go to the interpreter's main thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  Thread t;
  int rc = pthread_create(&t.handle_, nullptr, run, start.get());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return Error::io(rc);
  start.release();  // owned by the thread now
  t.joinable_ = true;
  return t;
}

bool Thread::is_current() const noexcept { return joinable_ && pthread_equal(handle_, pthread_self()); }

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  if (pthread_equal(handle_, pthread_self())) {
    pthread_detach(handle_);  // joining oneself would deadlock
    return;
  }
  pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(handle_);
}

}  // namespace morvek_core::thread
