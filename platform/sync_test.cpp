// Signal, Slot and Context.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/signal.h"
#include "platform/slot.h"

namespace wayfold::platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, RaiseWakesAllWaitersOnce) {
  Signal s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      s.Wait();
      woke++;
    });
  }
  s.Raise();
  s.Raise();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.WaitUntil(MonoNow() - 1s));  // raised: true even with a past deadline
}

TEST(SignalTest, WatchersRunOnceAndCanBeRemoved) {
  Signal s;
  int a = 0, b = 0;
  auto inc = [](void* p) { ++*static_cast<int*>(p); };
  int ida = s.AddWatcher(inc, &a);
  int idb = s.AddWatcher(inc, &b);
  EXPECT_NE(ida, idb);
  s.RemoveWatcher(idb);
  s.Raise();
  s.Raise();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  s.AddWatcher(inc, &c);  // already raised: runs at once
  EXPECT_EQ(c, 1);
}

// A thread that sees the signal raised may destroy it at once, even while the raising thread is
// still running watchers: the destructor waits for the raise to let go.
TEST(SignalTest, DestroyedOnceSeenRaisedWhileWatchersStillRun) {
  struct spinner {
    std::atomic<int> n{0};
    static void run(void* p) {
      for (int i = 0; i < 2000; i++) static_cast<spinner*>(p)->n.fetch_add(1);
    }
  };
  spinner sp;
  for (int r = 0; r < 200; r++) {
    auto* s = new Signal();
    for (int i = 0; i < 8; i++) s->AddWatcher(&spinner::run, &sp);
    std::thread t([s] { s->Raise(); });
    while (!s->Raised()) std::this_thread::yield();
    delete s;
    t.join();
  }
  EXPECT_EQ(sp.n.load(), 200 * 8 * 2000);
}

TEST(SlotTest, HandsOffInOrderAndBlocksWhenFull) {
  Slot<std::string> slot;
  Signal never;
  std::thread producer([&] {
    for (int i = 0; i < 100; i++) ASSERT_TRUE(slot.Put(std::to_string(i), never));
  });
  for (int i = 0; i < 100; i++) {
    auto v = slot.Take(never, MonoNow() + 10s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::to_string(i));
  }
  producer.join();
  EXPECT_FALSE(slot.TryTake().has_value());
}

TEST(SlotTest, TakeGivesUpOnDeadlineAndSignal) {
  Slot<int> slot;
  Signal never, stop;
  EXPECT_FALSE(slot.Take(never, MonoNow() + 10ms).has_value());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.Raise();  // the slot watches the signal: no Kick needed
  });
  EXPECT_FALSE(slot.Take(stop).has_value());
  t.join();
}

TEST(SlotTest, PutGivesUpWhenSignalRaisedWhileFull) {
  Slot<int> slot;
  Signal never, stop;
  ASSERT_TRUE(slot.Put(1, never));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.Raise();
  });
  EXPECT_FALSE(slot.Put(2, stop));
  t.join();
  EXPECT_EQ(slot.TryTake().value(), 1);
  EXPECT_FALSE(slot.Put(3, stop) == false);  // empty slot: a put succeeds even with stop raised
}


#ifdef WAYFOLD_SANITIZED
constexpr int kRaiseRounds = 300;
#else
constexpr int kRaiseRounds = 600;
#endif

// Waiters on several slots that all give up on one signal. The signal wakes them one slot after
// another; a waiter woken early must still see the signal raised when it looks again, however long
// the raise takes over the others. A waiter that misses it would sleep for good: after a generous
// wait the slots are kicked to free it, and it counts as missed.
TEST(SlotTest, WaitersNeverMissTheRaiseTheyGiveUpOn) {
  constexpr int kWaiters = 16;
  int missed = 0, rounds = 0;
  for (int r = 0; r < kRaiseRounds; r++) {
    Signal stop, never;
    std::vector<Slot<int>> slots(kWaiters);
    std::atomic<int> started{0}, finished{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; i++) {
      const bool put = i % 2 == 0;
      if (put) {
        ASSERT_TRUE(slots[i].Put(0, never));  // full: the next Put waits
      }
      ts.emplace_back([&, i, put] {
        started++;
        if (put) {
          EXPECT_FALSE(slots[i].Put(1, stop));
        } else {
          EXPECT_FALSE(slots[i].Take(stop).has_value());
        }
        finished++;
      });
    }
    while (started.load() < kWaiters) std::this_thread::yield();
    stop.Raise();
    MonoTime limit = MonoNow() + 2s;
    while (finished.load() < kWaiters && MonoNow() < limit) std::this_thread::yield();
    if (finished.load() < kWaiters) missed += kWaiters - finished.load();
    for (auto& s : slots) s.Kick();  // frees a waiter that missed the raise
    for (auto& t : ts) t.join();
    rounds++;
    if (missed > 0) break;  // one miss is enough to fail
  }
  EXPECT_EQ(missed, 0) << "in round " << rounds << " of " << kRaiseRounds;
}

TEST(ContextTest, CancelReachesEveryDescendantAndWakesWaiters) {
  auto root = Context::Background();
  auto a = root->WithCancel();
  auto b = a->WithCancel();
  auto c = root->WithCancel();
  std::thread waiter([&] { EXPECT_TRUE(b->DoneSignal().WaitFor(10s)); });
  a->Cancel();
  waiter.join();
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(b->Done());
  EXPECT_FALSE(c->Done());
  EXPECT_FALSE(root->Done());
  auto late = a->WithCancel();  // child of a cancelled context is cancelled at once
  EXPECT_TRUE(late->Done());
  root->Cancel();
  EXPECT_TRUE(c->Done());
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, ConcurrentCancelAndWithCancel) {
  for (int r = 0; r < 50; r++) {
    auto root = Context::Background();
    std::vector<std::shared_ptr<Context>> kids(64);
    std::thread maker([&] {
      for (auto& k : kids) k = root->WithCancel();
    });
    root->Cancel();
    maker.join();
    for (auto& k : kids) EXPECT_TRUE(k->Done());
  }
}

}  // namespace
}  // namespace wayfold::platform
