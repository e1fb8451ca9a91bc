#include "posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace morvek_core::posix {

Error last_error() { return Error::io(errno); }
Error last_error(std::string_view context) { return Error::io_context(errno, context); }

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) return Error::io(ENOENT);
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return last_error();
  }
}

namespace {

// Waits until the non-blocking `fd` has data or has ended, asking `interrupt`
// whenever `next_ask` has passed. The time of the next question carries over
// from wait to wait, so a writer that sends a byte now and then cannot put it
// off for good.
Status wait_readable(int fd, const time::Interrupt& interrupt, time::Deadline& next_ask) {
  const Duration every = Duration::from_millis(time::kInterruptCheckMs);
  for (;;) {
    if (next_ask.passed()) {
      if (interrupt()) return Error::io_kind(error::IoKind::Interrupted);
      next_ask = time::Deadline::after(every);
    }
    MORVEK_ASSIGN(bool ready, wait_for(fd, POLLIN, next_ask.remaining()));
    if (ready) return {};
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t limit,
                                            const time::Interrupt& interrupt) {
  // Opened without waiting: a blocking open of a FIFO that no one writes would
  // hold the caller for good, and no signal ends it (the open is retried). Such
  // a FIFO reads as empty; the reads then wait again, so a pipe with a writer is
  // read to its end.
  MORVEK_ASSIGN(Fd fd, open(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  // A regular file never makes a read wait; anything else may, and stays
  // non-blocking when someone is there to ask whether to go on waiting.
  const bool sliced = interrupt && !regular;
  if (!sliced) MORVEK_TRY(set_nonblocking(fd.get(), false));
  std::vector<std::uint8_t> out;
  const auto too_large = [limit] {
    return Error::io_message(error::IoKind::FileTooLarge, "file is larger than " + std::to_string(limit) + " bytes");
  };
  if (regular && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit) + 1));
  }
  time::Deadline next_ask =
      sliced ? time::Deadline::after(Duration::from_millis(time::kInterruptCheckMs)) : time::Deadline::never();
  std::size_t used = 0;
  for (;;) {
    // Grows geometrically but never past limit + 1, the byte that tells a file
    // of exactly `limit` bytes from a longer one.
    if (used == out.size()) {
      const std::size_t grown = std::min<std::size_t>(std::max<std::size_t>(out.size() * 2, 65536), limit + 1);
      if (grown == out.size()) break;
      out.resize(grown);
    }
    Result<std::size_t> n = read(fd.get(), out.data() + used, out.size() - used);
    if (!n.ok() && sliced && n.error().io_kind() == error::IoKind::WouldBlock) {
      MORVEK_TRY(wait_readable(fd.get(), interrupt, next_ask));
      continue;
    }
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) break;
    used += *n;
  }
  if (used > limit) return too_large();
  out.resize(used);
  return out;
}

Result<Fd> socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return last_error();
  return Fd(fd);
}

Result<Fd> dup_cloexec(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return last_error();
  return Fd(d);
}

Result<std::size_t> read(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t> write(int fd, const void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::write(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<void> write_all(int fd, const void* data, std::size_t len) {
  auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    MORVEK_ASSIGN(std::size_t n, write(fd, p, len));
    if (n == 0) return Error::io_kind(error::IoKind::WriteZero);
    p += n;
    len -= n;
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::byte> data) {
  return write_all(fd, data.data(), data.size());
}

Result<std::size_t> recv_from(int fd, void* buf, std::size_t len, int flags, sockaddr_storage& from,
                              socklen_t& from_len) {
  for (;;) {
    from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<void> send_all(int fd, const void* data, std::size_t len, int flags) {
  auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return Error::io_kind(error::IoKind::WriteZero);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> send_to(int fd, const void* buf, std::size_t len, int flags, const sockaddr* to,
                            socklen_t to_len) {
  for (;;) {
    ssize_t n = ::sendto(fd, buf, len, flags | MSG_NOSIGNAL, to, to_len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

int poll_millis(std::optional<Duration> timeout) noexcept {
  if (!timeout) return -1;
  numeric::u128 ns = timeout->as_nanos();
  numeric::u128 ms = (ns + 999'999) / 1'000'000;
  if (ms > static_cast<numeric::u128>(INT_MAX)) return INT_MAX;
  return static_cast<int>(ms);
}

Result<int> poll(std::span<pollfd> fds, std::optional<Duration> timeout) {
  time::Deadline deadline = time::Deadline::after(timeout);
  for (;;) {
    // A wait longer than poll() can express is taken in INT_MAX-millisecond steps.
    int ms = poll_millis(deadline.remaining());
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) return last_error();
    if (n == 0 && ms != INT_MAX) return 0;
    if (deadline.passed()) return 0;
  }
}

Result<bool> wait_for(int fd, short events, std::optional<Duration> timeout) {
  pollfd p{fd, events, 0};
  MORVEK_ASSIGN(int n, poll(std::span<pollfd>(&p, 1), timeout));
  return n > 0;
}

Result<Fd> accept(int fd, sockaddr* addr, socklen_t* len) {
  socklen_t given = len ? *len : 0;
  for (;;) {
    if (len) *len = given;
    int c = ::accept4(fd, addr, len, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    if (errno != EINTR && errno != ECONNABORTED) return last_error();
  }
}

Result<void> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return last_error();
  return {};
}

Result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) < 0) return last_error();
  return {};
}

Result<int> socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return last_error();
  return err;
}

Result<void> connect(int fd, const sockaddr* addr, socklen_t len, std::optional<Duration> timeout) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  const bool was_blocking = !(flags & O_NONBLOCK);
  // The attempt runs non-blocking so that both a time limit and an interrupting
  // signal leave it in a known state: an interrupted blocking connect() cannot be
  // restarted, only waited for.
  MORVEK_TRY(set_nonblocking(fd, true));
  Result<void> outcome;
  if (::connect(fd, addr, len) < 0) {
    if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) {
      outcome = last_error();
    } else {
      auto ready = wait_for(fd, POLLOUT, timeout);
      if (!ready.ok()) {
        outcome = std::move(ready).error();
      } else if (!*ready) {
        outcome = Error::io(ETIMEDOUT);
      } else {
        auto err = socket_error(fd);
        if (!err.ok()) outcome = std::move(err).error();
        else if (*err != 0) outcome = Error::io(*err);
      }
    }
  }
  if (was_blocking) {
    auto restored = set_nonblocking(fd, false);
    if (outcome.ok() && !restored.ok()) return restored;
  }
  return outcome;
}

}  // namespace morvek_core::posix
