#include "thread.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

// The core's threads are created by a thread of its own, whose every signal
// stays blocked for good, and which they inherit that mask from. glibc's
// pthread_create blocks every signal on the creating thread around the clone
// and then restores its mask, and a thread that unblocks a signal may be
// handed one already on its way to the main thread: a Python thread only
// flags it for the main thread, whose wait then goes on. So a caller only
// waits for the starter, and its mask never changes.
class Starter {
 public:
  // The starter of this process: a forked child makes its own, since the
  // parent's thread does not exist there (and its lock may be held).
  static Starter& get() {
    static std::atomic<Starter*> current{nullptr};
    Starter* s = current.load(std::memory_order_acquire);
    const pid_t me = getpid();
    while (s == nullptr || s->pid_ != me) {
      // Never destroyed: its thread waits on it for good.
      auto fresh = std::make_unique<Starter>(me);
      if (current.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    }
    return *s;
  }

  explicit Starter(pid_t pid) : pid_(pid) {}

  // Creates the thread running `start` (owned by the thread once created).
  int create(pthread_t& handle, bool detached, Start* start) {
    Request request{&handle, detached, start};
    std::unique_lock lock(mutex_);
    if (!running_) {
      // The one thread created here: its own mask is set through its
      // attributes, and the creating thread's changes only this once.
      if (int rc = spawn_self(); rc != 0) return rc;
      running_ = true;
    }
    requests_.push_back(&request);
    wake_.notify_all();
    wake_.wait(lock, [&] { return request.done; });
    return request.rc;
  }

 private:
  struct Request {
    pthread_t* handle;
    bool detached;
    Start* start;
    int rc = 0;
    bool done = false;
  };

  int spawn_self() {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    sigset_t all;
    sigfillset(&all);
    int rc = pthread_attr_setsigmask_np(&attr, &all);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t self;
    if (rc == 0) rc = pthread_create(&self, &attr, serve, this);
    pthread_attr_destroy(&attr);
    return rc;
  }

  static void* serve(void* arg) {
    Starter& s = *static_cast<Starter*>(arg);
    pthread_setname_np(pthread_self(), "morvek-starter");
    pthread_attr_t joinable, detached;
    pthread_attr_init(&joinable);
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    std::unique_lock lock(s.mutex_);
    for (;;) {
      s.wake_.wait(lock, [&] { return !s.requests_.empty(); });
      for (Request* r : s.requests_) {
        r->rc = pthread_create(r->handle, r->detached ? &detached : &joinable, run, r->start);
        r->done = true;
      }
      s.requests_.clear();
      s.wake_.notify_all();
    }
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a request came, or one is done
  std::vector<Request*> requests_;
  bool running_ = false;
};

int create(pthread_t& handle, bool detached, std::unique_ptr<Start>& start) {
  const int rc = Starter::get().create(handle, detached, start.get());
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
  if (int rc = create(t.handle_, false, start); rc != 0) return Error::io(rc);
  t.joinable_ = true;
  t.end_ = std::move(end);
  return t;
}

Result<void> spawn_detached(std::string_view name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::string(system_name(name)), std::move(body), nullptr});
  pthread_t handle;
  if (int rc = create(handle, true, start); rc != 0) return Error::io(rc);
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
