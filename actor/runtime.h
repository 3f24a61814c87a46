// Internals of the actor runtime shared by the inbox, the scheduler and their tests.
//
// queueElem is one queued closure; stopSig is a one-place signal used by Block and by
// back-pressure. Both are recycled through process-wide free lists (`elems`, `stops`). Nothing here
// is for use outside actor/ except the TEST_ hooks, which tests use to force rare interleavings.
#pragma once

#include <atomic>
#include <cstdint>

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
  static bool idle(const Inbox& in) { return in.tail_.load(std::memory_order_acquire) == nullptr; }
  static bool busy(const Inbox& in) { return in.busy_.load(std::memory_order_acquire); }
};

namespace detail {

struct stopSig;

// One cache-line-aligned element of 128 bytes: the link, the marker and the start of the closure
// (its operations and the first 32 bytes of its capture) share the first line, so running a small
// closure touches one line.
struct alignas(64) queueElem {
  std::atomic<queueElem*> next{nullptr};
  union {
    // Posted once the worker has moved past this element (and, if it was the last, left the
    // inbox), so that whoever waits on it may destroy the inbox when it returns.
    stopSig* after = nullptr;
    queueElem* poolNext;  // spare link, unused by the array-based free list
  };
  Action msg;  // may be empty for a pure marker
  queueElem* batchNext = nullptr;
  uint32_t batchCount = 0;
};

// A one-place signal: post fills it (never blocks), wait blocks until it is filled. Spins briefly
// before sleeping on a futex, since the answer usually comes within microseconds.
struct stopSig {
  void post();
  void wait();
  void clear() { state.store(0, std::memory_order_relaxed); }

  std::atomic<uint32_t> state{0};  // 0 empty, 1 posted, 2 a waiter sleeps
  stopSig* poolNext = nullptr;
  stopSig* batchNext = nullptr;
  uint32_t batchCount = 0;
};

queueElem* getElem();
void putElem(queueElem* e);
stopSig* getStop();
void putStop(stopSig* s);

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
using TestInboxHook = void (*)(Inbox*);
extern std::atomic<TestInboxHook> TEST_afterTailExchange;
extern std::atomic<TestInboxHook> TEST_beforeTailCas;
extern std::atomic<TestInboxHook> TEST_casFailed;

}  // namespace wayfold::actor
