// The elastic worker pool behind every inbox.
//
// Run queue and sleeping workers sit under one mutex; the fast paths avoid it:
//  1. A closure running on a worker that turns another inbox busy puts that inbox in the worker's
//     hand-off slot. When the current inbox goes idle, the worker runs the slot next, so two actors
//     that answer each other share one thread and nobody is woken. If the current inbox still has
//     work, the slot goes to the run queue instead, so the handed-off inbox never waits behind it.
//     Only the worker fills its slot; the worker and the watchdog (4.) both empty it. The worker
//     takes it without a locked instruction where the kernel offers an expedited membarrier, and
//     the rare side pays: the worker sets `taking`, then looks at `stealing`, and takes the slot
//     with plain loads and stores unless a watchdog is at work; the watchdog sets `stealing`, runs
//     the membarrier (a full fence on every thread of the process, which orders the worker's store
//     before its load wherever it is), then waits while `taking` is set and exchanges the slot.
//     One of the two always sees the other's flag, so a slot is never emptied twice. Without the
//     membarrier both sides exchange the slot.
//  2. Otherwise the inbox joins the run queue. `searching_` counts workers that are on their way to
//     the queue (spinning, or woken and not yet there); when it is zero the pusher wakes a sleeping
//     worker or starts a new one. Invariant under mu_: a non-empty queue has searching_ >= 1.
//  3. A worker that took the last queued inbox it was searching for passes the search on when more
//     remain, so a burst is spread over as many workers as it needs, one wake-up at a time.
//  4. The watchdog empties hand-off slots left untouched for a tick (the worker is blocked or busy
//     in a long closure); it sleeps once no slot has been used for a while.
//  5. A worker spinning for work also watches a one-place mailbox: a pusher that sees a spinner
//     drops the inbox there instead of taking the mutex, and the spinner takes it at once. The
//     spinner leaves (count down, then empty the mailbox) and the pusher checks (drop, then look
//     at the count again and take back what is left when no spinner remains) in opposite order,
//     so an inbox is never left in the mailbox with nobody to take it.
//  6. Statistics are counted per worker by its own thread (plain stores, no locked instruction on
//     the hand-off path) and summed when asked for.
#include "actor/scheduler.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "actor/runtime.h"
#include "platform/signal.h"

namespace wayfold::actor {

namespace {

using std::chrono::steady_clock;

struct Worker {
  // Counted by the worker's own thread; read under Scheduler::mu_. A fill of the slot counts as a
  // restart and a hand-off (one store on the hand-off path); a slot flushed to the run queue takes
  // its hand-off back.
  std::atomic<uint64_t> restarts{0};  // other than by filling the slot
  std::atomic<uint64_t> flushed{0};
  void bump(std::atomic<uint64_t>& c, int64_t by = 1) {
    c.store(c.load(std::memory_order_relaxed) + uint64_t(by), std::memory_order_relaxed);
  }
  std::condition_variable cv;
  bool woken = false;                  // under Scheduler::mu_
  std::atomic<Inbox*> slot{nullptr};   // hand-off slot; see 1. above
  std::atomic<bool> taking{false};     // owner: taking the slot with plain loads and stores
  std::atomic<bool> stealing{false};   // watchdog: about to take the slot away
  std::atomic<uint64_t> slotStamp{0};  // bumped by the owner each time it fills the slot
  uint64_t seenStamp = 0;              // watchdog's view
  bool seenFull = false;
};

thread_local Worker* tlsWorker = nullptr;

// A FIFO ring of inboxes that grows and never shrinks, so queueing does not allocate once warm.
class runQueue {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  void push_back(Inbox* in) {
    if (n_ == ring_.size()) grow();
    ring_[(head_ + n_) % ring_.size()] = in;
    n_++;
  }
  Inbox* front() const { return ring_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % ring_.size();
    n_--;
  }

