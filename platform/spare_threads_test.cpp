#include "platform/spare_threads.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace wayfold::platform {
namespace {

using namespace std::chrono_literals;

// Waits (polling, bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A latch the jobs wait on.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void arrive() {
    std::lock_guard<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
  }
  void waitOpen() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  bool waitArrived(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(SpareThreads, SequentialJobsReuseAThread) {
  std::set<long> tids;
  for (int i = 0; i < 40; ++i) {
    std::atomic<long> tid{0};
    RunOnSpareThread([&] { tid = long(::syscall(SYS_gettid)); });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    ASSERT_TRUE(eventually([] { return SpareThreadsIdle() > 0; }));
    tids.insert(tid.load());
  }
  // A thread per job would have given 40 different threads.
  EXPECT_LE(tids.size(), 4u);
}

TEST(SpareThreads, JobsNeverWaitForEachOther) {
  // More jobs than are ever kept idle, all blocked at once: each must have started. The gate is
  // shared with the jobs, which may still be leaving it when the test ends.
  const int n = int(kMaxSpare) + 16;
  auto g = std::make_shared<gate>();
  for (int i = 0; i < n; ++i) {
    RunOnSpareThread([g] {
      g->arrive();
      g->waitOpen();
    });
  }
  ASSERT_TRUE(g->waitArrived(n));
  g->release();
  // Those beyond the idle limit end; the rest wait for work.
  ASSERT_TRUE(eventually([] { return SpareThreadsIdle() == kMaxSpare; }));
}

TEST(SpareThreads, WhatAJobCapturedIsReleasedBeforeTheThreadIdles) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  RunOnSpareThread([held = std::move(held), &ran] { ran = *held == 7; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace wayfold::platform
