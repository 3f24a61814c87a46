// The worker scheduler: an elastic pool of threads that drain busy inboxes.
//
// An inbox that turns busy is handed to a worker: to the worker whose closure made it busy (its
// one-place hand-off slot, run as soon as the current inbox goes idle), else to the run queue,
// where an idle worker takes it; a new worker is started when none is idle or looking for work. A
// worker that finds nothing spins briefly, then sleeps, and retires after the idle timeout.
// Closures may block: every queued inbox is picked up by some worker that is not blocked, so the
// pool grows instead of deadlocking. A hand-off slot is emptied into the run queue whenever its
// worker still has work on its current inbox, blocks in the runtime (Block, platform
// waits) or keeps it for more than about a millisecond. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace wayfold::actor {

class Inbox;

struct SchedulerStats {
  size_t workers = 0;      // live worker threads
  size_t idleWorkers = 0;  // of which asleep waiting for work
  uint64_t started = 0;    // worker threads started since the process began
  uint64_t restarts = 0;   // inboxes that turned from idle to busy
  uint64_t handoffs = 0;   // of which run by the worker whose closure woke them
};
SchedulerStats GetSchedulerStats();

// How long a sleeping worker waits for work before it retires (default 5 s).
void SetWorkerIdleTimeout(platform::Duration d);
platform::Duration WorkerIdleTimeout();
// How long a worker that ran out of work spins looking for more before it sleeps (default 20 µs).
void SetWorkerSpin(platform::Duration d);

// Whether the calling thread is a worker of the pool.
bool OnWorkerThread();

namespace detail {
// Hands a freshly busy inbox to a worker (Inbox::restart).
void schedule(Inbox* in);
// Moves the calling worker's hand-off slot, if any, to the run queue; called before blocking.
void flushHandoff();
// Called by the inbox loop after each closure when more work follows on the same inbox.
void afterClosure();
// Empties the calling worker's hand-off slot and returns what it held (null off the pool).
Inbox* takeHandoff();
// The calling worker's hand-off slot; null on threads outside the pool.
extern constinit thread_local const std::atomic<Inbox*>* tlsHandoffSlot;
// Whether the calling thread is a worker whose hand-off slot holds an inbox to run next.
inline bool handoffWaiting() {
  const std::atomic<Inbox*>* slot = tlsHandoffSlot;
  return slot != nullptr && slot->load(std::memory_order_relaxed) != nullptr;
}
}  // namespace detail

}  // namespace wayfold::actor
