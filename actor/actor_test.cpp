#include "actor/actor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "actor/runtime.h"
#include "actor/scheduler.h"
#include "platform/signal.h"
#include "platform/slot.h"
#include "platform/wait_testing.h"

namespace wayfold::actor {
namespace {

using namespace std::chrono_literals;

using platform::testing::eventually;

TEST(InboxTest, ClosuresFromOneThreadRunInOrder) {
  Inbox in;
  std::vector<int> seen;
  constexpr int kN = 20000;
  for (int i = 0; i < kN; i++) in.Act(nullptr, [&seen, i] { seen.push_back(i); });
  Block(&in, [] {});
  ASSERT_EQ(seen.size(), size_t{kN});
  for (int i = 0; i < kN; i++) ASSERT_EQ(seen[i], i);
}

TEST(InboxTest, ManyProducersNeverOverlapAndKeepPerThreadOrder) {
  Inbox in;
  constexpr int kThreads = 8, kPer = 5000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<int> last(kThreads, -1);
  std::atomic<bool> outOfOrder{false};
  int total = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; i++) {
        in.Act(nullptr, [&, t, i] {
          if (inside.fetch_add(1) != 0) overlap = true;
          EXPECT_TRUE(in.onInbox());
          if (last[t] != i - 1) outOfOrder = true;
          last[t] = i;
          total++;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  Block(&in, [] {});
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(outOfOrder.load());
  EXPECT_EQ(total, kThreads * kPer);
  EXPECT_FALSE(in.onInbox());
  EXPECT_TRUE(eventually([&] { return InboxAccess::idle(in); }));
}

TEST(InboxTest, IdleInboxGetsExactlyOneWorkerUnderConcurrentPosting) {
  // Many threads race their first post onto an idle inbox. Every closure holds the worker until all
  // posts are in, so the inbox cannot drain in between: exactly one restart, one worker thread.
  for (int round = 0; round < 20; round++) {
    Inbox in;
    platform::Signal gate;
    std::atomic<int> ran{0};
    std::set<std::thread::id> ids;  // touched only on the inbox
    constexpr int kThreads = 8, kPer = 50;
    uint64_t before = GetSchedulerStats().restarts;
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPer; i++) {
          in.Act(nullptr, [&] {
            gate.Wait();
            ids.insert(std::this_thread::get_id());
            ran++;
          });
        }
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    uint64_t restarts = GetSchedulerStats().restarts - before;
    gate.Raise();
    Block(&in, [] {});
    EXPECT_EQ(ran.load(), kThreads * kPer);
    EXPECT_EQ(restarts, 1u);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_TRUE(InboxAccess::idle(in));
  }
}

TEST(InboxTest, GatedInboxRestartsOnce) {
  Inbox in;
  platform::Signal gate, started;
  uint64_t before = GetSchedulerStats().restarts;
  in.Act(nullptr, [&] {
    started.Raise();
    gate.Wait();
  });
  ASSERT_TRUE(started.WaitFor(10s));
  std::atomic<int> ran{0};
  std::vector<std::thread> ts;
  std::set<std::thread::id> ids;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        in.Act(nullptr, [&] {
          ids.insert(std::this_thread::get_id());
          ran++;
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  uint64_t restarts = GetSchedulerStats().restarts - before;
  std::thread::id blockId;
  in.Act(nullptr, [&] { blockId = std::this_thread::get_id(); });
  gate.Raise();
  Block(&in, [] {});
  EXPECT_EQ(ran.load(), 4000);
  EXPECT_EQ(restarts, 1u);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids.begin(), blockId);
  EXPECT_TRUE(eventually([&] { return InboxAccess::idle(in) && !InboxAccess::busy(in); }));
}

// Forces the window in advance where the worker's compare-and-swap on tail fails because an enqueue
// has exchanged tail but not yet linked its element.
struct CasWindow {
  static inline Inbox* target = nullptr;
  static inline std::atomic<int> phase{
      0};  // 1: worker at CAS, 2: enqueuer exchanged, 3: CAS failed
};

TEST(InboxTest, ClosurePostedDuringFailedCasRunsOnSameWorker) {
  Inbox in;
  CasWindow::target = &in;
  CasWindow::phase = 0;
  TEST_beforeTailCas = [](Inbox* i) {
    if (i != CasWindow::target || CasWindow::phase.load() != 0) return;
    CasWindow::phase = 1;
    while (CasWindow::phase.load() < 2) std::this_thread::yield();
  };
  TEST_afterTailExchange = [](Inbox* i) {
    if (i != CasWindow::target || CasWindow::phase.load() != 1) return;
    CasWindow::phase = 2;
    while (CasWindow::phase.load() < 3) std::this_thread::yield();
  };
  TEST_casFailed = [](Inbox* i) {
    if (i == CasWindow::target) CasWindow::phase = 3;
  };
  uint64_t before = GetSchedulerStats().restarts;
  std::thread::id first, second;
  platform::Signal done;
  in.Act(nullptr, [&] { first = std::this_thread::get_id(); });
  ASSERT_TRUE(eventually([] { return CasWindow::phase.load() == 1; }));
  std::thread producer([&] {
    in.Act(nullptr, [&] {
      second = std::this_thread::get_id();
      done.Raise();
    });
  });
  producer.join();
  ASSERT_TRUE(done.WaitFor(10s));
  TEST_beforeTailCas = nullptr;
  TEST_afterTailExchange = nullptr;
  TEST_casFailed = nullptr;
  EXPECT_EQ(CasWindow::phase.load(), 3);
  EXPECT_EQ(first, second);
  EXPECT_EQ(GetSchedulerStats().restarts - before, 1u);
  EXPECT_TRUE(eventually([&] { return InboxAccess::idle(in); }));
  CasWindow::target = nullptr;
}

TEST(InboxTest, BlockWaitsForItsActionAndEverythingBefore) {
  Inbox in;
  std::atomic<int> count{0};
  platform::Signal gate;
  in.Act(nullptr, [&] { gate.Wait(); });
  for (int i = 0; i < 100; i++) in.Act(nullptr, [&] { count++; });
  std::thread opener([&] {
    std::this_thread::sleep_for(
        20ms);  // let Block start waiting first; correctness does not depend on it
    gate.Raise();
  });
  int atBlock = -1;
  Block(&in, [&] { atBlock = count.load(); });
  EXPECT_EQ(atBlock, 100);
  EXPECT_EQ(count.load(), 100);
  opener.join();
}

TEST(InboxTest, BlockFromOutsideThePoolRunsItsOwnActionOnTheCaller) {
  Inbox in;
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn, laterOn;
  std::atomic<bool> later{false};
  Block(&in, [&] {
    ranOn = std::this_thread::get_id();
    // Queued behind the running action: a worker takes it, the caller returns.
    in.Act(nullptr, [&] {
      laterOn = std::this_thread::get_id();
      later = true;
    });
  });
  EXPECT_EQ(ranOn, self);
  ASSERT_TRUE(eventually([&] { return later.load(); }));
  EXPECT_NE(laterOn, self);
  Drain(&in);
  EXPECT_TRUE(in.idle());
}

// Post runs at once on a caller that finds the inbox idle, outside the pool or in another inbox's
// closure on a worker; on a busy inbox it queues and returns without waiting.
TEST(InboxTest, PostRunsOnAnIdleInboxInPlaceAndQueuesOnABusyOne) {
  Inbox in, other;
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  Post(&in, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, self);  // already run: Post returned after it

  platform::Signal gate, queuedRan;
  in.Act(nullptr, [&] { gate.Wait(); });
  std::thread::id queuedOn;
  Post(&in, [&] {
    queuedOn = std::this_thread::get_id();
    queuedRan.Raise();
  });
  EXPECT_FALSE(queuedRan.Raised());  // returned while the inbox was held
  gate.Raise();
  queuedRan.Wait();
  EXPECT_NE(queuedOn, self);

  // From a worker running another inbox: in place too, with both inboxes held by that thread.
  Drain(&in);
  std::thread::id outerOn, innerOn;
  bool innerOnIn = false, outerStillOn = false;
  platform::Signal done;
  other.Act(nullptr, [&] {
    outerOn = std::this_thread::get_id();
    Post(&in, [&] {
      innerOn = std::this_thread::get_id();
      innerOnIn = in.onInbox();
    });
    outerStillOn = other.onInbox();
    done.Raise();
  });
  done.Wait();
  EXPECT_NE(outerOn, self);
  EXPECT_EQ(innerOn, outerOn);
  EXPECT_TRUE(innerOnIn);
  EXPECT_TRUE(outerStillOn);
  Drain(&other);
  EXPECT_TRUE(in.idle());
}

// A Block from a worker closure onto an idle inbox runs its action on the calling thread, on the
// target inbox, while the caller's inbox stays held; what the action queues behind itself goes to
// another worker, not into a wait for the rest of the caller's closure.
TEST(InboxTest, BlockFromAWorkerClosureRunsOnAnIdleInboxInPlace) {
  Inbox caller, in;
  std::thread::id callerOn, actionOn;
  bool actionOnIn = false, callerHeldMeanwhile = false, callerOnAfter = false;
  bool laterRanWhileCallerRan = false;
  std::atomic<bool> later{false};
  platform::Signal done;
  caller.Act(nullptr, [&] {
    callerOn = std::this_thread::get_id();
    Block(&in, [&] {
      actionOn = std::this_thread::get_id();
      actionOnIn = in.onInbox();
      callerHeldMeanwhile = !caller.onInbox() && !InboxAccess::idle(caller);
      in.Act(nullptr, [&] { later = true; });
    });
    callerOnAfter = caller.onInbox();
    // No runtime wait here: only Block itself can have passed `in` on so far.
    while (!later.load()) std::this_thread::yield();
    laterRanWhileCallerRan = true;
    done.Raise();
  });
  ASSERT_TRUE(done.WaitFor(30s));
  EXPECT_EQ(actionOn, callerOn);
  EXPECT_TRUE(actionOnIn);
  EXPECT_TRUE(callerHeldMeanwhile);
  EXPECT_TRUE(callerOnAfter);
  EXPECT_TRUE(laterRanWhileCallerRan);
  Drain(&caller);
  Drain(&in);
}

TEST(InboxTest, BlockFromAnotherActorsClosure) {
  Inbox a, b;
  int v = 0;
  Block(&a, [&] { Block(&b, [&] { v = 7; }); });
  EXPECT_EQ(v, 7);
}

// A log of what ran, in order.
struct Log {
  std::mutex mu;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    items.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(items.begin(), items.end(), s) != items.end();
  }
  int index(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    auto it = std::find(items.begin(), items.end(), s);
    return it == items.end() ? -1 : int(it - items.begin());
  }
};

TEST(BackPressureTest, SenderPostingToBusyReceiverStalls) {
  Inbox sender, receiver;
  platform::Signal gate, receiverBusy, posted;
  Log log;
  receiver.Act(nullptr, [&] {
    receiverBusy.Raise();
    gate.Wait();
  });
  ASSERT_TRUE(receiverBusy.WaitFor(10s));
  sender.Act(nullptr, [&] {
    receiver.Act(&sender, [&] { log.add("action"); });
    posted.Raise();
  });
  ASSERT_TRUE(posted.WaitFor(10s));
  sender.Act(nullptr, [&] { log.add("sender-next"); });
  // The sender must not run its next closure while the receiver is held.
  EXPECT_FALSE(eventually([&] { return log.has("sender-next"); }, 100ms));
  gate.Raise();
  ASSERT_TRUE(eventually([&] { return log.has("sender-next"); }));
  EXPECT_LT(log.index("action"), log.index("sender-next"));
  Block(&receiver, [] {});
  Block(&sender, [] {});
}

TEST(BackPressureTest, NoStallForIdleReceiverOrUnnamedSender) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "idle receiver" : "no sender named");
    Inbox sender, receiver;
    platform::Signal gate, receiverBusy, posted;
    Log log;
    if (!named) {
      receiver.Act(nullptr, [&] {
        receiverBusy.Raise();
        gate.Wait();
      });
      ASSERT_TRUE(receiverBusy.WaitFor(10s));
    }
    sender.Act(nullptr, [&] {
      // With a sender named the receiver is idle here; the action itself holds it afterwards.
      receiver.Act(named ? &sender : nullptr, [&] {
        log.add("action");
        gate.Wait();
      });
      posted.Raise();
    });
    ASSERT_TRUE(posted.WaitFor(10s));
    sender.Act(nullptr, [&] { log.add("sender-next"); });
    EXPECT_TRUE(eventually([&] { return log.has("sender-next"); }));
    gate.Raise();
    Block(&receiver, [] {});
    Block(&sender, [] {});
  }
}

