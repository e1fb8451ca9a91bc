// BLF, the binary CAN log: a file header, then objects, the CAN objects packed
// into zlib-compressed containers. Written: CAN and CAN FD messages. Read: CAN,
// CAN FD (both object kinds) and CAN error objects inside containers.
//
// Errors of this format are Error values whose text is "io error: {}" or
// "parse error: {}"; the CAN log transport adds the path or "BLF: " in front.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../bytes.hpp"
#include "../posix.hpp"
#include "../result.hpp"
#include "log_io.hpp"

struct libdeflate_decompressor;

namespace morvek_core::transport::blf {

// One frame of a BLF or ASC log.
struct LogRecord {
  std::vector<std::uint8_t> data;
  double timestamp = 0.0;  // seconds since the Unix epoch (ASC: since the measurement start)
  std::uint32_t id = 0;
  std::uint16_t channel = 0;  // counted from 0; files count from 1
  bool extended = false;
  bool remote = false;
  bool rx = false;
  bool error = false;
  bool fd = false;
  bool brs = false;
  bool esi = false;
  std::uint8_t dlc = 0;
};

inline constexpr std::size_t kHeaderSize = 144;
// An object's header (version 1) and a CAN message's body after it.
inline constexpr std::size_t kObjectHead = 32;
inline constexpr std::size_t kCanBody = 16;
// "LOBJ" as a little-endian word.
inline constexpr std::uint32_t kObjectSignature = 0x4A424F4C;
inline constexpr std::size_t kContainerLimit = 131072;
// Writers fill containers of about 128 KiB and CAN objects are a few dozen
// bytes; a declared size far beyond that comes from a damaged or hostile file,
// whose few compressed bytes could otherwise inflate to gigabytes.
inline constexpr std::uint32_t kMaxContent = 64u << 20;
inline constexpr int kCompressionLevel = 6;

// "parse error: {}" and "io error: {}".
Error parse_error(std::string_view message);
Error io_error(const Error& system);

// The 16-byte SYSTEMTIME of a time (seconds since the Unix epoch, UTC); zeros
// for none and for times before 1990.
void systemtime_from(std::optional<double> t, std::uint8_t out[16]) noexcept;
// The time of a SYSTEMTIME, 0.0 when it holds no valid date.
double systemtime_to(const std::uint8_t in[16]) noexcept;

// The channel number as files hold it: counted from 1, 65535 kept.
inline std::uint16_t file_channel(std::uint16_t c) noexcept { return c == 65535 ? c : static_cast<std::uint16_t>(c + 1); }
inline std::uint16_t record_channel(std::uint16_t c) noexcept { return c == 0 ? 0 : static_cast<std::uint16_t>(c - 1); }

// Object types of classic CAN messages.
inline constexpr std::uint32_t kCanMessage = 1;
inline constexpr std::uint32_t kCanMessage2 = 86;

// An object's time: `ticks` after the log's start, in 10 us units when the
// object's flags are 1, else in nanoseconds.
inline double object_time(double start, std::uint64_t ticks, std::uint32_t flags) noexcept {
  return start + static_cast<double>(ticks) * (flags == 1 ? 0.00001 : 0.000000001);
}
// The identifier field: 29 bits, the extended flag in bit 31.
inline void set_id(LogRecord& r, std::uint32_t id) noexcept {
  r.id = id & 0x1FFFFFFFu;
  r.extended = id & 0x80000000u;
}
// What CAN and CAN FD messages share: channel, flags, DLC and identifier.
inline void read_message_head(LogRecord& r, const std::uint8_t* d) noexcept {
  r.channel = record_channel(bytes::load_le<std::uint16_t>(d));
  r.remote = d[2] & 0x80;
  r.rx = !(d[2] & 0x01);
  r.dlc = d[3];
  set_id(r, bytes::load_le<std::uint32_t>(d + 4));
}

class Writer {
 public:
  // Writes the provisional header at offset 0 of a created or truncated file.
  static Result<Writer> create(posix::Fd fd);
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;

  Result<void> write(const LogRecord& record);
  // Writes the open container and the final header, then closes the file.
  // Runs once; any failure stops it silently.
  void finish() noexcept;

 private:
  explicit Writer(posix::Fd fd) : fd_(std::move(fd)) {}
  Result<void> add_object(std::uint32_t type, double time, const std::uint8_t* body, std::size_t len);
  Result<void> flush();
  Result<void> write_header(std::uint64_t file_size);

