#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "channel.hpp"
#include "codec/raw.hpp"
#include "fakes.hpp"
#include "tmp_files.hpp"

namespace {

using namespace std::chrono_literals;
using morvek_core::Error;
using morvek_core::Result;
using morvek_core::Status;
using morvek_core::channel::Channel;
using morvek_core::clock::Clock;
using morvek_core::error::Kind;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::time::Duration;
using morvek_test::FakeCodec;
using morvek_test::FakeTransport;
using morvek_test::named;
using morvek_test::nameless;
using morvek_test::packet_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Rig = morvek_test::ChannelRig;

// A codec whose encode returns packets stamped with the given times.
void encode_stamped(FakeCodec& codec, std::vector<std::optional<double>> stamps) {
  codec.on_encode = [stamps](const Message&) -> Result<std::vector<Packet>> {
    std::vector<Packet> out;
    std::uint8_t i = 0;
    for (auto s : stamps) out.push_back(packet_of({i++}, s));
    return out;
  };
}

double secs_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST(ChannelOpen, ThroughTheRegistriesAndItsErrors) {
  auto bad_codec = Channel::open_on("mem://x", "nope", {}, std::nullopt);
  ASSERT_FALSE(bad_codec.ok());
  EXPECT_EQ(bad_codec.error().to_string().rfind("unknown codec \"nope\"", 0), 0u);

  // The transport fails: the codec made first is dropped.
  auto dropped = std::make_shared<std::atomic<int>>(0);
  struct Counting : morvek_core::codec::Codec {
    std::shared_ptr<std::atomic<int>> n;
    explicit Counting(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) {}
    ~Counting() override { ++*n; }
    Status encode(const Message&, std::vector<Packet>&) override { return {}; }
    Status decode(Packet&&, std::vector<Message>&) override { return {}; }
  };
  morvek_core::codec::register_factory("counting", morvek_core::codec::make_factory([dropped](auto) {
    return Result<morvek_core::codec::CodecBox>(std::make_unique<Counting>(dropped));
  }));
  auto bad_transport = Channel::open_on("nowhere://x", "counting", {}, std::nullopt);
  ASSERT_FALSE(bad_transport.ok());
  EXPECT_EQ(bad_transport.error().to_string().rfind("unknown transport \"nowhere\"", 0), 0u);
  EXPECT_EQ(dropped->load(), 1);

  // Keyword options go to the codec.
  morvek_core::value::Options o;
  o.insert("rate", morvek_core::value::Value(std::string("1")));
  auto raw_opts = Channel::open_on("mem://x", "raw", std::move(o), std::nullopt);
  ASSERT_FALSE(raw_opts.ok());
  EXPECT_EQ(raw_opts.error().to_string(), "the raw codec does not take the option(s) rate");

  auto ok = Channel::open_on("mem://open-test", "raw", {}, std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->closed());
}

// Each codec that reads a description file hands the open's interrupt to the
// read, so a pipe whose writer stays silent cannot hold the open for good; the
// Interrupted error keeps its kind, the path in front.
TEST(ChannelOpen, ADescriptionPipeThatStaysSilentEndsWhenInterrupted) {
  const struct {
    const char* codec;
    const char* file;
    bool as_option;      // the path goes in the profiles option, not after the colon
    const char* prefix;  // before the path in the error
  } cases[] = {
      {"dbc", "net.dbc", false, ""},
      {"fibex", "net.xml", false, ""},
      {"someip", "services.xml", false, ""},
      {"someip", "services.json", false, ""},
      {"lidar:vlp16", "profiles.bin", true, "LiDAR profiles "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.file);
    morvek_test::HeldFifo fifo(c.file);
    ASSERT_TRUE(fifo.ok());
    int asked = 0;
    const morvek_core::clock::Interrupt interrupt = [&asked] { return ++asked == 2; };
    morvek_core::value::Options options;
    std::string spec = c.codec;
    if (c.as_option) options.insert("profiles", morvek_core::value::Value(fifo.path()));
    else spec += ":" + fifo.path();
    std::optional<Result<Channel>> opened;
    EXPECT_FALSE(fifo.released_if_stuck([&] {
      opened.emplace(Channel::open_on("mem://description-pipe", spec, std::move(options), std::nullopt, interrupt));
    })) << "the open waited without asking its interrupt";
    ASSERT_FALSE(opened->ok());
    EXPECT_EQ(opened->error().kind(), Kind::Io);
    EXPECT_EQ(opened->error().io_kind(), morvek_core::error::IoKind::Interrupted);
    EXPECT_EQ(opened->error().to_string(), c.prefix + fifo.path() + ": operation interrupted");
    EXPECT_EQ(asked, 2);
  }
}

TEST(ChannelSend, NamelessAndNamedMessages) {
  Rig rig(2.5);
  // Nameless: the packet goes out unchanged, timestamp included, no codec call.
  Packet p = packet_of({1, 2}, 99.0);
  ASSERT_TRUE(rig.channel.send(nameless(p)).ok());
  ASSERT_EQ(rig.transport->sent(), std::vector<Packet>{p});
  EXPECT_TRUE(rig.codec->encoded.empty());

  // Named without a packet on a clock: the codec sees an empty packet stamped
  // with the clock's time; the caller's message keeps none.
  Message m = named("Speed");
  ASSERT_TRUE(rig.channel.send(m).ok());
  EXPECT_FALSE(m.packet.has_value());
  ASSERT_EQ(rig.codec->encoded.size(), 1u);
  ASSERT_TRUE(rig.codec->encoded[0].packet.has_value());
  EXPECT_EQ(rig.codec->encoded[0].packet->timestamp, std::optional<double>(2.5));
  EXPECT_TRUE(rig.codec->encoded[0].packet->data.empty());

  // Named with a packet on a clock: its timestamp is replaced on the copy only.
  Message with = named("Speed");
  with.packet = packet_of({7}, 1.0);
  ASSERT_TRUE(rig.channel.send(with).ok());
  EXPECT_EQ(with.packet->timestamp, std::optional<double>(1.0));
  EXPECT_EQ(rig.codec->encoded[1].packet->timestamp, std::optional<double>(2.5));
  EXPECT_EQ(rig.codec->encoded[1].packet->data, std::vector<std::uint8_t>{7});

  // Without a clock nothing is stamped.
  Rig plain;
  ASSERT_TRUE(plain.channel.send(named("A")).ok());
  EXPECT_FALSE(plain.codec->encoded[0].packet.has_value());
}

TEST(ChannelSend, Errors) {
  struct Case {
    const char* what;
    Message message;
    std::function<void(Rig&)> setup;
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"neither name nor packet", Message{}, nullptr, "encode error: a message needs a name or data", Kind::Encode},
      {"encode error passes through", named("X"),
       [](Rig& r) { r.codec->on_encode = [](const Message&) { return Result<std::vector<Packet>>(Error::encode("bad")); }; },
       "encode error: bad", Kind::Encode},
      {"transport error passes through", named("X"),
       [](Rig& r) { r.transport->fail_sends(Error::io(EPIPE)); }, nullptr, Kind::Io},
      {"closed", named("X"), [](Rig& r) { r.channel.close(); }, "the channel is closed", Kind::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.setup) c.setup(rig);
    auto r = rig.channel.send(c.message);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.text) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_EQ(rig.transport->sent_count(), 0u);
  }
}