TEST(BackPressureTest, StalledSendersHoldNoWorkerThread) {
  constexpr int kSenders = 64;
  Inbox receiver;
  platform::Signal gate, receiverBusy;
  receiver.Act(nullptr, [&] {
    receiverBusy.Raise();
    gate.Wait();
  });
  ASSERT_TRUE(receiverBusy.WaitFor(10s));
  std::vector<std::unique_ptr<Inbox>> senders(kSenders);
  std::atomic<int> posted{0}, delivered{0}, nextRan{0}, nextTooEarly{0};
  for (auto& sp : senders) {
    sp = std::make_unique<Inbox>();
    Inbox* snd = sp.get();
    snd->Act(nullptr, [&, snd] {
      receiver.Act(snd, [&] { delivered++; });
      posted++;
    });
  }
  ASSERT_TRUE(eventually([&] { return posted.load() == kSenders; }));
  for (auto& sp : senders) {
    sp->Act(nullptr, [&] {
      // Runs only once this sender's action has run on the receiver.
      if (delivered.load() == 0) nextTooEarly++;
      nextRan++;
    });
  }
  // Every sender is stalled behind the held receiver; a stall that blocked its worker would keep
  // kSenders workers awake. Only the receiver's worker (and a spinning one or two) should remain.
  EXPECT_TRUE(eventually([] {
    auto st = GetSchedulerStats();
    return st.workers - st.idleWorkers <= 4;
  }));
  EXPECT_EQ(nextRan.load(), 0);
  gate.Raise();
  ASSERT_TRUE(eventually([&] { return nextRan.load() == kSenders; }));
  EXPECT_EQ(delivered.load(), kSenders);
  EXPECT_EQ(nextTooEarly.load(), 0);
  Drain(&receiver);
  for (auto& sp : senders) Drain(sp.get());
}

