// The `file` transport: a raw byte file, or a CAN log (candump, BLF, ASC) chosen
// by the option `format` or else by the file name's extension (.blf, .asc).
//
// URL: file://PATH?format=raw|candump|log|blf|asc&write&append&follow
//                 &realtime&interface=NAME&channel=N
// A raw file is read in chunks of up to 64 KiB (following a growing file with
// `follow`) or recorded by writing each packet's data bytes (`write` truncates,
// `append` keeps what the file held).
#pragma once

#include <atomic>
#include <mutex>

#include "../posix.hpp"
#include "can_log.hpp"
#include "mod.hpp"

namespace morvek_core::transport::file {

enum class FileMode : std::uint8_t {
  Read,    // read the file to its end once
  Follow,  // read, and at the end wait for more
  Write,   // record packets into the file
};

// The registry's factory for `file`: a FileTransport or a CanLog.
Result<TransportPtr> open(Endpoint endpoint);

// The log format a file name's extension chooses (.blf, .asc in any letter
// case); none for a raw file.
std::optional<can_log::Format> format_by_extension(std::string_view path);

class FileTransport final : public Transport {
 public:
  // `waitable`: the descriptor can be polled for new data (a FIFO, a device or a
  // socket, not a regular file); it was opened non-blocking.
  FileTransport(posix::Fd file, FileMode mode, bool waitable)
      : file_(std::move(file)), mode_(mode), waitable_(waitable) {}

  // Writes all data bytes of the packet (timestamp, source and header are not kept).
  Result<void> send(const Packet& packet) override;
  // One read of up to 64 KiB as a packet; the end of the file is the closed
  // error in mode Read, a wait in mode Follow.
  Result<std::optional<Packet>> recv(std::optional<Duration> timeout) override;
  // Marks the transport closed without waiting: a write blocked on a full pipe
  // (whose reader may be waiting for the caller) still lands whole, and no
  // send starts after it.
  void close() override;

  FileMode mode() const noexcept { return mode_; }

 private:
  // Waits one slice for more data; false once the deadline has passed.
  bool wait(const time::Deadline& deadline);

  std::mutex lock_;  // every read and write of the file
  posix::Fd file_;
  FileMode mode_;
  bool waitable_;
  std::atomic<bool> closed_{false};
};

}  // namespace morvek_core::transport::file
