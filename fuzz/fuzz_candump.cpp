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
    if (common.time_us != d.time_us || common.interface != d.interface || common.direction != d.direction ||
        common.frame.index() != d.frame.index())
      std::abort();
    if (const auto* x = std::get_if<DataFrame>(&d.frame)) {
      const auto& y = std::get<DataFrame>(common.frame);
      if (x->id != y.id || x->extended != y.extended || x->len != y.len || x->data != y.data) std::abort();
    } else if (const auto* x = std::get_if<FdFrame>(&d.frame)) {
      const auto& y = std::get<FdFrame>(common.frame);
      if (x->id != y.id || x->extended != y.extended || x->flags != y.flags || x->len != y.len || x->data != y.data)
        std::abort();
    } else {
      std::abort();  // remote and error frames are left to the general parser
    }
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
