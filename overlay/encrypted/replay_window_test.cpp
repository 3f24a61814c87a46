#include "overlay/encrypted/replay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace wayfold::overlay::encrypted {
namespace {

// Accepts `n` the way a session does: check, then record.
bool accept(replayWindow& w, uint64_t n) {
  if (!w.fresh(n)) return false;
  w.record(n);
  return true;
}

TEST(ReplayWindowTest, StartsWithItsNonceSeen) {
  replayWindow w;
  EXPECT_FALSE(w.fresh(0));
  EXPECT_TRUE(w.fresh(1));
  replayWindow at(500);
  EXPECT_FALSE(at.fresh(500));
  EXPECT_TRUE(at.fresh(499));  // below the nonce it started from, not yet seen
  EXPECT_TRUE(at.fresh(501));
}

TEST(ReplayWindowTest, TableOfArrivals) {
  struct step {
    uint64_t n;
    bool accepted;
  };
  const std::vector<step> steps = {
      {1, true},     {1, false},                    // repeat
      {3, true},     {2, true},     {2, false},     // reordered by one, then its repeat
      {100, true},   {50, true},    {50, false},    // far behind, inside the window
      {2148, true},                                 // top moves to 2148: window 101..2148
      {100, false},                                 // fell out of the window
      {101, true},                                  // the oldest place inside it
      {101, false},  {2147, true},  {2148, false},
      {10000, true}, {7953, true},  {7952, false},  // 7952 = 10000 - 2048: out of it
  };
  replayWindow w;
  for (const step& s : steps) EXPECT_EQ(accept(w, s.n), s.accepted) << "nonce " << s.n;
}

TEST(ReplayWindowTest, ShuffledInsideTheWindowAllOnceThenNone) {
  std::mt19937_64 rng(7);
  replayWindow w;
  uint64_t base = 1;
  for (int round = 0; round < 20; ++round) {
    std::vector<uint64_t> ns;
    for (uint64_t i = 0; i < 1000; ++i) ns.push_back(base + i);
    std::shuffle(ns.begin(), ns.end(), rng);
    for (uint64_t n : ns) ASSERT_TRUE(accept(w, n)) << n;
    std::shuffle(ns.begin(), ns.end(), rng);
    for (uint64_t n : ns) ASSERT_FALSE(accept(w, n)) << n;
    base += 1000 + round * 37;  // leaves gaps that stay acceptable while inside the window
  }
}

TEST(ReplayWindowTest, SlidingReusesTheBitsOfNoncesThatLeft) {
  // Every nonce of a full window seen; a jump ahead by less than the window puts new nonces on the
  // bits of the oldest ones, which must read as unseen, while the rest stay seen.
  for (uint64_t jump : {1ull, 63ull, 64ull, 65ull, 500ull, 2047ull}) {
    replayWindow w;
    for (uint64_t n = 1; n <= kReplayWindow; ++n) ASSERT_TRUE(accept(w, n));
    const uint64_t top = kReplayWindow + jump;
    ASSERT_TRUE(accept(w, top)) << jump;
    for (uint64_t n = kReplayWindow + 1; n < top; ++n) ASSERT_TRUE(w.fresh(n)) << jump << " " << n;
    for (uint64_t n = top - kReplayWindow + 1; n <= kReplayWindow; ++n) {
      ASSERT_FALSE(w.fresh(n)) << jump << " " << n;
    }
    EXPECT_FALSE(w.fresh(top - kReplayWindow)) << "out of the window";
  }
}

TEST(ReplayWindowTest, HighestNonce) {
  replayWindow w(~uint64_t{0} - 5);
  EXPECT_TRUE(accept(w, ~uint64_t{0}));
  EXPECT_FALSE(accept(w, ~uint64_t{0}));
  EXPECT_TRUE(accept(w, ~uint64_t{0} - 1));
}

}  // namespace
}  // namespace wayfold::overlay::encrypted
