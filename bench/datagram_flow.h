// Datagram flows between overlay connections, shared by the throughput benchmarks.
//
// Set-ups: two nodes joined by one socket pair (socketPairNodes, for any connection type made by a
// factory), or a converged line of routing cores out of testNet with a path from the first to the
// last (buildLine).
//
// The flow (datagramFlow): one reader thread calls ReadFrom on the far end for the whole run; the
// benchmark thread calls WriteTo on the near end. The writer keeps at most windowCount(size)
// datagrams in flight (written but not yet read): kWindowBytes of them, between 2 and
// kMaxWindowCount datagrams (WAYFOLD_BENCH_WINDOW=<bytes> overrides the byte figure), so it cannot
// overrun the queues and have drops counted as throughput: bytes_per_second and items_per_second
// count only datagrams of the full size that the reader got. If the window stays full for
// kStallWait (datagrams lost on the way) the writer writes off what is in flight and carries on;
// "lost" is written minus read at the end, after a quiet period. An iteration is one batch of
// kBatchBytes, timed from its first write to its last read.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "overlay/network/crypto.h"
#include "overlay/network/packetconn.h"
#include "overlay/network/testnet.h"
#include "overlay/types/addr.h"
#include "platform/conn.h"

namespace wayfold::bench {

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t kNodeMaxMessageSize = 131070;  // a node's link frame limit
inline constexpr size_t kBatchBytes = 8 << 20;
inline constexpr size_t kWindowBytes = 2 << 20;
inline constexpr size_t kMaxWindowCount = 256;
inline constexpr auto kStallWait = std::chrono::milliseconds(50);
inline constexpr auto kQuiet = std::chrono::milliseconds(300);
// Datagrams of this size set up a path (and a session) before the flow; never a benchmark size.
inline constexpr size_t kProbeSize = 1;
inline constexpr size_t kReadBufferSize = 131072;  // room for the largest datagram

// Bytes per second of earlier runs in this process, by benchmark family and size.
inline std::map<std::pair<std::string, size_t>, double>& figures() {
  static std::map<std::pair<std::string, size_t>, double> m;
  return m;
}

inline size_t batchCount(size_t size) { return std::max<size_t>(1, kBatchBytes / size); }
inline size_t windowBytes() {
  const char* e = std::getenv("WAYFOLD_BENCH_WINDOW");
  return e ? size_t(std::strtoull(e, nullptr, 10)) : kWindowBytes;
}
inline size_t windowCount(size_t size) {
  return std::clamp<size_t>(windowBytes() / size, 2, kMaxWindowCount);
}

// Sets bytes, items and the written/lost/lost_pct counters for `read` of `written` datagrams of
// `size` bytes in `seconds`, and keeps the rate under (family, size) for later runs. Returns the
// bytes per second, 0 when no time was measured.
inline double reportFlow(benchmark::State& state, const std::string& family, size_t size,
                         double seconds, int64_t written, int64_t read) {
  const double bytes = double(read) * double(size);
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(read);
  state.counters["written"] = double(written);
  state.counters["lost"] = double(written - read);
  state.counters["lost_pct"] = written ? 100.0 * double(written - read) / double(written) : 0;
  if (seconds <= 0) return 0;
  const double bps = bytes / seconds;
  figures()[{family, size}] = bps;
  return bps;
}

// Sets counter `name` to `bps` as a percentage of the rate of `other` at `size`, if that ran
// earlier in this process.
inline void reportShare(benchmark::State& state, const std::string& name, double bps,
                        const std::string& other, size_t size) {
  auto it = figures().find({other, size});
  if (bps > 0 && it != figures().end()) state.counters[name] = 100.0 * bps / it->second;
}

// Routing options for benchmark nodes: large link frames, slow maintenance, no timeouts.
inline std::vector<overlay::network::Option> benchOptions() {
  using namespace std::chrono_literals;
  return {overlay::network::WithPeerMaxMessageSize(kNodeMaxMessageSize),
          [](overlay::network::config& c) {
            c.routerTick = 50ms;
            c.peerTimeout = 600s;
            c.pathTimeout = 600s;
            c.pathThrottle = 50ms;
          }};
}

// A line of `n` routing cores, converged, with the first one holding a path to the last.
inline bool buildLine(overlay::network::testing::testNet& net, size_t n) {
  using namespace std::chrono_literals;
  net.addNodes(n);
  net.connectLine(0, n);
  if (!overlay::network::testing::waitFor([&] { return net.converged(net.all()); }, 60s)) {
    return false;
  }
  overlay::network::PacketConn& src = *net.at(0).pc;
  const overlay::network::publicKey dst = net.at(n - 1).pub;
  return overlay::network::testing::waitFor(
      [&] {
        for (const auto& p : src.Debug.GetPaths()) {
          if (p.Key == dst) return true;
        }
        src.SendLookup(dst);
        return false;
      },
      60s);
}

// Two connections of type PC, made by `make` from fresh keys, joined by a socket pair. a's reads
// are drained on a thread of their own (the encryption layer needs a's reading loop for b's
// acknowledgements); b's are left to the flow.
template <class PC>
class socketPairNodes {
 public:
  using factory = std::function<std::unique_ptr<PC>(const overlay::network::privateKey&)>;