TEST(ChannelSend, FirstTransportFailureEndsTheSend) {
  Rig rig;
  encode_stamped(*rig.codec, {std::nullopt, std::nullopt, std::nullopt});
  int calls = 0;
  rig.transport->on_send = [&](const Packet&) -> Status {
    if (++calls == 2) return Error::invalid("second fails");
    return {};
  };
  auto r = rig.channel.send(named("M"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "second fails");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rig.transport->sent_count(), 1u);
}

TEST(ChannelSend, EmptyEncodingSucceeds) {
  Rig rig;
  rig.codec->on_encode = [](const Message&) { return Result<std::vector<Packet>>(std::vector<Packet>{}); };
  EXPECT_TRUE(rig.channel.send(named("M")).ok());
  EXPECT_EQ(rig.transport->sent_count(), 0u);
}

TEST(ChannelSend, ClosedFailsAtOnceEvenWhileAnotherSendHoldsTheLock) {
  Rig rig;
  std::atomic<bool> in_send{false}, release{false};
  rig.transport->on_send = [&](const Packet&) -> Status {
    in_send = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return {};
  };
  std::thread holder([&] { (void)rig.channel.send(named("slow")); });
  while (!in_send) std::this_thread::sleep_for(1ms);
  rig.channel.close();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rig.channel.send(named("M"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  release = true;
  holder.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the channel is closed");
}

TEST(ChannelSend, PacedInRealTime) {
  Rig rig;
  rig.codec->is_paced = true;
  encode_stamped(*rig.codec, {10.0, 10.5, 9.0, kNaN, std::nullopt});
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.channel.send(named("scan")).ok());
  auto at = rig.transport->sent_at();
  ASSERT_EQ(at.size(), 5u);
  EXPECT_LT(secs_between(t0, at[0]), 0.2);
  EXPECT_GE(secs_between(t0, at[1]), 0.49);
  EXPECT_LT(secs_between(t0, at[1]), 1.5);
  // Negative offsets, NaN and missing timestamps go out at once after it.
  EXPECT_LT(secs_between(at[1], at[4]), 0.2);
}

TEST(ChannelSend, NotPacedOrFirstWithoutTimestampGoesOutAtOnce) {
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced);
    Rig rig;
    rig.codec->is_paced = paced;
    if (paced) encode_stamped(*rig.codec, {std::nullopt, 100.0});
    else encode_stamped(*rig.codec, {0.0, 100.0});
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.channel.send(named("scan")).ok());
    EXPECT_LT(secs_between(t0, std::chrono::steady_clock::now()), 1.0);
    EXPECT_EQ(rig.transport->sent_count(), 2u);
  }
}