 private:
  void grow() {
    std::vector<Inbox*> bigger(ring_.empty() ? 64 : ring_.size() * 2);
    for (size_t i = 0; i < n_; i++) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  std::vector<Inbox*> ring_;
  size_t head_ = 0;
  size_t n_ = 0;
};

class Scheduler {
 public:
  static Scheduler& Get() {
    static Scheduler* s = new Scheduler();  // never destroyed: detached workers use it to the end
    return *s;
  }

  void push(Inbox* in) {
    if (spinners_.load(std::memory_order_seq_cst) > 0) {
      Inbox* empty = nullptr;
      if (mailbox_.compare_exchange_strong(empty, in, std::memory_order_seq_cst)) {
        // The spinner may have left just before the drop: then take back whatever is still
        // there (this inbox, or one another pusher dropped) and queue it.
        if (spinners_.load(std::memory_order_seq_cst) == 0) {
          if (Inbox* back = mailbox_.exchange(nullptr, std::memory_order_seq_cst)) pushQueue(back);
        }
        return;
      }
    }
    pushQueue(in);
  }

  void schedule(Inbox* in) {
    if (Worker* w = tlsWorker; w != nullptr) {
      // Only this worker fills its slot and the watchdog only empties a full one, so an empty
      // slot stays empty until the store below: no locked instruction is needed to fill it.
      if (w->slot.load(std::memory_order_relaxed) == nullptr) {
        w->slot.store(in, std::memory_order_release);
        w->bump(w->slotStamp);
        if (watchdogAsleep_.load(std::memory_order_relaxed)) wakeWatchdog();
        return;
      }
      w->bump(w->restarts);
    } else {
      restarts_.fetch_add(1, std::memory_order_relaxed);
    }
    push(in);
  }

  // The worker takes its own hand-off slot (see 1. above).
  Inbox* take(Worker* w) {
    if (w->slot.load(std::memory_order_relaxed) == nullptr) return nullptr;
    if (!slotWithoutLock_) return w->slot.exchange(nullptr, std::memory_order_acquire);
    w->taking.store(true, std::memory_order_relaxed);
    // Keeps the compiler from swapping the store above and the load below; the processor may
    // still do so, which the watchdog's membarrier undoes.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    detail::callHook(TEST_slotTaking, w->slot.load(std::memory_order_relaxed));
    if (w->stealing.load(std::memory_order_relaxed)) [[unlikely]] {
      w->taking.store(false, std::memory_order_release);
      return w->slot.exchange(nullptr, std::memory_order_acquire);
    }
    Inbox* in = w->slot.load(std::memory_order_relaxed);
    detail::callHook(TEST_slotTaken, in);
    w->slot.store(nullptr, std::memory_order_relaxed);
    w->taking.store(false, std::memory_order_release);
    return in;
  }

  // The watchdog takes a worker's slot away (see 1. above). Requires mu_ held.
  Inbox* steal(Worker* w, Inbox* seen) {
    if (!slotWithoutLock_) return w->slot.exchange(nullptr);
    w->stealing.store(true, std::memory_order_relaxed);
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
      detail::fatal("actor: membarrier failed");
    }
    detail::callHook(TEST_slotStealing, seen);
    while (w->taking.load(std::memory_order_acquire)) std::this_thread::yield();
    Inbox* in = w->slot.exchange(nullptr, std::memory_order_acq_rel);
    w->stealing.store(false, std::memory_order_release);
    return in;
  }

  bool slotWithoutLock() const { return slotWithoutLock_; }

  void flush(Worker* w) {
    // First: coming back to a release may hand its inbox to the slot.
    if (detail::tlsReleased != nullptr) detail::settleRelease();
    if (w->slot.load(std::memory_order_relaxed) == nullptr) return;
    if (Inbox* in = w->slot.exchange(nullptr); in != nullptr) {
      w->bump(w->flushed);
      push(in);
    }
  }

