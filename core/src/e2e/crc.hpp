// The CRCs of the end-to-end profiles, table-driven. Each `*_update` advances a raw
// register over bytes without start value or final XOR, so a CRC over several
// pieces of a frame (the bytes around the CRC field, then a data id) chains through
// one `Crc` accumulator.
#pragma once

#include <cstdint>
#include <span>

namespace morvek_core::e2e::crc {

using Bytes = std::span<const std::uint8_t>;

// Polynomial 0x1D, not reflected (SAE J1850).
std::uint8_t crc8_update(std::uint8_t reg, Bytes data) noexcept;
// Polynomial 0x2F, not reflected (8H2F).
std::uint8_t crc8h2f_update(std::uint8_t reg, Bytes data) noexcept;
// Polynomial 0x1021, not reflected (CCITT).
std::uint16_t crc16_update(std::uint16_t reg, Bytes data) noexcept;
// Polynomial 0xF4ACFB13, reflected (P4).
std::uint32_t crc32p4_update(std::uint32_t reg, Bytes data) noexcept;
// Polynomial 0x42F0E1EBA9EA3693, reflected (ECMA-182 in its XZ form).
std::uint64_t crc64_update(std::uint64_t reg, Bytes data) noexcept;

// A running CRC: start value, register updates over any number of pieces, final XOR.
template <class Reg, Reg (*Update)(Reg, Bytes) noexcept, Reg Init, Reg XorOut>
class Crc {
 public:
  Crc& update(Bytes data) noexcept {
    reg_ = Update(reg_, data);
    return *this;
  }
  Crc& update(std::uint8_t byte) noexcept { return update(Bytes(&byte, 1)); }
  Reg value() const noexcept { return static_cast<Reg>(reg_ ^ XorOut); }

 private:
  Reg reg_ = Init;
};

using Crc8 = Crc<std::uint8_t, crc8_update, 0xFF, 0xFF>;           // SAE J1850
using Crc8Zero = Crc<std::uint8_t, crc8_update, 0x00, 0x00>;       // the same with start and XOR 0
using Crc8H2F = Crc<std::uint8_t, crc8h2f_update, 0xFF, 0xFF>;
using Crc16 = Crc<std::uint16_t, crc16_update, 0xFFFF, 0x0000>;    // CCITT-FALSE
using Crc32P4 = Crc<std::uint32_t, crc32p4_update, 0xFFFFFFFFu, 0xFFFFFFFFu>;
using Crc64 = Crc<std::uint64_t, crc64_update, ~std::uint64_t{0}, ~std::uint64_t{0}>;

// One-shot forms.
inline std::uint8_t crc8(Bytes data) noexcept { return Crc8().update(data).value(); }
inline std::uint8_t crc8h2f(Bytes data) noexcept { return Crc8H2F().update(data).value(); }
inline std::uint16_t crc16(Bytes data) noexcept { return Crc16().update(data).value(); }
inline std::uint32_t crc32p4(Bytes data) noexcept { return Crc32P4().update(data).value(); }
inline std::uint64_t crc64(Bytes data) noexcept { return Crc64().update(data).value(); }

}  // namespace morvek_core::e2e::crc
