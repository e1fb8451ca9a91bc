// The codecs every registry starts with (internal to the registry).
#pragma once

#include <functional>
#include <string_view>

#include "mod.hpp"

namespace morvek_core::codec {

// Calls `add` once per built-in codec, in the order of the registry's table.
void insert_builtins(const std::function<void(std::string_view, CodecFactory)>& add);

}  // namespace morvek_core::codec