TEST(BackPressureTest, MutualPostingDoesNotDeadlock) {
  Inbox a, b;
  std::atomic<int> n{0};
  std::atomic<int> ended{0};
  constexpr int kRounds = 20000;
  // Two chains hop between the inboxes; each hop keeps the other side busy (a second closure) while
  // posting back, naming itself as sender, so both sides stall on each other all the time.
  struct Ping {
    static void go(Inbox* self, Inbox* other, std::atomic<int>* n, std::atomic<int>* ended) {
      if (++*n >= kRounds) {
        ++*ended;
        return;
      }
      other->Act(self, [self, other, n, ended] { go(other, self, n, ended); });
      other->Act(self, [] {});
    }
  };
  a.Act(nullptr, [&] { Ping::go(&a, &b, &n, &ended); });
  b.Act(nullptr, [&] { Ping::go(&b, &a, &n, &ended); });
  ASSERT_TRUE(eventually([&] { return ended.load() == 2; }, 30s));
  Block(&a, [] {});
  Block(&b, [] {});
}

// Raises `gate` once an enqueue on `target` has found an element ahead of it: the Drain under test
// has queued its first marker behind the held first closure.
struct drainHook {
  static inline std::atomic<Inbox*> target{nullptr};
  static inline platform::Signal* gate = nullptr;
  static void fire(Inbox* in) {
    Inbox* expected = in;
    if (target.compare_exchange_strong(expected, nullptr)) gate->Raise();
  }
};

