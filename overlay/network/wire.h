// Wire primitives of the routing layer: keys, ports, varints, paths, message type codes and the
// conventions every message codec follows.
//
// Codec conventions (every message body in this folder follows them):
//  1. `size()` returns exactly the number of bytes `encode()` appends. `encode()` appends the
//  fields
//     in wire order and calls wireCheckEncoded(), which stops the program with "this should never
//     happen" when the appended length differs from `size()`.
//  2. `decode(view)` parses into a temporary and assigns it to `*this` only when the whole body
//     parsed; on failure it returns false and leaves `*this` untouched. Callers report ErrDecode.
//  3. A body is consumed exactly: a short field, a bad varint, a missing path terminator or any
//     byte left over fails the decode.
//  4. Records nested in a body are parsed with a "chop" function that consumes their prefix from a
//     view and leaves the rest for the enclosing decoder.
//
// Everything here is a pure function or a plain value; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "overlay/types/error.h"

namespace wayfold::overlay::network {

using types::Error;

// ---- Sizes ----
inline constexpr size_t publicKeySize = 32;
inline constexpr size_t privateKeySize = 64;
inline constexpr size_t signatureSize = 64;
// Longest unsigned varint of a 64-bit value.
inline constexpr size_t wireMaxUintSize = 10;

using publicKey = std::array<uint8_t, publicKeySize>;
using privateKey = std::array<uint8_t, privateKeySize>;
using signature = std::array<uint8_t, signatureSize>;

// Names one neighbouring key at this node; handed out from 1 upward, 0 never names a peer.
using peerPort = uint64_t;
// Tree coordinates: ports from the root of the spanning tree downward.
using peerPath = std::vector<peerPort>;

// ---- Message type codes (the byte after a frame's length) ----
using wirePacketType = uint8_t;
inline constexpr wirePacketType wireDummy = 0;             // ignored on receipt
inline constexpr wirePacketType wireKeepAlive = 1;         // ignored on receipt
inline constexpr wirePacketType wireProtoSigReq = 2;       // router signature request
inline constexpr wirePacketType wireProtoSigRes = 3;       // router signature response
inline constexpr wirePacketType wireProtoAnnounce = 4;     // router announcement
inline constexpr wirePacketType wireProtoBloomFilter = 5;  // Bloom filter
inline constexpr wirePacketType wireProtoPathLookup = 6;   // path lookup (queued)
inline constexpr wirePacketType wireProtoPathNotify = 7;   // path notification (queued)
inline constexpr wirePacketType wireProtoPathBroken = 8;   // path broken (queued)
inline constexpr wirePacketType wireTraffic = 9;           // traffic (queued)
inline constexpr wirePacketType wireMaxType = wireTraffic;

// ---- Keys ----
// Unsigned byte-by-byte order; every "lower key wins" rule of the routing layer uses it.
bool less(const publicKey& a, const publicKey& b);
bool equal(const publicKey& a, const publicKey& b);
// 64 lower-case hex digits.
std::string keyHex(std::span<const uint8_t> key);

// Stops the program: an internal invariant that correct code never breaks was broken. Nothing a
// peer sends may lead here.
[[noreturn]] void neverHappens();

// ---- Varints ----
// Number of bytes (1 to 10) of v's unsigned varint.
size_t wireSizeUint(uint64_t v);
// Appends v as unsigned varint: 7-bit groups, least significant first, high bit on all but the
// last.
void wireAppendUint(std::vector<uint8_t>& out, uint64_t v);
// Reads one varint from the front of `data` and advances it. Accepts over-long forms (80 00 is 0).
// Fails (false, `data` and `v` unchanged) on truncation, on a tenth byte above 1, or when an
// eleventh byte would be needed.
bool wireChopUint(uint64_t& v, std::span<const uint8_t>& data);
// Copies exactly dst.size() bytes from the front of `data` and advances it; false (nothing changed)
// if fewer remain.
bool wireChopSlice(std::span<uint8_t> dst, std::span<const uint8_t>& data);

// ---- Paths ----
// Sum of the ports' varint sizes, plus 1 for the terminating zero.
size_t wireSizePath(std::span<const peerPort> path);
// Each port as a varint, then one 00 byte.
void wireAppendPath(std::vector<uint8_t>& out, std::span<const peerPort> path);
// Reads varints until one decodes to 0. On success returns the bytes consumed (the terminator
// included) and replaces `path` with the ports before it; nullopt (path unchanged) otherwise.
std::optional<size_t> wireDecodePath(peerPath& path, std::span<const uint8_t> data);
// wireDecodePath from the front of `data`, appending the ports to `path` and advancing `data`.
// On failure returns false with `path` and `data` unchanged.
bool wireChopPath(peerPath& path, std::span<const uint8_t>& data);

// ---- Codec interfaces ----
// Every message body.
class wireEncodeable {
 public:
  virtual ~wireEncodeable() = default;
  // Appends the encoding to `out` (exactly size() bytes).
  virtual void encode(std::vector<uint8_t>& out) const = 0;
  // Exact encoded length in bytes.
  virtual size_t size() const = 0;
  // Lets message records default their own field-wise comparison.
  bool operator==(const wireEncodeable&) const = default;
};

// A body that travels through a peer's packet queue (codes 6 to 9): it also names its message
// type and the keys of its originator and final destination, by which the queue groups flows.
class wireQueueable : public wireEncodeable {
 public:
  virtual wirePacketType wireType() const = 0;
  virtual const publicKey& sourceKey() const = 0;
  virtual const publicKey& destKey() const = 0;
};

// Appends one type byte, then the body's encoding.
void wireEncode(std::vector<uint8_t>& out, wirePacketType type, const wireEncodeable& body);

// The size check of codec convention 1: `out` must have grown by exactly `expected` bytes since
// it was `before` bytes long; otherwise neverHappens().
inline void wireCheckEncoded(size_t before, const std::vector<uint8_t>& out, size_t expected) {
  if (out.size() - before != expected) neverHappens();
}

}  // namespace wayfold::overlay::network
