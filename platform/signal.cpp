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

// Watchers run under the lock so that once RemoveWatcher returns, its watcher is neither running
// nor about to run, and the watcher's argument may be freed. The flag is set last: a thread that
// sees it raised (without the lock) may destroy the signal, and by then only the unlock remains.
// Waiters woken by the notification re-check the flag only after taking the lock, so they see it.
void Signal::Raise() {
  std::lock_guard<std::mutex> l(mu_);
  if (raised_.load(std::memory_order_relaxed)) return;
  for (const W& w : watchers_) w.f(w.arg);
  watchers_.clear();
  cv_.notify_all();
  raised_.store(true, std::memory_order_release);
}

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
