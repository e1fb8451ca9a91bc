/*
 * Tests the E2E protection profiles that protection() builds from a configuration map. Each
 * Protection has a sender whose protect writes header and CRC into a frame in place, and a
 * receiver whose check returns a CheckStatus. Frames are compared with vectors from an independent
 * generator and with fixed example bytes. They are then run through drop, replay and corruption
 * sequences, counter wraps, unsynchronised starts, foreign data ids, forged length fields and
 * wrong frame sizes. Senders and receivers keep counter state across calls, so each test protects
 * and checks frames in exactly the order its expected statuses assume.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"
#include "e2e/crc.hpp"
#include "e2e/profiles.hpp"
#include "e2e_test_util.hpp"

using namespace morvek_core;
using namespace e2e_test;
using codec::e2e::CheckStatus;
using codec::e2e::Protection;

namespace {

// Renders bytes as upper-case hex pairs joined by spaces, e.g. {0x0A, 0xFF} gives "0A FF", so a
// failed EXPECT_EQ prints the whole frame readably.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Frames protected by an independent implementation (scripts/gen_e2e_vectors.py).
struct PeerVector {
  int profile;
  std::uint32_t data_id;
  // Header position in bits, as the config keys take it. For profile 11 it is the CRC position,
  // and peer_config derives the counter and nibble positions from it.
  std::int64_t offset;
  int mode;  // 0: none, 1: nibble, 2: both
  // Unprotected frames, protected in order by one sender. outputs holds the expected protected
  // frame at the same index.
  std::vector<Bytes> inputs;
  std::vector<Bytes> outputs;
};
// Rows come from a generated include file. Each profile is sized from inputs[0], so every input of
// a row is expected to have that length.
const PeerVector kPeerVectors[] = {
#include "e2e_peer_vectors.inc"
};

// Builds a config map from a vector. Profile 11 gets three positions at offset, offset + 8 and
// offset + 12 bits, e.g. offset 16 gives 16, 24 and 28, and mode 1 selects nibble while any other
// mode selects both. Every other profile takes a single offset key.
Map peer_config(const PeerVector& v) {
  Map c{{"profile", I(v.profile)}, {"data_id", I(v.data_id)}};
  if (v.profile == 11) {
    c.emplace_back("mode", Value(v.mode == 1 ? "nibble" : "both"));
    c.emplace_back("crc_offset", I(v.offset));
    c.emplace_back("counter_offset", I(v.offset + 8));
    c.emplace_back("nibble_offset", I(v.offset + 12));
  } else {
    c.emplace_back("offset", I(v.offset));
  }
  return c;
}

}  // namespace

// Each input is protected and compared byte for byte with the peer's output. The peer's output is
// then checked by the same Protection's receiver, and because frames arrive in order, every check
// must be Ok.
TEST(E2eProfiles, MatchesIndependentImplementation) {
  for (const PeerVector& v : kPeerVectors) {
    SCOPED_TRACE("profile " + std::to_string(v.profile) + " mode " + std::to_string(v.mode) + " offset " +
                 std::to_string(v.offset) + " size " + std::to_string(v.inputs[0].size()));
    // The frame size comes from the first input, and the config from peer_config.
    Protection p = protection(v.inputs[0].size(), peer_config(v));
    ASSERT_TRUE(p.sender && p.receiver);
    for (std::size_t k = 0; k < v.inputs.size(); ++k) {
      Bytes frame = v.inputs[k];
      // protect works on the copy, so the vector's own inputs stay untouched for later comparison.
      ASSERT_TRUE(p.sender->protect(frame).ok());
      EXPECT_EQ(hex(frame), hex(v.outputs[k])) << "frame " << k;
      // The receiver checks the peer's frame rather than ours, so acceptance of peer frames is
      // tested even when the byte comparison above fails.
      auto status = p.receiver->check(v.outputs[k]);
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(*status, CheckStatus::Ok) << "frame " << k;
    }
  }
}

// For each case, sixteen zero-filled frames are protected in order and chosen slices are compared
// with example bytes. An offset of 64 bits moves the header 8 bytes in, which some offset cases
// show by expecting zeros in bytes 0 to 7.
TEST(E2eProfiles, PublishedExampleFrames) {
  struct Expect {
    std::size_t frame;  // index of the protected frame (its counter, from the first)
    std::size_t at;     // first byte compared
    // Expected bytes starting at at. They may be shorter than the frame when only the header
    // matters.
    Bytes bytes;
  };
  struct Case {
    const char* name;
    std::size_t size;
    Map config;
    std::vector<Expect> expect;
  };
  const Map p4{{"profile", I(4)}, {"data_id", I(0x0A0B0C0D)}};
  const Map p7{{"profile", I(7)}, {"data_id", I(0x0A0B0C0D)}};
  const Map p8{{"profile", I(8)}, {"data_id", I(0x0A0B0C0D)}};
  // Takes the base map by value and appends one key, so p4, p7 and p8 stay unchanged for the other
  // cases.
  auto with = [](Map m, const char* key, Value v) {
    m.emplace_back(key, std::move(v));
    return m;
  };
  // Expected byte 0 of each of the 16 frames, in frame order.
  Bytes p22_crcs = {0x1B, 0x98, 0x31, 0x0D, 0x18, 0x9B, 0x65, 0x08, 0x1D, 0x9E, 0x37, 0x0B, 0x1E, 0x9D, 0xCD, 0x0E};
  std::vector<Expect> p22_frames;
  // Byte 1 holds counter (k + 1) % 16, so frame 0 carries counter 1 and frame 15 carries 0. The
  // other six bytes stay zero.
  for (std::size_t k = 0; k < 16; ++k)
    p22_frames.push_back({k, 0, {p22_crcs[k], static_cast<std::uint8_t>((k + 1) % 16), 0, 0, 0, 0, 0, 0}});
  const Case cases[] = {
      {"P4", 16, p4,
       {{0, 0, {0x00, 0x10, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x86, 0x2B, 0x05, 0x56, 0, 0, 0, 0}},
        {1, 0, {0x00, 0x10, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D, 0xA5, 0x8E, 0x68, 0x07, 0, 0, 0, 0}}}},
      {"P4 offset", 24, with(p4, "offset", I(64)),
       {{0, 0, Bytes(8)}, {0, 8, {0x00, 0x18, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x69, 0xD7, 0x50, 0x2E}}}},
      {"P5 (CRC little-endian)", 8, {{"profile", I(5)}, {"data_id", I(0x1234)}},
       {{0, 0, {0x1C, 0xCA, 0x00, 0, 0, 0, 0, 0}}, {1, 0, {0xCF, 0x8D, 0x01, 0, 0, 0, 0, 0}}}},
      {"P5 offset", 16, {{"profile", I(5)}, {"data_id", I(0x1234)}, {"offset", I(64)}},
       {{0, 0, Bytes(8)}, {0, 8, {0x28, 0x91, 0x00, 0, 0, 0, 0, 0}}, {1, 8, {0xFB, 0xD6, 0x01}}}},
      {"P6", 8, {{"profile", I(6)}, {"data_id", I(0x1234)}},
       {{0, 0, {0xB1, 0x55, 0x00, 0x08, 0x00, 0, 0, 0}}, {1, 0, {0xF4, 0xF5, 0x00, 0x08, 0x01, 0, 0, 0}}}},
      {"P6 offset", 16, {{"profile", I(6)}, {"data_id", I(0x1234)}, {"offset", I(64)}},
       {{0, 8, {0x4E, 0xB7, 0x00, 0x10, 0x00, 0, 0, 0}}, {1, 8, {0x0B, 0x17, 0x00, 0x10, 0x01}}}},
      {"P7", 24, p7,
       {{0, 0, {0x1F, 0xB2, 0xE7, 0x37, 0xFC, 0xED, 0xBC, 0xD9, 0x00, 0x00, 0x00, 0x18,
                0x00, 0x00, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x00}},
        {1, 0, {0x7B, 0xDE, 0x72, 0x68, 0xB8, 0xE9, 0xBC, 0x27, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x01}}}},
      {"P7 offset", 32, with(p7, "offset", I(64)),
       {{0, 8, {0x17, 0xF7, 0xC8, 0x17, 0x32, 0x38, 0x65, 0xA8, 0x00, 0x00, 0x00, 0x20}}}},
      {"P8", 20, p8,
       {{0, 0, {0x41, 0x49, 0x4E, 0x52, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,
                0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x00}}}},
      {"P8 offset", 28, with(p8, "offset", I(64)),
       {{0, 8, {0xE8, 0x91, 0xE5, 0xA8, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}}}},
      {"P11 both (CRC-8 start 0)", 8, {{"profile", I(11)}, {"mode", Value("both")}},
       {{0, 0, {0xCC, 0x00, 0, 0, 0, 0, 0, 0}}, {1, 0, {0x91, 0x01}}}},
      {"P11 nibble", 8, {{"profile", I(11)}},
       {{0, 0, {0x2A, 0x10, 0, 0, 0, 0, 0, 0}}, {1, 0, {0x77, 0x11}}}},
      {"P11 nibble offsets", 16,
       {{"profile", I(11)}, {"crc_offset", I(64)}, {"counter_offset", I(72)}, {"nibble_offset", I(76)}},
       {{0, 0, Bytes(8)}, {0, 8, {0x7D, 0x10, 0, 0, 0, 0, 0, 0}}}},
      {"P22 (counter from 1)", 8, {{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}}, p22_frames},
      {"P22 offset", 16, {{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}, {"offset", I(64)}},
       {{0, 8, {0x14, 0x01}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protection p = protection(c.size, c.config);
    ASSERT_TRUE(p.sender);
    std::vector<Bytes> frames;
    // All 16 frames are produced even when fewer are compared, so any Expect frame index up to 15
    // is valid.
    for (std::size_t k = 0; k < 16; ++k) {
      Bytes f(c.size);
      ASSERT_TRUE(p.sender->protect(f).ok());
      frames.push_back(f);
    }
    for (const Expect& e : c.expect) {
      const Bytes& f = frames[e.frame];
      // Bounds the slice, so a wrong expectation fails instead of reading past the frame.
      ASSERT_LE(e.at + e.bytes.size(), f.size());
      EXPECT_EQ(hex(Bytes(f.begin() + e.at, f.begin() + e.at + e.bytes.size())), hex(e.bytes))
          << "frame " << e.frame << " from byte " << e.at;
    }
  }
}

namespace {

// Every profile with a small frame and `max_delta_counter` 2.
struct Profile {
  const char* name;
  std::size_t size;
  Map config;
};
// Offsets keep each header inside the small frame. The corruption step relies on the last byte
// lying outside every header.
std::vector<Profile> all_profiles() {
  // With max_delta_counter 2, a jump of 2 is OkSomeLost and a jump of 3 is WrongSequence, as the
  // sequence below expects.
  auto d2 = [](Map m) {
    m.emplace_back("max_delta_counter", I(2));
    return m;
  };
  return {
      {"P4", 16, d2({{"profile", I(4)}, {"data_id", I(0x01020304)}, {"offset", I(16)}})},
      {"P5", 8, d2({{"profile", I(5)}, {"data_id", I(0x1234)}, {"offset", I(8)}})},
      {"P6", 8, d2({{"profile", I(6)}, {"data_id", I(0x1234)}, {"offset", I(24)}})},
      {"P7", 24, d2({{"profile", I(7)}, {"data_id", I(0x0A0B0C0D)}})},
      {"P8", 20, d2({{"profile", I(8)}, {"data_id", I(0x0A0B0C0D)}, {"offset", I(8)}})},
      {"P11 nibble", 8, d2({{"profile", I(11)}})},
      {"P11 both", 8, d2({{"profile", I(11)}, {"mode", Value("both")}, {"crc_offset", I(16)}, {"counter_offset", I(28)}})},
      {"P22", 8, d2({{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}, {"offset", I(8)}})},
  };
}

// Send protects a new frame and checks it. Drop protects one but skips the check, so only the
// sender advances. Replay rechecks the previous frame. Corrupt protects a new frame and checks it
// with one payload bit flipped.
enum class Step { Send, Drop, Replay, Corrupt };

}  // namespace

// Numbering fresh frames from 1: frames 1 and 2 are Ok and the replay of 2 is Repeated. Dropping 3
// and sending 4 is a jump of 2, OkSomeLost. Dropping 5 and 6 and sending 7 jumps 3, WrongSequence.
// Frame 8 is then Ok, so frame 7 did move the receiver. Corrupt frame 9 is a CrcError, and frame
// 10 is OkSomeLost against 8, so the corrupt frame did not move it.
TEST(E2eProfiles, CheckSequences) {
  using S = CheckStatus;
  struct Entry {
    Step step;
    S want;
  };
  // max_delta_counter is 2 for every profile.
  const Entry sequence[] = {
      {Step::Send, S::Ok},         {Step::Send, S::Ok},         {Step::Replay, S::Repeated},
      {Step::Drop, S::Ok},         {Step::Send, S::OkSomeLost}, {Step::Drop, S::Ok},
      {Step::Drop, S::Ok},         {Step::Send, S::WrongSequence}, {Step::Send, S::Ok},
      {Step::Corrupt, S::CrcError}, {Step::Send, S::OkSomeLost}, {Step::Replay, S::Repeated},
      {Step::Replay, S::Repeated}, {Step::Send, S::Ok},
  };
  for (const Profile& prof : all_profiles()) {
    SCOPED_TRACE(prof.name);
    Protection p = protection(prof.size, prof.config);
    ASSERT_TRUE(p.sender);
    Bytes last;
    // Each fresh frame gets a new fill byte, so fresh frames differ in payload while a replay is
    // byte-identical to the last one.
    std::uint8_t fill = 0;
    int index = 0;
    for (const Entry& e : sequence) {
      SCOPED_TRACE("step " + std::to_string(index++));
      // Replay skips protect, so last still holds the previous frame and the sender's counter
      // stays put.
      if (e.step != Step::Replay) {
        last.assign(prof.size, ++fill);
        ASSERT_TRUE(p.sender->protect(last).ok());
      }
      if (e.step == Step::Drop) continue;
      Bytes frame = last;
      if (e.step == Step::Corrupt) frame.back() ^= 0x40;  // payload, outside every header here
      auto status = p.receiver->check(frame);
      // check fails only on malformed input such as a wrong size, and the streamed message then
      // shows why.
      ASSERT_TRUE(status.ok()) << status.error().to_string();
      // Comparing status names makes a failure print readable labels instead of enum values.
      EXPECT_EQ(codec::e2e::status_name(*status), codec::e2e::status_name(e.want));
    }
  }
}

// Each run covers one full counter cycle plus three frames: 65536 for P4, 256 for P5 and P6, 15
// for P11 and 16 for P22. A receiver that sees every frame must treat the wrap as consecutive and
// never as lost or repeated.
TEST(E2eProfiles, CountersWrapAroundWithoutLoss) {
  // The counter range of each profile, plus a few frames past the wrap.
  const struct {
    const char* name;
    std::size_t size;
    Map config;
    std::size_t frames;
  } cases[] = {
      {"P4", 12, {{"profile", I(4)}}, 65536 + 3},
      {"P5", 3, {{"profile", I(5)}}, 256 + 3},
      {"P6", 5, {{"profile", I(6)}}, 256 + 3},
      {"P11", 2, {{"profile", I(11)}}, 15 + 3},
      {"P22", 2, {{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}}, 16 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protection p = protection(c.size, c.config);
    ASSERT_TRUE(p.sender);
    std::size_t not_ok = 0;
    for (std::size_t k = 0; k < c.frames; ++k) {
      Bytes f(c.size);
      ASSERT_TRUE(p.sender->protect(f).ok());
      auto s = p.receiver->check(f);
      ASSERT_TRUE(s.ok());
      if (*s != CheckStatus::Ok) ++not_ok;
    }
    EXPECT_EQ(not_ok, 0u);
  }
}

TEST(E2eProfiles, FirstFrameBeforeSynchronisation) {
  // A fresh receiver takes an equal counter as Ok until it first synchronises,
  // except in profile 22, whose senders never send counter 0 first.
  struct Case {
    const char* name;
    std::size_t size;
    Map config;
    std::size_t skip;  // frames the sender protects before the ones checked
    // Expected statuses for the consecutive frames that follow the skipped ones.
    std::vector<CheckStatus> want;
  };
  using S = CheckStatus;
  const Map p5{{"profile", I(5)}};
  const Map p22{{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}};
  // Skipping 3 P5 frames makes counter 3 the first one seen, so it is WrongSequence and 4 is Ok.
  // Skipping 15 P22 frames, whose counters start at 1, makes the first one seen counter 0, which a
  // fresh receiver reports as Repeated.
  const Case cases[] = {
      {"P5 counter 0", 8, p5, 0, {S::Ok, S::Ok}},
      {"P5 counter 3 then 4", 8, p5, 3, {S::WrongSequence, S::Ok}},
      {"P22 counter 1", 8, p22, 0, {S::Ok, S::Ok}},
      {"P22 counter 0", 8, p22, 15, {S::Repeated, S::Ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protection p = protection(c.size, c.config);
    ASSERT_TRUE(p.sender);
    for (std::size_t k = 0; k < c.skip; ++k) {
      Bytes f(c.size);
      ASSERT_TRUE(p.sender->protect(f).ok());
    }
    for (S want : c.want) {
      Bytes f(c.size);
      ASSERT_TRUE(p.sender->protect(f).ok());
      auto s = p.receiver->check(f);
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(codec::e2e::status_name(*s), codec::e2e::status_name(want));
    }
  }
  // An unsynchronised receiver takes a repeat of a WrongSequence frame as Ok; once
  // synchronised, a repeat is Repeated.
  Protection p = protection(8, p5);
  // Six frames with P5 counters 0 to 5; only frames 3 and 4 are checked.
  std::vector<Bytes> frames(6, Bytes(8));
  for (Bytes& f : frames) ASSERT_TRUE(p.sender->protect(f).ok());
  // The first check of frame 3 does not synchronise, so the same frame is Ok next and
  // synchronises. A third copy is then Repeated, and frame 4 follows in sequence.
  const std::pair<std::size_t, S> seq[] = {{3, S::WrongSequence}, {3, S::Ok}, {3, S::Repeated}, {4, S::Ok}};
  for (const auto& [k, want] : seq) {
    auto s = p.receiver->check(frames[k]);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(codec::e2e::status_name(*s), codec::e2e::status_name(want)) << "frame " << k;
  }
}

TEST(E2eProfiles, ForeignDataIdIsCaughtByHeaderOrCrc) {
  // A sender configured with another data id: profiles that carry the id (or its
  // nibble) in the header report DataIdError, the others see a CRC mismatch.
  using S = CheckStatus;
  // The last entry is 17. The loop at the end shows that this list and the receiver's differ only
  // in the entry for counter 15.
  const Value other_list = id_list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17});
  const struct {
    const char* name;
    std::size_t size;
    Map receiver;
    Map sender;
    S want;
  } cases[] = {
      {"P4", 16, {{"profile", I(4)}, {"data_id", I(7)}}, {{"profile", I(4)}, {"data_id", I(8)}}, S::DataIdError},
      {"P5", 8, {{"profile", I(5)}, {"data_id", I(7)}}, {{"profile", I(5)}, {"data_id", I(8)}}, S::CrcError},
      {"P6", 8, {{"profile", I(6)}, {"data_id", I(7)}}, {{"profile", I(6)}, {"data_id", I(0x0107)}}, S::CrcError},
      {"P7", 20, {{"profile", I(7)}, {"data_id", I(7)}}, {{"profile", I(7)}, {"data_id", I(0x10000007)}}, S::DataIdError},
      {"P8", 16, {{"profile", I(8)}, {"data_id", I(7)}}, {{"profile", I(8)}, {"data_id", I(8)}}, S::DataIdError},
      {"P11 nibble, other high bits", 8, {{"profile", I(11)}}, {{"profile", I(11)}, {"data_id", I(0x223)}}, S::DataIdError},
      {"P11 nibble, other low byte", 8, {{"profile", I(11)}}, {{"profile", I(11)}, {"data_id", I(0x124)}}, S::CrcError},
      {"P11 both", 8, {{"profile", I(11)}, {"mode", Value("both")}},
       {{"profile", I(11)}, {"mode", Value("both")}, {"data_id", I(0x223)}}, S::CrcError},
      {"P22", 8, {{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}},
       {{"profile", I(22)}, {"data_id_list", other_list}}, S::Ok},  // counter 1 selects an equal entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protection rx = protection(c.size, c.receiver);
    Protection tx = protection(c.size, c.sender);
    ASSERT_TRUE(rx.receiver && tx.sender);
    // Fixed nonzero payload. For P22 the first frame carries counter 1, whose entry is equal in
    // both lists, hence Ok.
    Bytes f(c.size, 0x5A);
    ASSERT_TRUE(tx.sender->protect(f).ok());
    auto s = rx.receiver->check(f);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(codec::e2e::status_name(*s), codec::e2e::status_name(c.want));
  }
  // Profile 22's list differs only in the entry of counter 15.
  Protection rx = protection(8, {{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}});
  Protection tx = protection(8, {{"profile", I(22)}, {"data_id_list", other_list}});
  // Counters 1 to 15 in order. Only counter 15 selects the differing entry and yields CrcError.
  for (int k = 1; k <= 15; ++k) {
    Bytes f(8);
    ASSERT_TRUE(tx.sender->protect(f).ok());
    auto s = rx.receiver->check(f);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, k < 15 ? CheckStatus::Ok : CheckStatus::CrcError) << "counter " << k;
  }
}

namespace {

// Rewrites a protected frame's length field and seals it again with a valid CRC,
// as a faulty sender would.
void forge_length(int profile, Bytes& f, std::size_t at, std::uint16_t data_id) {
  using namespace morvek_core::e2e;
  std::uint8_t* h = f.data() + at;
  // The span views f's storage, so the length stored through h before each CRC is computed is
  // included in that CRC.
  const crc::Bytes all(f);
  // Returns the bytes before from and after from + n, i.e. the frame with its n-byte CRC field cut
  // out, so the recomputed CRC covers the forged length.
  auto around = [&](std::size_t from, std::size_t n) {
    return std::pair(all.first(from), all.subspan(from + n));
  };
  switch (profile) {
    // Length in header bytes 0 and 1 is set one byte past the frame. The CRC-32 at header byte 8
    // is recomputed without its own four bytes.
    case 4: {
      bytes::store_be(h, static_cast<std::uint16_t>(f.size() + 1));
      auto [a, b] = around(at + 8, 4);
      bytes::store_be(h + 8, crc::Crc32P4().update(a).update(b).value());
      break;
    }
    // CRC-16 sits in header bytes 0 and 1 with length in bytes 2 and 3, set one byte short. The
    // data id's two bytes, high first, are fed after the frame bytes.
    case 6: {
      bytes::store_be(h + 2, static_cast<std::uint16_t>(f.size() - 1));
      auto [a, b] = around(at, 2);
      bytes::store_be(h, crc::Crc16().update(a).update(b).update(std::uint8_t(data_id >> 8)).update(std::uint8_t(data_id)).value());
      break;
    }
    // CRC-64 in header bytes 0 to 7 and a 32-bit length in bytes 8 to 11, set 100 bytes over the
    // frame.
    case 7: {
      bytes::store_be(h + 8, static_cast<std::uint32_t>(f.size() + 100));
      auto [a, b] = around(at, 8);
      bytes::store_be(h, crc::Crc64().update(a).update(b).value());
      break;
    }
    // The 32-bit length in header bytes 4 to 7 is zeroed, and the CRC-32 in bytes 0 to 3 is
    // resealed over the rest.
    case 8: {
      bytes::store_be(h + 4, std::uint32_t{0});
      auto [a, b] = around(at, 4);
      bytes::store_be(h, crc::Crc32P4().update(a).update(b).value());
      break;
    }
  }
}

}  // namespace

// Each forged frame carries a CRC that matches its content, so the length comparison is what must
// reject it.
TEST(E2eProfiles, LengthFieldDisagreeingWithFrame) {
  const struct {
    int profile;
    std::size_t size;
    std::int64_t offset;
  } cases[] = {{4, 16, 32}, {6, 8, 8}, {7, 24, 16}, {8, 16, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("profile " + std::to_string(c.profile));
    // Offsets are in bits. forge_length gets them divided by 8, e.g. 32 bits is header byte 4.
    Protection p = protection(c.size, {{"profile", I(c.profile)}, {"data_id", I(0x1234)}, {"offset", I(c.offset)}});
    ASSERT_TRUE(p.sender);
    Bytes f(c.size);
    ASSERT_TRUE(p.sender->protect(f).ok());
    Bytes forged = f;
    forge_length(c.profile, forged, static_cast<std::size_t>(c.offset / 8), 0x1234);
    auto s = p.receiver->check(forged);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, CheckStatus::DataLengthError);
    // The frame with the length error did not reach the counter: the genuine one is new.
    s = p.receiver->check(f);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, CheckStatus::Ok);
  }
}

TEST(E2eProfiles, Profile11CounterFifteenIsNeverInSequence) {
  // Counter nibbles run 0 to 14; a well-sealed frame with nibble 15 is out of
  // sequence and does not move the receiver.
  Protection p = protection(8, {{"profile", I(11)}, {"mode", Value("both")}});
  Bytes f(8);
  // Fourteen frames with counters 0 to 13, all in sequence.
  for (int k = 0; k < 14; ++k) {
    f.assign(8, 0);
    ASSERT_TRUE(p.sender->protect(f).ok());
    ASSERT_EQ(*p.receiver->check(f), CheckStatus::Ok);
  }
  // Counter nibble 15 in byte 1, with zero payload in bytes 2 to 7.
  Bytes forged(8);
  forged[1] = 0x0F;
  namespace ecrc = morvek_core::e2e::crc;
  // Sealed with zero-start CRC-8 over 0x23 and 0x01 followed by bytes 1 to 7. The result is
  // WrongSequence rather than CrcError, which shows this matches the receiver's own CRC.
  forged[0] = ecrc::Crc8Zero().update(std::uint8_t{0x23}).update(std::uint8_t{0x01})
                  .update(ecrc::Bytes(forged).subspan(1)).value();
  auto s = p.receiver->check(forged);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, CheckStatus::WrongSequence);
  f.assign(8, 0);
  ASSERT_TRUE(p.sender->protect(f).ok());  // counter 14
  // Counter 14 follows 13 directly, so the forged frame left the receiver on 13.
  EXPECT_EQ(*p.receiver->check(f), CheckStatus::Ok);
}

// A frame of the wrong size must fail protect with an Encode error and check with a Decode error
// carrying the same detail. Profiles P4, P6, P7 and P8 report a "min - max" range, while P5, P11
// and P22 report one size.
TEST(E2eProfiles, WrongFrameLengthFailsAndKeepsState) {
  struct Case {
    const char* name;
    std::size_t size;
    Map config;
    std::size_t bad;
    const char* detail;
  };
  const Case cases[] = {
      {"P4 short", 16, {{"profile", I(4)}}, 15, "Invalid data format: Expected 16 - 16 bytes, got 15 bytes"},
      {"P5 short", 8, {{"profile", I(5)}}, 7, "Invalid data format: Expected 8 bytes, got 7 bytes"},
      {"P5 long", 8, {{"profile", I(5)}}, 9, "Invalid data format: Expected 8 bytes, got 9 bytes"},
      {"P6 empty", 8, {{"profile", I(6)}}, 0, "Invalid data format: Expected 8 - 8 bytes, got 0 bytes"},
      {"P7 long", 20, {{"profile", I(7)}}, 64, "Invalid data format: Expected 20 - 20 bytes, got 64 bytes"},
      {"P8 short", 16, {{"profile", I(8)}}, 1, "Invalid data format: Expected 16 - 16 bytes, got 1 bytes"},
      {"P11 short", 8, {{"profile", I(11)}}, 1, "Invalid data format: Expected 8 bytes, got 1 bytes"},
      {"P22 short", 8, {{"profile", I(22)}, {"data_id_list", id_list_1_to_16()}}, 2,
       "Invalid data format: Expected 8 bytes, got 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protection p = protection(c.size, c.config);
    ASSERT_TRUE(p.sender);
    Bytes bad(c.bad, 0x33);
    auto r = p.sender->protect(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Encode);
    EXPECT_EQ(r.error().to_string(), std::string("encode error: E2E: ") + c.detail);
    EXPECT_EQ(bad, Bytes(c.bad, 0x33)) << "a failed protect writes nothing";
    auto s = p.receiver->check(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), error::Kind::Decode);
    EXPECT_EQ(s.error().to_string(), std::string("decode error: E2E: ") + c.detail);
    // Neither failure moved a counter: the sender's first frame is still the first.
    Bytes first(c.size), second(c.size);
    ASSERT_TRUE(p.sender->protect(first).ok());
    ASSERT_TRUE(p.sender->protect(second).ok());
    EXPECT_EQ(*p.receiver->check(first), CheckStatus::Ok);
    EXPECT_EQ(*p.receiver->check(second), CheckStatus::Ok);
    // The repeat being Repeated confirms that the receiver accepted second and is synchronised.
    EXPECT_EQ(*p.receiver->check(second), CheckStatus::Repeated);
  }
}

TEST(E2eProfiles, VariableLengthWithinConfiguredRange) {
  // The library takes frames between the minimum and maximum length; the length
  // field follows each frame.
  auto p4 = morvek_core::e2e::Profile4::create({.data_id = 9, .offset = 0, .min_data_length = 12 * 8,
                                                .max_data_length = 32 * 8, .max_delta_counter = 1});
  auto p4rx = morvek_core::e2e::Profile4::create({.data_id = 9, .offset = 0, .min_data_length = 12 * 8,
                                                  .max_data_length = 32 * 8, .max_delta_counter = 1});
  // Config lengths are in bits, so 12 * 8 to 32 * 8 allows frames of 12 to 32 bytes. A second
  // instance does the checking, keeping receiver state apart from the sender's.
  ASSERT_TRUE(p4.ok() && p4rx.ok());
  for (std::size_t n : {12u, 20u, 32u}) {
    SCOPED_TRACE(n);
    Bytes f(n);
    ASSERT_TRUE(p4->protect(f).ok());
    // With offset 0 the first two bytes hold the frame length in bytes, big-endian, e.g. 20 for a
    // 20-byte frame.
    EXPECT_EQ(bytes::load_be<std::uint16_t>(f.data()), n);
    EXPECT_EQ(*p4rx->check(f), CheckStatus::Ok);
  }
  Bytes too_long(33);
  auto r = p4->protect(too_long);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "Invalid data format: Expected 12 - 32 bytes, got 33 bytes");
}

namespace {
// Creates a profile only to learn whether its configuration is accepted. It returns the creation
// error, or an empty Status on success, and discards the profile.
template <class P, class C>
Status build(const C& config) {
  auto r = P::create(config);
  if (!r.ok()) return r.error();
  return {};
}
}  // namespace

// Each case builds a profile directly and compares the refusal text. Bit lengths such as 3 * 8 are
// 3 bytes. With P6's 5-byte minimum in an 8-byte frame, the case named last fit builds and the
// next one is refused.
TEST(E2eProfiles, LibraryRefusesHeadersOutsideTheShortestFrame) {
  using namespace morvek_core::e2e;
  const struct {
    const char* name;
    Status result;
    const char* detail;  // empty: builds
  } cases[] = {
      {"P4 offset past min", build<Profile4>(Profile4Config{0, 8 * 8, 16 * 8, 64 * 8, 1}),
       "Invalid configuration: Offset shall be between 0 and data length - 12B"},
      {"P6 offset at last fit", build<Profile6>(Profile6Config{0, 3 * 8, 8 * 8, 8 * 8, 1}), ""},
      {"P6 offset past", build<Profile6>(Profile6Config{0, 4 * 8, 8 * 8, 8 * 8, 1}),
       "Invalid configuration: Offset shall be between 0 and data length - 5B"},
      {"P7 max below min", build<Profile7>(Profile7Config{0, 0, 24 * 8, 20 * 8, 1}),
       "Invalid configuration: Maximum Data length shall be larger than MinDataLength"},
      {"P8 offset past", build<Profile8>(Profile8Config{0, 8, 16 * 8, 16 * 8, 1}),
       "Invalid configuration: Offset shall be between 0 and data length - 16B"},
      {"P4 max below min", build<Profile4>(Profile4Config{0, 0, 24 * 8, 20 * 8, 1}),
       "Invalid configuration: Maximum Data length shall be between MinDataLength and 4096B"},
      {"P4 max above 4096B", build<Profile4>(Profile4Config{0, 0, 24 * 8, 32776, 1}),
       "Invalid configuration: Maximum Data length shall be between MinDataLength and 4096B"},
      {"P22 one byte", build<Profile22>(Profile22Config{{}, 8, 0, 1}),
       "Invalid configuration: Offset shall be between 0 and data length - 2B"},
      {"P22 huge offset", build<Profile22>(Profile22Config{{}, 64, std::uint64_t{1} << 62, 1}),
       "Invalid configuration: Offset shall be between 0 and data length - 2B"},
      {"P11 bits not whole bytes", build<Profile11>(Profile11Config{0x123, 8, 0, 12, 1, 20, Profile11Mode::Nibble}),
       "Invalid configuration: Data length shall be a multiple of 8"},
      {"P22 bits not whole bytes", build<Profile22>(Profile22Config{{}, 20, 0, 1}),
       "Invalid configuration: Data length shall be a multiple of 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every detail pointer in the table is non-null, and an empty string marks a case that must
    // build.
    if (*c.detail == 0) {
      EXPECT_TRUE(c.result.ok()) << c.result.error().to_string();
    } else {
      ASSERT_FALSE(c.result.ok());
      EXPECT_EQ(c.result.error().detail(), c.detail);
    }
  }
}
