// Test twins for the bridge: a fake node core that records what the bridge sends and looks up,
// and hands the bridge's reader payloads that the test pushes. Thread-safe.
#pragma once

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "overlay/types/error.h"
#include "src/ipv6rwc/icmpv6.h"
#include "src/ipv6rwc/node.h"

namespace wayfold::ipv6rwc::testing {

// The bytes are plain random data with no secret key behind them, which is enough where keys are
// only compared or mapped to addresses.
inline Key randomKey() {
  Key k;
  randombytes_buf(k.data(), k.size());
  return k;
}

// An IPv6 packet of `total` bytes (at least 40) from `src` to `dst`, its payload filled with
// `fill`; next header 59 (none).
inline std::vector<uint8_t> packet(const IPv6Address& src, const IPv6Address& dst, size_t total,
                                   uint8_t fill = 0xab) {
  // Without this raise, a smaller total would wrap the unsigned subtraction below and let the
  // header writes run past the vector.
  if (total < 40) total = 40;
  std::vector<uint8_t> p(total, fill);
  std::fill(p.begin(), p.begin() + 40, uint8_t(0));
  p[0] = 0x60;
  // The length field leaves out the 40-byte header and is big-endian: a total of 1500 gives 1460,
  // stored as 0x05 0xb4.
  const size_t len = total - 40;
  p[4] = uint8_t(len >> 8);
  p[5] = uint8_t(len);
  p[6] = 59;
  p[7] = 64;
  std::memcpy(p.data() + 8, src.data(), 16);
  std::memcpy(p.data() + 24, dst.data(), 16);
  return p;
}

// Polls every 2 ms; the condition is tested before the clock, so it runs at least once even with a
// zero limit.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One mutex guards the queue, the records and the callback; the key and MTU are const and need no
// lock.
class fakeNode : public Node {
 public:
  explicit fakeNode(const Key& pub, uint64_t mtu = 65535) : pub_(pub), mtu_(mtu) {}

  platform::Result<size_t> ReadFrom(std::span<uint8_t> p, overlay::types::Addr* from) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !in_.empty() || closed_; });
    // The queue is tested rather than the closed flag, so payloads pushed before closing are still
    // delivered and the error comes only once it is drained.
    if (in_.empty()) return {0, overlay::types::AsError(overlay::types::ErrClosed)};
    auto [data, key] = std::move(in_.front());
    in_.pop_front();
    // The payload has already left the queue, so whatever does not fit in the buffer is lost; an
    // empty payload is a successful read of 0 bytes.
    const size_t n = std::min(p.size(), data.size());
    if (n) std::memcpy(p.data(), data.data(), n);
    *from = overlay::types::Addr(std::span<const uint8_t>(key));
    return {n, {}};
  }
  platform::Result<size_t> WriteTo(std::span<const uint8_t> p,
                                   const overlay::types::Addr& to) override {
    std::lock_guard<std::mutex> l(mu_);
    ++writes_;
    if (!record_) return {p.size(), {}};
    // Starts zeroed, so an address shorter than a key is recorded with trailing zeros.
    Key k{};
    std::memcpy(k.data(), to.bytes().data(), std::min(k.size(), to.size()));
    sent_.emplace_back(std::vector<uint8_t>(p.begin(), p.end()), k);
    return {p.size(), {}};
  }
  void SendLookup(std::span<const uint8_t> partial) override {
    std::lock_guard<std::mutex> l(mu_);
    // Zero padding gives a partial key the full key width, so tests can compare it directly with
    // an expected key.
    Key k{};
    std::memcpy(k.data(), partial.data(), std::min(k.size(), partial.size()));
    lookups_.push_back(k);
  }
  void SetPathNotify(std::function<void(const Key&)> f) override {
    std::lock_guard<std::mutex> l(mu_);
    notify_ = std::move(f);
  }
  uint64_t MTU() const override { return mtu_; }
  Key PublicKey() const override { return pub_; }
  platform::Error Close() override {
    closeReads();
    return {};
  }
  void Stop() override {}

  // ---- Test side ----
  // Stops keeping copies of what is sent (long fuzz runs); writes are still counted.
  void setRecord(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    record_ = on;
  }
  uint64_t writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  void push(std::vector<uint8_t> payload, const Key& from) {
    std::lock_guard<std::mutex> l(mu_);
    in_.emplace_back(std::move(payload), from);
    cv_.notify_all();
  }
  void closeReads() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Reports a path to `key`, as the core's notification would.
  void notify(const Key& key) {
    // The callback is copied under the lock but called after its release: the bridge may send a
    // held packet from inside it, and WriteTo takes the same non-recursive mutex.
    std::function<void(const Key&)> f;
    {
      std::lock_guard<std::mutex> l(mu_);
      f = notify_;
    }
    if (f) f(key);
  }
  // Returns a copy, so a test can inspect it while other threads go on writing.
  std::vector<std::pair<std::vector<uint8_t>, Key>> sent() const {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  std::vector<Key> lookups() const {
    std::lock_guard<std::mutex> l(mu_);
    return lookups_;
  }

 private:
  const Key pub_;
  const uint64_t mtu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<uint8_t>, Key>> in_;
  bool closed_ = false;
  std::vector<std::pair<std::vector<uint8_t>, Key>> sent_;
  std::vector<Key> lookups_;
  std::function<void(const Key&)> notify_;
  bool record_ = true;
  uint64_t writes_ = 0;
};

}  // namespace wayfold::ipv6rwc::testing
