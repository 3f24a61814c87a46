#include "src/ipv6rwc/ipv6rwc.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "overlay/types/error.h"
#include "src/ipv6rwc/testnode.h"

namespace wayfold::ipv6rwc {
namespace {

using namespace std::chrono_literals;
using testing::fakeNode;
using testing::packet;
using testing::randomKey;

IPv6Address ipOf(const address::Address& a) {
  IPv6Address ip;
  std::memcpy(ip.data(), a.bytes.data(), 16);
  return ip;
}
IPv6Address inSubnet(const address::Subnet& s, uint8_t last) {
  IPv6Address ip{};
  std::memcpy(ip.data(), s.bytes.data(), 8);
  ip[15] = last;
  return ip;
}
IPv6Address parse(const char* text) {
  // Only the forms used below: "fd00::1", "2001:db8::1".
  IPv6Address ip{};
  if (std::strcmp(text, "fd00::1") == 0) {
    ip[0] = 0xfd;
    ip[15] = 1;
  } else {
    ip[0] = 0x20;
    ip[1] = 0x01;
    ip[2] = 0x0d;
    ip[3] = 0xb8;
    ip[15] = 1;
  }
  return ip;
}

struct bridgeTest : ::testing::Test {
  fakeNode node{randomKey()};
  std::unique_ptr<ReadWriteCloser> rwc = NewReadWriteCloser(node, Options{});
  IPv6Address self = ipOf(rwc->Address());
};

TEST_F(bridgeTest, WriteChecksAndTheirTexts) {
  const Key other = randomKey();
  const IPv6Address dst = ipOf(*address::AddrForKey(other));
  struct tc {
    const char* name;
    std::vector<uint8_t> pkt;
    const char* want;
  };
  std::vector<uint8_t> v4(60, 0);
  v4[0] = 0x45;
  std::vector<uint8_t> short6(39, 0);
  short6[0] = 0x60;
  const tc cases[] = {
      {"empty", {}, "not an IPv6 packet"},
      {"IPv4", v4, "not an IPv6 packet"},
      {"39 bytes", short6, "undersized IPv6 packet, length: 39"},
      {"foreign source", packet(parse("fd00::1"), dst, 60), "incorrect source address: fd00::1"},
      {"non-overlay destination", packet(self, parse("2001:db8::1"), 60),
       "invalid destination address"},
  };
  for (const auto& c : cases) {
    auto r = rwc->Write(c.pkt);
    EXPECT_EQ(r.value, 0u) << c.name;
    EXPECT_EQ(r.err.text(), c.want) << c.name;
  }
  EXPECT_TRUE(node.sent().empty());
  EXPECT_TRUE(node.lookups().empty());
}

TEST_F(bridgeTest, SourceInsideOwnSubnetIsAccepted) {
  const Key other = randomKey();
  const auto pkt = packet(inSubnet(rwc->Subnet(), 0x42), ipOf(*address::AddrForKey(other)), 80);
  auto r = rwc->Write(pkt);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, pkt.size());
}

TEST_F(bridgeTest, HeldPacketIsReplacedAndSentWhenKeyIsLearned) {
  const Key other = randomKey();
  const address::Address a = *address::AddrForKey(other);
  auto first = packet(self, ipOf(a), 60, 1);
  auto second = packet(self, ipOf(a), 70, 2);
  ASSERT_EQ(rwc->Write(first).value, first.size());
  ASSERT_EQ(rwc->Write(second).value, second.size());
  // Every write to an unknown destination asks for the address's partial key.
  const auto lookups = node.lookups();
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0], a.GetKey());
  EXPECT_EQ(lookups[1], a.GetKey());
  EXPECT_TRUE(node.sent().empty());
  EXPECT_EQ(rwc->TEST_heldPackets(), 1u);

  node.notify(other);
  const auto sent = node.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, second);
  EXPECT_EQ(sent[0].second, other);
  EXPECT_EQ(rwc->TEST_heldPackets(), 0u);

  // Now known: the next packet goes at once, without a lookup.
  ASSERT_TRUE(rwc->Write(first).ok());
  EXPECT_EQ(node.sent().size(), 2u);
  EXPECT_EQ(node.lookups().size(), 2u);
}

