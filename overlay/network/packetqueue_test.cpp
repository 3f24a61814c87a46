#include "overlay/network/packetqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wayfold::overlay::network {
namespace {

using namespace std::chrono_literals;

publicKey keyOf(uint8_t fill) {
  publicKey k;
  k.fill(fill);
  return k;
}

// A path message stand-in with a chosen size and flow keys, named for the checks.
struct fakeMsg final : wireQueueable {
  std::string name;
  publicKey src, dst;
  size_t bytes;
  fakeMsg(std::string n, uint8_t d, uint8_t s, size_t b)
      : name(std::move(n)), src(keyOf(s)), dst(keyOf(d)), bytes(b) {}
  void encode(std::vector<uint8_t>& out) const override { out.resize(out.size() + bytes); }
  size_t size() const override { return bytes; }
  wirePacketType wireType() const override { return wireProtoPathLookup; }
  const publicKey& sourceKey() const override { return src; }
  const publicKey& destKey() const override { return dst; }
};

struct queueFixture : ::testing::Test {
  packetQueue q;
  platform::MonoTime t0 = platform::MonoNow();
  int tick = 0;

  // Pushes a named message, each one a millisecond after the previous.
  void push(const std::string& name, uint8_t dest, uint8_t source, size_t size) {
    q.push(std::make_shared<fakeMsg>(name, dest, source, size), t0 + (tick++) * 1ms);
  }
  static std::string nameOf(const pqPacketInfo& info) {
    return static_cast<const fakeMsg&>(info.packet.msg()).name;
  }
  std::vector<std::string> popAll() {
    std::vector<std::string> out;
    while (auto info = q.pop()) out.push_back(nameOf(*info));
    return out;
  }
};

using PacketQueue = queueFixture;

TEST_F(PacketQueue, EmptyQueueYieldsNothing) {
  EXPECT_FALSE(q.pop().has_value());
  EXPECT_FALSE(q.drop());
  EXPECT_EQ(q.peek(), nullptr);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.length(), 0u);
}

