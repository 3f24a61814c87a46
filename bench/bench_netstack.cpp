// The overlay stack end to end, beside the encryption layer it runs on.
//   BM_EncryptedDatagrams/1280  one-way 1280-byte datagrams between two encrypted connections
//                               joined by a socket pair (the flow of bench/datagram_flow.h)
//   BM_EncryptedRoundTrip/1280  one 1280-byte datagram there and back between the same
//   BM_TCPBulk                  one TCP stream from this process's stack to a peer's stack
//                               (netstack_peer, a process of its own: one lwIP per process)
//                               through both bridges, sessions and routing layers, one socket
//                               pair between them; pct_of_encrypted is its rate against
//                               BM_EncryptedDatagrams; cpu_s_per_GB adds both processes' CPU;
//                               packets_per_MB, acks_coalesced and retransmitted count both
//                               stacks' packets to their bridges, folded ACKs and resent segments
//   BM_TCPRoundTrip64           64 bytes there and back on one connection (echo);
//                               x_encrypted_rtt is its time over BM_EncryptedRoundTrip's
//   BM_TCPConnectRoundTrip64    connect, 64 bytes there and back, close
//
// Goals: TCP bulk at least 0.6x the encrypted datagram flow; the 64-byte round trip at most 2x
// the encrypted datagram round trip.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn_testing.h"
#include "bench/datagram_flow.h"
#include "overlay/encrypted/packetconn.h"
#include "platform/timer.h"
#include "src/netstack/netstack.h"
#include "src/netstack/testing/pcnode.h"
#include "tests/netstack_e2e.h"

using namespace wayfold;
using namespace std::chrono_literals;

namespace {

double& encryptedRtt() {
  static double s = 0;
  return s;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<overlay::encrypted::PacketConn> newEncrypted(const overlay::network::privateKey& k) {
  overlay::encrypted::edPriv priv;
  std::memcpy(priv.data(), k.data(), priv.size());
  return overlay::encrypted::NewPacketConn(priv, bench::benchOptions()).value;
}

// ---- The stack side: this process is node A, the peer process node B ----
struct stackWorld {
  netstack::testing::pcNode* a = nullptr;
  netstack::Netstack* ns = nullptr;
  tests::peerProc b;
  bool ok = false;
};

stackWorld& world() {
  static stackWorld* w = [] {
    auto* w = new stackWorld;
    const auto ka = overlay::network::newPrivateKey();
    const auto kb = overlay::network::newPrivateKey();
    int ab[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ab) != 0) return w;
    ab[0] = tests::high(ab[0]);
    ab[1] = tests::high(ab[1]);
    w->b = tests::spawnPeer(WAYFOLD_NETSTACK_PEER, kb, {{ab[1], overlay::network::publicOf(ka)}});
    close(ab[1]);
    w->a = new netstack::testing::pcNode(ka, bench::benchOptions());
    w->a->Link(w->b.pub, platform::testing::MustConnFromFd(ab[0]));
    auto r = netstack::New(*w->a);
    if (!r.ok()) return w;
    w->ns = r.value;
    char line[64];
    w->ok = std::fgets(line, sizeof line, w->b.in) != nullptr;
    return w;
  }();
  return *w;
}

std::unique_ptr<platform::Conn> dial(uint16_t port) {
  stackWorld& w = world();
  if (!w.ok) return nullptr;
  auto ctx = platform::Context::Background()->WithCancel();
  auto t = platform::AfterFunc(20s, [ctx] { ctx->Cancel(); });
  auto r = w.ns->DialContext(ctx, "tcp", w.b.addr + ":" + std::to_string(port));
  t->Stop();
  return std::move(r.value);
}

double peerCpu() { return std::strtod(world().b.ask("cpu").c_str(), nullptr); }

// The number after `word` in a line of Netstack::DebugStats.
double statOf(const std::string& line, const std::string& word) {
  const size_t at = line.find(" " + word + " ");
  return at == std::string::npos ? 0 : std::strtod(line.c_str() + at + word.size() + 2, nullptr);
}

// Protocol counters of both stacks: this process's and the peer's.
struct stackStats {
  double retransmitted = 0, packetsOut = 0, acksCoalesced = 0;
};
stackStats stacksNow() {
  const std::string a = " " + world().ns->DebugStats(), b = " " + world().b.ask("tcpstats");
  stackStats s;
  s.retransmitted = statOf(a, "retransmitted") + statOf(b, "retransmitted");
  s.packetsOut = statOf(a, "out") + statOf(b, "out");
  s.acksCoalesced = statOf(a, "coalesced") + statOf(b, "coalesced");
  return s;
}

}  // namespace

static void BM_EncryptedDatagrams(benchmark::State& state) {
  bench::socketPairNodes<overlay::encrypted::PacketConn> nodes(newEncrypted);
  bench::datagramFlow<overlay::encrypted::PacketConn> flow(nodes.a(), nodes.b(),
                                                          size_t(state.range(0)));
  if (!flow.probe(20s)) {
    state.SkipWithError("no path between the two nodes");
    return;
  }
  flow.run(state);
  flow.drain();
  nodes.close();
  flow.stop();
  flow.report(state, "encrypted");
}
BENCHMARK(BM_EncryptedDatagrams)->Arg(1280)->Iterations(10)->UseManualTime()->Unit(
    benchmark::kMillisecond);

