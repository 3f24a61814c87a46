#include "platform/signal.h"

#include <algorithm>

namespace wayfold::platform {

namespace {
thread_local void (*tlsBlockingHook)() = nullptr;
}

void SetBlockingHook(void (*hook)()) { tlsBlockingHook = hook; }
void BeforeBlocking() {
  if (tlsBlockingHook != nullptr) tlsBlockingHook();
}

// The flag is set first, under the lock, and only then are the watchers run and the waiters
// notified: a thread woken by a watcher (a slot waiter, a dial polling an eventfd) looks at the flag
// at once and must find it set, or it would sleep on with nothing left to wake it. Watchers run
// under the lock so that once RemoveWatcher returns, its watcher is neither running nor about to
// run, and the watcher's argument may be freed. Because a thread may see the flag (without the
// lock) while the watchers still run, the destructor takes the lock: it waits for that Raise to
// let go of the signal before its members go.
void Signal::Raise() {
  std::lock_guard<std::mutex> l(mu_);
  if (raised_.load(std::memory_order_relaxed)) return;
  raised_.store(true, std::memory_order_release);
  for (const W& w : watchers_) w.f(w.arg);
  watchers_.clear();
  cv_.notify_all();
}

Signal::~Signal() { std::lock_guard<std::mutex> l(mu_); }

bool Signal::Raised() const { return raised_.load(std::memory_order_acquire); }

void Signal::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  if (raised_) return;
  l.unlock();
  BeforeBlocking();
  l.lock();
  cv_.wait(l, [this] { return raised_.load(); });
}

bool Signal::WaitUntil(MonoTime deadline) const {
  std::unique_lock<std::mutex> l(mu_);
  if (raised_) return true;
  if (deadline <= MonoNow()) return false;
  l.unlock();
  BeforeBlocking();
  l.lock();
  if (deadline == kNoDeadline) {
    cv_.wait(l, [this] { return raised_.load(); });
    return true;
  }
  return cv_.wait_until(l, deadline, [this] { return raised_.load(); });
}

int Signal::AddWatcher(Watcher f, void* arg) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!raised_) {
      int id = nextId_++;
      watchers_.push_back(W{id, f, arg});
      return id;
    }
  }
  f(arg);
  return 0;
}

void Signal::RemoveWatcher(int id) {
  std::lock_guard<std::mutex> l(mu_);
  watchers_.erase(
      std::remove_if(watchers_.begin(), watchers_.end(), [id](const W& w) { return w.id == id; }),
      watchers_.end());
}

}  // namespace wayfold::platform
