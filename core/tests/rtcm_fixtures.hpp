// Small builders for RTCM test records and frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "gnss/rtcm_bits.hpp"
#include "value.hpp"

namespace morvek_core::value {
// Values print in their text form in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << to_text(v); }
}  // namespace morvek_core::value

namespace rtcm_fixtures {

using morvek_core::value::List;
using morvek_core::value::Map;
using morvek_core::value::Value;

// Each of these wraps one C++ value in a Value, so expected records read as short nested calls.
inline Value I(std::int64_t v) { return Value(v); }
inline Value D(double v) { return Value(v); }
inline Value S(const char* s) { return Value(s); }
inline Value L(std::initializer_list<Value> items) { return Value(List(items)); }
// Entries are appended to the Map in the order given, each key paired with its already built
// Value.
inline Value M(std::initializer_list<std::pair<const char*, Value>> entries) {
  Map m;
  for (const auto& e : entries) m.emplace_back(e.first, e.second);
  return Value(std::move(m));
}
inline Value Sig(int band, const char* attr) { return L({I(band), S(attr)}); }

// A frame around a payload, with its CRC.
inline std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& payload) {
  // Three header bytes, the payload and three CRC bytes: a 19-byte payload gives a 25-byte frame
  // with f[1] = 0x00 and f[2] = 0x13.
  std::vector<std::uint8_t> f(payload.size() + 6, 0);
  f[0] = 0xD3;
  f[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[2] = static_cast<std::uint8_t>(payload.size() & 0xFF);
  std::copy(payload.begin(), payload.end(), f.begin() + 3);
  // The CRC covers the header and payload only (the first 22 bytes in that example) and is stored
  // most significant byte first.
  const std::uint32_t crc = morvek_core::gnss::rtcm::crc24q(f.data(), payload.size() + 3);
  f[payload.size() + 3] = static_cast<std::uint8_t>(crc >> 16);
  f[payload.size() + 4] = static_cast<std::uint8_t>(crc >> 8);
  f[payload.size() + 5] = static_cast<std::uint8_t>(crc);
  return f;
}

// Writes fields of given widths; the payload is padded to whole bytes.
class Bits {
 public:
  // Each call hands the field to the writer and returns this builder, so fields chain in the order
  // they are written.
  Bits& u(unsigned n, std::uint64_t v) {
    w_.u(n, v);
    return *this;
  }
  Bits& s(unsigned n, std::int64_t v) {
    w_.s(n, v);
    return *this;
  }
  Bits& sm(unsigned n, std::int64_t v) {
    w_.sm(n, v);
    return *this;
  }
  // The written bit count is rounded up to whole bytes: 13 bits give 2 bytes, 16 bits also give 2.
  std::vector<std::uint8_t> payload() const {
    return std::vector<std::uint8_t>(buf_.begin(), buf_.begin() + static_cast<long>((w_.pos() + 7) / 8));
  }

 private:
  // buf_ is declared before w_, so it is built first and the writer gets a live pointer; the 1100
  // zero bytes bound what one payload can hold.
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1100, 0);
  morvek_core::gnss::rtcm::BitWriter w_{buf_.data(), buf_.size()};
};

}  // namespace rtcm_fixtures
