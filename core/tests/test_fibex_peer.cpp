// morvek's FIBEX reader against what canmatrix reads from the same generated
// network (tests/test_fibex_peer.py keeps peer.json equal to canmatrix's view
// and lists where the two readers differ on purpose).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fibex/network.hpp"

using namespace morvek_core;
using nlohmann::json;

namespace {

// Reads pairs of hex digits. A trailing odd digit is ignored, and a non-hex pair makes std::stoul
// throw.
std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Anything that is neither integer nor float becomes NaN, so a non-numeric value fails the
// closeness check.
double as_double(const dbc::Value& v) {
  if (auto i = v.if_int()) return static_cast<double>(*i);
  if (auto f = v.if_float()) return *f;
  return std::nan("");
}

}  // namespace

TEST(FibexPeer, SameFramesSignalsAndValuesAsCanmatrix) {
  const std::string dir = std::string(MORVEK_TEST_DATA) + "/fibex/";
  auto doc = fibex::Document::load(dir + "peer.xml");
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  auto network = fibex::Network::create(*doc);
  ASSERT_TRUE(network.ok()) << network.error().to_string();
  std::ifstream in(dir + "peer.json");
  const json peer = json::parse(in);
  // Stops the loops below from passing vacuously on an empty peer file.
  ASSERT_FALSE(peer["frames"].empty());

  for (const json& f : peer["frames"]) {
    const std::string name = f["name"];
    SCOPED_TRACE(name);
    // The generated network names each frame and triggering after the frame's name, with these
    // prefixes.
    const std::string frame_id = "FRAME_" + name, triggering_id = "FT_" + name;
    fibex::Triggering t;
    t.id = triggering_id;
    t.frame = frame_id;
    t.identifier = f["id"];
    t.extended = f["extended"];
    auto m = network->message(t, fibex::BusKind::Can);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(m->name, name);
    EXPECT_EQ(m->size, f["size"].get<std::uint32_t>());
    EXPECT_EQ(m->fd, f["fd"].get<bool>());
    EXPECT_EQ(m->transmitters, f["transmitters"].get<std::vector<std::string>>());
    ASSERT_EQ(m->signals.size(), f["signals"].size());
    for (std::size_t i = 0; i < m->signals.size(); ++i) {
      const dbc::Signal& s = m->signals[i];
      const json& p = f["signals"][i];
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.name, p["name"].get<std::string>());
      EXPECT_EQ(s.start_bit, p["start"].get<std::uint32_t>());
      EXPECT_EQ(s.size, p["size"].get<std::uint32_t>());
      EXPECT_EQ(s.motorola, p["big_endian"].get<bool>());
      EXPECT_EQ(s.is_signed, p["signed"].get<bool>());
      EXPECT_DOUBLE_EQ(s.factor, p["factor"].get<double>());
      EXPECT_DOUBLE_EQ(s.offset, p["offset"].get<double>());
    }
    m->prepare();
    for (const json& sample : f["samples"]) {
      const auto data = unhex(sample["data"]);
      // The three option sets give the raw, physical and labelled views that the sample's raw,
      // phys and labels tables describe. The loop indexes all three by the raw result's positions.
      auto raw = m->decode(data, {false, false, false});
      auto phys = m->decode(data, {false, true, false});
      auto labels = m->decode(data, {true, true, false});
      ASSERT_TRUE(raw.ok() && phys.ok() && labels.ok());
      for (std::size_t i = 0; i < raw->size(); ++i) {
        const std::string signal((*raw)[i].first);
        SCOPED_TRACE(signal);
        EXPECT_EQ(*(*raw)[i].second.if_int(), sample["raw"][signal].get<std::int64_t>());
        const double want = sample["phys"][signal].get<double>();
        // The tolerance is relative, 1e-12 of the expected value, so an expected 0 must match
        // exactly.
        EXPECT_NEAR(as_double((*phys)[i].second), want, std::fabs(want) * 1e-12);
        if (sample["labels"].contains(signal)) {
          ASSERT_TRUE((*labels)[i].second.if_text());
          EXPECT_EQ(*(*labels)[i].second.if_text(), sample["labels"][signal].get<std::string>());
        } else {
          // A signal that the sample does not label must not decode to text.
          EXPECT_FALSE((*labels)[i].second.if_text());
        }
      }
    }
  }
}
