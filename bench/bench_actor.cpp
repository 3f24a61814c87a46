// Costs of one actor hop, each against a baseline that does the same work on the same threads.
//
//   ninja -C build bench_actor && ./build/bench/bench_actor
//
// Pairs (goals as ratios within one run):
//   BM_ActToBusyActor       vs BM_MutexQueueBaseline       posting to a busy consumer thread (>= 3x)
//   BM_ActToIdleActor       vs BM_SpinSleepHandoffBaseline a hand-off to an idle thread and back,
//                                                          both waiting spin-then-sleep (time <= 2x)
//   BM_BlockFromWorker      vs BM_SpinSleepHandoffBaseline a Block from a worker closure onto
//                                                          another, idle actor (time <= 2x)
//   BM_PingPong             vs BM_SameThreadQueueBaseline  two actors answering each other, which
//                                                          the scheduler runs on one worker, against
//                                                          two closure queues on one thread (>= 0.5x)
// Figures of their own:
//   BM_PostToActorJustRun   a Post from outside the pool onto an actor that a worker has just run
//                           while that worker runs another actor's long closure: the caller runs
//                           the action itself, as on any idle actor
//   BM_BlockInPlace         a Block onto an idle actor from outside the pool: the caller runs the
//                           closure itself, no thread switch
//   BM_BlockBusyFromOutside a Block onto a busy actor from outside the pool: a worker runs it
//   BM_BlockBusyFromWorker  the same from a worker closure: another worker runs it
//   BM_CondvarHandoffBaseline the cross-thread round trip through a mutex and condition variables
//                           (always sleeps)
// IdleWorkers checks that after 10,000 actors ran one closure each and the pool sat idle for 10 s,
// at most cores + 2 worker threads remain; it reports on standard error and in counters, so that
// --benchmark_format=json stays valid.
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
using wayfold::actor::Drain;
using wayfold::actor::Inbox;
using wayfold::actor::Post;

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

// An actor's closure wakes a second actor, whose closure works for up to 50 µs on the same worker,
// and returns; a thread outside the pool then Posts to the first actor. The Post must run the
// action in place at once (or, when it comes before the worker has let go of the actor, the worker
// runs it next), never wait for the second actor's closure, which ends early once the action ran.
// Time: from the Post until its action has run.
void BM_PostToActorJustRun(benchmark::State& state) {
  Inbox first, second;
  answer firstRan, secondRan, actionRan;
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    first.Act(nullptr, [&] {
      second.Act(nullptr, [&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (!ran.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        }
        secondRan.post();
      });
      firstRan.post();
    });
    firstRan.wait();
    auto start = std::chrono::steady_clock::now();
    Post(&first, [&] { actionRan.post(); });
    actionRan.wait();
    auto end = std::chrono::steady_clock::now();
    ran.store(true, std::memory_order_release);
    secondRan.wait();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  Drain(&first);
  Drain(&second);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToActorJustRun)->UseManualTime();

void BM_BlockInPlace(benchmark::State& state) {
  Inbox actor;
  int n = 0;
  for (auto _ : state) Block(&actor, [&n] { n++; });
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockInPlace);

// Keeps an inbox busy: a closure that re-posts itself until told to stop, so that a Block from
// outside always finds a worker on the inbox and waits for it.
struct busyLoop {
  Inbox in;
  std::atomic<bool> stop{false};
  answer stopped;
  void start() { in.Act(nullptr, [this] { spin(); }); }
  void spin() {
    if (stop.load(std::memory_order_relaxed)) {
      stopped.post();
      return;
    }
    in.Act(nullptr, [this] { spin(); });
  }
  void end() {
    stop = true;
    stopped.wait();
    Block(&in, [] {});
  }
};

void BM_BlockBusyFromOutside(benchmark::State& state) {
  auto b = std::make_unique<busyLoop>();
  b->start();
  int n = 0;
  for (auto _ : state) Block(&b->in, [&n] { n++; });
  b->end();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockBusyFromOutside);