  SchedulerStats stats() {
    std::lock_guard<std::mutex> l(mu_);
    SchedulerStats s;
    s.workers = all_.size();
    s.idleWorkers = idle_.size();
    s.started = started_;
    s.restarts = restarts_.load(std::memory_order_relaxed) + retiredRestarts_;
    s.handoffs = retiredHandoffs_ - handoffsStolen_.load(std::memory_order_relaxed);
    for (Worker* w : all_) {
      uint64_t fills = w->slotStamp.load(std::memory_order_relaxed);
      s.restarts += w->restarts.load(std::memory_order_relaxed) + fills;
      s.handoffs += fills - w->flushed.load(std::memory_order_relaxed);
    }
    return s;
  }

  void setIdleTimeout(platform::Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    idleTimeout_ = d;
    for (Worker* w : idle_) w->cv.notify_one();  // re-arm their waits with the new timeout
  }
  platform::Duration idleTimeout() {
    std::lock_guard<std::mutex> l(mu_);
    return idleTimeout_;
  }
  void setSpin(platform::Duration d) { spinNs_.store(d.count(), std::memory_order_relaxed); }

 private:
  Scheduler() {
    // The expedited membarrier must be registered before the first use; a kernel that has none
    // (or a sandbox that forbids it) leaves the workers on the locked exchange.
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    slotWithoutLock_ =
        cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    std::thread([this] { watchdog(); }).detach();
  }

  void pushQueue(Inbox* in) {
    std::unique_lock<std::mutex> l(mu_);
    runq_.push_back(in);
    runqLen_.store(runq_.size(), std::memory_order_relaxed);
    if (searching_ == 0) summonLocked(l);
  }

  // An inbox taken from the mailbox by a searching worker: it stops searching, as when it takes
  // one from the run queue, and passes the search on if more are queued.
  void tookFromMailbox(bool& searching) {
    if (!searching) return;  // a worker just out of a closure: nothing to hand on
    std::unique_lock<std::mutex> l(mu_);
    searching = false;
    searching_--;
    if (!runq_.empty() && searching_ == 0) summonLocked(l);
  }

  // Gets one more worker on its way to the run queue. Requires mu_ held, searching_ == 0.
  void summonLocked(std::unique_lock<std::mutex>& l) {
    searching_ = 1;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      w->cv.notify_one();
      return;
    }
    Worker* w = new Worker();
    all_.push_back(w);
    started_++;
    l.unlock();
    try {
      std::thread([this, w] { workerMain(w); }).detach();
    } catch (...) {
      detail::fatal("actor: cannot start a worker thread");
    }
    l.lock();
  }

  // Takes the oldest queued inbox. Requires mu_ held.
  Inbox* takeLocked(std::unique_lock<std::mutex>& l, bool& searching) {
    if (runq_.empty()) return nullptr;
    Inbox* in = runq_.front();
    runq_.pop_front();
    runqLen_.store(runq_.size(), std::memory_order_relaxed);
    if (searching) {
      searching = false;
      searching_--;
      if (!runq_.empty() && searching_ == 0) summonLocked(l);
    }
    return in;
  }

  void workerMain(Worker* w) {
    tlsWorker = w;
    detail::tlsHandoffSlot = &w->slot;
    platform::SetBlockingHook(&detail::flushHandoff);
    bool searching = true;  // the summoner counted this worker as searching
    for (;;) {
      Inbox* in = take(w);
      // Nothing handed off: come back to a release nobody took up, which may hand its inbox on.
      if (in == nullptr && detail::tlsReleased != nullptr) {
        detail::settleRelease();
        in = take(w);
      }
      // Just out of a closure: the answer to what it posted often comes back within a few
      // microseconds, so watch the mailbox briefly before taking the lock.
      if (in == nullptr) in = watchMailbox(searching);
      if (in == nullptr) {
        std::unique_lock<std::mutex> l(mu_);
        in = takeLocked(l, searching);
        if (in == nullptr && !searching && searching_ == 0) {
          searching = true;  // become the one spinner
          searching_++;
        }
      }
      if (in == nullptr && searching) in = spin(searching);
      if (in == nullptr && !sleep(w, searching)) break;
      if (in != nullptr) InboxAccess::run(in);
    }
    tlsWorker = nullptr;
    detail::tlsHandoffSlot = nullptr;
  }

