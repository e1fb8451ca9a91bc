// Periodic senders: one message sent on a channel again and again at a period,
// for an optional duration, until stopped or the channel closes. Without a clock
// a thread ("morvek-periodic") sends in real time; on a clock a chain of clock
// callbacks sends in simulated time. Started by Channel::every (channel.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "message.hpp"
#include "result.hpp"
#include "thread.hpp"
#include "thread_slot.hpp"
#include "time.hpp"

namespace morvek_core::channel {

struct State {
  message::Message message;              // a copy of it is sent each time
  std::optional<std::string> last_error;  // text of the latest failed send; never cleared
  time::Duration period;                  // never zero
  std::uint64_t sent_count = 0;           // successful sends, the first included
  bool stopped = false;                   // never cleared
};

// Shared by the sender object and its thread or pending clock tick. The state
// mutex is never held while a send runs or while a send error becomes text
// (the text of a Python error needs the interpreter lock, and the binding reads
// this state while holding that lock); the thread's paced send takes it briefly
// to see whether it has been stopped.
struct Shared {
  std::mutex state_mutex;
  State state;
  std::condition_variable wake;       // set_period and stop notify the thread
  std::atomic<bool> finished{false};  // the real-time thread's loop has ended
};

class Periodic {
 public:
  Periodic(std::shared_ptr<Shared> shared, std::optional<thread::Thread> thread, bool on_clock);
  Periodic(Periodic&&) noexcept;
  Periodic& operator=(Periodic&&) noexcept;
  // Stops (see stop()).
  ~Periodic();

  // Marks the sender stopped, wakes its thread and waits for it to end (a send
  // in progress finishes first, except that a paced one ends before its next
  // packet); from the sender's own thread, or from inside a channel's send or
  // codec call (which its thread may be waiting for), it does not wait.
  // On a clock nothing waits: the scheduled tick sends nothing when it runs. The
  // binding releases the interpreter lock around it.
  void stop();
  // The message sent from the next send on.
  void update(message::Message message);
  // "the period must be positive" for zero; applies from the next due time
  // computed (real time: after the next send; clock: after the scheduled tick).
  Status set_period(time::Duration period);

  time::Duration period() const;
  std::uint64_t sent_count() const;
  std::optional<std::string> last_error() const;
  bool is_running() const;
  bool on_clock() const noexcept { return on_clock_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<sync::ThreadSlot> handle_;
  bool on_clock_ = false;
};

}  // namespace morvek_core::channel