// Blocks from a worker closure onto `target`, kBatch / 10 per iteration. The closure making the
// Blocks is posted (not Blocked), so it runs on a worker, not in place on the benchmark thread.
void blockFromWorker(benchmark::State& state, Inbox& target) {
  Inbox caller;
  answer done;
  int n = 0;
  constexpr int kPer = kBatch / 10;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    caller.Act(nullptr, [&] {
      if (!wayfold::actor::OnWorkerThread()) std::abort();
      for (int i = 0; i < kPer; i++) Block(&target, [&n] { n++; });
      done.post();
    });
    done.wait();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  Block(&caller, [] {});
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * kPer);
}

// A Block from a worker closure onto another actor's idle inbox: the calling worker runs the action
// itself, as any caller of Block that finds the inbox idle does.
void BM_BlockFromWorker(benchmark::State& state) {
  Inbox actor;
  blockFromWorker(state, actor);
}
BENCHMARK(BM_BlockFromWorker)->UseManualTime();

// A Block from a worker closure onto a busy actor: the action waits for the actor's worker, so it
// goes to another thread and the caller waits for it.
void BM_BlockBusyFromWorker(benchmark::State& state) {
  auto b = std::make_unique<busyLoop>();
  b->start();
  blockFromWorker(state, b->in);
  b->end();
}
BENCHMARK(BM_BlockBusyFromWorker)->UseManualTime();

struct pingPong {
  Inbox a, b;
  int left = 0;
  // On a line of its own: the benchmark thread spins on it while the hops run, and must not take
  // the line of `left` away from the worker at every hop.
  alignas(64) answer done;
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

// Two plain closure queues on one thread answering each other, as the two actors of PingPong do
// on one worker: each hop runs a closure of one queue that posts the next hop to the other.
struct sameThreadQueues {
  struct ring {
    std::vector<Action> items = std::vector<Action>(64);
    size_t head = 0, n = 0;
    void push(Action a) {
      items[(head + n++) % items.size()] = std::move(a);
    }
    Action pop() {
      Action a = std::move(items[head]);
      head = (head + 1) % items.size();
      n--;
      return a;
    }
  };
  ring q[2];
  int left = 0;
  static void hop(sameThreadQueues* p, int self) {
    if (--p->left <= 0) return;
    p->q[1 - self].push([p, other = 1 - self] { hop(p, other); });
  }
  void run() {
    q[0].push([this] { hop(this, 0); });
    for (;;) {
      ring* r = q[0].n != 0 ? &q[0] : q[1].n != 0 ? &q[1] : nullptr;
      if (r == nullptr) return;
      Action a = r->pop();
      a();
    }
  }
};

void BM_SameThreadQueueBaseline(benchmark::State& state) {
  auto p = std::make_unique<sameThreadQueues>();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    p->left = kBatch;
    p->run();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(p->left);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SameThreadQueueBaseline)->UseManualTime();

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

// A hand-off to another thread and back in which both sides wait as the runtime does: spin for
// 20 µs (the runtime's Block and worker spin), then sleep on a futex (the runtime's stopSig).
void BM_SpinSleepHandoffBaseline(benchmark::State& state) {
  auto req = std::make_unique<answer>();
  auto rep = std::make_unique<answer>();
  std::atomic<bool> stop{false};
  int item = 0, reply = 0;
  std::thread worker([&] {
    for (;;) {
      req->wait();
      if (stop.load(std::memory_order_acquire)) return;
      reply = item + 1;
      rep->post();
    }
  });
  for (auto _ : state) {
    item++;
    req->post();
    rep->wait();
  }
  stop = true;
  req->post();
  worker.join();
  benchmark::DoNotOptimize(reply);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinSleepHandoffBaseline);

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
    std::fprintf(
        stderr, "IdleWorkers: ran %d closures; workers while busy %zu, started so far %llu; after 10 s "
        "idle: %zu workers (limit %zu), %zu process threads\n",
        ran.load(), busy.workers, static_cast<unsigned long long>(busy.started), idle.workers,
        limit, processThreads());
    state.counters["workers_while_busy"] = double(busy.workers);
    state.counters["workers_after_idle"] = double(idle.workers);
    state.counters["process_threads"] = double(processThreads());
    state.counters["limit"] = double(limit);
    if (idle.workers > limit) state.SkipWithError("too many worker threads after idle");
  }
}
BENCHMARK(BM_IdleWorkers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
