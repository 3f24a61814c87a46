// Bloom filters of reachable keys, exchanged with tree neighbours so that lookups travel only
// towards the owner of the key they look for.
//
// Two layers:
//  - `bloom`: one 8192-bit filter, a plain value with its hashing and its wire codec. Pure; safe on
//    any thread. Decoders run on the receiving peer's inbox into a fresh object.
//  - `blooms`: the per-peer-key filter state (`bloomInfo`) of the router. Lives inside the router
//    and is touched only on the router's inbox. It does not know links or announcements: the
//    router hands in its view of the tree through `bloomTreeView` and chooses the link itself.
//
// Ownership: filters are shared as `bloomRef` (shared_ptr to const). A filter is never modified
// after it has been stored or handed to a link, so a writer may encode it while the router has
// already moved on to a newer one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "overlay/network/wire.h"

namespace wayfold::overlay::network {

// ---- Filter parameters ----
inline constexpr size_t bloomFilterM = 8192;  // bits per filter
inline constexpr size_t bloomFilterK = 8;     // bit positions set or tested per key
inline constexpr size_t bloomFilterU = 128;   // 64-bit words per filter
inline constexpr size_t bloomFilterB = 1024;  // bytes per filter
inline constexpr size_t bloomFilterF = 16;    // bytes of each word bitmap on the wire
// Wire sizes: both bitmaps, then up to one 8-byte word per filter word.
inline constexpr size_t bloomWireMinSize = 2 * bloomFilterF;
inline constexpr size_t bloomWireMaxSize = bloomWireMinSize + bloomFilterB;

static_assert(bloomFilterU * 64 == bloomFilterM);
static_assert(bloomFilterU * 8 == bloomFilterB);
static_assert(bloomFilterF * 8 == bloomFilterU);

// The eight bit positions of a 32-byte transformed key, in order i = 0..7: (A + i*B) mod
// bloomFilterM, with A, B taken from MurmurHash3 x64 128 (seed 0) of the key and of the key
// followed by one 01 byte. Every node must compute exactly these.
std::array<uint64_t, bloomFilterK> bloomPositions(const publicKey& x);

// One filter: bit b is bit (b mod 64), from the least significant end, of word (b div 64).
//
// Wire form (body of wireProtoBloomFilter): a 16-byte bitmap of all-zero words, a 16-byte bitmap
// of all-ones words (word w at byte w/8, mask 0x80 >> w%8), then every other word big-endian in
// increasing order. 32 to 1056 bytes.
class bloom final : public wireEncodeable {
 public:
  using wordArray = std::array<uint64_t, bloomFilterU>;

  bloom() = default;

  void add(const publicKey& x);
  // True when all eight bits of x are set.
  bool test(const publicKey& x) const;
  // The same with the positions computed once (bloomPositions), to test one key against many.
  bool testPositions(const std::array<uint64_t, bloomFilterK>& bits) const;
  void addPositions(const std::array<uint64_t, bloomFilterK>& bits);
  // ORs `o` into this filter.
  void merge(const bloom& o);
  void clear() { words_.fill(0); }
  void setBit(size_t b) { words_[b / 64] |= uint64_t{1} << (b % 64); }
  // REQUIRES (both): b < bloomFilterM.
  bool bit(size_t b) const { return (words_[b / 64] >> (b % 64)) & 1; }
  const wordArray& words() const { return words_; }
  bool operator==(const bloom& o) const { return words_ == o.words_; }

  size_t size() const override;
  void encode(std::vector<uint8_t>& out) const override;
  // Parses a whole body; false (filter unchanged) on a body shorter than 32 bytes, a word marked
  // in both bitmaps, a missing word or bytes left after word 127. Callers report ErrDecode.
  bool decode(std::span<const uint8_t> body);