TEST(ChannelSend, PacedSendEndsWhenTheChannelCloses) {
  Rig rig;
  rig.codec->is_paced = true;
  encode_stamped(*rig.codec, {0.0, 7200.0});  // clamped to one hour
  std::thread closer([&] {
    std::this_thread::sleep_for(60ms);
    rig.channel.close();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rig.channel.send(named("scan"));
  closer.join();
  EXPECT_LT(secs_between(t0, std::chrono::steady_clock::now()), 2.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Closed);
  EXPECT_EQ(rig.transport->sent_count(), 1u);  // the first one stays sent
}

TEST(ChannelSend, PacedSendAsksItsInterruptOnlyWhileItWaits) {
  struct Case {
    const char* what;
    bool paced;
    std::vector<std::optional<double>> stamps;
    int stop_at_ask;  // the ask that answers true; 0: never
    bool interrupted;
    std::size_t sent;
  };
  const Case cases[] = {
      {"stopped at the first ask of a long wait", true, {0.0, 0.0, 3600.0, 3600.0}, 1, true, 2},
      {"stopped at a later ask", true, {0.0, 3600.0}, 3, true, 1},
      {"a short wait not stopped", true, {0.0, 0.12, 0.12}, 0, false, 3},
      {"no wait: never asked", true, {0.0, 0.0, kNaN, std::nullopt}, 1, false, 4},
      {"not paced: never asked", false, {0.0, 3600.0}, 1, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.codec->is_paced = c.paced;
    encode_stamped(*rig.codec, c.stamps);
    int asks = 0;
    std::size_t sent_when_asked = 0;
    const morvek_core::clock::Interrupt interrupt = [&] {
      ++asks;
      sent_when_asked = rig.transport->sent_count();
      return asks == c.stop_at_ask;
    };
    Status r = rig.channel.send(named("scan"), interrupt);
    EXPECT_EQ(rig.transport->sent_count(), c.sent);
    if (c.interrupted) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::Io);
      EXPECT_EQ(r.error().io_kind(), morvek_core::error::IoKind::Interrupted);
      EXPECT_EQ(asks, c.stop_at_ask);
      EXPECT_EQ(sent_when_asked, c.sent);  // asked between packets, none sent after
    } else {
      EXPECT_TRUE(r.ok());
      if (c.stop_at_ask != 0) {
        EXPECT_EQ(asks, 0);
      }
    }
  }
}

TEST(ChannelSend, PacedOnTheClock) {
  Rig rig(7.0);
  rig.codec->is_paced = true;
  encode_stamped(*rig.codec, {0.0, 0.0000004, 0.0000006, 2.0, kNaN, std::nullopt, 5000.0, -1.0});
  ASSERT_TRUE(rig.channel.send(named("scan")).ok());
  // Sent at once: offset 0, 0.4 us (rounds to 0), NaN, no timestamp, negative.
  auto sent = rig.transport->sent();
  std::vector<std::uint8_t> firsts;
  for (auto& p : sent) firsts.push_back(p.data[0]);
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 4, 5, 7}));
  ASSERT_EQ(rig.clock->pending(), 3u);
  EXPECT_EQ(rig.clock->next_due(), std::optional<double>((7'000'000'000 + 1000) * 1e-9));
  ASSERT_TRUE(rig.clock->advance(1).ok());
  EXPECT_EQ(rig.transport->sent_count(), 6u);
  ASSERT_TRUE(rig.clock->advance(1).ok());
  EXPECT_EQ(rig.transport->sent_count(), 7u);
  EXPECT_EQ(rig.transport->sent().back().data[0], 3);
  // 5000 s is clamped to one hour.
  EXPECT_EQ(rig.clock->next_due(), std::optional<double>((7'000'000'000 + 3600'000'000'000) * 1e-9));
}

TEST(ChannelSend, ScheduledFailureIsReturnedByTheNextPacedClockSend) {
  Rig rig(0.0);
  rig.codec->is_paced = true;
  encode_stamped(*rig.codec, {0.0, 1.0});  // the second packet goes on the clock
  std::atomic<int> n{0};
  rig.transport->on_send = [&](const Packet& p) -> Status {
    if (p.data[0] == 1) return Error::invalid("failure " + std::to_string(++n));
    return {};
  };
  ASSERT_TRUE(rig.channel.send(named("a")).ok());
  ASSERT_TRUE(rig.clock->advance(1).ok());  // the advance itself does not fail
  // A nameless send does not look at the stored failure.
  ASSERT_TRUE(rig.channel.send(nameless(packet_of({9}))).ok());
  auto first = rig.channel.send(named("b"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "failure 1");
  ASSERT_TRUE(rig.channel.send(named("c")).ok());  // the slot was emptied
  // b's and c's scheduled packets both fail; only the latest is kept.
  ASSERT_TRUE(rig.clock->advance(1).ok());
  auto latest = rig.channel.send(named("d"));
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().to_string(), "failure 3");
  rig.transport->on_send = nullptr;
  ASSERT_TRUE(rig.clock->advance(1).ok());
  EXPECT_TRUE(rig.channel.send(named("e")).ok());
}

TEST(ChannelSend, ClosingBeforeTheAdvanceDropsScheduledPackets) {
  Rig rig(0.0);
  rig.codec->is_paced = true;
  encode_stamped(*rig.codec, {0.0, 1.0, 2.0});
  ASSERT_TRUE(rig.channel.send(named("a")).ok());
  EXPECT_EQ(rig.clock->pending(), 2u);
  rig.channel.close();
  EXPECT_EQ(rig.clock->pending(), 2u);  // still counted until an advance
  ASSERT_TRUE(rig.clock->advance(5).ok());
  EXPECT_EQ(rig.clock->pending(), 0u);
  EXPECT_EQ(rig.transport->sent_count(), 1u);
}

TEST(ChannelSend, PendingClockCallbacksKeepTheChannelAliveUntilTheyRun) {
  auto transport = std::make_shared<FakeTransport>();
  std::optional<Clock> clk = *Clock::create(0);
  std::weak_ptr<FakeTransport> watch = transport;
  {
    auto codec = std::make_unique<FakeCodec>();
    codec->is_paced = true;
    encode_stamped(*codec, {0.0, 1.0});
    Channel ch = Channel::assemble(transport, std::move(codec), clk);
    ASSERT_TRUE(ch.send(named("a")).ok());
  }
  transport.reset();
  EXPECT_FALSE(watch.expired());  // the scheduled send holds the channel
  ASSERT_TRUE(clk->advance(2).ok());
  EXPECT_TRUE(watch.expired());  // released once it ran
}

TEST(ChannelClose, PendingClockTasksLetGoOfAClosedChannel) {
  auto transport = std::make_shared<FakeTransport>();
  std::optional<Clock> clk = *Clock::create(0);
  std::weak_ptr<FakeTransport> watch = transport;
  {
    auto codec = std::make_unique<FakeCodec>();
    codec->is_paced = true;
    encode_stamped(*codec, {0.0, 1.0, 2.0});
    Channel ch = Channel::assemble(transport, std::move(codec), clk);
    ASSERT_TRUE(ch.send(named("a")).ok());
    auto periodic = ch.every(Duration::from_secs(1), named("p"), std::nullopt);
    ASSERT_TRUE(periodic.ok());
    ch.close();
  }
  transport.reset();
  EXPECT_TRUE(watch.expired());   // freed with its last outside handle
  EXPECT_EQ(clk->pending(), 5u);  // the tasks still count until an advance
  ASSERT_TRUE(clk->advance(5).ok());
  EXPECT_EQ(clk->pending(), 0u);
}

TEST(ChannelRecv, PendingMessagesAndTimeouts) {
  Rig rig;
  rig.codec->on_decode = [](Packet p) -> Result<std::vector<Message>> {
    std::vector<Message> out;
    for (std::uint8_t i = 0; i < p.data[0]; ++i) out.push_back(named("m" + std::to_string(i)));
    return out;
  };
  rig.transport->feed(packet_of({3}));
  for (const char* want : {"m0", "m1", "m2"}) {
    auto r = rig.channel.recv(Duration::zero());
    ASSERT_TRUE(r.ok() && r->has_value()) << want;
    EXPECT_EQ((*r)->name, std::optional<std::string>(want));
  }
  EXPECT_EQ(rig.transport->recv_calls(), 1u);

  // Packets that decode to nothing keep a timed receive going until its deadline.
  for (int i = 0; i < 3; ++i) rig.transport->feed(packet_of({0}));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rig.channel.recv(Duration::from_millis(60));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_GE(secs_between(t0, std::chrono::steady_clock::now()), 0.055);

  // The transport returning nothing ends the receive at once, time left or not.
  rig.transport->feed_nothing();
  const auto t1 = std::chrono::steady_clock::now();
  auto n = rig.channel.recv(Duration::from_secs(30));
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->has_value());
  EXPECT_LT(secs_between(t1, std::chrono::steady_clock::now()), 1.0);

  // Without a timeout, empty decodes are skipped until a message comes.
  rig.transport->feed(packet_of({0}));
  rig.transport->feed(packet_of({0}));
  rig.transport->feed(packet_of({1}));
  auto m = rig.channel.recv(std::nullopt);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->name, std::optional<std::string>("m0"));
}

TEST(ChannelRecv, Errors) {
  Rig rig;
  rig.transport->feed_error(Error::io(ECONNRESET));
  auto t = rig.channel.recv(Duration::zero());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), Kind::Io);

  rig.codec->on_decode = [](Packet) { return Result<std::vector<Message>>(Error::decode("garbled")); };
  rig.transport->feed(packet_of({1}));
  auto d = rig.channel.recv(Duration::zero());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string(), "decode error: garbled");
}

// A receive into a message whose packet is empty may borrow that packet's
// storage: a receive that gets nothing, or fails, leaves the message equal to
// what it was, and one that gets a frame stores exactly the frame.
TEST(ChannelRecv, IntoAMessageWithAnEmptyPacket) {
  Rig rig;
  rig.codec->on_decode = [](Packet p) -> Result<std::vector<Message>> {
    Message m = named("m");
    m.packet = std::move(p);
    return std::vector<Message>{std::move(m)};
  };
  Message out;
  out.packet.emplace().data.reserve(64);
  const Message before = out;
  rig.transport->feed_nothing();
  auto none = rig.channel.recv_into(out, Duration::zero());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(out, before);
  rig.transport->feed_error(Error::io(ECONNRESET));
  ASSERT_FALSE(rig.channel.recv_into(out, Duration::zero()).ok());
  EXPECT_EQ(out, before);

  out.packet->data.reserve(64);
  rig.transport->feed(packet_of({1, 2, 3}));
  auto got = rig.channel.recv_into(out, Duration::zero());
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(out.name, std::optional<std::string>("m"));
  ASSERT_TRUE(out.packet);
  EXPECT_EQ(out.packet->data, (std::vector<std::uint8_t>{1, 2, 3}));
}

