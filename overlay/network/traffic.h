// Traffic records (one datagram in flight) and the two pools of the routing layer's data path.
//
// Ownership: a byte buffer (`pooledBytes`) and a traffic record (`trafficPtr`) have exactly one
// owner at a time. Both are unique_ptrs whose deleter returns the item to its pool, so dropping
// the handle — the writer after encoding, a reader after copying, a queue dropping it, a decoder
// failing — is what "free" means, and a record cannot be returned twice or used after return.
// A record's payload buffer comes from the byte pool and goes back there with the record.
//
// Threads: the pools are shared by every thread of the routing layer: a small cache per thread in
// front of one locked list per pool, which the caches fill and drain in batches. A record itself
// is not thread-safe: only its current owner touches it.
//
// Wire form of a traffic body (wireTraffic): path, from (paths), source, dest (32 bytes each),
// watermark (varint), then the payload up to the end of the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "overlay/network/wire.h"
#include "platform/byte_buffer.h"

namespace wayfold::overlay::network {

// ---- Sizes ----
// Bytes a traffic frame adds around the payload in the worst case with empty paths: the type
// byte, two one-byte empty paths, two keys and a ten-byte watermark. MTU = peerMaxMessageSize - 77.
inline constexpr uint64_t trafficOverhead = 1 + 1 + 1 + 2 * publicKeySize + wireMaxUintSize;
static_assert(trafficOverhead == 77);
// Smallest traffic body: two empty paths, two keys, a one-byte watermark, no payload.
inline constexpr size_t trafficMinSize = 1 + 1 + 2 * publicKeySize + 1;

// ---- Byte pool (`bytePool`) ----
// Growing a buffer leaves the new bytes uninitialised (see byteBuffer): every user fills it first.
struct bytesReturn {
  void operator()(platform::byteBuffer* buf) const noexcept;
};
using pooledBytes = std::unique_ptr<platform::byteBuffer, bytesReturn>;

// A buffer of length `size` (contents unspecified), reusing pooled storage when it is large
// enough. Never null.
pooledBytes allocBytes(size_t size);

// ---- Traffic records (`traffic`, `trafficPool`) ----
struct traffic;
struct trafficReturn {
  void operator()(traffic* t) const noexcept;
};
using trafficPtr = std::unique_ptr<traffic, trafficReturn>;

struct traffic final : wireQueueable {
  peerPath path;  // the destination's coordinates as the sender knows them
  peerPath from;  // the sender's own coordinates, so the receiver can answer
  publicKey source{};
  publicKey dest{};
  uint64_t watermark = 0;  // tree distance to dest at the last node that forwarded it
  pooledBytes payload;     // never null in a record from allocTraffic

  traffic() = default;
  traffic(const traffic&) = delete;
  traffic& operator=(const traffic&) = delete;

  size_t size() const override;
  void encode(std::vector<uint8_t>& out) const override;
  // Parses a whole body into this record, reusing its path, from and payload storage. False on a
  // malformed path or watermark or fewer than 64 bytes for the keys; the record is then left
  // unchanged. Callers report ErrDecode and drop the record.
  bool decode(std::span<const uint8_t> body);

  wirePacketType wireType() const override { return wireTraffic; }
  const publicKey& sourceKey() const override { return source; }
  const publicKey& destKey() const override { return dest; }

  std::span<const uint8_t> payloadBytes() const;
  // Replaces the payload with a copy of `data`.
  void setPayload(std::span<const uint8_t> data);
  // Copies every field of `o` into this record (its own storage reused).
  void copyFrom(const traffic& o);
};

// Records handed on together between the routing layer's actors, in order (one closure per
// batch rather than one per datagram).
using trafficBatch = std::vector<trafficPtr>;

// A record from the pool: empty paths, zero keys and watermark, an empty payload buffer (a record
// keeps a small payload buffer while idle in the pool; it is counted as in use only while the
// record is).
trafficPtr allocTraffic();
// A pooled copy of `t` (the pathfinder keeps one of the last datagram sent along a path).
trafficPtr copyTraffic(const traffic& t);

// ---- Forwarding rules ----
// Tree distance between two coordinate lists: hops up from one to their common prefix and down
// to the other.
uint64_t treeDistance(std::span<const peerPort> a, std::span<const peerPort> b);
// The watermark rule of one forwarding hop, given this node's own distance to the target: false
// when the message must not travel on (this node is not strictly closer than the watermark says);
// otherwise the watermark is lowered to `selfDist` and the caller accepts only peers strictly
// closer than that.
inline bool lowerWatermark(uint64_t& watermark, uint64_t selfDist) {
  if (selfDist >= watermark) return false;
  watermark = selfDist;
  return true;
}

// Pool figures, for tests and debugging: the shared list plus the calling thread's cache (other
// threads' caches are not counted; approximate while other threads use the pools).
size_t TEST_bytePoolIdle();
// Byte buffers handed out and not yet returned, now and at most since the last reset. Each thread
// adds its count in steps of 64, so both are off by less than 64 per thread.
int64_t TEST_bytesOutstanding();
int64_t TEST_bytesPeak();
void TEST_resetBytesPeak();
size_t TEST_trafficPoolIdle();

}  // namespace wayfold::overlay::network
