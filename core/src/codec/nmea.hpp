// The nmea codec: NMEA 0183 text streams to one message per sentence, and the
// GGA, RMC, VTG, HDT and ZDA sentences from named messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../gnss/stream.hpp"
#include "mod.hpp"

namespace morvek_core::codec::nmea {

class Nmea final : public Codec {
 public:
  // "the nmea codec takes no argument"; the option `talker` (two ASCII capital
  // letters, default "GP"); any other option is refused under "the nmea codec".
  static Result<CodecBox> open(CodecSpec spec);

  explicit Nmea(std::string talker) : talker_(std::move(talker)) {}

  // One packet per message named GGA, RMC, VTG, HDT or ZDA.
  Status encode(const Message& msg, std::vector<Packet>& out) override;
  // One message per complete line of the packet's source; never fails. A line the
  // sentence reader refuses becomes a nameless message carrying the line.
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  // Cut into lines, each read only when its message is handed out.
  bool cuts_frames() const noexcept override { return true; }
  void cut(Packet&& packet, FrameList& frames) override;
  Result<const std::string*> decode_single(const Packet& packet, message::Fields& fields) override;

 private:
  std::string talker_;
  std::string name_;  // of the last sentence read
  gnss::Reassembly lines_;
};

// The body helpers, exposed for tests.

// "H:M:S" with three decimal numbers as seconds of the day (no range check).
Result<double> parse_time(std::string_view text);
// hhmmss.ss of seconds of the day, wrapping at 24 hours; none when the time has no
// such form (negative, not finite, or beyond what centiseconds can count).
std::optional<std::string> hhmmss(double seconds);
// `value` in plain decimal notation with exactly `decimals` digits after the point;
// empty when absent.
std::string opt(std::optional<double> value, int decimals);
// Degrees as (d)ddmm.mmmmm and the hemisphere letter; "," when absent.
std::string angle(std::optional<double> degrees, int degree_digits, char positive, char negative);

}  // namespace morvek_core::codec::nmea