  explicit socketPairNodes(const factory& make) {
    a_.init(make);
    b_.init(make);
    auto sp = platform::SocketPair();
    if (!sp.ok()) overlay::network::testing::linkFailed("socket pair", sp.err);
    std::shared_ptr<platform::Conn> sa(std::move(sp.value.first)), sb(std::move(sp.value.second));
    la_ = std::thread([this, sa] { a_.pc->HandleConn(b_.pub, sa, 0); });
    lb_ = std::thread([this, sb] { b_.pc->HandleConn(a_.pub, sb, 0); });
    aReader_ = std::thread([this] {
      std::vector<uint8_t> buf(kReadBufferSize);
      while (a_.pc->ReadFrom(buf, nullptr).ok()) {
      }
    });
  }
  ~socketPairNodes() { close(); }
  socketPairNodes(const socketPairNodes&) = delete;
  socketPairNodes& operator=(const socketPairNodes&) = delete;

  PC& a() { return *a_.pc; }
  PC& b() { return *b_.pc; }

  // Closes both connections and waits for their threads.
  void close() {
    if (closed_) return;
    closed_ = true;
    a_.pc->Close();
    b_.pc->Close();
    la_.join();
    lb_.join();
    aReader_.join();
  }

 private:
  struct node {
    overlay::network::privateKey key{};
    overlay::network::publicKey pub{};
    std::unique_ptr<PC> pc;
    void init(const factory& make) {
      key = overlay::network::newPrivateKey();
      pub = overlay::network::publicOf(key);
      pc = make(key);
    }
  };
  node a_, b_;
  std::thread la_, lb_, aReader_;
  bool closed_ = false;
};

// One-way datagrams of `size` bytes from `src` to `dst` (see the top of this file).
template <class PC>
class datagramFlow {
 public:
  datagramFlow(PC& src, PC& dst, size_t size)
      : src_(src),
        dst_(dst),
        to_(dst.LocalAddr()),
        size_(size),
        count_(batchCount(size)),
        window_(int64_t(windowCount(size))),
        payload_(size, 0xa5) {
    reader_ = std::thread([this, want = src.LocalAddr()] {
      std::vector<uint8_t> buf(std::max(size_ + 1, kReadBufferSize));
      overlay::types::Addr from;
      for (;;) {
        auto r = dst_.ReadFrom(buf, &from);
        if (!r.ok()) break;
        if (from == want && r.value == kProbeSize) {
          probes_.fetch_add(1);
        } else if (from != want || r.value != size_) {
          wrong_.fetch_add(1);
        } else {
          lastReadNs_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
          read_.fetch_add(1, std::memory_order_release);
        }
      }
    });
  }
  ~datagramFlow() { stop(); }
  datagramFlow(const datagramFlow&) = delete;
  datagramFlow& operator=(const datagramFlow&) = delete;