TEST(DrainTest, WaitsForWorkQueuedBehindItsFirstRound) {
  enum class kind { selfChain, backPressureStall };
  struct testCase {
    const char* name;
    kind k;
    int want;  // count once the inbox has drained
  };
  const testCase cases[] = {
      {"closures the inbox posts to itself", kind::selfChain, 50},
      {"back-pressure stall of the inbox on a busy receiver", kind::backPressureStall, 1},
  };
  TEST_afterTailExchange.store(&drainHook::fire);
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int rep = 0; rep < 100; rep++) {
      // Heap-allocated and freed right after Drain, so that a worker still touching it shows up
      // under the address sanitizer.
      auto* in = new Inbox();
      Inbox receiver;
      platform::Signal gate, receiverRunning, receiverGate;
      std::atomic<int> count{0};
      drainHook::gate = &gate;
      drainHook::target.store(in);
      if (tc.k == kind::selfChain) {
        struct chain {
          static void step(Inbox* in, std::atomic<int>* count, int left) {
            ++*count;
            if (left > 1) in->Act(nullptr, [in, count, left] { step(in, count, left - 1); });
          }
        };
        in->Act(nullptr, [&, in] {
          gate.Wait();
          chain::step(in, &count, tc.want);
        });
      } else {
        receiver.Act(nullptr, [&] {
          receiverRunning.Raise();
          receiverGate.Wait();
        });
        in->Act(nullptr, [&, in] {
          gate.Wait();
          receiverRunning.Wait();
          receiver.Act(in, [&] { count++; });  // busy receiver: `in` stalls after this closure
          receiverGate.Raise();
        });
      }
      Drain(in);
      EXPECT_EQ(count.load(), tc.want);
      EXPECT_TRUE(in->idle());
      delete in;
      Drain(&receiver);
      if (HasFailure()) break;
    }
  }
  TEST_afterTailExchange.store(nullptr);
}

TEST(DrainTest, IdleOnlyWhileNothingIsQueuedOrRunning) {
  Inbox in;
  EXPECT_TRUE(in.idle());
  Drain(&in);  // an idle inbox drains at once
  EXPECT_TRUE(in.idle());
  platform::Signal running, gate;
  in.Act(nullptr, [&] {
    running.Raise();
    gate.Wait();
  });
  ASSERT_TRUE(running.WaitFor(10s));
  EXPECT_FALSE(in.idle());
  gate.Raise();
  Drain(&in);
  EXPECT_TRUE(in.idle());
}

TEST(SchedulerTest, PingPongIsHandedOffOnOneWorker) {
  Inbox a, b;
  constexpr int kHops = 1000;
  std::atomic<int> left{kHops};
  platform::Signal done;
  std::map<std::thread::id, int> ids;  // hops run per thread
  std::mutex mu;
  struct P {
    static void hop(Inbox* self, Inbox* other, std::atomic<int>* left, platform::Signal* done,
                    std::map<std::thread::id, int>* ids, std::mutex* mu) {
      {
        std::lock_guard<std::mutex> l(*mu);
        (*ids)[std::this_thread::get_id()]++;
      }
      if (--*left <= 0) {
        done->Raise();
        return;
      }
      other->Act(self, [=] { hop(other, self, left, done, ids, mu); });
    }
  };
  uint64_t h0 = GetSchedulerStats().handoffs;
  a.Act(nullptr, [&] { P::hop(&a, &b, &left, &done, &ids, &mu); });
  ASSERT_TRUE(done.WaitFor(30s));
  // Each post wakes the other inbox on the posting worker. The watchdog may pass one on to another
  // worker when this one is preempted for a tick (a loaded machine), so allow a few, not many.
  const uint64_t handoffs = GetSchedulerStats().handoffs - h0;
  EXPECT_GE(handoffs, uint64_t(kHops * 9 / 10));
  int most = 0;
  for (auto& [id, n] : ids) most = std::max(most, n);
  EXPECT_GE(most, kHops / 2) << ids.size() << " threads ran the hops";
  Block(&a, [] {});
  Block(&b, [] {});
}

TEST(SchedulerTest, HandedOffInboxIsNotStarvedByBusyCurrent) {
  // A closure wakes B, then its own inbox keeps working for a long time: B must run meanwhile.
  Inbox a, b;
  platform::Signal bRan, stop;
  a.Act(nullptr, [&] { b.Act(nullptr, [&] { bRan.Raise(); }); });
  a.Act(nullptr, [&] { stop.WaitFor(30s); });  // a blocks; b must be taken by another worker
  EXPECT_TRUE(bRan.WaitFor(10s));
  stop.Raise();
  Block(&a, [] {});
  Block(&b, [] {});
}