static void BM_EncryptedRoundTrip(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const auto ka = overlay::network::newPrivateKey(), kb = overlay::network::newPrivateKey();
  auto a = newEncrypted(ka), b = newEncrypted(kb);
  auto [ca, cb] = platform::testing::MustSocketPair();
  std::shared_ptr<platform::Conn> sa(std::move(ca)), sb(std::move(cb));
  const overlay::network::publicKey pa = overlay::network::publicOf(ka),
                                    pb = overlay::network::publicOf(kb);
  std::thread la([&] { a->HandleConn(pb, sa, 0); });
  std::thread lb([&] { b->HandleConn(pa, sb, 0); });
  std::thread echo([&] {
    std::vector<uint8_t> buf(bench::kReadBufferSize);
    overlay::types::Addr from;
    for (;;) {
      auto r = b->ReadFrom(buf, &from);
      if (!r.ok()) return;
      (void)b->WriteTo(std::span<const uint8_t>(buf.data(), r.value), from);
    }
  });
  std::vector<uint8_t> msg(n, 0x5a), buf(bench::kReadBufferSize);
  const overlay::types::Addr to{std::span<const uint8_t>(pb)};
  // Until the path and the session are up.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    (void)a->WriteTo(msg, to);
    a->SetReadDeadline(platform::MonoNow() + 100ms);
    up = a->ReadFrom(buf, nullptr).ok();
  }
  a->SetReadDeadline(platform::kNoDeadline);
  if (!up) state.SkipWithError("no path between the two nodes");
  int64_t done = 0;
  auto start = bench::Clock::now();
  for (auto _ : state) {
    if (!up) break;
    (void)a->WriteTo(msg, to);
    a->SetReadDeadline(platform::MonoNow() + 2s);
    if (!a->ReadFrom(buf, nullptr).ok()) {
      state.SkipWithError("a datagram was lost");
      break;
    }
    ++done;
  }
  const double secs = std::chrono::duration<double>(bench::Clock::now() - start).count();
  if (done > 0) encryptedRtt() = secs / double(done);
  state.counters["rtt_us"] = done > 0 ? 1e6 * secs / double(done) : 0;
  a->Close();
  b->Close();
  la.join();
  lb.join();
  echo.join();
}
BENCHMARK(BM_EncryptedRoundTrip)->Arg(1280)->Iterations(3000)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

static void BM_TCPBulk(benchmark::State& state) {
  auto c = dial(tests::kDiscardPort);
  if (!c) {
    state.SkipWithError("no connection to the peer's stack");
    return;
  }
  std::vector<uint8_t> chunk(256 << 10, 0x77);
  constexpr size_t kPerIteration = 32 << 20;
  const double cpu0 = cpuSeconds() + peerCpu();
  const stackStats st0 = stacksNow();
  double secs = 0;
  for (auto _ : state) {
    const auto start = bench::Clock::now();
    for (size_t sent = 0; sent < kPerIteration; sent += chunk.size()) {
      if (!c->Write(chunk).ok()) {
        state.SkipWithError("write failed");
        return;
      }
    }
    const double s = std::chrono::duration<double>(bench::Clock::now() - start).count();
    state.SetIterationTime(s);
    secs += s;
  }
  const double bytes = double(state.iterations()) * kPerIteration;
  const double cpu = cpuSeconds() + peerCpu() - cpu0;
  const stackStats st = stacksNow();
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  // Packets both stacks handed to their bridges per MB carried (data and ACKs; at least ~820 for
  // the data alone), ACKs folded away before leaving, and segments sent again.
  state.counters["packets_per_MB"] = (st.packetsOut - st0.packetsOut) / (bytes / 1e6);
  state.counters["acks_coalesced"] = st.acksCoalesced - st0.acksCoalesced;
  state.counters["retransmitted"] = st.retransmitted - st0.retransmitted;
  bench::reportShare(state, "pct_of_encrypted", bytes / secs, "encrypted", 1280);
  c->Close();
}
BENCHMARK(BM_TCPBulk)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_TCPRoundTrip64(benchmark::State& state) {
  auto c = dial(tests::kEchoPort);
  if (!c) {
    state.SkipWithError("no connection to the peer's stack");
    return;
  }
  std::array<uint8_t, 64> msg{}, back{};
  int64_t done = 0;
  const auto start = bench::Clock::now();
  for (auto _ : state) {
    if (!c->Write(msg).ok() || platform::ReadFull(*c, back)) {
      state.SkipWithError("echo failed");
      return;
    }
    ++done;
  }
  const double secs = std::chrono::duration<double>(bench::Clock::now() - start).count();
  state.counters["rtt_us"] = 1e6 * secs / double(done);
  if (encryptedRtt() > 0) state.counters["x_encrypted_rtt"] = secs / double(done) / encryptedRtt();
  c->Close();
}
BENCHMARK(BM_TCPRoundTrip64)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

static void BM_TCPConnectRoundTrip64(benchmark::State& state) {
  std::array<uint8_t, 64> msg{}, back{};
  for (auto _ : state) {
    auto c = dial(tests::kEchoPort);
    if (!c || !c->Write(msg).ok() || platform::ReadFull(*c, back)) {
      state.SkipWithError("connect and echo failed");
      return;
    }
    c->Close();
  }
}
BENCHMARK(BM_TCPConnectRoundTrip64)->Iterations(500)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

BENCHMARK_MAIN();
