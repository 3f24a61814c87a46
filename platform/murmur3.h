// MurmurHash3, x64 128-bit variant.
//
// Pure function, no state: safe to call from any thread. The Bloom filters of the routing layer
// depend on this exact algorithm (every node must set the same bits for the same key), so the
// result layout is fixed: `h1` is the first and `h2` the second 64-bit half, as the algorithm
// produces them before they are written out little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wayfold::platform {

struct Murmur3Hash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  bool operator==(const Murmur3Hash128&) const = default;
};

// Hashes `data` with the given seed (the algorithm takes a 32-bit seed and starts both halves
// from it).
Murmur3Hash128 Murmur3Sum128(std::span<const uint8_t> data, uint32_t seed = 0);

}  // namespace wayfold::platform
