// Internals of the actor runtime shared by the inbox, the scheduler and their tests.
//
// queueElem is one queued closure; stopSig is a one-place signal used by Block and by
// back-pressure. Both are recycled through process-wide free lists (`elems`, `stops`). Nothing here
// is for use outside actor/ except the TEST_ hooks, which tests use to force rare interleavings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "actor/actor.h"

namespace wayfold::actor {

namespace detail {
struct stopSig;
}

// Gives the scheduler and tests access to an inbox's private worker entry points and fields.
struct InboxAccess {
  static void run(Inbox* in) { in->run(); }
  // Queues `action` (may be empty) and posts `after` once the worker is past it.
  static void enqueueMarked(Inbox* in, Action action, detail::stopSig* after) {
    in->enqueueMarked(std::move(action), after);
  }
  // Like enqueueMarked, but when the inbox was idle the calling thread runs `action` itself and
  // hands whatever was queued behind it to a worker.
  static void enqueueOrRun(Inbox* in, Action action, detail::stopSig* after) {
    in->enqueueOrRun(std::move(action), after);
  }
  static bool idle(const Inbox& in) { return in.idle(); }
  static void setHead(Inbox* in, detail::queueElem* e) { in->head_ = e; }
  static bool busy(const Inbox& in) { return in.busy_.load(std::memory_order_acquire); }
  static void letGoOrRestart(Inbox* in, detail::queueElem* last) { in->letGoOrRestart(last); }
  static void postOrAct(Inbox* in, Inbox* from, Action action) {
    in->postOrAct(from, std::move(action));
  }
};

namespace detail {

struct stopSig;

// One cache-line-aligned element of 128 bytes: the link, the marker, the read-ahead hint, the
// release state and the start of the closure (its operations and the first 16 bytes of its
// capture) share the first line, so running a small closure touches one line.
struct alignas(64) queueElem {
  // What a worker did with an inbox whose last element this is, once the closure has run (see
  // "Releasing without a locked instruction" in actor.cpp). kQueued in a spare element: whoever
  // frees an element that was released sets it back.
  enum : uint32_t { kQueued = 0, kReleased = 1, kClaimed = 2, kRetracted = 3 };

  std::atomic<queueElem*> next{nullptr};
  // Posted once the worker has moved past this element (and, if it was the last, left the inbox),
  // so that whoever waits on it may destroy the inbox when it returns.
  stopSig* after = nullptr;
  // The element its producer was going to take kElemAhead takes later (null when unknown). A
  // producer posting a run of closures to one inbox takes its elements in a row, so this is
  // usually the element that many places further down the queue: the worker fetches it early, and
  // the one-element-ahead fetch alone cannot hide the trip of a line between two cores. Only ever
  // prefetched, so a stale guess costs nothing but the fetch.
  queueElem* ahead = nullptr;
  std::atomic<uint32_t> state{kQueued};
  // The closure, constructed by the producer and destroyed by the worker after it ran; may be
  // empty for a pure marker. A spare element holds none. The worker only reads the element (it
  // clears nothing: the producer sets every field again), so the producer that takes it next
  // finds the line still in its own cache and needs only to claim it, not to fetch it.
  Action& msg() { return *std::launder(reinterpret_cast<Action*>(msgBuf)); }
  alignas(Action) unsigned char msgBuf[sizeof(Action)];
};
static_assert(sizeof(queueElem) == 128);
static_assert(offsetof(queueElem, msgBuf) + sizeof(void*) <= 64, "the closure's operations share the first line");

// How far ahead the producer hints and the worker prefetches.
inline constexpr uint32_t kElemAhead = 12;

// A one-place signal: post fills it (never blocks), wait blocks until it is filled. Spins briefly
// before sleeping on a futex, since the answer usually comes within microseconds. Instead of
// waiting, a closure may park its inbox on it (back-pressure): post then hands the inbox back to
// the scheduler, and no thread sits blocked in between.
struct stopSig {
  enum : uint32_t { kEmpty = 0, kPosted = 1, kSleeping = 2, kParked = 3 };
  void post();
  void wait();
  // Called from a closure running on `in`: true when the signal is still empty and `in` is now
  // parked on it (the closure must return at once and is run again after post), false when it
  // was already posted.
  bool park(Inbox* in);
  void clear() { state.store(kEmpty, std::memory_order_relaxed); }

