// A small POSIX layer shared by the transports that talk to the operating
// system: an owned file descriptor, system calls that retry when a signal
// interrupts them, waits bounded by a Duration, and errno turned into Error.
// Every descriptor made here is close-on-exec, so a child process started by
// the user's script never inherits a socket or a device.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "time.hpp"

namespace morvek_core::posix {

using time::Duration;

// The Error of the current errno: "<strerror> (os error N)".
Error last_error();
// The Error of the current errno with context: "<context>: <strerror>".
Error last_error(std::string_view context);

// An owned file descriptor: closed on destruction, move-only.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`. close() is not retried on
  // EINTR: on Linux the descriptor is gone either way, and a retry could close a
  // descriptor another thread has just been given.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// --- making descriptors (all close-on-exec) ---
// A path with a NUL byte is not found (ENOENT): the system would open the name
// cut short there, another file.
Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);
Result<Fd> socket(int domain, int type, int protocol);
Result<Fd> dup_cloexec(int fd);

// --- whole files ---
// The largest description file (signal database, network or service
// description, sensor profiles) a codec reads: generous for any real file, yet a
// device such as /dev/zero or a runaway file cannot take all memory.
inline constexpr std::size_t kDescriptionFileLimit = std::size_t{256} << 20;
// Reads a whole regular file (or anything readable) through an owned descriptor.
// A file that fails to open or read gives the system's text, "<strerror> (os
// error N)"; one longer than `limit` gives an Io error of kind FileTooLarge,
// "file is larger than <limit> bytes", without reading more than limit + 1 bytes.
// The open never waits: a FIFO without a writer reads as an empty file. A path
// with a NUL byte is not found. The errors carry no path: the caller names the
// file in its own terms.
// Given `interrupt`, a file that is not a regular one (a pipe whose writer may
// stay silent for good, a terminal) is read without blocking, waiting for data
// in slices between which `interrupt` is asked (at most once per
// time::kInterruptCheckMs); true ends the read with the Interrupted I/O error.
Result<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t limit = kDescriptionFileLimit,
                                            const time::Interrupt& interrupt = {});

// --- transfers, retried on EINTR; short counts are returned as they come ---
Result<std::size_t> read(int fd, void* buf, std::size_t len);
Result<std::size_t> write(int fd, const void* buf, std::size_t len);
// Writes everything, looping over short writes. A zero-byte write is a WriteZero error.
Result<void> write_all(int fd, std::span<const std::byte> data);
Result<void> write_all(int fd, const void* data, std::size_t len);
Result<std::size_t> recv_from(int fd, void* buf, std::size_t len, int flags, sockaddr_storage& from,
                              socklen_t& from_len);
// Sends everything on a socket with MSG_NOSIGNAL (a peer that went away gives
// EPIPE, never SIGPIPE), looping over partial sends; a send that takes no bytes
// is a WriteZero error.
Result<void> send_all(int fd, const void* data, std::size_t len, int flags = 0);
Result<std::size_t> send_to(int fd, const void* buf, std::size_t len, int flags, const sockaddr* to,
                            socklen_t to_len);

// --- waiting ---
// poll() over `fds` for up to `timeout` (none: without limit). An interrupted wait
// resumes with the time left. Returns the number of ready entries (0 on timeout).
Result<int> poll(std::span<pollfd> fds, std::optional<Duration> timeout);
// Waits until `fd` reports any of `events` (or an error or hang-up). False on timeout.
Result<bool> wait_for(int fd, short events, std::optional<Duration> timeout);

// --- sockets ---
// accept4 with close-on-exec, retried on EINTR and on ECONNABORTED (a peer that
// gave up before we took it is not the listener's fault).
Result<Fd> accept(int fd, sockaddr* addr = nullptr, socklen_t* len = nullptr);
// Connects a socket, waiting at most `timeout` (none: the system's own limit). The
// socket keeps its blocking mode. A timeout is a TimedOut error.
Result<void> connect(int fd, const sockaddr* addr, socklen_t len, std::optional<Duration> timeout);
Result<void> set_nonblocking(int fd, bool on);
Result<void> set_int_option(int fd, int level, int name, int value);
// The pending error of a socket (SO_ERROR), 0 when none.
Result<int> socket_error(int fd);

// The wait in milliseconds poll() takes for a Duration: rounded up, so a short
// wait never turns into a busy loop, and capped at INT_MAX; -1 for none.
int poll_millis(std::optional<Duration> timeout) noexcept;

}  // namespace morvek_core::posix
