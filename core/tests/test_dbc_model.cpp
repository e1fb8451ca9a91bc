/*
 * Checks the message database built from in-memory messages through build, create and
 * without_identifiers. Repeated names are always refused, while repeated identifiers are refused
 * only when the identifier index is requested. A standard and an extended identifier with the same
 * number never clash. The tests also cover lookups by identifier and name, which return either a
 * message or an error text, and the ECU list merged from nodes and messages. The last test covers
 * UniqueNames, which appends to a caller's vector only the names it has not yet seen.
 */
#include <gtest/gtest.h>

#include "dbc/mod.hpp"
#include "dbc_fixtures.hpp"

namespace {

using namespace dbc_fixtures;

// Wraps the msg fixture with fixed other arguments and no signals, then sets the extended flag
// afterwards, so callers pick the identifier space per message.
db::Message named(std::string name, std::uint32_t id, bool extended = false) {
  db::Message m = msg(std::move(name), 8, {}, id);
  m.extended = extended;
  return m;
}

TEST(DbcDatabase, BuildRefusesRepeatedNamesAndIdentifiers) {
  struct Case {
    const char* what;
    std::vector<db::Message> messages;
    bool with_ids;
    // Each case checks whether the error text matches exactly, or is empty when the build
    // succeeds.
    std::string want;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"same name, other ids", {named("A", 1), named("A", 2)}, true, "DBC parse error: duplicate message name A"},
      {"same name without ids", {named("A", 1), named("A", 2)}, false, "DBC parse error: duplicate message name A"},
      {"same id and flag", {named("First", 418), named("Second", 418)}, true,
       "DBC parse error: duplicate message identifier 0x1A2 (Second)"},
      {"standard and extended share a number", {named("S", 418), named("X", 418, true)}, true, ""},
      {"repeated ids without the index", {named("First", 418), named("Second", 418)}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = db::Database::build("n", {}, c.messages, c.with_ids);
    // A failed build turns into its error text and a success into the empty string, so one
    // comparison covers both outcomes.
    EXPECT_EQ(r.ok() ? std::string() : r.error().to_string(), c.want);
  }
}

TEST(DbcDatabase, LookupsByIdentifierAndName) {
  auto r = db::Database::create("net", {"A"}, {named("S", 418), named("X", 418, true)});
  ASSERT_TRUE(r.ok());
  const db::Database& d = *r;
  // The same number 418 resolves to different messages depending on the extended flag, since each
  // space is looked up separately.
  EXPECT_EQ((*d.message_by_id(418, false))->name, "S");
  EXPECT_EQ((*d.message_by_id(418, true))->name, "X");
  EXPECT_EQ(error_text(d.message_by_id(0x419, false)), "no message with standard identifier 0x419");
  EXPECT_EQ(error_text(d.message_by_id(0x1ABCDEF, true)), "no message with extended identifier 0x1ABCDEF");
  EXPECT_EQ((*d.message_by_name("X"))->id, 418u);
  // Name lookup is case-sensitive: "x" does not find "X". The error also quotes the name and
  // escapes any quote or newline inside it, as the next line shows.
  EXPECT_EQ(error_text(d.message_by_name("x")), "no message named \"x\"");
  EXPECT_EQ(error_text(d.message_by_name("a\"b\n")), "no message named \"a\\\"b\\n\"");

  // Without the identifier index, the repeated 418 builds, but no identifier finds either message,
  // while names still do.
  auto without = db::Database::without_identifiers("", {}, {named("First", 418), named("Second", 418)});
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(error_text(without->message_by_id(418, false)), "no message with standard identifier 0x1A2");
  EXPECT_EQ((*without->message_by_name("Second"))->name, "Second");
}

// Every message of a large database is found by its identifier, in both
// identifier spaces, however its identifiers cluster; identifiers between them,
// and a database of none, find nothing.
TEST(DbcDatabase, IdentifierIndexFindsEveryMessage) {
  std::vector<db::Message> messages;
  for (std::uint32_t i = 0; i < 700; ++i) {
    // Standard identifiers are 0, 2, …, 1398. Extended ones start at 0x1000 and step by 1 << 18,
    // so the last is (699 << 18) | 0x1000, still below the 29-bit top value added after the loop.
    messages.push_back(named("S" + std::to_string(i), i * 2));                          // dense, even
    messages.push_back(named("X" + std::to_string(i), (i << 18) | 0x1000u, true));  // sparse, high bits
  }
  messages.push_back(named("Top", 0x1FFFFFFF, true));
  auto r = db::Database::create("n", {}, messages);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  for (const db::Message& m : messages) {
    const db::Message* found = r->find_by_id(m.id, m.extended);
    ASSERT_NE(found, nullptr) << m.name;
    EXPECT_EQ(found->name, m.name);
  }
  for (std::uint32_t i = 0; i < 700; ++i) {
    // Odd numbers never occur as standard identifiers. The even numbers up to 1398 lie below
    // 0x1000, so none of them is an extended identifier either.
    EXPECT_EQ(r->find_by_id(i * 2 + 1, false), nullptr) << i;
    EXPECT_EQ(r->find_by_id(i * 2, true), nullptr) << i;
  }
  auto empty = db::Database::create("n", {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->find_by_id(0, false), nullptr);
}

TEST(DbcDatabase, EcusListEachNameOnceInOrder) {
  db::Message m1 = named("M1", 1);
  m1.transmitters = {"B", "C"};
  m1.receivers = {"A", "D"};
  db::Message m2 = named("M2", 2);
  m2.transmitters = {"D"};
  m2.receivers = {"E", "C"};
  m2.signals.push_back(sig("s", 0, 8));
  m2.signals.back().receivers = {"OnlyOnSignal"};
  auto d = db::Database::create("", {"A", "B"}, {m1, m2});
  ASSERT_TRUE(d.ok());
  // Trace: the node list gives A, B. M1 adds its transmitter C, then its receiver D, so
  // transmitters come before receivers. M2 adds E. OnlyOnSignal, named only by a signal, never
  // appears.
  const std::vector<std::string_view> want = {"A", "B", "C", "D", "E"};
  EXPECT_EQ(d->ecus(), want);
}

TEST(DbcDatabase, UniqueNamesKeepFirstOccurrence) {
  std::vector<std::string> names = {"a"};
  db::UniqueNames unique(names);
  // The seed "a" counts as seen, and matching is case-sensitive, so only "b" and "B" are appended,
  // in the order they first arrive.
  for (const char* n : {"b", "a", "b", "B", "a"}) unique.add(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "B"}));
}

}  // namespace