TEST_F(bridgeTest, PacketToUnknownSubnetGoesToAnyKeyOfThatSubnet) {
  const Key other = randomKey();
  const address::Subnet s = *address::SubnetForKey(other);
  auto pkt = packet(self, inSubnet(s, 7), 64);
  ASSERT_TRUE(rwc->Write(pkt).ok());
  ASSERT_EQ(node.lookups().size(), 1u);
  EXPECT_EQ(node.lookups()[0], s.GetKey());
  node.notify(other);
  const auto sent = node.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, pkt);
  EXPECT_EQ(sent[0].second, other);
}

TEST(bridgeExpiry, HeldPacketAndLearnedKeyExpire) {
  fakeNode node{randomKey()};
  auto rwc = NewReadWriteCloser(node, Options{.timeout = 150ms});
  const IPv6Address self = ipOf(rwc->Address());
  const Key held = randomKey();
  ASSERT_TRUE(rwc->Write(packet(self, ipOf(*address::AddrForKey(held)), 60)).ok());
  ASSERT_EQ(rwc->TEST_heldPackets(), 1u);
  ASSERT_TRUE(testing::waitFor([&] { return rwc->TEST_heldPackets() == 0; }, 10s));
  node.notify(held);  // learned after the packet was dropped: nothing to send
  EXPECT_TRUE(node.sent().empty());

  // A key used now and then stays; one left alone is forgotten and looked up again.
  ASSERT_EQ(rwc->TEST_knownKeys(), 1u);
  ASSERT_TRUE(testing::waitFor([&] { return rwc->TEST_knownKeys() == 0; }, 10s));
  ASSERT_TRUE(rwc->Write(packet(self, ipOf(*address::AddrForKey(held)), 60)).ok());
  EXPECT_TRUE(node.sent().empty());
  EXPECT_EQ(node.lookups().size(), 2u);
}

TEST(bridgeExpiry, UseKeepsAKeyAlive) {
  fakeNode node{randomKey()};
  auto rwc = NewReadWriteCloser(node, Options{.timeout = 1s});
  const IPv6Address self = ipOf(rwc->Address());
  const Key other = randomKey();
  const auto to = ipOf(*address::AddrForKey(other));
  node.notify(other);
  // A write 0.6 s in moves the deadline to 1.6 s: at 1.2 s, past the first deadline, the key is
  // still known and a packet goes out without a lookup.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(rwc->Write(packet(self, to, 60)).ok());
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(rwc->TEST_knownKeys(), 1u);
  ASSERT_TRUE(rwc->Write(packet(self, to, 60)).ok());
  EXPECT_EQ(node.sent().size(), 2u);
  EXPECT_TRUE(node.lookups().empty());
  // Left alone, it is forgotten.
  EXPECT_TRUE(testing::waitFor([&] { return rwc->TEST_knownKeys() == 0; }, 10s));
}

TEST_F(bridgeTest, ReadDeliversPacketsForUsAndLearnsTheSender) {
  const Key other = randomKey();
  const IPv6Address peer = ipOf(*address::AddrForKey(other));
  auto good = packet(peer, self, 100, 9);
  node.push(good, other);
  std::vector<uint8_t> buf(2000);
  auto r = rwc->Read(buf);
  ASSERT_TRUE(r.ok()) << r.err.text();
  ASSERT_EQ(r.value, good.size());
  EXPECT_TRUE(std::equal(good.begin(), good.end(), buf.begin()));
  EXPECT_EQ(rwc->TEST_knownKeys(), 1u);
  // The learned key serves the answer at once.
  ASSERT_TRUE(rwc->Write(packet(self, peer, 60)).ok());
  EXPECT_EQ(node.sent().size(), 1u);
  EXPECT_TRUE(node.lookups().empty());

  // A short buffer gets the start of the packet.
  node.push(good, other);
  std::vector<uint8_t> small(50);
  r = rwc->Read(small);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 50u);
}

