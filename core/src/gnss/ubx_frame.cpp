#include "ubx_frame.hpp"

namespace morvek_core::gnss::ubx {

std::pair<std::uint8_t, std::uint8_t> checksum(ByteView bytes) noexcept {
  // Both sums run modulo 2^32 and are cut to 8 bits once: 256 divides 2^32, so the
  // low bytes are those of the modulo-256 sums.
  std::uint32_t a = 0, b = 0;
  for (std::uint8_t x : bytes) {
    a += x;
    b += a;
  }
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
}

Bytes frame(std::uint8_t cls, std::uint8_t id, ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + kOverhead);
  out.push_back(kSync1);
  out.push_back(kSync2);
  out.push_back(cls);
  out.push_back(id);
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  const auto [a, b] = checksum(ByteView(out).subspan(2));
  out.push_back(a);
  out.push_back(b);
  return out;
}

}  // namespace morvek_core::gnss::ubx
