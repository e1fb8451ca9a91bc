// The hand-written network tests/data/fibex/features.xml, end to end: frames with
// two PDUs (one high-low), a multiplexed PDU, codings of every category, names
// qualified where two PDUs share one.
#include <gtest/gtest.h>

#include "fibex/network.hpp"

using namespace morvek_core;
namespace db = morvek_core::dbc;

namespace {

// SetUp loads features.xml and builds a Network over it; the Document is held in the fixture next
// to the Network for the whole test.
struct Features : ::testing::Test {
  void SetUp() override {
    auto d = fibex::Document::load(std::string(MORVEK_TEST_DATA) + "/fibex/features.xml");
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    doc = std::make_unique<fibex::Document>(std::move(d).value());
    auto n = fibex::Network::create(*doc);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    network = std::make_unique<fibex::Network>(std::move(n).value());
  }
  // Sets only the triggering's id and frame, so identifier, flags and cycle time keep their
  // defaults. Asks for a CAN message and calls prepare, which the decode and encode calls below
  // need. On failure it records a non-fatal error and returns a default Message.
  db::Message message(const char* triggering, const char* frame) {
    fibex::Triggering t;
    t.id = triggering;
    t.frame = frame;
    auto m = network->message(t, fibex::BusKind::Can);
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    db::Message out = m.ok() ? std::move(m).value() : db::Message{};
    out.prepare();
    return out;
  }
  std::unique_ptr<fibex::Document> doc;
  std::unique_ptr<fibex::Network> network;
};

std::vector<std::string> names(const db::Message& m) {
  std::vector<std::string> out;
  for (const auto& s : m.signals) out.push_back(s.name);
  return out;
}

}  // namespace

TEST_F(Features, ClimateFrame) {
  const db::Message m = message("FT_CLIMATE", "F_CLIMATE");
  EXPECT_EQ(m.name, "Climate");
  EXPECT_EQ(m.comment, "cabin climate");
  EXPECT_EQ(m.transmitters, (std::vector<std::string>{"Hvac"}));
  EXPECT_EQ(m.receivers, (std::vector<std::string>{"Tester"}));
  EXPECT_EQ(network->ecus(), (std::vector<std::string_view>{"Hvac", "Tester"}));
  EXPECT_EQ(names(m), (std::vector<std::string>{"Front.Temp", "Fan", "Humidity", "Rear.Temp", "Airflow"}));

  const db::Signal& temp = m.signals[0];
  // Min and max are raw 0 and 255 through factor and offset: 0 * 0.5 - 40 = -40 and 255 * 0.5 - 40
  // = 87.5.
  EXPECT_EQ(temp.factor, 0.5);
  EXPECT_EQ(temp.offset, -40.0);
  EXPECT_EQ(temp.unit, "°C");
  EXPECT_EQ(temp.min, -40.0);
  EXPECT_EQ(temp.max, 87.5);
  EXPECT_EQ(temp.comment, "front temperature");
  EXPECT_EQ(m.signals[1].choices, (std::vector<std::pair<std::int64_t, std::string>>{{0, "Off"}, {1, "Low"}, {2, "High"}}));
  EXPECT_TRUE(m.signals[2].coding);
  EXPECT_EQ(m.signals[2].unit, "%");
  // The rear PDU lies high-low in bytes 4 to 7, so its first byte is frame byte 7.
  EXPECT_EQ(m.signals[3].start_bit, 56u);
  EXPECT_FALSE(m.signals[3].motorola);
  // Airflow comes from frame byte 6, the byte just below Rear.Temp, so it starts at bit 48.
  EXPECT_EQ(m.signals[4].start_bit, 48u);

  // Temp 20 degC front (raw 120), fan Low, humidity 45.6 % (raw 456, big-endian
  // bits 23..14), rear 22.5 degC (raw 125), airflow raw 30 = 9.
  const std::vector<std::uint8_t> frame = {120, 0x01, 0x72, 0x00, 0, 0, 30, 125};
  auto values = m.decode(frame, {});
  ASSERT_TRUE(values.ok()) << values.error().to_string();
  ASSERT_EQ(values->size(), 5u);
  // Values come back in signal order. Fan yields its label because raw 1 matches the choice Low.
  // The front temperature is 120 * 0.5 - 40 = 20 and the rear one is 125 * 0.5 - 40 = 22.5.
  EXPECT_EQ((*values)[0].second, db::Value::real(20.0));
  EXPECT_EQ((*values)[1].second, db::Value::text("Low"));
  EXPECT_EQ((*values)[2].second, db::Value::real(45.6));
  EXPECT_EQ((*values)[3].second, db::Value::real(22.5));
  EXPECT_EQ((*values)[4].second, db::Value::real(9.0));

  const db::NamedValue fields[] = {{"Front.Temp", db::Value::real(20.0)}, {"Fan", db::Value::text("Low")},
                                   {"Humidity", db::Value::real(45.6)}, {"Rear.Temp", db::Value::real(22.5)},
                                   {"Airflow", db::Value::real(9.0)}};
  // Encoding the decoded values, label included, must rebuild the same eight bytes, so every
  // conversion has to run backwards exactly.
  auto bytes = m.encode(fields, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, frame);
}

TEST_F(Features, DiagnosticFrameIsMultiplexed) {
  const db::Message m = message("FT_DIAG", "F_DIAG");
  EXPECT_EQ(names(m), (std::vector<std::string>{"Service", "Read.Did", "Write.Did", "Gain", "Counter"}));
  ASSERT_TRUE(m.signals[1].mux);
  // Codes 0x22 and 0x23 both select the read PDU and are merged into one inclusive range.
  EXPECT_EQ(m.signals[1].mux->ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x22, 0x23}}));
  EXPECT_FALSE(m.signals[4].mux);

  // The first byte is the switch value. 0x10 selects no switched PDU, so only the switch and the
  // unswitched Counter remain.
  const struct { std::vector<std::uint8_t> frame; std::vector<std::string> present; } cases[] = {
      {{0x22, 0xF1, 0x90, 0, 0, 0, 0, 0x85}, {"Service", "Read.Did", "Counter"}},
      {{0x23, 0xF1, 0x90, 0, 0, 0, 0, 0x85}, {"Service", "Read.Did", "Counter"}},
      {{0x2E, 0xF1, 0x90, 0xFF, 0, 0, 0, 0x05}, {"Service", "Write.Did", "Gain", "Counter"}},
      {{0x10, 0, 0, 0, 0, 0, 0, 0}, {"Service", "Counter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame[0]);
    auto values = m.decode(c.frame, {});
    ASSERT_TRUE(values.ok()) << values.error().to_string();
    std::vector<std::string> present;
    for (const auto& [name, v] : *values) present.emplace_back(name);
    EXPECT_EQ(present, c.present);
  }
  // Signals that are absent are left out of the result, so indices shift: Counter is index 3 in
  // the write frame and index 2 in the read frame.
  auto write = m.decode(cases[2].frame, {});
  EXPECT_EQ((*write)[1].second, db::Value::integer(0xF190));
  EXPECT_EQ((*write)[2].second, db::Value::text("Negative"));  // raw -1 of the signed gain
  // Byte 0x05 gives 5, while the 0x85 in the read frame has its top bit set with magnitude 5,
  // giving -5.
  EXPECT_EQ((*write)[3].second, db::Value::integer(5));
  auto read = m.decode(cases[0].frame, {});
  EXPECT_EQ((*read)[1].second, db::Value::integer(0xF190));
  EXPECT_EQ((*read)[2].second, db::Value::integer(-5));  // sign-magnitude counter
}
