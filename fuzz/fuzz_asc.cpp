// Any bytes as an ASC log: read every record until the end.
#include <cstddef>
#include <cstdint>

#include "fuzz_log_input.hpp"
#include "transport/asc.hpp"

using namespace morvek_core::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asc::Reader reader(fuzz_file(data, size));
  // Each call consumes at least one line, so the input bounds the loop.
  for (std::size_t i = 0; i <= size; ++i) {
    auto r = reader.next();
    if (r.ok() && !*r) break;
  }
  return 0;
}
