// Stream throughput and set-up time of the TLS and QUIC link transports on loopback, beside plain
// byte streams in the same run.
//
// BM_Stream/<kind>: one thread writes kChunk-byte pieces into a connected stream, another reads
// them through a kChunk buffer; an iteration is kIterBytes. Kinds: a UNIX socket pair, TCP on
// loopback (the baselines), TLS over TCP on loopback, QUIC on loopback. Each reports
// pct_of_socketpair and pct_of_tcp when those baselines ran earlier in the same process.
//
// BM_Setup/<kind>: one dial until a byte has crossed each way (so a lazy server handshake is
// included): TCP, TLS over TCP, QUIC. Reports median_us and p90_us over the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn_testing.h"
#include "platform/conn.h"
#include "platform/listener.h"
#include "src/config/config.h"
#include "src/core/quic.h"
#include "src/core/tls.h"

namespace wayfold::core {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Conn;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kIterBytes = 32 << 20;

const std::shared_ptr<const tlsConfig>& NodeTLS() {
  static const auto cfg = [] {
    auto gen = config::GenerateConfig();
    auto c = NewTLSConfig(*gen.value.Certificate);
    return c.value;
  }();
  return cfg;
}

enum kind { socketPair, tcp, tls, quic };
const char* kindName(kind k) {
  switch (k) {
    case socketPair:
      return "socketpair";
    case tcp:
      return "tcp";
    case tls:
      return "tls";
    case quic:
      return "quic";
  }
  return "?";
}

std::map<kind, double>& rates() {
  static std::map<kind, double> m;
  return m;
}

// A listener of the given kind on loopback and a way to dial it.
struct endpoint {
  kind k;
  std::shared_ptr<platform::Context> ctx = platform::Context::Background();
  std::unique_ptr<platform::Listener> ln;
  quicTokenStore tokens;

  explicit endpoint(kind kk) : k(kk) {
    if (k == quic) {
      ln = QUICListen(ctx, "127.0.0.1:0", NodeTLS()).value;
    } else {
      ln = platform::ListenTCP("127.0.0.1:0").value;
      if (k == tls) ln = TLSListener(std::move(ln), NodeTLS());
    }
  }
  ~endpoint() {
    ctx->Cancel();
    ln->Close();
  }
  std::unique_ptr<Conn> dial() {
    if (k == quic) return QUICDial(ctx, ln->Addr(), NodeTLS(), tokens).value;
    auto c = platform::DialTCP(ln->Addr()).value;
    if (k == tls) return TLSClient(std::move(c), NodeTLS(), "", ctx.get()).value;
    return c;
  }
  // Dials, accepts, and sends one byte each way.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> pair() {
    auto acc = std::async(std::launch::async, [&] {
      auto a = ln->Accept().value;
      uint8_t b;
      if (a && !platform::ReadFull(*a, {&b, 1})) a->Write({&b, 1});
      return a;
    });
    auto c = dial();
    uint8_t b = 1;
    if (c) {
      c->Write({&b, 1});
      platform::ReadFull(*c, {&b, 1});
    }
    return {std::move(c), acc.get()};
  }
};

void BM_Stream(benchmark::State& state) {
  kind k = kind(state.range(0));
  state.SetLabel(kindName(k));
  std::unique_ptr<endpoint> ep;
  std::unique_ptr<Conn> w, r;
  if (k == socketPair) {
    auto p = platform::testing::MustSocketPair();
    w = std::move(p.first);
    r = std::move(p.second);
  } else {
    ep = std::make_unique<endpoint>(k);
    auto p = ep->pair();
    w = std::move(p.first);
    r = std::move(p.second);
  }
  if (!w || !r) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> out(kChunk, 0x5a), in(kChunk);
  double secs = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::thread writer([&] {
      for (size_t n = 0; n < kIterBytes; n += kChunk) {
        if (!w->Write(out).ok()) return;
      }
    });
    size_t got = 0;
    while (got < kIterBytes) {
      auto rr = r->Read(in);
      if (!rr.ok()) break;
      got += rr.value;
    }
    writer.join();
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    bytes += got;
    if (got < kIterBytes) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  double rate = secs > 0 ? double(bytes) / secs : 0;
  rates()[k] = rate;
  state.counters["MBps"] = rate / 1e6;
  if (rates().count(socketPair) && k != socketPair) {
    state.counters["pct_of_socketpair"] = 100 * rate / rates()[socketPair];
  }
  if (rates().count(tcp) && k != tcp && k != socketPair) {
    state.counters["pct_of_tcp"] = 100 * rate / rates()[tcp];
  }
  w->Close();
  r->Close();
}
BENCHMARK(BM_Stream)
    ->Arg(socketPair)
    ->Arg(tcp)
    ->Arg(tls)
    ->Arg(quic)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_Setup(benchmark::State& state) {
  kind k = kind(state.range(0));
  state.SetLabel(kindName(k));
  endpoint ep(k);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto p = ep.pair();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!p.first || !p.second) {
      state.SkipWithError("no connection");
      break;
    }
    state.PauseTiming();
    p.first->Close();
    p.second->Close();
    p.first.reset();
    p.second.reset();
    state.ResumeTiming();
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
  }
}
BENCHMARK(BM_Setup)
    ->Arg(tcp)
    ->Arg(tls)
    ->Arg(quic)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200);

}  // namespace
}  // namespace wayfold::core

BENCHMARK_MAIN();
