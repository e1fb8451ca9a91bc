/*
 * Encodes PVTGeodetic and AttEuler messages into SBF blocks, and decodes any block into a message.
 * Encoding copies the message's fields into a gnss::Fields and hands them to a per-block builder.
 * The builder takes each known field in turn, fills tow and wnc from the message's time and
 * several absent integers with 0, then calls finish with the block's name. Decoding leaves cutting
 * to block::scan_blocks and naming to block::interpret, then adds the block's revision from its
 * ID.
 */
#include "sbf.hpp"

#include <limits>

#include "../gnss/fields.hpp"
#include "../gnss/sbf_blocks.hpp"
#include "../gnss/sbf_encode.hpp"
#include "../gnss/time.hpp"
#include "../numeric.hpp"
#include "../text.hpp"

namespace morvek_core::codec::sbf {
namespace {

using gnss::Fields;
using value::Value;
namespace block = morvek_core::sbf;

// An unsigned field of the block's width: Bool, Int, or a whole finite Float in
// range; anything else is out of range.
template <class U>
Result<std::optional<U>> int_field(Fields& f, std::string_view name) {
  const Value* v = f.take(name);
  if (!v) return std::optional<U>();
  // The maximum of U, widened to 64 bits, bounds both the Int and the Float checks. For uint8_t,
  // 255 and 255.0 pass, while 256, -1 and 2.5 are out of range.
  constexpr std::uint64_t max = std::numeric_limits<U>::max();
  // A Bool counts as 1 or 0 in any width.
  if (const bool* b = v->if_bool()) return std::optional<U>(*b ? 1 : 0);
  if (const std::int64_t* i = v->if_int(); i && *i >= 0 && static_cast<std::uint64_t>(*i) <= max)
    return std::optional<U>(static_cast<U>(*i));
  if (const double* d = v->if_float(); d && numeric::is_integral(*d) && *d >= 0 && *d <= static_cast<double>(max))
    return std::optional<U>(static_cast<U>(*d));
  return Fields::out_of_range(name, value::to_text(*v));
}

// The block's time of week and week number, the encode time's where not given.
Status put_epoch(Fields& f, const gnss::GpsTime& g, std::optional<std::uint32_t>& tow,
                 std::optional<std::uint16_t>& wnc) {
  MORVEK_ASSIGN(auto t, int_field<std::uint32_t>(f, "tow"));
  MORVEK_ASSIGN(auto w, int_field<std::uint16_t>(f, "wnc"));
  // A given tow or wnc is kept even if it disagrees with the message time. The week from the time
  // is cast to 16 bits.
  tow = t.value_or(g.tow_ms);
  wnc = w.value_or(static_cast<std::uint16_t>(g.week));
  return {};
}

// A decoded field made in its place: an Int, or Null when absent.
template <class U>
void put(message::Fields& out, std::string_view name, std::optional<U> n) {
  // The pair is built in place from the name and an int64. Without a value, the Value is
  // constructed from an empty tuple.
  if (n) out.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::int64_t{*n}));
  else out.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>());
}

void drop_decoded(Fields& f) {
  // revision is the field read adds to every decoded message. Dropping it and mode_name first
  // keeps them from reaching finish when a decoded message is sent back.
  f.remove_all("mode_name");
  f.remove_all("revision");
}

Result<block::Bytes> pvt_geodetic(Fields& f, const gnss::GpsTime& g) {
  drop_decoded(f);
  bool mode_2d = false;
  // mode_2d must be a real Bool, not 0 or 1. It sets the top bit of mode, so mode 4 with mode_2d
  // true writes 0x84.
  if (const Value* v = f.take("mode_2d")) {
    const bool* b = v->if_bool();
    if (!b) return Error::encode("field mode_2d: " + value::to_text(*v) + " is not a boolean");
    mode_2d = *b;
  }
  block::encode::PvtGeodetic r;
  MORVEK_TRY(put_epoch(f, g, r.tow, r.wnc));
  MORVEK_ASSIGN(auto mode, int_field<std::uint8_t>(f, "mode"));
  MORVEK_ASSIGN(auto error, int_field<std::uint8_t>(f, "error"));
  r.mode = static_cast<std::uint8_t>(mode.value_or(0) | (mode_2d ? 0x80 : 0));
  r.error = error.value_or(0);
  MORVEK_ASSIGN(r.latitude, f.f64("latitude"));
  MORVEK_ASSIGN(r.longitude, f.f64("longitude"));
  MORVEK_ASSIGN(r.height, f.f64("height"));
  MORVEK_ASSIGN(r.undulation, f.f64("undulation"));
  MORVEK_ASSIGN(r.vn, f.f64("vn"));
  MORVEK_ASSIGN(r.ve, f.f64("ve"));
  MORVEK_ASSIGN(r.vu, f.f64("vu"));
  MORVEK_ASSIGN(r.cog, f.f64("cog"));
  MORVEK_ASSIGN(r.rx_clk_bias, f.f64("rx_clk_bias"));
  MORVEK_ASSIGN(r.rx_clk_drift, f.f64("rx_clk_drift"));
  // An absent time system or datum is written as 0 (GPS time, WGS84), which is
  // what receivers of these blocks have always been given.
  MORVEK_ASSIGN(auto time_system, int_field<std::uint8_t>(f, "time_system"));
  MORVEK_ASSIGN(auto datum, int_field<std::uint8_t>(f, "datum"));
  r.time_system = time_system.value_or(0);
  r.datum = datum.value_or(0);
  // nr_sv is assigned its optional directly, so an absent value reaches the builder as absent
  // rather than 0. The same holds for reference_id, mean_corr_age, latency and the accuracies.
  MORVEK_ASSIGN(r.nr_sv, int_field<std::uint8_t>(f, "nr_sv"));
  MORVEK_ASSIGN(auto wa_corr_info, int_field<std::uint8_t>(f, "wa_corr_info"));
  r.wa_corr_info = wa_corr_info.value_or(0);
  MORVEK_ASSIGN(r.reference_id, int_field<std::uint16_t>(f, "reference_id"));
  MORVEK_ASSIGN(r.mean_corr_age, int_field<std::uint16_t>(f, "mean_corr_age"));
  MORVEK_ASSIGN(auto signal_info, int_field<std::uint32_t>(f, "signal_info"));
  MORVEK_ASSIGN(auto alert_flag, int_field<std::uint8_t>(f, "alert_flag"));
  MORVEK_ASSIGN(auto nr_bases, int_field<std::uint8_t>(f, "nr_bases"));
  MORVEK_ASSIGN(auto ppp_info, int_field<std::uint16_t>(f, "ppp_info"));
  r.signal_info = signal_info.value_or(0);
  r.alert_flag = alert_flag.value_or(0);
  r.nr_bases = nr_bases.value_or(0);
  r.ppp_info = ppp_info.value_or(0);
  MORVEK_ASSIGN(r.latency, int_field<std::uint16_t>(f, "latency"));
  MORVEK_ASSIGN(r.h_accuracy, int_field<std::uint16_t>(f, "h_accuracy"));
  MORVEK_ASSIGN(r.v_accuracy, int_field<std::uint16_t>(f, "v_accuracy"));
  MORVEK_ASSIGN(auto misc, int_field<std::uint8_t>(f, "misc"));
  r.misc = misc.value_or(0);
  // Reached only after every known field has been read; "PVTGeodetic" names the block in finish's
  // result.
  MORVEK_TRY(f.finish("PVTGeodetic"));
  return r.encode();
}

