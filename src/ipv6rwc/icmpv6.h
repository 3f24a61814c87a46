// ICMPv6 messages in IPv6 packets, as the bridge sends them (Packet Too Big).
//
// Pure functions, thread-safe; the returned packet is the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"

namespace wayfold::ipv6rwc {

using IPv6Address = std::array<uint8_t, 16>;

// ---- IPv6 and ICMPv6 layout ----
inline constexpr size_t kIPv6HeaderSize = 40;
inline constexpr size_t kIPv6SrcOffset = 8;
inline constexpr size_t kIPv6DstOffset = 24;
inline constexpr uint8_t kIPv6NextHeaderICMPv6 = 58;
inline constexpr uint8_t kIPv6HopLimit = 255;
inline constexpr size_t kICMPv6HeaderSize = 4;  // type, code, checksum
inline constexpr uint8_t kICMPv6TypePacketTooBig = 2;
inline constexpr uint8_t kICMPv6TypeEchoRequest = 128;
inline constexpr uint8_t kICMPv6TypeEchoReply = 129;

// The Internet checksum of an upper-layer message over the IPv6 pseudo-header of `src` and `dst`
// with next header `proto` (RFC 8200 section 8.1).
uint16_t PseudoHeaderChecksum(const IPv6Address& src, const IPv6Address& dst, uint8_t proto,
                              std::span<const uint8_t> message);

// An IPv6 packet from `src` to `dst` carrying one ICMPv6 message (type, code, checksum, body),
// hop limit 255. Fails when the message does not fit an IPv6 payload length.
platform::Result<std::vector<uint8_t>> CreateICMPv6(const IPv6Address& dst, const IPv6Address& src,
                                                    uint8_t type, uint8_t code,
                                                    std::span<const uint8_t> body);

}  // namespace wayfold::ipv6rwc
