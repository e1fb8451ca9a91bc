#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes.hpp"
#include "message.hpp"
#include "transport/mem.hpp"
#include "transport/mod.hpp"

namespace {

using namespace std::chrono_literals;
using morvek_core::error::Kind;
using morvek_core::message::CanHeader;
using morvek_core::message::LinHeader;
using morvek_core::message::Packet;
using morvek_core::time::Duration;
using morvek_core::transport::TransportPtr;
using morvek_test::packet_of;

TransportPtr open(const std::string& url) {
  auto r = morvek_core::transport::open(url);
  EXPECT_TRUE(r.ok()) << url << ": " << (r.ok() ? "" : r.error().to_string());
  // On a refused URL the EXPECT above has already recorded the failure with the URL and error
  // text, so nullptr is returned instead of aborting the test.
  return r.ok() ? *r : nullptr;
}

// Everything a port holds right now.
std::vector<Packet> drain(const TransportPtr& t) {
  std::vector<Packet> out;
  for (;;) {
    // A zero timeout polls. The loop ends on the first error, such as a closed port, or on an ok
    // result holding no packet, so the vector holds every queued packet in arrival order.
    auto r = t->recv(Duration::zero());
    if (!r.ok() || !r->has_value()) return out;
    out.push_back(std::move(**r));
  }
}

using morvek_test::can_packet;

TEST(Mem, OpenOptions) {
  struct Case {
    const char* url;
    const char* error;  // null: opens
  };
  const Case cases[] = {
      {"mem://opt", nullptr},
      {"mem://opt?echo", nullptr},
      {"mem://opt?echo=yes", nullptr},
      {"mem://opt?echo=OFF&filter=0x100:0x700,0x200", nullptr},
      {"mem://opt?filter=", nullptr},
      {"mem://", nullptr},
      {"mem://opt?echo=maybe", "option echo: \"maybe\" is not a boolean"},
      {"mem://opt?filter=1:2:3", "filter: \"2:3\" is not a number"},
      {"mem://opt?rate=1&zeta", "mem:// does not take the option(s) rate, zeta"},
      {"mem://opt?echo&fd", "mem:// does not take the option(s) fd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = morvek_core::transport::open(c.url);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    }
  }
}

TEST(Mem, BroadcastEchoAndTimestamps) {
  auto a = open("mem://bcast");
  auto b = open("mem://bcast");
  auto c = open("mem://bcast?echo");
  auto other = open("mem://BCAST");  // another bus: names keep their case
  Packet p = packet_of({1, 2, 3}, 5.0);
  p.source = 42;
  // The send time is bracketed by before and after so the received timestamp can be checked
  // against it, even though p carried 5.0.
  const double before = morvek_core::message::now_timestamp();
  ASSERT_TRUE(a->send(p).ok());
  ASSERT_TRUE(c->send(packet_of({9})).ok());
  const double after = morvek_core::message::now_timestamp();

  EXPECT_TRUE(drain(a).size() == 1);  // only c's packet: no echo for a
  auto at_b = drain(b);
  ASSERT_EQ(at_b.size(), 2u);
  EXPECT_EQ(at_b[0].data, p.data);
  EXPECT_EQ(at_b[0].source, std::optional<std::uint64_t>(42));
  ASSERT_TRUE(at_b[0].timestamp.has_value());
  EXPECT_GE(*at_b[0].timestamp, before);  // replaced by the send time
  EXPECT_LE(*at_b[0].timestamp, after);
  auto at_c = drain(c);
  ASSERT_EQ(at_c.size(), 2u);  // a's packet and its own echo, once each
  EXPECT_EQ(at_c[1].data, std::vector<std::uint8_t>{9});
  EXPECT_TRUE(drain(other).empty());
  EXPECT_EQ(p.timestamp, std::optional<double>(5.0));  // the sender's packet is untouched
}

TEST(Mem, EveryCopyOfOneSendHasTheSameTimestamp) {
  auto a = open("mem://same-ts?echo");
  auto b = open("mem://same-ts");
  ASSERT_TRUE(a->send(packet_of({1})).ok());
  auto x = drain(a), y = drain(b);
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(y.size(), 1u);
  // The echo copy and the other port's copy come from one send, so both carry the single stamp
  // taken at that send.
  EXPECT_EQ(x[0].timestamp, y[0].timestamp);
}

TEST(Mem, FrameChecksAndHeaders) {
  auto a = open("mem://frames");
  auto b = open("mem://frames");
  Packet two_headers = can_packet(1, 1);
  two_headers.lin = LinHeader{};
  Packet lin = packet_of({1, 2});
  lin.lin = LinHeader{morvek_core::message::LinChecksum::Enhanced, 0x21, 0x5A};
  Packet bad_lin = lin;
  bad_lin.lin->id = 64;
  struct Case {
    const char* what;
    Packet packet;
    const char* error;
  };
  // Each case sends from a and then drains b. A refused packet must fail with Kind::InvalidPacket
  // and leave nothing queued. An accepted one arrives once, with its headers and data unchanged.
  // The 12-byte frame with fd clear passes because 12 is a valid CAN FD length.
  const Case cases[] = {
      {"64-byte fd", can_packet(1, 64, false, true), nullptr},
      {"12 bytes, fd clear: delivered as is", can_packet(2, 12), nullptr},
      {"9-byte CAN", can_packet(1, 9), "invalid packet: 9 bytes is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)"},
      {"bad id", can_packet(0x800, 1), "invalid packet: identifier 0x800 exceeds the 11-bit maximum 0x7FF"},
      {"two headers", two_headers, "invalid packet: a packet is a CAN, a LIN or a FlexRay frame, not several"},
      {"LIN frame: plain broadcast", lin, nullptr},
      {"bad LIN id", bad_lin, "invalid packet: LIN identifier 64 is not in 0..=63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = a->send(c.packet);
    auto got = drain(b);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::InvalidPacket);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].can, c.packet.can);  // the header exactly as sent (fd stays clear)
      EXPECT_EQ(got[0].lin, c.packet.lin);
      EXPECT_EQ(got[0].data, c.packet.data);
    }
  }
}

