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
  // None for a thread started detached.
  std::shared_ptr<std::atomic<Thread::End>> end;
};

// Runs last as the thread ends, the forced unwind included, after the body and
// what it holds are gone: a thread whose owner let go of it detaches itself,
// which cannot race its own end; else an owner that lets go later joins it,
// and waits for nothing but its return.
struct Finish {
  std::shared_ptr<std::atomic<Thread::End>> end;
  ~Finish() {
    if (!end) return;
    Thread::End owned = Thread::End::Owned;
    if (!end->compare_exchange_strong(owned, Thread::End::Finished, std::memory_order_acq_rel)) {
      pthread_detach(pthread_self());
    }
  }
};

// The forced unwind carries no exception object: catching it by reference trips
// the null-reference check of UndefinedBehaviorSanitizer.
__attribute__((no_sanitize("null"))) void* run(void* arg) {
  Start* const raw = static_cast<Start*>(arg);
  const Finish finish{std::move(raw->end)};
  std::unique_ptr<Start> start(raw);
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

// Creates the thread running `start` (owned by the thread once created).
int create(pthread_t& handle, const pthread_attr_t* attr, std::unique_ptr<Start>& start) {
  // The new thread inherits the signal mask: block everything around the
  // creation so asynchronous signals go to the interpreter's main thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(&handle, attr, run, start.get());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc == 0) start.release();
  return rc;
}

}  // namespace

std::string_view system_name(std::string_view name) noexcept { return name.substr(0, 15); }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) detach();
    handle_ = o.handle_;
    joinable_ = o.joinable_;
    end_ = std::move(o.end_);
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) detach();
}

Result<Thread> Thread::spawn(std::string_view name, std::function<void()> body) {
  auto end = std::make_shared<std::atomic<End>>(End::Owned);
  auto start = std::make_unique<Start>(Start{std::string(system_name(name)), std::move(body), end});
  Thread t;
  if (int rc = create(t.handle_, nullptr, start); rc != 0) return Error::io(rc);
  t.joinable_ = true;
  t.end_ = std::move(end);
  return t;
}

Result<void> spawn_detached(std::string_view name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::string(system_name(name)), std::move(body), nullptr});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error::io(rc);
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  if (rc == 0) rc = create(handle, &attr, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error::io(rc);
  return {};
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
  if (pthread_equal(handle_, pthread_self())) {
    pthread_detach(handle_);  // running, so its end cannot race this
    return;
  }
  End owned = End::Owned;
  if (end_->compare_exchange_strong(owned, End::LetGo, std::memory_order_acq_rel)) return;  // it detaches itself
  // Its body is done and it is only returning: waiting for it is short, and
  // never for a lock the caller may hold.
  pthread_join(handle_, nullptr);
}

}  // namespace morvek_core::thread
