// Buffered reading and writing of CAN log files. The log formats read lines or
// exact byte counts through an 8 KiB buffer and write through one, over a file
// descriptor they own; the readers never allocate by a size taken from the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "../posix.hpp"
#include "../result.hpp"
#include "../time.hpp"

namespace morvek_core::transport::log_io {

inline constexpr std::size_t kBufferSize = 8192;

// "{path}: {system text}", keeping the category of the system error.
Error open_error(std::string_view path, int errnum);

// Opens (mode 0666 when creating) without waiting for the other end of a FIFO
// or a device's carrier, then makes reads and writes blocking again. A FIFO
// opened for writing without a reader fails at once.
Result<posix::Fd> open_without_waiting(const std::string& path, int flags);

// How long a read from a FIFO or device may wait for data, and the flag that
// ends the wait. A wait that runs out fails with an Io error of the WouldBlock
// kind; one ended by the flag with the closed error. A source that never runs
// dry (/dev/zero, an endless line) is held to the same: the flag is checked on
// every read, the deadline once a call has read kUncheckedBytes, so that a
// receive with no time to spare still reads what a file holds right now.
//
// The deadline is the receive's timeout counted from `since` (a monotonic
// instant in nanoseconds) or, without one, from the first time it is asked
// for: a receive that finds its record in the file never reads the clock.
class Wait {
 public:
  Wait(std::optional<time::Duration> timeout, const std::atomic<bool>* closed,
       std::optional<std::int64_t> since = std::nullopt) noexcept
      : closed(closed), timeout_(timeout), since_(since) {}
  const time::Deadline& deadline() const noexcept {
    if (!taken_) {
      if (timeout_ && since_) {
        deadline_ = time::Deadline::after(*timeout_);  // never for absurd timeouts
        if (!deadline_.is_never()) deadline_ = time::Deadline::at_ns(*since_ + timeout_->as_nanos_i64());
      } else {
        deadline_ = time::Deadline::after(timeout_);
      }
      taken_ = true;
    }
    return deadline_;
  }

  const std::atomic<bool>* closed = nullptr;

 private:
  std::optional<time::Duration> timeout_;
  std::optional<std::int64_t> since_;
  mutable time::Deadline deadline_;
  mutable bool taken_ = false;
};

// Whether an error is the end of a Wait rather than a fault of the file.
bool is_wait_end(const Error& e) noexcept;

class Reader {
 public:
  Reader() = default;
  // A descriptor that is not a regular file (a FIFO, a device) must be
  // non-blocking: its reads then wait in polls, by the Wait given.
  explicit Reader(posix::Fd fd);

  // Bytes a call may read before its deadline is checked.
  static constexpr std::size_t kUncheckedBytes = std::size_t{1} << 20;

  // The wait of the reads to come (none: wait without limit). The Wait must
  // outlive the reads.
  void set_wait(const Wait* wait) noexcept {
    wait_ = wait;
    read_since_wait_ = 0;
  }

  // Appends the bytes up to and including the next line feed to `line`, reading
  // at most `limit` bytes. Gives the number of bytes taken (0 at the end of the
  // file); `line` ends without a line feed when the limit or the end came first.
  Result<std::size_t> read_line(std::string& line, std::size_t limit);
  // Discards the bytes up to and including the next line feed.
  Result<void> skip_line();
  // The next line, line feed included, as a view into the read buffer when the
  // buffer holds all of it within `limit` bytes (it is then taken); none
  // otherwise, with nothing taken, for read_line to assemble it. The view
  // lasts until the next read.
  std::optional<std::string_view> buffered_line(std::size_t limit) noexcept {
    const std::size_t avail = std::min(end_ - pos_, limit);
    const std::uint8_t* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', avail);
    if (lf == nullptr) return std::nullopt;
    const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) + 1;
    pos_ += n;
    return std::string_view(reinterpret_cast<const char*>(start), n);
  }
  // Reads exactly `n` bytes into `out` (resized to n). Grows by what actually
  // arrives, so a size read from a file cannot force a large allocation.
  // Gives the number of bytes read before the end of the file (n when complete).
  Result<std::size_t> read_exact(std::vector<std::uint8_t>& out, std::size_t n);
  Result<std::size_t> read_exact(std::uint8_t* out, std::size_t n);
  // Reads and drops `n` bytes; gives how many were there.
  Result<std::uint64_t> skip(std::uint64_t n);
  // Reads between 1 and `n` bytes, waiting for the first; 0 at the end of the
  // file (or for n = 0). A read that fails has taken nothing, so a caller that
  // keeps its own count can take up an interrupted record where it stopped.
  Result<std::size_t> read_some_of(std::uint8_t* out, std::size_t n);
  // The same, dropping the bytes.
  Result<std::size_t> skip_some_of(std::uint64_t n);

  int fd() const noexcept { return fd_.get(); }

 private:
  Result<bool> fill();  // false at the end of the file
  Result<std::size_t> read_some(void* buf, std::size_t len);

  posix::Fd fd_;
  const Wait* wait_ = nullptr;
  std::size_t read_since_wait_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(posix::Fd fd) : fd_(std::move(fd)) { buf_.reserve(kBufferSize); }

  Result<void> write(const void* data, std::size_t len);
  Result<void> write(std::string_view s) { return write(s.data(), s.size()); }
  Result<void> flush();
  int fd() const noexcept { return fd_.get(); }
  // Closes the file (after flush, or dropping what is buffered).
  void close() noexcept { fd_.reset(); }

 private:
  posix::Fd fd_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace morvek_core::transport::log_io
