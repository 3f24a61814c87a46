// Routing layer benchmarks.
//
// BM_TreeConvergence/N: N in-process nodes joined by socket pairs in a random connected graph (a
// random spanning tree plus N/2 extra edges). Timing starts once every node is its own root and
// ends when every node agrees on the lowest key as root and holds coordinates consistent with its
// parent's. The router tick is shortened to 50 ms; counters report the time in ticks against the
// goal of (graph diameter + 3) ticks, and the control bytes each node wrote.
//
// BM_FrameCodec: one traffic frame of a 1280-byte payload with four-port paths, framed and
// encoded, then decoded as a link's read loop would.
#include <benchmark/benchmark.h>

#include <chrono>

#include "overlay/network/testnet.h"
#include "overlay/network/traffic.h"

namespace wayfold::overlay::network {
namespace {

using namespace std::chrono_literals;
constexpr auto kTick = 50ms;

void BM_TreeConvergence(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  double ticks = 0, bytesPerNode = 0, diameter = 0;
  int runs = 0;
  uint32_t seed = 1;
  for (auto _ : state) {
    auto edges = testing::randomGraph(n, n / 2, seed++);
    diameter = double(testing::graphDiameter(n, edges));
    testing::testNet net({[](config& c) {
      c.routerTick = kTick;
      c.peerTimeout = 60s;
    }});
    net.addNodes(n);
    for (size_t i = 0; i < n; ++i) {
      router& r = *net.at(i).pc->TEST_core()->router_;
      testing::waitFor([&] { return r.TEST_info(net.at(i).pub).has_value(); });
    }
    auto start = std::chrono::steady_clock::now();
    for (auto [a, b] : edges) net.connect(a, b);
    auto all = net.all();
    bool ok = testing::waitFor([&] { return net.converged(all); }, 300s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) {
      state.SkipWithError("did not converge");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += net.at(i).sent->load();
    ticks += std::chrono::duration<double>(elapsed) / kTick;
    bytesPerNode += double(bytes) / double(n);
    ++runs;
  }
  if (runs) {
    state.counters["ticks"] = ticks / runs;
    state.counters["goal_ticks"] = diameter + 3;
    state.counters["diameter"] = diameter;
    state.counters["ctrl_bytes_per_node"] = bytesPerNode / runs;
  }
}
BENCHMARK(BM_TreeConvergence)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FrameCodec(benchmark::State& state) {
  trafficPtr t = allocTraffic();
  t->path = {3, 17, 200, 4};
  t->from = {3, 9, 1, 12};
  t->source.fill(0x11);
  t->dest.fill(0x22);
  t->watermark = 5;
  std::vector<uint8_t> payload(1280, 0xab);
  t->setPayload(payload);
  std::vector<uint8_t> frame;
  trafficPtr out = allocTraffic();
  for (auto _ : state) {
    frame.clear();
    wireAppendUint(frame, t->size() + 1);
    wireEncode(frame, wireTraffic, *t);
    std::span<const uint8_t> view(frame);
    uint64_t len = 0;
    if (!wireChopUint(len, view) || view.size() != len || view[0] != wireTraffic ||
        !out->decode(view.subspan(1))) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out->payloadBytes().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
}
BENCHMARK(BM_FrameCodec);

}  // namespace
}  // namespace wayfold::overlay::network

BENCHMARK_MAIN();
