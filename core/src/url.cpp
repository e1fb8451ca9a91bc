/*
 * Splits transport URLs and codec specs into their parts without checking them against any
 * transport or codec. Endpoint::parse splits at the first "://", checks and lower-cases the
 * scheme, keeps the address up to the first "?" and turns the query into string options.
 * CodecSpec::parse splits a spec at its first colon.
 */
#include "url.hpp"

#include "text.hpp"

namespace morvek_core::url {

using value::Value;

namespace {

// Letters, digits, '+', '-' and '.'. Any of them may come first, so "1x" passes.
bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<Endpoint> Endpoint::parse(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return Error::invalid(text::quoted(url) +
                          " is not a transport URL (scheme://address, e.g. can://vcan0, udp://192.168.0.10:5000, "
                          "tcp://host:28784, mem://bus)");
  std::string_view scheme = url.substr(0, sep);
  // An empty scheme, as in "://x", is refused.
  bool valid = !scheme.empty();
  for (char c : scheme) valid = valid && scheme_char(c);
  if (!valid) return Error::invalid("invalid URL scheme " + text::quoted(scheme));

  Endpoint ep;
  ep.scheme = ascii_lower(scheme);
  std::string_view rest = url.substr(sep + 3);
  std::size_t q = rest.find('?');
  ep.address = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    // Pieces split on '&', and empty ones from "&&" or a trailing '&' are skipped. A value is
    // everything after the piece's first '=', so "a=b=c" gives a = "b=c", and a bare "key" gets an
    // empty string. Nothing is percent-decoded.
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (piece.empty()) continue;
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) ep.options.insert(std::string(piece), Value(std::string()));
      else ep.options.insert(std::string(piece.substr(0, eq)), Value(piece.substr(eq + 1)));
    }
  }
  return ep;
}

Result<CodecSpec> CodecSpec::parse(std::string_view spec, Options options) {
  std::size_t colon = spec.find(':');
  std::string_view name = spec.substr(0, colon);
  if (name.empty()) return Error::invalid("invalid codec " + text::quoted(spec));
  CodecSpec cs;
  cs.name = ascii_lower(name);
  // "dbc:" gives an empty argument, while "dbc" gives none; ":x" is refused for its empty name.
  // The interrupt keeps its default.
  if (colon != std::string_view::npos) cs.argument = std::string(spec.substr(colon + 1));
  cs.options = std::move(options);
  return cs;
}

}  // namespace morvek_core::url
