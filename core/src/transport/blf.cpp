/*
 * Writes and reads a binary CAN log: a fixed header followed by objects that each start with
 * "LOBJ", with the records packed into zlib containers. On the writing side, write builds a record
 * body and add_object frames it into `pending_` with its time in nanoseconds after `start_`. flush
 * compresses at most kContainerLimit bytes of that into one container, and finish drains the rest
 * and rewrites the header in place with the final size, count and times. On the reading side, open
 * checks the header and takes the start time. next_into then takes records from `content_` through
 * next_in_content and parse_object, and when `content_` runs dry, read_container gathers the next
 * container across as many partial reads as it needs. take_content appends that container's bytes
 * after the unread tail of the previous one, so an object may span two containers.
 */
#include "blf.hpp"

#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "../bytes.hpp"
#include "../numeric.hpp"

namespace morvek_core::transport::blf {

using bytes::load_le;
using bytes::store_le;

namespace {

// The container type wraps other objects, stored raw or compressed. The other type numbers pick
// the records that parse_object decodes. kFdBody is the written CAN FD body: data at offset 20
// plus up to 64 bytes gives 84.
constexpr std::uint32_t kContainer = 10;
constexpr std::uint32_t kCanError = 73;
constexpr std::uint32_t kCanFd = 100;
constexpr std::uint32_t kCanFd64 = 101;
constexpr std::size_t kFdBody = 84;

Error unexpected_eof() { return Error::io_message(error::IoKind::UnexpectedEof, "io error: failed to fill whole buffer"); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counts years from March, so the leap day falls last in the year. Trace for 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil. For z=0: era=4, doe=135080, yoe=369, doy=306, mp=10, which gives
// d=1, m=1, and y becomes 1969+1, so 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12; systemtime_to checks the month before calling.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool has_signature(const std::uint8_t* p, const char* sig) noexcept { return std::memcmp(p, sig, 4) == 0; }

// Deflate expands a byte to at most 1032 (a maximal match of 258 bytes costs
// at least two bits): no stream of `n` bytes yields more than this.
std::size_t max_inflated(std::size_t n) noexcept {
  // For n=100 this allows 100*1032+1024 = 104224 bytes. The test saturates to SIZE_MAX where the
  // product would overflow.
  return n > SIZE_MAX / 1032 - 1 ? SIZE_MAX : n * 1032 + 1024;
}

// Inflates one zlib stream onto the end of `out`, never more than `limit`
// bytes, in one call over the whole buffer (the container declares its size).
// The buffer takes the smaller of that size and what the compressed bytes can
// possibly yield, so a short stream that declares much cannot make it large.
// On failure `out` keeps its size.
template <class Bytes>
Result<void> inflate_append(libdeflate_decompressor* d, const std::uint8_t* in, std::size_t in_len,
                            std::size_t limit, Bytes& out) {
  const std::size_t base = out.size();
  const std::size_t room = std::min(limit, max_inflated(in_len));
  out.resize(base + room);
  std::size_t used_in = 0, produced = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress_ex(d, in, in_len, out.data() + base, room, &used_in, &produced);
  if (r == LIBDEFLATE_SUCCESS) {
    out.resize(base + produced);
    return {};
  }
  out.resize(base);
  // Running out of room only means the content outgrew its declared size when the room was that
  // size. When the room was the deflate bound instead, the stream itself is bad.
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE && room == limit) {
    return Error::io_message(error::IoKind::InvalidData, "io error: container content exceeds its declared size");
  }
  return Error::io_message(error::IoKind::InvalidData, "io error: corrupt deflate stream");
}

}  // namespace

Error parse_error(std::string_view message) {
  std::string t = "parse error: ";
  t += message;
  return Error::io_message(error::IoKind::InvalidData, std::move(t));
}

// Keeps the kind of the system error so callers can still tell end of file or wait from other
// faults.
Error io_error(const Error& system) {
  return Error::io_message(system.io_kind(), "io error: " + system.detail());
}

// Eight little-endian 16-bit fields: year, month, weekday (Sunday is 0; day 0 was a Thursday,
// hence +4), day, hour, minute, second, millisecond. A missing time, NaN (the negated comparison
// catches it) or any time below the threshold leaves all sixteen bytes zero.
void systemtime_from(std::optional<double> t, std::uint8_t out[16]) noexcept {
  std::memset(out, 0, 16);
  if (!t || !(*t >= 631152000.0)) return;
  std::int64_t ms = numeric::round_saturate<std::int64_t>(*t * 1000.0);
  std::int64_t secs = ms / 1000;  // positive: truncation is flooring
  unsigned millis = static_cast<unsigned>(ms % 1000);
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const std::uint16_t fields[8] = {
      static_cast<std::uint16_t>(y),         static_cast<std::uint16_t>(m),
      static_cast<std::uint16_t>((days + 4) % 7), static_cast<std::uint16_t>(d),
      static_cast<std::uint16_t>(rem / 3600), static_cast<std::uint16_t>(rem / 60 % 60),
      static_cast<std::uint16_t>(rem % 60),  static_cast<std::uint16_t>(millis)};
  for (int i = 0; i < 8; ++i) store_le(out + 2 * i, fields[i]);
}

double systemtime_to(const std::uint8_t in[16]) noexcept {
  unsigned year = load_le<std::uint16_t>(in), month = load_le<std::uint16_t>(in + 2);
  unsigned day = load_le<std::uint16_t>(in + 6), hour = load_le<std::uint16_t>(in + 8);
  unsigned minute = load_le<std::uint16_t>(in + 10), second = load_le<std::uint16_t>(in + 12);
  unsigned millis = load_le<std::uint16_t>(in + 14);
  // Any field out of range, such as day 31 in April (checked next), gives 0.0. The weekday at
  // offset 4 is never read.
  if (year == 0 || month == 0 || day == 0 || month > 12 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return 0.0;
  if (day > days_in_month(year, month)) return 0.0;
  // For example, 1970-01-02 00:00:01.500 gives 86400+1 seconds, then 86401500 ms, then 86401.5.
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<double>(secs * 1000 + millis) / 1000.0;
}

// ---------------------------------------------------------------- writing

Result<Writer> Writer::create(posix::Fd fd) {
  Writer w(std::move(fd));
  // add_object flushes once `pending_` reaches the limit, so `pending_` holds at most one object
  // past the limit: 32 header bytes, an 84-byte body and padding.
  w.pending_.reserve(kContainerLimit + 256);
  // At creation the header carries its own size as the file size and no times or counts; finish
  // writes it again with the real values.
  auto r = w.write_header(kHeaderSize);
  if (!r) return io_error(r.error());
  return w;
}

Result<void> Writer::write_header(std::uint64_t file_size) {
  std::uint8_t h[kHeaderSize] = {};
  std::memcpy(h, "LOGG", 4);
  store_le<std::uint32_t>(h + 4, kHeaderSize);
  h[8] = 5;
  h[12] = 2, h[13] = 6, h[14] = 8, h[15] = 1;
  store_le<std::uint64_t>(h + 16, file_size);
  store_le<std::uint64_t>(h + 24, uncompressed_);
  store_le<std::uint32_t>(h + 32, count_);
  systemtime_from(start_, h + 40);
  systemtime_from(end_, h + 56);
  std::size_t done = 0;
  while (done < kHeaderSize) {
    // pwrite at an explicit offset so that finish can overwrite the header at the file start. The
    // lseek after the loop puts later writes back at the end.
    ssize_t n = ::pwrite(fd_.get(), h + done, kHeaderSize - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(errno);
    }
    if (n == 0) return Error::io_kind(error::IoKind::WriteZero);
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd_.get(), 0, SEEK_END) < 0) return Error::io(errno);
  return {};
}

Result<void> Writer::write(const LogRecord& r) {
  std::uint8_t body[kFdBody] = {};
  store_le<std::uint16_t>(body, file_channel(r.channel));
  // Bit 0x80 marks a remote frame and bit 0x01 a transmitted one. The reader's read_message_head
  // is expected to decode the same layout.
  body[2] = static_cast<std::uint8_t>((r.remote ? 0x80 : 0) | (r.rx ? 0 : 0x01));
  body[3] = r.dlc;
  store_le<std::uint32_t>(body + 4, r.id | (r.extended ? 0x80000000u : 0));
  if (!r.fd) {
    // copy_n, not memcpy: an empty record's data pointer may be null.
    std::copy_n(r.data.begin(), std::min<std::size_t>(r.data.size(), 8), body + 8);
    return add_object(kCanMessage, r.timestamp, body, kCanBody);
  }
  std::size_t n = std::min<std::size_t>(r.data.size(), 64);
  // Bit 0 is always set to mark the frame as FD, which parse_object reads back as `fd`.
  body[13] = static_cast<std::uint8_t>(0x01 | (r.brs ? 0x02 : 0) | (r.esi ? 0x04 : 0));
  body[14] = static_cast<std::uint8_t>(n);
  std::copy_n(r.data.begin(), n, body + 20);
  return add_object(kCanFd, r.timestamp, body, kFdBody);
}

Result<void> Writer::add_object(std::uint32_t type, double time, const std::uint8_t* body, std::size_t len) {
  // The first object fixes `start_`, truncated to whole milliseconds as the header stores it. A
  // first time of 1.2345678 s gives a start of 1.234 and an offset of about 567800 ns.
  if (!start_) start_ = std::trunc(time * 1000.0) / 1000.0;
  end_ = time;
  std::uint8_t h[32] = {};
  std::uint32_t size = static_cast<std::uint32_t>(32 + len);
  std::memcpy(h, "LOBJ", 4);
  store_le<std::uint16_t>(h + 4, 32);
  store_le<std::uint16_t>(h + 6, 1);
  store_le<std::uint32_t>(h + 8, size);
  store_le<std::uint32_t>(h + 12, type);
  store_le<std::uint32_t>(h + 16, 2);
  store_le<std::uint64_t>(h + 24, numeric::saturating_cast<std::uint64_t>((time - *start_) * 1e9));
  pending_.insert(pending_.end(), h, h + 32);
  pending_.insert(pending_.end(), body, body + len);
  // Pads with size % 4 zero bytes, not up to a multiple of four. The reader skips exactly size +
  // size % 4, so both sides must keep the same rule.
  pending_.resize(pending_.size() + size % 4, 0);
  ++count_;
  // flush takes at most kContainerLimit bytes; any remainder waits for the next container.
  if (pending_.size() >= kContainerLimit) return flush();
  return {};
}

Result<void> Writer::flush() {
  if (pending_.empty()) return {};
  std::size_t n = std::min(pending_.size(), kContainerLimit);
  uLongf clen = compressBound(static_cast<uLong>(n));
  // Room for the 32-byte container header, the compressed bound and up to three zero padding
  // bytes.
  compressed_.assign(32 + clen + 4, 0);
  if (compress2(compressed_.data() + 32, &clen, pending_.data(), static_cast<uLong>(n), kCompressionLevel) != Z_OK)
    return Error::io_message(error::IoKind::Other, "io error: compression failed");
  std::uint8_t* h = compressed_.data();
  std::memcpy(h, "LOBJ", 4);
  store_le<std::uint16_t>(h + 4, 16);
  store_le<std::uint16_t>(h + 6, 1);
  // The size field leaves out the padding; `total` adds clen % 4 zero bytes after it, as the
  // reader expects. The method at offset 16 and the uncompressed length at offset 24 are what
  // take_content reads from `object_`.
  store_le<std::uint32_t>(h + 8, static_cast<std::uint32_t>(32 + clen));
  store_le<std::uint32_t>(h + 12, kContainer);
  store_le<std::uint16_t>(h + 16, 2);
  store_le<std::uint32_t>(h + 24, static_cast<std::uint32_t>(n));
  std::size_t total = 32 + clen + clen % 4;
  auto w = posix::write_all(fd_.get(), compressed_.data(), total);
  if (!w) return io_error(w.error());
  // An object cut at the limit keeps its tail in `pending_`, so it continues at the start of the
  // next container.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  // Counts each container's uncompressed content plus its 32-byte header.
  uncompressed_ += n + 32;
  return {};
}

void Writer::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  try {
    // Each flush empties at most one container's worth. On a failed flush the file is closed
    // without rewriting the header.
    while (!pending_.empty())
      if (!flush()) return fd_.reset();
    off_t size = ::lseek(fd_.get(), 0, SEEK_END);
    if (size >= 0) (void)write_header(static_cast<std::uint64_t>(size));
  } catch (...) {
  }
  fd_.reset();
}