// The raw codec's packets are stored as the message without a decode call:
// whatever the message held before (a name, fields, another packet) is gone.
TEST(ChannelRecv, RawPacketsReplaceWhatTheMessageHeld) {
  auto transport = std::make_shared<FakeTransport>();
  Channel channel = Channel::assemble(transport, std::make_unique<morvek_core::codec::raw::Raw>(), std::nullopt);
  Message out = named("old");
  out.fields.emplace_back("x", morvek_core::value::Value(1.0));
  out.packet = packet_of({9, 9, 9, 9}, 5.0);
  transport->feed(packet_of({1, 2}, 7.0));
  auto got = channel.recv_into(out, Duration::zero());
  ASSERT_TRUE(got.ok() && *got);
  Message want;
  want.packet = packet_of({1, 2}, 7.0);
  EXPECT_EQ(out, want);
  channel.close();
}

// A codec that makes one message of every packet decodes in the channel's own
// field list: the received message holds exactly the new name, fields and
// packet; a failed decode leaves the message as it was, and what it appended
// never comes out of a later receive.
TEST(ChannelRecv, OneMessagePerPacketInPlace) {
  struct OnePer final : morvek_core::codec::Codec {
    const std::string name = "one";
    Status encode(const Message&, std::vector<Packet>&) override { return {}; }
    Status decode(Packet&&, std::vector<Message>&) override { return Error::invalid("not asked"); }
    bool one_per_packet() const noexcept override { return true; }
    Result<const std::string*> decode_single(const Packet& p, morvek_core::message::Fields& fields) override {
      if (p.data.empty()) return nullptr;
      fields.emplace_back("first", morvek_core::value::Value(std::int64_t{p.data[0]}));
      if (p.data[0] == 0xFF) return Error::decode("cut short");
      return &name;
    }
  };
  auto transport = std::make_shared<FakeTransport>();
  Channel channel = Channel::assemble(transport, std::make_unique<OnePer>(), std::nullopt);
  Message out = named("old");
  out.fields.emplace_back("x", morvek_core::value::Value(1.0));
  out.packet = packet_of({9, 9, 9, 9}, 5.0);
  const Message before = out;

  transport->feed(packet_of({0xFF, 1}));
  auto failed = channel.recv_into(out, Duration::zero());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "decode error: cut short");
  EXPECT_EQ(out, before);

  transport->feed(packet_of({7}, 2.0));
  auto got = channel.recv_into(out, Duration::zero());
  ASSERT_TRUE(got.ok() && *got);
  Message want = named("one");
  want.fields.emplace_back("first", morvek_core::value::Value(std::int64_t{7}));
  want.packet = packet_of({7}, 2.0);
  EXPECT_EQ(out, want);

  transport->feed(packet_of({}, 3.0));
  got = channel.recv_into(out, Duration::zero());
  ASSERT_TRUE(got.ok() && *got);
  Message nameless_want;
  nameless_want.packet = packet_of({}, 3.0);
  EXPECT_EQ(out, nameless_want);

  transport->feed_nothing();
  got = channel.recv_into(out, Duration::zero());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  EXPECT_EQ(out, nameless_want);
  channel.close();
}

// A codec that cuts frames: each packet byte n > 0 is a frame of n, decoded
// only when its message is handed out (the decodes are counted); 0xFF decodes
// to an error, 0xFE to a nameless message.
struct Cutter final : morvek_core::codec::Codec {
  const std::string name = "frame";
  int decodes = 0;
  // What cut and end_source were given, in order: the frame bytes, or "end" and the source.
  std::vector<std::string> calls;
  void end_source(const std::optional<std::uint64_t>& source) override {
    calls.push_back("end " + (source ? std::to_string(*source) : std::string("none")));
  }
  Status encode(const Message&, std::vector<Packet>&) override { return {}; }
  Status decode(Packet&& p, std::vector<Message>& out) override {
    return morvek_core::codec::decode_frames(*this, std::move(p), out);
  }
  bool cuts_frames() const noexcept override { return true; }
  void cut(Packet&& p, morvek_core::codec::FrameList& frames) override {
    calls.push_back(std::string(p.data.begin(), p.data.end()));
    for (std::size_t i = 0; i < p.data.size(); ++i) {
      if (p.data[i] != 0) frames.add(std::span(p.data).subspan(i, 1), p.timestamp, p.source);
    }
  }
  Result<const std::string*> decode_single(const Packet& p, morvek_core::message::Fields& fields) override {
    ++decodes;
    if (p.data[0] == 0xFF) return Error::decode("bad frame");
    if (p.data[0] == 0xFE) return nullptr;
    fields.emplace_back("n", morvek_core::value::Value(std::int64_t{p.data[0]}));
    return &name;
  }
};

Message frame_message(std::uint8_t n, std::optional<double> ts, std::optional<std::uint64_t> source = std::nullopt) {
  Message m = named("frame");
  m.fields.emplace_back("n", morvek_core::value::Value(std::int64_t{n}));
  m.packet = packet_of({n}, ts);
  m.packet->source = source;
  return m;
}