TEST_F(bridgeTest, ReadDropsWhatIsNotForUs) {
  const Key other = randomKey();
  const IPv6Address peer = ipOf(*address::AddrForKey(other));
  const Key third = randomKey();
  std::vector<uint8_t> v4(60, 0);
  v4[0] = 0x45;
  auto tiny = packet(peer, self, 40);
  tiny.resize(39);
  node.push({}, other);                                                  // empty: skipped
  node.push(v4, other);                                                  // not IPv6
  node.push(tiny, other);                                                // shorter than a header
  node.push(packet(peer, ipOf(*address::AddrForKey(third)), 80), other);  // another node's
  auto good = packet(peer, self, 90);
  node.push(good, other);
  std::vector<uint8_t> buf(2000);
  auto r = rwc->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, good.size());
  const Counters c = rwc->counters();
  EXPECT_EQ(c.notIPv6, 2u);
  EXPECT_EQ(c.notForUs, 1u);
}

TEST_F(bridgeTest, PacketToAnotherNodeCreatesNoKey) {
  const Key other = randomKey();
  node.push(packet(ipOf(*address::AddrForKey(other)), ipOf(*address::AddrForKey(randomKey())), 80),
            other);
  node.closeReads();
  std::vector<uint8_t> buf(2000);
  auto r = rwc->Read(buf);
  EXPECT_TRUE(r.err.Is(overlay::types::AsError(overlay::types::ErrClosed)));
  EXPECT_EQ(rwc->TEST_knownKeys(), 0u);
}

TEST_F(bridgeTest, BadSourceIsDroppedButTheKeyIsLearned) {
  const Key other = randomKey();
  const Key liar = randomKey();
  // Sent by `other`, claiming the address of `liar`.
  node.push(packet(ipOf(*address::AddrForKey(liar)), self, 80), other);
  node.closeReads();
  std::vector<uint8_t> buf(2000);
  auto r = rwc->Read(buf);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(rwc->counters().badSource, 1u);
  EXPECT_EQ(rwc->TEST_knownKeys(), 1u);
  // The key learned is the sender's: a packet to it goes out directly.
  ASSERT_TRUE(rwc->Write(packet(self, ipOf(*address::AddrForKey(other)), 60)).ok());
  ASSERT_EQ(node.sent().size(), 1u);
  EXPECT_EQ(node.sent()[0].second, other);
}

TEST_F(bridgeTest, OversizedPacketIsAnsweredWithPacketTooBig) {
  const Key other = randomKey();
  const IPv6Address peer = ipOf(*address::AddrForKey(other));
  node.notify(other);  // so that the answer leaves at once
  auto big = packet(peer, self, 1500, 3);
  auto next = packet(peer, self, 100, 4);
  node.push(big, other);
  node.push(next, other);
  std::vector<uint8_t> buf(2000);
  auto r = rwc->Read(buf);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value, next.size());  // the large packet is not delivered
  EXPECT_TRUE(std::equal(next.begin(), next.end(), buf.begin()));

  const auto sent = node.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& ptb = sent[0].first;
  EXPECT_EQ(sent[0].second, other);
  ASSERT_EQ(ptb.size(), 560u);
  EXPECT_EQ(ptb[0], 0x60);
  EXPECT_EQ(ptb[4] << 8 | ptb[5], 520);  // payload length
  EXPECT_EQ(ptb[6], kIPv6NextHeaderICMPv6);
  EXPECT_EQ(ptb[7], 255);
  EXPECT_TRUE(std::equal(self.begin(), self.end(), ptb.begin() + 8));
  EXPECT_TRUE(std::equal(peer.begin(), peer.end(), ptb.begin() + 24));
  EXPECT_EQ(ptb[40], kICMPv6TypePacketTooBig);
  EXPECT_EQ(ptb[41], 0);
  EXPECT_EQ(uint32_t(ptb[44]) << 24 | ptb[45] << 16 | ptb[46] << 8 | ptb[47], 1280u);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 512, ptb.begin() + 48));
  // A correct checksum sums to zero over the message with the checksum in it.
  EXPECT_EQ(PseudoHeaderChecksum(self, peer, kIPv6NextHeaderICMPv6,
                                 std::span<const uint8_t>(ptb).subspan(40)),
            0);
  EXPECT_EQ(rwc->counters().tooBig, 1u);
}

