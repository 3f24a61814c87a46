/*
 * Hashes a byte span into two 64-bit lanes: whole 16-byte blocks first, then the bytes left over,
 * then the length and a final scramble. mixK1 and mixK2 prepare the two words of a block before
 * they are xored into their lanes, and the tail goes through the same pair. Constants, rotations
 * and order of steps all shape the result, so none can change without changing hashes.
 */
#include "platform/murmur3.h"

namespace wayfold::platform {
namespace {

constexpr uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr uint64_t kC2 = 0x4cf5ad432745937fULL;

// `r` must lie in 1..63: 0 would shift right by 64, which is undefined.
constexpr uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Blocks are read little-endian whatever the host order, so every node hashes alike.
inline uint64_t load64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t mixK1(uint64_t k1) {
  k1 *= kC1;
  k1 = rotl64(k1, 31);
  k1 *= kC2;
  return k1;
}

inline uint64_t mixK2(uint64_t k2) {
  k2 *= kC2;
  k2 = rotl64(k2, 33);
  k2 *= kC1;
  return k2;
}

}  // namespace

Murmur3Hash128 Murmur3Sum128(std::span<const uint8_t> data, uint32_t seed) {
  const uint8_t* p = data.data();
  const size_t len = data.size();
  const size_t nblocks = len / 16;

  uint64_t h1 = seed;
  uint64_t h2 = seed;

  // Body: 16-byte blocks.
  for (size_t i = 0; i < nblocks; ++i) {
    const uint64_t k1 = load64le(p + i * 16);
    const uint64_t k2 = load64le(p + i * 16 + 8);

    h1 ^= mixK1(k1);
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;

    h2 ^= mixK2(k2);
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  // Tail: the last 0 to 15 bytes; bytes 8..14 feed k2, bytes 0..7 feed k1.
  const uint8_t* tail = p + nblocks * 16;
  const size_t rest = len & 15;
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  // With rest = 11, i runs 11, 10, 9 and puts tail[10], tail[9], tail[8] at shifts 16, 8, 0.
  for (size_t i = rest; i > 8; --i) k2 ^= static_cast<uint64_t>(tail[i - 1]) << ((i - 9) * 8);
  if (rest > 8) h2 ^= mixK2(k2);
  for (size_t i = rest < 8 ? rest : 8; i > 0; --i) {
    k1 ^= static_cast<uint64_t>(tail[i - 1]) << ((i - 1) * 8);
  }
  if (rest > 0) h1 ^= mixK1(k1);

  // Finalisation.
  h1 ^= static_cast<uint64_t>(len);
  h2 ^= static_cast<uint64_t>(len);
  // The second sum uses the h1 just updated, so the two lines cannot be swapped.
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

}  // namespace wayfold::platform