TEST(ChannelRecv, CutFramesAreDecodedOneAtATimeAsTheyAreHandedOut) {
  auto transport = std::make_shared<FakeTransport>();
  auto owned = std::make_unique<Cutter>();
  Cutter& codec = *owned;
  Channel channel = Channel::assemble(transport, std::move(owned), std::nullopt);

  Packet first = packet_of({1, 0, 2, 3}, 1.5);
  first.source = 7;
  transport->feed(first);
  transport->feed(packet_of({0}, 2.0));
  transport->feed(packet_of({0xFE, 0xFF, 4}, 3.0));

  // Into a message that holds fields and a CAN header of its own.
  Message out = named("old");
  out.fields.emplace_back("x", morvek_core::value::Value(1.0));
  out.packet = packet_of({9, 9}, 5.0);
  out.packet->can.emplace();
  for (std::uint8_t n : {1, 2, 3}) {
    auto got = channel.recv_into(out, Duration::zero());
    ASSERT_TRUE(got.ok() && *got) << int(n);
    EXPECT_EQ(out, frame_message(n, 1.5, 7));
    EXPECT_EQ(codec.decodes, n);  // the frames behind it wait undecoded
  }
  EXPECT_EQ(transport->recv_calls(), 1u);

  // A packet without frames is passed over; a nameless frame carries its packet only.
  auto nameless_frame = channel.recv(Duration::from_millis(200));
  ASSERT_TRUE(nameless_frame.ok() && nameless_frame->has_value());
  Message want_nameless;
  want_nameless.packet = packet_of({0xFE}, 3.0);
  EXPECT_EQ(**nameless_frame, want_nameless);

  // A frame that fails is the receive's error; the frames after it still come.
  auto failed = channel.recv(Duration::zero());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "decode error: bad frame");
  auto last = channel.recv(Duration::zero());
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ(**last, frame_message(4, 3.0));
  auto none = channel.recv(Duration::zero());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // decode gives what the channel hands out, all at once.
  auto all = morvek_core::codec::decode_all(codec, packet_of({5, 0, 6}, 4.0));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<Message>{frame_message(5, 4.0), frame_message(6, 4.0)}));

  // Frames still waiting at the close never come out.
  transport->feed(packet_of({1, 2}));
  ASSERT_TRUE(channel.recv(Duration::zero()).ok());
  channel.close();
  auto closed = channel.recv(Duration::zero());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "the channel is closed");
}

// A codec without state that makes a named message of every packet.
struct OnePerPacket final : morvek_core::codec::Codec {
  const std::string name = "one";
  Status encode(const Message&, std::vector<Packet>&) override { return {}; }
  Status decode(Packet&&, std::vector<Message>&) override { return Error::invalid("not asked"); }
  bool one_per_packet() const noexcept override { return true; }
  Result<const std::string*> decode_single(const Packet&, morvek_core::message::Fields&) override { return &name; }
};

// A stream transport marks the end of a source after its last packet: a codec
// with state between packets hears of it in order with that source's packets,
// and no receive path ever hands the mark out.
TEST(ChannelRecv, TheEndOfASourceReachesTheCodecInOrderAndIsNeverAMessage) {
  enum class Kind { Passes, OnePer, Cuts, Decodes };
  struct Case {
    const char* what;
    Kind kind;
  };
  for (const Case& c : {Case{"raw", Kind::Passes}, Case{"one per packet", Kind::OnePer},
                        Case{"cuts frames", Kind::Cuts}, Case{"general decode", Kind::Decodes}}) {
    // A receive that may not wait (the drain idiom) goes past a mark too.
    for (const std::optional<Duration> timeout : {std::optional<Duration>(Duration::from_millis(200)),
                                                  std::optional<Duration>(Duration::zero()),
                                                  std::optional<Duration>()}) {
      SCOPED_TRACE(std::string(c.what) + (!timeout            ? " without a timeout"
                                          : timeout->is_zero() ? " with a zero timeout"
                                                               : " with a timeout"));
      auto transport = std::make_shared<FakeTransport>();
      std::unique_ptr<morvek_core::codec::Codec> codec;
      Cutter* cutter = nullptr;
      FakeCodec* fake = nullptr;
      std::vector<std::size_t> ended_before;  // per decoded packet: how many ends came before it
      switch (c.kind) {
        case Kind::Passes:
          codec = std::make_unique<morvek_core::codec::raw::Raw>();
          break;
        case Kind::OnePer:
          codec = std::make_unique<OnePerPacket>();
          break;
        case Kind::Cuts:
          codec = std::make_unique<Cutter>();
          cutter = static_cast<Cutter*>(codec.get());
          break;
        case Kind::Decodes:
          codec = std::make_unique<FakeCodec>();
          fake = static_cast<FakeCodec*>(codec.get());
          fake->on_decode = [fake, &ended_before](Packet p) -> Result<std::vector<Message>> {
            ended_before.push_back(fake->ended.size());
            return std::vector<Message>{nameless(std::move(p))};
          };
          break;
      }
      Channel channel = Channel::assemble(transport, std::move(codec), std::nullopt);
      Packet first = packet_of({1, 2});
      first.source = 5;
      Packet after = packet_of({3});
      after.source = 6;
      transport->feed(first);
      transport->feed(morvek_test::end_of(5));
      transport->feed(morvek_test::end_of(5));  // a mark alone in a receive's way
      transport->feed(after);

      std::vector<std::vector<std::uint8_t>> data;
      while (data.size() < (c.kind == Kind::Cuts ? 3u : 2u)) {
        auto got = channel.recv(timeout);
        ASSERT_TRUE(got.ok() && got->has_value()) << data.size();
        const Message& m = **got;
        ASSERT_TRUE(m.packet);
        EXPECT_FALSE(m.packet->ends_source);
        data.push_back(m.packet->data);
      }
      auto none = channel.recv(Duration::zero());
      ASSERT_TRUE(none.ok());
      EXPECT_FALSE(none->has_value());
      switch (c.kind) {
        case Kind::Passes:
        case Kind::OnePer:
          EXPECT_EQ(data, (std::vector<std::vector<std::uint8_t>>{{1, 2}, {3}}));
          break;
        case Kind::Cuts:
          // The frames cut before the end still come out.
          EXPECT_EQ(data, (std::vector<std::vector<std::uint8_t>>{{1}, {2}, {3}}));
          EXPECT_EQ(cutter->calls, (std::vector<std::string>{"\x01\x02", "end 5", "end 5", "\x03"}));
          break;
        case Kind::Decodes:
          EXPECT_EQ(data, (std::vector<std::vector<std::uint8_t>>{{1, 2}, {3}}));
          EXPECT_EQ(fake->ended, (std::vector<std::optional<std::uint64_t>>{5, 5}));
          EXPECT_EQ(ended_before, (std::vector<std::size_t>{0, 2}));
          break;
      }
      channel.close();
    }
  }
}

// Checks that each source's packets come in the order they were fed; each
// packet is {source, sequence high byte, sequence low byte}. Through the
// general decode or cut into one frame per packet.
struct OrderCheck final : morvek_core::codec::Codec {
  explicit OrderCheck(bool frames) : frames_(frames) {}
  const std::string name = "seq";
  std::map<int, int> next;
  int disorders = 0;
  Status encode(const Message&, std::vector<Packet>&) override { return {}; }
  void check(const Packet& p) {
    const int seq = p.data[1] << 8 | p.data[2];
    if (seq != next[p.data[0]]) ++disorders;
    next[p.data[0]] = seq + 1;
  }
  Status decode(Packet&& p, std::vector<Message>& out) override {
    check(p);
    out.push_back(nameless(std::move(p)));
    return {};
  }
  bool cuts_frames() const noexcept override { return frames_; }
  void cut(Packet&& p, morvek_core::codec::FrameList& frames) override {
    check(p);
    frames.add(p.data, p.timestamp, p.source);
  }
  Result<const std::string*> decode_single(const Packet&, morvek_core::message::Fields&) override { return nullptr; }