TEST(Mem, Filters) {
  auto tx = open("mem://filters");
  auto rx = open("mem://filters?filter=0x100");
  auto all = open("mem://filters?filter=");
  ASSERT_TRUE(tx->send(packet_of({1})).ok());  // no CAN header: always through
  ASSERT_TRUE(tx->send(can_packet(0x200, 1)).ok());
  ASSERT_TRUE(tx->send(can_packet(0x100, 2)).ok());
  ASSERT_TRUE(tx->send(can_packet(0x100, 3, true)).ok());  // extended: a standard filter refuses it
  // rx keeps the headerless packet and the standard 0x100 frame but refuses 0x200 and the extended
  // 0x100, so two arrive, in send order.
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].can.has_value());
  EXPECT_EQ(got[1].can->id, 0x100u);
  EXPECT_EQ(got[1].data.size(), 2u);
  // An empty filter value lets all four packets through.
  EXPECT_EQ(drain(all).size(), 4u);
}

TEST(Mem, CloseDiscardsAndFailsAtOnce) {
  auto a = open("mem://closing");
  auto b = open("mem://closing");
  ASSERT_TRUE(a->send(packet_of({1})).ok());
  b->close();
  b->close();
  // Closing twice is accepted. After that, a blocking receive (no timeout) and a polling one both
  // fail at once with the closed error.
  for (auto timeout : {std::optional<Duration>(), std::optional<Duration>(Duration::zero())}) {
    auto r = b->recv(timeout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "the channel is closed");
  }
  ASSERT_TRUE(a->send(packet_of({2})).ok());  // still attached; the copy is dropped
  // This still fails after a's send, showing that the copy sent after close was not queued.
  EXPECT_FALSE(b->recv(Duration::zero()).ok());
}

