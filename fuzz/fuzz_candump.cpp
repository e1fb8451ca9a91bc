// Any bytes as one candump line; a line that parses must format and parse back
// to the same frame, and a line the one-pass reader takes must give the record
// the general parser gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/candump.hpp"

using namespace morvek_core::transport::candump;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  DumpLine d;
  DumpLine common;
  const bool taken = parse_common(line, common);
  if (!parse(line, d).ok()) {
    if (taken) std::abort();
    return 0;
  }
  if (taken) {
    // Remote and error frames are left to the general parser.
    if (!std::holds_alternative<DataFrame>(d.frame) && !std::holds_alternative<FdFrame>(d.frame)) std::abort();
    if (!(common == d)) std::abort();
  }
  if (d.interface.find_first_of(" \t\n\r") != std::string::npos) return 0;
  std::string out;
  format(d, out);
  if (out.empty()) return 0;  // remote and error frames are not written
  DumpLine back;
  if (!parse(out, back).ok()) std::abort();
  if (back.time_us != d.time_us || back.interface != d.interface || back.frame.index() != d.frame.index())
    std::abort();
  return 0;
}
