// The one error type of the core. Every fallible operation returns a Result<T>
// (result.hpp) holding either its value or one Error; nothing is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morvek_core::error {

enum class Kind : std::uint8_t {
  Io,             // an operating-system or input/output error
  Invalid,        // text shown unchanged
  InvalidPacket,  // "invalid packet: {}"
  Closed,         // "the channel is closed"
  Dbc,            // "DBC parse error: {}"
  Fibex,          // "FIBEX error: {}"
  Unsupported,    // text shown unchanged
  Encode,         // "encode error: {}"
  Decode,         // "decode error: {}"
  Sbf,            // "SBF error: {}"
  External,       // a foreign error (an exception raised by a Python plugin)
};

// Operating-system error categories. The binding picks the Python exception class
// by this (FileNotFoundError, ConnectionRefusedError, ...), so a component that
// wraps a system error with context keeps the category of the original.
enum class IoKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, ConnectionAborted,
  BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory, TimedOut,
  Interrupted, OutOfMemory,
  HostUnreachable, NetworkUnreachable, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, WriteZero, StorageFull, NotSeekable, QuotaExceeded,
  FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Unsupported, UnexpectedEof, InProgress,
  TooManyOpenFiles, Io, Other, Uncategorized,
};

// The category of an errno value (Uncategorized for codes with no category).
IoKind io_kind_of_errno(int errnum) noexcept;
// The standard description of a category, used when an error has no code and no message.
std::string_view io_kind_description(IoKind kind) noexcept;
// The system's description of an errno value (strerror_r, thread-safe).
std::string errno_text(int errnum);

// An opaque payload carried by a foreign error, or by an Io error that wraps one.
// The binding derives from it to keep a Python exception alive; its text is
// computed once, when the error is made, so showing it never calls back.
class Foreign {
 public:
  virtual ~Foreign() = default;
};

class Error {
 public:
  // --- operating-system errors ---
  // From a system error number: "<strerror> (os error N)".
  static Error io(int errnum);
  // A system error wrapped with context, same number and category:
  // "<context>: <strerror> (os error N)".
  static Error io_context(int errnum, std::string_view context);
  // An input/output error with a message of its own and a category.
  static Error io_message(IoKind kind, std::string message);
  // An error that carries only a category: its text is the category's description.
  static Error io_kind(IoKind kind);
  // An Io error wrapping a foreign payload (a Python transport raising OSError).
  static Error io_foreign(IoKind kind, std::shared_ptr<const Foreign> payload, std::string text);

  // --- the other kinds ---
  static Error invalid(std::string text) { return Error(Kind::Invalid, std::move(text)); }
  static Error invalid_packet(std::string text) { return Error(Kind::InvalidPacket, std::move(text)); }
  static Error closed() { return Error(Kind::Closed, {}); }
  static Error dbc(std::string text) { return Error(Kind::Dbc, std::move(text)); }
  static Error fibex(std::string text) { return Error(Kind::Fibex, std::move(text)); }
  static Error unsupported(std::string text) { return Error(Kind::Unsupported, std::move(text)); }
  static Error encode(std::string_view text) { return Error(Kind::Encode, std::string(text)); }
  static Error decode(std::string text) { return Error(Kind::Decode, std::move(text)); }
  static Error sbf(std::string text) { return Error(Kind::Sbf, std::move(text)); }
  static Error external(std::shared_ptr<const Foreign> payload, std::string text);

  // The same error with "<context>: " before its text: kind, category, system
  // error number and payload stay, so a file name can be added where it is known.
  Error with_context(std::string_view context) &&;

  Kind kind() const noexcept { return kind_; }
  // The payload text: the detail without the kind's prefix (for Io and External, the whole text).
  const std::string& detail() const noexcept { return detail_; }
  // The category of an Io error (Other for the other kinds).
  IoKind io_kind() const noexcept { return io_kind_; }
  // The system error number of an Io error, 0 when it has none.
  int os_code() const noexcept { return os_code_; }
  // The foreign payload of an External or wrapping Io error, else null.
  const std::shared_ptr<const Foreign>& foreign() const noexcept { return foreign_; }

  // The user-facing text with its prefix, exactly as users see it.
  std::string to_string() const;

 private:
  Error(Kind kind, std::string detail) : detail_(std::move(detail)), kind_(kind) {}

  std::string detail_;
  std::shared_ptr<const Foreign> foreign_;
  int os_code_ = 0;
  Kind kind_;
  IoKind io_kind_ = IoKind::Other;
};

}  // namespace morvek_core::error

namespace morvek_core {
using error::Error;
}
