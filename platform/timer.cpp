// The process-wide timer thread: a min-heap of armed timers, each knowing its place in the heap.
//
// A timer is in the heap exactly while it is pending: Stop takes it out and Reset moves it, so the
// heap never holds stale entries. The heap's reference to a timer (and with it the callback and
// its captures) is dropped only after the service lock is released, on the thread that took the
// timer out, so a destructor that runs then may use any timer.
#include "platform/timer.h"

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

constexpr size_t kNotArmed = SIZE_MAX;

class timerImpl final : public Timer, public std::enable_shared_from_this<timerImpl> {
 public:
  explicit timerImpl(std::function<void()> f) : f_(std::move(f)) {}
  bool Stop() override;
  bool Reset(Duration d) override;

  const std::function<void()> f_;
  // Under the service lock: the timer's index in the heap, kNotArmed while not pending.
  size_t idx_ = kNotArmed;
};

struct entry {
  MonoTime when;
  uint64_t order;  // arming order, so timers due at the same time fire in the order armed
  std::shared_ptr<timerImpl> t;
};

bool before(const entry& a, const entry& b) {
  return a.when < b.when || (a.when == b.when && a.order < b.order);
}

class timerService {
 public:
  static timerService& Get() {
    static timerService* s = new timerService();  // never destroyed: the thread runs to the end
    return *s;
  }

  // Arms `t` to fire at `when`; returns whether it was pending before.
  bool arm(std::shared_ptr<timerImpl> t, MonoTime when) {
    std::lock_guard<std::mutex> l(mu_);
    const bool was = t->idx_ != kNotArmed;
    size_t i = t->idx_;
    if (was) {
      heap_[i].when = when;
      heap_[i].order = nextOrder_++;
      i = siftDown(siftUp(i));
    } else {
      heap_.push_back(entry{when, nextOrder_++, std::move(t)});
      i = heap_.size() - 1;
      heap_[i].t->idx_ = i;
      i = siftUp(i);
    }
    if (i == 0) cv_.notify_one();
    return was;
  }

  bool stop(timerImpl* t) {
    std::shared_ptr<timerImpl> out;  // released after the unlock
    std::lock_guard<std::mutex> l(mu_);
    if (t->idx_ == kNotArmed) return false;
    out = removeAt(t->idx_);
    return true;
  }

 private:
  timerService() {
    std::thread([this] { loop(); }).detach();
  }

  void place(size_t i, entry e) {
    heap_[i] = std::move(e);
    heap_[i].t->idx_ = i;
  }
  size_t siftUp(size_t i) {
    entry e = std::move(heap_[i]);
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!before(e, heap_[parent])) break;
      place(i, std::move(heap_[parent]));
      i = parent;
    }
    place(i, std::move(e));
    return i;
  }
  size_t siftDown(size_t i) {
    entry e = std::move(heap_[i]);
    const size_t n = heap_.size();
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && before(heap_[c + 1], heap_[c])) c++;
      if (!before(heap_[c], e)) break;
      place(i, std::move(heap_[c]));
      i = c;
    }
    place(i, std::move(e));
    return i;
  }
  // Takes the entry at `i` out of the heap and hands back its timer, no longer pending.
  std::shared_ptr<timerImpl> removeAt(size_t i) {
    std::shared_ptr<timerImpl> t = std::move(heap_[i].t);
    t->idx_ = kNotArmed;
    const size_t last = heap_.size() - 1;
    if (i != last) {
      place(i, std::move(heap_[last]));
      heap_.pop_back();
      siftDown(siftUp(i));
    } else {
      heap_.pop_back();
    }
    return t;
  }

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      // A copy: the heap may change while this thread waits unlocked.
      const MonoTime when = heap_.front().when;
      if (when > MonoNow()) {
        cv_.wait_until(l, when);
        continue;
      }
      std::shared_ptr<timerImpl> t = removeAt(0);
      l.unlock();
      t->f_();
      t.reset();  // may be the last reference: the callback's captures go here, unlocked
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entry> heap_;
  uint64_t nextOrder_ = 0;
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
