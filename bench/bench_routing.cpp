// Routing layer benchmarks.
//
// BM_TreeConvergence/N: N in-process nodes joined by socket pairs in a random connected graph (a
// random spanning tree plus N/2 extra edges). Every link is made first and held at a gate (making
// thousands of threads and socket pairs one by one took longer than the protocol: at 1,000 nodes
// 20 of 20.5 ticks); timing starts when the gate opens, with every node its own root, and ends when every node agrees on the lowest key as root and holds coordinates consistent with its
// parent's. The router tick is shortened to 50 ms; counters report the time in ticks against the
// goal of (graph diameter + 3) ticks, and the control bytes each node wrote.
//
// BM_TrafficRoundTrip/H: one 1280-byte datagram from one end of a line of H hops to the other and
// an answer back, once the path is known (latency of the whole data path, both directions).
//
// BM_TrafficThroughput/H: 1280-byte datagrams across H hops with at most 64 in flight; items are
// datagrams delivered while the clock ran; "delivered" is the share of those written that arrived
// at all (after a final drain), "lost" the rest.
//
// BM_FrameCodec: one traffic frame of a 1280-byte payload with four-port paths, framed and
// encoded, then decoded as a link's read loop would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <chrono>
#include <thread>
#include <time.h>

#include "overlay/network/testnet.h"
#include "overlay/network/traffic.h"

