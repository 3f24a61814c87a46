// Datagram throughput of the routing layer.
//
// BM_SocketPairBaseline/N: the bytes of N-byte datagrams framed as on a link (varint length, type
// byte, payload) written by one thread to a bare socket pair, one Write per frame, and read back
// by another thread through a 64 KiB read buffer. The ceiling the routing layer is measured
// against.
//
// BM_DatagramThroughput/N: two routing cores joined by a socket pair; one thread calls WriteTo on
// the first, another calls ReadFrom on the second. BM_ThreeHopThroughput/N: the same over a line
// of four cores, first to last.
//
// The writer keeps at most kWindowBytes of datagrams in flight (written but not yet read, and at
// most kMaxWindowCount of them; WAYFOLD_BENCH_WINDOW=<bytes> overrides the byte figure), so it
// cannot overrun the queues and have drops counted as throughput: bytes_per_second and
// items_per_second count only datagrams the reader got. If the window stays full for kStallWait
// (datagrams lost on the way) the writer counts what is in flight as gone and carries on; the
// "lost" counter is written minus read at the end, after a quiet period. An iteration is one
// batch of kBatchBytes, timed from the first write to the last read.
//
// Each benchmark also reports its figure as a percentage of the baseline of the same size
// (pct_of_baseline) and the three-hop run as a percentage of the two-node run (pct_of_two_node),
// when those ran earlier in the same process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "overlay/network/testnet.h"
#include "overlay/network/traffic.h"
#include "platform/conn.h"

namespace wayfold::overlay::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kNodeMaxMessageSize = 131070;  // a node's link frame limit
constexpr size_t kBatchBytes = 8 << 20;
constexpr size_t kWindowBytes = 2 << 20;
constexpr size_t kMaxWindowCount = 256;
constexpr auto kStallWait = 50ms;
constexpr auto kQuiet = 300ms;

// Bytes per second of earlier runs in this process, by benchmark family and size.
std::map<std::pair<std::string, size_t>, double>& figures() {
  static std::map<std::pair<std::string, size_t>, double> m;
  return m;
}

void report(benchmark::State& state, const std::string& family, size_t size, double seconds,
            uint64_t written, uint64_t read) {
  const double bytes = double(read) * double(size);
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(read));
  state.counters["written"] = double(written);
  state.counters["lost"] = double(written - read);
  state.counters["lost_pct"] = written ? 100.0 * double(written - read) / double(written) : 0;
  if (seconds <= 0) return;
  const double bps = bytes / seconds;
  figures()[{family, size}] = bps;
  auto base = figures().find({"baseline", size});
  if (family != "baseline" && base != figures().end()) {
    state.counters["pct_of_baseline"] = 100.0 * bps / base->second;
  }
  auto two = figures().find({"two_node", size});
  if (family == "three_hop" && two != figures().end()) {
    state.counters["pct_of_two_node"] = 100.0 * bps / two->second;
  }
}

size_t batchCount(size_t size) { return std::max<size_t>(1, kBatchBytes / size); }
size_t windowBytes() {
  const char* e = std::getenv("WAYFOLD_BENCH_WINDOW");
  return e ? size_t(std::strtoull(e, nullptr, 10)) : kWindowBytes;
}
size_t windowCount(size_t size) {
  return std::clamp<size_t>(windowBytes() / size, 2, kMaxWindowCount);
}

// ---- Bare socket pair ----

// Reads frames (varint length, type, body) through a buffer; bodies longer than the buffered
// rest are read straight into the destination.
class frameReader {
 public:
  explicit frameReader(platform::Conn& c) : c_(c), buf_(64 << 10) {}

