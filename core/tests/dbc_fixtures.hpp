// Small builders for signal-database tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbc/mod.hpp"

namespace dbc_fixtures {

namespace db = morvek_core::dbc;

// Sets only the name, start bit, size, byte order and signedness; every other Signal field keeps
// its default, and by default a signal is little-endian and unsigned.
inline db::Signal sig(std::string name, std::uint32_t start, std::uint32_t size, bool motorola = false,
                      bool is_signed = false) {
  db::Signal s;
  s.name = std::move(name);
  s.start_bit = start;
  s.size = size;
  s.motorola = motorola;
  s.is_signed = is_signed;
  return s;
}

inline db::Message msg(std::string name, std::uint32_t size, std::vector<db::Signal> signals,
                       std::uint32_t id = 0x100) {
  db::Message m;
  m.name = std::move(name);
  m.size = size;
  m.id = id;
  m.signals = std::move(signals);
  // prepare() runs after the signals are moved in, so it sees the complete list.
  m.prepare();
  return m;
}

template <class T>
std::string error_text(const morvek_core::Result<T>& r) {
  // Yields "<ok>" on success so that a failure message has text to show either way.
  return r.ok() ? std::string("<ok>") : r.error().to_string();
}

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> l) {
  std::vector<std::uint8_t> out;
  // Each int is narrowed to a byte, so values outside 0..255 wrap modulo 256: 256 becomes 0 and -1
  // becomes 255.
  for (int b : l) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

}  // namespace dbc_fixtures
