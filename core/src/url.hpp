// Transport URLs and codec specs. The parsers know nothing of individual transports
// or codecs: they never check an address, an argument or an option name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "options.hpp"
#include "result.hpp"
#include "time.hpp"

namespace morvek_core::url {

using value::Options;

// scheme://address?key=value&key
struct Endpoint {
  std::string scheme;   // ASCII letters lower-cased
  std::string address;  // as written, up to the first "?"
  Options options;      // the query, each value a Str

  static Result<Endpoint> parse(std::string_view url);
};

// name[:argument] plus keyword options
struct CodecSpec {
  std::string name;                     // ASCII letters lower-cased
  std::optional<std::string> argument;  // everything after the first ":"
  Options options;
  // Asked while the codec's open waits on something outside the process, such
  // as a description file that is a pipe (posix::read_file); none: never asked.
  time::Interrupt interrupt;

  // Tools and tests spell specs out; the interrupt is theirs to leave out.
  CodecSpec() = default;
  CodecSpec(std::string name, std::optional<std::string> argument, Options options, time::Interrupt interrupt = {})
      : name(std::move(name)),
        argument(std::move(argument)),
        options(std::move(options)),
        interrupt(std::move(interrupt)) {}

  static Result<CodecSpec> parse(std::string_view spec, Options options);
};

// ASCII lower-casing, byte by byte (other bytes unchanged).
std::string ascii_lower(std::string_view s);

}  // namespace morvek_core::url
