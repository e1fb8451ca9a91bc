#include "asc.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../numeric.hpp"
#include "../text.hpp"
#include "can_length.hpp"
#include "log_text.hpp"

namespace morvek_core::transport::asc {

namespace {

// Lines longer than this hold no frame; they are skipped without being kept.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != b[i]) return false;
  return true;
}

// `b` is given in lower case.
bool istarts(std::string_view a, std::string_view b) noexcept {
  return a.size() >= b.size() && iequals(a.substr(0, b.size()), b);
}

bool icontains(std::string_view a, std::string_view b) noexcept {
  if (b.empty()) return true;
  const char first = b[0];
  for (std::size_t i = 0; i + b.size() <= a.size(); ++i)
    if (lower(a[i]) == first && iequals(a.substr(i, b.size()), b)) return true;
  return false;
}

// Length of the white-space character at s[i], 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 9 && c <= 13)) ? 1 : 0;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 0;
  char32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return text::is_white_space(cp) ? n : 0;
}

void split_words(std::string_view s, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t sp = space_at(s, i);
    if (sp) {
      if (in_word) words.push_back(s.substr(start, i - start));
      in_word = false;
      i += sp;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(s.substr(start));
}

// ASCII white space: tab to carriage return, and the blank.
constexpr std::array<bool, 256> kAsciiSpace = [] {
  std::array<bool, 256> t{};
  for (int c = 9; c <= 13; ++c) t[static_cast<std::size_t>(c)] = true;
  t[' '] = true;
  return t;
}();

bool ascii_space(char c) noexcept { return kAsciiSpace[static_cast<unsigned char>(c)]; }

// Whether every byte is ASCII, eight at a time.
bool is_ascii(std::string_view s) noexcept {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    seen |= w;
  }
  for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & 0x8080808080808080u) == 0;
}

// trim_white_space and split_words for pure ASCII text, where white space is
// one byte of six.
std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

void split_ascii(std::string_view s, std::vector<std::string_view>& words) {
  words.clear();
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    while (p != end && ascii_space(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p != end && !ascii_space(*p)) ++p;
    words.emplace_back(start, static_cast<std::size_t>(p - start));
  }
}

constexpr std::string_view kStartOfMeasurement = "start of measurement";