  // Spins while searching for a queued inbox; returns it, or null with searching still set.
  Inbox* spin(bool& searching) {
    auto until = steady_clock::now() + std::chrono::nanoseconds(spinNs_.load());
    spinners_.fetch_add(1, std::memory_order_seq_cst);
    Inbox* got = nullptr;
    for (int i = 1;; i++) {
      if (mailbox_.load(std::memory_order_relaxed) != nullptr) {
        got = mailbox_.exchange(nullptr, std::memory_order_seq_cst);
        if (got != nullptr) break;
      }
      if (runqLen_.load(std::memory_order_relaxed) != 0) {
        std::unique_lock<std::mutex> l(mu_);
        if (Inbox* in = takeLocked(l, searching); in != nullptr) {
          l.unlock();
          if (Inbox* extra = leaveSpin()) pushQueue(extra);
          return in;
        }
      }
      detail::cpuRelax();
      if ((i & 63) == 0 && steady_clock::now() >= until) break;
    }
    return endSpin(got, searching);
  }

  // Watches the mailbox for up to kMailboxWatch, or until the run queue has work.
  Inbox* watchMailbox(bool& searching) {
    constexpr auto kMailboxWatch = std::chrono::microseconds(5);
    auto until = steady_clock::now() + kMailboxWatch;
    spinners_.fetch_add(1, std::memory_order_seq_cst);
    Inbox* got = nullptr;
    for (int i = 1; got == nullptr; i++) {
      if (mailbox_.load(std::memory_order_relaxed) != nullptr) {
        got = mailbox_.exchange(nullptr, std::memory_order_seq_cst);
        if (got != nullptr) break;
      }
      if (runqLen_.load(std::memory_order_relaxed) != 0) break;
      detail::cpuRelax();
      if ((i & 15) == 0 && steady_clock::now() >= until) break;
    }
    return endSpin(got, searching);
  }

  // Ends a spin that found `got` (or nothing): an inbox dropped in the mailbox meanwhile is taken
  // when nothing was found and queued otherwise.
  Inbox* endSpin(Inbox* got, bool& searching) {
    if (Inbox* extra = leaveSpin(); extra != nullptr) {
      if (got == nullptr) {
        got = extra;
      } else {
        pushQueue(extra);
      }
    }
    if (got != nullptr) tookFromMailbox(searching);
    return got;
  }

  // Stops spinning; returns an inbox dropped in the mailbox meanwhile, if any (see 5. above).
  // An inbox found there after another was taken goes to the run queue.
  Inbox* leaveSpin() {
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    return mailbox_.exchange(nullptr, std::memory_order_seq_cst);
  }

  // Sleeps until woken (returns true, searching set) or retired after the idle timeout (false).
  bool sleep(Worker* w, bool& searching) {
    std::unique_lock<std::mutex> l(mu_);
    if (!runq_.empty()) return true;  // loop again and take it
    if (searching) {
      searching = false;
      searching_--;
    }
    idle_.push_back(w);
    w->woken = false;
    auto deadline = steady_clock::now() + idleTimeout_;
    while (!w->woken) {
      if (w->cv.wait_until(l, deadline) == std::cv_status::timeout) {
        if (w->woken) break;
        if (steady_clock::now() < deadline) continue;
        idle_.erase(std::find(idle_.begin(), idle_.end(), w));
        all_.erase(std::find(all_.begin(), all_.end(), w));
        uint64_t fills = w->slotStamp.load(std::memory_order_relaxed);
        retiredRestarts_ += w->restarts.load(std::memory_order_relaxed) + fills;
        retiredHandoffs_ += fills - w->flushed.load(std::memory_order_relaxed);
        l.unlock();
        delete w;
        return false;
      }
      deadline = std::min(deadline, steady_clock::now() + idleTimeout_);
    }
    w->woken = false;
    searching = true;
    return true;
  }

  void wakeWatchdog() {
    std::lock_guard<std::mutex> l(watchMu_);
    watchCv_.notify_one();
  }

