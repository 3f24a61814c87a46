// Spare threads: jobs that would each start a thread of their own (one per client connection,
// one per relay direction) run on threads that are kept for a while after their job ends, so a
// server that serves many short connections does not pay for a new thread on each of them.
//
// A job runs on an idle spare thread when there is one, on a new thread otherwise; RunOnSpareThread
// never waits for another job. A thread whose job has returned (and whose job object has been
// destroyed, so what it captured is released) waits up to kSpareIdle for the next one and then
// ends; at most kMaxSpare threads wait at once, any beyond that end at once. Callers bound how
// many jobs run at once themselves, as they bounded their threads before.
//
// Jobs are independent: nothing waits for a job to end unless the job says so itself (a caller
// that must know signals from inside the job, as a detached thread would). Callable from any
// thread. The pool lives until the process ends.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/clock.h"

namespace wayfold::platform {

// How long an idle spare thread waits for a job before it ends.
inline constexpr Duration kSpareIdle = std::chrono::seconds(10);
// Most idle spare threads kept at once.
inline constexpr std::size_t kMaxSpare = 64;

// Runs `job` on a spare thread (throws std::system_error, as std::thread does, when no thread
// can be started).
void RunOnSpareThread(std::function<void()> job);

// Idle spare threads now (for tests).
std::size_t SpareThreadsIdle();

}  // namespace wayfold::platform
