// The two SBF block bodies this system writes, PVTGeodetic (4007 revision 2, 96
// bytes) and AttEuler (5938 revision 0, 44 bytes), as records with one member per
// block field. An absent optional member is written as its do-not-use value.
#pragma once

#include <cstdint>
#include <optional>

#include "sbf_frame.hpp"

namespace morvek_core::sbf::encode {

struct PvtGeodetic {
  std::optional<std::uint32_t> tow;
  std::optional<std::uint16_t> wnc;
  std::uint8_t mode = 0;
  std::uint8_t error = 0;
  std::optional<double> latitude, longitude, height;  // 64-bit in the block
  std::optional<double> undulation, vn, ve, vu, cog;  // 32-bit in the block
  std::optional<double> rx_clk_bias;                  // 64-bit
  std::optional<double> rx_clk_drift;                 // 32-bit
  std::optional<std::uint8_t> time_system, datum, nr_sv;
  std::uint8_t wa_corr_info = 0;
  std::optional<std::uint16_t> reference_id, mean_corr_age;
  std::uint32_t signal_info = 0;
  std::uint8_t alert_flag = 0;
  std::uint8_t nr_bases = 0;
  std::uint16_t ppp_info = 0;
  std::optional<std::uint16_t> latency, h_accuracy, v_accuracy;
  std::uint8_t misc = 0;

  // The 96-byte block.
  Bytes encode() const;
};

struct AttEuler {
  std::optional<std::uint32_t> tow;
  std::optional<std::uint16_t> wnc;
  std::optional<std::uint8_t> nr_sv;
  std::uint8_t error = 0;
  std::uint16_t mode = 0;
  std::optional<double> heading, pitch, roll, pitch_dot, roll_dot, heading_dot;  // 32-bit in the block

  // The 44-byte block.
  Bytes encode() const;
};

}  // namespace morvek_core::sbf::encode
