// One-shot timers served by one process-wide timer thread with a min-heap.
//
// A callback runs on the timer thread and must only post to an actor (Act) or raise a signal; it
// must not block. The owner keeps the returned handle and, in the posted closure, checks that the
// handle is still its current timer (compare pointers) before acting, so a stale firing does
// nothing.
//
// Callbacks run one at a time, in due order, on the one timer thread. A stopped timer is forgotten
// by the timer thread at once: once its owner drops the handle too, the callback and its captures
// are destroyed (outside the timer lock, so their destructors may stop or arm timers).
#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace wayfold::platform {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the pending callback from running and returns true; returns false when there was
  // none: never armed again after it fired, already stopped, or taken to run. Stop does not wait
  // for a callback that is running: it may still be running when Stop returns false. Any callback
  // due later (a timer armed afterwards to fire at once, say) runs only after it has finished.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire `d` from now; returns whether it was still pending before.
  virtual bool Reset(Duration d) = 0;
};

// Calls `f` on the timer thread once `d` has passed.
std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f);

}  // namespace wayfold::platform
