// The FIBEX XML form of a SOME/IP service description: SERVICE-INTERFACES and
// DATATYPES under ELEMENTS, CODINGS under PROCESSING-INFORMATION. A service
// interface, parameter or member that cannot be read is left out; a datatype or
// coding that cannot be read fails the load.
#pragma once

#include <cstdint>
#include <span>

#include "../fibex/document.hpp"
#include "../result.hpp"
#include "model.hpp"

namespace morvek_core::someip {

// Reads a description; the model comes back linked (ServiceModel::link).
Result<ServiceModel> read_xml(std::span<const std::uint8_t> bytes);
// The same over a document already parsed, which the fibex codec shares with
// its network reader.
Result<ServiceModel> read_xml(const fibex::Document& doc);

}  // namespace morvek_core::someip
