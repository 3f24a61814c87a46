// Encryption layer costs.
//   BM_SealOpen/N            our boxSeal + boxOpen of N bytes (counter nonce, caller buffers)
//   BM_SecretboxBaseline/N   bare libsodium crypto_secretbox_easy + open_easy of N bytes
//   BM_EncryptedThroughput/N one-way datagrams of N bytes between two whole nodes (routing core +
//                            sessions) joined by a socket pair, writer to reader
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <thread>
#include <vector>

#include "overlay/encrypted/crypto.h"
#include "overlay/encrypted/packetconn.h"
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
struct benchNode {
  edPub pub;
  edPriv priv;
  std::unique_ptr<PacketConn> pc;
  benchNode() {
    crypto_sign_keypair(pub.data(), priv.data());
    std::vector<overlay::network::Option> opts = {
        overlay::network::WithPeerMaxMessageSize(131070),
        [](overlay::network::config& c) { c.routerTick = std::chrono::milliseconds(50); }};
    pc = overlay::encrypted::NewPacketConn(priv, std::move(opts)).value;
  }
  overlay::types::Addr addr() const { return overlay::types::Addr(std::span<const uint8_t>(pub)); }
};
}  // namespace

static void BM_EncryptedThroughput(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  benchNode a, b;
  auto [ca, cb] = platform::SocketPair();
  std::shared_ptr<platform::Conn> sa(std::move(ca)), sb(std::move(cb));
  std::thread la([&] { a.pc->HandleConn(b.pub, sa, 0); });
  std::thread lb([&] { b.pc->HandleConn(a.pub, sb, 0); });
  // A's reading loop must run for acknowledgements to reach A.
  std::thread aReader([&] {
    std::vector<uint8_t> buf(200000);
    while (!a.pc->ReadFrom(buf, nullptr).err) {
    }
  });
  std::atomic<uint64_t> received{0};
  std::thread bReader([&] {
    std::vector<uint8_t> buf(200000);
    while (!b.pc->ReadFrom(buf, nullptr).err) received++;
  });
  // Set up the path and the session.
  std::vector<uint8_t> payload(n, 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received == 0 && std::chrono::steady_clock::now() < until) {
    a.pc->WriteTo(std::span<const uint8_t>(payload.data(), 1), b.addr());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (received == 0) state.SkipWithError("no session between the two nodes");
  uint64_t sent = 0;
  const uint64_t start = received;
  for (auto _ : state) {
    a.pc->WriteTo(payload, b.addr());
    sent++;
    // Keep at most a few datagrams in flight so the routing layer's queue-age drops stay rare.
    while (sent - (received - start) > 64) std::this_thread::yield();
  }
  auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (received - start < sent && std::chrono::steady_clock::now() < drainUntil) {
    std::this_thread::yield();
  }
  const uint64_t got = received - start;
  state.SetBytesProcessed(static_cast<int64_t>(got * n));
  state.counters["delivered"] = benchmark::Counter(sent ? double(got) / double(sent) : 0);
  a.pc->Close();
  b.pc->Close();
  la.join();
  lb.join();
  aReader.join();
  bReader.join();
}
BENCHMARK(BM_EncryptedThroughput)->Arg(65535)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
