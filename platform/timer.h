// One-shot timers served by one process-wide timer thread with a min-heap.
//
// A callback runs on the timer thread and must only post to an actor (Act) or raise a signal; it
// must not block. The owner keeps the returned handle and, in the posted closure, checks that the
// handle is still its current timer (compare pointers) before acting, so a stale firing does
// nothing.
#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace wayfold::platform {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running; returns false if it already ran or was stopped.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire `d` from now; returns whether it was still pending before.
  virtual bool Reset(Duration d) = 0;
};

// Calls `f` on the timer thread once `d` has passed.
std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f);

}  // namespace wayfold::platform