TEST(Mem, CloseWakesABlockedReceiver) {
  auto a = open("mem://wake");
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    a->close();
  });
  // With no timeout this would wait forever without the other thread's close, which must wake it
  // with Kind::Closed.
  auto r = a->recv(std::nullopt);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Closed);
}

TEST(Mem, TimedReceiveAndBlockedReceiveWokenBySend) {
  auto a = open("mem://timed");
  auto b = open("mem://timed");
  // With no traffic, a timed receive returns ok holding no packet once 20 ms pass, unlike the
  // error returned by a closed port.
  auto r = b->recv(Duration::from_millis(20));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(a->send(packet_of({7})).ok());
  });
  // Blocks until the sender thread's packet arrives about 20 ms later.
  auto got = b->recv(std::nullopt);
  sender.join();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->data, std::vector<std::uint8_t>{7});
}

TEST(Mem, SlowReceiverKeepsTheNewest) {
  auto a = open("mem://slow");
  auto b = open("mem://slow");
  // Sending 10 packets more than the 65536 the queue keeps forces the oldest 10 to be dropped.
  const std::uint32_t n = 65536 + 10;
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(a->send(packet_of({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                   static_cast<std::uint8_t>(i >> 16)}))
                    .ok());
  }
  // Each packet carries i as three little-endian bytes. The first kept is i = 10, {10, 0, 0}, and
  // the last is i = 65545 = 0x10009, {9, 0, 1}.
  auto got = drain(b);
  ASSERT_EQ(got.size(), 65536u);
  EXPECT_EQ(got.front().data, (std::vector<std::uint8_t>{10, 0, 0}));
  EXPECT_EQ(got.back().data, (std::vector<std::uint8_t>{9, 0, 1}));
}

TEST(Mem, OnlyWhatIsSentAfterAttachingAndANewBusAfterTheLastDrop) {
  auto a = open("mem://life");
  ASSERT_TRUE(a->send(packet_of({1})).ok());
  auto late = open("mem://life");
  // A port sees only packets sent after it attached, so packet 1 is not replayed to late.
  EXPECT_TRUE(drain(late).empty());
  {
    auto b = open("mem://life");
    ASSERT_TRUE(a->send(packet_of({2})).ok());
    b.reset();  // a dropped port: pruned at the next send
  }
  ASSERT_TRUE(a->send(packet_of({3})).ok());
  // late gets packets 2 and 3, so dropping b must not disturb delivery to the remaining ports.
  EXPECT_EQ(drain(late).size(), 2u);
  late.reset();
  a.reset();
  // Every transport of the bus is gone: the name now means a fresh bus.
  auto fresh_rx = open("mem://life");
  EXPECT_TRUE(drain(fresh_rx).empty());
}

TEST(Mem, DroppedSenderKeepsBusForOthers) {
  auto rx = open("mem://keep");
  {
    auto tx = open("mem://keep");
    ASSERT_TRUE(tx->send(packet_of({1})).ok());
  }
  auto tx2 = open("mem://keep");
  ASSERT_TRUE(tx2->send(packet_of({2})).ok());
  // Dropping tx does not end the bus while rx still holds it, so rx sees the packets of both
  // senders.
  EXPECT_EQ(drain(rx).size(), 2u);
}

TEST(Mem, ConcurrentSendersOpensAndDrops) {
  auto rx = open("mem://busy");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto tx = open("mem://busy");
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(tx->send(packet_of({static_cast<std::uint8_t>(t)})).ok());
        // Ports are attached and dropped while others send, to check that this neither loses nor
        // duplicates copies.
        if (i % 100 == 0) (void)open("mem://busy");  // attach and drop at once
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = drain(rx);
  // Four threads each send 500 packets tagged with their index, so rx holds 2000 and exactly 500
  // per tag. Order between threads is not checked.
  EXPECT_EQ(got.size(), 2000u);
  int last[4] = {0, 0, 0, 0};
  for (auto& p : got) ++last[p.data[0]];
  for (int c : last) EXPECT_EQ(c, 500);
}

}  // namespace
