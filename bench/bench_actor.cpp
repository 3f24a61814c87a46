// Costs of one actor hop: posting to a busy and to an idle actor, Block round trips, two actors
// answering each other, against a mutex-and-condvar queue and a condvar hand-off between threads.
//
//   ninja -C build bench_actor && ./build/bench/bench_actor
//
// Goals, as ratios within one run: ActToBusyActor >= 3x MutexQueueBaseline; ActToIdleActor and
// BlockRoundTrip >= CondvarHandoffBaseline (BlockRoundTrip's caller is outside the pool and runs
// the action itself on the idle actor; BlockFromActor measures the hand-over to another worker);
// PingPong >= 20x CondvarHandoffBaseline. IdleWorkers checks that after 10,000 actors ran one
// closure each and the pool sat idle for 10 s, at most cores + 2 worker threads remain.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "actor/actor.h"
#include "actor/runtime.h"
#include "actor/scheduler.h"

namespace {

using wayfold::actor::Action;
using wayfold::actor::Block;
using wayfold::actor::Inbox;

constexpr int kBatch = 10000;

// A counter on its own cache line, so the consumer's increments do not slow the producer's loop.
struct alignas(64) counter {
  int64_t n = 0;
  char pad[56];
};

// Waits for one answer: the runtime's own one-place signal (spins briefly, then sleeps).
struct answer {
  wayfold::actor::detail::stopSig s;
  void post() { s.post(); }
  void wait() {
    s.wait();
    s.clear();
  }
};

void BM_ActToBusyActor(benchmark::State& state) {
  Inbox recv;
  auto c = std::make_unique<counter>();
  int64_t& count = c->n;
  uint64_t r0 = wayfold::actor::GetSchedulerStats().restarts;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) recv.Act(nullptr, [&count] { count++; });
    Block(&recv, [] {});  // the batch counts only once it has all run
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["restarts_per_item"] = double(wayfold::actor::GetSchedulerStats().restarts - r0) /
                                        double(state.iterations() * kBatch);
}
BENCHMARK(BM_ActToBusyActor)->UseManualTime();

Inbox* manyRecv = nullptr;
std::atomic<int64_t> manyCount{0};

void BM_ActManyProducers(benchmark::State& state) {
  if (state.thread_index() == 0) manyRecv = new Inbox();
  // Benchmark threads start together after set-up of thread 0 (they share a barrier).
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      manyRecv->Act(nullptr, [] { manyCount.fetch_add(1, std::memory_order_relaxed); });
    }
    Block(manyRecv, [] {});
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ActManyProducers)->Threads(4)->UseRealTime();

void BM_ActToIdleActor(benchmark::State& state) {
  Inbox actor;
  answer done;
  for (auto _ : state) {
    actor.Act(nullptr, [&done] { done.post(); });
    done.wait();
  }
  Block(&actor, [] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActToIdleActor);

void BM_BlockRoundTrip(benchmark::State& state) {
  Inbox actor;
  int n = 0;
  for (auto _ : state) Block(&actor, [&n] { n++; });
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockRoundTrip);

// Block from a closure on another actor: the caller is a worker, so the action is handed to
// another thread and the caller waits for it (BlockRoundTrip's caller runs it itself).
void BM_BlockFromActor(benchmark::State& state) {
  Inbox caller, actor;
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Block(&caller, [&] {
      for (int i = 0; i < kBatch / 10; i++) Block(&actor, [&n] { n++; });
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * (kBatch / 10));
}
BENCHMARK(BM_BlockFromActor)->UseManualTime();

struct pingPong {
  Inbox a, b;
  int left = 0;
  answer done;
  static void hop(pingPong* p, Inbox* self, Inbox* other) {
    if (--p->left <= 0) {
      p->done.post();
      return;
    }
    other->Act(self, [p, self, other] { hop(p, other, self); });
  }
};

void BM_PingPong(benchmark::State& state) {
  auto p = std::make_unique<pingPong>();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    p->left = kBatch;
    p->a.Act(nullptr, [pp = p.get()] { pingPong::hop(pp, &pp->a, &pp->b); });
    p->done.wait();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  Block(&p->a, [] {});
  Block(&p->b, [] {});
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PingPong)->UseManualTime();

void BM_MutexQueueBaseline(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv, drained;
  std::deque<std::function<void()>> q;
  bool stop = false;
  auto c = std::make_unique<counter>();
  int64_t& count = c->n;  // touched by the consumer's closures only, like the actor's counter
  int64_t done = 0, target = 0;  // under mu
  std::thread consumer([&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || !q.empty(); });
      if (q.empty()) return;
      std::function<void()> f = std::move(q.front());
      q.pop_front();
      l.unlock();
      f();
      l.lock();
      if (++done == target) drained.notify_one();
    }
  });
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(mu);
      target += kBatch;
    }
    for (int i = 0; i < kBatch; i++) {
      {
        std::lock_guard<std::mutex> l(mu);
        q.push_back([&count] { count++; });
      }
      cv.notify_one();
    }
    {
      std::unique_lock<std::mutex> l(mu);
      drained.wait(l, [&] { return done == target; });
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexQueueBaseline)->UseManualTime();

void BM_CondvarHandoffBaseline(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable toWorker, toMain;
  int item = 0, reply = 0;
  bool have = false, answered = false, stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      toWorker.wait(l, [&] { return have || stop; });
      if (stop) return;
      have = false;
      reply = item + 1;
      answered = true;
      toMain.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(mu);
    item++;
    have = true;
    toWorker.notify_one();
    toMain.wait(l, [&] { return answered; });
    answered = false;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
  }
  toWorker.notify_one();
  worker.join();
  benchmark::DoNotOptimize(reply);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CondvarHandoffBaseline);

size_t processThreads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

// 10,000 actors each run one closure; after 10 s idle (the real retire time) few workers remain.
void BM_IdleWorkers(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<Inbox>> boxes(10000);
    std::atomic<int> ran{0};
    for (auto& b : boxes) {
      b = std::make_unique<Inbox>();
      b->Act(nullptr, [&ran] { ran++; });
    }
    for (auto& b : boxes) Block(b.get(), [] {});
    auto busy = wayfold::actor::GetSchedulerStats();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    auto idle = wayfold::actor::GetSchedulerStats();
    size_t limit = std::thread::hardware_concurrency() + 2;
    std::printf(
        "IdleWorkers: ran %d closures; workers while busy %zu, started so far %llu; after 10 s "
        "idle: %zu workers (limit %zu), %zu process threads\n",
        ran.load(), busy.workers, static_cast<unsigned long long>(busy.started), idle.workers,
        limit, processThreads());
    state.counters["workers_after_idle"] = double(idle.workers);
    state.counters["limit"] = double(limit);
    if (idle.workers > limit) state.SkipWithError("too many worker threads after idle");
  }
}
BENCHMARK(BM_IdleWorkers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
