// Frames of tests/data/dbc/vehicle.dbc for the benchmarks that decode them: the
// same four messages in turn with pseudo-random bytes (the float message's
// exponent bytes kept small so that every value is finite), the same sequence
// in every run.
#pragma once

#include <cstdint>

#include "message.hpp"

namespace morvek_bench {

class VehicleFrames {
 public:
  // The next frame: 8 bytes, its identifier and, for 29-bit ones, the extended flag.
  morvek_core::message::Packet next() {
    static constexpr std::uint32_t kIds[4] = {256, 512, 0x0C040100, 1025};
    morvek_core::message::Packet p;
    p.data.resize(8);
    for (auto& b : p.data) {
      seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(seed_ >> 56);
    }
    const std::uint32_t id = kIds[count_++ % 4];
    if (id == 0x0C040100) {
      p.data[3] &= 0x3F;
      p.data[4] &= 0x3F;
    }
    p.can = morvek_core::message::CanHeader{id, id > 0x7FF, false, false};
    return p;
  }

 private:
  std::uint64_t seed_ = 1;
  std::uint64_t count_ = 0;
};

}  // namespace morvek_bench