Result<block::Bytes> att_euler(Fields& f, const gnss::GpsTime& g) {
  drop_decoded(f);
  block::encode::AttEuler r;
  MORVEK_TRY(put_epoch(f, g, r.tow, r.wnc));
  MORVEK_ASSIGN(r.nr_sv, int_field<std::uint8_t>(f, "nr_sv"));
  MORVEK_ASSIGN(auto error, int_field<std::uint8_t>(f, "error"));
  MORVEK_ASSIGN(auto mode, int_field<std::uint16_t>(f, "mode"));
  r.error = error.value_or(0);
  r.mode = mode.value_or(0);
  MORVEK_ASSIGN(r.heading, f.f64("heading"));
  MORVEK_ASSIGN(r.pitch, f.f64("pitch"));
  MORVEK_ASSIGN(r.roll, f.f64("roll"));
  MORVEK_ASSIGN(r.pitch_dot, f.f64("pitch_dot"));
  MORVEK_ASSIGN(r.roll_dot, f.f64("roll_dot"));
  MORVEK_ASSIGN(r.heading_dot, f.f64("heading_dot"));
  MORVEK_TRY(f.finish("AttEuler"));
  return r.encode();
}

}  // namespace

Status Sbf::encode(const Message& msg, std::vector<Packet>& out) {
  // The message time is converted to GPS time once, and gives both builders their default tow and
  // wnc.
  const gnss::GpsTime g = gnss::gps_time(gnss::message_time(msg));
  // Fields are taken from this copy, so msg itself is left as it is.
  Fields f(msg.fields);
  const std::string_view name = msg.name ? std::string_view(*msg.name) : std::string_view();
  Result<block::Bytes> r = Error::closed();
  if (name == "PVTGeodetic") r = pvt_geodetic(f, g);
  else if (name == "AttEuler") r = att_euler(f, g);
  else
    return Error::unsupported("the sbf codec cannot encode " + text::quoted(name) +
                              " (PVTGeodetic, AttEuler; other blocks: send their bytes as data)");
  if (!r.ok()) return std::move(r).error();
  out.emplace_back().data = std::move(r).value();
  return {};
}

// The cutting of blocks out of the stream, and what is kept for later, is entirely
// block::scan_blocks.
std::size_t Sbf::scan(gnss::ByteView bytes, const FrameSink& sink) { return block::scan_blocks(bytes, sink); }

bool Sbf::read(gnss::ByteView raw, std::string& name, message::Fields& fields) {
  if (raw.size() < 8) return false;  // shorter than a block header: not a cut block
  bool has_fields = false;
  // interpret fills fields for the block types it has a table for and sets has_fields. type can
  // name a block even without such a table, and is always set when has_fields is.
  const auto type = block::interpret(raw, fields, has_fields);
  if (has_fields) {
    name.assign(*type);
  } else {
    // The time tag of a block without a field table, with the revision.
    const block::Header h = block::header_of(raw);
    if (type) {
      name.assign(*type);
    } else {
      // A block interpret cannot name is named by its number; block number 4007 becomes
      // "Block4007".
      name = "Block" + std::to_string(h.number);
    }
    // Room for tow, wnc and the revision added below.
    fields.reserve(3);
    put(fields, "tow", h.tow);
    put(fields, "wnc", h.wnc);
  }
  // raw[5] is the high byte of the little-endian block ID, so its top three bits are the revision.
  // For example raw[5] = 0x4F gives revision 2.
  put(fields, "revision", std::optional<std::uint8_t>(raw[5] >> 5));  // ID bits 13 to 15
  return true;
}

}  // namespace morvek_core::codec::sbf

// Explicit instantiation matching the extern template in sbf.hpp, so the StreamCodec members for
// Sbf are compiled here.
template class morvek_core::codec::StreamCodec<morvek_core::codec::sbf::Sbf>;
