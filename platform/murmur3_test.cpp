#include "platform/murmur3.h"

#include <gtest/gtest.h>

#include <string_view>

namespace wayfold::platform {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Vector {
  std::string_view input;
  uint32_t seed;
  uint64_t h1;
  uint64_t h2;
};

// Published vectors of the x64 128-bit variant: short tail only (5 bytes), and two full blocks
// followed by an 11-byte tail that reaches the second lane.
TEST(Murmur3, KnownVectors) {
  const Vector cases[] = {
      {"", 0, 0, 0},
      {"hello", 0, 0xcbd8a7b341bd9b02ULL, 0x5b1e906a48ae1d19ULL},
      {"The quick brown fox jumps over the lazy dog", 0, 0xe34bbc7bbc071b6cULL,
       0x7a433ca9c49a9347ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Murmur3Hash128 got = Murmur3Sum128(bytesOf(c.input), c.seed);
    EXPECT_EQ(got.h1, c.h1);
    EXPECT_EQ(got.h2, c.h2);
  }
}

TEST(Murmur3, SeedAndEveryTailLengthChangeTheResult) {
  // The empty input with a non-zero seed is no longer zero, and each length 0..48 (every tail
  // length, with zero to three blocks) gives a distinct hash of a zero-filled buffer.
  EXPECT_NE(Murmur3Sum128({}, 1), (Murmur3Hash128{0, 0}));
  uint8_t buf[48] = {};
  Murmur3Hash128 seen[49];
  for (size_t n = 0; n <= 48; ++n) {
    seen[n] = Murmur3Sum128({buf, n});
    for (size_t m = 0; m < n; ++m) EXPECT_NE(seen[m], seen[n]) << m << " vs " << n;
  }
}

TEST(Murmur3, ReadsOnlyTheGivenBytes) {
  // A byte past the end of the view must not take part: hash a prefix of a longer buffer.
  const uint8_t a[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xAA};
  const uint8_t b[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0x55};
  EXPECT_EQ(Murmur3Sum128({a, 19}), Murmur3Sum128({b, 19}));
  EXPECT_NE(Murmur3Sum128({a, 20}), Murmur3Sum128({b, 20}));
}

}  // namespace
}  // namespace wayfold::platform
