/*
 * Turns UBX frames into named messages and builds NAV-PVT frames from messages. Decoding asks the
 * catalogue to recognise a frame by class, id and payload; an unknown frame still gets a hex name
 * plus its class and id. Encoding refuses every name but NAV-PVT. It fills a zeroed 92-byte
 * payload field by field through put, with defaults taken from the message time, and frames it.
 * The shared stream operations are instantiated at the end of this file.
 */
#include "ubx.hpp"

#include <cmath>
#include <limits>

#include "../bytes.hpp"
#include "../gnss/fields.hpp"
#include "../gnss/time.hpp"
#include "../gnss/ubx_catalogue.hpp"
#include "../gnss/ubx_frame.hpp"
#include "../numeric.hpp"
#include "../text.hpp"

namespace morvek_core::codec::ubx {
namespace {

namespace frames = gnss::ubx;
using gnss::ByteView;
using value::Value;

constexpr char kHex[] = "0123456789ABCDEF";

// The name and fields of a complete frame; the name is kept in `name`.
void decode_frame(ByteView frame, std::string& name, message::Fields& fields) {
  // Bytes 2 and 3 hold the class and id; the caller guarantees at least kOverhead bytes, so both
  // indexes exist.
  const std::uint8_t cls = frame[2], id = frame[3];
  // The payload is everything after the header, less the whole overhead (header and trailing
  // bytes).
  const ByteView payload = frame.subspan(frames::kHeader, frame.size() - frames::kOverhead);
  if (const frames::Type* type = frames::recognise(cls, id, payload)) {
    name.assign(frames::message_name(*type));
    frames::append_fields(*type, payload, fields);
  } else {
    // Each byte becomes two uppercase hex digits, high nibble first. For example, class 0x0A and
    // id 0x35 give "UBX-0A-35".
    const char text[] = {'U', 'B', 'X', '-', kHex[cls >> 4], kHex[cls & 15], '-', kHex[id >> 4], kHex[id & 15]};
    name.assign(text, sizeof text);
    fields.reserve(2);
    fields.emplace_back("class", std::int64_t{cls});
    fields.emplace_back("msg_id", std::int64_t{id});
  }
}

// A field given in the message, divided by the scale and rounded half away from
// zero, range-checked against T; absent gives the default as it is.
template <class T>
Status put(gnss::Fields& fields, std::array<std::uint8_t, 92>& payload, std::size_t at, std::string_view name,
           T default_value, double scale = 1) {
  MORVEK_ASSIGN(const std::optional<double> v, fields.f64(name));
  T raw = default_value;
  if (v) {
    // std::round rounds halves away from zero. For example, lat 47.12345675 with scale 1e-7 gives
    // 471234568, and -2.5 gives -3.
    const double r = std::round(*v / scale);
    // NaN fails every comparison, so it is out of range too.
    if (!(std::fabs(r) < 9e15 && r >= static_cast<double>(std::numeric_limits<T>::min()) &&
          r <= static_cast<double>(std::numeric_limits<T>::max()))) {
      return gnss::Fields::out_of_range(name, text::plain(*v));
    }
    raw = static_cast<T>(r);
  }
  bytes::store_le<T>(payload.data() + at, raw);
  return {};
}

}  // namespace

std::size_t Ubx::scan(ByteView bytes, const FrameSink& sink) { return frames::scan(bytes, sink); }

bool Ubx::read(ByteView frame, std::string& name, message::Fields& fields) {
  // Only a direct decode_single can pass something this short; false leaves the message nameless.
  if (frame.size() < frames::kOverhead) return false;  // not a frame the cut gave
  decode_frame(frame, name, fields);
  return true;
}

// Wraps the payload with class 0x01 and id 0x07, the pair encode uses for NAV-PVT.
gnss::Bytes Ubx::frame(const std::array<std::uint8_t, 92>& payload) { return frames::frame(0x01, 0x07, payload); }

Status Ubx::encode(const Message& msg, std::vector<Packet>& out) {
  if (!msg.name || *msg.name != "NAV-PVT") {
    std::string text = "the ubx codec cannot encode ";
    text::append_quoted(text, msg.name ? std::string_view(*msg.name) : std::string_view());
    text += " (NAV-PVT; other packets: send their bytes as data)";
    return Error::unsupported(std::move(text));
  }
  gnss::Fields f(msg.fields);
  // What decoding adds and encoding does not write.
  for (std::string_view ignored : {"class", "msg_id", "reserved1", "flags3"}) f.take(ignored);

  // The message time supplies the defaults for the time fields: the civil date comes from the
  // floored Unix second, and itow and nanosec are derived from the same t.
  const double t = gnss::message_time(msg);
  const gnss::Civil c = gnss::civil_from_unix(gnss::unix_floor(t));
  // Value-initialised, so bytes no put writes (78 to 83) stay zero.
  std::array<std::uint8_t, 92> p{};
  MORVEK_TRY(put<std::uint32_t>(f, p, 0, "itow", gnss::gps_time(t).tow_ms));
  MORVEK_TRY(put<std::uint16_t>(f, p, 4, "year", numeric::clamp_cast<std::uint16_t>(c.year)));
  MORVEK_TRY(put<std::uint8_t>(f, p, 6, "month", static_cast<std::uint8_t>(c.month)));
  MORVEK_TRY(put<std::uint8_t>(f, p, 7, "day", static_cast<std::uint8_t>(c.day)));
  MORVEK_TRY(put<std::uint8_t>(f, p, 8, "hour", static_cast<std::uint8_t>(c.hour)));
  MORVEK_TRY(put<std::uint8_t>(f, p, 9, "min", static_cast<std::uint8_t>(c.minute)));
  MORVEK_TRY(put<std::uint8_t>(f, p, 10, "sec", static_cast<std::uint8_t>(c.second)));
  MORVEK_TRY(put<std::uint8_t>(f, p, 11, "valid", 7));
  MORVEK_TRY(put<std::uint32_t>(f, p, 12, "time_accuracy", 0));
  MORVEK_TRY(put<std::int32_t>(f, p, 16, "nanosec", gnss::nanos_of(t)));
  MORVEK_TRY(put<std::uint8_t>(f, p, 20, "fix_type", 3));
  MORVEK_TRY(put<std::uint8_t>(f, p, 21, "flags", 1));
  MORVEK_TRY(put<std::uint8_t>(f, p, 22, "flags2", 0));
  MORVEK_TRY(put<std::uint8_t>(f, p, 23, "num_satellites", 0));
  MORVEK_TRY(put<std::int32_t>(f, p, 24, "lon", 0, 1e-7));
  MORVEK_TRY(put<std::int32_t>(f, p, 28, "lat", 0, 1e-7));
  MORVEK_TRY(put<std::int32_t>(f, p, 32, "height", 0, 1e-3));
  MORVEK_TRY(put<std::int32_t>(f, p, 36, "height_msl", 0, 1e-3));
  MORVEK_TRY(put<std::uint32_t>(f, p, 40, "h_acc", 0, 1e-3));
  MORVEK_TRY(put<std::uint32_t>(f, p, 44, "v_acc", 0, 1e-3));
  MORVEK_TRY(put<std::int32_t>(f, p, 48, "vel_north", 0, 1e-3));
  MORVEK_TRY(put<std::int32_t>(f, p, 52, "vel_east", 0, 1e-3));
  MORVEK_TRY(put<std::int32_t>(f, p, 56, "vel_down", 0, 1e-3));
  MORVEK_TRY(put<std::int32_t>(f, p, 60, "g_speed", 0, 1e-3));
  MORVEK_TRY(put<std::int32_t>(f, p, 64, "head_motion", 0, 1e-5));
  MORVEK_TRY(put<std::uint32_t>(f, p, 68, "s_acc", 0, 1e-3));
  MORVEK_TRY(put<std::uint32_t>(f, p, 72, "head_acc", 0, 1e-5));
  MORVEK_TRY(put<std::uint16_t>(f, p, 76, "pdop", 0, 0.01));
  MORVEK_TRY(put<std::int32_t>(f, p, 84, "head_vehicle", 0, 1e-5));
  MORVEK_TRY(put<std::int16_t>(f, p, 88, "magnetic_declination", 0, 0.01));
  MORVEK_TRY(put<std::uint16_t>(f, p, 90, "magnetic_declination_accuracy", 0, 0.01));
  // Runs only after every put has succeeded, so a failing field returns before finish and before
  // any packet is added.
  MORVEK_TRY(f.finish("NAV-PVT"));

  Packet& packet = out.emplace_back();
  packet.data = frame(p);
  return {};
}

}  // namespace morvek_core::codec::ubx

// Explicit instantiation: the shared StreamCodec operations are compiled here, beside Ubx's hooks.
template class morvek_core::codec::StreamCodec<morvek_core::codec::ubx::Ubx>;
