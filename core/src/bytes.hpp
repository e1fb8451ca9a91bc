// Little- and big-endian reads and writes through memcpy, never pointer casts.
// Callers check sizes against what remains before reading.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace morvek_core::bytes {

// Every little-endian load and store is a plain memcpy, which is correct only on a little-endian
// machine; this assert stops builds anywhere else.
static_assert(std::endian::native == std::endian::little, "the core targets little-endian Linux");

template <std::integral T>
inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <std::integral T>
inline T load_be(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
    using U = std::make_unsigned_t<T>;
    // Widened through the unsigned type so a negative value is not sign-extended, then swapped and
    // shifted down. For a uint16 with bytes 12 34, the native read is 0x3412, the swap gives
    // 0x1234000000000000, and the shift by 48 leaves 0x1234.
    v = static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(static_cast<U>(v))) >> (64 - 8 * sizeof(T)));
  }
  return v;
}
template <std::integral T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
template <std::integral T>
inline void store_be(std::uint8_t* p, T v) noexcept {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  // Most significant byte first: 0x1234 gives p[0] = 0x12 and p[1] = 0x34.
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
}
// The float loads read the integer bits, then reinterpret them with bit_cast.
inline float load_f32_le(const std::uint8_t* p) noexcept { return std::bit_cast<float>(load_le<std::uint32_t>(p)); }
inline double load_f64_le(const std::uint8_t* p) noexcept { return std::bit_cast<double>(load_le<std::uint64_t>(p)); }
inline float load_f32_be(const std::uint8_t* p) noexcept { return std::bit_cast<float>(load_be<std::uint32_t>(p)); }
inline double load_f64_be(const std::uint8_t* p) noexcept { return std::bit_cast<double>(load_be<std::uint64_t>(p)); }

template <std::integral T>
inline void append_le(std::vector<std::uint8_t>& out, T v) {
  // The old size is taken before the resize, so the value lands in the new tail.
  std::size_t n = out.size();
  out.resize(n + sizeof(T));
  store_le(out.data() + n, v);
}
template <std::integral T>
inline void append_be(std::vector<std::uint8_t>& out, T v) {
  std::size_t n = out.size();
  out.resize(n + sizeof(T));
  store_be(out.data() + n, v);
}

}  // namespace morvek_core::bytes
