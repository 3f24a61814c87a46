/*
 * Examines raw IPv6 packets to find TCP acknowledgements that a later one on the same connection
 * makes redundant. acksMore doesn't check lengths, so call it only on packets that pureAck or
 * sameConnection has accepted.
 */
#include "src/netstack/ack_coalesce.h"

#include <cstring>

namespace wayfold::netstack::detail {

namespace {

// IPv6 and TCP header fields used here.
constexpr size_t kIPv6Header = 40;
constexpr size_t kTCPHeader = 20;
constexpr uint8_t kNextTCP = 6;
constexpr size_t kNextHeaderAt = 6;
constexpr size_t kAddressesAt = 8;  // source, then destination: 32 bytes
constexpr size_t kPortsAt = kIPv6Header;                 // source, then destination: 4 bytes
constexpr size_t kAckAt = kIPv6Header + 8;
constexpr size_t kOffsetAt = kIPv6Header + 12;
constexpr size_t kFlagsAt = kIPv6Header + 13;
constexpr uint8_t kFlagACK = 0x10;

bool tcp(std::span<const uint8_t> p) {
  return p.size() >= kIPv6Header + kTCPHeader && (p[0] >> 4) == 6 && p[kNextHeaderAt] == kNextTCP;
}

uint32_t ackOf(std::span<const uint8_t> p) {
  return uint32_t(p[kAckAt]) << 24 | uint32_t(p[kAckAt + 1]) << 16 |
         uint32_t(p[kAckAt + 2]) << 8 | uint32_t(p[kAckAt + 3]);
}

}  // namespace

// Exactly 60 bytes, with ACK as the only flag: data, TCP options, or an added SYN, FIN or PSH
// disqualify a packet.
bool pureAck(std::span<const uint8_t> p) {
  if (!tcp(p) || p.size() != kIPv6Header + kTCPHeader) return false;
  const size_t payload = size_t(p[4]) << 8 | p[5];
  return payload == kTCPHeader && (p[kOffsetAt] >> 4) == kTCPHeader / 4 &&
         p[kFlagsAt] == kFlagACK;
}

bool sameConnection(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return tcp(a) && tcp(b) && std::memcmp(a.data() + kAddressesAt, b.data() + kAddressesAt, 32) == 0 &&
         std::memcmp(a.data() + kPortsAt, b.data() + kPortsAt, 4) == 0;
}

// The signed difference survives wraparound: 0x00000010 against 0xfffffff0 gives 0x20, so it
// counts as newer. Equal numbers give false.
bool acksMore(std::span<const uint8_t> newer, std::span<const uint8_t> older) {
  return int32_t(ackOf(newer) - ackOf(older)) > 0;
}

}  // namespace wayfold::netstack::detail
