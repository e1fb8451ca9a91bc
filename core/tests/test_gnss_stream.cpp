#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/mod.hpp"
#include "codec/nmea.hpp"
#include "codec/rtcm.hpp"
#include "codec/sbf.hpp"
#include "codec/ubx.hpp"
#include "gnss/nmea_lines.hpp"
#include "gnss/stream.hpp"
#include "gnss/ubx_frame.hpp"
#include "nmea_lines.hpp"
#include "rtcm_fixtures.hpp"
#include "sbf_build.hpp"

using namespace morvek_core::gnss;

namespace {

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A toy framing on the layer's contract: AA 55, a length byte, that many bytes.
// Anything unsynchronised is dropped, except a trailing AA.
struct ToyScan {
  std::vector<Bytes>* frames;
  std::size_t operator()(ByteView b) const {
    std::size_t at = 0;
    for (;;) {
      const std::size_t p = find_pair(b, at, 0xAA, 0x55);
      if (p == npos) return keep_sync_start(b, at, 0xAA);
      if (b.size() - p < 3 || b.size() - p < 3u + b[p + 2]) return p;
      frames->emplace_back(b.begin() + static_cast<std::ptrdiff_t>(p),
                           b.begin() + static_cast<std::ptrdiff_t>(p + 3 + b[p + 2]));
      at = p + 3 + b[p + 2];
    }
  }
};

}  // namespace

TEST(GnssSync, FindPairAndTrailingSyncStart) {
  const struct { Bytes in; std::size_t from, pair, keep; } cases[] = {
      {{}, 0, npos, 0},
      {bytes_of({0xAA}), 0, npos, 0},
      {bytes_of({1, 2, 0xAA}), 0, npos, 2},
      {bytes_of({0xAA, 0xAA, 0x55}), 0, 1, 3},
      {bytes_of({0xAA, 0x55, 0xAA, 0x55}), 1, 2, 4},
      {bytes_of({0x55, 0xAA, 0x01, 0xAA}), 0, npos, 3},
      {bytes_of({0xAA, 0x55}), 2, npos, 2},  // from past the end consumes everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " from " + std::to_string(c.from));
    EXPECT_EQ(find_pair(c.in, c.from, 0xAA, 0x55), c.pair);
    EXPECT_EQ(keep_sync_start(c.in, c.from, 0xAA), c.keep);
  }
  EXPECT_EQ(find_byte(bytes_of({1, 2, 3}), 1, 1), npos);
  EXPECT_EQ(find_byte(bytes_of({1, 2, 3}), 1, 3), 2u);
}

TEST(GnssNmeaLines, ScanCutsAtLineFeedsAndRestartsAtTheLastStartByte) {
  const std::string cap(nmea::kMaxPartialLine - 1, 'x');
  const struct {
    std::string in;
    std::vector<std::string> lines;
    std::size_t used;
  } cases[] = {
      {"", {}, 0},
      {"ab\r\n", {}, 4},
      {"x$A\r\n!B\n", {"$A\r\n", "!B\n"}, 8},
      {"$A$B!C\n", {"$A$B", "!C\n"}, 7},
      {"$A\n$B", {"$A\n"}, 3},
      {"$A$B", {}, 0},  // waits whole for its line feed
      {"$", {}, 0},
      {"$\n", {"$\n"}, 2},
      {"$$\n", {"$", "$\n"}, 3},
      {"x$" + cap, {}, 1},                                   // at the cap
      {"x$" + cap + "y", {}, 2 + cap.size() + 1},             // beyond it: dropped
      {"x$" + cap + "y$B", {}, 2 + cap.size() + 1},           // beyond it: kept from the last start
      {"$" + cap + "!" + cap + "y", {}, 2 * cap.size() + 3},  // the rest beyond it too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 40)) + " of " + std::to_string(c.in.size()));
    std::vector<std::string> got;
    const std::size_t used = nmea::scan_lines(ByteView(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()),
                                              [&](ByteView l) { got.emplace_back(l.begin(), l.end()); });
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(used, c.used);
  }
  // Start bytes by the million in one line are one pass each: a scan that looked
  // for the line feed again from every start byte would not finish.
  const std::string many = std::string(1 << 20, '$') + "\n" + std::string(1 << 20, '!');
  std::vector<std::size_t> sizes;
  const std::size_t used = nmea::scan_lines(ByteView(reinterpret_cast<const std::uint8_t*>(many.data()), many.size()),
                                            [&](ByteView l) { sizes.push_back(l.size()); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{(1 << 20) - 1, 2}));
  EXPECT_EQ(used, many.size() - 1);  // the last '!' may begin a sentence
}

