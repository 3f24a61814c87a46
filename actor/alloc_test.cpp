// Posting must not allocate: captures up to 64 bytes live inside the closure, and queue elements
// and stop signals are recycled. A counting operator new checks it (for this test binary only).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "actor/actor.h"
#include "actor/scheduler.h"

namespace {
thread_local size_t tlsAllocs = 0;
}

void* operator new(std::size_t n) {
  tlsAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  tlsAllocs++;
  size_t al = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace wayfold::actor {
namespace {

TEST(AllocTest, InlineFunctionUpTo64BytesDoesNotAllocate) {
  struct cap64 {
    std::array<char, 64> b;
  };
  struct cap65 {
    std::array<char, 65> b;
  };
  cap64 small{};
  cap65 big{};
  auto ptr = std::make_shared<int>(1);
  size_t before = tlsAllocs;
  {
    Action a([small] { (void)small; });
    Action b([ptr, x = 1, y = 2.0] { (void)x, (void)y; });
    Action moved(std::move(a));
    moved();
    b();
  }
  EXPECT_EQ(tlsAllocs - before, 0u);
  before = tlsAllocs;
  {
    Action c([big] { (void)big; });
  }
  EXPECT_EQ(tlsAllocs - before, 1u);  // 65 bytes: boxed on the heap
}

TEST(AllocTest, PostingAndBlockReuseRecycledRecords) {
  Inbox in;
  std::atomic<int> n{0};
  // Warm the pool: a worker is started (and allocated) when a post finds none asleep or
  // searching, which happens whenever the only worker is between two inboxes.
  {
    constexpr int kWorkers = 4;
    std::array<Inbox, kWorkers> hold;
    std::atomic<int> started{0};
    for (Inbox& h : hold) {
      h.Act(nullptr, [&started] {
        started++;
        while (started.load() < kWorkers) std::this_thread::yield();
      });
    }
    for (Inbox& h : hold) Block(&h, [] {});
  }
  // Warm the free lists.
  for (int i = 0; i < 20000; i++) in.Act(nullptr, [&n] { n++; });
  Block(&in, [] {});
  // A post may still start a worker on a loaded machine (the elastic pool grows when every
  // worker is busy elsewhere); that thread's start is not a record. An attempt during which no
  // worker started must allocate nothing.
  bool measured = false;
  for (int attempt = 0; attempt < 5 && !measured; attempt++) {
    const uint64_t started = GetSchedulerStats().started;
    size_t before = tlsAllocs;
    for (int round = 0; round < 10; round++) {
      for (int i = 0; i < 100; i++) in.Act(nullptr, [&n, i] { n += i & 1; });
      Block(&in, [] {});
    }
    if (GetSchedulerStats().started != started) continue;
    measured = true;
    EXPECT_EQ(tlsAllocs - before, 0u);
  }
  EXPECT_TRUE(measured) << "a worker started in every attempt";
  EXPECT_GT(n.load(), 20000);
}

}  // namespace
}  // namespace wayfold::actor
