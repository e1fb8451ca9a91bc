// Any bytes as a BLF log: open it and read every record until the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_log_input.hpp"
#include "transport/blf.hpp"

using namespace morvek_core::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = blf::Reader::open(fuzz_file(data, size));
  if (!reader.ok()) return 0;
  // Every call consumes input or hands out a queued record; no record carries
  // more than 64 data bytes.
  for (std::size_t i = 0; i < (std::size_t{1} << 22); ++i) {
    auto r = reader->next();
    if (r.ok() && !*r) return 0;
    if (r.ok() && (*r)->data.size() > 64) std::abort();
  }
  return 0;
}