  bool readFrame(std::vector<uint8_t>& out) {
    uint64_t len = 0;
    unsigned shift = 0;
    for (;;) {
      uint8_t b;
      if (!byte(b)) return false;
      len |= uint64_t(b & 0x7f) << shift;
      if (b < 0x80) break;
      shift += 7;
      if (shift > 63) return false;
    }
    out.resize(len);
    size_t done = 0;
    while (done < len) {
      if (pos_ == end_) {
        if (len - done >= buf_.size()) {
          auto r = c_.Read(std::span<uint8_t>(out).subspan(done));
          if (!r.ok()) return false;
          done += r.value;
          continue;
        }
        if (!fill()) return false;
      }
      size_t n = std::min(end_ - pos_, len - done);
      std::memcpy(out.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return true;
  }

 private:
  bool fill() {
    auto r = c_.Read(buf_);
    if (!r.ok()) return false;
    pos_ = 0;
    end_ = r.value;
    return true;
  }
  bool byte(uint8_t& b) {
    if (pos_ == end_ && !fill()) return false;
    b = buf_[pos_++];
    return true;
  }

  platform::Conn& c_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

void BM_SocketPairBaseline(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const size_t count = batchCount(size);
  auto [w, r] = platform::SocketPair();
  std::vector<uint8_t> payload(size, 0x5a);
  uint64_t written = 0, read = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread writer([&, wc = w.get()] {
      std::vector<uint8_t> frame;
      for (size_t i = 0; i < count; ++i) {
        frame.clear();
        wireAppendUint(frame, uint64_t(size) + 1);
        frame.push_back(wireTraffic);
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (!wc->Write(frame).ok()) return;
      }
    });
    size_t got = 0;
    {
      frameReader fr(*r);
      std::vector<uint8_t> in;
      while (got < count && fr.readFrame(in)) {
        if (in.size() != size + 1) break;
        ++got;
      }
    }
    writer.join();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    seconds += s;
    written += count;
    read += got;
    if (got != count) {
      state.SkipWithError("short read on the socket pair");
      break;
    }
  }
  report(state, "baseline", size, seconds, written, read);
}

// ---- Routing cores ----

std::vector<Option> benchOptions() {
  return {WithPeerMaxMessageSize(kNodeMaxMessageSize), [](config& c) {
            c.routerTick = 50ms;
            c.peerTimeout = 600s;
            c.pathTimeout = 600s;
            c.pathThrottle = 50ms;
          }};
}

// A line of `n` cores, converged, with the first one holding a path to the last.
bool buildLine(testing::testNet& net, size_t n) {
  net.addNodes(n);
  for (size_t i = 0; i + 1 < n; ++i) net.connect(i, i + 1);
  if (!testing::waitFor([&] { return net.converged(net.all()); }, 60s)) return false;
  PacketConn& src = *net.at(0).pc;
  const publicKey dst = net.at(n - 1).pub;
  return testing::waitFor(
      [&] {
        for (const auto& p : src.Debug.GetPaths()) {
          if (p.Key == dst) return true;
        }
        src.SendLookup(dst);
        return false;
      },
      60s);
}

void runFlow(benchmark::State& state, size_t nodes, const std::string& family) {
  const size_t size = size_t(state.range(0));
  const size_t count = batchCount(size);
  const uint64_t window = windowCount(size);
  testing::testNet net(benchOptions());
  if (!buildLine(net, nodes)) {
    state.SkipWithError("no path between the ends of the line");
    return;
  }
  PacketConn& src = *net.at(0).pc;
  PacketConn& dst = *net.at(nodes - 1).pc;
  const types::Addr to(net.at(nodes - 1).pub);
  const types::Addr want(net.at(0).pub);
  std::vector<uint8_t> payload(size, 0xa5);

  std::atomic<uint64_t> totalRead{0};
  uint64_t totalWritten = 0;
  uint64_t presumedLost = 0;  // in-flight datagrams written off after a stall
  uint64_t wrongSize = 0;
  double seconds = 0;

  for (auto _ : state) {
    const uint64_t readBefore = totalRead.load();
    dst.SetReadDeadline(platform::MonoTime{});
    std::atomic<bool> readerDone{false};
    Clock::time_point lastRead = Clock::now();
    std::atomic<int64_t> lastReadNs{0};
    const auto start = Clock::now();
    std::thread reader([&] {
      std::vector<uint8_t> buf(size + 1);
      types::Addr from;
      for (;;) {
        auto r = dst.ReadFrom(buf, &from);
        if (!r.ok()) break;
        if (r.value != size || from != want) ++wrongSize;
        totalRead.fetch_add(1, std::memory_order_release);
        lastReadNs.store((Clock::now() - start).count(), std::memory_order_relaxed);
        if (totalRead.load(std::memory_order_relaxed) - readBefore >= count) break;
      }
      readerDone = true;
    });
    std::thread writer([&] {
      for (size_t i = 0; i < count; ++i) {
        auto stallStart = Clock::time_point{};
        int spins = 0;
        while (totalWritten - totalRead.load(std::memory_order_acquire) - presumedLost >= window) {
          if (stallStart == Clock::time_point{}) stallStart = Clock::now();
          if (Clock::now() - stallStart > kStallWait) {
            presumedLost = totalWritten - totalRead.load();
            break;
          }
          // Spin briefly, then sleep, so that a full window does not cost a core.
          if (++spins < 200) {
            std::this_thread::yield();
          } else {
            std::this_thread::sleep_for(20us);
          }
        }
        if (!src.WriteTo(payload, to).ok()) return;
        ++totalWritten;
      }
    });
    writer.join();
    // Wait for the batch, or for the arrivals to stop.
    uint64_t seen = totalRead.load();
    auto quietSince = Clock::now();
    while (!readerDone.load()) {
      std::this_thread::sleep_for(1ms);
      uint64_t now = totalRead.load();
      if (now != seen) {
        seen = now;
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince > kQuiet) {
        dst.SetReadDeadline(platform::MonoNow() - 1s);  // wakes the reader with ErrTimeout
      }
    }
    reader.join();
    lastRead = start + Clock::duration(lastReadNs.load());
    const double s = std::chrono::duration<double>(lastRead - start).count();
    state.SetIterationTime(s > 0 ? s : 1e-9);
    seconds += s;
  }
  // Late arrivals of the last batch are read, not counted as lost.
  dst.SetReadDeadline(platform::MonoTime{});
  {
    std::vector<uint8_t> buf(size + 1);
    for (;;) {
      dst.SetReadDeadline(platform::MonoNow() + kQuiet);
      if (!dst.ReadFrom(buf, nullptr).ok()) break;
      totalRead.fetch_add(1);
    }
  }
  if (wrongSize) state.SkipWithError("a datagram arrived with the wrong size or source");
  report(state, family, size, seconds, totalWritten, totalRead.load());
  state.counters["bytes_pool_idle"] = double(TEST_bytePoolIdle());
}

void BM_DatagramThroughput(benchmark::State& state) { runFlow(state, 2, "two_node"); }
void BM_ThreeHopThroughput(benchmark::State& state) { runFlow(state, 4, "three_hop"); }

// Registration order matters for the percentages: baseline first, then two nodes, then the line.
BENCHMARK(BM_SocketPairBaseline)
    ->Arg(1280)
    ->Arg(65535)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramThroughput)
    ->Arg(1280)
    ->Arg(65535)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeHopThroughput)
    ->Arg(65535)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wayfold::overlay::network

BENCHMARK_MAIN();
