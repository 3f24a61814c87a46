// The actor runtime: an Inbox of closures that run one at a time, in posting order.
//
// Every stateful component embeds (or derives from) an Inbox; only closures running on that inbox
// touch the component's state. Act posts and returns; Block posts and waits until the closure and
// everything queued before it have run. A worker exists only while an inbox has queued work;
// workers come from an elastic pool (see scheduler.h) so a closure that blocks never starves other
// actors.
//
// REQUIRES: an Inbox is never copied or moved, and outlives every closure queued on it. To destroy
// one, stop everything that may post to it, then Drain it: once Drain returns the runtime no longer
// touches it. REQUIRES: Block and Drain are never called from a closure running on the same inbox.
#pragma once

#include <atomic>

#include "platform/inline_function.h"

namespace wayfold::actor {

// A closure posted to an inbox. Captures up to kInlineActionSize bytes are stored without
// allocation.
inline constexpr std::size_t kInlineActionSize = 64;
using Action = platform::InlineFunction<void(), kInlineActionSize>;

namespace detail {
struct queueElem;
struct stopSig;
}  // namespace detail

class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox();

  // Queues `action` and returns at once. When `from` is given and this inbox is busy, `from` stalls
  // after its current closure until this inbox has run `action` (back-pressure). A stalled inbox
  // is parked, not waited for: its worker moves on to other inboxes, and the worker that runs
  // `action` hands `from` back to the scheduler.
  // A null action is fatal: "tried to send nil action".
  void Act(Inbox* from, Action action);

  // Appends `action`, starting a worker when the inbox was idle. Internal to the runtime.
  void enqueue(Action action);

  // Whether the calling thread is running a closure of this inbox (for affinity asserts).
  bool onInbox() const;

  // Whether nothing is queued and no worker holds the inbox. A snapshot: a poster may make it busy
  // again at once. Once it is true and nobody can post any more, the inbox may be destroyed. A
  // worker that released the inbox without a locked instruction (see actor.cpp) still keeps its
  // last element: the inbox is not idle() until that worker comes back to it (after its next
  // closure at the latest), though any post takes it as idle meanwhile: Post and PostOrAct run in
  // place on it, and Act senders do not stall on it.
  bool idle() const { return tail_.load(std::memory_order_acquire) == nullptr; }

 private:
  friend struct InboxAccess;
  void run();
  void runFirst();
  void enqueueOrRun(Action action, detail::stopSig* after);
  // PostOrAct: runs `action` in place when this inbox was idle (or released, see actor.cpp), else
  // queues it with `from`'s back-pressure.
  void postOrAct(Inbox* from, Action action);
  // Queues `from`'s stall behind an action just queued on this busy inbox (back-pressure).
  void stallSender(Inbox* from);
  // Frees `old`, the element that ran, and returns the next one, or null when the inbox is idle
  // again (and must not be touched any more).
  detail::queueElem* advance(detail::queueElem* old);
  void restart();
  // After a worker retracted its release of this inbox at `last` (see actor.cpp).
  void letGoOrRestart(detail::queueElem* last);
  void enqueueMarked(Action action, detail::stopSig* after);
  // Queues `action` (with the marker `after`, may be null) in a new element behind the tail; true
  // when the inbox was idle and the element is now its head, so the caller must hand the inbox to
  // a worker or run it.
  bool link(Action&& action, detail::stopSig* after);

  // All on one line: a producer that finds the inbox idle exchanges tail_ and writes head_; the
  // worker that takes the inbox reads head_ and sets busy_, then walks the queue in a register
  // without writing here, and clears busy_ and swings tail_ back when it lets go. A sender that
  // names itself reads busy_ on every Act. head_ is written back only by a park (see
  // stopSig::park) and for a worker taking over from a caller that ran in place.
  alignas(64) std::atomic<detail::queueElem*> tail_{nullptr};
  detail::queueElem* head_ = nullptr;
  std::atomic<bool> busy_{false};
};

using Actor = Inbox;

// Queues `action` on `actor` and waits until it has run. A caller that finds `actor` idle runs
// `action` itself (it would only have slept meanwhile), on `actor` (onInbox is true for it there),
// and hands anything queued behind it to a worker; this holds on a worker thread too, inside a
// closure, whose inbox stays held meanwhile as it would while waiting. A worker first passes what
// its hand-off slot holds on to the run queue, and again after the action, so that nothing waits
// for the rest of the caller's closure. Null actor is fatal: "tried to send to nil actor"; null
// action: "tried to send nil action".
//
// REQUIRES (Block from a closure): the closure's inbox A stays held while it waits, so A's
// back-pressure markers wait too. A closure of A may Block only on an actor B that never posts to
// A naming itself (or anything that does) as sender, or else Block only from threads that hold no
// inbox. Otherwise: B posts to busy A naming B (B stalls until A passes its marker), A's closure
// Blocks on B (its action waits behind B's stall), and A's marker waits behind A's blocked
// closure: neither moves again. Debug builds end the process with "actor: Block from a closure
// on an actor stalled on the caller's inbox (back-pressure deadlock)" when a Block finds its
// target stalled on the caller's inbox, or a stalled post finds its receiver's closure blocked on
// the sender.
void Block(Inbox* actor, Action action);

// Queues `action` on `actor` without a sender and without waiting, as Act(nullptr, ...) does,
// except that a caller that finds `actor` idle runs `action` itself before returning (and hands
// anything queued behind it to a worker). For entry points whose caller would otherwise only wake
// a worker and then sleep until that worker answers. Called from a closure of another inbox, that
// inbox stays held meanwhile, so `action` must not wait on it, nor on anything else that only the
// calling thread can bring about. Null actor is fatal: "tried to send to nil actor"; null action:
// "tried to send nil action".
void Post(Inbox* actor, Action action);

// Post when `actor` is idle (the caller runs `action` in place, under Post's rule), else
// `actor`->Act(from, action): a busy receiver queues it and `from` meets its back-pressure.
void PostOrAct(Inbox* actor, Inbox* from, Action action);

// Waits until `actor` has run everything queued on it, including what its own closures and other
// posters queue meanwhile (chains of self-posts, back-pressure stalls), and its worker has let go
// of it, so that its owner may destroy it. Returns once the inbox is seen idle after a Block; it
// does not return while someone keeps posting, so stop the posters (timers, links, peers) first.
// Null actor is fatal: "tried to send to nil actor".
void Drain(Inbox* actor);

}  // namespace wayfold::actor

// Asserts in debug builds that the caller runs on `inbox` (methods named _likeThis).
#ifndef NDEBUG
#include <cassert>
#define WAYFOLD_ASSERT_ON(inbox) assert((inbox).onInbox())
#else
#define WAYFOLD_ASSERT_ON(inbox) ((void)0)
#endif