 private:
  bool frames_;
};

TEST(ChannelConcurrency, SeveralReceiversHandAStatefulCodecEachSourcesPacketsInOrder) {
  constexpr int kSources = 3, kEach = 6000, kThreads = 4;
  for (const bool frames : {false, true}) {
    SCOPED_TRACE(frames ? "cuts frames" : "general decode");
    auto transport = std::make_shared<FakeTransport>();
    auto owned = std::make_unique<OrderCheck>(frames);
    OrderCheck& codec = *owned;
    Channel channel = Channel::assemble(transport, std::move(owned), std::nullopt);
    for (int i = 0; i < kEach; ++i) {
      for (int src = 0; src < kSources; ++src) {
        Packet p = packet_of({static_cast<std::uint8_t>(src), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i)});
        p.source = src;
        transport->feed(std::move(p));
      }
    }
    std::atomic<int> received{0};
    std::atomic<int> thread_disorders{0};
    std::vector<std::thread> receivers;
    for (int t = 0; t < kThreads; ++t) {
      receivers.emplace_back([&] {
        // What this thread saw of each source must go up, too.
        std::map<int, int> last;
        while (received.load() < kSources * kEach) {
          auto r = channel.recv(Duration::from_millis(20));
          ASSERT_TRUE(r.ok()) << r.error().to_string();
          if (!r->has_value()) continue;
          const auto& d = (*r)->packet->data;
          const int seq = d[1] << 8 | d[2];
          auto it = last.find(d[0]);
          if (it != last.end() && seq <= it->second) ++thread_disorders;
          last[d[0]] = seq;
          ++received;
        }
      });
    }
    for (auto& t : receivers) t.join();
    EXPECT_EQ(received.load(), kSources * kEach);
    EXPECT_EQ(codec.disorders, 0);
    EXPECT_EQ(thread_disorders.load(), 0);
    channel.close();
  }
}

// Cuts every packet into two frames and counts, under the codec lock, the
// frames cut and those handed out (decoded).
struct Halves final : morvek_core::codec::Codec {
  std::atomic<int> cut_frames{0};
  std::atomic<int> handed_out{0};
  Status encode(const Message&, std::vector<Packet>&) override { return {}; }
  Status decode(Packet&& p, std::vector<Message>& out) override {
    return morvek_core::codec::decode_frames(*this, std::move(p), out);
  }
  bool cuts_frames() const noexcept override { return true; }
  void cut(Packet&& p, morvek_core::codec::FrameList& frames) override {
    frames.add(std::span(p.data).subspan(0, 1), p.timestamp, p.source);
    frames.add(std::span(p.data).subspan(1, 1), p.timestamp, p.source);
    cut_frames += 2;
  }
  Result<const std::string*> decode_single(const Packet&, morvek_core::message::Fields&) override {
    ++handed_out;
    return nullptr;
  }
};

// A receiver that gets the turn just after another gave it back must first
// take the frames that one left: asking the transport instead would block
// (for good without a timeout) while a whole frame waits.
TEST(ChannelConcurrency, NoReceiverAsksTheTransportWhileACutFrameWaits) {
  constexpr int kPackets = 20000, kThreads = 6;
  auto transport = std::make_shared<FakeTransport>();
  auto owned = std::make_unique<Halves>();
  Halves& codec = *owned;
  Channel channel = Channel::assemble(transport, std::move(owned), std::nullopt);
  std::atomic<int> asked_while_waiting{0};
  // Only the turn holder cuts, and it asks the transport after it has seen no
  // frame, so every frame cut must have been handed out by then.
  transport->on_recv = [&] {
    if (codec.cut_frames.load() != codec.handed_out.load()) ++asked_while_waiting;
  };
  for (int i = 0; i < kPackets; ++i) transport->feed(packet_of({1, 2}));
  std::atomic<int> received{0};
  morvek_test::must_finish_within(60s, "receivers of cut frames", [&] {
    std::vector<std::thread> receivers;
    for (int t = 0; t < kThreads; ++t) {
      receivers.emplace_back([&] {
        while (received.load() < 2 * kPackets) {
          auto r = channel.recv(Duration::from_millis(5));
          ASSERT_TRUE(r.ok()) << r.error().to_string();
          if (r->has_value()) ++received;
        }
      });
    }
    for (auto& t : receivers) t.join();
  });
  EXPECT_EQ(received.load(), 2 * kPackets);
  EXPECT_EQ(asked_while_waiting.load(), 0);
  channel.close();
}

// While one receiver waits on the transport with the turn, another waits for
// the turn no longer than its own timeout, and the close ends every wait.
TEST(ChannelRecv, AWaitForTheReceiveTurnHonoursItsTimeoutAndTheClose) {
  for (const bool frames : {false, true}) {
    SCOPED_TRACE(frames ? "cuts frames" : "general decode");
    auto transport = std::make_shared<FakeTransport>();
    Channel channel = Channel::assemble(transport, std::make_unique<OrderCheck>(frames), std::nullopt);
    morvek_test::must_finish_within(10s, "receives waiting for their turn", [&] {
      std::atomic<int> closed_errors{0};
      auto wait_forever = [&] {
        auto r = channel.recv(std::nullopt);
        if (!r.ok() && r.error().kind() == Kind::Closed) ++closed_errors;
      };
      std::thread holder(wait_forever);
      while (transport->recv_calls() == 0) std::this_thread::sleep_for(1ms);
      auto timed = channel.recv(Duration::from_millis(50));
      ASSERT_TRUE(timed.ok());
      EXPECT_FALSE(timed->has_value());
      auto zero = channel.recv(Duration::zero());
      ASSERT_TRUE(zero.ok());
      EXPECT_FALSE(zero->has_value());
      EXPECT_EQ(transport->recv_calls(), 1u);  // both waited for the turn
      std::thread waiter(wait_forever);
      std::this_thread::sleep_for(20ms);
      channel.close();
      holder.join();
      waiter.join();
      EXPECT_EQ(closed_errors.load(), 2);
    });
  }
}

// The channel keeps the codec's output storage from frame to frame: what a
// failed decode appended before failing must never come out of a later receive.
TEST(ChannelRecv, AFailedDecodeLeavesNothingBehind) {
  struct HalfThenFail final : morvek_core::codec::Codec {
    Status encode(const Message&, std::vector<Packet>&) override { return {}; }
    Status decode(Packet&& p, std::vector<Message>& out) override {
      const std::uint8_t n = p.data[0];
      for (std::uint8_t i = 0; i < n; ++i) out.push_back(named("m" + std::to_string(n) + std::to_string(i)));
      if (p.data.size() > 1) return Error::decode("cut short");
      return {};
    }
  };
  auto transport = std::make_shared<FakeTransport>();
  Channel channel = Channel::assemble(transport, std::make_unique<HalfThenFail>(), std::nullopt);
  transport->feed(packet_of({2, 0xFF}));
  transport->feed(packet_of({1}));
  auto failed = channel.recv(Duration::zero());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "decode error: cut short");
  auto next = channel.recv(Duration::zero());
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ((*next)->name, std::optional<std::string>("m10"));
  auto none = channel.recv(Duration::zero());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  channel.close();
}