TEST_F(PacketQueue, PopsOldestFirstAcrossDestinations) {
  push("A", 'X', 'S', 10);
  push("B", 'Y', 'S', 10);
  push("C", 'X', 'S', 10);
  EXPECT_EQ(q.length(), 2u);
  EXPECT_EQ(q.size(), 30u);
  ASSERT_NE(q.peek(), nullptr);
  EXPECT_EQ(nameOf(*q.peek()), "A");
  EXPECT_EQ(q.peek()->time, t0);
  EXPECT_EQ(popAll(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.length(), 0u);
}

TEST_F(PacketQueue, PopOrderIsPushOrderForManyInterleavedFlows) {
  // A fixed pseudo-random sequence over 5 destinations and 4 sources, with pops in between.
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  std::vector<std::string> pushed, popped;
  for (int i = 0; i < 400; ++i) {
    const std::string name = std::to_string(i);
    push(name, static_cast<uint8_t>(next() >> 16) % 5, static_cast<uint8_t>(next() >> 16) % 4,
         1 + (next() >> 16) % 50);
    pushed.push_back(name);
    if (next() % 3 == 0) {
      auto info = q.pop();
      ASSERT_TRUE(info.has_value());
      popped.push_back(nameOf(*info));
    }
  }
  for (auto& n : popAll()) popped.push_back(n);
  EXPECT_EQ(popped, pushed);
}

TEST_F(PacketQueue, DropTakesTheOldestOfTheBiggestDestination) {
  push("X1", 'X', 'S', 100);
  push("Y1", 'Y', 'S', 250);
  push("X2", 'X', 'S', 100);
  push("X3", 'X', 'S', 100);
  ASSERT_TRUE(q.drop());  // X holds 300 > 250
  EXPECT_EQ(q.size(), 450u);
  EXPECT_EQ(popAll(), (std::vector<std::string>{"Y1", "X2", "X3"}));
}

TEST_F(PacketQueue, DropAmongEqualDestinationsTakesTheLowerIndex) {
  push("X1", 'X', 'S', 100);
  push("Y1", 'Y', 'S', 100);
  ASSERT_TRUE(q.drop());  // X is entry 0 of the heap array
  EXPECT_EQ(popAll(), (std::vector<std::string>{"Y1"}));
}

TEST_F(PacketQueue, DropTakesTheBiggestSourceWithinTheDestination) {
  push("L1", 'X', 'L', 100);  // light source
  push("H1", 'X', 'H', 100);  // heavy source
  push("H2", 'X', 'H', 100);
  push("O1", 'Z', 'O', 150);  // another, smaller destination
  ASSERT_TRUE(q.drop());      // X (300) > Z (150); within X, H (200) > L (100)
  EXPECT_EQ(popAll(), (std::vector<std::string>{"L1", "H2", "O1"}));
}

TEST_F(PacketQueue, EmptiedFlowsDisappear) {
  push("A", 'X', 'S', 10);
  push("B", 'X', 'T', 10);
  push("C", 'Y', 'S', 10);
  ASSERT_TRUE(q.drop());  // X (20) is the biggest; S and T tie, S (entry 0) loses A
  EXPECT_EQ(q.length(), 2u);
  ASSERT_TRUE(q.drop());  // X (10) and Y (10) tie: the first entry of the array loses
  EXPECT_EQ(q.length(), 1u);
  ASSERT_TRUE(q.drop());
  EXPECT_EQ(q.length(), 0u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.drop());
  // The recycled entries work as new ones.
  push("D", 'Y', 'S', 5);
  push("E", 'X', 'S', 5);
  EXPECT_EQ(popAll(), (std::vector<std::string>{"D", "E"}));
}

TEST_F(PacketQueue, DroppedTrafficGoesBackToThePoolAndPathMessagesAreReleased) {
  trafficPtr t = allocTraffic();
  t->source = keyOf('S');
  t->dest = keyOf('X');
  t->setPayload(std::vector<uint8_t>(500, 1));
  traffic* raw = t.get();
  q.push(std::move(t), t0);
  auto lookup = std::make_shared<fakeMsg>("L", 'Y', 'S', 10);
  q.push(lookup, t0 + 1ms);
  EXPECT_EQ(lookup.use_count(), 2);

  const size_t idle = TEST_trafficPoolIdle();
  ASSERT_TRUE(q.drop());  // the traffic record is the biggest
  EXPECT_EQ(TEST_trafficPoolIdle(), idle + 1);
  trafficPtr reused = allocTraffic();
  EXPECT_EQ(reused.get(), raw);

  ASSERT_TRUE(q.drop());
  EXPECT_EQ(lookup.use_count(), 1);
  EXPECT_TRUE(q.empty());
}

TEST_F(PacketQueue, PopHandsTrafficOwnershipBack) {
  trafficPtr t = allocTraffic();
  t->dest = keyOf('X');
  t->setPayload(std::vector<uint8_t>{1, 2, 3});
  const uint64_t size = t->size();
  q.push(std::move(t), t0);
  EXPECT_EQ(q.size(), size);
  auto info = q.pop();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->packet.isTraffic());
  EXPECT_EQ(info->size, size);
  trafficPtr back = info->packet.takeTraffic();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->payload->size(), 3u);
}

TEST_F(PacketQueue, PushLimitedDropsOnlyWhenTheHeadIsStrictlyOlderThanTheLimit) {
  q.push(std::make_shared<fakeMsg>("A", 'X', 'S', 10), t0);
  // Exactly 25 ms: not older than the limit.
  EXPECT_FALSE(q.pushLimited(std::make_shared<fakeMsg>("B", 'X', 'S', 10), t0 + 25ms));
  EXPECT_EQ(q.size(), 20u);
  // Just past it: one message goes (from the busiest flow), then the new one is queued.
  EXPECT_TRUE(q.pushLimited(std::make_shared<fakeMsg>("C", 'Y', 'T', 10), t0 + 25ms + 1us));
  EXPECT_EQ(popAll(), (std::vector<std::string>{"B", "C"}));
  // An empty queue never drops.
  EXPECT_FALSE(q.pushLimited(std::make_shared<fakeMsg>("D", 'X', 'S', 10), t0 + 1h));
}

}  // namespace
}  // namespace wayfold::overlay::network
