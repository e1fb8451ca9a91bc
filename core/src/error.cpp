/*
 * Implements the core Error type: its constructors for system, category-only, message and foreign
 * errors, context wrapping and the user-facing text. io_kind_of_errno and io_kind_description turn
 * a system error number into a category and a category into a fixed description. Error::io joins
 * the system's text, the number and the category, and io_context adds context on top of it.
 * with_context rewrites only the detail, so the kind, number, category and payload all survive.
 * to_string adds the kind's prefix, if any, to the detail.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace morvek_core::error {

// Some categories take several numbers: EPERM and EACCES, ENOSYS and EOPNOTSUPP, and EMFILE and
// ENFILE.
IoKind io_kind_of_errno(int e) noexcept {
  switch (e) {
    case ENOENT: return IoKind::NotFound;
    case EPERM: case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOMEM: return IoKind::OutOfMemory;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case ENOSYS: case EOPNOTSUPP: return IoKind::Unsupported;
    case EINPROGRESS: return IoKind::InProgress;
    case EMFILE: case ENFILE: return IoKind::TooManyOpenFiles;
    case EIO: return IoKind::Io;
    // Any unlisted number, 0 included, gives Uncategorized.
    default: return IoKind::Uncategorized;
  }
}

// InvalidData, WriteZero, UnexpectedEof and Other have descriptions, but no errno maps to them.
// They reach an error only through io_message, io_kind or io_foreign.
std::string_view io_kind_description(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::NotADirectory: return "not a directory";
    case IoKind::IsADirectory: return "is a directory";
    case IoKind::TimedOut: return "timed out";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::HostUnreachable: return "host unreachable";
    case IoKind::NetworkUnreachable: return "network unreachable";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::NetworkDown: return "network down";
    case IoKind::DirectoryNotEmpty: return "directory not empty";
    case IoKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoKind::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case IoKind::StaleNetworkFileHandle: return "stale network file handle";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::WriteZero: return "write zero";
    case IoKind::StorageFull: return "no storage space";
    case IoKind::NotSeekable: return "seek on unseekable file";
    case IoKind::QuotaExceeded: return "filesystem quota exceeded";
    case IoKind::FileTooLarge: return "file too large";
    case IoKind::ResourceBusy: return "resource busy";
    case IoKind::ExecutableFileBusy: return "executable file busy";
    case IoKind::Deadlock: return "deadlock";
    case IoKind::CrossesDevices: return "cross-device link or rename";
    case IoKind::TooManyLinks: return "too many links";
    case IoKind::InvalidFilename: return "invalid filename";
    case IoKind::ArgumentListTooLong: return "argument list too long";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::InProgress: return "in progress";
    case IoKind::TooManyOpenFiles: return "too many open files";
    case IoKind::Io: return "input/output error";
    case IoKind::Other: return "other error";
    case IoKind::Uncategorized: return "uncategorized error";
  }
  // Reached only for a value outside the enumerators.
  return "other error";
}

std::string errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  // A null result falls back to "Unknown error N". Otherwise s points either into buf or at the
  // library's own string, and it is copied out before buf goes away.
  return s ? std::string(s) : std::string("Unknown error ") + std::to_string(errnum);
}

Error Error::io(int errnum) {
  // With ENOENT on glibc, the text is "No such file or directory (os error 2)".
  Error e(Kind::Io, errno_text(errnum) + " (os error " + std::to_string(errnum) + ")");
  e.os_code_ = errnum;
  e.io_kind_ = io_kind_of_errno(errnum);
  return e;
}

// The number and category come from io, and only the text gains the "<context>: " prefix.
Error Error::io_context(int errnum, std::string_view context) { return io(errnum).with_context(context); }

Error Error::io_message(IoKind kind, std::string message) {
  // No system number is kept, so os_code() stays 0.
  Error e(Kind::Io, std::move(message));
  e.io_kind_ = kind;
  return e;
}

Error Error::io_kind(IoKind kind) {
  // The text is the fixed description: io_kind(TimedOut) reads "timed out".
  Error e(Kind::Io, std::string(io_kind_description(kind)));
  e.io_kind_ = kind;
  return e;
}

Error Error::io_foreign(IoKind kind, std::shared_ptr<const Foreign> payload, std::string text) {
  // The payload is shared rather than copied, and the text is taken as given, so showing the error
  // never touches the payload.
  Error e(Kind::Io, std::move(text));
  e.io_kind_ = kind;
  e.foreign_ = std::move(payload);
  return e;
}

Error Error::external(std::shared_ptr<const Foreign> payload, std::string text) {
  // io_kind stays Other and os_code stays 0 for External errors.
  Error e(Kind::External, std::move(text));
  e.foreign_ = std::move(payload);
  return e;
}

// The qualifier consumes the error, so it applies only to temporaries or to values the caller has
// moved.
Error Error::with_context(std::string_view context) && {
  std::string text;
  // Reserving the exact final size lets the three appends share a single allocation.
  text.reserve(context.size() + 2 + detail_.size());
  text.append(context).append(": ").append(detail_);
  // The swap installs the new text. With context "log.txt" and detail "permission denied", the
  // detail becomes "log.txt: permission denied".
  detail_.swap(text);
  return std::move(*this);
}

std::string Error::to_string() const {
  const char* prefix = nullptr;
  switch (kind_) {
    // Closed ignores its detail, which closed() leaves empty anyway.
    case Kind::Closed: return "the channel is closed";
    case Kind::InvalidPacket: prefix = "invalid packet: "; break;
    case Kind::Dbc: prefix = "DBC parse error: "; break;
    case Kind::Fibex: prefix = "FIBEX error: "; break;
    case Kind::Encode: prefix = "encode error: "; break;
    case Kind::Decode: prefix = "decode error: "; break;
    case Kind::Sbf: prefix = "SBF error: "; break;
    // These four kinds show the detail unchanged: Io and External already carry their whole text.
    case Kind::Io: case Kind::Invalid: case Kind::Unsupported: case Kind::External: return detail_;
  }
  return prefix + detail_;
}

}  // namespace morvek_core::error
