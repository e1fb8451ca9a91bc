/*
 * Turns the two encode records into framed SBF blocks. Each encode() zero-fills a fixed-size body
 * and writes every member, in block order, through a Writer whose cursor only moves forward.
 * Absent optionals are written as their do-not-use values, and framed() then adds the sync mark,
 * header, padding and CRC.
 */
#include "sbf_encode.hpp"

#include <bit>

#include "../bytes.hpp"

namespace morvek_core::sbf::encode {
namespace {

// Writes little-endian values at increasing offsets of a body.
struct Writer {
  // Each put moves this cursor by the size of the type written, so the order of the calls in
  // encode() fixes every field's offset.
  std::uint8_t* p;

  template <class T>
  void put(T v) {
    bytes::store_le(p, v);
    p += sizeof(T);
  }
  template <class T>
  void put(std::optional<T> v, T dnu) { put(v.value_or(dnu)); }
  // 64-bit float fields.
  void f64(std::optional<double> v) { put(std::bit_cast<std::uint64_t>(v.value_or(kDnuFloat))); }
  // 32-bit float fields: the nearest 32-bit float (ties to even, infinities beyond
  // the range, NaN stays NaN).
  void f32(std::optional<double> v) { put(std::bit_cast<std::uint32_t>(static_cast<float>(v.value_or(kDnuFloat)))); }
};

Bytes framed(std::uint16_t number, std::uint8_t revision, ByteView body) {
  auto block = frame_block(number, revision, body);
  return std::move(block).value();  // fixed bodies always frame
}

}  // namespace

Bytes PvtGeodetic::encode() const {
  // 87 bytes of fields; with the 8-byte header that makes 95, which frame_block pads with one zero
  // byte to the 96-byte block.
  std::uint8_t body[87] = {};
  Writer w{body};
  w.put(tow, kDnuU32);
  w.put(wnc, kDnuU16);
  w.put(mode);
  w.put(error);
  w.f64(latitude);
  w.f64(longitude);
  w.f64(height);
  w.f32(undulation);
  w.f32(vn);
  w.f32(ve);
  w.f32(vu);
  w.f32(cog);
  w.f64(rx_clk_bias);
  w.f32(rx_clk_drift);
  w.put(time_system, kDnuU8);
  w.put(datum, kDnuU8);
  w.put(nr_sv, kDnuU8);
  w.put(wa_corr_info);
  w.put(reference_id, kDnuU16);
  w.put(mean_corr_age, kDnuU16);
  w.put(signal_info);
  w.put(alert_flag);
  w.put(nr_bases);
  w.put(ppp_info);
  w.put(latency, kDnuU16);
  w.put(h_accuracy, kDnuU16);
  w.put(v_accuracy, kDnuU16);
  w.put(misc);
  return framed(4007, 2, ByteView(body, sizeof body));
}

Bytes AttEuler::encode() const {
  std::uint8_t body[36] = {};
  Writer w{body};
  w.put(tow, kDnuU32);
  w.put(wnc, kDnuU16);
  w.put(nr_sv, kDnuU8);
  w.put(error);
  w.put(mode);
  // Two zero bytes between mode and heading, which keep heading at body offset 12.
  w.put(std::uint16_t{0});
  w.f32(heading);
  w.f32(pitch);
  w.f32(roll);
  w.f32(pitch_dot);
  w.f32(roll_dot);
  w.f32(heading_dot);
  return framed(5938, 0, ByteView(body, sizeof body));
}

}  // namespace morvek_core::sbf::encode
