// Loading a SOME/IP service description file: JSON when the file name's
// extension is "json" in any letter case, FIBEX XML otherwise.
#pragma once

#include <string>
#include <string_view>

#include "../result.hpp"
#include "../time.hpp"
#include "model.hpp"

namespace morvek_core::someip {

// Whether the last component of `path` has the extension "json" (any case); a
// point in first position does not start an extension.
bool is_json_path(std::string_view path) noexcept;

// Reads the file (posix::read_file, asking `interrupt` while a pipe makes it
// wait) and the description in it. The errors carry no path: the codec puts it
// in front.
Result<ServiceModel> load(const std::string& path, const time::Interrupt& interrupt = {});

}  // namespace morvek_core::someip