// ---------------------------------------------------------------- reading

Result<Reader> Reader::open(posix::Fd fd) {
  Reader r{log_io::Reader(std::move(fd))};
  std::uint8_t h[72];
  auto got = r.in_.read_exact(h, sizeof h);
  if (!got) return io_error(got.error());
  if (*got == 0) return parse_error("empty file");
  if (*got < sizeof h) return parse_error("unexpected EOF");
  if (!has_signature(h, "LOGG")) return parse_error("unexpected file signature");
  std::uint32_t size = load_le<std::uint32_t>(h + 4);
  // The header may be longer than the 72 bytes read; the rest is skipped.
  if (size < 72) return parse_error("invalid header size");
  r.start_ = systemtime_to(h + 40);
  auto skipped = r.in_.skip(size - 72);
  if (!skipped) return io_error(skipped.error());
  if (*skipped < size - 72) return unexpected_eof();
  return r;
}

void Reader::FreeInflater::operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }

Result<std::optional<LogRecord>> Reader::next() {
  std::optional<LogRecord> r(std::in_place);
  MORVEK_ASSIGN(const bool got, next_into(*r));
  if (!got) r.reset();
  return r;
}

Result<bool> Reader::next_into(LogRecord& out) {
  if (next_can_message(out)) return true;
  for (;;) {
    MORVEK_ASSIGN(const bool got, next_in_content(out));
    if (got) return true;
    // The end of the file is reported once: the next call reads on, and finds
    // what the file gained.
    MORVEK_ASSIGN(bool more, read_container());
    if (!more) return false;
  }
}

