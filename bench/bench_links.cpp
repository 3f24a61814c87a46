// Link benchmarks: how long a link takes to come up over each transport, and how fast the routing
// layer moves 65535-byte datagrams between two nodes over a real TCP, TLS or QUIC link on loopback
// compared with the same flow over a socket pair, in the same run.
//
// BM_LinkSetup/<scheme>: from add() of the peer on one node to the routing layer's HandleConn
// running on it (dial, transport handshake, link handshake, key checks). Each iteration removes the
// link afterwards and waits until both sides have let go of it. Reported: the mean per iteration
// (manual time) and the median as "median_ms".
//
// BM_LinkThroughput/<scheme>: the datagram flow of datagram_flow.h over the link, in alternation
// with the same flow between two other nodes joined by a socket pair, batch by batch in one run, so
// that a drift of the host's speed weighs on both alike. "share_pct" is the link's rate as a
// percentage of the socket pair's ("socketpair_MBps"). 60 batches (480 MiB) each.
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
  bench::socketPairNodes<overlay::network::PacketConn> pair(
      [](const overlay::network::privateKey& k) {
        return overlay::network::NewPacketConn(k, bench::benchOptions()).value;
      });
  bench::datagramFlow<overlay::network::PacketConn> baseline(pair.a(), pair.b(), kDatagram);
  bench::datagramFlow<overlay::network::PacketConn> flow(*a.pc, *b.pc, kDatagram);
  if (!baseline.probe(30s) || !flow.probe(30s)) {
    state.SkipWithError("no path");
    return;
  }
  flow.runBeside(state, baseline);
  baseline.drain();
  flow.drain();
  const double bps = flow.report(state, "link-" + scheme);
  if (baseline.rate() > 0) {
    state.counters["share_pct"] = 100.0 * bps / baseline.rate();
    state.counters["socketpair_MBps"] = baseline.rate() / 1e6;
  }
  flow.stop();
  baseline.stop();
}

BENCHMARK(BM_LinkSetup)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkThroughput)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wayfold

BENCHMARK_MAIN();
