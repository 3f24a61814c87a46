#include "overlay/network/bloom.h"

#include <cstring>

#include "platform/murmur3.h"

namespace wayfold::overlay::network {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// Bitmap position of word w: byte w/8, mask 0x80 >> (w%8).
inline bool bitmapHas(const uint8_t* bitmap, size_t w) { return bitmap[w / 8] & (0x80 >> (w % 8)); }
inline void bitmapSet(uint8_t* bitmap, size_t w) {
  bitmap[w / 8] |= static_cast<uint8_t>(0x80 >> (w % 8));
}

inline uint64_t load64be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void store64be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

// ---- Hashing ----

std::array<uint64_t, bloomFilterK> bloomPositions(const publicKey& x) {
  // (h1, h2) from the key, (h3, h4) from the key followed by one 01 byte.
  std::array<uint8_t, publicKeySize + 1> padded;
  std::memcpy(padded.data(), x.data(), publicKeySize);
  padded[publicKeySize] = 1;
  const platform::Murmur3Hash128 a = platform::Murmur3Sum128(x, 0);
  const platform::Murmur3Hash128 b = platform::Murmur3Sum128(padded, 0);
  const uint64_t h[4] = {a.h1, a.h2, b.h1, b.h2};
  std::array<uint64_t, bloomFilterK> out;
  for (uint64_t i = 0; i < bloomFilterK; ++i) {
    // A: h1 for even i, h2 for odd. B: h3 or h4 by ((i + i%2) % 4) / 2. Wraps at 64 bits.
    const uint64_t A = h[i % 2];
    const uint64_t B = h[2 + ((i + (i % 2)) % 4) / 2];
    out[i] = (A + i * B) % bloomFilterM;
  }
  return out;
}

void bloom::add(const publicKey& x) { addPositions(bloomPositions(x)); }

bool bloom::test(const publicKey& x) const { return testPositions(bloomPositions(x)); }

void bloom::addPositions(const std::array<uint64_t, bloomFilterK>& bits) {
  for (uint64_t b : bits) setBit(b);
}

bool bloom::testPositions(const std::array<uint64_t, bloomFilterK>& bits) const {
  for (uint64_t b : bits) {
    if (!bit(b)) return false;
  }
  return true;
}

void bloom::merge(const bloom& o) {
  for (size_t w = 0; w < bloomFilterU; ++w) words_[w] |= o.words_[w];
}

// ---- Wire form ----

size_t bloom::size() const {
  size_t n = bloomWireMinSize;
  for (uint64_t w : words_) {
    if (w != 0 && w != kAllOnes) n += 8;
  }
  return n;
}

void bloom::encode(std::vector<uint8_t>& out) const {
  const size_t before = out.size();
  const size_t expected = size();
  out.resize(before + expected);  // zeroed: both bitmaps start empty
  uint8_t* zeros = out.data() + before;
  uint8_t* ones = zeros + bloomFilterF;
  uint8_t* p = ones + bloomFilterF;
  for (size_t w = 0; w < bloomFilterU; ++w) {
    const uint64_t v = words_[w];
    if (v == 0) {
      bitmapSet(zeros, w);
    } else if (v == kAllOnes) {
      bitmapSet(ones, w);
    } else {
      store64be(p, v);
      p += 8;
    }
  }
  if (p != out.data() + out.size()) neverHappens();
}

bool bloom::decode(std::span<const uint8_t> body) {
  if (body.size() < bloomWireMinSize) return false;
  const uint8_t* zeros = body.data();
  const uint8_t* ones = body.data() + bloomFilterF;
  std::span<const uint8_t> rest = body.subspan(bloomWireMinSize);
  wordArray tmp;
  for (size_t w = 0; w < bloomFilterU; ++w) {
    const bool z = bitmapHas(zeros, w);
    const bool o = bitmapHas(ones, w);
    if (z && o) return false;  // a word cannot be both all zero and all ones
    if (z) {
      tmp[w] = 0;
    } else if (o) {
      tmp[w] = kAllOnes;
    } else {
      if (rest.size() < 8) return false;
      tmp[w] = load64be(rest.data());
      rest = rest.subspan(8);
    }
  }
  if (!rest.empty()) return false;  // bytes after the last word
  words_ = tmp;
  return true;
}

// ---- Per-key state ----

blooms::blooms(const publicKey& self, bloomTransformFunc transform)
    : self_(self), transform_(std::move(transform)), empty_(std::make_shared<const bloom>()) {
  xSelf_ = xKey(self_);
  xSelfBits_ = bloomPositions(xSelf_);
}

publicKey blooms::xKey(const publicKey& key) const {
  // The transform's result is a whole key already; an empty transform is the identity.
  return transform_ ? transform_(key) : key;
}

void blooms::_addInfo(const publicKey& key) {
  infos_.try_emplace(key, bloomInfo{empty_, empty_, false, false});
}

void blooms::_removeInfo(const publicKey& key) { infos_.erase(key); }

bloomRef blooms::_sendBloom(const publicKey& key) const {
  auto it = infos_.find(key);
  return it == infos_.end() ? nullptr : it->second.send;
}

void blooms::handleBloom(const publicKey& key, bloomRef filter) {
  if (!filter) return;
  auto it = infos_.find(key);
  if (it == infos_.end()) return;  // its last link went meanwhile
  it->second.recv = std::move(filter);
}

bool blooms::_isOnTree(const publicKey& key) const {
  auto it = infos_.find(key);
  return it != infos_.end() && it->second.onTree;
}

void blooms::_doMaintenance(bloomTreeView& view) {
  _fixOnTree(view);
  _sendAllBlooms(view);
}

void blooms::_fixOnTree(bloomTreeView& view) {
  const publicKey& selfParent = view.bloomSelfParent();
  for (auto& [key, info] : infos_) {
    const bool onTree = selfParent == key || view.bloomIsChild(key);
    if (info.onTree && !onTree) {
      // It stops routing lookups through us: it is told we reach nothing.
      info.send = empty_;
      view.bloomSend(key, info.send);
    }
    info.onTree = onTree;
  }
}

void blooms::_sendAllBlooms(bloomTreeView& view) {
  for (auto& [key, info] : infos_) {
    if (!info.onTree) continue;
    auto [filter, changed] = _getBloomFor(key, !info.zDirty);
    if (changed) view.bloomSend(key, filter);
  }
}

std::pair<bloomRef, bool> blooms::_getBloomFor(const publicKey& key, bool keepOnes) {
  auto it = infos_.find(key);
  if (it == infos_.end()) return {nullptr, false};
  bloomInfo& info = it->second;

  // 1-2: our own key plus what every other tree neighbour told us.
  bloom& b = scratch_;
  b.clear();
  b.addPositions(xSelfBits_);
  for (const auto& [k, other] : infos_) {
    if (other.onTree && k != key) b.merge(*other.recv);
  }

  // 3: keep the bits sent before; note when some of them are no longer backed.
  bool dirty = info.zDirty;
  if (keepOnes) {
    const bloom::wordArray& prev = info.send->words();
    bool unbacked = false;
    for (size_t w = 0; w < bloomFilterU; ++w) unbacked |= (prev[w] & ~b.words()[w]) != 0;
    b.merge(*info.send);
    if (unbacked) dirty = true;
  }

  // 4-5: store and report only a change.
  if (b == *info.send) return {info.send, false};
  info.send = std::make_shared<const bloom>(b);
  info.zDirty = dirty;
  return {info.send, true};
}

const bloomInfo* blooms::TEST_info(const publicKey& key) const {
  auto it = infos_.find(key);
  return it == infos_.end() ? nullptr : &it->second;
}

}  // namespace wayfold::overlay::network
