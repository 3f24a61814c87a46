// Cost of deriving an address and a subnet from a public key, as the IPv6 bridge and the name
// resolver do for every new key, and of rebuilding partial keys. The "allocs" counter is the
// number of heap allocations per iteration (counted by a replaced operator new); it must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "src/address/address.h"

namespace {
std::atomic<long long> g_allocs{0};
}  // namespace

// The replaced operators pair malloc with free; GCC cannot see that the pairs match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using wayfold::address::PublicKeyBytes;

std::vector<PublicKeyBytes> Keys() {
  std::mt19937_64 rng(42);
  std::vector<PublicKeyBytes> keys(1024);
  for (auto& k : keys) {
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    k[0] &= 0x0f;  // a few leading zero bits, as real keys mined for short addresses have
  }
  return keys;
}

void BM_AddrAndSubnetForKey(benchmark::State& state) {
  const auto keys = Keys();
  std::size_t i = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    const auto& k = keys[i++ & 1023];
    auto a = wayfold::address::AddrForKey(k);
    auto s = wayfold::address::SubnetForKey(k);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddrAndSubnetForKey);

void BM_GetKey(benchmark::State& state) {
  const auto keys = Keys();
  std::vector<wayfold::address::Address> addrs;
  for (const auto& k : keys) addrs.push_back(*wayfold::address::AddrForKey(k));
  std::size_t i = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    auto key = addrs[i++ & 1023].GetKey();
    benchmark::DoNotOptimize(key);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetKey);

void BM_SubnetKeyTransform(benchmark::State& state) {
  const auto keys = Keys();
  std::size_t i = 0;
  const long long before = g_allocs.load();
  for (auto _ : state) {
    auto key = wayfold::address::SubnetKeyTransform(keys[i++ & 1023]);
    benchmark::DoNotOptimize(key);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SubnetKeyTransform);

}  // namespace

BENCHMARK_MAIN();