namespace {

// The end of a read's wait (a timeout, a close) goes back as it is, so the
// caller can tell it from a fault of the file.
Error read_error(const Error& e) { return log_io::is_wait_end(e) ? e : io_error(e); }

}  // namespace

Result<bool> Reader::read_container() {
  for (;;) {
    // A skip begun in an earlier call (a non-container object or a rejected container) resumes
    // here. A read of zero bytes returns false with all progress kept, so a later call continues
    // from the same place.
    if (skip_left_ > 0) {
      auto n = in_.skip_some_of(skip_left_);
      if (!n) return read_error(n.error());
      if (*n == 0) return false;
      skip_left_ -= *n;
      continue;
    }
    if (head_have_ < sizeof head_) {
      auto n = in_.read_some_of(head_ + head_have_, sizeof head_ - head_have_);
      if (!n) return read_error(n.error());
      if (*n == 0) return false;
      head_have_ += *n;
      continue;
    }
    const std::uint32_t size = load_le<std::uint32_t>(head_ + 8);
    // `object_need_` of zero means the complete header has not been checked yet. Setting
    // `head_have_` back to full below keeps later calls from rereading it.
    if (object_need_ == 0) {
      // The header is complete: from here the object is either skipped or read whole.
      const std::uint32_t type = load_le<std::uint32_t>(head_ + 12);
      head_have_ = 0;
      if (!has_signature(head_, "LOBJ")) return parse_error("unexpected object signature");
      if (size < 16) return parse_error("invalid object size");
      // The bytes left after the 16 header bytes read so far, plus the padding. For a size of 116
      // that is 100.
      const std::uint64_t rest = std::uint64_t{size} - 16 + size % 4;
      if (type != kContainer) {
        skip_left_ = rest;
        continue;
      }
      // The body of a bad container is passed over, so the next call starts at
      // the object after it.
      if (size < 32) {
        skip_left_ = rest;
        return parse_error("container header too small");
      }
      if (size - 32 > kMaxContent) {
        skip_left_ = rest;
        return parse_error("container too large");
      }
      head_have_ = sizeof head_;
      object_need_ = static_cast<std::size_t>(rest);
      object_have_ = 0;
    }
    if (object_have_ < object_need_) {
      // Grows with what arrives, not by the size the file declares.
      if (object_.size() < object_need_ && object_have_ == object_.size())
        object_.resize(std::min(object_need_, object_have_ + std::max<std::size_t>(object_have_, 65536)));
      auto n = in_.read_some_of(object_.data() + object_have_, std::min(object_.size(), object_need_) - object_have_);
      if (!n) return read_error(n.error());
      if (*n == 0) return false;
      object_have_ += *n;
      continue;
    }
    // Reset before take_content so that even a failed container leaves the reader at the next
    // object.
    head_have_ = 0;
    object_need_ = 0;
    MORVEK_TRY(take_content());
    return true;
  }
}

