// Encryption layer costs.
//   BM_SealOpen/N             our boxSeal + boxOpen of N bytes (counter nonce, caller buffers)
//   BM_SecretboxBaseline/N    bare libsodium crypto_secretbox_easy + open_easy of N bytes
//   BM_DatagramThroughput/N   one-way datagrams of N bytes between two routing connections
//                             (overlay/network PacketConn) joined by a socket pair
//   BM_EncryptedThroughput/N  the same between two encrypted connections (routing core +
//                             sessions); pct_of_routing is its figure against the routing run
//                             of the same size earlier in this process
//
// Both throughput runs use the flow of bench/datagram_flow.h over two nodes joined by a socket
// pair: bytes_per_second counts only datagrams of the full size that the reader got, "lost" is
// written minus read after a quiet period, and an iteration is one batch of kBatchBytes, timed
// from its first write to its last read. One-byte probes set up the path (and, encrypted, the
// session) first.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <string>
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
    bool ok = boxOpen(opened, sealed, nonce, k);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(opened.data());
  }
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

// Two nodes of connection type PC joined by a socket pair; datagrams from a to b.
template <class PC>
void runFlow(benchmark::State& state, const std::string& family) {
  using namespace std::chrono_literals;
  bench::socketPairNodes<PC> nodes(
      [](const overlay::network::privateKey& k) { return newConn(k, static_cast<PC*>(nullptr)); });
  bench::datagramFlow<PC> flow(nodes.a(), nodes.b(), size_t(state.range(0)));
  if (!flow.probe(20s)) {
    state.SkipWithError("no path between the two nodes");
    return;
  }
  flow.run(state);
  flow.drain();
  nodes.close();
  flow.stop();
  const double bps = flow.report(state, family);
  if (family == "encrypted") {
    bench::reportShare(state, "pct_of_routing", bps, "routing", flow.size());
  }
}

}  // namespace

static void BM_DatagramThroughput(benchmark::State& state) {
  runFlow<overlay::network::PacketConn>(state, "routing");
}
static void BM_EncryptedThroughput(benchmark::State& state) {
  runFlow<overlay::encrypted::PacketConn>(state, "encrypted");
}
// The routing run first, so that the encrypted run can report its share of it.
BENCHMARK(BM_DatagramThroughput)
    ->Arg(65535)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedThroughput)
    ->Arg(65535)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
