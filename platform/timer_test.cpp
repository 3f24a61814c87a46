#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/signal.h"

namespace wayfold::platform {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, FiresOnceAfterDuration) {
  Signal fired;
  std::atomic<int> n{0};
  MonoTime start = MonoNow();
  auto t = AfterFunc(20ms, [&] {
    n++;
    fired.Raise();
  });
  ASSERT_TRUE(fired.WaitFor(10s));
  EXPECT_GE(MonoNow() - start, 20ms);
  EXPECT_FALSE(t->Stop());  // already ran
  EXPECT_EQ(n.load(), 1);
}

TEST(TimerTest, FiresInDueOrder) {
  std::mutex mu;
  std::vector<int> order;
  Signal done;
  std::vector<std::shared_ptr<Timer>> ts;
  for (int i : {5, 1, 4, 2, 3}) {
    ts.push_back(AfterFunc(i * 15ms, [&, i] {
      bool last;
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
        last = order.size() == 5;
      }
      if (last) done.Raise();  // after the unlock: the test may return at once
    }));
  }
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(TimerTest, StopPreventsFiring) {
  std::atomic<bool> ran{false};
  auto t = AfterFunc(30ms, [&] { ran = true; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  // A later timer fires; the stopped one, due earlier, must not have.
  Signal later;
  auto t2 = AfterFunc(60ms, [&] { later.Raise(); });
  ASSERT_TRUE(later.WaitFor(10s));
  EXPECT_FALSE(ran.load());
}

TEST(TimerTest, ResetRearmsAndReportsPending) {
  Signal fired;
  std::atomic<int> n{0};
  auto t = AfterFunc(10s, [&] {
    n++;
    fired.Raise();
  });
  EXPECT_TRUE(t->Reset(10ms));  // was pending
  ASSERT_TRUE(fired.WaitFor(10s));
  EXPECT_FALSE(t->Reset(10ms));  // had fired
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && n.load() < 2; i++) std::this_thread::sleep_for(5ms);
    return n.load() == 2;
  }());
  EXPECT_FALSE(t->Reset(1h));  // had fired again
  EXPECT_TRUE(t->Stop());
}

TEST(TimerTest, StopAndResetRaceWithFiring) {
  // Hammer Stop/Reset on short timers from several threads; each callback runs at most once per
  // arming and a stopped timer never fires afterwards.
  constexpr int kTimers = 200;
  std::vector<std::shared_ptr<Timer>> ts;
  std::vector<std::atomic<int>> fires(kTimers);
  for (int i = 0; i < kTimers; i++) ts.push_back(AfterFunc(1ms, [&fires, i] { fires[i]++; }));
  std::vector<std::thread> th;
  for (int k = 0; k < 4; k++) {
    th.emplace_back([&, k] {
      for (int r = 0; r < 200; r++) {
        auto& t = ts[(r * 7 + k) % kTimers];
        if (r % 2) {
          t->Reset(std::chrono::microseconds(r % 5));
        } else {
          t->Stop();
        }
      }
    });
  }
  for (auto& t : th) t.join();
  for (auto& t : ts) t->Stop();
  // A callback taken to run before its Stop may still be running (Stop returned false). Callbacks
  // run one at a time on the timer thread, so once a timer armed now to fire at once has run,
  // every earlier callback has finished.
  Signal settled;
  auto s = AfterFunc(Duration::zero(), [&] { settled.Raise(); });
  ASSERT_TRUE(settled.WaitFor(10s));
  std::vector<int> snapshot;
  for (auto& f : fires) snapshot.push_back(f.load());
  // After everything is stopped nothing fires any more.
  Signal probe;
  auto p = AfterFunc(30ms, [&] { probe.Raise(); });
  ASSERT_TRUE(probe.WaitFor(10s));
  for (int i = 0; i < kTimers; i++) EXPECT_EQ(fires[i].load(), snapshot[i]);
}
TEST(TimerTest, HugeDurationDoesNotOverflow) {
  std::atomic<bool> ran{false};
  auto t = AfterFunc(Duration::max(), [&] { ran = true; });
  Signal probe;
  auto p = AfterFunc(5ms, [&] { probe.Raise(); });
  ASSERT_TRUE(probe.WaitFor(10s));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(t->Stop());
}

// Stops `other` when destroyed, as an owner that stops its second timer on the way out does.
struct stopsOnDestroy {
  std::shared_ptr<Timer> other;
  std::atomic<bool>* gone;
  ~stopsOnDestroy() {
    other->Stop();
    *gone = true;
  }
};

// A stopped timer's callback goes with the handle, not at its old due time; its captures'
// destructor may use another timer, and the timer thread keeps serving everyone.
TEST(TimerTest, StoppedCallbackReleasedAtOnceAndMayUseTimers) {
  std::atomic<bool> gone{false};
  auto other = AfterFunc(1h, [] {});
  auto obj = std::make_shared<stopsOnDestroy>(stopsOnDestroy{other, &gone});
  std::weak_ptr<stopsOnDestroy> watch = obj;
  auto t = AfterFunc(1h, [obj] { (void)obj; });
  obj.reset();
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(watch.expired());  // the handle still holds the callback
  t.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(gone.load());
  Signal probe;
  auto p = AfterFunc(1ms, [&] { probe.Raise(); });
  EXPECT_TRUE(probe.WaitFor(10s));
}

// Many stopped timers whose captures stop other timers when they go, dropped right after Stop
// while new timers are armed: the heap's upkeep must not destroy them under its lock either.
void manyStoppedTimers() {
  std::atomic<bool> gone{false};
  std::vector<std::shared_ptr<Timer>> keep;
  for (int i = 0; i < 500; i++) {
    auto obj = std::make_shared<stopsOnDestroy>(stopsOnDestroy{AfterFunc(1h, [] {}), &gone});
    auto t = AfterFunc(std::chrono::milliseconds(1 + i % 20), [obj] { (void)obj; });
    obj.reset();
    if (i % 2) {
      t->Stop();
    } else {
      keep.push_back(t);  // fires: its captures go on the timer thread after the callback
    }
  }
  Signal probe;
  auto p = AfterFunc(50ms, [&] { probe.Raise(); });
  EXPECT_TRUE(probe.WaitFor(10s));
  EXPECT_TRUE(gone.load());
}

TEST(TimerTest, ManyStoppedCallbacksWithTimerUsingDestructors) {
  // A destructor run under the timer lock would deadlock this thread on that lock: the work runs
  // on a thread of its own and the test gives up on it (ending the process) after a long wait.
  Signal finished;
  std::thread worker([&] {
    manyStoppedTimers();
    finished.Raise();
  });
  if (!finished.WaitFor(20s)) {
    ADD_FAILURE() << "timer lock deadlocked by a destructor";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  worker.join();
}

}  // namespace
}  // namespace wayfold::platform
