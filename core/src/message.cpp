/*
 * Implements the LIN parity and checksum arithmetic, the case-insensitive FlexRay channel parser,
 * the header and range check a Packet runs before it is used, field lookup by name and the
 * wall-clock timestamp. None of these functions keeps state between calls.
 */
#include "message.hpp"

#include <ctime>

namespace morvek_core::message {

std::uint8_t protected_id(std::uint8_t id) noexcept {
  auto bit = [id](int n) { return (id >> n) & 1; };
  // P0 is the even parity of bits 0, 1, 2 and 4, and P1 the inverted parity of bits 1, 3, 4 and 5;
  // for id 0x01 both are 1, giving 0xC1.
  int p0 = bit(0) ^ bit(1) ^ bit(2) ^ bit(4);
  int p1 = !(bit(1) ^ bit(3) ^ bit(4) ^ bit(5));
  return static_cast<std::uint8_t>((id & 0x3F) | (p0 << 6) | (p1 << 7));
}

std::uint8_t compute(LinChecksum model, std::uint8_t id, ByteView data) noexcept {
  // Diagnostic frames (0x3C, 0x3D) always use the classic checksum.
  bool classic = model == LinChecksum::Classic || (id & 0xFE) == 0x3C;
  unsigned sum = classic ? 0 : protected_id(id);
  for (std::uint8_t b : data) {
    sum += b;
    // Subtracting 255 drops the carry out of bit 8 and adds it back in, so the sum stays below
    // 256; for example 0xF0 + 0x20 = 0x110 becomes 0x11.
    if (sum >= 256) sum -= 255;
  }
  return static_cast<std::uint8_t>(~sum);
}

std::optional<FlexRayChannel> parse_flexray_channel(std::string_view text) noexcept {
  std::string up(text);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "A") return FlexRayChannel::A;
  if (up == "B") return FlexRayChannel::B;
  if (up == "AB" || up == "A+B" || up == "BOTH") return FlexRayChannel::AB;
  return std::nullopt;
}

Result<void> Packet::check_headers() const {
  // Each has_value() counts as 0 or 1, so this is the number of headers present.
  int headers = can.has_value() + lin.has_value() + flexray.has_value();
  if (headers > 1) return Error::invalid_packet("a packet is a CAN, a LIN or a FlexRay frame, not several");
  if (lin) {
    if (lin->id > 63) return Error::invalid_packet("LIN identifier " + std::to_string(lin->id) + " is not in 0..=63");
    if (data.size() > 8)
      return Error::invalid_packet("a LIN frame has at most 8 data bytes, not " + std::to_string(data.size()));
  }
  if (flexray) {
    if (flexray->slot == 0 || flexray->slot > 2047)
      return Error::invalid_packet("FlexRay slot " + std::to_string(flexray->slot) + " is not in 1..=2047");
    if (flexray->cycle > 63)
      return Error::invalid_packet("FlexRay cycle " + std::to_string(flexray->cycle) + " is not in 0..=63");
    // An odd payload or one longer than 254 bytes is rejected.
    if (data.size() % 2 != 0 || data.size() > 254)
      return Error::invalid_packet("a FlexRay payload is an even number of bytes up to 254, not " +
                                   std::to_string(data.size()));
  }
  return {};
}

const Value* Message::field(std::string_view name) const noexcept {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

double now_timestamp() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace morvek_core::message
