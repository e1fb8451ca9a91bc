// Shared by the end-to-end tests: building protections from compact configurations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "codec/e2e.hpp"
#include "value.hpp"

namespace e2e_test {

using Bytes = std::vector<std::uint8_t>;
using morvek_core::value::Map;
using morvek_core::value::Value;

inline Value I(std::int64_t v) { return Value(v); }

// A failed create records a non-fatal test failure with the error text and returns a default
// Protection, so the test keeps running and fails later on its own checks.
inline morvek_core::codec::e2e::Protection protection(std::size_t size, Map config) {
  auto r = morvek_core::codec::e2e::Protection::create("Msg", size, Value(std::move(config)));
  if (!r.ok()) ADD_FAILURE() << r.error().to_string();
  return r.ok() ? std::move(r).value() : morvek_core::codec::e2e::Protection{};
}

inline Value id_list(std::initializer_list<std::int64_t> ids) {
  // The ids become a typed int64 array inside a Value, keeping their given order.
  return Value(morvek_core::value::Array(std::vector<std::int64_t>(ids)));
}

// The ids 1 through 16 in ascending order.
inline Value id_list_1_to_16() {
  return id_list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

}  // namespace e2e_test
