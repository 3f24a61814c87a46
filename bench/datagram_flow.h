// Datagram flows between overlay connections, shared by the throughput benchmarks.
//
// Set-ups: two nodes joined by one socket pair (socketPairNodes, for any connection type made by a
// factory), or a converged line of routing cores out of testNet with a path from the first to the
// last (buildLine).
//
// The flow (datagramFlow): one reader thread calls ReadFrom on the far end for the whole run (as
// the node core reads from one thread); one or more writers call WriteTo on the near end: the
// benchmark thread for one flow, one thread per flow for several (each datagram carries its flow
// number and a sequence number, and the reader checks that each flow arrives in order). Each
// writer keeps at most its share of windowCount(size) datagrams in flight (written but not yet
// read): kWindowBytes of them, between 2 and kMaxWindowCount datagrams (WAYFOLD_BENCH_WINDOW=<bytes>
// overrides the byte figure), so it cannot overrun the queues and have drops counted as
// throughput. If a window stays full for kStallWait (datagrams lost on the way) its writer writes
// off what is in flight and carries on.
//
// An iteration is one batch of kBatchBytes, timed from its first write to its last read, or, when
// the batch does not arrive whole, to the end of the kQuiet wait that gave up on it: stalls and
// losses are charged. bytes_per_second and items_per_second count only datagrams of the full size
// that the reader got inside timed batches; "lost" is written minus read at the end, after a last
// quiet period; cpu_us_per_dgram is the process's CPU time (every thread) during the timed
// batches per datagram read; "reordered" counts datagrams that arrived behind a later one of the
// same flow.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <cstring>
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
inline constexpr size_t kMaxFlows = 8;
// Flow number (1 byte) and sequence number (8 bytes) at the front of every flow datagram.
inline constexpr size_t kFlowTag = 9;
inline constexpr int64_t kNoWake = INT64_MAX;

// CPU time of the whole process, in seconds.
inline double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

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

// Two connections of type PC, made by `make` from fresh keys, joined by a socket pair. Unless
// `drainA` is false, a's reads are drained on a thread of their own (the encryption layer needs
// a's reading loop for b's acknowledgements); b's are left to the flow.
template <class PC>
class socketPairNodes {
 public:
  using factory = std::function<std::unique_ptr<PC>(const overlay::network::privateKey&)>;