// However a stream is cut into packets, its lines are the same, and so is what
// waits for the next packet.
TEST(GnssNmeaLines, EverySplitOfRandomStreamsGivesTheSameLines) {
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const char alphabet[] = {'$', '!', '\n', '\r', 'a', '\x00'};
  auto lines_of = [](const std::string& s, std::size_t cut) {
    Reassembly r;
    std::vector<std::string> got;
    auto scan = [&](ByteView b) { return nmea::scan_lines(b, [&](ByteView l) { got.emplace_back(l.begin(), l.end()); }); };
    const ByteView all(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    r.feed(Source(), all.first(cut), scan);
    r.feed(Source(), all.subspan(cut), scan);
    return std::make_pair(got, r.pending(Source()));
  };
  for (int round = 0; round < 2000; ++round) {
    std::string s(next() % 24, ' ');
    for (char& c : s) c = alphabet[(next() >> 8) % sizeof alphabet];
    const auto whole = lines_of(s, s.size());
    for (std::size_t cut = 0; cut < s.size(); ++cut) {
      ASSERT_EQ(lines_of(s, cut), whole) << testing::PrintToString(s) << " cut at " << cut;
    }
  }
}

TEST(GnssReassembly, EverySplitGivesTheSameFrames) {
  const Bytes stream = bytes_of({7, 0xAA, 0x55, 2, 1, 2, 0xAA, 0xAA, 0x55, 0, 9, 0xAA, 0x55, 1, 0xAA});
  const std::vector<Bytes> want = {bytes_of({0xAA, 0x55, 2, 1, 2}), bytes_of({0xAA, 0x55, 0}),
                                   bytes_of({0xAA, 0x55, 1, 0xAA})};
  for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
      SCOPED_TRACE(std::to_string(cut1) + "/" + std::to_string(cut2));
      Reassembly r;
      std::vector<Bytes> got;
      const ByteView all(stream);
      r.feed(Source(3), all.subspan(0, cut1), ToyScan{&got});
      r.feed(Source(3), all.subspan(cut1, cut2 - cut1), ToyScan{&got});
      r.feed(Source(3), all.subspan(cut2), ToyScan{&got});
      EXPECT_EQ(got, want);
      EXPECT_EQ(r.sources(), 0u);  // the last frame ends the stream: nothing is kept
    }
  }
}

TEST(GnssReassembly, SourcesAreKeptApartAndAbsentIsNotZero) {
  Reassembly r;
  std::vector<Bytes> got;
  const Bytes head = bytes_of({0xAA, 0x55, 2, 1}), tail = bytes_of({2});
  const Bytes other_head = bytes_of({0xAA, 0x55, 1});
  r.feed(Source(), head, ToyScan{&got});
  r.feed(Source(0), other_head, ToyScan{&got});
  r.feed(Source(7), bytes_of({0xAA}), ToyScan{&got});
  EXPECT_EQ(r.sources(), 3u);
  EXPECT_EQ(r.pending(Source()), 4u);
  EXPECT_EQ(r.pending(Source(0)), 3u);
  EXPECT_EQ(r.pending(Source(7)), 1u);
  r.feed(Source(), tail, ToyScan{&got});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytes_of({0xAA, 0x55, 2, 1, 2}));
  r.feed(Source(0), bytes_of({5}), ToyScan{&got});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], bytes_of({0xAA, 0x55, 1, 5}));
  // Finished sources hold nothing; only the lone sync byte of source 7 stays.
  EXPECT_EQ(r.sources(), 1u);
  r.feed(Source(7), bytes_of({1, 2}), ToyScan{&got});
  EXPECT_EQ(r.sources(), 0u);
  EXPECT_EQ(got.size(), 2u);
}

