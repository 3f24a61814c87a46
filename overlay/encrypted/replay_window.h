// replayWindow: the anti-replay record of one receive key, a sliding window over its nonces.
//
// It remembers the highest nonce accepted (`top`) and, in a bitmap, which of the kReplayWindow
// nonces up to `top` have been seen. A nonce above `top` is fresh; one inside the window is fresh
// once; one that has fallen out of the window is refused. So datagrams that the way (tree changes,
// several links, parallel opening) reorders by fewer than kReplayWindow places are still
// accepted, while a repeated one never is.
//
// Callers check with fresh() before opening a message and record() only once it opened, so that
// a forged message cannot move the window. Not thread-safe: one session owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wayfold::overlay::encrypted {

inline constexpr uint64_t kReplayWindow = 2048;

class replayWindow {
 public:
  // A window in which `n` is the highest nonce seen and nothing below it has been seen (the state
  // after a key change: nonce 0, or the nonce of the message that brought the new key).
  replayWindow() { reset(0); }
  explicit replayWindow(uint64_t n) { reset(n); }

  void reset(uint64_t n) {
    bits_.fill(0);
    top_ = n;
    set(n);
  }

  bool fresh(uint64_t n) const {
    if (n > top_) return true;
    if (top_ - n >= kReplayWindow) return false;  // too old to tell: refused
    return !test(n);
  }

  // Records `n` as seen (it must have been fresh).
  void record(uint64_t n) {
    if (n > top_) {
      const uint64_t ahead = n - top_;
      if (ahead >= kReplayWindow) {
        bits_.fill(0);
      } else {
        // Forget the nonces the window slides past: those of positions top+1 .. n, a word at a
        // time where a whole word is passed. Counted, so that n = 2^64-1 cannot wrap the loop.
        for (uint64_t k = 0; k < ahead; ++k) {
          const uint64_t i = top_ + 1 + k;
          if (i % kWordBits == 0 && ahead - k >= kWordBits) {
            bits_[word(i)] = 0;
            k += kWordBits - 1;
          } else {
            clear(i);
          }
        }
      }
      top_ = n;
    }
    set(n);
  }

  uint64_t top() const { return top_; }

 private:
  static constexpr uint64_t kWordBits = 64;
  static constexpr size_t kWords = kReplayWindow / kWordBits;
  static_assert(kReplayWindow % kWordBits == 0);

  static size_t word(uint64_t n) { return size_t((n / kWordBits) % kWords); }
  static uint64_t bit(uint64_t n) { return uint64_t(1) << (n % kWordBits); }
  bool test(uint64_t n) const { return (bits_[word(n)] & bit(n)) != 0; }
  void set(uint64_t n) { bits_[word(n)] |= bit(n); }
  void clear(uint64_t n) { bits_[word(n)] &= ~bit(n); }

  std::array<uint64_t, kWords> bits_{};
  uint64_t top_ = 0;
};

}  // namespace wayfold::overlay::encrypted