 private:
  wordArray words_{};
};

using bloomRef = std::shared_ptr<const bloom>;

// Filter state for one peer key (not per link).
struct bloomInfo {
  bloomRef send;        // last filter sent to that key (the shared empty filter at first)
  bloomRef recv;        // last filter received from that key (the shared empty filter at first)
  bool onTree = false;  // that key is this node's parent or one of its children
  bool zDirty = false;  // once set, filters for that key are sent exact instead of only growing
};

// What the filter maintenance needs from the router. Called on the router's inbox only, from
// inside blooms::_doMaintenance / _fixOnTree / _sendAllBlooms.
class bloomTreeView {
 public:
  virtual ~bloomTreeView() = default;
  // The parent named in this node's own announcement. The router stops the program ("this should
  // never happen") when it holds no own announcement: it always does after its first tick.
  virtual const publicKey& bloomSelfParent() const = 0;
  // Whether `key` has an announcement whose parent is this node.
  virtual bool bloomIsChild(const publicKey& key) const = 0;
  // Send `filter` directly (not queued) to every live link of `key`. Called for keys on the tree
  // (which must have a live link; otherwise "this should never happen") and for a key that has
  // just left the tree (with the empty filter).
  virtual void bloomSend(const publicKey& key, const bloomRef& filter) = 0;
};

// The key transform of the routing core's configuration (`bloomTransform`); empty means identity.
using bloomTransformFunc = std::function<publicKey(const publicKey&)>;

// The router's Bloom filter set (`blooms`). REQUIRES: every method runs on the router's inbox.
class blooms {
 public:
  blooms(const publicKey& self, bloomTransformFunc transform);

  // The transformed key used in filters and lookups.
  publicKey xKey(const publicKey& key) const;
  // xKey of this node's own key (computed once).
  const publicKey& xSelf() const { return xSelf_; }

  // First link of a key: a new record with empty filters, off the tree, not dirty. A second call
  // for a key that has a record leaves it as it is.
  void _addInfo(const publicKey& key);
  // Last link of a key went: forget its record.
  void _removeInfo(const publicKey& key);
  // The filter to send to a new link of `key`, or to each remaining link when one of its links
  // went (`_sendBloom`). Null when the key has no record.
  bloomRef _sendBloom(const publicKey& key) const;
  // A filter decoded from a link of `key`: becomes its `recv`; ignored when the key has no record.
  void handleBloom(const publicKey& key, bloomRef filter);
  // The key's onTree flag; false for a key without a record.
  bool _isOnTree(const publicKey& key) const;

  // The tick: _fixOnTree, then _sendAllBlooms.
  void _doMaintenance(bloomTreeView& view);
  // Recomputes onTree for every key; a key that left the tree is sent the empty filter.
  void _fixOnTree(bloomTreeView& view);
  // Sends each on-tree key its filter if it changed (grow-only until the key is dirty).
  void _sendAllBlooms(bloomTreeView& view);
  // Computes the filter for `key` (this node's key plus the received filters of every other
  // on-tree key, plus the previous one when keepOnes). Returns the stored `send` and whether it
  // changed; the record is updated only on a change. Null for a key without a record.
  std::pair<bloomRef, bool> _getBloomFor(const publicKey& key, bool keepOnes);

  // The keys a lookup for `target`, received from `from` (this node's own key for a lookup it
  // starts), is forwarded to: every on-tree key other than `from` whose received filter may hold
  // xKey(target). `f(key)` is called once per such key, in key order; the router then queues the
  // one shared lookup to that key's link with the lowest prio (`_sendMulticast`).
  template <class F>
  void forEachMulticastTarget(const publicKey& from, const publicKey& target, F&& f) const {
    const auto bits = bloomPositions(xKey(target));
    for (const auto& [key, info] : infos_) {
      if (!info.onTree || key == from) continue;
      if (info.recv->testPositions(bits)) f(key);
    }
  }

  // Read-only access for debugging and tests; null for a key without a record.
  const bloomInfo* TEST_info(const publicKey& key) const;
  size_t TEST_count() const { return infos_.size(); }
  const bloomRef& emptyFilter() const { return empty_; }

 private:
  publicKey self_;
  bloomTransformFunc transform_;
  publicKey xSelf_{};
  std::array<uint64_t, bloomFilterK> xSelfBits_{};
  bloomRef empty_;  // one shared empty filter, never modified
  std::map<publicKey, bloomInfo> infos_;
  bloom scratch_;  // working space of _getBloomFor, so an unchanged filter costs no allocation
};

}  // namespace wayfold::overlay::network
