/*
 * Maps a signal's start bit, size and byte order to frame positions, either as a list of (byte,
 * bit) pairs or as a Layout that reads and writes the signal as one block of bytes. Both convert a
 * big-endian start bit with start ^ 7 into a count from the most significant bit of byte 0, where
 * the signal is one contiguous run.
 */
#include "bits.hpp"

namespace morvek_core::dbc::bits {

std::optional<std::vector<Position>> positions(std::uint32_t start_bit, std::uint32_t size,
                                               bool big_endian, std::size_t length) {
  // 64-bit sums: a start near 2^32 plus a size cannot wrap.
  const std::uint64_t bits_available = static_cast<std::uint64_t>(length) * 8;
  std::vector<Position> out;
  if (!big_endian) {
    if (std::uint64_t{start_bit} + size > bits_available) return std::nullopt;
    out.reserve(size);
    for (std::uint64_t k = 0; k < size; ++k) {
      std::uint64_t n = std::uint64_t{start_bit} + k;
      out.push_back({static_cast<std::uint32_t>(n / 8), static_cast<std::uint8_t>(n % 8)});
    }
    return out;
  }
  // Example: start bit 7 with size 16 gives s = 0; the least significant bit, c = 15, is byte 1,
  // bit 0.
  const std::uint64_t s = start_bit ^ 7u;
  if (s + size > bits_available) return std::nullopt;
  out.reserve(size);
  for (std::uint64_t k = 0; k < size; ++k) {
    std::uint64_t c = s + size - 1 - k;
    out.push_back({static_cast<std::uint32_t>(c / 8), static_cast<std::uint8_t>(7 - c % 8)});
  }
  return out;
}

Layout::Layout(std::uint32_t start_bit, std::uint32_t size, bool big_endian) noexcept
    : big_endian_(big_endian) {
  usable_ = size <= 64;
  // Size 64 gets its own case because shifting 1 left by 64 bits is undefined.
  mask_ = size >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
  if (!big_endian) {
    const std::uint64_t end = std::uint64_t{start_bit} + size;  // one past the last bit
    needed_ = (end + 7) / 8;
    first_ = start_bit / 8;
    shift_ = static_cast<std::uint8_t>(start_bit % 8);
    if (size == 0) { count_ = 0; return; }
    // The bytes from the first to the one holding the last bit: start 4 with size 64 gives end 68
    // and 9 bytes.
    count_ = static_cast<std::uint8_t>((end - 1) / 8 - first_ + 1);
    within_word_ = count_ <= 8;
    word_shift_ = shift_;
    return;
  }
  // Counted from the most significant bit of byte 0 the signal is one run s..s+size-1.
  const std::uint64_t s = start_bit ^ 7u;
  const std::uint64_t end = s + size;
  needed_ = (end + 7) / 8;
  first_ = static_cast<std::uint32_t>(s / 8);
  if (size == 0) { count_ = 0; return; }
  const std::uint64_t last = (end - 1) / 8;
  count_ = static_cast<std::uint8_t>(last - first_ + 1);
  shift_ = static_cast<std::uint8_t>(7 - (end - 1) % 8);
  within_word_ = count_ <= 8;
  // A byte-swapped 8-byte load puts the span in the top 8 * count_ bits: start 7 with size 16
  // gives count 2, shift 0 and 64 - 16 + 0 = 48.
  if (within_word_) word_shift_ = static_cast<std::uint8_t>(64 - 8 * count_ + shift_);
}

std::uint64_t Layout::read(std::span<const std::uint8_t> frame) const noexcept {
  if (count_ == 0) return 0;
  const std::uint8_t* p = frame.data() + first_;
  // 128 bits, because up to nine bytes are gathered before the shift.
  unsigned __int128 acc = 0;
  if (big_endian_) {
    for (unsigned i = 0; i < count_; ++i) acc = (acc << 8) | p[i];
  } else {
    for (unsigned i = count_; i-- > 0;) acc = (acc << 8) | p[i];
  }
  return static_cast<std::uint64_t>(acc >> shift_) & mask_;
}

void Layout::write(std::span<std::uint8_t> frame, std::uint64_t pattern) const noexcept {
  if (count_ == 0) return;
  std::uint8_t* p = frame.data() + first_;
  unsigned __int128 acc = 0;
  if (big_endian_) {
    for (unsigned i = 0; i < count_; ++i) acc = (acc << 8) | p[i];
  } else {
    for (unsigned i = count_; i-- > 0;) acc = (acc << 8) | p[i];
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(mask_) << shift_;
  // Only the bits under the shifted mask change; bits of the pattern above the size are dropped.
  acc = (acc & ~m) | ((static_cast<unsigned __int128>(pattern & mask_) << shift_) & m);
  if (big_endian_) {
    for (unsigned i = count_; i-- > 0;) { p[i] = static_cast<std::uint8_t>(acc); acc >>= 8; }
  } else {
    for (unsigned i = 0; i < count_; ++i) { p[i] = static_cast<std::uint8_t>(acc); acc >>= 8; }
  }
}

}  // namespace morvek_core::dbc::bits
