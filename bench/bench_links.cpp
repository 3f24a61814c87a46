// Link benchmarks: how long a link takes to come up over each transport, and how fast the routing
// layer moves 65535-byte datagrams between two nodes over a real TCP, TLS or QUIC link on loopback
// compared with the same flow over a socket pair, in the same run.
//
// BM_LinkSetup/<scheme>: from add() of the peer on one node to the routing layer's HandleConn
// running on it (dial, transport handshake, link handshake, key checks). Each iteration removes the
// link afterwards and waits until both sides have let go of it. Reported: the mean per iteration
// (manual time) and the median as "median_ms".
//
// BM_SocketPairBaseline and BM_LinkThroughput/<scheme>: the datagram flow of datagram_flow.h; the
// link runs' "share_pct" counter is their rate as a percentage of the socket pair's. Each runs 60
// batches (480 MiB), so that a share does not hang on a few milliseconds of a busy host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/datagram_flow.h"
#include "src/core/link_testing.h"

namespace wayfold {
namespace {

using namespace std::chrono_literals;
using core::testing::linkNode;
using core::testing::waitUntil;

constexpr size_t kDatagram = 65535;
const char* const kSchemes[] = {"tcp", "tls", "quic", "unix"};

core::linksConfig benchLinks() {
  core::linksConfig c;
  c.backoffUnit = 1h;  // a removed link is never redialled during a run
  return c;
}

std::string listenURI(const std::string& scheme) {
  if (scheme == "unix")
    return "unix:///tmp/wayfold-bench-links-" + std::to_string(::getpid()) + ".sock";
  return scheme + "://127.0.0.1:0";
}

void BM_LinkSetup(benchmark::State& state) {
  const std::string scheme = kSchemes[state.range(0)];
  state.SetLabel(scheme);
  linkNode a(benchLinks()), b(benchLinks());
  auto l = a.l->listen(listenURI(scheme), "");
  if (!l.ok()) {
    state.SkipWithError(l.err.text().c_str());
    return;
  }
  const std::string peer = (scheme == "unix" ? "unix://" : scheme + "://") + l.value->Addr();
  std::vector<double> ms;
  for (auto _ : state) {
    const uint64_t before = b.handled.load();
    const auto start = std::chrono::steady_clock::now();
    if (b.l->add(peer, "", core::linkTypePersistent)) {
      state.SkipWithError("add failed");
      break;
    }
    while (b.handled.load() == before) std::this_thread::yield();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1e3);
    b.l->remove(peer, "");
    if (!waitUntil([&] { return b.l->peerView().empty() && a.l->peerView().empty(); }, 20s)) {
      state.SkipWithError("link did not go away");
      break;
    }
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
}

void BM_SocketPairBaseline(benchmark::State& state) {
  bench::socketPairNodes<overlay::network::PacketConn> nodes(
      [](const overlay::network::privateKey& k) {
        return overlay::network::NewPacketConn(k, bench::benchOptions()).value;
      });
  bench::datagramFlow<overlay::network::PacketConn> flow(nodes.a(), nodes.b(), kDatagram);
  if (!flow.probe(30s)) {
    state.SkipWithError("no path");
    return;
  }
  flow.run(state);
  flow.drain();
  flow.report(state, "socketpair");
}

void BM_LinkThroughput(benchmark::State& state) {
  const std::string scheme = kSchemes[state.range(0)];
  state.SetLabel(scheme);
  linkNode a(benchLinks(), bench::benchOptions()), b(benchLinks(), bench::benchOptions());
  auto l = b.l->listen(listenURI(scheme), "");
  if (!l.ok()) {
    state.SkipWithError(l.err.text().c_str());
    return;
  }
  if (a.l->add(scheme + "://" + l.value->Addr(), "", core::linkTypePersistent) ||
      !waitUntil([&] { return a.hasPeer(b.pub) && b.hasPeer(a.pub); }, 30s)) {
    state.SkipWithError("no link");
    return;
  }
  bench::datagramFlow<overlay::network::PacketConn> flow(*a.pc, *b.pc, kDatagram);
  if (!flow.probe(30s)) {
    state.SkipWithError("no path");
    return;
  }
  flow.run(state);
  flow.drain();
  const double bps = flow.report(state, "link-" + scheme);
  bench::reportShare(state, "share_pct", bps, "socketpair", kDatagram);
  flow.stop();
}

BENCHMARK(BM_LinkSetup)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
// Baseline first: the link runs report their share of it.
BENCHMARK(BM_SocketPairBaseline)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkThroughput)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wayfold

BENCHMARK_MAIN();