Result<void> Reader::take_content() {
  const std::uint32_t size = load_le<std::uint32_t>(head_ + 8);
  // `object_` starts 16 bytes into the object: the method sits at object offset 16, the declared
  // length at 24 and the payload at 32. The payload length leaves out the padding.
  const std::uint16_t method = load_le<std::uint16_t>(object_.data());
  const std::uint32_t declared = load_le<std::uint32_t>(object_.data() + 8);
  const std::uint8_t* payload = object_.data() + 16;
  const std::size_t payload_len = std::size_t{size} - 32;
  // The content starts with the previous container's tail.
  content_.erase(content_.begin(), content_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  if (method == 0) {
    content_.insert(content_.end(), payload, payload + payload_len);
    return {};
  }
  // An object that began in the previous container cannot be completed past
  // a container that cannot be read: its tail goes with it.
  if (method != 2) {
    content_.clear();
    return parse_error("unknown compression method " + std::to_string(method));
  }
  if (declared > kMaxContent) {
    content_.clear();
    return parse_error("container too large");
  }
  if (!inflater_) {
    inflater_.reset(libdeflate_alloc_decompressor());
    if (!inflater_) return Error::io_message(error::IoKind::OutOfMemory, "io error: out of memory");
  }
  if (auto r = inflate_append(inflater_.get(), payload, payload_len, declared, content_); !r) {
    content_.clear();
    return r;
  }
  return {};
}

Result<bool> Reader::next_in_content(LogRecord& out) {
  const std::uint8_t* c = content_.data();
  const std::size_t n = content_.size();
  // A bad object ends its container: the rest of the content is dropped.
  const auto fail = [this](Error e) -> Result<bool> {
    content_.clear();
    pos_ = 0;
    return e;
  };
  while (pos_ < n) {
    std::size_t found = n;
    // Checks up to five offsets so that padding between objects is passed over.
    for (std::size_t p = pos_; p <= pos_ + 4 && p + 4 <= n; ++p) {
      if (has_signature(c + p, "LOBJ")) {
        found = p;
        break;
      }
    }
    if (found == n) {
      // A few trailing bytes with no signature may be the start of a header that continues in the
      // next container, so they are kept.
      if (n - pos_ < 8) break;
      return fail(parse_error("could not find next object"));
    }
    pos_ = found;
    if (n - pos_ < 16) break;
    std::uint32_t size = load_le<std::uint32_t>(c + pos_ + 8);
    // A size below the base header would never move the parse forward; one
    // beyond any real object would gather every later container in memory.
    if (size < 16 || size > kMaxContent) return fail(parse_error("invalid object size"));
    // An object that runs past the content waits at `pos_` until the next container adds its
    // remainder.
    if (size > n - pos_) break;
    // Resets every field except `data`, which each accepted type assigns. Unknown types return
    // false and the scan moves on.
    out.timestamp = 0.0;
    out.id = 0;
    out.channel = 0;
    out.extended = out.remote = out.rx = out.error = out.fd = out.brs = out.esi = false;
    out.dlc = 0;
    auto got = parse_object(c + pos_, n - pos_, size, out);
    if (!got) return fail(std::move(got).error());
    // Advances by the size plus padding, but never past the content's end.
    pos_ += std::min<std::size_t>(std::size_t{size} + size % 4, n - pos_);
    if (*got) return true;
  }
  return false;
}

Result<bool> Reader::parse_object(const std::uint8_t* obj, std::size_t avail, std::size_t size, LogRecord& r) {
  std::uint16_t version = load_le<std::uint16_t>(obj + 6);
  std::uint32_t type = load_le<std::uint32_t>(obj + 12);
  // Versions 1 and 2 differ only in header length, 32 or 40 bytes. Other versions and types are
  // skipped without error, while a known type too short for its body fails and ends the container.
  if (version != 1 && version != 2) return false;
  if (type != kCanMessage && type != kCanMessage2 && type != kCanError && type != kCanFd && type != kCanFd64)
    return false;
  if (avail < 20) return parse_error("buffer too small for u32");
  std::uint32_t flags = load_le<std::uint32_t>(obj + 16);
  if (avail < 32) return parse_error("buffer too small for u64");
  std::uint64_t ts = load_le<std::uint64_t>(obj + 24);
  std::size_t start = version == 1 ? 32 : 40;
  const std::uint8_t* d = obj + start;
  std::size_t len = size > start ? size - start : 0;

  r.timestamp = object_time(start_, ts, flags);
  switch (type) {
    case kCanMessage:
    case kCanMessage2: {
      if (len < kCanBody) return parse_error("CAN message too small");
      read_message_head(r, d);
      // Classic frames carry at most 8 data bytes at body offset 8, however large the DLC.
      r.data.assign(d + 8, d + 8 + std::min<std::size_t>(r.dlc, 8));
      break;
    }
    case kCanError: {
      if (len < 32) return parse_error("CAN error frame too small");
      r.channel = record_channel(load_le<std::uint16_t>(d));
      r.dlc = d[10];
      set_id(r, load_le<std::uint32_t>(d + 16));
      r.error = true;
      r.data.assign(d + 24, d + 32);
      break;
    }
    case kCanFd: {
      if (len < kFdBody) return parse_error("CAN FD message too small");
      std::uint8_t fdf = d[13];
      read_message_head(r, d);
      r.fd = fdf & 0x01;
      r.brs = fdf & 0x02;
      r.esi = fdf & 0x04;
      r.data.assign(d + 20, d + 20 + std::min<std::size_t>(d[14], 64));
      break;
    }
    case kCanFd64: {
      if (len < 40) return parse_error("CAN FD 64 message too small");
      std::uint32_t f = load_le<std::uint32_t>(d + 12);
      std::size_t ext = d[35];
      r.channel = record_channel(d[0]);
      r.dlc = d[1];
      set_id(r, load_le<std::uint32_t>(d + 4));
      r.remote = f & 0x10;
      r.fd = f & 0x1000;
      r.brs = f & 0x2000;
      r.esi = f & 0x4000;
      r.rx = d[34] == 0;
      // Data starts at body offset 40. A nonzero byte 35 caps the area end, and bytes the area
      // lacks stay zero. For example, len 60, byte 35 = 0 and byte 2 = 32 give a 20-byte area, so
      // 20 bytes are copied and 12 stay zero.
      std::size_t area_end = ext == 0 ? len : std::min(ext, len);
      std::size_t area = area_end > 40 ? area_end - 40 : 0;
      std::size_t want = std::min<std::size_t>(d[2], 64);
      r.data.assign(want, 0);
      std::copy_n(d + 40, std::min(want, area), r.data.begin());
      break;
    }
  }
  return true;
}

}  // namespace morvek_core::transport::blf
