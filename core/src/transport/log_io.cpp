/*
 * Buffered I/O for the log formats. Reader keeps one 8 KiB buffer whose unread part runs from pos_
 * to end_. read_line, skip_line, read_exact, skip and the *_some_of calls take from that buffer
 * and refill it through fill, which calls read_some; large exact reads bypass the buffer.
 * read_some is the one place where a non-blocking FIFO or device waits, governed by the Wait given
 * to set_wait. Writer gathers small writes and sends anything as large as its buffer straight to
 * the descriptor.
 */
#include "log_io.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace morvek_core::transport::log_io {

Error open_error(std::string_view path, int errnum) { return Error::io_context(errnum, path); }

Result<posix::Fd> open_without_waiting(const std::string& path, int flags) {
  MORVEK_ASSIGN(posix::Fd fd, posix::open(path, flags | O_NONBLOCK, 0666));
  // Only the open itself skips the wait; clearing the flag makes later reads and writes block.
  MORVEK_TRY(posix::set_nonblocking(fd.get(), false));
  return fd;
}

bool is_wait_end(const Error& e) noexcept {
  return e.kind() == error::Kind::Closed ||
         (e.kind() == error::Kind::Io && e.io_kind() == error::IoKind::WouldBlock);
}

Reader::Reader(posix::Fd fd) : fd_(std::move(fd)), buf_(kBufferSize) {}

Result<std::size_t> Reader::read_some(void* buf, std::size_t len) {
  constexpr auto kSlice = time::Duration::from_millis(50);
  if (wait_) {
    if (wait_->closed && wait_->closed->load()) return Error::closed();
    // The deadline is read only after a megabyte has been read since set_wait, so short reads
    // never consult the clock.
    if (read_since_wait_ >= kUncheckedBytes && wait_->deadline().passed())
      return Error::io_kind(error::IoKind::WouldBlock);
  }
  for (;;) {
    auto n = posix::read(fd_.get(), buf, len);
    if (n) {
      read_since_wait_ += *n;
      return n;
    }
    // Any error other than WouldBlock is returned unchanged.
    if (n.error().io_kind() != error::IoKind::WouldBlock) return n;
    // A FIFO or device without data: wait for some, a slice at a time.
    for (;;) {
      if (wait_ && wait_->closed && wait_->closed->load()) return Error::closed();
      if (wait_ && wait_->deadline().passed()) return Error::io_kind(error::IoKind::WouldBlock);
      // Without a Wait, the poll repeats in 50 ms slices with no limit.
      auto slice = wait_ ? wait_->deadline().slice(kSlice) : kSlice;
      MORVEK_ASSIGN(bool ready, posix::wait_for(fd_.get(), POLLIN, slice));
      if (ready) break;
    }
  }
}

Result<bool> Reader::fill() {
  // Emptying the buffer first means a failed read leaves no stale bytes to be taken later.
  pos_ = 0;
  end_ = 0;
  MORVEK_ASSIGN(std::size_t n, read_some(buf_.data(), buf_.size()));
  end_ = n;
  return n > 0;
}

Result<std::size_t> Reader::read_line(std::string& line, std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit) {
    if (pos_ == end_) {
      MORVEK_ASSIGN(bool more, fill());
      if (!more) break;
    }
    std::size_t avail = std::min(end_ - pos_, limit - taken);
    const std::uint8_t* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', avail);
    // The count includes the line feed; when none is in view, all available bytes are taken and
    // the loop reads on.
    std::size_t n = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) + 1 : avail;
    line.append(reinterpret_cast<const char*>(start), n);
    pos_ += n;
    taken += n;
    if (lf) break;
  }
  return taken;
}

Result<void> Reader::skip_line() {
  for (;;) {
    if (pos_ == end_) {
      MORVEK_ASSIGN(bool more, fill());
      if (!more) return {};
    }
    const std::uint8_t* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    if (lf) {
      pos_ += static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) + 1;
      return {};
    }
    // A chunk without a line feed is dropped whole before the next fill.
    pos_ = end_;
  }
}

Result<std::size_t> Reader::read_exact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      // With the buffer empty and at least 8192 bytes still wanted, the read goes straight into
      // `out`, saving a copy.
      if (n - got >= buf_.size()) {
        // Large reads go straight to the destination.
        MORVEK_ASSIGN(std::size_t r, read_some(out + got, n - got));
        if (r == 0) break;
        got += r;
        continue;
      }
      MORVEK_ASSIGN(bool more, fill());
      if (!more) break;
    }
    std::size_t take = std::min(end_ - pos_, n - got);
    std::memcpy(out + got, buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  return got;
}

Result<std::size_t> Reader::read_some_of(std::uint8_t* out, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (pos_ == end_) {
    // The same bypass applies here: an empty buffer and a request of at least a buffer's size read
    // directly into `out`.
    if (n >= buf_.size()) return read_some(out, n);
    MORVEK_ASSIGN(bool more, fill());
    if (!more) return std::size_t{0};
  }
  std::size_t take = std::min(end_ - pos_, n);
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::size_t> Reader::skip_some_of(std::uint64_t n) {
  if (n == 0) return std::size_t{0};
  if (pos_ == end_) {
    MORVEK_ASSIGN(bool more, fill());
    if (!more) return std::size_t{0};
  }
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, n));
  pos_ += take;
  return take;
}

Result<std::size_t> Reader::read_exact(std::vector<std::uint8_t>& out, std::size_t n) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  out.clear();
  std::size_t got = 0;
  while (got < n) {
    // For example, n = 2.5 MiB reads 1 MiB, 1 MiB, then 0.5 MiB; a file that ends early stops the
    // growth at what arrived.
    std::size_t want = std::min(n - got, kStep);
    out.resize(got + want);
    MORVEK_ASSIGN(std::size_t r, read_exact(out.data() + got, want));
    got += r;
    if (r < want) break;
  }
  out.resize(got);
  return got;
}

Result<std::uint64_t> Reader::skip(std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    if (pos_ == end_) {
      MORVEK_ASSIGN(bool more, fill());
      if (!more) break;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, n - done));
    pos_ += take;
    done += take;
  }
  return done;
}

Result<void> Writer::write(const void* data, std::size_t len) {
  // For example, with 8000 bytes buffered, a 500-byte write flushes the 8000 and buffers the 500;
  // a 9000-byte write flushes and then goes out directly.
  if (buf_.size() + len > kBufferSize) {
    MORVEK_TRY(flush());
    if (len >= kBufferSize) return posix::write_all(fd_.get(), data, len);
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + len);
  return {};
}

Result<void> Writer::flush() {
  if (buf_.empty()) return {};
  auto r = posix::write_all(fd_.get(), buf_.data(), buf_.size());
  // The buffer is emptied even when the write fails, so those bytes are not written again by a
  // later flush.
  buf_.clear();
  return r;
}

}  // namespace morvek_core::transport::log_io