TEST(ChannelRecv, ClosedEvenWithPendingMessages) {
  Rig rig;
  rig.codec->on_decode = [](Packet) {
    return Result<std::vector<Message>>(std::vector<Message>{named("a"), named("b")});
  };
  rig.transport->feed(packet_of({1}));
  ASSERT_TRUE(rig.channel.recv(Duration::zero()).ok());
  rig.channel.close();
  auto r = rig.channel.recv(Duration::zero());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the channel is closed");
}

TEST(ChannelRecv, ABlockedReceiveEndsWhenTheChannelCloses) {
  Rig rig;
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    rig.channel.close();
  });
  auto r = rig.channel.recv(std::nullopt);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Closed);
}

TEST(ChannelRecv, ClockTimeReplacesTheReceivedTimestamp) {
  Rig rig(4.0);
  rig.transport->feed(packet_of({1}, 1234.5));
  auto r = rig.channel.recv(Duration::zero());
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->packet->timestamp, std::optional<double>(4.0));
  Rig plain;
  plain.transport->feed(packet_of({1}, 1234.5));
  auto q = plain.channel.recv(Duration::zero());
  EXPECT_EQ((*q)->packet->timestamp, std::optional<double>(1234.5));
}

TEST(ChannelClose, ClosesTheTransportOnce) {
  Rig rig;
  EXPECT_FALSE(rig.channel.closed());
  rig.channel.close();
  rig.channel.close();
  Channel copy = rig.channel;
  copy.close();
  EXPECT_TRUE(rig.channel.closed());
  EXPECT_EQ(rig.transport->close_count(), 1);
}

// Two channels whose transports' closes close each other (the two ends of one
// link), closed by two threads at once: each close is the first of its own
// channel and, inside its transport's close, a later close of the other one.
// Only a log's ending is worth a later close's wait, so neither waits.
TEST(ChannelClose, ALaterCloseDoesNotWaitAroundAnotherTransportsClose) {
  for (int round = 0; round < 20; ++round) {
    Rig a, b;
    std::atomic<int> closing{0};
    const auto link = [&](Rig& other) {
      return [&] {
        ++closing;
        while (closing.load() < 2) std::this_thread::yield();  // both first closes are under way
        other.channel.close();
      };
    };
    a.transport->on_close = link(b);
    b.transport->on_close = link(a);
    morvek_test::must_finish_within(std::chrono::seconds(10), "closing both ends of a link", [&] {
      std::thread other([&] { b.channel.close(); });
      a.channel.close();
      other.join();
    });
    EXPECT_TRUE(a.channel.closed() && b.channel.closed());
    EXPECT_EQ(a.transport->close_count() + b.transport->close_count(), 2);
  }
}

TEST(ChannelClose, ReleasesAStoredSendFailureAtOnce) {
  // A stored failure may hold a foreign payload (a Python exception); a closed
  // channel never returns it, so the close lets go of it.
  struct Payload : morvek_core::error::Foreign {};
  auto payload = std::make_shared<const Payload>();
  std::weak_ptr<const Payload> watch = payload;
  Rig rig(0.0);
  rig.codec->is_paced = true;
  encode_stamped(*rig.codec, {0.0, 1.0});
  rig.transport->on_send = [payload](const Packet& p) -> Status {
    if (p.data[0] == 1) return Error::external(payload, "plugin failed");
    return {};
  };
  ASSERT_TRUE(rig.channel.send(named("a")).ok());
  ASSERT_TRUE(rig.clock->advance(1).ok());
  rig.transport->on_send = nullptr;
  payload.reset();
  EXPECT_FALSE(watch.expired());  // stored for the next paced send
  rig.channel.close();
  EXPECT_TRUE(watch.expired());
}

TEST(ChannelCycleTime, NamelessHasNoneAndNamedAsksTheCodec) {
  Rig rig;
  rig.codec->cycle = Duration::from_millis(100);
  auto a = rig.channel.cycle_time(nameless(packet_of({1})));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->has_value());
  auto b = rig.channel.cycle_time(named("X"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, std::optional<Duration>(Duration::from_millis(100)));
  auto raw = Channel::open_on("mem://cycle", "raw", {}, std::nullopt);
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(raw->cycle_time(named("X"))->has_value());
}

