/*
 * Builds ICMPv6 packets and computes the Internet checksum over the IPv6 pseudo-header.
 * CreateICMPv6 fills a zeroed buffer with headers and body, then has PseudoHeaderChecksum sum the
 * addresses, length, protocol and message, and stores the folded result last. Calls share nothing
 * but a constant error object.
 */
#include "src/ipv6rwc/icmpv6.h"

#include <cstring>

namespace wayfold::ipv6rwc {

namespace {
// Adds `data` to a one's-complement sum of 16-bit big-endian words (odd trailing byte padded).
uint32_t sumWords(uint32_t sum, std::span<const uint8_t> data) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  return sum;
}

// Adds the carries back into the low 16 bits until none are left, then inverts: 0x2ddf0 becomes
// 0xddf2 and returns 0x220d.
uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum & 0xffff);
}

const platform::Error& errMessageTooLong() {
  static const platform::Error e = platform::Error::New("ICMPv6 message too long");
  return e;
}
}  // namespace

uint16_t PseudoHeaderChecksum(const IPv6Address& src, const IPv6Address& dst, uint8_t proto,
                              std::span<const uint8_t> message) {
  uint64_t sum = sumWords(0, src);
  sum += sumWords(0, dst);
  const uint32_t len = uint32_t(message.size());
  sum += (len >> 16) + (len & 0xffff);
  sum += proto;
  // Sum the message in chunks so the 32-bit partial sums cannot overflow.
  for (size_t off = 0; off < message.size(); off += 65536) {
    // 65536 is even, so only the last chunk can end in a padded odd byte.
    sum += sumWords(0, message.subspan(off, std::min<size_t>(65536, message.size() - off)));
  }
  return fold(sum);
}

platform::Result<std::vector<uint8_t>> CreateICMPv6(const IPv6Address& dst, const IPv6Address& src,
                                                    uint8_t type, uint8_t code,
                                                    std::span<const uint8_t> body) {
  const size_t msgLen = kICMPv6HeaderSize + body.size();
  if (msgLen > 0xffff) return {{}, errMessageTooLong()};
  std::vector<uint8_t> pkt(kIPv6HeaderSize + msgLen);
  uint8_t* h = pkt.data();
  h[0] = 0x60;  // version 6, traffic class 0, flow label 0
  h[4] = uint8_t(msgLen >> 8);
  h[5] = uint8_t(msgLen);
  h[6] = kIPv6NextHeaderICMPv6;
  h[7] = kIPv6HopLimit;
  std::memcpy(h + kIPv6SrcOffset, src.data(), 16);
  std::memcpy(h + kIPv6DstOffset, dst.data(), 16);
  uint8_t* m = h + kIPv6HeaderSize;
  m[0] = type;
  m[1] = code;
  if (!body.empty()) std::memcpy(m + kICMPv6HeaderSize, body.data(), body.size());
  // The checksum bytes are still zero here, as the sum requires, so this must come after the body
  // copy and before the two stores.
  const uint16_t ck =
      PseudoHeaderChecksum(src, dst, kIPv6NextHeaderICMPv6, std::span<const uint8_t>(m, msgLen));
  m[2] = uint8_t(ck >> 8);
  m[3] = uint8_t(ck);
  return {std::move(pkt), {}};
}

}  // namespace wayfold::ipv6rwc