TEST(GnssReassembly, ConsumedPrefixIsDroppedOnceAndPartialFrameKept) {
  Reassembly r;
  std::vector<Bytes> got;
  int calls = 0;
  auto counting = [&](ByteView b) {
    ++calls;
    return ToyScan{&got}(b);
  };
  r.feed(Source(1), bytes_of({9, 9, 0xAA, 0x55, 3, 1}), counting);
  EXPECT_EQ(r.pending(Source(1)), 4u);  // garbage before the sync mark went
  r.feed(Source(1), bytes_of({2}), counting);
  EXPECT_EQ(r.pending(Source(1)), 5u);
  r.feed(Source(1), bytes_of({3, 0xAA, 0x55, 0, 4}), counting);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], bytes_of({0xAA, 0x55, 3, 1, 2, 3}));
  EXPECT_EQ(r.sources(), 0u);
}

TEST(GnssReassembly, DropForgetsOneSourceOnly) {
  Reassembly r;
  std::vector<Bytes> got;
  r.feed(Source(1), bytes_of({0xAA, 0x55, 3, 1}), ToyScan{&got});
  r.feed(Source(), bytes_of({0xAA, 0x55, 3}), ToyScan{&got});
  r.drop(Source(2));  // holds nothing: harmless
  r.drop(Source(0));  // not the absent source
  EXPECT_EQ(r.sources(), 2u);
  r.drop(Source(1));
  EXPECT_EQ(r.sources(), 1u);
  EXPECT_EQ(r.pending(Source(1)), 0u);
  EXPECT_EQ(r.pending(Source()), 3u);
  r.drop(Source(1));
  // Source 1 starts afresh: its dropped bytes no longer come in front.
  r.feed(Source(1), bytes_of({2, 0xAA, 0x55, 0}), ToyScan{&got});
  EXPECT_EQ(got, std::vector<Bytes>{bytes_of({0xAA, 0x55, 0})});
  r.feed(Source(), bytes_of({4, 5, 6}), ToyScan{&got});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], bytes_of({0xAA, 0x55, 3, 4, 5, 6}));
  EXPECT_EQ(r.sources(), 0u);
}

TEST(GnssReassembly, ClientsThatComeAndGoLeaveNoBuffers) {
  Reassembly r;
  std::vector<Bytes> got;
  for (std::uint64_t client = 0; client < 1000; ++client) {
    r.feed(Source(client), bytes_of({0xAA, 0x55, 1}), ToyScan{&got});
    r.feed(Source(client), bytes_of({4, 0xFF}), ToyScan{&got});
  }
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(r.sources(), 0u);
}

// The stream codecs cut frames and read each on its own; a packet too short to
// be any of their frames (which only a direct call can hand them) is nameless.
TEST(GnssFrameCodecs, ShortPacketsAreNamelessAndCutFramesDecodeAsWhole) {
  for (const char* name : {"nmea", "sbf", "ubx", "rtcm"}) {
    auto codec = morvek_core::codec::open(name, morvek_core::value::Options());
    ASSERT_TRUE(codec.ok()) << name;
    ASSERT_TRUE((*codec)->cuts_frames()) << name;
    for (std::size_t n : {0, 1, 5}) {
      morvek_core::message::Packet p;
      p.data.assign(n, 0x24);  // '$'
      morvek_core::message::Fields fields;
      auto got = (*codec)->decode_single(p, fields);
      ASSERT_TRUE(got.ok()) << name << " " << n;
      EXPECT_EQ(*got, nullptr) << name << " " << n;
      EXPECT_TRUE(fields.empty()) << name << " " << n;
    }
  }
  // What decode gives for a stream is what the cut frames read one by one give.
  auto nmea = morvek_core::codec::open("nmea", morvek_core::value::Options());
  ASSERT_TRUE(nmea.ok());
  const std::string text = "junk$GPHDT,123.4,T*31\r\n$GPHDT,1,T*";
  morvek_core::message::Packet p;
  p.data.assign(text.begin(), text.end());
  p.timestamp = 2.5;
  p.source = 3;
  morvek_core::codec::FrameList frames;
  (*nmea)->cut(morvek_core::message::Packet(p), frames);
  ASSERT_EQ(frames.size(), 1u);
  morvek_core::message::Packet frame;
  frames.pop_into(frame);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(std::string(frame.data.begin(), frame.data.end()), "$GPHDT,123.4,T*31\r\n");
  EXPECT_EQ(frame.timestamp, std::optional<double>(2.5));
  EXPECT_EQ(frame.source, std::optional<std::uint64_t>(3));
  morvek_core::message::Fields fields;
  auto name = (*nmea)->decode_single(frame, fields);
  ASSERT_TRUE(name.ok() && *name != nullptr);
  EXPECT_EQ(**name, "HDT");

  auto other = morvek_core::codec::open("nmea", morvek_core::value::Options());
  ASSERT_TRUE(other.ok());
  auto all = morvek_core::codec::decode_all(**other, p);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, std::optional<std::string>("HDT"));
  EXPECT_EQ((*all)[0].fields, fields);
  EXPECT_EQ((*all)[0].packet, std::optional<morvek_core::message::Packet>(frame));
}