TEST(SchedulerTest, HandedOffInboxIsRunWhenClosureBlocksOutsideTheRuntime) {
  // The closure wakes B and then spins without any runtime wait: the watchdog must pass B on.
  Inbox a, b;
  std::atomic<bool> bRan{false};
  bool ranWhileSpinning = false;
  a.Act(nullptr, [&] {
    b.Act(nullptr, [&] { bRan = true; });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!bRan.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ranWhileSpinning = bRan.load();  // not merely after this closure returned
  });
  Block(&a, [] {});
  Block(&b, [] {});
  EXPECT_TRUE(ranWhileSpinning);
}

TEST(SchedulerTest, ClosureWaitingOnSlotForActorItWokeDoesNotDeadlock) {
  // A closure wakes B (B lands in this worker's hand-off slot) and then waits for B's answer in a
  // Slot: the wait must pass B on to another worker first.
  for (int i = 0; i < 50; i++) {
    Inbox a, b;
    platform::Slot<int> answer;
    platform::Signal never;
    std::optional<int> got;
    Block(&a, [&] {
      b.Act(nullptr, [&] { answer.Put(42, never); });
      got = answer.Take(never, platform::MonoNow() + 20s);
    });
    Block(&b, [] {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 42);
  }
}

// The watchdog takes a hand-off slot away from a worker that is in the middle of taking it
// without a locked instruction: before the worker looked for a watchdog at work (the worker must
// fall back to the exchange) or after it found none (the watchdog must wait for its take to end).
// Either way the handed-off inbox is taken once, and runs once.
struct slotRace {
  static inline std::atomic<Inbox*> target{nullptr};
  static inline std::atomic<int> phase{0};  // 1: worker paused in its take, 2: watchdog stealing
  static void worker(Inbox* in) {
    if (in != target.load()) return;
    int zero = 0;
    if (!phase.compare_exchange_strong(zero, 1)) return;
    while (phase.load() < 2) std::this_thread::yield();
  }
  static void watchdog(Inbox* in) {
    if (in != target.load()) return;
    int one = 1;
    phase.compare_exchange_strong(one, 2);
  }
};

TEST(SchedulerTest, WatchdogTakingAHandOffSlotAwayMidTakeTakesItOnce) {
  if (!TEST_slotTakenWithoutLock()) GTEST_SKIP() << "no expedited membarrier: slots are exchanged";
  struct testCase {
    const char* name;
    std::atomic<TestInboxHook>* hook;
  };
  const testCase cases[] = {
      {"before the worker looks for the watchdog", &TEST_slotTaking},
      {"after the worker found no watchdog", &TEST_slotTaken},
  };
  TEST_slotStealing.store(&slotRace::watchdog);
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Inbox a, b;
    std::atomic<int> ran{0};
    slotRace::phase = 0;
    slotRace::target = &b;
    tc.hook->store(&slotRace::worker);
    // b lands in the slot of a's worker, which takes it once a's closure has returned.
    a.Act(nullptr, [&] { b.Act(nullptr, [&] { ran++; }); });
    ASSERT_TRUE(eventually([&] { return ran.load() >= 1; }, 30s));
    tc.hook->store(nullptr);
    slotRace::target = nullptr;
    EXPECT_EQ(slotRace::phase.load(), 2);
    Drain(&a);
    Drain(&b);
    EXPECT_EQ(ran.load(), 1);
  }
  TEST_slotStealing.store(nullptr);
}

// Two actors answering each other on one worker: each answer takes back the inbox that its worker
// released when it ran dry, so no hop swings a tail back with a compare-and-swap.
struct tailCasCount {
  static inline std::atomic<Inbox*> a{nullptr}, b{nullptr};
  static inline std::atomic<int> n{0};
  static void count(Inbox* in) {
    if (in == a.load() || in == b.load()) n++;
  }
};

TEST(ReleaseTest, PingPongTakesBackReleasedInboxesWithoutSwingingTheirTails) {
  Inbox a, b;
  constexpr int kHops = 2000;
  std::atomic<int> left{kHops};
  platform::Signal done;
  struct P {
    static void hop(Inbox* self, Inbox* other, std::atomic<int>* left, platform::Signal* done) {
      if (--*left <= 0) {
        done->Raise();
        return;
      }
      other->Act(self, [=] { hop(other, self, left, done); });
    }
  };
  tailCasCount::a = &a;
  tailCasCount::b = &b;
  tailCasCount::n = 0;
  TEST_beforeTailCas.store(&tailCasCount::count);
  a.Act(nullptr, [&] { P::hop(&a, &b, &left, &done); });
  ASSERT_TRUE(done.WaitFor(30s));
  TEST_beforeTailCas.store(nullptr);
  // Letting go by the compare-and-swap costs one per hop; allow a few for the last hop, for a
  // worker that started out backing off, and for a watchdog passing a slot on.
  EXPECT_LE(tailCasCount::n.load(), kHops / 10);
  tailCasCount::a = nullptr;
  tailCasCount::b = nullptr;
  Drain(&a);
  Drain(&b);
}

// A worker released `first` by a plain store and went on to `second`, whose closure keeps the
// worker (it spins, with no runtime wait). A thread outside the pool that Posts, Blocks or
// PostOrActs on `first` finds it as good as idle: it claims it and runs the action itself at once,
// and may drain and destroy `first` before the worker comes back to its release (which must then
// leave `first` alone: the sanitizer builds see a touch of the freed inbox).
struct releaseSeen {
  static inline std::atomic<Inbox*> target{nullptr};
  static inline std::atomic<bool> released{false};
  static void hook(Inbox* in) {
    if (in == target.load()) released = true;
  }
};

