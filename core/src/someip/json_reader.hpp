// The JSON form of a SOME/IP service description: "datatypes" and "interfaces"
// with their deployments under "network.someip". Items that cannot be used are
// left out with a warning in the model; only a document that is not a JSON
// object fails.
#pragma once

#include <cstdint>
#include <span>

#include "../result.hpp"
#include "model.hpp"

namespace morvek_core::someip {

// The JSON form's predefined type names ("UInt8" ... "String"), each a coded
// datatype with a coding of the same ID.
void add_predefined_types(ServiceModel& model);

// Reads a description; the model comes back linked (ServiceModel::link).
Result<ServiceModel> read_json(std::span<const std::uint8_t> bytes);

}  // namespace morvek_core::someip
