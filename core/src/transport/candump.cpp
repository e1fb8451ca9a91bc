/*
 * Reads and writes candump text lines. parse_common makes a single pass over the common ASCII data
 * or CAN FD line and checks every field before it writes anything into the DumpLine. parse is the
 * general path: it trims the line, splits it with next_field at single blanks, and hands the
 * timestamp and frame to parse_time and parse_frame, so it also accepts remote and error frames.
 * format writes back only data and CAN FD frames, using append_id and append_hex with upper-case
 * digits. Both parsers reuse the interface string of the DumpLine they fill.
 */
#include "candump.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../text.hpp"
#include "can_length.hpp"
#include "log_text.hpp"

namespace morvek_core::transport::candump {

namespace {

Error fail(const char* text) { return Error::invalid(text); }

using log_text::kHexValue;

// kHexValue maps each byte to its digit value or to a negative number; the unsigned cast keeps
// bytes above 0x7F inside the table.
int hex_digit(char c) noexcept { return kHexValue[static_cast<unsigned char>(c)]; }

// Space, plus the control characters from tab to carriage return (tab, line feed, vertical tab,
// form feed, carriage return).
bool ascii_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Surrounding white space: ASCII blanks are looked at byte by byte; only a line
// that starts or ends with another byte above 0x7F goes through the Unicode rules.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_blank(s.back())) s.remove_suffix(1);
  // This is reached only when an end byte is non-ASCII after the ASCII blanks are gone, so most
  // lines never call the text library.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return text::trim_white_space(s);
  }
  return s;
}

std::optional<std::uint64_t> parse_dec(std::string_view s) noexcept {
  return log_text::parse_unsigned(s, 10, UINT64_MAX);
}

// Hex pairs into `out`; false on an odd count, a bad digit or more than `max` bytes.
bool parse_hex_bytes(std::string_view s, std::uint8_t* out, std::size_t max, std::uint8_t& len) noexcept {
  // Both limits are checked before any byte is written, so an overlong field never writes past
  // `max` bytes of `out`.
  if (s.size() % 2 != 0 || s.size() / 2 > max) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size() / 2;
  int bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = kHexValue[p[2 * i]], lo = kHexValue[p[2 * i + 1]];
    bad |= hi | lo;  // negative once any digit is not one
    // Bytes are stored before all digits are known to be valid, so on failure `out` may hold
    // partial values while `len` is left unchanged.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return false;
  len = static_cast<std::uint8_t>(n);
  return true;
}

Result<std::uint64_t> parse_time(std::string_view f) {
  // The field must be wrapped in parentheses with at least one character between them; for
  // example, "(12.000034)" becomes "12.000034".
  if (f.size() < 3 || f.front() != '(' || f.back() != ')') return fail("Invalid timestamp");
  f = f.substr(1, f.size() - 2);
  auto dot = f.find('.');
  if (dot == std::string_view::npos) return fail("Invalid timestamp");
  std::string_view frac = f.substr(dot + 1);
  // Exactly six fractional digits are required, so "(1.5)" is rejected rather than read as half a
  // second.
  if (frac.size() != 6) return fail("Invalid timestamp");
  auto secs = parse_dec(f.substr(0, dot));
  auto micros = parse_dec(frac);
  if (!secs || !micros) return fail("Invalid timestamp");
  std::uint64_t us;
  // "(12.000034)" gives 12 × 1000000 + 34 = 12000034 µs; a seconds value whose microsecond count
  // would exceed 64 bits fails instead of wrapping.
  if (__builtin_mul_overflow(*secs, 1'000'000u, &us) || __builtin_add_overflow(us, *micros, &us))
    return fail("Invalid timestamp");
  return us;
}