  posix::Fd fd_;
  std::optional<double> start_, end_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> compressed_;
  std::uint64_t uncompressed_ = kHeaderSize;
  std::uint32_t count_ = 0;
  bool finished_ = false;
};

class Reader {
 public:
  // Reads and checks the file header.
  static Result<Reader> open(posix::Fd fd);
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;

  // The next record; none at the end of the log. The records of a container
  // read before a bad object or a bad container are handed out before its
  // error. An object cut short by the end of the file (or by a read's wait)
  // stays pending: a later call reads on where it stopped, so a log still
  // being written loses nothing.
  Result<std::optional<LogRecord>> next();
  // The same into a record the caller keeps: true when one was read (every
  // field is set anew; `data` keeps its storage for the bytes).
  Result<bool> next_into(LogRecord& out);
  // The next record when the content read holds a whole classic CAN message
  // object at the read position, as nearly every object of a log is: taken
  // as next_into would take it. False for anything else, nothing taken.
  bool next_can_message(LogRecord& out) {
    const std::size_t n = content_.size();
    if (pos_ >= n || n - pos_ < kObjectHead + kCanBody) return false;
    const std::uint8_t* obj = content_.data() + pos_;
    const auto type = bytes::load_le<std::uint32_t>(obj + 12);
    const auto size = bytes::load_le<std::uint32_t>(obj + 8);
    if (bytes::load_le<std::uint32_t>(obj) != kObjectSignature || bytes::load_le<std::uint16_t>(obj + 6) != 1 ||
        (type != kCanMessage && type != kCanMessage2)) {
      return false;
    }
    if (size < kObjectHead + kCanBody || size > n - pos_ || size > kMaxContent) return false;
    const std::uint8_t* d = obj + kObjectHead;
    out.timestamp = object_time(start_, bytes::load_le<std::uint64_t>(obj + 24), bytes::load_le<std::uint32_t>(obj + 16));
    read_message_head(out, d);
    out.error = out.fd = out.brs = out.esi = false;
    out.data.assign(d + 8, d + 8 + std::min<std::size_t>(out.dlc, 8));
    pos_ += std::min<std::size_t>(std::size_t{size} + size % 4, n - pos_);
    return true;
  }
  // The buffered input, to set how long its reads may wait.
  log_io::Reader& input() noexcept { return in_; }

 private:
  explicit Reader(log_io::Reader in) : in_(std::move(in)) {}
  // Reads top-level objects until a container's content is ready; false at
  // the end of the file.
  Result<bool> read_container();
  // Adds the content of the container in `object_` after the left-over bytes.
  Result<void> take_content();
  // The next record of the content; none once only a partial object is left
  // (it stays for the next container's content).
  Result<bool> next_in_content(LogRecord& out);
  // One object at `obj`: `avail` bytes of content from it, `size` its declared
  // size. False for an object that holds no record.
  Result<bool> parse_object(const std::uint8_t* obj, std::size_t avail, std::size_t size, LogRecord& out);

  struct FreeInflater {
    void operator()(libdeflate_decompressor* d) const noexcept;
  };
  // Bytes that a resize leaves unset: the room an inflate is given is written
  // by it, so zeroing it first (a container's size, per container) is waste.
  template <class T>
  struct Uninitialized : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Uninitialized<U>;
    };
    Uninitialized() = default;
    template <class U>
    Uninitialized(const Uninitialized<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  using Content = std::vector<std::uint8_t, Uninitialized<std::uint8_t>>;

  log_io::Reader in_;
  // Made with the first compressed container and kept for the others.
  std::unique_ptr<libdeflate_decompressor, FreeInflater> inflater_;
  double start_ = 0.0;
  // The top-level object being read: its base header, then a container's body.
  std::uint8_t head_[16] = {};
  std::size_t head_have_ = 0;
  std::vector<std::uint8_t> object_;
  std::size_t object_have_ = 0;
  std::size_t object_need_ = 0;  // 0 until a container's header is complete
  std::uint64_t skip_left_ = 0;  // bytes of a skipped object still in the file
  // One container's content at a time, after the left-over of the one before;
  // records are parsed from it as they are asked for.
  Content content_;
  std::size_t pos_ = 0;
};

}  // namespace morvek_core::transport::blf
