/*
 * Checks whether a packet is a frame a CAN bus can send, and parses and applies the receive
 * filters of the `filter` option. check takes the packet's CAN header and bounds its identifier by
 * the 11- or 29-bit maximum. It treats frames over 8 bytes as CAN FD, which only a bus opened for
 * FD accepts. parse_list splits "id[:mask]" items at commas and reads each number with parse_u32.
 * An item without a mask gets the full mask of its width, and accepts lets a packet through when
 * any filter matches it.
 */
#include "can_frame.hpp"

#include <string>

#include "../text.hpp"

namespace morvek_core::transport::can_frame {
namespace {

constexpr std::uint32_t kStandardMax = 0x7FF;
constexpr std::uint32_t kExtendedMax = 0x1FFFFFFF;

// Lengths 0-8 count as valid FD lengths too; above 8, only the seven listed sizes pass.
bool is_fd_length(std::size_t n) noexcept {
  switch (n) {
    case 12: case 16: case 20: case 24: case 32: case 48: case 64: return true;
    default: return n <= 8;
  }
}

// Returns -1 for a character that is not a digit of the base, so hex letters are refused in
// decimal.
int digit_value(char c, unsigned base) noexcept {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v;
}

// "+"? digits+, at most 0xFFFFFFFF.
std::optional<std::uint32_t> parse_digits(std::string_view s, unsigned base) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    // Checked after every digit: v never exceeds 0xFFFFFFFF before the multiply, so v * 16 + 15
    // fits in 64 bits; "4294967296" fails at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<CanHeader> check(const Packet& packet, bool fd) {
  if (packet.lin) return Error::invalid_packet("a CAN transport cannot send a LIN frame");
  if (packet.flexray) return Error::invalid_packet("a CAN transport cannot send a FlexRay frame");
  if (!packet.can) return Error::invalid_packet("a CAN transport needs a message with an id");
  CanHeader header = *packet.can;
  const std::uint32_t limit = header.extended ? kExtendedMax : kStandardMax;
  if (header.id > limit) {
    return Error::invalid_packet("identifier 0x" + text::hex_upper(header.id) + " exceeds the " +
                                 (header.extended ? "29-bit" : "11-bit") + " maximum 0x" +
                                 text::hex_upper(limit));
  }
  const std::size_t len = packet.data.size();
  // Either the fd flag or more than 8 bytes makes it CAN FD; 12 bytes with fd false still becomes
  // an FD frame on an FD bus.
  const bool is_fd = len > 8 || header.fd;
  if (!is_fd) {
    if (header.brs) return Error::invalid_packet("bit rate switch needs a CAN FD frame");
    return header;
  }
  if (!fd) {
    return Error::invalid_packet("a " + std::to_string(len) + "-byte (CAN FD) frame on a bus opened without ?fd");
  }
  if (!is_fd_length(len)) {
    return Error::invalid_packet(std::to_string(len) +
                                 " bytes is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)");
  }
  header.fd = true;
  return header;
}

Result<std::uint32_t> parse_u32(std::string_view text) {
  const std::string_view t = text::trim_white_space(text);
  std::optional<std::uint32_t> v;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    v = parse_digits(t.substr(2), 16);
  } else {
    v = parse_digits(t, 10);
  }
  if (!v) return Error::invalid("filter: " + text::quoted(t) + " is not a number");
  return *v;
}

Result<std::vector<Filter>> Filter::parse_list(std::string_view text) {
  std::vector<Filter> filters;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t colon = item.find(':');
    MORVEK_ASSIGN(std::uint32_t id, parse_u32(item.substr(0, colon)));
    // The width follows the value: 0x7FF stays 11-bit, 0x800 becomes 29-bit with default mask
    // 0x1FFFFFFF.
    const bool extended = id > kStandardMax;
    std::uint32_t mask = extended ? kExtendedMax : kStandardMax;
    // A colon with nothing after it keeps the default mask.
    if (colon != std::string_view::npos && colon + 1 < item.size()) {
      MORVEK_ASSIGN(mask, parse_u32(item.substr(colon + 1)));
    }
    filters.push_back(Filter{id, mask, extended});
  }
  return filters;
}

bool Filter::matches(const CanHeader& header) const noexcept {
  // A mask of 0 matches every identifier of the filter's width.
  return header.extended == extended && ((header.id ^ id) & mask) == 0;
}

bool accepts(std::span<const Filter> filters, const Packet& packet) noexcept {
  if (!packet.can || filters.empty()) return true;
  for (const Filter& f : filters) {
    if (f.matches(*packet.can)) return true;
  }
  return false;
}

}  // namespace morvek_core::transport::can_frame
