#include "file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

#include "../text.hpp"
#include "log_io.hpp"
#include "log_text.hpp"

namespace morvek_core::transport::file {

namespace {

constexpr std::size_t kChunk = 65536;
constexpr auto kSlice = Duration::from_millis(50);

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return url::ascii_lower(a) == url::ascii_lower(b);
}

// The last normal component of a path: none for a root, "..", or an empty path.
std::optional<std::string_view> file_name(std::string_view path) {
  // For example, "/logs/./run.blf/" gives "run.blf": empty parts from doubled or trailing slashes,
  // and "." parts, are skipped.
  std::optional<std::string_view> last;
  std::size_t i = 0;
  // Using `<=` lets the loop visit the part after the last slash, which is empty when the path
  // ends in one.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  // Only a final ".." is refused; "a/../b" still gives "b".
  if (last && *last == "..") return std::nullopt;
  return last;
}

const char kLogWhole[] = "CAN logs are read or written whole: no ?append or ?follow";

}  // namespace

std::optional<can_log::Format> format_by_extension(std::string_view path) {
  auto name = file_name(path);
  if (!name || !text::is_utf8(*name)) return std::nullopt;
  auto dot = name->rfind('.');
  // A name whose only dot is its first character, such as ".blf", has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name->substr(dot + 1);
  if (ascii_iequals(ext, "blf")) return can_log::Format::Blf;
  if (ascii_iequals(ext, "asc")) return can_log::Format::Asc;
  return std::nullopt;
}

Result<TransportPtr> open(Endpoint endpoint) {
  auto& opts = endpoint.options;
  const std::string& path = endpoint.address;
  MORVEK_ASSIGN(auto format_text, opts.take_str("format"));
  std::optional<can_log::Format> format;
  if (format_text) {
    std::string f = url::ascii_lower(*format_text);
    // "raw" leaves format empty, so the path falls through to the raw branch below.
    if (f == "candump" || f == "log") format = can_log::Format::Candump;
    else if (f == "blf") format = can_log::Format::Blf;
    else if (f == "asc") format = can_log::Format::Asc;
    else if (f != "raw")
      return Error::invalid("file:// format " + text::quoted(*format_text) + " is not raw, candump, blf or asc");
  } else {
    format = format_by_extension(path);
  }

  if (format) {
    MORVEK_ASSIGN(bool write, opts.take_bool("write", false));
    MORVEK_ASSIGN(bool append, opts.take_bool("append", false));
    if (append) return Error::invalid(kLogWhole);
    MORVEK_ASSIGN(bool follow, opts.take_bool("follow", false));
    if (follow) return Error::invalid(kLogWhole);
    MORVEK_ASSIGN(bool realtime, opts.take_bool("realtime", false));
    MORVEK_ASSIGN(auto interface, opts.take_str("interface"));
    MORVEK_ASSIGN(auto channel_text, opts.take_str("channel"));
    std::optional<std::uint16_t> channel;
    if (channel_text) {
      auto c = log_text::parse_unsigned(*channel_text, 10, 65535);
      if (!c) return Error::invalid("option channel: " + text::quoted(*channel_text) + " is not a number");
      channel = static_cast<std::uint16_t>(*c);
    }
    MORVEK_TRY(std::move(opts).finish("file://"));
    MORVEK_ASSIGN(auto log, can_log::CanLog::open(path, *format, write, realtime, std::move(interface), channel));
    return TransportPtr(std::move(log));
  }

  MORVEK_ASSIGN(bool write, opts.take_bool("write", false));
  MORVEK_ASSIGN(bool append, opts.take_bool("append", false));
  MORVEK_ASSIGN(bool follow, opts.take_bool("follow", false));
  MORVEK_TRY(std::move(opts).finish("file://"));
  FileMode mode;
  int flags;
  // `append` alone also opens for writing; O_APPEND keeps the earlier content, while otherwise
  // O_TRUNC empties the file.
  if (write || append) {
    mode = FileMode::Write;
    flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  } else {
    mode = follow ? FileMode::Follow : FileMode::Read;
    // Non-blocking, so a FIFO opens without a writer and a read never holds the
    // file lock while it waits; regular files ignore the flag.
    flags = O_RDONLY | O_NONBLOCK;
  }
  // A FIFO without a reader fails at once instead of hanging the open.
  auto fd = mode == FileMode::Write ? log_io::open_without_waiting(path, flags) : posix::open(path, flags);
  if (!fd) return log_io::open_error(path, fd.error().os_code());
  bool waitable = false;
  if (mode != FileMode::Write) {
    struct stat st {};
    // Regular files and directories are never polled. If fstat fails, the descriptor counts as not
    // waitable and recv sleeps instead.
    if (::fstat(fd->get(), &st) == 0) waitable = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  }
  return TransportPtr(std::make_shared<FileTransport>(std::move(*fd), mode, waitable));
}

