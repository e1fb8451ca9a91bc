/*
 * Chooses the reader for a description file by its name and hands that reader the file's bytes.
 */
#include "load.hpp"

#include "../posix.hpp"
#include "json_reader.hpp"
#include "xml_reader.hpp"

namespace morvek_core::someip {

bool is_json_path(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // Only '/' separates components. A name with no point, or a leading point as in ".json", gives
  // false.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  const char* want = "json";
  for (std::size_t i = 0; i < 4; ++i) {
    // Compares without regard to case by OR-ing 0x20, so "a/B.JSON" matches but "x.json.bak" does
    // not.
    if ((ext[i] | 0x20) != want[i]) return false;
  }
  return true;
}

Result<ServiceModel> load(const std::string& path, const time::Interrupt& interrupt) {
  // Any error from reading the file returns before parsing starts.
  MORVEK_ASSIGN(const std::vector<std::uint8_t> bytes, posix::read_file(path, posix::kDescriptionFileLimit, interrupt));
  if (is_json_path(path)) return read_json(bytes);
  return read_xml(bytes);
}

}  // namespace morvek_core::someip
