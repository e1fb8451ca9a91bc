/*
 * Turns a spinning lidar's data packets into "scan" messages and scans back into packets. open
 * finds the model among the default profiles and any extra ones from a serialized profile file,
 * then builds the packet encoder from the rpm and return_mode options. decode runs the model over
 * each packet into the reused scratch_. It then either wraps the packet alone in a scan, or adds
 * its firing groups to the open Assembly of its source and closes a scan whenever a group's
 * azimuth past the phase falls below the previous group's. encode gathers the scan's columns
 * through numbers and hands polar or Cartesian points to the encoder.
 */
#include "lidar.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../lidar/profiles.hpp"
#include "../posix.hpp"
#include "../text.hpp"

namespace morvek_core::codec::lidar {
namespace {

using value::Array;
using value::Value;

// fmod keeps the sign of v, so a negative remainder is moved up by one turn: -30 gives 330, and
// 370 gives 10.
double wrap360(double v) noexcept {
  double r = std::fmod(v, 360.0);
  return r < 0 ? r + 360.0 : r;
}

// Joins the names for the error text: {"a", "b"} gives "a, b", and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Each option is taken by name, and the options are finished only after the last take and before
// the codec is built.
Result<CodecBox> Lidar::open(CodecSpec spec) {
  if (!spec.argument || spec.argument->empty()) {
    return Error::invalid("the lidar codec needs a model: lidar:MODEL (default models: " + joined(ld::names()) + ")");
  }
  Options& options = spec.options;
  std::vector<ld::Profile> extra;
  MORVEK_ASSIGN(const std::optional<std::string> path, options.take_str("profiles"));
  if (path) {
    auto bytes = posix::read_file(*path, posix::kDescriptionFileLimit, spec.interrupt);
    if (!bytes.ok()) {
      // A read cut short on request says nothing about the file.
      if (bytes.error().io_kind() == error::IoKind::Interrupted) {
        return std::move(bytes).error().with_context("LiDAR profiles " + *path);
      }
      // Any other read failure becomes an Invalid error that carries the I/O error's detail.
      return Error::invalid("LiDAR profiles " + *path + ": " + bytes.error().detail());
    }
    auto set = ld::proto::ProfileSet::decode(*bytes);
    if (!set.ok()) {
      return Error::invalid(*path + " is not a serialized morvek.lidar.ProfileSet: " + set.error().detail());
    }
    extra = std::move(set->profiles);
  }
  // The profiles decoded from the file go to ld::find with the model name; with no file the list
  // is empty.
  MORVEK_ASSIGN(std::shared_ptr<const ld::Profile> profile, ld::find(*spec.argument, extra));
  MORVEK_ASSIGN(ld::Model model, ld::Model::create(std::move(profile)));

  MORVEK_ASSIGN(const std::optional<std::string> frame, options.take_str("frame"));
  bool per_packet = false;
  // An absent frame or "scan" keeps one message per revolution, "packet" gives one per packet, and
  // anything else fails.
  if (frame && *frame == "packet") {
    per_packet = true;
  } else if (frame && *frame != "scan") {
    return Error::invalid("option frame: " + text::quoted(*frame) + " is not scan or packet");
  }
  MORVEK_ASSIGN(const std::optional<double> phase, options.take_f64("phase"));
  // decode subtracts the phase from every group azimuth; an infinite phase would make wrap360
  // return NaN and break the revolution test.
  if (phase && !std::isfinite(*phase)) return Error::invalid("option phase must be finite");
  MORVEK_ASSIGN(const std::optional<double> rpm, options.take_f64("rpm"));
  MORVEK_ASSIGN(const std::optional<std::string> return_mode, options.take_str("return_mode"));
  MORVEK_ASSIGN(const bool pace, options.take_bool("pace", true));
  std::optional<std::string_view> mode;
  if (return_mode) mode = *return_mode;
  MORVEK_ASSIGN(ld::packet::Encoder encoder, ld::packet::Encoder::create(model, rpm, mode));
  MORVEK_TRY(std::move(options).finish("the lidar codec"));

  // The constructor is private, so the codec is built with new here and the parsed options are set
  // on it afterwards.
  std::unique_ptr<Lidar> codec(new Lidar(std::move(model), encoder));
  codec->phase_ = phase.value_or(0);
  codec->per_packet_ = per_packet;
  codec->pace_ = pace;
  return CodecBox(std::move(codec));
}

Message Lidar::message(const ld::Profile& profile, Assembly& a, message::Bytes data,
                       std::optional<std::uint64_t> source) {
  // Times are in nanoseconds: a first_time of 1500000000 gives a timestamp of 1.5 s, and a point
  // 2000000 ns later gets a time of 0.002. With no first_time both bases are 0, so point times
  // stay absolute seconds.
  const std::int64_t first = a.first_time.value_or(0);
  const double timestamp = a.first_time ? static_cast<double>(*a.first_time) * 1e-9 : 0.0;
  ld::packet::Cloud& c = a.cloud;
  std::vector<float> rel(c.time.size());
  for (std::size_t i = 0; i < rel.size(); ++i) {
    // The difference of two far-apart saturated times still fits: take it in 128 bits.
    const auto d = static_cast<numeric::i128>(c.time[i]) - first;
    rel[i] = static_cast<float>(static_cast<double>(d) * 1e-9);
  }
  Message m;
  m.name = "scan";
  m.fields.reserve(14);
  m.fields.emplace_back("timestamp", Value(timestamp));
  m.fields.emplace_back("model", Value(profile.name));
  // Return mode and rpm are null when the packets added did not report them.
  m.fields.emplace_back("return_mode", a.return_mode ? Value(a.return_mode->name) : Value());
  m.fields.emplace_back("rpm", a.rpm ? Value(std::int64_t{*a.rpm}) : Value());
  m.fields.emplace_back("packets", Value::from_u64(a.packets));
  m.fields.emplace_back("x", Value(Array(std::move(c.x))));
  m.fields.emplace_back("y", Value(Array(std::move(c.y))));
  m.fields.emplace_back("z", Value(Array(std::move(c.z))));
  m.fields.emplace_back("intensity", Value(Array(std::move(c.intensity))));
  m.fields.emplace_back("channel", Value(Array(std::move(c.channel))));
  m.fields.emplace_back("azimuth", Value(Array(std::move(c.azimuth))));
  m.fields.emplace_back("distance", Value(Array(std::move(c.distance))));
  m.fields.emplace_back("return", Value(Array(std::move(c.ret))));
  m.fields.emplace_back("time", Value(Array(std::move(rel))));
  // The columns were moved out and time was only copied, so clear leaves the whole cloud empty and
  // ready for the next revolution.
  c.clear();
  message::Packet& p = m.packet.emplace();
  p.timestamp = timestamp;
  p.source = source;
  // In per-packet mode these are the input packet's bytes; a scan closed from a revolution carries
  // no data.
  p.data = std::move(data);
  return m;
}

Status Lidar::decode(Packet&& packet, std::vector<Message>& out) {
  MORVEK_TRY(model_.decode_into(packet.data, packet.timestamp, scratch_));
  const ld::packet::DecodedPacket& d = scratch_;
  const ld::Profile& profile = model_.profile();
  if (per_packet_) {
    // Per-packet mode keeps no state across calls: each packet becomes its own one-packet scan.
    Assembly a;
    if (!d.groups.empty()) a.first_time = d.groups.front().time;
    a.cloud.append(scratch_.cloud);
    a.return_mode = d.return_mode;
    a.packets = 1;
    a.rpm = d.motor_rpm;
    out.push_back(message(profile, a, std::move(packet.data), packet.source));
    return {};
  }
  // Each source, the empty optional included, has its own open revolution until end_source drops
  // it.
  Assembly& a = assemblies_[packet.source];
  std::size_t taken = 0;
  // Trace with phase 0 and a previous group at 350: a group at 355 joins the open scan; one at 2
  // closes it after it takes this packet's points before group 2's first point; a new scan then
  // starts with 2 and a following 10. taken marks how many of this packet's points have gone into
  // closed scans.
  for (std::size_t g = 0; g < d.groups.size(); ++g) {
    const ld::packet::Group& group = d.groups[g];
    const double rel = wrap360(group.azimuth - phase_);
    if (g == 0) {
      // A wrap at the first group puts the whole packet in the new revolution, so the old scan
      // closes without any of this packet's points.
      if (a.last_azimuth && rel < *a.last_azimuth) {
        out.push_back(message(profile, a, {}, packet.source));
        a = Assembly();
        a.packets = 1;
        a.first_time = group.time;
      } else {
        ++a.packets;
        if (!a.first_time) a.first_time = group.time;
      }
    } else if (a.last_azimuth && *a.last_azimuth > rel) {
      a.cloud.append_range(d.cloud, taken, group.first_point);
      taken = group.first_point;
      out.push_back(message(profile, a, {}, packet.source));
      a = Assembly();
      a.packets = 1;
      a.first_time = group.time;
    }
    // Every group updates last_azimuth, so each comparison is with the group just before it,
    // across packets too.
    a.last_azimuth = rel;
  }
  a.cloud.append_range(d.cloud, taken, d.cloud.size());
  // Return mode and rpm are set only here, so a scan closed mid-packet keeps those of the packet
  // before.
  a.return_mode = d.return_mode;
  a.rpm = d.motor_rpm;
  return {};
}

Result<std::optional<std::vector<double>>> numbers(std::vector<const message::Field*>& fields,
                                                   std::string_view name) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if ((*it)->first != name) continue;
    const Value& v = (*it)->second;
    // Only the pointer is erased and the field stays in msg, so v remains valid. A second field of
    // the same name stays in the list and later fails encode as an unknown field.
    fields.erase(it);
    using K = Value::Kind;
    switch (v.kind()) {
      case K::Null: return std::optional<std::vector<double>>();
      case K::Array: return std::optional<std::vector<double>>(v.if_array()->to_f64());
      case K::Bool: return std::optional<std::vector<double>>(std::vector<double>{*v.if_bool() ? 1.0 : 0.0});
      case K::Int: return std::optional<std::vector<double>>(std::vector<double>{static_cast<double>(*v.if_int())});
      case K::UInt: return std::optional<std::vector<double>>(std::vector<double>{static_cast<double>(*v.if_uint())});
      case K::Float: return std::optional<std::vector<double>>(std::vector<double>{*v.if_float()});
      default:
        return Error::encode("field " + std::string(name) + ": " + value::to_text(v) + " is not numbers");
    }
  }
  return std::optional<std::vector<double>>();
}