// icontains(line, "start of measurement") for an ASCII line split into `words`:
// in such a line the text's "of" is a word of its own, so only the few
// two-letter words need a look at what surrounds them.
bool mentions_start(std::string_view line, const std::vector<std::string_view>& words) noexcept {
  for (std::string_view w : words) {
    if (w.size() != 2 || (w[0] | 0x20) != 'o' || (w[1] | 0x20) != 'f') continue;
    const auto at = static_cast<std::size_t>(w.data() - line.data());
    if (at >= 6 && iequals(line.substr(at - 6, kStartOfMeasurement.size()), kStartOfMeasurement)) return true;
  }
  return false;
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

using log_text::kHexValue;

// A word of one or two hex digits, as a hex log writes data bytes and codes.
bool hex_byte(std::string_view w, std::uint8_t& out) noexcept {
  if (w.size() != 2 && w.size() != 1) return false;
  int v = 0;
  for (char c : w) {
    const int d = kHexValue[static_cast<unsigned char>(c)];
    if (d < 0) return false;
    v = v << 4 | d;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

// The data bytes: as many of the words from `first` on as read as bytes in the
// base, up to `want`, stopping at the first that does not. The common two-digit
// hexadecimal word is read without the general number parser.
void read_bytes(const std::vector<std::string_view>& w, std::size_t first, std::size_t want, unsigned base,
                std::vector<std::uint8_t>& out) {
  out.reserve(std::min(want, w.size() > first ? w.size() - first : 0));
  for (std::size_t i = first; i < w.size() && out.size() < want; ++i) {
    std::uint8_t byte;
    if (base == 16 && w[i].size() == 2 && hex_byte(w[i], byte)) {
      out.push_back(byte);
      continue;
    }
    auto b = log_text::parse_unsigned(w[i], base, 255);
    if (!b) break;
    out.push_back(static_cast<std::uint8_t>(*b));
  }
}

// Decimal digits with at most one point and at most 15 of them, as event
// times are written: the digits make an integer that a double holds exactly,
// and dividing it by a power of ten (also exact) rounds once, so the result
// is the nearest double to the text, as the general parser gives it.
std::optional<double> parse_plain_decimal(std::string_view s) noexcept {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                      1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::uint64_t m = 0;
  std::size_t digits = 0, frac = 0;
  bool point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      frac += point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || digits > 15 || (point && frac == 0)) return std::nullopt;
  return static_cast<double>(m) / kPow10[frac];
}

std::optional<double> parse_time(std::string_view s) noexcept {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && (s.front() == '-' || s.front() == '+'))) return std::nullopt;
  if (std::optional<double> v = parse_plain_decimal(s)) return v;
  double v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::pair<std::uint32_t, bool>> parse_id(std::string_view w, unsigned base) {
  bool extended = !w.empty() && (w.back() == 'x' || w.back() == 'X');
  if (extended) w.remove_suffix(1);
  // An identifier no frame can carry (beyond 29 bits, or beyond 11 without
  // the extended mark) is as unreadable as one that does not parse.
  auto id = log_text::parse_unsigned(w, base, extended ? 0x1FFFFFFFu : 0x7FFu);
  if (!id) return blf::parse_error("invalid CAN id");
  return std::pair{static_cast<std::uint32_t>(*id), extended};
}

std::uint16_t channel_of(std::uint64_t file_number) noexcept {
  return blf::record_channel(static_cast<std::uint16_t>(file_number));
}

// An identifier in hex with the optional extended mark "x", within its range.
bool hex_id(std::string_view w, std::uint32_t& id, bool& extended) noexcept {
  extended = !w.empty() && (w.back() == 'x' || w.back() == 'X');
  if (extended) w.remove_suffix(1);
  if (w.empty() || w.size() > 8) return false;
  id = 0;
  for (char c : w) {
    const int d = kHexValue[static_cast<unsigned char>(c)];
    if (d < 0) return false;
    id = id << 4 | static_cast<std::uint32_t>(d);
  }
  return id <= (extended ? 0x1FFFFFFFu : 0x7FFu);
}

// The common event lines of a hex log, a classic or CAN FD data frame such as
// " 0.000100 1  123x  Rx   d 8 01 02 03 04 05 06 07 08" or
// " 0.000700 CANFD 1 Rx 18DAF110x  1 0 9 12 00 01 ... 0B  0 0 1000 0 0 0 0 0",
// trimmed and ASCII, in one pass. True when it took the line, with `r` set as
// parse_event sets it; false for any other line (a remote or error frame, a
// named CAN FD frame, words past a classic frame's data, numbers in another
// form), with `r` untouched.
bool parse_common_event(std::string_view line, LogRecord& r) {
  const char* p = line.data();
  const char* const end = p + line.size();
  auto next = [&](std::string_view& w) __attribute__((always_inline)) {
    // Writers align their columns with long runs of blanks: eight at a time.
    std::uint64_t eight;
    while (end - p >= 8 && (std::memcpy(&eight, p, 8), eight == 0x2020202020202020u)) p += 8;
    while (p != end && ascii_space(*p)) ++p;
    const char* start = p;
    while (p != end && !ascii_space(*p)) ++p;
    w = std::string_view(start, static_cast<std::size_t>(p - start));
    return !w.empty();
  };
  std::string_view time_w, second_w;
  if (!next(time_w) || !next(second_w)) return false;
  const std::optional<double> time = parse_plain_decimal(time_w);
  if (!time) return false;
  const bool fd = iequals(second_w, "canfd");
  std::string_view channel_w = second_w, id_w, dir_w;
  if (fd) {
    if (!next(channel_w) || !next(dir_w) || !next(id_w)) return false;
  } else {
    if (!next(id_w) || !next(dir_w)) return false;
  }
  if (channel_w.size() > 5 || !all_digits(channel_w)) return false;
  const auto channel = log_text::parse_unsigned(channel_w, 10, 65535);
  std::uint32_t id;
  bool extended;
  if (!channel || !hex_id(id_w, id, extended)) return false;
  // The frame's codes: "d" and the DLC; or the bit rate switch, the error
  // state, the DLC and the data length.
  std::uint8_t dlc;
  std::size_t want;
  bool brs = false, esi = false;
  if (fd) {
    std::string_view brs_w, esi_w, dlc_w, len_w;
    if (!next(brs_w) || !next(esi_w) || !next(dlc_w) || !next(len_w)) return false;
    if (!all_digits(brs_w) || !hex_byte(dlc_w, dlc) || len_w.size() > 3 || !all_digits(len_w)) return false;
    const auto len = log_text::parse_unsigned(len_w, 10, 255);
    // A data length of 0 reads as a remote frame, left to parse_event.
    if (!len || *len == 0) return false;
    brs = brs_w == "1";
    esi = esi_w == "1";
    want = std::min<std::size_t>(*len, 64);
  } else {
    std::string_view kind_w, dlc_w;
    if (!next(kind_w) || !next(dlc_w)) return false;
    if (kind_w.size() != 1 || (kind_w[0] != 'd' && kind_w[0] != 'D') || !hex_byte(dlc_w, dlc)) return false;
    want = std::min<std::size_t>(dlc, 8);
  }
  std::uint8_t bytes[64];
  std::size_t n = 0;
  std::string_view w;
  while (n < want && next(w)) {
    if (w.size() != 2 || !hex_byte(w, bytes[n])) return false;
    ++n;
  }
  if (fd) {
    // A CAN FD line goes on with numbers after its data; a word "of" there
    // could be part of "start of measurement", which parse_event skips.
    while (next(w)) {
      if (w.size() == 2 && (w[0] | 0x20) == 'o' && (w[1] | 0x20) == 'f') return false;
    }
  } else {
    // Words past a classic frame's data (a note, "start of measurement") are
    // left to parse_event.
    while (p != end && ascii_space(*p)) ++p;
    if (p != end) return false;
  }
  r.data.assign(bytes, bytes + n);
  r.timestamp = *time;
  r.id = id;
  r.channel = channel_of(*channel);
  r.extended = extended;
  r.remote = false;
  r.rx = iequals(dir_w, "rx");
  r.error = false;
  r.fd = fd;
  r.brs = brs;
  r.esi = esi;
  r.dlc = dlc;
  return true;
}

const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kHex[] = "0123456789ABCDEF";

void append_time(std::string& out, double t) {
  char buf[400];
  int n;
  if (std::isnan(t)) n = std::snprintf(buf, sizeof buf, "%9s", "NaN");
  else if (std::isinf(t)) n = std::snprintf(buf, sizeof buf, "%9s", t > 0 ? "inf" : "-inf");
  else n = std::snprintf(buf, sizeof buf, "%9.6f", t);
  out.append(buf, static_cast<std::size_t>(n));
}

void pad_left(std::string& out, std::string_view s, std::size_t width) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out += s;
}

