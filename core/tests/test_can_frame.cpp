/*
 * Table-driven tests for the CAN frame helpers. `check` validates a packet against the bus mode
 * and returns either the header to send or an InvalidPacket error. `parse_u32` and
 * `Filter::parse_list` turn filter text into numbers and `Filter` entries, and `accepts` decides
 * whether a packet passes a filter list. Each test walks its table under SCOPED_TRACE, so a
 * failure names the case that broke.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "transport/can_frame.hpp"

namespace {

using morvek_core::error::Kind;
using morvek_core::message::CanHeader;
using morvek_core::message::FlexRayHeader;
using morvek_core::message::LinHeader;
using morvek_core::message::Packet;
using namespace morvek_core::transport::can_frame;

using morvek_test::can_packet;

TEST(CanFrameCheck, Table) {
  struct Case {
    const char* what;
    Packet packet;
    bool fd_bus;
    const char* error;        // null: passes
    bool returned_fd = false;  // the header's fd after a pass
  };
  // An id of 0x800 with 70 bytes breaks both the 11-bit limit and every FD length, and a LIN
  // header is added on top, so the expected message fixes which check runs first, even on an fd
  // bus.
  Packet lin_and_can = can_packet(0x800, 70);  // several faults: LIN wins
  lin_and_can.lin = LinHeader{};
  Packet flexray = can_packet(1, 1);
  flexray.flexray = FlexRayHeader{};
  // Only the data is set, so the packet carries no frame header at all.
  Packet no_header;
  no_header.data = {1, 2};
  // A 12-byte frame with fd clear passes on an fd bus and comes back with fd set, yet fails on a
  // classic bus. A bit rate switch is refused only while the frame is neither flagged FD nor
  // longer than 8 bytes.
  const Case cases[] = {
      {"0-byte classic", can_packet(1, 0), false, nullptr},
      {"8-byte classic", can_packet(0x7FF, 8), false, nullptr},
      {"64-byte fd", can_packet(1, 64, false, true), true, nullptr, true},
      {"9 bytes on fd bus", can_packet(1, 9), true, "invalid packet: 9 bytes is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)"},
      {"65 bytes on fd bus", can_packet(1, 65), true, "invalid packet: 65 bytes is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)"},
      {"12 bytes, fd clear, fd bus", can_packet(1, 12), true, nullptr, true},
      {"12 bytes, classic bus", can_packet(1, 12), false, "invalid packet: a 12-byte (CAN FD) frame on a bus opened without ?fd"},
      {"8 bytes fd, classic bus", can_packet(1, 8, false, true), false, "invalid packet: a 8-byte (CAN FD) frame on a bus opened without ?fd"},
      {"brs without fd", can_packet(1, 8, false, false, true), true, "invalid packet: bit rate switch needs a CAN FD frame"},
      {"brs on 12 bytes, fd clear", can_packet(1, 12, false, false, true), true, nullptr, true},
      {"fd 5 bytes on fd bus", can_packet(1, 5, false, true), true, nullptr, true},
      {"0x7FF standard", can_packet(0x7FF, 1), false, nullptr},
      {"0x1FFFFFFF extended", can_packet(0x1FFFFFFF, 1, true), false, nullptr},
      {"0x800 standard", can_packet(0x800, 1), false, "invalid packet: identifier 0x800 exceeds the 11-bit maximum 0x7FF"},
      {"0x20000000 extended", can_packet(0x20000000, 1, true), false,
       "invalid packet: identifier 0x20000000 exceeds the 29-bit maximum 0x1FFFFFFF"},
      {"id checked before length", can_packet(0xABCDEF, 70), true, "invalid packet: identifier 0xABCDEF exceeds the 11-bit maximum 0x7FF"},
      {"LIN first", lin_and_can, true, "invalid packet: a CAN transport cannot send a LIN frame"},
      {"FlexRay", flexray, true, "invalid packet: a CAN transport cannot send a FlexRay frame"},
      {"no header", no_header, true, "invalid packet: a CAN transport needs a message with an id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check(c.packet, c.fd_bus);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::InvalidPacket);
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // The expected header is the packet's own with only fd replaced: `check` may promote fd but
      // must leave id, extended and brs as given.
      CanHeader want = *c.packet.can;
      // Passing cases on a classic bus keep the default false here.
      want.fd = c.returned_fd;
      EXPECT_EQ(*r, want);  // brs and the rest as the packet has them
    }
  }
}

TEST(CanFrameFilter, ParseU32) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
    const char* shown;  // the quoted text in the error
  };
  // Surrounding whitespace, Unicode no-break and em spaces included, is trimmed before parsing. A
  // sign may follow 0x, and a leading zero keeps the number decimal, so 0100 is 100. Extra leading
  // zeros in hex are fine, but any value above 0xFFFFFFFF fails.
  const Case cases[] = {
      {"0x100", 0x100, nullptr},
      {"0X1aB", 0x1AB, nullptr},
      {"0x+10", 0x10, nullptr},
      {" \t256\n", 256, nullptr},
      {"\u00a0" "12\u2003", 12, nullptr},
      {"+7", 7, nullptr},
      {"0100", 100, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"0xFFFFFFFF", 0xFFFFFFFFu, nullptr},
      {"0x00000000FFFFFFFF", 0xFFFFFFFFu, nullptr},
      {"4294967296", std::nullopt, "\"4294967296\""},
      {"0x100000000", std::nullopt, "\"0x100000000\""},
      {"", std::nullopt, "\"\""},
      {"   ", std::nullopt, "\"\""},
      {"+", std::nullopt, "\"+\""},
      {"-", std::nullopt, "\"-\""},
      {"-1", std::nullopt, "\"-1\""},
      {"0x", std::nullopt, "\"0x\""},
      {"0x1G", std::nullopt, "\"0x1G\""},
      {"12a", std::nullopt, "\"12a\""},
      {"1 2", std::nullopt, "\"1 2\""},
      {"a\"b", std::nullopt, "\"a\\\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_u32(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::Invalid);
      // The quoted text is the trimmed input, so "   " shows as "", and an inner quote is escaped.
      EXPECT_EQ(r.error().to_string(), std::string("filter: ") + c.shown + " is not a number");
    }
  }
}

TEST(CanFrameFilter, ParseList) {
  struct Case {
    const char* text;
    // Each entry is {id, mask, extended}.
    std::vector<Filter> filters;
    const char* error;
  };
  // A bare id gets the full mask of its format: 11-bit standard when it fits 0x7FF, otherwise
  // 29-bit extended, so 2048 (0x800) goes extended. Format follows the id, not the mask, so
  // 0x7FF:0x1FFFFFFF stays standard. Truly empty items between commas are skipped, but a
  // whitespace-only item fails. Duplicates are kept, and only the first colon splits, so 1:2:3
  // reports "2:3".
  const Case cases[] = {
      {"0x100", {{0x100, 0x7FF, false}}, nullptr},
      {"2048", {{0x800, 0x1FFFFFFF, true}}, nullptr},
      {"0x100:0x700", {{0x100, 0x700, false}}, nullptr},
      {"0x100:", {{0x100, 0x7FF, false}}, nullptr},
      {"0x7FF:0x1FFFFFFF", {{0x7FF, 0x1FFFFFFF, false}}, nullptr},
      {"0x800:0", {{0x800, 0, true}}, nullptr},
      {"0xFFFFFFFF", {{0xFFFFFFFF, 0x1FFFFFFF, true}}, nullptr},
      {"", {}, nullptr},
      {",,,", {}, nullptr},
      {" 0x100 ,0x200", {{0x100, 0x7FF, false}, {0x200, 0x7FF, false}}, nullptr},
      {"1,1,", {{1, 0x7FF, false}, {1, 0x7FF, false}}, nullptr},
      {"0x100, ", {}, "filter: \"\" is not a number"},
      {"1:2:3", {}, "filter: \"2:3\" is not a number"},
      {"0x1G", {}, "filter: \"0x1G\" is not a number"},
      {"4294967296", {}, "filter: \"4294967296\" is not a number"},
      {":5", {}, "filter: \"\" is not a number"},
      {"x:y", {}, "filter: \"x\" is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Filter::parse_list(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.filters);
    }
  }
}

TEST(CanFrameFilter, Acceptance) {
  const std::vector<Filter> std100 = {{0x100, 0x7FF, false}};
  const std::vector<Filter> ext_all = {{0x800, 0, true}};
  const std::vector<Filter> std_all = {{0, 0, false}};
  // With mask 0x700, id 0x1FF gives 0x1FF & 0x700 = 0x100, which equals 0x100 & 0x700 and so
  // matches. 0x200 gives 0x200 and is refused.
  const std::vector<Filter> masked = {{0x100, 0x700, false}, {0x12345, 0x1FFFFFFF, true}};
  Packet plain;
  plain.data = {1};
  struct Case {
    const char* what;
    const std::vector<Filter>* filters;
    Packet packet;
    bool accepted;
  };
  const std::vector<Filter> none;
  // An empty list and a packet without a CAN header both pass. A filter matches only frames of its
  // own format, even with mask 0, and a packet passes when any one filter matches it.
  const Case cases[] = {
      {"no filters", &none, can_packet(0x200, 1), true},
      {"no CAN header", &std100, plain, true},
      {"id match", &std100, can_packet(0x100, 1), true},
      {"id mismatch", &std100, can_packet(0x200, 1), false},
      {"extended frame with a small id", &std100, can_packet(0x100, 1, true), false},
      {"mask 0, same format", &ext_all, can_packet(0x5, 1, true), true},
      {"mask 0, other format", &ext_all, can_packet(0x5, 1), false},
      {"standard mask 0", &std_all, can_packet(0x7FF, 1), true},
      {"masked bits ignored", &masked, can_packet(0x1FF, 1), true},
      {"masked bits differ", &masked, can_packet(0x200, 1), false},
      {"second filter", &masked, can_packet(0x12345, 1, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accepts(*c.filters, c.packet), c.accepted);
  }
}

}  // namespace