Status Lidar::encode(const Message& msg, std::vector<Packet>& out) {
  if (!msg.name || *msg.name != "scan") {
    return Error::unsupported("the lidar codec encodes \"scan\" messages, not " +
                              text::quoted(msg.name ? std::string_view(*msg.name) : std::string_view()));
  }
  // Fields are read through pointers: the point columns are never copied whole.
  std::vector<const message::Field*> fields;
  fields.reserve(msg.fields.size());
  for (const auto& f : msg.fields) {
    const std::string_view n = f.first;
    // decode writes these fields but encode does not use them, so a decoded scan can be encoded
    // again without an unknown-field error.
    if (n == "rpm" || n == "time" || n == "model" || n == "return" || n == "packets" || n == "return_mode") continue;
    fields.push_back(&f);
  }
  MORVEK_ASSIGN(const auto timestamp, numbers(fields, "timestamp"));
  double t;
  if (!timestamp) {
    // With no timestamp field, the message's packet time is used, then the current time.
    t = msg.packet && msg.packet->timestamp ? *msg.packet->timestamp : message::now_timestamp();
  } else {
    if (timestamp->size() != 1) return Error::encode("field timestamp: expected one number");
    t = timestamp->front();
  }
  if (!std::isfinite(t)) return Error::encode("field timestamp: " + text::plain(t) + " is not a finite time");
  MORVEK_ASSIGN(auto intensity, numbers(fields, "intensity"));
  MORVEK_ASSIGN(auto distance, numbers(fields, "distance"));
  MORVEK_ASSIGN(auto azimuth, numbers(fields, "azimuth"));
  MORVEK_ASSIGN(auto channel, numbers(fields, "channel"));
  MORVEK_ASSIGN(auto x, numbers(fields, "x"));
  MORVEK_ASSIGN(auto y, numbers(fields, "y"));
  MORVEK_ASSIGN(auto z, numbers(fields, "z"));
  ld::packet::Points points;
  // Polar columns win when all three are present; x, y and z have already been taken and are
  // dropped, as for a decoded scan that carries both.
  if (distance && azimuth && channel) {
    points = ld::packet::Polar{std::move(*distance), std::move(*azimuth), std::move(*channel)};
  } else if (!distance && !azimuth && !channel && x && y && z) {
    points = ld::packet::Cartesian{std::move(*x), std::move(*y), std::move(*z)};
  } else {
    return Error::encode("a scan needs x, y and z, or distance, azimuth and channel");
  }
  // Every known field has been removed by now, so any field left over is one a scan does not have.
  if (!fields.empty()) return Error::encode("a scan has no field " + text::quoted(fields.front()->first));
  return encoder_.encode(model_, points, intensity ? &*intensity : nullptr, t, out);
}

}  // namespace morvek_core::codec::lidar