TEST_F(bridgeTest, ReaderHandOffTakesWhatReadWouldSend) {
  std::vector<std::vector<uint8_t>> handed;
  rwc->SetReaderHandOff([&](std::vector<uint8_t> p) { handed.push_back(std::move(p)); });
  const Key other = randomKey();
  const IPv6Address peer = ipOf(*address::AddrForKey(other));
  // A packet held for `other`, then a packet from `other` (which teaches its key) and one too
  // large for the MTU.
  auto held = packet(self, peer, 70, 1);
  ASSERT_TRUE(rwc->Write(held).ok());
  node.push(packet(peer, self, 1500), other);
  node.push(packet(peer, self, 90), other);
  std::vector<uint8_t> buf(2000);
  ASSERT_TRUE(rwc->Read(buf).ok());
  EXPECT_TRUE(node.sent().empty());  // nothing written on the reader's thread
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].size(), 560u);  // the Packet Too Big answer, for Write later
  EXPECT_EQ(handed[1], held);
  // Written later, both go straight out: the key is known now.
  for (const auto& p : handed) ASSERT_TRUE(rwc->Write(p).ok());
  EXPECT_EQ(node.sent().size(), 2u);
}

TEST(icmpv6, KnownChecksum) {
  // An echo request from fe80::1 to fe80::2 with body 00 01 00 01 "ab".
  IPv6Address s{}, d{};
  s[0] = d[0] = 0xfe;
  s[1] = d[1] = 0x80;
  s[15] = 1;
  d[15] = 2;
  const uint8_t body[] = {0, 1, 0, 1, 'a', 'b'};
  auto r = CreateICMPv6(d, s, kICMPv6TypeEchoRequest, 0, body);
  ASSERT_TRUE(r.ok());
  const auto& p = r.value;
  ASSERT_EQ(p.size(), 50u);
  // fe80+1 + fe80+2 + length 10 + 58 + 8000 + 1 + 1 + 6162, folded and inverted: 0x2152.
  EXPECT_EQ(p[42] << 8 | p[43], 0x2152);
  // Recomputing over the finished message gives 0.
  EXPECT_EQ(PseudoHeaderChecksum(s, d, 58, std::span<const uint8_t>(p).subspan(40)), 0);
  // A body too large for one IPv6 payload is refused.
  std::vector<uint8_t> huge(70000);
  EXPECT_FALSE(CreateICMPv6(d, s, 1, 0, huge).ok());
}

TEST(bridgeConcurrency, WritersNotificationsAndReaderTogether) {
  fakeNode node{randomKey()};
  auto rwc = NewReadWriteCloser(node, Options{.timeout = 20ms});
  const IPv6Address self = ipOf(rwc->Address());
  std::vector<Key> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(randomKey());
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 3; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        const Key& k = keys[(i + w) % keys.size()];
        (void)rwc->Write(packet(self, ipOf(*address::AddrForKey(k)), 60 + i % 100));
      }
    });
  }
  ts.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) node.notify(keys[i % keys.size()]);
  });
  std::thread reader([&] {
    std::vector<uint8_t> buf(2000);
    while (rwc->Read(buf).ok()) {
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const Key& k = keys[i % keys.size()];
    node.push(packet(ipOf(*address::AddrForKey(k)), self, 60), k);
  }
  for (auto& t : ts) t.join();
  node.closeReads();
  reader.join();
  stop = true;
  EXPECT_GT(node.sent().size(), 0u);
}

}  // namespace
}  // namespace wayfold::ipv6rwc
