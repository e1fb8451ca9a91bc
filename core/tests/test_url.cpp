/*
 * Checks the URL parsers: Endpoint::parse splits a transport URL into a lower-cased scheme, an
 * address and query options, and CodecSpec::parse splits a codec spec into a lower-cased name and
 * an optional argument, keeping any options it is given. Each test walks a table under
 * SCOPED_TRACE, so a failure names its input. The opts helper flattens parsed Options into a
 * string map for comparison, and the error tables compare both the error kind and the full message
 * text.
 */
#include <gtest/gtest.h>

#include "url.hpp"

using namespace morvek_core;
using namespace morvek_core::url;
using morvek_core::value::Value;

namespace {
// Relies on every option value being a string, which holds for values parsed from a URL query; the
// map lets EXPECT_EQ compare the options as a whole.
std::map<std::string, std::string> opts(const Options& o) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : o) out[k] = *v.if_str();
  return out;
}
using M = std::map<std::string, std::string>;
}  // namespace

TEST(Endpoint, Parse) {
  // The table fixes the rules. The scheme is lower-cased but the address keeps its case. A
  // repeated key keeps its last value ("echo=1&echo=0" gives "0"), and empty segments between '&'
  // are dropped. Only the first '=' splits a pair, with no percent or '+' decoding and no trimming
  // of spaces. Keys keep their case and may be empty. The scheme may hold digits, '+', '-' and
  // '.', and may start with a digit. The address runs to the first '?', so a later "://" belongs
  // to it.
  const struct { const char* url; const char* scheme; const char* address; M options; } cases[] = {
      {"mem://bus?echo&filter=0x100:0x700", "mem", "bus", {{"echo", ""}, {"filter", "0x100:0x700"}}},
      {"MEM://Bus?echo=1&echo=0", "mem", "Bus", {{"echo", "0"}}},
      {"file:///tmp/log.blf", "file", "/tmp/log.blf", {}},
      {"mem://bus?", "mem", "bus", {}},
      {"mem://bus?&&", "mem", "bus", {}},
      {"mem://?echo", "mem", "", {{"echo", ""}}},
      {"mem://bus?a=b=c", "mem", "bus", {{"a", "b=c"}}},
      {"mem://bus?x=%41&y=a+b& z ", "mem", "bus", {{"x", "%41"}, {"y", "a+b"}, {" z ", ""}}},
      {"mem://bus?=x&Echo", "mem", "bus", {{"", "x"}, {"Echo", ""}}},
      {"udp+x-1.2://a", "udp+x-1.2", "a", {}},
      {"tcp://host:1://x=y?q", "tcp", "host:1://x=y", {{"q", ""}}},
      {"9p://a", "9p", "a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Endpoint::parse(c.url);
    // ASSERT ends this case on failure, so r-> is never reached on an error result.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->address, c.address);
    EXPECT_EQ(opts(r->options), c.options);
  }
}

TEST(Endpoint, Errors) {
  // A string with no "://" gets the explanatory message with examples. An empty scheme, an
  // underscore or a space makes the scheme invalid. All of these report Kind::Invalid.
  const struct { const char* url; const char* error; } cases[] = {
      {"can0", R"("can0" is not a transport URL (scheme://address, e.g. can://vcan0, udp://192.168.0.10:5000, tcp://host:28784, mem://bus))"},
      {"://x", R"(invalid URL scheme "")"},
      {"my_bus://x", R"(invalid URL scheme "my_bus")"},
      {"Bad Scheme://x", R"(invalid URL scheme "Bad Scheme")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Endpoint::parse(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(CodecSpec, Parse) {
  // The name is the part before the first ':', lower-cased; the argument is everything after it,
  // case and further colons kept. With no colon the argument is nullopt, while "raw:" yields an
  // empty string. A leading space is not trimmed, so " raw" stays " raw".
  const struct { const char* spec; const char* name; std::optional<std::string> arg; } cases[] = {
      {"dbc:vehicle.dbc", "dbc", "vehicle.dbc"}, {"RAW", "raw", std::nullopt}, {"raw:", "raw", ""},
      {"dbc:a:b", "dbc", "a:b"}, {"Dbc:C:\\Path\\X.DBC", "dbc", "C:\\Path\\X.DBC"}, {" raw", " raw", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    Options o;
    // The options handed in must survive into the result, as checked by contains("strict").
    o.insert("strict", Value(true));
    auto r = CodecSpec::parse(c.spec, std::move(o));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->argument, c.arg);
    EXPECT_TRUE(r->options.contains("strict"));
  }
  // An empty spec and an empty name before ':' are both rejected; bad[0] selects which quoted
  // input the message must show.
  for (const char* bad : {"", ":x"}) {
    auto r = CodecSpec::parse(bad, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), std::string("invalid codec ") + (bad[0] ? R"(":x")" : R"("")"));
  }
}
