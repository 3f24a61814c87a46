// The process-wide timer thread: a min-heap of (due time, generation, timer).
//
// Stop and Reset bump the timer's generation, so heap entries made before them become stale and are
// skipped when they come up; the heap is rebuilt when stale entries outnumber live ones. Callbacks
// run on the timer thread, outside the lock.
#include "platform/timer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace wayfold::platform {

namespace {

// now + d, saturating instead of overflowing for very long durations.
MonoTime dueIn(Duration d) {
  MonoTime now = MonoNow();
  if (d <= Duration::zero()) return now;
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

class timerImpl final : public Timer, public std::enable_shared_from_this<timerImpl> {
 public:
  explicit timerImpl(std::function<void()> f) : f_(std::move(f)) {}
  bool Stop() override;
  bool Reset(Duration d) override;

  // Under the service lock.
  bool pending_ = false;
  uint64_t gen_ = 0;
  std::function<void()> f_;
};

struct entry {
  MonoTime when;
  uint64_t gen;
  std::shared_ptr<timerImpl> t;
};
struct later {
  bool operator()(const entry& a, const entry& b) const { return a.when > b.when; }
};

class timerService {
 public:
  static timerService& Get() {
    static timerService* s = new timerService();  // never destroyed: the thread runs to the end
    return *s;
  }

  // Arms `t` to fire at `when`; returns whether it was pending before.
  bool arm(const std::shared_ptr<timerImpl>& t, MonoTime when) {
    std::lock_guard<std::mutex> l(mu_);
    bool was = t->pending_;
    if (!was) live_++;
    t->pending_ = true;
    t->gen_++;
    heap_.push_back(entry{when, t->gen_, t});
    std::push_heap(heap_.begin(), heap_.end(), later{});
    compactLocked();
    if (heap_.front().t == t && heap_.front().gen == t->gen_) cv_.notify_one();
    return was;
  }

  bool stop(timerImpl* t) {
    std::lock_guard<std::mutex> l(mu_);
    if (!t->pending_) return false;
    t->pending_ = false;
    t->gen_++;
    live_--;
    compactLocked();
    return true;
  }

 private:
  timerService() {
    std::thread([this] { loop(); }).detach();
  }

  void compactLocked() {
    if (heap_.size() < 64 || heap_.size() < 2 * live_) return;
    std::vector<entry> keep;
    keep.reserve(live_);
    for (entry& e : heap_) {
      if (e.t->pending_ && e.gen == e.t->gen_) keep.push_back(std::move(e));
    }
    heap_.swap(keep);
    std::make_heap(heap_.begin(), heap_.end(), later{});
  }

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      entry& top = heap_.front();
      if (!top.t->pending_ || top.gen != top.t->gen_) {
        std::pop_heap(heap_.begin(), heap_.end(), later{});
        heap_.pop_back();
        continue;
      }
      if (top.when > MonoNow()) {
        // A copy: the heap may grow (and move its entries) while this thread waits unlocked.
        const MonoTime when = top.when;
        cv_.wait_until(l, when);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), later{});
      std::shared_ptr<timerImpl> t = std::move(heap_.back().t);
      heap_.pop_back();
      t->pending_ = false;
      live_--;
      std::function<void()>* f = &t->f_;
      l.unlock();
      (*f)();
      t.reset();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entry> heap_;
  size_t live_ = 0;
};

bool timerImpl::Stop() { return timerService::Get().stop(this); }
bool timerImpl::Reset(Duration d) { return timerService::Get().arm(shared_from_this(), dueIn(d)); }

}  // namespace

std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) {
  auto t = std::make_shared<timerImpl>(std::move(f));
  timerService::Get().arm(t, dueIn(d));
  return t;
}

}  // namespace wayfold::platform