// Plugins written in Python can call back into their own channel or clock from
// inside the calls the channel makes; each case must fail, not deadlock.
TEST(ChannelReentry, SameThreadCallbacksFailInsteadOfDeadlocking) {
  const std::string send_text = "cannot send on a channel from inside one of its own sends";
  const std::string codec_text = "cannot use a channel's codec from inside one of its own codec calls";
  const std::string clock_text = "cannot advance a clock from inside one of its own callbacks";
  const std::string send_in_codec_text = "cannot send on a channel from inside a codec call";
  const std::string advance_in_channel_text = "cannot advance a clock from inside a channel's send or codec call";
  const std::string recv_text = "cannot receive on a channel from inside one of its own receives";
  const std::string recv_in_send_text = "cannot receive on a channel from inside one of its own sends";
  const std::string send_in_recv_text = "cannot send on a channel from inside one of its own receives";
  struct Case {
    const char* what;
    // Installs the re-entering hook; it records the inner error's text.
    std::function<void(Rig&, std::string&)> arm;
    std::function<void(Rig&)> trigger;
    std::string expect;
  };
  const Case cases[] = {
      {"send inside transport send",
       [](Rig& r, std::string& out) {
         r.transport->on_send = [&r, &out](const Packet& p) -> Status {
           if (p.data == std::vector<std::uint8_t>{0xEE}) return {};
           auto e = r.channel.send(nameless(packet_of({0xEE})));
           out = e.ok() ? "ok" : e.error().to_string();
           return {};
         };
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.send(nameless(packet_of({1}))).ok()); }, send_text},
      {"send inside encode",
       [](Rig& r, std::string& out) {
         r.codec->on_encode = [&r, &out](const Message&) -> Result<std::vector<Packet>> {
           auto e = r.channel.send(named("inner"));
           out = e.ok() ? "ok" : e.error().to_string();
           return std::vector<Packet>{};
         };
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.send(named("outer")).ok()); }, send_text},
      {"recv inside decode",
       [](Rig& r, std::string& out) {
         r.codec->on_decode = [&r, &out](Packet p) -> Result<std::vector<Message>> {
           auto e = r.channel.recv(Duration::zero());
           out = e.ok() ? "ok" : e.error().to_string();
           return std::vector<Message>{nameless(std::move(p))};
         };
         r.transport->feed(packet_of({1}));
         r.transport->feed(packet_of({2}));
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.recv(Duration::zero()).ok()); }, codec_text},
      {"recv inside transport recv",
       [](Rig& r, std::string& out) {
         r.transport->on_recv = [&r, &out, inside = false]() mutable {
           if (inside) return;  // the receive below must not get this far
           inside = true;
           auto e = r.channel.recv(Duration::zero());
           out = e.ok() ? "ok" : e.error().to_string();
         };
         r.transport->feed(packet_of({1}));
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.recv(Duration::zero()).ok()); }, recv_text},
      // The turn and the send lock of one channel: either nesting, with another
      // thread in the opposite one, would wait for good.
      {"send inside transport recv",
       [&](Rig& r, std::string& out) {
         r.transport->on_recv = [&r, &out] {
           auto e = r.channel.send(named("ack"));
           out = e.ok() ? "ok" : e.error().to_string();
         };
         r.transport->feed(packet_of({1}));
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.recv(Duration::zero()).ok()); }, send_in_recv_text},
      {"recv inside transport send",
       [](Rig& r, std::string& out) {
         r.transport->on_send = [&r, &out](const Packet&) -> Status {
           auto e = r.channel.recv(Duration::zero());
           out = e.ok() ? "ok" : e.error().to_string();
           return {};
         };
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.send(nameless(packet_of({1}))).ok()); }, recv_in_send_text},
      {"recv inside encode",
       [](Rig& r, std::string& out) {
         r.codec->on_encode = [&r, &out](const Message&) -> Result<std::vector<Packet>> {
           auto e = r.channel.recv(Duration::zero());
           out = e.ok() ? "ok" : e.error().to_string();
           return std::vector<Packet>{};
         };
         r.transport->feed(packet_of({1}));
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.send(named("outer")).ok()); }, codec_text},
      {"send inside decode",
       [](Rig& r, std::string& out) {
         r.codec->on_decode = [&r, &out](Packet p) -> Result<std::vector<Message>> {
           auto e = r.channel.send(named("reply"));
           out = e.ok() ? "ok" : e.error().to_string();
           return std::vector<Message>{nameless(std::move(p))};
         };
         r.transport->feed(packet_of({1}));
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.recv(Duration::zero()).ok()); }, send_in_codec_text},
      {"cycle time inside encode",
       [](Rig& r, std::string& out) {
         r.codec->on_encode = [&r, &out](const Message&) -> Result<std::vector<Packet>> {
           auto e = r.channel.cycle_time(named("x"));
           out = e.ok() ? "ok" : e.error().to_string();
           return std::vector<Packet>{};
         };
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.send(named("outer")).ok()); }, codec_text},
      {"advance inside a clock-driven transport send",
       [](Rig& r, std::string& out) {
         r.codec->is_paced = true;
         encode_stamped(*r.codec, {0.0, 1.0});
         r.transport->on_send = [&r, &out](const Packet& p) -> Status {
           if (p.data[0] != 1) return {};
           auto e = r.clock->advance(1);
           out = e.ok() ? "ok" : e.error().to_string();
           return {};
         };
         EXPECT_TRUE(r.channel.send(named("a")).ok());
       },
       [](Rig& r) { EXPECT_TRUE(r.clock->advance(2).ok()); }, clock_text},
      {"advance inside encode",
       [](Rig& r, std::string& out) {
         r.codec->on_encode = [&r, &out](const Message&) -> Result<std::vector<Packet>> {
           auto e = r.clock->advance(1);
           out = e.ok() ? "ok" : e.error().to_string();
           return std::vector<Packet>{};
         };
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.send(named("outer")).ok()); }, advance_in_channel_text},
      {"advance inside a real-time transport send",
       [](Rig& r, std::string& out) {
         r.transport->on_send = [&r, &out](const Packet&) -> Status {
           auto e = r.clock->advance(1);
           out = e.ok() ? "ok" : e.error().to_string();
           return {};
         };
       },
       [](Rig& r) { EXPECT_TRUE(r.channel.send(nameless(packet_of({1}))).ok()); }, advance_in_channel_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(0.0);
    std::string inner = "not called";
    c.arm(rig, inner);
    c.trigger(rig);
    EXPECT_EQ(inner, c.expect);
    // The channel still works afterwards: the locks were released.
    rig.transport->on_send = nullptr;
    rig.transport->on_recv = nullptr;
    rig.codec->on_encode = nullptr;
    rig.codec->is_paced = false;
    EXPECT_TRUE(rig.channel.send(named("after")).ok());
  }
}

TEST(ChannelReentry, ATransportMaySendOnAnotherChannel) {
  Rig gateway, target;
  gateway.transport->on_send = [&target](const Packet& p) { return target.channel.send(nameless(p)); };
  ASSERT_TRUE(gateway.channel.send(named("fwd")).ok());
  ASSERT_EQ(target.transport->sent_count(), 1u);
  EXPECT_EQ(target.transport->sent()[0].data, (std::vector<std::uint8_t>{'f', 'w', 'd'}));
}

// A decode that sends on its own channel while another thread sends there
// would deadlock (codec lock against send lock); it must fail instead.
TEST(ChannelReentry, SendFromDecodeCannotDeadlockAgainstAConcurrentSend) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  rig.codec->on_decode = [&](Packet p) -> Result<std::vector<Message>> {
    auto e = rig.channel.send(named("reply"));
    if (!e.ok()) ++refused;
    return std::vector<Message>{nameless(std::move(p))};
  };
  std::thread sender([&] {
    while (!stop) ASSERT_TRUE(rig.channel.send(named("x")).ok());
  });
  for (int i = 0; i < 200; ++i) {
    rig.transport->feed(packet_of({1}));
    ASSERT_TRUE(rig.channel.recv(Duration::from_secs(5)).ok());
  }
  stop = true;
  sender.join();
  EXPECT_EQ(refused.load(), 200);
}

TEST(ChannelConcurrency, SendsReceivesAndCloseFromSeveralThreads) {
  auto a = Channel::open_on("mem://concurrency", "raw", {}, std::nullopt);
  auto b = Channel::open_on("mem://concurrency", "raw", {}, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  std::atomic<int> received{0};
  std::thread reader([&] {
    for (;;) {
      auto r = b->recv(Duration::from_millis(50));
      if (!r.ok()) break;
      if (r->has_value()) ++received;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(a->send(nameless(packet_of({1, 2, 3}))).ok());
    });
  }
  for (auto& s : senders) s.join();
  while (received.load() < 600) std::this_thread::sleep_for(1ms);
  b->close();
  reader.join();
  EXPECT_EQ(received.load(), 600);
}

}  // namespace