Result<void> parse_frame(std::string_view f, Frame& out) {
  auto hash = f.find('#');
  if (hash == std::string_view::npos) return fail("Invalid CAN frame");
  std::string_view id_text = f.substr(0, hash);
  std::string_view rest = f.substr(hash + 1);
  // Three digits mean a standard identifier and eight an extended one; a field like "0123#" is
  // neither and fails.
  if (id_text.size() != 3 && id_text.size() != 8) return fail("Invalid CAN frame");
  std::uint32_t id = 0;
  for (char c : id_text) {
    int d = hex_digit(c);
    if (d < 0) return fail("Invalid CAN frame");
    id = id << 4 | static_cast<std::uint32_t>(d);
  }
  bool extended = id_text.size() == 8;
  // Only an eight-digit identifier can set bit 29, which marks an error frame; for example,
  // "20000004#" gives error_class 4. The byte count is dropped, and unused data bytes stay zero
  // from emplace.
  if (id & 0x20000000u) {
    ErrorFrame& e = out.emplace<ErrorFrame>();
    e.error_class = id & 0x1FFFFFFFu;
    std::uint8_t len;
    if (!parse_hex_bytes(rest, e.data.data(), 8, len)) return fail("Invalid CAN frame");
    return {};
  }
  // For example, "800#" fails: three digits can reach 0xFFF, but a standard identifier stops at
  // 0x7FF.
  if (id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return fail("Invalid CAN frame");
  // "123#R" is a remote frame with dlc 0, and "123#R5" gives dlc 5; anything after R must be a
  // decimal number no greater than 8.
  if (!rest.empty() && rest.front() == 'R') {
    RemoteFrame r{id, extended, 0};
    if (rest.size() > 1) {
      auto dlc = parse_dec(rest.substr(1));
      if (!dlc || *dlc > 8) return fail("Invalid CAN frame");
      r.dlc = static_cast<std::uint8_t>(*dlc);
    }
    out = r;
    return {};
  }
  if (!rest.empty() && rest.front() == '#') {
    if (rest.size() < 2) return fail("Invalid CAN frame");
    // The single hex digit after "##" holds the flags; bit 2 is forced on so the frame is always
    // marked CAN FD.
    int flags = hex_digit(rest[1]);
    if (flags < 0) return fail("Invalid CAN frame");
    FdFrame& fd = out.emplace<FdFrame>();  // data all zero, so the padding is too
    fd.id = id;
    fd.extended = extended;
    fd.flags = static_cast<std::uint8_t>(flags | 0x04);
    std::uint8_t len;
    if (!parse_hex_bytes(rest.substr(2), fd.data.data(), 64, len)) return fail("Invalid CAN frame");
    // The byte count read from the text goes through can_length::fd_length to become the stored
    // length.
    fd.len = can_length::fd_length(len);
    return {};
  }
  // Anything else after "#" is classic data: "123#" is an empty frame, and "123#11223" fails on
  // the odd digit count.
  DataFrame& d = out.emplace<DataFrame>();
  d.id = id;
  d.extended = extended;
  if (!parse_hex_bytes(rest, d.data.data(), 8, d.len)) return fail("Invalid CAN frame");
  return {};
}

// Splits at single blanks: the next field, or none at the end of the text.
std::optional<std::string_view> next_field(std::string_view& s, bool& done) noexcept {
  // Once the last field has been returned, later calls give none, which is how parse detects
  // missing fields; two blanks in a row yield an empty field rather than being skipped.
  if (done) return std::nullopt;
  auto sp = s.find(' ');
  std::string_view f = s.substr(0, sp);
  if (sp == std::string_view::npos) {
    done = true;
    s = {};
  } else {
    s.remove_prefix(sp + 1);
  }
  return f;
}

const char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
}

