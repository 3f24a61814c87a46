// The actor runtime: an Inbox of closures that run one at a time, in posting order.
//
// Every stateful component embeds (or derives from) an Inbox; only closures running on that inbox
// touch the component's state. Act posts and returns; Block posts and waits until the closure and
// everything queued before it have run. A worker exists only while an inbox has queued work;
// workers come from an elastic pool (see scheduler.h) so a closure that blocks never starves other
// actors.
//
// REQUIRES: an Inbox is never copied or moved, and outlives every closure queued on it. Once a
// Block on it has returned and nothing else was queued, the runtime no longer touches it and it may
// be destroyed. REQUIRES: Block is never called from a closure running on the same inbox.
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
  // after its current closure until this inbox has run `action` (back-pressure).
  // A null action is fatal: "tried to send nil action".
  void Act(Inbox* from, Action action);

  // Appends `action`, starting a worker when the inbox was idle. Internal to the runtime.
  void enqueue(Action action);

  // Whether the calling thread is running a closure of this inbox (for affinity asserts).
  bool onInbox() const;

 private:
  friend struct InboxAccess;
  void run();
  bool advance();
  void restart();
  void enqueueMarked(Action action, detail::stopSig* after);
  void link(detail::queueElem* e);

  // The worker's side (head_, busy_) and the producers' side (tail_) live on separate cache lines,
  // so a producer's exchange does not steal the line the worker is writing.
  alignas(64) detail::queueElem* head_ = nullptr;
  std::atomic<bool> busy_{false};
  alignas(64) std::atomic<detail::queueElem*> tail_{nullptr};
};

using Actor = Inbox;

// Queues `action` on `actor` and waits until it has run. Null actor is fatal: "tried to send to nil
// actor"; null action: "tried to send nil action".
void Block(Inbox* actor, Action action);

}  // namespace wayfold::actor

// Asserts in debug builds that the caller runs on `inbox` (methods named _likeThis).
#ifndef NDEBUG
#include <cassert>
#define WAYFOLD_ASSERT_ON(inbox) assert((inbox).onInbox())
#else
#define WAYFOLD_ASSERT_ON(inbox) ((void)0)
#endif
