// The nmea codec: NMEA 0183 text streams to one message per sentence, and the
// GGA, RMC, VTG, HDT and ZDA sentences from named messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stream_codec.hpp"

namespace morvek_core::codec::nmea {

// Decoding gives one message per complete line of the packet's source, from its
// '$' or '!' to its line feed, with the timestamp and source of the packet that
// completed it; a line the sentence reader refuses becomes a nameless message
// carrying the line.
class Nmea final : public StreamCodec<Nmea> {
 public:
  // "the nmea codec takes no argument"; the option `talker` (two ASCII capital
  // letters, default "GP"); any other option is refused under "the nmea codec".
  static Result<CodecBox> open(CodecSpec spec);

  // The talker "GP", as when the option is not given.
  Nmea() : Nmea(std::string(kDefaultTalker)) {}
  explicit Nmea(std::string talker) : talker_(std::move(talker)) {}

  // One packet per message named GGA, RMC, VTG, HDT or ZDA.
  Status encode(const Message& msg, std::vector<Packet>& out) override;

 private:
  friend StreamCodec<Nmea>;
  static constexpr std::string_view kLabel = "the nmea codec";
  static constexpr std::string_view kDefaultTalker = "GP";
  static constexpr bool kFramesCarrySource = true;
  static std::size_t scan(gnss::ByteView bytes, const FrameSink& sink);
  bool read(gnss::ByteView line, std::string& name, message::Fields& fields);

  std::string talker_;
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

namespace morvek_core::codec {
extern template class StreamCodec<nmea::Nmea>;
}
