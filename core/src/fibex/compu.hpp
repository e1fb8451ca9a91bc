// What the compu methods of one coding say, read from its CODING element: the
// scales that turn raw values into physical ones, the unit and the physical
// limits. Most codings reduce to a factor, an offset and a value table (`plain`);
// the rest keep their scales as a coding of the signal database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../dbc/coding.hpp"
#include "../result.hpp"
#include "document.hpp"

namespace morvek_core::fibex {

struct Plain {
  std::vector<std::pair<std::int64_t, std::string>> choices;  // sorted by raw value, stable
  double factor = 1.0;
  double offset = 0.0;
};

struct Compu {
  std::optional<double> min;
  std::optional<double> max;
  std::vector<dbc::coding::Scale> scales;
  std::string unit;

  // Reads the COMPU-METHODS of a CODING element; `id` names the coding in error
  // texts. Units are found through the document's ID index.
  static Result<Compu> read(const Document& doc, xml::Element coding, std::string_view id);

  // Factor, offset and value table when every scale allows it: text scales of one
  // whole value below 9e15 in magnitude, and rational scales that are all the same
  // linear function.
  std::optional<Plain> plain() const;
};

// A scale limit: Infinite without the child or with INTERVAL-TYPE "INFINITE",
// Open for "OPEN", Closed otherwise.
Result<dbc::coding::Limit> bound(xml::Element e, std::string_view child, std::string_view id);
// A physical limit: none without the child or for INTERVAL-TYPE "INFINITE".
Result<std::optional<double>> limit(xml::Element e, std::string_view child, std::string_view id);
// The V values of a COMPU-RATIONAL-COEFFS child, lowest power first.
Result<std::vector<double>> rational(xml::Element coeffs, std::string_view child, std::string_view id);

}  // namespace morvek_core::fibex
