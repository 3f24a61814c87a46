/*
 * Builds raw IPv6/TCP packets byte by byte and checks which of them count as pure ACKs, and which
 * waiting packet a fresh ACK may overwrite. The queue is a plain vector with the oldest packet
 * first, so an expected value is an index into it and nullopt means the fresh packet must be
 * queued. No stack, lock or bridge takes part.
 */
#include "src/netstack/ack_coalesce.h"

#include <gtest/gtest.h>

#include <vector>

namespace wayfold::netstack::detail {
namespace {

using packet = std::vector<uint8_t>;

// An IPv6 packet with a TCP header from port `sport` to 80 (between two fixed addresses unless
// `otherHost`), `ack` as its ACK number, `flags`, `payload` bytes of data and `options` bytes of
// TCP options.
packet tcpPacket(uint16_t sport, uint32_t ack, uint8_t flags = 0x10, size_t payload = 0,
                 size_t options = 0, bool otherHost = false) {
  const size_t tcpLen = 20 + options;
  packet p(40 + tcpLen + payload, 0);
  p[0] = 0x60;
  p[4] = uint8_t((tcpLen + payload) >> 8);
  p[5] = uint8_t(tcpLen + payload);
  p[6] = 6;
  p[7] = 64;
  p[8] = 0x02;
  p[23] = 1;
  p[24] = 0x02;
  // The ports stay the same for the other host, so only an address comparison can tell the two
  // connections apart.
  p[39] = otherHost ? 3 : 2;
  p[40] = uint8_t(sport >> 8);
  p[41] = uint8_t(sport);
  p[43] = 80;
  p[48] = uint8_t(ack >> 24);
  p[49] = uint8_t(ack >> 16);
  p[50] = uint8_t(ack >> 8);
  p[51] = uint8_t(ack);
  p[52] = uint8_t((tcpLen / 4) << 4);
  // The header length is stored in 4-byte words in the upper nibble, so `options` must be a
  // multiple of 4: 12 bytes give 32 / 4 = 8, stored as 0x80.
  p[53] = flags;
  p[54] = 0xff;
  return p;
}

std::optional<size_t> find(const packet& fresh, const std::vector<packet>& queue) {
  // The spans point into `queue`, which outlives the call.
  return supersededAck(fresh, queue.size(), [&](size_t i) {
    return std::span<const uint8_t>(queue[i].data(), queue[i].size());
  });
}

TEST(AckCoalesceTest, WhatCountsAsAPureAck) {
  struct {
    packet p;
    bool pure;
  } cases[] = {
      {tcpPacket(1000, 5), true},
      {tcpPacket(1000, 5, 0x18), false},         // PSH
      {tcpPacket(1000, 5, 0x11), false},         // FIN
      {tcpPacket(1000, 5, 0x12), false},         // SYN
      {tcpPacket(1000, 5, 0x14), false},         // RST
      {tcpPacket(1000, 5, 0x50), false},         // ECN echo
      {tcpPacket(1000, 5, 0x10, 1), false},      // one byte of data
      {tcpPacket(1000, 5, 0x10, 0, 12), false},  // options: SACK blocks
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(pureAck(cases[i].p), cases[i].pure) << "case " << i;
  }
  packet udp = tcpPacket(1000, 5);
  udp[6] = 17;
  EXPECT_FALSE(pureAck(udp));
  // One byte short: 59 bytes remain while the IPv6 header still announces 20 after its own 40.
  packet cut = tcpPacket(1000, 5);
  cut.pop_back();
  EXPECT_FALSE(pureAck(cut));
  EXPECT_FALSE(pureAck({}));
}

TEST(AckCoalesceTest, WhichWaitingAckANewerOneReplaces) {
  const packet other = tcpPacket(2000, 7);      // another connection
  const packet otherHost = tcpPacket(1000, 7, 0x10, 0, 0, true);
  const packet data = tcpPacket(1000, 90, 0x18, 100);
  // The search runs from the back and stops at the connection's first packet. With ACK 5, data,
  // ACK 95 waiting, 100 replaces index 2; with the data last, nothing is replaced, although ACK 5
  // is older. In the wrap case 0x10 is 0x20 past 0xfffffff0 modulo 2^32.
  struct {
    const char* what;
    std::vector<packet> queue;
    packet fresh;
    std::optional<size_t> want;
  } cases[] = {
      {"empty queue", {}, tcpPacket(1000, 10), std::nullopt},
      {"advancing ack", {tcpPacket(1000, 5)}, tcpPacket(1000, 10), 0},
      {"behind other connections", {tcpPacket(1000, 5), other, otherHost}, tcpPacket(1000, 10), 0},
      {"duplicate ack kept", {tcpPacket(1000, 10)}, tcpPacket(1000, 10), std::nullopt},
      {"older ack kept", {tcpPacket(1000, 10)}, tcpPacket(1000, 5), std::nullopt},
      {"across sequence wrap", {tcpPacket(1000, 0xfffffff0u)}, tcpPacket(1000, 0x10), 0},
      {"data of the connection behind it", {tcpPacket(1000, 5), data}, tcpPacket(1000, 100),
       std::nullopt},
      {"newest of several", {tcpPacket(1000, 5), data, tcpPacket(1000, 95)}, tcpPacket(1000, 100),
       2},
      {"waiting ack with SACK", {tcpPacket(1000, 5, 0x10, 0, 12)}, tcpPacket(1000, 10),
       std::nullopt},
      {"fresh one with SACK", {tcpPacket(1000, 5)}, tcpPacket(1000, 10, 0x10, 0, 12), std::nullopt},
      {"fresh FIN", {tcpPacket(1000, 5)}, tcpPacket(1000, 10, 0x11), std::nullopt},
      {"only other connections", {other, otherHost}, tcpPacket(1000, 10), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find(c.fresh, c.queue), c.want) << c.what;
  }
}

TEST(AckCoalesceTest, LooksBackOnlyThatFar) {
  std::vector<packet> queue{tcpPacket(1000, 5)};
  // Fills the queue to 64 packets, so index 0 is the last one examined; one more makes 65, the
  // search stops at index 1, and the match is out of reach.
  for (size_t i = 0; i < kAckScan - 1; ++i) queue.push_back(tcpPacket(uint16_t(2000 + i), 1));
  EXPECT_EQ(find(tcpPacket(1000, 10), queue), 0u);
  queue.push_back(tcpPacket(3000, 1));
  EXPECT_EQ(find(tcpPacket(1000, 10), queue), std::nullopt);
}

}  // namespace
}  // namespace wayfold::netstack::detail
