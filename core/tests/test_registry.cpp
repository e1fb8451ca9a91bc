/*
 * Tests the codec and transport registries. Each is a process-wide table from a lower-cased name
 * to a factory. open() parses a spec or URL, looks up the name, and runs the factory. An unknown
 * name fails with Invalid and lists the sorted known names. Registering under any letter case
 * replaces the entry for that name and does not add one. Registrations persist for the rest of the
 * process, so tests that list names depend on what earlier tests added. Other tests cover
 * factories that call back into the registry, a factory replaced while it runs, the raw codec's
 * behaviour, and concurrent opens and registrations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "codec/mod.hpp"
#include "codec/raw.hpp"
#include "fakes.hpp"
#include "transport/mod.hpp"

namespace {

using namespace morvek_core;
using message::Message;
using message::Packet;
using url::CodecSpec;
using url::Endpoint;
using value::Options;
using morvek_test::FakeCodec;
using morvek_test::FakeTransport;

// Builds options whose keys all map to the string "1"; the tests check only which keys are
// present.
Options opts(std::initializer_list<std::string> keys) {
  Options o;
  for (const auto& k : keys) o.insert(k, value::Value(std::string("1")));
  return o;
}

std::string error_text(const Error& e) { return e.to_string(); }

// First in this file: later tests add schemes to the process-wide registry.
TEST(TransportRegistry, StartsWithTheBuiltinSchemes) {
  // An exact list, so this holds only while no earlier test has registered a transport scheme.
  EXPECT_EQ(transport::schemes(), (std::vector<std::string>{"can", "file", "mem", "serial", "tcp", "udp"}));
  auto r = transport::open("ftp://host");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "unknown transport \"ftp\" (known: can, file, mem, serial, tcp, udp)");
}

TEST(CodecRegistry, OpenErrors) {
  struct Case {
    const char* spec;
    std::vector<std::string> options;
    const char* text;
  };
  // A trailing colon counts as an argument even when it is empty. Names match in any case.
  // Rejected options are listed sorted, so {"b", "a"} reads "a, b".
  const Case cases[] = {
      {"raw:", {}, "the raw codec takes no argument"},
      {"raw:", {"a"}, "the raw codec takes no argument"},
      {"RAW:x", {}, "the raw codec takes no argument"},
      {"raw", {"b", "a"}, "the raw codec does not take the option(s) a, b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Options o;
    for (const auto& k : c.options) o.insert(k, value::Value(std::string("1")));
    auto r = codec::open(c.spec, std::move(o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.error()), c.text);
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
  }
}

TEST(CodecRegistry, UnknownNameListsTheKnownOnesSorted) {
  // The reported name is lower-cased and its quote escaped: NoPe"x shows as "nope\"x".
  auto r = codec::open("NoPe\"x", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
  std::string known;
  // Joins names() with ", " to rebuild the known list the error message must carry.
  for (const auto& n : codec::names()) known += (known.empty() ? "" : ", ") + n;
  EXPECT_EQ(error_text(r.error()), "unknown codec \"nope\\\"x\" (known: " + known + ")");
  auto names = codec::names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "raw"), names.end());
}

TEST(CodecRegistry, RawInAnyCaseOpens) {
  for (const char* spec : {"raw", "RAW", "Raw"}) {
    SCOPED_TRACE(spec);
    auto r = codec::open(spec, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The raw codec is not paced and gives no cycle time for any message name.
    EXPECT_FALSE((*r)->paced());
    EXPECT_FALSE((*r)->cycle_time(morvek_test::named("x")).has_value());
  }
}

TEST(CodecRegistry, ReplacingAndAddingFactories) {
  std::atomic<int> calls{0};
  // The factory receives the spec already split: the name lower-cased, the text after the colon as
  // the argument, and the options as passed.
  codec::register_factory("Mine", codec::make_factory([&](CodecSpec spec) -> Result<codec::CodecBox> {
                            ++calls;
                            EXPECT_EQ(spec.name, "mine");
                            EXPECT_EQ(spec.argument, std::optional<std::string>("arg"));
                            EXPECT_TRUE(spec.options.contains("k"));
                            return codec::CodecBox(std::make_unique<FakeCodec>());
                          }));
  auto names = codec::names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "mine"), 1);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  ASSERT_TRUE(codec::open("MINE:arg", opts({"k"})).ok());
  EXPECT_EQ(calls.load(), 1);

  // Replacing keeps one entry and the newest factory wins.
  codec::register_factory("mINE", codec::make_factory([&](CodecSpec) -> Result<codec::CodecBox> {
                            calls += 100;
                            return Error::invalid("second");
                          }));
  names = codec::names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "mine"), 1);
  auto r = codec::open("mine:arg", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "second");
  // 1 + 100 shows the first factory did not run again and the new one ran once.
  EXPECT_EQ(calls.load(), 101);
}

TEST(CodecRegistry, ABuiltinCanBeReplacedUnderAnyLetterCase) {
  // Replacing a built-in must not change the count of names.
  const std::size_t before = codec::names().size();
  std::atomic<int> calls{0};
  codec::register_factory("Raw", codec::make_factory([&](CodecSpec spec) -> Result<codec::CodecBox> {
                            ++calls;
                            EXPECT_EQ(spec.name, "raw");
                            return codec::CodecBox(std::make_unique<FakeCodec>());
                          }));
  auto names = codec::names();
  EXPECT_EQ(names.size(), before);
  EXPECT_EQ(std::count(names.begin(), names.end(), "raw"), 1);
  // Every later open of the name, in any case, reaches the new factory; an
  // argument the built-in would refuse shows which one ran.
  for (const char* spec : {"raw", "RAW:x"}) {
    SCOPED_TRACE(spec);
    EXPECT_TRUE(codec::open(spec, {}).ok());
  }
  EXPECT_EQ(calls.load(), 2);

  // The built-in back for the rest of this process.
  codec::register_factory("raw", codec::make_factory(&codec::raw::Raw::open));
  auto r = codec::open("raw:x", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the raw codec takes no argument");
  // calls stays at 2, which proves the restored built-in handled this open and refused the
  // argument.
  EXPECT_EQ(calls.load(), 2);
}

TEST(CodecRegistry, FactoryMayUseTheRegistryItself) {
  // No registry lock is held while a factory runs.
  codec::register_factory("outer", codec::make_factory([](CodecSpec) -> Result<codec::CodecBox> {
                            codec::register_factory("inner", codec::make_factory([](CodecSpec) {
                                                      return Result<codec::CodecBox>(Error::invalid("inner"));
                                                    }));
                            (void)codec::names();
                            return codec::open("raw", {});
                          }));
  EXPECT_TRUE(codec::open("outer", {}).ok());
  auto names = codec::names();
  EXPECT_NE(std::find(names.begin(), names.end(), "inner"), names.end());
}

TEST(CodecRegistry, ReplacedFactoryStaysAliveForARunningOpen) {
  // The factory replaces itself while running: its own captures must survive
  // until it returns.
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  // After token.reset() the registry's copy of this lambda holds the only reference. It must
  // outlive the self-replacement below until the lambda returns.
  codec::register_factory("selfreplace", codec::make_factory([token](CodecSpec) -> Result<codec::CodecBox> {
                            codec::register_factory("selfreplace", codec::make_factory([](CodecSpec) {
                                                      return Result<codec::CodecBox>(Error::invalid("gone"));
                                                    }));
                            EXPECT_EQ(*token, 7);
                            return codec::open("raw", {});
                          }));
  token.reset();
  EXPECT_TRUE(codec::open("selfreplace", {}).ok());
  // Expired afterwards, so the replaced factory was released once its run finished.
  EXPECT_TRUE(watch.expired());
}

TEST(RawCodec, DecodeKeepsThePacketAndEncodeRefuses) {
  auto r = codec::raw::Raw::open(CodecSpec{"raw", std::nullopt, {}});
  ASSERT_TRUE(r.ok());
  Packet p = morvek_test::packet_of({1, 2, 3}, 12.5);
  // The CAN header and source are set so the comparison below also covers fields beyond the data
  // bytes.
  p.can = message::CanHeader{0x123, false, true, true};
  p.source = 4;
  auto d = codec::decode_all(**r, p);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_FALSE((*d)[0].name.has_value());
  EXPECT_TRUE((*d)[0].fields.empty());
  // Decoding gives one unnamed message with no fields that carries the whole packet unchanged.
  EXPECT_EQ((*d)[0].packet, std::optional<Packet>(p));

  struct Case {
    std::optional<std::string> name;
    const char* text;
  };
  // The name is quoted with its quote characters escaped, and a missing name prints as "".
  const Case cases[] = {
      {"Speed", "encode error: the raw codec has no named messages (\"Speed\"); send data instead"},
      {"a\"b", "encode error: the raw codec has no named messages (\"a\\\"b\"); send data instead"},
      {std::nullopt, "encode error: the raw codec has no named messages (\"\"); send data instead"},
  };
  for (const Case& c : cases) {
    Message m;
    m.name = c.name;
    auto e = codec::encode_all(**r, m);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), error::Kind::Encode);
    EXPECT_EQ(e.error().to_string(), c.text);
  }
}

TEST(TransportRegistry, UnknownSchemeAndReplacement) {
  // Scheme lookup folds case too: FTP is reported as "ftp".
  auto r = transport::open("FTP://host/x");
  ASSERT_FALSE(r.ok());
  std::string known;
  for (const auto& n : transport::schemes()) known += (known.empty() ? "" : ", ") + n;
  EXPECT_EQ(r.error().to_string(), "unknown transport \"ftp\" (known: " + known + ")");
  EXPECT_EQ(r.error().kind(), error::Kind::Invalid);

  auto fake = std::make_shared<FakeTransport>();
  // The factory hands back one shared fake, so the pointer check below shows open() returns
  // exactly what the factory made.
  transport::register_factory("Fake", transport::make_factory([fake](Endpoint ep) -> Result<transport::TransportPtr> {
                                EXPECT_EQ(ep.address, "addr");
                                return transport::TransportPtr(fake);
                              }));
  auto schemes = transport::schemes();
  EXPECT_TRUE(std::is_sorted(schemes.begin(), schemes.end()));
  EXPECT_EQ(std::count(schemes.begin(), schemes.end(), "fake"), 1);
  EXPECT_NE(std::find(schemes.begin(), schemes.end(), "mem"), schemes.end());
  auto t = transport::open("fake://addr");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->get(), fake.get());
}

TEST(TransportRegistry, EmptyNameIsStoredLikeAnyOther) {
  // An empty name is accepted and, being the smallest string, sorts first in schemes().
  transport::register_factory("", transport::make_factory([](Endpoint) {
                                return Result<transport::TransportPtr>(Error::invalid("empty"));
                              }));
  auto s = transport::schemes();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front(), "");
}

TEST(Registry, ConcurrentOpensAndRegistrationsFinish) {
  std::atomic<bool> go{true};
  std::thread writer([&] {
    // 200 registrations cycle through five names (churn0 to churn4), replacing entries as they go
    // while the main thread keeps reading.
    for (int i = 0; i < 200; ++i) {
      codec::register_factory("churn" + std::to_string(i % 5), codec::make_factory([](CodecSpec) {
                                return Result<codec::CodecBox>(Error::invalid("x"));
                              }));
    }
    go = false;
  });
  while (go.load()) {
    auto r = codec::open("never-registered", {});
    ASSERT_FALSE(r.ok());
    // Each concurrent open must still give a well-formed unknown-codec error; only the prefix is
    // checked because the known list keeps changing.
    ASSERT_EQ(r.error().to_string().rfind("unknown codec \"never-registered\" (known: ", 0), 0u);
    (void)transport::schemes();
  }
  writer.join();
  auto r = codec::open("never-registered", {});
  // Once the writer has joined, its last registrations appear in the known list.
  EXPECT_NE(r.error().to_string().find("churn4"), std::string::npos);
}

}  // namespace
