#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace wayfold::platform