  void watchdog() {
    constexpr auto kTick = std::chrono::milliseconds(1);
    constexpr int kQuietTicks = 200;
    int quiet = 0;
    std::vector<Inbox*> stolen;
    for (;;) {
      if (quiet >= kQuietTicks) {
        std::unique_lock<std::mutex> wl(watchMu_);
        watchdogAsleep_.store(true);
        if (!anySlotFull()) watchCv_.wait(wl);
        watchdogAsleep_.store(false);
        quiet = 0;
      }
      std::this_thread::sleep_for(kTick);
      bool any = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (Worker* w : all_) {
          uint64_t stamp = w->slotStamp.load(std::memory_order_relaxed);
          Inbox* seen = w->slot.load();
          bool full = seen != nullptr;
          any |= full;
          if (full && w->seenFull && stamp == w->seenStamp) {
            if (Inbox* in = steal(w, seen); in != nullptr) {
              handoffsStolen_.fetch_add(1, std::memory_order_relaxed);
              stolen.push_back(in);
            }
          }
          w->seenFull = full;
          w->seenStamp = stamp;
        }
      }
      for (Inbox* in : stolen) push(in);
      stolen.clear();
      quiet = any ? 0 : quiet + 1;
    }
  }

  bool anySlotFull() {
    std::lock_guard<std::mutex> l(mu_);
    for (Worker* w : all_) {
      if (w->slot.load() != nullptr) return true;
    }
    return false;
  }

  std::mutex mu_;
  runQueue runq_;
  std::atomic<size_t> runqLen_{0};
  std::vector<Worker*> idle_;  // sleeping workers, most recently idle last
  std::vector<Worker*> all_;
  int searching_ = 0;
  uint64_t started_ = 0;
  platform::Duration idleTimeout_ = std::chrono::seconds(5);
  std::atomic<int64_t> spinNs_{20'000};
  std::atomic<uint64_t> restarts_{0};         // by threads outside the pool
  std::atomic<uint64_t> handoffsStolen_{0};  // slots the watchdog emptied
  uint64_t retiredRestarts_ = 0;             // under mu_: counts of workers that retired
  uint64_t retiredHandoffs_ = 0;
  std::atomic<Inbox*> mailbox_{nullptr};     // see 5. above
  std::atomic<int> spinners_{0};
  bool slotWithoutLock_ = false;  // set once before any worker starts; see 1. above

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::atomic<bool> watchdogAsleep_{false};
};

}  // namespace

SchedulerStats GetSchedulerStats() { return Scheduler::Get().stats(); }
void SetWorkerIdleTimeout(platform::Duration d) { Scheduler::Get().setIdleTimeout(d); }
platform::Duration WorkerIdleTimeout() { return Scheduler::Get().idleTimeout(); }
void SetWorkerSpin(platform::Duration d) { Scheduler::Get().setSpin(d); }
bool OnWorkerThread() { return tlsWorker != nullptr; }

std::atomic<TestInboxHook> TEST_slotTaking{nullptr};
std::atomic<TestInboxHook> TEST_slotTaken{nullptr};
std::atomic<TestInboxHook> TEST_slotStealing{nullptr};
bool TEST_slotTakenWithoutLock() { return Scheduler::Get().slotWithoutLock(); }

namespace detail {
void schedule(Inbox* in) { Scheduler::Get().schedule(in); }
void flushHandoff() {
  if (Worker* w = tlsWorker; w != nullptr) Scheduler::Get().flush(w);
}
void afterClosure() {
  if (Worker* w = tlsWorker; w != nullptr && w->slot.load(std::memory_order_relaxed) != nullptr) {
    Scheduler::Get().flush(w);
  }
}
Inbox* takeHandoff() {
  Worker* w = tlsWorker;
  return w != nullptr ? Scheduler::Get().take(w) : nullptr;
}
constinit thread_local const std::atomic<Inbox*>* tlsHandoffSlot = nullptr;
}  // namespace detail

}  // namespace wayfold::actor