void pad_right(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  if (s.size() < width) out.append(width - s.size(), ' ');
}

std::string id_text(const LogRecord& r) {
  std::string s = text::hex_upper(r.id);
  if (r.extended) s += 'x';
  return s;
}

void append_data(std::string& out, const LogRecord& r) {
  for (std::size_t i = 0; i < r.data.size(); ++i) {
    if (i) out += ' ';
    out += kHex[r.data[i] >> 4];
    out += kHex[r.data[i] & 15];
  }
}

double now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

std::optional<std::string> date_text(double t) {
  if (!std::isfinite(t) || std::fabs(t) > 1e15) return std::nullopt;
  // The nearest whole microsecond first, so a time stored as 0.12299999 s
  // shows as 123 ms, then the milliseconds truncated.
  std::int64_t us = numeric::round_saturate<std::int64_t>(t * 1e6);
  std::int64_t s = us / 1'000'000, rem = us % 1'000'000;
  if (rem < 0) rem += 1'000'000, --s;
  double secs = static_cast<double>(s);
  int millis = static_cast<int>(rem / 1000);
  millis = std::clamp(millis, 0, 999);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_wday < 0 || tm.tm_wday > 6) return std::nullopt;
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d.%03d %04lld", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                        static_cast<long long>(tm.tm_year) + 1900);
  return std::string(buf, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------- reading

Result<bool> Reader::read_line() {
  for (;;) {
    std::string_view raw;
    // A line that lies whole in the read buffer is looked at where it lies.
    std::optional<std::string_view> buffered;
    if (!partial_) buffered = in_.buffered_line(kMaxLine);
    if (buffered) {
      raw = *buffered;
    } else {
      if (!partial_) buf_.clear();
      partial_ = false;
      auto n = in_.read_line(buf_, kMaxLine - buf_.size());
      if (!n) {
        partial_ = log_io::is_wait_end(n.error());
        return partial_ ? std::move(n).error() : blf::io_error(n.error());
      }
      if (buf_.empty()) return false;
      if (buf_.back() != '\n' && buf_.size() == kMaxLine) {
        if (auto s = in_.skip_line(); !s) {
          partial_ = log_io::is_wait_end(s.error());
          return partial_ ? std::move(s).error() : blf::io_error(s.error());
        }
        continue;
      }
      raw = buf_;
    }
    ascii_ = is_ascii(raw);
    if (!ascii_ && !text::is_utf8(raw))
      return Error::io_message(error::IoKind::InvalidData, "io error: stream did not contain valid UTF-8");
    line_ = ascii_ ? trim_ascii(raw) : text::trim_white_space(raw);
    if (!line_.empty()) return true;
  }
}

void Reader::split(std::string_view line) {
  if (ascii_) {
    split_ascii(line, words_);
  } else {
    split_words(line, words_);
  }
}

Result<std::optional<LogRecord>> Reader::next() {
  std::optional<LogRecord> r(std::in_place);
  MORVEK_ASSIGN(const bool got, next_into(*r));
  if (!got) r.reset();
  return r;
}

Result<bool> Reader::next_into(LogRecord& r) {
  for (;;) {
    MORVEK_ASSIGN(bool more, read_line());
    if (!more) return false;
    std::string_view line = line_;
    if (header_) {
      if (line.size() >= 5 && istarts(line, "date ")) continue;
      if (istarts(line, "base ")) {
        split(line);
        if (words_.size() >= 2) {
          std::string_view w = words_[1];
          if (w == "hex" || w == "HEX" || w == "Hex") base_ = 16;
          else if (w == "dec" || w == "DEC" || w == "Dec") base_ = 10;
        }
        continue;
      }
      if (line.substr(0, 2) == "//" || icontains(line, "internal events logged")) continue;
      header_ = false;
    }
    if (ascii_ && base_ == 16 && parse_common_event(line, r)) return true;
    MORVEK_ASSIGN(bool got, parse_event(line, r));
    if (got) return true;
  }
}

Result<bool> Reader::parse_event(std::string_view line, LogRecord& r) {
  if (istarts(line, "begin triggerblock") || istarts(line, "end triggerblock")) return false;
  split(line);
  const auto& w = words_;
  if (ascii_ ? mentions_start(line, w) : icontains(line, kStartOfMeasurement)) return false;
  if (w.size() < 2) return false;
  auto time = parse_time(w[0]);
  if (!time) return false;
  r = LogRecord{};
  r.timestamp = *time;
  if (iequals(w[1], "canfd")) {
    if (w.size() < 5) return false;
    auto ch = log_text::parse_unsigned(w[2], 10, 65535);
    if (!ch) return false;
    r.channel = channel_of(*ch);
    r.rx = iequals(w[3], "rx");
    r.fd = true;
    if (iequals(w[4], "errorframe")) {
      r.error = true;
      return true;
    }
    std::size_t s = w.size() > 5 && !all_digits(w[5]) ? 1 : 0;
    if (w.size() < 9 + s) return false;  // ends before its data length
    MORVEK_ASSIGN(auto id, parse_id(w[4], base_));
    r.id = id.first;
    r.extended = id.second;
    r.brs = w[5 + s] == "1";
    r.esi = w[6 + s] == "1";
    auto dlc = log_text::parse_unsigned(w[7 + s], base_, 255);
    auto len = log_text::parse_unsigned(w[8 + s], 10, 255);
    if (!dlc || !len) return false;
    r.dlc = static_cast<std::uint8_t>(*dlc);
    r.remote = *len == 0;
    read_bytes(w, 9 + s, std::min<std::size_t>(*len, 64), base_, r.data);
    return true;
  }
  auto ch = all_digits(w[1]) ? log_text::parse_unsigned(w[1], 10, 65535) : std::nullopt;
  if (!ch) return false;
  r.channel = channel_of(*ch);
  if (w.size() >= 3 && iequals(w[2], "errorframe")) {
    r.error = true;
    return true;
  }
  if (w.size() < 6) return false;
  if (w[4].size() != 1) return false;
  char kind = lower(w[4][0]);
  if (kind != 'd' && kind != 'r') return false;
  MORVEK_ASSIGN(auto id, parse_id(w[2], base_));
  r.id = id.first;
  r.extended = id.second;
  r.rx = iequals(w[3], "rx");
  r.remote = kind == 'r';
  auto dlc = log_text::parse_unsigned(w[5], base_, 255);
  r.dlc = dlc ? static_cast<std::uint8_t>(*dlc) : 0;
  read_bytes(w, 6, std::min<std::size_t>(r.dlc, 8), base_, r.data);
  return true;
}

// ---------------------------------------------------------------- writing

Result<Writer> Writer::create(posix::Fd fd) {
  Writer w(std::move(fd));
  std::string head = "date ";
  head += date_text(now()).value_or("");
  head += "\nbase hex  timestamps absolute\ninternal events logged\n";
  auto r = w.out_.write(head);
  if (r) r = w.out_.flush();
  if (!r) return blf::io_error(r.error());
  return w;
}

Result<void> Writer::write(const LogRecord& r) {
  line_.clear();
  if (!begun_) {
    begun_ = true;
    start_ = r.timestamp;
    last_ = r.timestamp;
    line_ += "Begin Triggerblock ";
    auto d = date_text(r.timestamp);
    line_ += d ? *d : date_text(now()).value_or("");
    line_ += '\n';
    append_time(line_, 0.0);
    line_ += " Start of measurement\n";
  }
  // A zero time stands for a record without one: it takes the previous
  // record's time, and a run of such records keeps that time throughout.
  double t = r.timestamp == 0.0 ? last_ : r.timestamp;
  last_ = t;
  if (t >= start_) t -= start_;
  append_time(line_, t);
  line_ += ' ';
  std::string ch = std::to_string(blf::file_channel(r.channel));
  if (r.error) {
    line_ += ch;
    line_ += "  ErrorFrame";
  } else if (!r.fd) {
    line_ += ch;
    line_ += "  ";
    pad_right(line_, id_text(r), 15);
    line_ += ' ';
    pad_right(line_, r.rx ? "Rx" : "Tx", 4);
    line_ += r.remote ? " r " : " d ";
    line_ += text::hex_lower(r.dlc);
    line_ += ' ';
    if (!r.remote) append_data(line_, r);
  } else {
    std::size_t len = r.remote ? 0 : r.data.size();
    line_ += "CANFD ";
    pad_left(line_, ch, 3);
    line_ += ' ';
    pad_right(line_, r.rx ? "Rx" : "Tx", 4);
    line_ += ' ';
    pad_left(line_, id_text(r), 8);
    line_ += "  ";
    line_.append(32, ' ');
    line_ += r.brs ? " 1" : " 0";
    line_ += r.esi ? " 1 " : " 0 ";
    line_ += text::hex_lower(can_length::dlc_code(len));
    line_ += ' ';
    pad_left(line_, std::to_string(len), 2);
    line_ += ' ';
    if (!r.remote) append_data(line_, r);
    std::uint32_t flags = 0x1000 | (r.brs ? 0x2000 : 0) | (r.esi ? 0x4000 : 0);
    line_ += ' ';
    pad_left(line_, "0", 8);
    line_ += ' ';
    pad_left(line_, "0", 4);
    line_ += ' ';
    pad_left(line_, text::hex_upper(flags), 8);
    for (int i = 0; i < 5; ++i) {
      line_ += ' ';
      pad_left(line_, "0", 8);
    }
  }
  line_ += '\n';
  auto w = out_.write(line_);
  if (!w) return blf::io_error(w.error());
  return {};
}

void Writer::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  if (out_.write("End TriggerBlock\n")) (void)out_.flush();
  out_.close();
}

}  // namespace morvek_core::transport::asc