TEST(ReleaseTest, OutsideThreadClaimsAReleasedInboxAndRunsItInPlaceAtOnce) {
  struct testCase {
    const char* name;
    void (*send)(Inbox* in, Action action);
  };
  const testCase cases[] = {
      {"Post", [](Inbox* in, Action a) { Post(in, std::move(a)); }},
      {"Block", [](Inbox* in, Action a) { Block(in, std::move(a)); }},
      {"PostOrAct", [](Inbox* in, Action a) { PostOrAct(in, nullptr, std::move(a)); }},
  };
  TEST_released.store(&releaseSeen::hook);
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto first = std::make_unique<Inbox>();
    Inbox second;
    std::atomic<bool> go{false}, secondDone{false};
    releaseSeen::released = false;
    releaseSeen::target = first.get();
    // A worker that released lately without taking the inbox back itself lets go by the
    // compare-and-swap for a while: try until one release by a plain store is seen.
    for (int attempt = 0; attempt < 10000 && !releaseSeen::released.load(); attempt++) {
      secondDone = false;
      first->Act(nullptr, [&] {
        second.Act(nullptr, [&] {
          // The worker stores the release before it takes `second` from its slot.
          if (releaseSeen::released.load()) {
            while (!go.load()) std::this_thread::yield();
          }
          secondDone = true;
        });
      });
      ASSERT_TRUE(eventually([&] { return secondDone.load() || releaseSeen::released.load(); }));
      if (!releaseSeen::released.load()) Drain(first.get());
    }
    ASSERT_TRUE(releaseSeen::released.load());
    releaseSeen::target = nullptr;
    std::thread::id ranOn;
    bool onFirst = false;
    Inbox* in = first.get();
    tc.send(in, [&ranOn, &onFirst, in] {
      ranOn = std::this_thread::get_id();
      onFirst = in->onInbox();
    });
    // Ran before the send returned, on this thread, while `second`'s closure still keeps the
    // worker that released `first`.
    if (ranOn != std::this_thread::get_id()) go = true;  // let the worker go, then fail
    ASSERT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(onFirst);
    EXPECT_FALSE(secondDone.load());
    Drain(first.get());
    first.reset();
    go = true;
    ASSERT_TRUE(eventually([&] { return secondDone.load(); }));
    Drain(&second);
  }
  TEST_released.store(nullptr);
}

// An enqueue that reads the last element of an inbox before its worker's release mark reaches it
// links behind it as behind a running closure. The worker must come back to its release after
// the next closure and hand on what was linked, even while it stays busy on the inbox it went on
// to; forced here by holding the worker between its finding the queue empty and its mark while
// another thread enqueues, and by keeping the worker on `second` with closures that post
// themselves again until the linked action has run.
struct releaseWindow {
  static inline std::atomic<Inbox*> target{nullptr};
  static inline std::atomic<int> phase{0};  // 1: worker about to release, 2: enqueued meanwhile
  static inline std::atomic<int> settled{0};
  static void beforeRelease(Inbox* in) {
    if (in != target.load()) return;
    int zero = 0;
    if (!phase.compare_exchange_strong(zero, 1)) return;
    while (phase.load() < 2) std::this_thread::yield();
  }
  static void settling(Inbox* in) {
    if (in == target.load()) settled++;
  }
};

TEST(ReleaseTest, WorkLinkedBeforeTheReleaseMarkRunsOnceTheWorkerComesBack) {
  struct testCase {
    const char* name;
    void (*send)(Inbox* in, Action action);
  };
  const testCase cases[] = {
      {"Act", [](Inbox* in, Action a) { in->Act(nullptr, std::move(a)); }},
      {"Post", [](Inbox* in, Action a) { Post(in, std::move(a)); }},
  };
  TEST_beforeRelease.store(&releaseWindow::beforeRelease);
  TEST_settling.store(&releaseWindow::settling);
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Inbox first, second;
    releaseWindow::phase = 0;
    releaseWindow::settled = 0;
    releaseWindow::target = &first;
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false}, secondDone{false};
    struct busy {
      // Keeps the worker on `second` until `ran` or `stop`, without any runtime wait, once the
      // window was reached (an attempt that missed it ends at once).
      static void loop(Inbox* second, std::atomic<int>* ran, std::atomic<bool>* stop,
                       std::atomic<bool>* done) {
        if (ran->load() != 0 || stop->load() || releaseWindow::phase.load() == 0) {
          *done = true;
          return;
        }
        second->Act(nullptr, [=] { loop(second, ran, stop, done); });
      }
    };
    // Until a worker not backing off reaches the window (see above).
    for (int attempt = 0; attempt < 10000 && releaseWindow::phase.load() == 0; attempt++) {
      secondDone = false;
      first.Act(nullptr, [&] {
        second.Act(nullptr, [&] { busy::loop(&second, &ran, &stop, &secondDone); });
      });
      // Spins rather than polls: while the worker waits in the window, the watchdog would pass
      // `second` on from its slot after a tick, and the worker would no longer be kept busy.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!secondDone.load() && releaseWindow::phase.load() == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      ASSERT_TRUE(secondDone.load() || releaseWindow::phase.load() == 1);
      if (releaseWindow::phase.load() == 0) {
        Drain(&first);
        Drain(&second);
      }
    }
    ASSERT_EQ(releaseWindow::phase.load(), 1);
    tc.send(&first, [&] { ran++; });
    EXPECT_EQ(ran.load(), 0);  // linked behind the closure that ran, not run in place
    releaseWindow::phase = 2;
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
    stop = true;
    EXPECT_TRUE(eventually([&] { return secondDone.load(); }));
    EXPECT_GE(releaseWindow::settled.load(), 1);
    Drain(&first);
    Drain(&second);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(first.idle());
    releaseWindow::target = nullptr;
  }
  TEST_beforeRelease.store(nullptr);
  TEST_settling.store(nullptr);
}