  // Writes probe datagrams until one arrives (the path, and any session, is then set up).
  bool probe(std::chrono::milliseconds timeout) {
    const uint8_t one[kProbeSize] = {1};
    const auto until = Clock::now() + timeout;
    while (probes_ == 0 && Clock::now() < until) {
      src_.WriteTo(one, to_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return probes_ != 0;
  }

  // The benchmark loop: one batch per iteration.
  void run(benchmark::State& state) {
    for (auto _ : state) {
      const int64_t readBefore = read_.load();
      const auto start = Clock::now();
      const bool ok = writeBatch();
      waitBatch(readBefore);
      const auto last = Clock::time_point(Clock::duration(lastReadNs_.load()));
      const double s = std::chrono::duration<double>(last - start).count();
      state.SetIterationTime(s > 0 ? s : 1e-9);
      seconds_ += std::max(s, 0.0);
      if (!ok) {
        state.SkipWithError("WriteTo failed");
        break;
      }
    }
  }

  // Waits for late arrivals of the last batch, so that they are not counted as lost.
  void drain() {
    int64_t seen = read_.load();
    auto quietSince = Clock::now();
    while (read_.load() < written_ && Clock::now() - quietSince < kQuiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (read_.load() != seen) {
        seen = read_.load();
        quietSince = Clock::now();
      }
    }
  }

  // Ends the reader (a read deadline in the past wakes it; a closed connection ends it too).
  void stop() {
    if (!reader_.joinable()) return;
    dst_.SetReadDeadline(platform::MonoNow() - std::chrono::seconds(1));
    reader_.join();
  }

  // Sets the figures and counters (see reportFlow) under `family`; returns the bytes per second.
  double report(benchmark::State& state, const std::string& family) {
    if (wrong_ != 0) state.SkipWithError("a datagram arrived with the wrong size or source");
    return reportFlow(state, family, size_, seconds_, written_, read_.load());
  }

  size_t size() const { return size_; }

 private:
  bool writeBatch() {
    for (size_t i = 0; i < count_; ++i) {
      waitWindow();
      if (!src_.WriteTo(payload_, to_).ok()) return false;
      ++written_;
    }
    return true;
  }

  // Waits while the window is full; after kStallWait writes off what is in flight.
  void waitWindow() {
    auto stallStart = Clock::time_point{};
    int spins = 0;
    while (written_ - read_.load(std::memory_order_acquire) - presumedLost_ >= window_) {
      if (stallStart == Clock::time_point{}) stallStart = Clock::now();
      if (Clock::now() - stallStart > kStallWait) {
        presumedLost_ = written_ - read_.load();
        return;
      }
      // Spin briefly, then sleep, so that a full window does not cost a core.
      if (++spins < 200) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }

  // Waits for the batch begun at `readBefore`, or for the arrivals to stop for kQuiet.
  void waitBatch(int64_t readBefore) {
    int64_t seen = read_.load();
    auto quietSince = Clock::now();
    while (read_.load() - readBefore < int64_t(count_)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const int64_t now = read_.load();
      if (now != seen) {
        seen = now;
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince > kQuiet) {
        return;
      }
    }
  }

  PC& src_;
  PC& dst_;
  const overlay::types::Addr to_;
  const size_t size_;
  const size_t count_;
  const int64_t window_;
  const std::vector<uint8_t> payload_;

  std::atomic<int64_t> read_{0};        // full-size datagrams from src
  std::atomic<int64_t> probes_{0};      // probe datagrams from src
  std::atomic<int64_t> wrong_{0};       // anything else
  std::atomic<int64_t> lastReadNs_{0};  // Clock time of the latest full-size read
  int64_t written_ = 0;
  int64_t presumedLost_ = 0;  // in-flight datagrams written off after a stall
  double seconds_ = 0;
  std::thread reader_;
};

}  // namespace wayfold::bench