namespace {

using morvek_core::message::Message;
using morvek_core::message::Packet;

std::vector<Message> decode_from(morvek_core::codec::Codec& codec, Source source, ByteView data) {
  Packet p;
  p.data.assign(data.begin(), data.end());
  p.source = source;
  auto r = morvek_core::codec::decode_all(codec, std::move(p));
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<Message>{};
}

// A half frame from three sources, then the end of one of them: that source
// holds nothing and starts afresh, the others still complete their frame.
template <class C>
void check_end_source(C& codec, C& fresh, const Bytes& frame) {
  const ByteView all(frame), head = all.first(frame.size() / 2), tail = all.subspan(frame.size() / 2);
  const std::vector<Message> alone = decode_from(fresh, Source(), all);
  ASSERT_EQ(alone.size(), 1u);
  for (Source s : {Source(5), Source(6), Source()}) EXPECT_TRUE(decode_from(codec, s, head).empty());
  EXPECT_EQ(codec.streams().sources(), 3u);

  codec.end_source(Source(5));
  EXPECT_EQ(codec.streams().pending(Source(5)), 0u);
  EXPECT_EQ(codec.streams().sources(), 2u);
  codec.end_source(Source(5));   // ended twice
  codec.end_source(Source(99));  // never seen
  codec.end_source(Source(0));   // not the absent source
  EXPECT_EQ(codec.streams().pending(Source(6)), head.size());
  EXPECT_EQ(codec.streams().pending(Source()), head.size());

  // The same number again, as a listener's next client may be given.
  auto out = decode_from(codec, Source(5), all);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, alone[0].name);
  EXPECT_EQ(out[0].fields, alone[0].fields);
  EXPECT_EQ(out[0].packet->data, frame);
  for (Source s : {Source(6), Source()}) {
    out = decode_from(codec, s, tail);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packet->data, frame);
  }
  EXPECT_EQ(codec.streams().sources(), 0u);
}

}  // namespace

TEST(GnssFrameCodecs, EndedSourcesLeaveNothingBehind) {
  namespace codec = morvek_core::codec;
  {
    SCOPED_TRACE("ubx");
    codec::ubx::Ubx codec, fresh;
    check_end_source(codec, fresh, morvek_core::gnss::ubx::frame(0x01, 0x07, Bytes(92, 0)));
  }
  {
    SCOPED_TRACE("nmea");
    codec::nmea::Nmea codec("GP"), fresh("GP");
    const std::string line = morvek_test::nmea_line("GPHDT,123.4,T") + "\r\n";
    check_end_source(codec, fresh, Bytes(line.begin(), line.end()));
  }
  {
    SCOPED_TRACE("rtcm");
    codec::rtcm::Rtcm codec, fresh;
    check_end_source(codec, fresh, rtcm_fixtures::frame_of({0x3F, 0xF0, 1, 2, 3, 4}));
  }
  {
    SCOPED_TRACE("sbf");
    codec::sbf::Sbf codec, fresh;
    check_end_source(codec, fresh, morvek_test::SbfBody(16).u32(8, 1000).u16(12, 2300).block(5914));
  }
}