TEST(SchedulerTest, IdleWorkersRetire) {
  auto old = WorkerIdleTimeout();
  SetWorkerIdleTimeout(50ms);
  {
    std::vector<std::unique_ptr<Inbox>> boxes;
    std::atomic<int> ran{0};
    for (int i = 0; i < 2000; i++) {
      boxes.push_back(std::make_unique<Inbox>());
      boxes.back()->Act(nullptr, [&] { ran++; });
    }
    ASSERT_TRUE(eventually([&] { return ran.load() == 2000; }));
    for (auto& b : boxes) ASSERT_TRUE(eventually([&] { return InboxAccess::idle(*b); }));
  }
  EXPECT_TRUE(eventually([] { return GetSchedulerStats().workers == 0; }));
  SetWorkerIdleTimeout(old);
}

TEST(SchedulerTest, BlockingClosuresGrowThePool) {
  // More blocked closures than cores: the pool must grow instead of deadlocking.
  unsigned n = std::thread::hardware_concurrency() * 2 + 4;
  std::vector<std::unique_ptr<Inbox>> boxes;
  platform::Signal gate;
  std::atomic<unsigned> waiting{0};
  for (unsigned i = 0; i < n; i++) {
    boxes.push_back(std::make_unique<Inbox>());
    boxes.back()->Act(nullptr, [&] {
      waiting++;
      gate.Wait();
    });
  }
  EXPECT_TRUE(eventually([&] { return waiting.load() == n; }));
  gate.Raise();
  for (auto& b : boxes) Block(b.get(), [] {});
}