bool FileTransport::wait(const time::Deadline& deadline) {
  if (deadline.passed()) return false;
  Duration slice = deadline.slice(kSlice);
  // In Write mode, or for a regular file, only the sleep below remains; in Follow mode it sets how
  // often a growing file is read again.
  if (waitable_ && mode_ != FileMode::Write) {
    pollfd p{file_.get(), POLLIN, 0};
    int ms = posix::poll_millis(slice);
    int r = ::poll(&p, 1, ms);
    // A FIFO without a writer reports a hang-up at once: wait out the slice.
    if (r > 0 && (p.revents & POLLIN)) return true;
    // EINTR returns at once so the read is retried; other poll errors sleep out the slice so the
    // loop does not spin.
    if (r < 0 && errno != EINTR) time::sleep_for(slice);
    // A ready result without POLLIN, such as a hang-up, also sleeps out the slice.
    if (r > 0) time::sleep_for(slice);
    return true;
  }
  time::sleep_for(slice);
  return true;
}

Result<std::optional<Packet>> FileTransport::recv(std::optional<Duration> timeout) {
  const time::Deadline deadline = time::Deadline::after(timeout);
  for (;;) {
    // The closed flag is checked on every pass, so a close ends a waiting receive within one
    // slice.
    if (closed_.load()) return Error::closed();
    if (mode_ != FileMode::Write) {
      Packet p;
      // Each packet starts at 64 KiB and is shrunk to the number of bytes actually read.
      p.data.resize(kChunk);
      Result<std::size_t> n = std::size_t{0};
      {
        std::lock_guard lock(lock_);
        n = posix::read(file_.get(), p.data.data(), kChunk);
      }
      if (!n) {
        // WouldBlock from a non-blocking FIFO or device with no data falls through to wait.
        if (n.error().io_kind() != error::IoKind::WouldBlock) return std::move(n).error();
      } else if (*n > 0) {
        p.data.resize(*n);
        p.timestamp = message::now_timestamp();
        return std::optional<Packet>(std::move(p));
      } else if (mode_ == FileMode::Read) {
        return Error::closed();
      }
    }
    // In Write mode nothing is read, so recv only waits until the deadline and then returns none.
    if (!wait(deadline)) return std::optional<Packet>();
  }
}

Result<void> FileTransport::send(const Packet& packet) {
  if (closed_.load()) return Error::closed();
  if (mode_ != FileMode::Write)
    return Error::invalid("this file:// channel reads; open it with ?write or ?append to record");
  // An empty packet writes nothing and does not take the lock.
  if (packet.data.empty()) return {};
  std::lock_guard lock(lock_);
  // A send that queued behind one blocked on a full pipe does not start after the close.
  if (closed_.load()) return Error::closed();
  return posix::write_all(file_.get(), packet.data.data(), packet.data.size());
}

// The descriptor stays with the transport until it is destroyed, so a write
// still blocked on a full pipe never meets a reused descriptor number.
void FileTransport::close() { closed_.store(true); }

}  // namespace morvek_core::transport::file
