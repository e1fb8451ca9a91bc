// Payloads and frames for the UBX tests, written field by field.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gnss/ubx_frame.hpp"
#include "message.hpp"
#include "value.hpp"

namespace morvek_test::ubx {

using Bytes = std::vector<std::uint8_t>;
using morvek_core::value::Value;

// A zero-filled payload with little-endian writers.
struct Payload {
  // The payload bytes, zero wherever no writer has put a value.
  Bytes b;
  explicit Payload(std::size_t n) : b(n, 0) {}
  // Copies the object bytes of v at offset at, so fields come out little-endian only on a
  // little-endian host. The caller keeps at + sizeof v within the size given to the constructor.
  // It returns *this so that writes chain.
  template <class T>
  Payload& put(std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
    return *this;
  }
  Payload& u1(std::size_t at, std::uint8_t v) { return put(at, v); }
  Payload& i1(std::size_t at, std::int8_t v) { return put(at, v); }
  Payload& u2(std::size_t at, std::uint16_t v) { return put(at, v); }
  Payload& i2(std::size_t at, std::int16_t v) { return put(at, v); }
  Payload& u4(std::size_t at, std::uint32_t v) { return put(at, v); }
  Payload& i4(std::size_t at, std::int32_t v) { return put(at, v); }
  Payload& r4(std::size_t at, float v) { return put(at, v); }
  Payload& r8(std::size_t at, double v) { return put(at, v); }
  // Copies the characters without a terminator; the zero fill leaves the rest of a fixed-width
  // field as NUL.
  Payload& text(std::size_t at, const std::string& s) {
    std::memcpy(b.data() + at, s.data(), s.size());
    return *this;
  }
};

// Wraps the UBX framer so tests can build a whole frame from class, id and payload in one call.
inline Bytes frame_of(std::uint8_t cls, std::uint8_t id, const Bytes& payload) {
  return morvek_core::gnss::ubx::frame(cls, id, payload);
}

// A NAV-PVT payload with every field set to a distinct value.
inline Payload nav_pvt_payload() {
  // NAV-PVT payloads are 92 bytes; the offsets below sit inside that and cover it up to byte 91.
  Payload p(92);
  p.u4(0, 345600123).u2(4, 2024).u1(6, 3).u1(7, 14).u1(8, 15).u1(9, 9).u1(10, 26).u1(11, 0x37);
  p.u4(12, 25).i4(16, -123456).u1(20, 3).u1(21, 0x81).u1(22, 0xE0).u1(23, 17);
  p.i4(24, 115166667).i4(28, 481173000).i4(32, 545400).i4(36, 498500).u4(40, 1200).u4(44, 2500);
  p.i4(48, -150).i4(52, 275).i4(56, 12).i4(60, 312).i4(64, 18000000).u4(68, 80).u4(72, 1500000);
  p.u2(76, 135).u1(78, 0x0B).u1(79, 0x44).u1(80, 1).u1(81, 2).u1(82, 3).u1(83, 4);
  p.i4(84, -9000000).i2(88, -312).u2(90, 250);
  return p;
}

// Short forms for the expected integer and double values of decoded fields.
inline Value I(std::int64_t v) { return Value(v); }
inline Value F(double v) { return Value(v); }

}  // namespace morvek_test::ubx
