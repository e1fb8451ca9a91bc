#include "candump.hpp"

#include <algorithm>
#include <cstdio>

#include "../text.hpp"
#include "can_length.hpp"
#include "log_text.hpp"

namespace morvek_core::transport::candump {

namespace {

Error fail(const char* text) { return Error::invalid(text); }

// Hex digit values, -1 for every other byte: one load per digit.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

int hex_digit(char c) noexcept { return kHexValue[static_cast<unsigned char>(c)]; }

// Surrounding white space: ASCII blanks are looked at byte by byte; only a line
// that starts or ends with another byte above 0x7F goes through the Unicode rules.
std::string_view trim(std::string_view s) noexcept {
  auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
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
  if (s.size() % 2 != 0 || s.size() / 2 > max) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size() / 2;
  int bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = kHexValue[p[2 * i]], lo = kHexValue[p[2 * i + 1]];
    bad |= hi | lo;  // negative once any digit is not one
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return false;
  len = static_cast<std::uint8_t>(n);
  return true;
}

Result<std::uint64_t> parse_time(std::string_view f) {
  if (f.size() < 3 || f.front() != '(' || f.back() != ')') return fail("Invalid timestamp");
  f = f.substr(1, f.size() - 2);
  auto dot = f.find('.');
  if (dot == std::string_view::npos) return fail("Invalid timestamp");
  std::string_view frac = f.substr(dot + 1);
  if (frac.size() != 6) return fail("Invalid timestamp");
  auto secs = parse_dec(f.substr(0, dot));
  auto micros = parse_dec(frac);
  if (!secs || !micros) return fail("Invalid timestamp");
  std::uint64_t us;
  if (__builtin_mul_overflow(*secs, 1'000'000u, &us) || __builtin_add_overflow(us, *micros, &us))
    return fail("Invalid timestamp");
  return us;
}

Result<void> parse_frame(std::string_view f, Frame& out) {
  auto hash = f.find('#');
  if (hash == std::string_view::npos) return fail("Invalid CAN frame");
  std::string_view id_text = f.substr(0, hash);
  std::string_view rest = f.substr(hash + 1);
  if (id_text.size() != 3 && id_text.size() != 8) return fail("Invalid CAN frame");
  std::uint32_t id = 0;
  for (char c : id_text) {
    int d = hex_digit(c);
    if (d < 0) return fail("Invalid CAN frame");
    id = id << 4 | static_cast<std::uint32_t>(d);
  }
  bool extended = id_text.size() == 8;
  if (id & 0x20000000u) {
    ErrorFrame& e = out.emplace<ErrorFrame>();
    e.error_class = id & 0x1FFFFFFFu;
    std::uint8_t len;
    if (!parse_hex_bytes(rest, e.data.data(), 8, len)) return fail("Invalid CAN frame");
    return {};
  }
  if (id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return fail("Invalid CAN frame");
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
    int flags = hex_digit(rest[1]);
    if (flags < 0) return fail("Invalid CAN frame");
    FdFrame& fd = out.emplace<FdFrame>();  // data all zero, so the padding is too
    fd.id = id;
    fd.extended = extended;
    fd.flags = static_cast<std::uint8_t>(flags | 0x04);
    std::uint8_t len;
    if (!parse_hex_bytes(rest.substr(2), fd.data.data(), 64, len)) return fail("Invalid CAN frame");
    fd.len = can_length::fd_length(len);
    return {};
  }
  DataFrame& d = out.emplace<DataFrame>();
  d.id = id;
  d.extended = extended;
  if (!parse_hex_bytes(rest, d.data.data(), 8, d.len)) return fail("Invalid CAN frame");
  return {};
}

// Splits at single blanks: the next field, or none at the end of the text.
std::optional<std::string_view> next_field(std::string_view& s, bool& done) noexcept {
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
  for (int i = digits - 1; i >= 0; --i) out += kHex[(id >> (4 * i)) & 15];
}

}  // namespace

Result<void> parse(std::string_view line, DumpLine& out) {
  line = trim(line);
  bool done = false;
  auto time_field = next_field(line, done);
  MORVEK_ASSIGN(out.time_us, parse_time(*time_field));
  auto iface = next_field(line, done);
  if (!iface) return fail("Unexpected end of line");
  auto frame = next_field(line, done);
  if (!frame) return fail("Unexpected end of line");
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
  if (!d && !fd) return;
  char time[48];
  std::uint64_t secs = line.time_us / 1'000'000, us = line.time_us % 1'000'000;
  int n = std::snprintf(time, sizeof time, "(%llu.%06llu) ", static_cast<unsigned long long>(secs),
                        static_cast<unsigned long long>(us));
  out.append(time, static_cast<std::size_t>(n));
  out += line.interface;
  out += ' ';
  if (d) {
    append_id(out, d->id, d->extended);
    out += '#';
    append_hex(out, d->data.data(), std::min<std::size_t>(d->len, 8));
  } else {
    append_id(out, fd->id, fd->extended);
    out += "##";
    out += kHex[fd->flags & 15];
    append_hex(out, fd->data.data(), std::min<std::size_t>(fd->len, 64));
  }
  out += '\n';
}

}  // namespace morvek_core::transport::candump
