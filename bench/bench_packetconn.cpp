// Datagram throughput of the routing layer.
//
// BM_SocketPairBaseline/N: the bytes of N-byte datagrams framed as on a link (varint length, type
// byte, payload) written by one thread to a bare socket pair and read back by another thread
// through a 64 KiB read buffer. Frames are packed into writes as the link writer packs them: they
// gather in a buffer that is written once it holds at least kWriteBuffer (4 KiB) bytes, and a
// payload at least that large goes out in a write of its own after the buffered bytes and its
// head. The ceiling the routing layer is measured against.
//
// BM_DatagramThroughput/N: two routing cores joined by a socket pair; one thread calls WriteTo on
// the first, another calls ReadFrom on the second. BM_ThreeHopThroughput/N: the same over a line
// of four cores, first to last.
//
// The flow, its window and its counters are those of bench/datagram_flow.h: bytes_per_second
// and items_per_second count only datagrams the reader got, "lost" is written minus read after
// a quiet period, and an iteration is one batch of kBatchBytes, timed from its first write to its
// last read.
//
// Each benchmark also reports its figure as a percentage of the baseline of the same size
// (pct_of_baseline) and the three-hop run as a percentage of the two-node run (pct_of_two_node),
// when those ran earlier in the same process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/datagram_flow.h"
#include "overlay/network/testnet.h"
#include "overlay/network/traffic.h"
#include "platform/conn.h"

namespace wayfold::overlay::network {
namespace {

using Clock = std::chrono::steady_clock;
using bench::batchCount;
// The link writer's coalescing buffer.
constexpr size_t kWriteBuffer = 4096;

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
  auto sp = platform::SocketPair();
  if (!sp.ok()) {
    state.SkipWithError(sp.err.text().c_str());
    return;
  }
  auto& [w, r] = sp.value;
  std::vector<uint8_t> payload(size, 0x5a);
  uint64_t written = 0, read = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread writer([&, wc = w.get()] {
      std::vector<uint8_t> buf;
      buf.reserve(2 * kWriteBuffer + 16);
      auto flush = [&] {
        if (buf.empty()) return true;
        bool ok = wc->Write(buf).ok();
        buf.clear();
        return ok;
      };
      for (size_t i = 0; i < count; ++i) {
        wireAppendUint(buf, uint64_t(size) + 1);
        buf.push_back(wireTraffic);
        if (size >= kWriteBuffer) {
          if (!flush() || !wc->Write(payload).ok()) return;
          continue;
        }
        buf.insert(buf.end(), payload.begin(), payload.end());
        if (buf.size() >= kWriteBuffer && !flush()) return;
      }
      flush();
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
  bench::reportFlow(state, "baseline", size, seconds, int64_t(written), int64_t(read));
}

// ---- Routing cores ----

// A line of `nodes` cores, first to last.
void runFlow(benchmark::State& state, size_t nodes, const std::string& family) {
  const size_t size = size_t(state.range(0));
  testing::testNet net(bench::benchOptions());
  if (!bench::buildLine(net, nodes)) {
    state.SkipWithError("no path between the ends of the line");
    return;
  }
  bench::datagramFlow<PacketConn> flow(*net.at(0).pc, *net.at(nodes - 1).pc, size);
  flow.run(state);
  flow.drain();
  flow.stop();
  const double bps = flow.report(state, family);
  bench::reportShare(state, "pct_of_baseline", bps, "baseline", size);
  if (family == "three_hop") bench::reportShare(state, "pct_of_two_node", bps, "two_node", size);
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