  explicit socketPairNodes(const factory& make, bool drainA = true) {
    a_.init(make);
    b_.init(make);
    auto sp = platform::SocketPair();
    if (!sp.ok()) overlay::network::testing::linkFailed("socket pair", sp.err);
    std::shared_ptr<platform::Conn> sa(std::move(sp.value.first)), sb(std::move(sp.value.second));
    la_ = std::thread([this, sa] { a_.pc->HandleConn(b_.pub, sa, 0); });
    lb_ = std::thread([this, sb] { b_.pc->HandleConn(a_.pub, sb, 0); });
    if (drainA) aReader_ = std::thread([this] {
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
    if (aReader_.joinable()) aReader_.join();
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

// One-way datagrams of `size` bytes from `src` to `dst` in `flows` flows (see the top of this file).
template <class PC>
class datagramFlow {
 public:
  datagramFlow(PC& src, PC& dst, size_t size, size_t flows = 1)
      : src_(src),
        dst_(dst),
        to_(dst.LocalAddr()),
        size_(size),
        flows_(std::clamp<size_t>(flows, 1, kMaxFlows)),
        count_(batchCount(size) / flows_ * flows_),
        window_(std::max<int64_t>(2, int64_t(windowCount(size) / flows_))) {
    if (size_ < kFlowTag + 1) std::abort();  // room for the flow tag; probes are shorter
    for (size_t f = 0; f < flows_; ++f) flow_[f].payload.assign(size_, 0xa5);
    reader_ = std::thread([this, want = src.LocalAddr()] {
      std::vector<uint8_t> buf(std::max(size_ + 1, kReadBufferSize));
      overlay::types::Addr from;
      uint64_t lastSeq[kMaxFlows] = {};
      for (;;) {
        auto r = dst_.ReadFrom(buf, &from);
        if (!r.ok()) break;
        if (from == want && r.value == kProbeSize) {
          probes_.fetch_add(1);
          continue;
        }
        if (from != want || r.value != size_ || buf[0] >= flows_) {
          wrong_.fetch_add(1);
          continue;
        }
        uint64_t seq;
        std::memcpy(&seq, buf.data() + 1, sizeof seq);
        if (seq <= lastSeq[buf[0]]) reordered_.fetch_add(1, std::memory_order_relaxed);
        lastSeq[buf[0]] = std::max(lastSeq[buf[0]], seq);
        lastReadNs_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        flowState& fs = flow_[buf[0]];
        if (fs.read.fetch_add(1) + 1 >= fs.wakeAt.load()) {
          std::lock_guard<std::mutex> lk(fs.mu);
          fs.cv.notify_one();
        }
        read_.fetch_add(1, std::memory_order_release);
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
      const double s = batch();
      if (s < 0) {
        state.SkipWithError("WriteTo failed");
        break;
      }
      state.SetIterationTime(s);
    }
  }

  // The loop for a flow compared with `baseline`: each iteration runs a batch of the baseline and
  // then one of this flow, and times only this flow's. A drift of the host's speed during the run
  // (common on shared machines) then weighs on both alike. The baseline's figures are its own
  // (see report), as if it had run alone.
  template <class Other>
  void runBeside(benchmark::State& state, datagramFlow<Other>& baseline) {
    for (auto _ : state) {
      double s = baseline.batch();
      if (s >= 0) s = batch();
      if (s < 0) {
        state.SkipWithError("WriteTo failed");
        break;
      }
      state.SetIterationTime(s);
    }
  }

  // One batch; returns its time in seconds (counted in the figures), or -1 if a write failed.
  double batch() {
    const int64_t readBefore = read_.load();
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    const bool ok = writeBatch();
    const bool whole = waitBatch(readBefore);
    // A whole batch ends at its last read; one that stalled ends when the wait gave up on it.
    const auto end = whole ? Clock::time_point(Clock::duration(lastReadNs_.load())) : Clock::now();
    const double s = std::max(std::chrono::duration<double>(end - start).count(), 1e-6);
    cpuSeconds_ += processCpuSeconds() - cpuStart;
    timedRead_ += read_.load() - readBefore;
    seconds_ += s;
    return ok ? s : -1;
  }

  // Bytes per second over the timed batches so far.
  double rate() const { return seconds_ > 0 ? double(timedRead_) * double(size_) / seconds_ : 0; }

  // Waits for late arrivals of the last batch, so that they are not counted as lost.
  void drain() {
    int64_t seen = read_.load();
    auto quietSince = Clock::now();
    while (read_.load() < written() && Clock::now() - quietSince < kQuiet) {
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
    state.counters["reordered"] = double(reordered_.load());
    state.counters["flows"] = double(flows_);
    if (timedRead_ > 0) state.counters["cpu_us_per_dgram"] = 1e6 * cpuSeconds_ / double(timedRead_);
    // Rates count only what arrived inside the timed batches; losses are what never arrived.
    const double bps = reportFlow(state, family, size_, seconds_, written(), timedRead_);
    const int64_t lost = written() - read_.load();
    state.counters["lost"] = double(lost);
    state.counters["lost_pct"] = written() ? 100.0 * double(lost) / double(written()) : 0;
    return bps;
  }

  size_t size() const { return size_; }

 private:
  struct flowState {
    std::vector<uint8_t> payload;
    std::atomic<int64_t> read{0};
    // The read count at which the reader wakes a writer asleep on a full window (kNoWake: none).
    std::atomic<int64_t> wakeAt{kNoWake};
    std::mutex mu;
    std::condition_variable cv;
    int64_t written = 0;
    int64_t presumedLost = 0;  // in-flight datagrams written off after a stall
    uint64_t seq = 0;
    bool failed = false;
  };

  int64_t written() const {
    int64_t n = 0;
    for (size_t f = 0; f < flows_; ++f) n += flow_[f].written;
    return n;
  }

  bool writeBatch() {
    const size_t per = count_ / flows_;
    if (flows_ == 1) return writeFlow(flow_[0], 0, per);
    std::vector<std::thread> ws;
    for (size_t f = 0; f < flows_; ++f) {
      ws.emplace_back([this, f, per] { flow_[f].failed = !writeFlow(flow_[f], f, per); });
    }
    for (auto& w : ws) w.join();
    for (size_t f = 0; f < flows_; ++f) {
      if (flow_[f].failed) return false;
    }
    return true;
  }

  bool writeFlow(flowState& fs, size_t f, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      waitWindow(fs);
      fs.payload[0] = uint8_t(f);
      ++fs.seq;
      std::memcpy(fs.payload.data() + 1, &fs.seq, sizeof fs.seq);
      if (!src_.WriteTo(fs.payload, to_).ok()) return false;
      ++fs.written;
    }
    return true;
  }

  // Waits while the flow's window is full. A full window sleeps until half of it has been read, so
  // that the writer neither spins on cores the flow needs nor wakes once a datagram; when no
  // datagram arrives for kStallWait, it writes off what is in flight.
  void waitWindow(flowState& fs) {
    if (fs.written - fs.read.load(std::memory_order_acquire) - fs.presumedLost < window_) return;
    const int64_t target = fs.written - fs.presumedLost - window_ / 2;
    std::unique_lock<std::mutex> lk(fs.mu);
    fs.wakeAt.store(target);
    int64_t seen = fs.read.load();
    auto lastProgress = Clock::now();
    while (seen < target) {
      fs.cv.wait_until(lk, lastProgress + kStallWait);
      const int64_t now = fs.read.load();
      if (now != seen) {
        seen = now;
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress >= kStallWait) {
        fs.presumedLost = fs.written - now;
        break;
      }
    }
    fs.wakeAt.store(kNoWake);
  }

  // Waits for the batch begun at `readBefore`, or for the arrivals to stop for kQuiet; true when
  // the whole batch arrived.
  bool waitBatch(int64_t readBefore) {
    int64_t seen = read_.load();
    auto quietSince = Clock::now();
    while (read_.load() - readBefore < int64_t(count_)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const int64_t now = read_.load();
      if (now != seen) {
        seen = now;
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince > kQuiet) {
        return false;
      }
    }
    return true;
  }

  PC& src_;
  PC& dst_;
  const overlay::types::Addr to_;
  const size_t size_;
  const size_t flows_;
  const size_t count_;
  const int64_t window_;
  flowState flow_[kMaxFlows];

  std::atomic<int64_t> read_{0};        // full-size datagrams from src, every flow
  std::atomic<int64_t> probes_{0};      // probe datagrams from src
  std::atomic<int64_t> wrong_{0};       // anything else
  std::atomic<int64_t> reordered_{0};   // behind a later datagram of the same flow
  std::atomic<int64_t> lastReadNs_{0};  // Clock time of the latest full-size read
  int64_t timedRead_ = 0;               // read inside timed batches
  double seconds_ = 0;
  double cpuSeconds_ = 0;
  std::thread reader_;
};

// Round trips of `size`-byte datagrams: the benchmark thread writes one to `dst` and waits for
// its echo, which a thread on `dst` sends straight back. One round trip per iteration.
template <class PC>
class echoFlow {
 public:
  echoFlow(PC& src, PC& dst, size_t size) : src_(src), dst_(dst), size_(size), msg_(size, 0x3c) {
    echo_ = std::thread([this] {
      std::vector<uint8_t> buf(kReadBufferSize);
      overlay::types::Addr from;
      for (;;) {
        auto r = dst_.ReadFrom(buf, &from);
        if (!r.ok()) break;
        dst_.WriteTo(std::span<const uint8_t>(buf.data(), r.value), from);
      }
    });
  }
  ~echoFlow() { stop(); }

  // Sends until an echo comes back (paths and sessions are then set up both ways), then forgets
  // stray echoes.
  bool probe(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    std::vector<uint8_t> buf(kReadBufferSize);
    const uint8_t one[kProbeSize] = {1};
    bool got = false;
    while (!got && Clock::now() < until) {
      src_.WriteTo(one, dst_.LocalAddr());
      src_.SetReadDeadline(platform::MonoNow() + std::chrono::milliseconds(50));
      got = src_.ReadFrom(buf, nullptr).ok();
    }
    src_.SetReadDeadline(platform::MonoNow() + std::chrono::milliseconds(100));
    while (src_.ReadFrom(buf, nullptr).ok()) {
    }
    return got;
  }

  void run(benchmark::State& state) {
    std::vector<uint8_t> buf(kReadBufferSize);
    const overlay::types::Addr to = dst_.LocalAddr();
    int64_t n = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
      // A lost datagram ends the run through the read deadline instead of hanging it.
      if ((n++ & 1023) == 0) src_.SetReadDeadline(platform::MonoNow() + std::chrono::seconds(5));
      src_.WriteTo(msg_, to);
      auto r = src_.ReadFrom(buf, nullptr);
      if (!r.ok() || r.value != size_) {
        state.SkipWithError("an echo was lost or had the wrong size");
        break;
      }
    }
    const double cpu = processCpuSeconds() - cpuStart;
    state.SetItemsProcessed(state.iterations());
    if (state.iterations() > 0) {
      state.counters["cpu_us_per_round_trip"] = 1e6 * cpu / double(state.iterations());
    }
  }

  void stop() {
    if (!echo_.joinable()) return;
    dst_.SetReadDeadline(platform::MonoNow() - std::chrono::seconds(1));
    echo_.join();
  }

 private:
  PC& src_;
  PC& dst_;
  const size_t size_;
  const std::vector<uint8_t> msg_;
  std::thread echo_;
};

}  // namespace wayfold::bench