// A router and its links, as the overlay uses them: threads outside the pool Block on the router
// and on their link (running the action themselves when the inbox is idle) and post to the router
// naming their link; closures on either side post across with back-pressure. Workers retire after
// a millisecond of idleness and the threads pause now and then, so inboxes turn busy while the
// pool shrinks to nothing. Every Block must return; a lost wake-up leaves one waiting forever, so
// the test stops the process with the state of every inbox when nothing completes for 30 s.
TEST(StressTest, BlockFromOutsideWithBackPressureWhileWorkersRetire) {
  constexpr int kLinks = 4;
  constexpr int kRounds = 3000;
  constexpr int kGeneration = 300;
  auto oldTimeout = WorkerIdleTimeout();
  SetWorkerIdleTimeout(1ms);
  SetWorkerSpin(0ns);
  Inbox router;
  std::vector<std::unique_ptr<Inbox>> links(kLinks);
  for (auto& l : links) l = std::make_unique<Inbox>();
  std::atomic<uint64_t> progress{0};
  std::atomic<int> done{0};
  std::atomic<int> inflight{0};  // hops posted and not yet run
  auto bounce = [&](Inbox* from, Inbox* to, int hops) {
    struct Hop {
      static void go(Inbox* self, Inbox* other, int left, std::atomic<uint64_t>* p,
                     std::atomic<int>* inflight) {
        ++*p;
        if (left == 0) return;
        ++*inflight;
        other->Act(self, [self, other, left, p, inflight] {
          go(other, self, left - 1, p, inflight);
          --*inflight;
        });
      }
    };
    Hop::go(from, to, hops, &progress, &inflight);
  };
  // Each link's thread ends after a generation of rounds and a new one takes over, so threads
  // holding recycled elements and signals come and go as well.
  std::vector<std::thread> threads;
  for (int i = 0; i < kLinks; i++) {
    threads.emplace_back([&, i] {
      Inbox* link = links[i].get();
      Inbox* other = links[(i + 1) % kLinks].get();
      for (int r = 0; r < kRounds; r++) {
        if (r % kGeneration == kGeneration - 1) {
          std::thread([&, link, r] {
            Block(&router, [&, link, r] { bounce(&router, link, r % 4); });
            Block(link, [] {});
          }).join();
        }
        // Now and then a closure holds its worker long enough for the watchdog to move the
        // inbox it woke out of that worker's hand-off slot.
        if (r % 211 == 0) {
          router.Act(link, [] { std::this_thread::sleep_for(3ms); });
        }
        router.Act(link, [&, link, r] { bounce(&router, link, r % 4); });
        Block(&router, [&, other] {
          inflight++;
          other->Act(&router, [&] {
            progress++;
            inflight--;
          });
        });
        Block(link, [&, link] { bounce(link, &router, 3); });
        if (r % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * i));
        progress++;
      }
      done++;
    });
  }
  uint64_t last = progress.load();
  auto lastChange = std::chrono::steady_clock::now();
  while (done.load() < kLinks) {
    std::this_thread::sleep_for(10ms);
    uint64_t now = progress.load();
    if (now != last) {
      last = now;
      lastChange = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastChange > 30s) {
      auto st = GetSchedulerStats();
      std::fprintf(stderr, "stalled: workers %zu idle %zu; router busy %d idle %d\n", st.workers,
                   st.idleWorkers, InboxAccess::busy(router), InboxAccess::idle(router));
      for (auto& l : links) {
        std::fprintf(stderr, "  link busy %d idle %d\n", InboxAccess::busy(*l),
                     InboxAccess::idle(*l));
      }
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
  // Hops still in flight between the links and the router end in their own time.
  ASSERT_TRUE(eventually([&] { return inflight.load() == 0; }, 30s));
  Drain(&router);
  for (auto& l : links) Drain(l.get());
  // No worker may keep the short timeout into later tests: let them all retire first.
  EXPECT_TRUE(eventually([] { return GetSchedulerStats().workers == 0; }));
  SetWorkerSpin(20us);
  SetWorkerIdleTimeout(oldTimeout);
}

// Captures of up to kInlineActionSize bytes live inside the action itself; larger ones elsewhere.
TEST(InlineActionTest, FitsWithoutBoxing) {
  auto inside = [](const Action& a, const void* p) {
    auto* lo = reinterpret_cast<const char*>(&a);
    auto* c = static_cast<const char*>(p);
    return c >= lo && c < lo + sizeof(Action);
  };
  struct Fits {
    char bytes[kInlineActionSize];
  };
  struct TooBig {
    char bytes[kInlineActionSize + 1];
  };
  static const void* at = nullptr;  // not captured: the capture is exactly the limit
  Action a([fits = Fits{}]() mutable { at = &fits; });
  ASSERT_TRUE(static_cast<bool>(a));
  a();
  EXPECT_TRUE(inside(a, at));
  Action boxed([big = TooBig{}]() mutable { at = &big; });
  boxed();
  EXPECT_FALSE(inside(boxed, at));
}

using InboxDeathTest = ::testing::Test;

TEST(InboxDeathTest, NilActionAndNilActorAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Inbox in;
  EXPECT_DEATH(in.Act(nullptr, Action()), "tried to send nil action");
  EXPECT_DEATH(Block(&in, Action()), "tried to send nil action");
  EXPECT_DEATH(Block(nullptr, [] {}), "tried to send to nil actor");
  EXPECT_DEATH(Block(nullptr, Action()), "tried to send to nil actor");
  EXPECT_DEATH(Drain(nullptr), "tried to send to nil actor");
  EXPECT_DEATH(Post(&in, Action()), "tried to send nil action");
  EXPECT_DEATH(Post(nullptr, [] {}), "tried to send to nil actor");
}

// An exception escaping a closure ends the process wherever the closure runs. On the thread that
// called Block it must not unwind into the caller: the inbox would stay held, with what was queued
// behind the closure, and nobody left to run it.
TEST(InboxDeathTest, ExceptionFromClosureIsFatalOnWorkerAndOnBlockingCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Inbox in;
  EXPECT_DEATH(Block(&in, [] { throw std::runtime_error("closure failed"); }),
               "terminate called after throwing");
  EXPECT_DEATH(
      {
        in.Act(nullptr, [] { throw std::runtime_error("closure failed"); });
        std::this_thread::sleep_for(30s);
      },
      "terminate called after throwing");
}

#ifndef NDEBUG
// B stalls on A (it posted to busy A naming itself), then a closure of A Blocks on B.
void stallThenBlock() {
  Inbox a;
  Inbox b;
  platform::Signal aStarted;
  platform::Signal bPosted;
  platform::Signal go;
  a.Act(nullptr, [&] {
    aStarted.Raise();
    go.Wait();
    Block(&b, [] {});
  });
  aStarted.Wait();
  b.Act(nullptr, [&] {
    a.Act(&b, [] {});  // a is busy: b stalls until a passes the marker
    bPosted.Raise();
  });
  bPosted.Wait();
  go.Raise();
  std::this_thread::sleep_for(30s);
}

// A closure of A is blocked on busy B, then B's closure posts to A naming B.
void blockThenStall() {
  Inbox a;
  Inbox b;
  platform::Signal bStarted;
  platform::Signal aBlocking;
  platform::Signal go;
  b.Act(nullptr, [&] {
    bStarted.Raise();
    go.Wait();
    a.Act(&b, [] {});
  });
  bStarted.Wait();
  a.Act(nullptr, [&] {
    aBlocking.Raise();
    Block(&b, [] {});
  });
  aBlocking.Wait();  // a's Block notes its wait now or after b's post notes the stall: either
  go.Raise();        // way the second one finds the first
  std::this_thread::sleep_for(30s);
}

// The one wait between two actors that never resolves. Debug builds end the process with the
// reason instead of hanging, whichever of the two waits is noted first.
TEST(InboxDeathTest, BlockOnAnActorStalledOnTheCallerIsFatalInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(stallThenBlock(), "back-pressure deadlock");
  EXPECT_DEATH(blockThenStall(), "back-pressure deadlock");
}
#endif

}  // namespace
}  // namespace wayfold::actor
