// Encryption layer costs.
//   BM_SealOpen/N             our boxSeal + boxOpen of N bytes (counter nonce, caller buffers); the
//                             open is checked
//   BM_SecretboxBaseline/N    bare libsodium crypto_secretbox_easy + open_easy of N bytes
//   BM_DatagramThroughput/N   one-way datagrams of N bytes between two routing connections
//                             (overlay/network PacketConn) joined by a socket pair
//   BM_EncryptedThroughput/N  the same between two encrypted connections (routing core +
//                             sessions), in alternation batch by batch with the routing flow;
//                             pct_of_routing is its rate against that flow's in the same run
//   BM_DatagramFourFlows/N, BM_EncryptedFourFlows/N
//                             four writer threads on the first node, each its own flow to the
//                             second, read by the second node's one reading thread
//   BM_DatagramRoundTrip/N, BM_EncryptedRoundTrip/N
//                             one N-byte datagram to the second node and its echo back;
//                             x_of_routing is the encrypted round trip's time over the routing one's
//
// The throughput runs use the flow of bench/datagram_flow.h over two nodes joined by a socket
// pair: bytes_per_second and items_per_second (datagrams per second) count only datagrams of the
// full size that the reader got inside timed batches, a batch that stalls is charged up to the
// end of the wait that gave up on it, "lost" is written minus read after a quiet period and
// cpu_us_per_dgram is the process's CPU time per datagram. One-byte probes set up the path (and,
// encrypted, the session) first.
//
// Goals, as ratios of one run (medians of --benchmark_repetitions=5): encrypted >= 60% of routing
// at 1280 bytes (one and four flows) and >= 70% at 65535; encrypted round trip <= 1.5x routing's.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/datagram_flow.h"
#include "overlay/encrypted/crypto.h"
#include "overlay/encrypted/packetconn.h"
#include "overlay/network/packetconn.h"

using namespace wayfold;
using namespace wayfold::overlay::encrypted;

