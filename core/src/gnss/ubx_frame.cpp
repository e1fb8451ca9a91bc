#include "ubx_frame.hpp"

namespace morvek_core::gnss::ubx {

std::pair<std::uint8_t, std::uint8_t> checksum(ByteView bytes) noexcept {
  // Both sums run modulo 2^32 and are cut to 8 bits once: 256 divides 2^32, so the
  // low bytes are those of the modulo-256 sums. Blocks of 16 bytes advance them at
  // once: over x0..x15, A gains the sum of the block and B gains 16 A plus each
  // byte weighted by the number of steps it stays in A (16 - j).
  std::uint32_t a = 0, b = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  for (; i + 16 <= n; i += 16) {
    std::uint32_t sum = 0, weighted = 0;
    for (std::uint32_t j = 0; j < 16; ++j) {
      sum += p[i + j];
      weighted += (16 - j) * p[i + j];
    }
    b += 16 * a + weighted;
    a += sum;
  }
  for (; i < n; ++i) {
    a += p[i];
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
