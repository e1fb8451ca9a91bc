// The mapping between field values and JSON values, which decides the field types
// users see in records decoded through a JSON model (GNSS codecs).
#pragma once

#include <nlohmann/json.hpp>

#include "value.hpp"

namespace morvek_core::value {

// Objects keep their names sorted byte by byte (std::map with std::string keys).
using Json = nlohmann::json;

// Never fails: NaN and infinities become null, integral floats below 9e15 integers.
Json to_json(const Value& v);
// Never fails; consumes its input so texts and element lists move.
Value from_json(Json&& j);

}  // namespace morvek_core::value