void append_id(std::string& out, std::uint32_t id, bool extended) {
  int digits = extended ? 8 : 3;
  // The identifier is printed at a fixed width: a standard 0x12 becomes "012", and an extended one
  // becomes "00000012".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(id >> (4 * i)) & 15];
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool parse_common(std::string_view line, DumpLine& out) noexcept {
  const char* p = line.data();
  const char* end = p + line.size();
  while (p != end && ascii_blank(*p)) ++p;
  while (end != p && ascii_blank(end[-1])) --end;
  // "(" seconds "." six digits ") "
  if (p == end || *p++ != '(') return false;
  const char* digits = p;
  std::uint64_t secs = 0;
  while (p != end && is_digit(*p)) secs = secs * 10 + static_cast<unsigned>(*p++ - '0');
  // A limit of 19 digits keeps the accumulating `secs` below 2^64. The nine bytes after them must
  // also exist (".", six digits, ")" and a blank), so the reads that follow need no end checks.
  if (p == digits || p - digits > 19 || end - p < 9 || *p++ != '.') return false;
  std::uint64_t micros = 0;
  for (int i = 0; i < 6; ++i, ++p) {
    if (!is_digit(*p)) return false;
    micros = micros * 10 + static_cast<unsigned>(*p - '0');
  }
  // A second blank here would leave the interface empty, which the check after the interface loop
  // rejects.
  if (*p++ != ')' || *p++ != ' ') return false;
  std::uint64_t time_us;
  if (__builtin_mul_overflow(secs, 1'000'000u, &time_us) || __builtin_add_overflow(time_us, micros, &time_us))
    return false;
  // The interface, up to the next blank.
  const char* iface = p;
  while (p != end && *p != ' ') {
    // Bytes above 0x7F in the interface send the line to parse instead.
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
    ++p;
  }
  // The interface must be non-empty and followed by a blank, because a frame has to come after it.
  if (p == iface || p == end) return false;
  const std::string_view interface(iface, static_cast<std::size_t>(p - iface));
  ++p;
  // The frame: 3 or 8 hex digits, "#", then the data bytes or "#", flags and bytes.
  const char* frame_end = p;
  while (frame_end != end && *frame_end != ' ') ++frame_end;
  std::uint32_t id = 0;
  const char* id_start = p;
  for (; p != frame_end && *p != '#'; ++p) {
    const int d = hex_digit(*p);
    if (d < 0) return false;
    id = id << 4 | static_cast<std::uint32_t>(d);
  }
  const auto id_len = p - id_start;
  // A missing '#' leaves p at frame_end, so the line is refused.
  if ((id_len != 3 && id_len != 8) || p == frame_end) return false;
  const bool extended = id_len == 8;
  // Error frames (bit 29) and out-of-range identifiers are left to parse, which reads or rejects
  // them with its own messages.
  if ((id & 0x20000000u) || id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
  ++p;
  // Remote frames are left to parse.
  if (p != frame_end && *p == 'R') return false;
  const bool fd = p != frame_end && *p == '#';
  int flags = 0;
  if (fd) {
    if (frame_end - p < 2 || (flags = hex_digit(p[1])) < 0) return false;
    p += 2;
  }
  const auto digits_len = static_cast<std::size_t>(frame_end - p);
  // For example, "123#1122" gives 2 bytes; CAN FD allows up to 128 digits (64 bytes), classic data
  // allows 16.
  if (digits_len % 2 != 0 || digits_len / 2 > (fd ? 64u : 8u)) return false;
  const auto len = static_cast<std::uint8_t>(digits_len / 2);
  // Bytes are decoded into this local array so that `out` stays untouched if a later digit or the
  // direction check fails.
  std::uint8_t bytes[64];
  for (std::size_t i = 0; i < len; ++i) {
    const int hi = hex_digit(p[2 * i]), lo = hex_digit(p[2 * i + 1]);
    if ((hi | lo) < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // An optional direction of one letter, and nothing after it.
  std::optional<Direction> direction;
  if (frame_end != end) {
    // Exactly one blank and one letter may follow the frame: "123#11 R" is accepted, while "123#11
    // Rx" and "123#11  R" are not.
    if (end - frame_end != 2) return false;
    switch (frame_end[1]) {
      case 'R': case 'r': direction = Direction::Rx; break;
      case 'T': case 't': direction = Direction::Tx; break;
      default: return false;
    }
  }
  // Every check has passed by this point, so writing into `out` starts only now.
  out.time_us = time_us;
  if (fd) {
    FdFrame& f = out.frame.emplace<FdFrame>();
    f.id = id;
    f.extended = extended;
    f.flags = static_cast<std::uint8_t>(flags | 0x04);
    f.len = can_length::fd_length(len);
    std::memcpy(f.data.data(), bytes, len);
  } else {
    DataFrame& d = out.frame.emplace<DataFrame>();
    d.id = id;
    d.extended = extended;
    d.len = len;
    // A whole classic frame is one 8-byte copy.
    if (len == 8) {
      std::memcpy(d.data.data(), bytes, 8);
    } else {
      std::memcpy(d.data.data(), bytes, len);
    }
  }
  // Comparing first keeps the string's storage when consecutive lines come from the same
  // interface.
  if (out.interface != interface) out.interface.assign(interface);
  // A line without a direction clears any direction left from an earlier line.
  out.direction = direction;
  return true;
}

Result<void> parse(std::string_view line, DumpLine& out) {
  line = trim(line);
  bool done = false;
  auto time_field = next_field(line, done);
  // The first call always yields a field, even for an empty line, so an empty line fails as an
  // invalid timestamp.
  MORVEK_ASSIGN(out.time_us, parse_time(*time_field));
  auto iface = next_field(line, done);
  if (!iface) return fail("Unexpected end of line");
  auto frame = next_field(line, done);
  if (!frame) return fail("Unexpected end of line");
  // out.time_us is already written at this point, so a frame that fails leaves it changed while
  // the interface and direction keep their earlier values.
  MORVEK_TRY(parse_frame(*frame, out.frame));
  if (out.interface != *iface) out.interface.assign(*iface);
  out.direction.reset();
  if (auto dir = next_field(line, done)) {
    if (*dir == "R" || *dir == "r") {
      out.direction = Direction::Rx;
    } else if (*dir == "T" || *dir == "t") {
      out.direction = Direction::Tx;
    } else {
      return fail("Invalid frame direction");
    }
  }
  return {};
}

void format(const DumpLine& line, std::string& out) {
  const auto* d = std::get_if<DataFrame>(&line.frame);
  const auto* fd = std::get_if<FdFrame>(&line.frame);
  // Remote and error frames return here before anything is appended.
  if (!d && !fd) return;
  char time[48];
  // For example, 1700000000000001 µs splits into 1700000000 s and 1 µs, which prints as
  // "(1700000000.000001) ".
  std::uint64_t secs = line.time_us / 1'000'000, us = line.time_us % 1'000'000;
  int n = std::snprintf(time, sizeof time, "(%llu.%06llu) ", static_cast<unsigned long long>(secs),
                        static_cast<unsigned long long>(us));
  out.append(time, static_cast<std::size_t>(n));
  out += line.interface;
  out += ' ';
  if (d) {
    append_id(out, d->id, d->extended);
    out += '#';
    // The clamp stops a len above 8 from reading past the 8-byte array.
    append_hex(out, d->data.data(), std::min<std::size_t>(d->len, 8));
  } else {
    append_id(out, fd->id, fd->extended);
    out += "##";
    // Only the low four bits of flags fit in the single digit; any higher bits are not written.
    out += kHex[fd->flags & 15];
    append_hex(out, fd->data.data(), std::min<std::size_t>(fd->len, 64));
  }
  out += '\n';
}

}  // namespace morvek_core::transport::candump
