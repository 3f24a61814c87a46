// Encryption layer costs.
//   BM_SealOpen/N             our boxSeal + boxOpen of N bytes (counter nonce, caller buffers)
//   BM_SecretboxBaseline/N    bare libsodium crypto_secretbox_easy + open_easy of N bytes
//   BM_DatagramThroughput/N   one-way datagrams of N bytes between two routing connections
//                             (overlay/network PacketConn) joined by a socket pair
//   BM_EncryptedThroughput/N  the same between two encrypted connections (routing core +
//                             sessions); pct_of_routing is its figure against the routing run
//                             of the same size earlier in this process
//
// Both throughput runs use one harness: one writer (the benchmark thread) calling WriteTo on the
// first node, one reader thread calling ReadFrom on the second. The writer keeps at most
// kWindow datagrams in flight (written, not yet read), so drops in the queues are not counted as
// throughput: bytes_per_second counts only datagrams of the full size that the reader got. If
// the window stays full for kStallWait the writer writes off what is in flight and carries on;
// "lost" is written minus read at the end, after a quiet period. An iteration is one batch of
// kBatchBytes, timed from its first write to its last read.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "overlay/encrypted/crypto.h"
#include "overlay/encrypted/packetconn.h"
#include "overlay/network/packetconn.h"
#include "platform/conn.h"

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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kNodeMaxMessageSize = 131070;  // a node's link frame limit
constexpr size_t kBatchBytes = 8 << 20;
constexpr int64_t kWindow = 32;  // datagrams in flight; WAYFOLD_BENCH_WINDOW=<count> overrides
constexpr auto kStallWait = 50ms;
constexpr auto kQuiet = 300ms;

std::vector<overlay::network::Option> benchOptions() {
  return {overlay::network::WithPeerMaxMessageSize(kNodeMaxMessageSize),
          [](overlay::network::config& c) {
            c.routerTick = 50ms;
            c.peerTimeout = 600s;
            c.pathTimeout = 600s;
            c.pathThrottle = 50ms;
          }};
}

std::unique_ptr<overlay::network::PacketConn> newConn(const overlay::network::privateKey& priv,
                                                      overlay::network::PacketConn*) {
  return overlay::network::NewPacketConn(priv, benchOptions()).value;
}
std::unique_ptr<overlay::encrypted::PacketConn> newConn(const edPriv& priv,
                                                        overlay::encrypted::PacketConn*) {
  return overlay::encrypted::NewPacketConn(priv, benchOptions()).value;
}

template <class PC>
struct benchNode {
  edPub pub;
  edPriv priv;
  std::unique_ptr<PC> pc;
  benchNode() {
    crypto_sign_keypair(pub.data(), priv.data());
    pc = newConn(priv, static_cast<PC*>(nullptr));
  }
  overlay::types::Addr addr() const { return overlay::types::Addr(std::span<const uint8_t>(pub)); }
};

// Bytes per second of earlier runs in this process, by family and size.
std::map<std::pair<std::string, size_t>, double>& figures() {
  static std::map<std::pair<std::string, size_t>, double> m;
  return m;
}

// Two nodes of connection type PC joined by a socket pair; datagrams from a to b.
int64_t window() {
  const char* e = std::getenv("WAYFOLD_BENCH_WINDOW");
  return e ? std::max<int64_t>(1, std::strtoll(e, nullptr, 10)) : kWindow;
}