static void BM_SealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  boxPub pub;
  boxPriv priv;
  newBoxKeys(pub, priv);
  const boxShared k = getShared(pub, priv);
  std::vector<uint8_t> msg(n, 7), sealed(n + boxOverhead), opened(n);
  uint64_t nonce = 0;
  for (auto _ : state) {
    boxSeal(sealed, msg, ++nonce, k);
    if (!boxOpen(opened, sealed, nonce, k)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  if (opened != msg) state.SkipWithError("opened bytes differ from the sealed ones");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SealOpen)->Arg(1280)->Arg(65535);

static void BM_SecretboxBaseline(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint8_t key[crypto_secretbox_KEYBYTES];
  uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
  randombytes_buf(key, sizeof key);
  std::vector<uint8_t> msg(n, 7), sealed(n + crypto_secretbox_MACBYTES), opened(n);
  for (auto _ : state) {
    crypto_secretbox_easy(sealed.data(), msg.data(), n, nonce, key);
    int rc = crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce, key);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SecretboxBaseline)->Arg(1280)->Arg(65535);

namespace {

std::unique_ptr<overlay::network::PacketConn> newConn(const overlay::network::privateKey& priv,
                                                      overlay::network::PacketConn*) {
  return overlay::network::NewPacketConn(priv, bench::benchOptions()).value;
}
std::unique_ptr<overlay::encrypted::PacketConn> newConn(const edPriv& priv,
                                                        overlay::encrypted::PacketConn*) {
  return overlay::encrypted::NewPacketConn(priv, bench::benchOptions()).value;
}

// Two nodes of connection type PC joined by a socket pair; datagrams from a to b in `flows` flows.
// An encrypted flow runs in alternation, batch by batch, with the same flow between two routing
// connections, and reports its share of that flow's rate (pct_of_routing): a drift of the host's
// speed then weighs on both alike.
template <class PC>
void runFlow(benchmark::State& state, const std::string& family, size_t flows) {
  using namespace std::chrono_literals;
  using routingPC = overlay::network::PacketConn;
  constexpr bool encrypted = std::is_same_v<PC, overlay::encrypted::PacketConn>;
  const size_t size = size_t(state.range(0));
  bench::socketPairNodes<PC> nodes(
      [](const overlay::network::privateKey& k) { return newConn(k, static_cast<PC*>(nullptr)); });
  bench::datagramFlow<PC> flow(nodes.a(), nodes.b(), size, flows);
  std::optional<bench::socketPairNodes<routingPC>> routingNodes;
  std::optional<bench::datagramFlow<routingPC>> routing;
  if constexpr (encrypted) {
    routingNodes.emplace([](const overlay::network::privateKey& k) {
      return newConn(k, static_cast<routingPC*>(nullptr));
    });
    routing.emplace(routingNodes->a(), routingNodes->b(), size, flows);
    if (!routing->probe(20s)) {
      state.SkipWithError("no path between the two routing nodes");
      return;
    }
  }
  if (!flow.probe(20s)) {
    state.SkipWithError("no path between the two nodes");
    return;
  }
  if (routing) {
    flow.runBeside(state, *routing);
    routing->drain();
  } else {
    flow.run(state);
  }
  flow.drain();
  nodes.close();
  flow.stop();
  const double bps = flow.report(state, family);
  if constexpr (encrypted) {
    // Shares of the traffic sealed and opened in batches on several cores.
    const double sent = double(nodes.a().counters().trafficSent);
    const double got = double(nodes.b().counters().trafficDelivered);
    if (sent > 0) state.counters["sealed_together_pct"] = 100.0 * double(nodes.a().counters().sealedTogether) / sent;
    if (got > 0) state.counters["opened_together_pct"] = 100.0 * double(nodes.b().counters().openedTogether) / got;
    if (routing->rate() > 0) {
      state.counters["pct_of_routing"] = 100.0 * bps / routing->rate();
      state.counters["routing_per_second"] = routing->rate() / double(size);
    }
    routingNodes->close();
    routing->stop();
  }
}

// Round-trip times of earlier runs in this process, by family and size.
std::map<std::pair<std::string, size_t>, double>& roundTrips() {
  static std::map<std::pair<std::string, size_t>, double> m;
  return m;
}

template <class PC>
void runEcho(benchmark::State& state, const std::string& family) {
  using namespace std::chrono_literals;
  bench::socketPairNodes<PC> nodes(
      [](const overlay::network::privateKey& k) { return newConn(k, static_cast<PC*>(nullptr)); },
      /*drainA=*/false);
  const size_t size = size_t(state.range(0));
  bench::echoFlow<PC> echo(nodes.a(), nodes.b(), size);
  if (!echo.probe(20s)) {
    state.SkipWithError("no echo between the two nodes");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  echo.run(state);
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     double(std::max<int64_t>(1, int64_t(state.iterations())));
  echo.stop();
  nodes.close();
  roundTrips()[{family, size}] = per;
  state.counters["us_per_round_trip"] = per * 1e6;
  if (family == "encrypted") {
    auto it = roundTrips().find({"routing", size});
    if (it != roundTrips().end()) state.counters["x_of_routing"] = per / it->second;
  }
}

}  // namespace

static void BM_DatagramThroughput(benchmark::State& state) {
  runFlow<overlay::network::PacketConn>(state, "routing", 1);
}
static void BM_EncryptedThroughput(benchmark::State& state) {
  runFlow<overlay::encrypted::PacketConn>(state, "encrypted", 1);
}
static void BM_DatagramFourFlows(benchmark::State& state) {
  runFlow<overlay::network::PacketConn>(state, "routing4", 4);
}
static void BM_EncryptedFourFlows(benchmark::State& state) {
  runFlow<overlay::encrypted::PacketConn>(state, "encrypted4", 4);
}
static void BM_DatagramRoundTrip(benchmark::State& state) {
  runEcho<overlay::network::PacketConn>(state, "routing");
}
static void BM_EncryptedRoundTrip(benchmark::State& state) {
  runEcho<overlay::encrypted::PacketConn>(state, "encrypted");
}
BENCHMARK(BM_DatagramThroughput)
    ->Arg(1280)
    ->Arg(65535)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedThroughput)
    ->Arg(1280)
    ->Arg(65535)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramFourFlows)
    ->Arg(1280)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedFourFlows)
    ->Arg(1280)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramRoundTrip)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptedRoundTrip)->Arg(64)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
