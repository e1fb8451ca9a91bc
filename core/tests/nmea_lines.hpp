// NMEA test lines: a body wrapped with its '$', checksum and no line end.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace morvek_test {

inline std::string nmea_checksum(std::string_view body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  return hex;
}

// "$" + body + "*" + checksum; a body starting with '!' keeps it as its start.
inline std::string nmea_line(std::string_view body) {
  const bool bang = !body.empty() && body[0] == '!';
  std::string out;
  if (!bang) out += '$';
  out += body;
  out += '*';
  out += nmea_checksum(bang ? body.substr(1) : body);
  return out;
}

}  // namespace morvek_test