  std::atomic<uint32_t> state{kEmpty};
  Inbox* parked = nullptr;  // set before state turns kParked
};

// Frees an element; Inbox::link takes them (stamping the read-ahead hint).
void putElem(queueElem* e);
stopSig* getStop();
void putStop(stopSig* s);

// One step of a spin-wait: a pause hint to the core, or a yield where there is none.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A worker that released an inbox by a plain store comes back to it here (see actor.cpp): it frees
// the element when the inbox was claimed, else lets go of the inbox or hands it on. Called after
// each closure, before blocking (flushHandoff) and before the worker looks for other work.
void settleRelease();
// The last element of the inbox this worker released by a plain store and has not come back to
// (see actor.cpp); null when there is none, so that callers test it before calling settleRelease.
extern constinit thread_local queueElem* tlsReleased;
// Whether an inbox that ran dry on this worker may be released by a plain store.
bool releaseWithoutLock();

// Prints `msg` to standard error and aborts.
[[noreturn]] void fatal(const char* msg);

// Futex helpers on a 32-bit atomic.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected);
void futexWakeAll(std::atomic<uint32_t>* word);

}  // namespace detail

// Test hooks, each called with the inbox concerned when set (null in production).
// TEST_afterTailExchange: in enqueue, after the exchange on tail found a previous element and
// before the element is linked into it. TEST_casFailed: in advance, right after the
// compare-and-swap on tail failed. TEST_beforeTailCas: in advance, after busy was cleared and
// before the compare-and-swap.
// TEST_slotTaking: a worker taking its hand-off slot without a locked instruction, after it
// announced the take and before it looks for a watchdog taking the slot away. TEST_slotTaken: the
// same, after it found none and before it empties the slot. TEST_slotStealing: in the watchdog,
// after it announced that it takes a slot away and ran the membarrier, before it waits for the
// worker's take to end. These three are called with the inbox in the slot.
using TestInboxHook = void (*)(Inbox*);
extern std::atomic<TestInboxHook> TEST_afterTailExchange;
extern std::atomic<TestInboxHook> TEST_beforeTailCas;
extern std::atomic<TestInboxHook> TEST_casFailed;
extern std::atomic<TestInboxHook> TEST_slotTaking;
extern std::atomic<TestInboxHook> TEST_slotTaken;
extern std::atomic<TestInboxHook> TEST_slotStealing;
// TEST_beforeRelease: on a worker, after the last closure of an inbox ran and its queue was found
// empty, before the worker releases the inbox without a locked instruction (actor.cpp).
// TEST_released: right after that release, when the inbox may already be claimed by another thread
// (the hook must not touch it). TEST_settling: when the worker comes back to such a release that
// nobody took up, before it retracts it.
extern std::atomic<TestInboxHook> TEST_beforeRelease;
extern std::atomic<TestInboxHook> TEST_released;
extern std::atomic<TestInboxHook> TEST_settling;
// Whether workers take their hand-off slots without a locked instruction (the kernel has an
// expedited membarrier); the slot hooks are called only then.
bool TEST_slotTakenWithoutLock();

namespace detail {
// Calls the hook `h` with `in` when a test set one.
inline void callHook(const std::atomic<TestInboxHook>& h, Inbox* in) {
  if (TestInboxHook f = h.load(std::memory_order_relaxed); f != nullptr) [[unlikely]]
    f(in);
}
}  // namespace detail

}  // namespace wayfold::actor