template <class PC>
void runFlow(benchmark::State& state, const std::string& family) {
  const size_t size = size_t(state.range(0));
  const int64_t inFlight = window();
  const size_t count = std::max<size_t>(1, kBatchBytes / size);
  benchNode<PC> a, b;
  auto [ca, cb] = platform::SocketPair();
  std::shared_ptr<platform::Conn> sa(std::move(ca)), sb(std::move(cb));
  std::thread la([&] { a.pc->HandleConn(b.pub, sa, 0); });
  std::thread lb([&] { b.pc->HandleConn(a.pub, sb, 0); });
  // a's reader: the encryption layer needs a's reading loop for b's acknowledgements.
  std::thread aReader([&] {
    std::vector<uint8_t> buf(netBufferSize);
    while (a.pc->ReadFrom(buf, nullptr).ok()) {
    }
  });
  std::atomic<int64_t> totalRead{0};   // full-size datagrams from a
  std::atomic<int64_t> anyRead{0};     // every datagram from a (set-up included)
  std::atomic<int64_t> lastReadNs{0};  // Clock time of the latest full-size read
  std::thread bReader([&] {
    std::vector<uint8_t> buf(netBufferSize);
    const overlay::types::Addr want = a.addr();
    overlay::types::Addr from;
    for (;;) {
      auto r = b.pc->ReadFrom(buf, &from);
      if (!r.ok()) break;
      if (from != want) continue;
      anyRead.fetch_add(1);
      if (r.value != size) continue;
      lastReadNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      totalRead.fetch_add(1, std::memory_order_release);
    }
  });
  auto finish = [&] {
    a.pc->Close();
    b.pc->Close();
    la.join();
    lb.join();
    aReader.join();
    bReader.join();
  };

  // Set up the path (and, encrypted, the session) with one-byte datagrams.
  const overlay::types::Addr to = b.addr();
  const uint8_t one = 1;
  auto until = Clock::now() + 20s;
  while (anyRead == 0 && Clock::now() < until) {
    a.pc->WriteTo(std::span<const uint8_t>(&one, 1), to);
    std::this_thread::sleep_for(20ms);
  }
  if (anyRead == 0) {
    state.SkipWithError("no path between the two nodes");
    finish();
    return;
  }

  std::vector<uint8_t> payload(size, 0xa5);
  int64_t totalWritten = 0;
  int64_t presumedLost = 0;  // in-flight datagrams written off after a stall
  double seconds = 0;
  for (auto _ : state) {
    const int64_t readBefore = totalRead.load();
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      auto stallStart = Clock::time_point{};
      int spins = 0;
      while (totalWritten - totalRead.load(std::memory_order_acquire) - presumedLost >= inFlight) {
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
      if (!a.pc->WriteTo(payload, to).ok()) {
        state.SkipWithError("WriteTo failed");
        break;
      }
      ++totalWritten;
    }
    // Wait for the batch, or for the arrivals to stop.
    int64_t seen = totalRead.load();
    auto quietSince = Clock::now();
    while (totalRead.load() - readBefore < int64_t(count)) {
      std::this_thread::sleep_for(200us);
      const int64_t now = totalRead.load();
      if (now != seen) {
        seen = now;
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince > kQuiet) {
        break;
      }
    }
    const auto last = Clock::time_point(Clock::duration(lastReadNs.load()));
    const double s = std::chrono::duration<double>(last - start).count();
    state.SetIterationTime(s > 0 ? s : 1e-9);
    seconds += std::max(s, 0.0);
  }
  // Late arrivals are read, not counted as lost.
  {
    int64_t seen = totalRead.load();
    auto quietSince = Clock::now();
    while (totalRead.load() < totalWritten && Clock::now() - quietSince < kQuiet) {
      std::this_thread::sleep_for(1ms);
      if (totalRead.load() != seen) {
        seen = totalRead.load();
        quietSince = Clock::now();
      }
    }
  }
  const int64_t read = totalRead.load();
  finish();

  const double bytes = double(read) * double(size);
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(read);
  state.counters["written"] = double(totalWritten);
  state.counters["lost"] = double(totalWritten - read);
  state.counters["lost_pct"] =
      totalWritten ? 100.0 * double(totalWritten - read) / double(totalWritten) : 0;
  if (seconds <= 0) return;
  const double bps = bytes / seconds;
  figures()[{family, size}] = bps;
  auto routing = figures().find({"routing", size});
  if (family == "encrypted" && routing != figures().end()) {
    state.counters["pct_of_routing"] = 100.0 * bps / routing->second;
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