namespace wayfold::overlay::network {
namespace {

using namespace std::chrono_literals;
// The router tick of the benchmark networks; WAYFOLD_BENCH_TICK_MS=<ms> sets another for
// BM_TreeConvergence, to tell CPU-bound from protocol-bound convergence (with a longer tick a
// CPU-bound network needs fewer ticks; a protocol-bound one the same number).
constexpr auto kTick = 50ms;
std::chrono::milliseconds treeTick() {
  const char* e = std::getenv("WAYFOLD_BENCH_TICK_MS");
  return e ? std::chrono::milliseconds(std::strtol(e, nullptr, 10)) : kTick;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The links of a graph, each end's HandleConn on a thread of its own that waits at a gate, so that
// all of them start at once.
class gatedLinks {
 public:
  gatedLinks(testing::testNet& net, const std::vector<std::pair<size_t, size_t>>& edges) {
    threads_.reserve(2 * edges.size());
    for (auto [a, b] : edges) {
      auto pair = platform::SocketPair();
      if (!pair.ok()) {
        err = pair.err;  // descriptors exhausted: the caller skips the run
        return;
      }
      auto [x, y] = std::move(pair.value);
      auto bytes = std::make_shared<std::atomic<uint64_t>>(0);
      auto ca = std::make_shared<testing::countingConn>(std::move(x), net.at(a).sent, bytes);
      auto cb = std::make_shared<testing::countingConn>(std::move(y), net.at(b).sent, bytes);
      start(net.at(a).pc.get(), net.at(b).pub, ca);
      start(net.at(b).pc.get(), net.at(a).pub, cb);
    }
  }
  platform::Error err;  // why not every link could be made

  void open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // After the connections are closed.
  void join() {
    open();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~gatedLinks() {
    if (!threads_.empty()) join();
  }

 private:
  void start(PacketConn* pc, publicKey key, std::shared_ptr<testing::countingConn> c) {
    threads_.emplace_back([this, pc, key, c] {
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return open_; });
      }
      pc->HandleConn(key, c, 0);
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::thread> threads_;
};

void BM_TreeConvergence(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  double ticks = 0, bytesPerNode = 0, diameter = 0, cpuCores = 0, connectTicks = 0;
  int runs = 0;
  uint32_t seed = 1;
  for (auto _ : state) {
    auto edges = testing::randomGraph(n, n / 2, seed++);
    const double d = double(testing::graphDiameter(n, edges));
    const auto tick = treeTick();
    testing::testNet net({[tick](config& c) {
      c.routerTick = tick;
      c.peerTimeout = 60s;
    }});
    net.addNodes(n);
    for (size_t i = 0; i < n; ++i) {
      router& r = *net.at(i).pc->TEST_core()->router_;
      testing::waitFor([&] { return r.TEST_info(net.at(i).pub).has_value(); });
    }
    // Every link is made first (socket pair, a thread per end) and held at a gate, so that the
    // clock measures the protocol, not the making of thousands of threads one after another.
    const auto making = std::chrono::steady_clock::now();
    gatedLinks links(net, edges);
    connectTicks += std::chrono::duration<double>(std::chrono::steady_clock::now() - making) / tick;
    auto start = std::chrono::steady_clock::now();
    if (links.err) {
      state.SkipWithError(("cannot link the nodes: " + links.err.text()).c_str());
      break;
    }
    const double cpu0 = cpuSeconds();
    links.open();
    auto all = net.all();
    bool ok = testing::waitFor([&] { return net.converged(all); }, 300s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    cpuCores += (cpuSeconds() - cpu0) / std::chrono::duration<double>(elapsed).count();
    for (size_t i = 0; i < n; ++i) net.at(i).pc->Close();
    links.join();
    if (!ok) {
      state.SkipWithError("did not converge");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += net.at(i).sent->load();
    ticks += std::chrono::duration<double>(elapsed) / tick;
    diameter += d;
    bytesPerNode += double(bytes) / double(n);
    ++runs;
  }
  if (runs) {
    state.counters["ticks"] = ticks / runs;
    state.counters["goal_ticks"] = diameter / runs + 3;
    state.counters["diameter"] = diameter / runs;
    state.counters["ctrl_bytes_per_node"] = bytesPerNode / runs;
    state.counters["ctrl_bytes_per_node_tick"] = bytesPerNode / ticks;
    // Cores' worth of CPU the process used from opening the links to convergence, and how long
    // making the links (threads and socket pairs) took before that, outside the clock.
    state.counters["cpu_cores"] = cpuCores / runs;
    state.counters["link_making_ticks"] = connectTicks / runs;  // before the clock starts
  }
}
BENCHMARK(BM_TreeConvergence)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeConvergence)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct line {
  testing::testNet net{{[](config& c) {
    c.routerTick = kTick;
    c.peerTimeout = 60s;
    c.pathThrottle = 50ms;
  }}};
  PacketConn* a = nullptr;
  PacketConn* b = nullptr;
  types::Addr addrA, addrB;

  explicit line(size_t hops) {
    net.addNodes(hops + 1);
    for (size_t i = 0; i < hops; ++i) net.connect(i, i + 1);
    testing::waitFor([&] { return net.converged(net.all()); }, 120s);
    a = net.at(0).pc.get();
    b = net.at(hops).pc.get();
    addrA = types::Addr(net.at(0).pub);
    addrB = types::Addr(net.at(hops).pub);
    // Learn the paths both ways.
    std::vector<uint8_t> buf(2048);
    testing::waitFor([&] {
      a->WriteTo(std::vector<uint8_t>{1}, addrB);
      b->SetReadDeadline(platform::MonoNow() + 100ms);
      return b->ReadFrom(buf, nullptr).ok();
    });
    testing::waitFor([&] {
      b->WriteTo(std::vector<uint8_t>{1}, addrA);
      a->SetReadDeadline(platform::MonoNow() + 100ms);
      return a->ReadFrom(buf, nullptr).ok();
    });
    // Forget stray warm-up datagrams.
    for (PacketConn* pc : {a, b}) {
      pc->SetReadDeadline(platform::MonoNow() + 100ms);
      while (pc->ReadFrom(buf, nullptr).ok()) pc->SetReadDeadline(platform::MonoNow() + 100ms);
      pc->SetReadDeadline(platform::MonoTime{});
    }
  }
};

void BM_TrafficRoundTrip(benchmark::State& state) {
  line l(size_t(state.range(0)));
  std::vector<uint8_t> msg(1280, 0x5a), buf(2048);
  for (auto _ : state) {
    l.a->WriteTo(msg, l.addrB);
    l.b->SetReadDeadline(platform::MonoNow() + 5s);
    if (!l.b->ReadFrom(buf, nullptr).ok()) {
      state.SkipWithError("lost");
      break;
    }
    l.b->WriteTo(msg, l.addrA);
    l.a->SetReadDeadline(platform::MonoNow() + 5s);
    if (!l.a->ReadFrom(buf, nullptr).ok()) {
      state.SkipWithError("lost");
      break;
    }
  }
}
BENCHMARK(BM_TrafficRoundTrip)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_TrafficThroughput(benchmark::State& state) {
  line l(size_t(state.range(0)));
  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    while (!stop) {
      l.b->SetReadDeadline(platform::MonoNow() + 50ms);
      if (l.b->ReadFrom(buf, nullptr).ok()) ++got;
    }
  });
  std::vector<uint8_t> msg(1280, 0x5a);
  uint64_t sent = 0, writtenOff = 0;
  const uint64_t start = got.load();
  for (auto _ : state) {
    auto until = std::chrono::steady_clock::now() + 2s;
    while (sent - writtenOff - (got - start) >= 64 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // Give up on what is in flight after a stall (counted as lost below unless it arrives late).
    if (sent - writtenOff - (got - start) >= 64) writtenOff = sent - (got - start);
    l.a->WriteTo(msg, l.addrB);
    ++sent;
  }
  // Only what arrived while the clock ran counts towards the rate; the drain below only tells
  // late arrivals from losses.
  const uint64_t timed = got - start;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (got - start < sent && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  stop = true;
  reader.join();
  const uint64_t total = got - start;
  state.SetItemsProcessed(int64_t(timed));
  state.SetBytesProcessed(int64_t(timed) * 1280);
  state.counters["delivered"] = double(total) / double(std::max<uint64_t>(sent, 1));
  state.counters["lost"] = double(sent - std::min(sent, total));
}
BENCHMARK(BM_TrafficThroughput)->Arg(1)->Arg(4)->UseRealTime();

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
