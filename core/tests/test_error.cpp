/*
 * Tests the error type and the Result and Status wrappers: the message text of each error kind,
 * how an OS error number maps to an I/O category and how context is put in front of it, shared
 * ownership of a foreign payload, and early return of errors through MORVEK_ASSIGN and MORVEK_TRY.
 * Each test builds errors through the factory functions and checks only what to_string, kind,
 * os_code, io_kind and foreign report.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "result.hpp"

using namespace morvek_core;
using error::IoKind;
using error::Kind;

TEST(Error, Texts) {
  // Kinds with a label put a fixed prefix before the text, and an empty text keeps the prefix (the
  // encode("") row). invalid, unsupported, external and io_message show their text as given.
  const struct { Error e; const char* want; } cases[] = {
      {Error::closed(), "the channel is closed"},
      {Error::invalid("as is"), "as is"},
      {Error::unsupported("as is"), "as is"},
      {Error::invalid_packet("x"), "invalid packet: x"},
      {Error::dbc("x"), "DBC parse error: x"},
      {Error::fibex("x"), "FIBEX error: x"},
      {Error::encode("x"), "encode error: x"},
      {Error::encode(""), "encode error: "},
      {Error::decode("x"), "decode error: x"},
      {Error::sbf("x"), "SBF error: x"},
      {Error::external(nullptr, "from a plugin"), "from a plugin"},
      {Error::io_message(IoKind::InvalidData, "bad header"), "bad header"},
      {Error::io_kind(IoKind::UnexpectedEof), "unexpected end of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.want);
}

TEST(Error, OsErrors) {
  Error e = Error::io(ENOENT);
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.to_string(), std::string(strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.io_kind(), IoKind::NotFound);

  Error c = Error::io_context(ENOENT, "/no/such");
  EXPECT_EQ(c.to_string(), std::string("/no/such: ") + strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(c.io_kind(), IoKind::NotFound);  // wrapping keeps the category and number
  EXPECT_EQ(c.os_code(), ENOENT);

  // ENODEV has no category of its own, so it lands on Uncategorized.
  const std::pair<int, IoKind> kinds[] = {
      {EACCES, IoKind::PermissionDenied}, {ECONNREFUSED, IoKind::ConnectionRefused},
      {ECONNRESET, IoKind::ConnectionReset}, {EPIPE, IoKind::BrokenPipe}, {ETIMEDOUT, IoKind::TimedOut},
      {ENOMEM, IoKind::OutOfMemory}, {EAGAIN, IoKind::WouldBlock}, {EADDRINUSE, IoKind::AddrInUse},
      {ENODEV, IoKind::Uncategorized},
  };
  // Streaming the code into the expectation prints the failing errno number with the failure.
  for (auto [code, kind] : kinds) EXPECT_EQ(Error::io(code).io_kind(), kind) << code;
}

TEST(Error, ContextKeepsKindCodeAndCategory) {
  Error e = Error::io(ENOENT).with_context("net.xml");
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.to_string(), std::string("net.xml: ") + strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.io_kind(), IoKind::NotFound);
  // For a kind with a prefix, the context goes between the prefix and the old text, not in front
  // of the whole message.
  EXPECT_EQ(Error::fibex("bad").with_context("a.xml").to_string(), "FIBEX error: a.xml: bad");
}

TEST(Error, ForeignPayloadIsShared) {
  struct Payload : error::Foreign {
    int* alive;
    explicit Payload(int* a) : alive(a) { ++*alive; }
    ~Payload() override { --*alive; }
  };
  // alive counts the payloads that exist: the constructor adds one and the destructor takes it
  // away.
  int alive = 0;
  {
    Error e = Error::external(std::make_shared<Payload>(&alive), "boom");
    Error copy = e;
    // The copy points at the same payload, and the count of 1 shows that no second payload was
    // built.
    EXPECT_EQ(copy.foreign(), e.foreign());
    EXPECT_EQ(alive, 1);
  }
  // Once both errors leave scope the payload's destructor has run.
  EXPECT_EQ(alive, 0);
}

namespace {
Result<int> half(int x) {
  if (x % 2) return Error::invalid("odd");
  return x / 2;
}
Result<int> quarter(int x) {
  // MORVEK_ASSIGN returns half's error from quarter at once. For 6 the first halving gives 3 and
  // the second fails with "odd"; for 8 it goes 4 then 2.
  MORVEK_ASSIGN(int h, half(x));
  return half(h);
}
Status check(int x) {
  MORVEK_TRY(half(x));
  return {};
}
}  // namespace

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().to_string(), "odd");
  EXPECT_TRUE(check(2).ok());
  EXPECT_EQ(check(3).error().to_string(), "odd");
  Result<std::string> s = std::string("moved");
  // value() on an rvalue Result returns the held string.
  EXPECT_EQ(std::move(s).value(), "moved");
}
