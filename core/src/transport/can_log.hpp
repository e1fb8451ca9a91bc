// The transport behind a `file` URL whose format is a CAN log (candump, BLF or
// ASC): it either reads a recorded log and hands out its CAN and CAN FD frames,
// at full speed or replayed with the recorded gaps, or records every packet the
// channel sends as one record. Remote and error frames of a log are never
// handed out; the end of the log reads as the closed error without closing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "../light_mutex.hpp"
#include "blf.hpp"
#include "mod.hpp"

namespace morvek_core::transport::can_log {

enum class Format : std::uint8_t { Candump, Blf, Asc };

// A packet (whose CAN header has passed the frame check) as a BLF/ASC record on
// `channel`: received, neither remote nor error, the DLC code of its length,
// stamped with the current time when it has no timestamp.
blf::LogRecord to_blf(const Packet& packet, std::uint16_t channel);

class CanLog final : public Transport {
 public:
  // Opens `path` for reading, or creates (truncates) it for writing. `interface`
  // is the candump interface name written (default "can0"); `channel` the BLF/ASC
  // channel number (default 1).
  static Result<std::shared_ptr<CanLog>> open(std::string_view path, Format format, bool write, bool realtime,
                                              std::optional<std::string> interface,
                                              std::optional<std::uint16_t> channel);

  // Records one frame (writing logs only).
  Result<void> send(const Packet& packet) override;
  // The next frame of a read log, paced when replaying in real time; a writing
  // log waits and yields nothing.
  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override;
  Result<bool> recv_into(Packet& out, std::optional<Duration> timeout) override;
  // Marks the log closed; a written log idle at the time is finished at once
  // (writing its end may wait for a FIFO's reader). Never waits for a send in
  // progress: that send finishes the log after its record, unless finish()
  // is waiting to do it.
  void close() override;
  // Waits for the send in progress, if any, to write its record, then
  // finishes the log itself, so that a closed log is whole when its close
  // returns. Interrupted, it leaves the ending to that send.
  Status finish(const time::Interrupt& interrupt) override;
  bool writes_ending() const noexcept override { return writing_; }
  // Finishes a written log that was never closed.
  ~CanLog() override;

  struct State;
  explicit CanLog(std::unique_ptr<State> state);

 private:
  Result<bool> wait_writer(std::optional<Duration> timeout);
  // One record into a writing log, with the lock held.
  Result<void> record(const Packet& packet);
  void finish_writer();
  void leave_send();
  bool sends_in_progress() const { return (sends_.load() & ~kSendsClosed) != 0; }
  // Leaves the finishers (taking `lock` again if need be), writing the ending
  // when no send in progress is left to write it.
  void leave_finish(std::unique_lock<std::mutex>& lock);
  // A receive past the common case, with the lock held.
  [[gnu::noinline]] Result<bool> recv_locked(Packet& out, std::optional<Duration> timeout,
                                             std::optional<std::int64_t> called_at, std::unique_lock<sync::LightMutex>& lock);

  sync::LightMutex mode_lock_;  // the mode: held for a whole receive, pacing included; taken every frame
  std::unique_ptr<State> state_;
  std::uint16_t channel_;
  bool writing_ = false;  // the mode, fixed at opening
  std::atomic<bool> closed_{false};
  // A writing log: twice the sends in progress, plus kSendsClosed once closed.
  // Whoever brings it to exactly kSendsClosed (close, or the last send out)
  // finishes the log, unless a finish() waits for it: the send then wakes it.
  static constexpr std::uint32_t kSendsClosed = 1;
  std::atomic<std::uint32_t> sends_{0};
  std::mutex finish_mutex_;
  std::condition_variable sends_done_;
  unsigned finishers_ = 0;  // finish() calls waiting for the sends (finish_mutex_)
};

}  // namespace morvek_core::transport::can_log
