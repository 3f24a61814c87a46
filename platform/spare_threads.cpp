// Spare threads: a stack of idle threads, each waiting on its own condition variable for a job.
//   RunOnSpareThread: take the most recently idled thread (its stack and caches are warm) and
//     hand it the job, or start a new thread with it.
//   A thread: run the job, destroy it, then push itself on the idle stack (unless kMaxSpare wait
//     already) and wait; a job handed over wakes it, kSpareIdle without one ends it.
#include "platform/spare_threads.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace wayfold::platform {

namespace {

struct spare {
  std::condition_variable cv;
  std::function<void()> job;  // set by the hand-over, under the pool's lock
};

struct sparePool {
  std::mutex mu;
  std::vector<spare*> idle;  // guarded by mu; the back is the most recently idled
};

// Never destroyed: idle threads may still wait on it while the process exits.
sparePool& pool() {
  static sparePool* p = new sparePool;
  return *p;
}

void spareLoop(std::function<void()> job) {
  sparePool& p = pool();
  spare self;
  for (;;) {
    job();
    job = nullptr;  // releases what the job captured before the thread waits
    std::unique_lock<std::mutex> l(p.mu);
    if (p.idle.size() >= kMaxSpare) return;
    p.idle.push_back(&self);
    const bool handed = self.cv.wait_for(l, kSpareIdle, [&] { return bool(self.job); });
    if (!handed) {
      // Still on the stack: nobody took this thread, so it leaves the stack and ends.
      for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
        if (*it == &self) {
          p.idle.erase(it);
          break;
        }
      }
      return;
    }
    job = std::move(self.job);
    self.job = nullptr;
  }
}

}  // namespace

void RunOnSpareThread(std::function<void()> job) {
  sparePool& p = pool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.idle.empty()) {
      spare* s = p.idle.back();
      p.idle.pop_back();
      s->job = std::move(job);
      s->cv.notify_one();
      return;
    }
  }
  std::thread(spareLoop, std::move(job)).detach();
}

std::size_t SpareThreadsIdle() {
  sparePool& p = pool();
  std::lock_guard<std::mutex> l(p.mu);
  return p.idle.size();
}

}  // namespace wayfold::platform
