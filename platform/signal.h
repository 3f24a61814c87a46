// Signal: a one-shot event. Raise once (later raises do nothing); any number of threads wait.
//
// A signal is raised before its watchers run and its waiters wake, so whatever a watcher wakes
// finds Raised() true. Destruction: once nothing waits on the signal, watches it or may still call
// Raise, it may be destroyed, even while a Raise that some thread saw begin (Raised() true) is
// still running its watchers: the destructor takes the signal's lock, so it waits for that Raise
// to finish. Seeing Raised() true without the lock therefore suffices; only a Raise yet to begin
// must be ruled out by the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace wayfold::platform {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  void Raise();
  bool Raised() const;
  void Wait() const;
  // Waits until raised or `deadline`; returns whether it was raised.
  bool WaitUntil(MonoTime deadline) const;
  bool WaitFor(Duration d) const { return WaitUntil(MonoNow() + d); }

  // Calls `f` (once, on the raising thread, or at once if already raised). For wake-ups such as an
  // eventfd; `f` must not block nor use this signal. Returns an id for RemoveWatcher; once
  // RemoveWatcher returns, `f` is not running and will not run.
  using Watcher = void (*)(void*);
  int AddWatcher(Watcher f, void* arg);
  void RemoveWatcher(int id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> raised_{false};  // written under mu_, read without it
  struct W {
    int id;
    Watcher f;
    void* arg;
  };
  std::vector<W> watchers_;
  int nextId_ = 1;
};

// Blocking hook: a thread may register a function that the platform's blocking waits (Signal,
// Slot, Conn, Listener) call before they sleep. The actor scheduler uses it on its workers to pass
// on work it holds for later before the thread blocks. `hook` must not block.
void SetBlockingHook(void (*hook)());
// Calls the calling thread's blocking hook, if any.
void BeforeBlocking();

}  // namespace wayfold::platform
