// The inbox: a multi-producer, single-consumer queue of closures with an on-demand worker.
//
// enqueue: take an element, exchange it into tail; link it behind the previous tail, or, when the
// inbox was idle, make it the head and hand the inbox to a worker (restart).
// run: mark busy, then run the head closure and advance until advance finds the queue empty.
// advance: step head to head->next; when that is null, clear busy and try to swing tail back to
// null; a failed swap means an enqueue is between its exchange and its link, so wait for the link.
//
// Releasing without a locked instruction. Two actors answering each other on one worker would pay
// two locked instructions per hop: the exchange that links the answer, and the compare-and-swap
// that lets go of the inbox that ran dry. A worker about to run another inbox (its hand-off slot
// is full) therefore lets go of an inbox that ran dry by a plain store instead: it marks the last
// element, which has run, kReleased, and leaves tail_ pointing at it. To everyone the inbox is
// then as good as idle: the one enqueue whose exchange on tail_ finds that element (there is only
// one) takes the inbox as it would take an idle one, and runs it in place or hands it to a worker.
//  - The releasing worker itself finds its own element and takes the inbox back with plain stores:
//    the answer in a ping-pong costs the exchange alone.
//  - Any other thread claims it by a compare-and-swap kReleased -> kClaimed on that element.
//  - An enqueue that read the element before the mark reached it (it saw kQueued) links behind it
//    as behind a running closure. For that window the worker comes back to every release nobody
//    took up: after the closure it runs next, before it blocks or looks for other work. It settles
//    it by a compare-and-swap kReleased -> kRetracted; when that fails the inbox was claimed and
//    the worker only frees the element, else the inbox is the worker's again and it lets go of it
//    as advance does, or hands it on when work was linked meanwhile.
// The worker keeps the marked element (it is no longer in any queue once the inbox was taken) and
// touches nothing of the inbox after the release unless its retraction wins, so a claimer may run,
// drain and destroy the inbox meanwhile. A closure that carries a marker is always let go of by
// advance: whoever waits on the marker may destroy the inbox once it returns. A worker holds one
// such release at a time, and stops releasing this way for a while when its releases are not taken
// back by itself (they only cost the other side a compare-and-swap then).
#include "actor/actor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#ifndef NDEBUG
#include <map>
#include <mutex>
#include <utility>
#endif

#include "actor/free_list.h"
#include "actor/runtime.h"
#include "actor/scheduler.h"

namespace wayfold::actor {

std::atomic<TestInboxHook> TEST_afterTailExchange{nullptr};
std::atomic<TestInboxHook> TEST_beforeTailCas{nullptr};
std::atomic<TestInboxHook> TEST_casFailed{nullptr};
std::atomic<TestInboxHook> TEST_beforeRelease{nullptr};
std::atomic<TestInboxHook> TEST_released{nullptr};
std::atomic<TestInboxHook> TEST_settling{nullptr};

namespace detail {

namespace {
thread_local const Inbox* tlsCurrent = nullptr;
// Set by a closure that parked its inbox; the inbox loop then lets go of the inbox at once.
thread_local bool tlsParked = false;
// The element whose closure the worker's inbox loop is running (what a park leaves at the head).
thread_local queueElem* tlsElem = nullptr;
// The inbox whose release tlsReleased is (see runtime.h); it must not be touched unless retracted.
thread_local Inbox* tlsReleasedIn = nullptr;
// Releases left to let go of by advance before the next release by a plain store is tried: set
// after a release that the worker did not take back itself.
thread_local uint32_t tlsReleaseBackoff = 0;
constexpr uint32_t kReleaseBackoff = 64;

// How long a Block or back-pressure wait spins before it sleeps.
constexpr auto kWaitSpin = std::chrono::microseconds(20);
}  // namespace

void putElem(queueElem* e) { FreeList<queueElem>::Put(e); }
// Claims an inbox that another worker released at `last` (see the top of this file); false when
// that worker retracted the release first. Out of line: rare, and the enqueue stays small.
[[gnu::noinline]] bool claim(queueElem* last) {
  uint32_t released = queueElem::kReleased;
  // The worker that released it keeps `last` and frees it when it comes back.
  return last->state.compare_exchange_strong(released, queueElem::kClaimed,
                                             std::memory_order_acq_rel);
}
// Frees an element that was released (its state is not kQueued); a spare element is kQueued.
inline void putSpent(queueElem* e) {
  e->state.store(queueElem::kQueued, std::memory_order_relaxed);
  putElem(e);
}
stopSig* getStop() { return FreeList<stopSig>::Get(); }
void putStop(stopSig* s) {
  s->clear();
  FreeList<stopSig>::Put(s);
}

void fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::fflush(stderr);
  std::abort();
}

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}
void futexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}

void stopSig::post() {
  switch (state.exchange(kPosted, std::memory_order_acq_rel)) {
    case kSleeping:
      futexWakeAll(&state);
      break;
    case kParked:
      // Nothing resumes the parked inbox but this, so the signal stays ours until then.
      schedule(parked);  // resumes the parked inbox at the closure that parked it
      break;
    default:
      break;
  }
}

bool stopSig::park(Inbox* in) {
  parked = in;
  // The worker that resumes the inbox starts at this closure's element; publishing the park
  // below publishes the head with it.
  InboxAccess::setHead(in, tlsElem);
  uint32_t expected = kEmpty;
  if (!state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) return false;
  tlsParked = true;
  return true;
}

void stopSig::wait() {
  if (state.load(std::memory_order_acquire) == 1) return;
  auto until = std::chrono::steady_clock::now() + kWaitSpin;
  for (int i = 1;; i++) {
    if (state.load(std::memory_order_acquire) == 1) return;
    cpuRelax();
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  uint32_t expected = 0;
  if (!state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;  // posted
  while (state.load(std::memory_order_acquire) == 2) futexWait(&state, 2);
}

bool onInbox(const Inbox* in) { return tlsCurrent == in; }

#ifndef NDEBUG
// Debug builds track the waits that back-pressure and Block from a closure add between inboxes,
// to catch the one pair that can never resolve (see Block in actor.h): sender S stalled until
// receiver R passes a marker, while a closure of R blocks on S.
struct waitRegistry {
  std::mutex mu;
  std::map<std::pair<const Inbox*, const Inbox*>, int> stalls;  // (sender, receiver)
  std::map<std::pair<const Inbox*, const Inbox*>, int> blocks;  // (caller's inbox, target)
};
waitRegistry& waits() {
  static waitRegistry* w = new waitRegistry();
  return *w;
}
constexpr const char* kBackPressureDeadlock =
    "actor: Block from a closure on an actor stalled on the caller's inbox (back-pressure "
    "deadlock)";
void countWait(std::map<std::pair<const Inbox*, const Inbox*>, int>& m, const Inbox* a,
               const Inbox* b, int d) {
  auto& n = m[{a, b}];
  n += d;
  if (n == 0) m.erase({a, b});
}
#endif

}  // namespace detail

using detail::queueElem;

Inbox::~Inbox() {
  // An inbox must outlive its closures; an idle one holds no element.
  assert(tail_.load(std::memory_order_relaxed) == nullptr &&
         "inbox destroyed with queued closures");
}

void Inbox::enqueue(Action action) {
  if (link(std::move(action), nullptr)) restart();
}

void Inbox::enqueueMarked(Action action, detail::stopSig* after) {
  if (link(std::move(action), after)) restart();
}

bool Inbox::link(Action&& action, detail::stopSig* after) {
  queueElem* ahead;
  queueElem* e = detail::FreeList<queueElem>::GetWithAhead(detail::kElemAhead, &ahead);
  // Only the link must be set before the exchange (a spare element's state is always kQueued): an
  // enqueue behind this one may write the link and read the state as soon as it has exchanged
  // tail_, but nobody reads the rest before the element is linked in or handed on below. Filling
  // it afterwards leaves fewer stores in flight for the locked exchange to wait for.
  e->next.store(nullptr, std::memory_order_relaxed);
  queueElem* prev = tail_.exchange(e, std::memory_order_acq_rel);
  e->ahead = ahead;
  ::new (e->msgBuf) Action(std::move(action));
  e->after = after;
  if (prev != nullptr) {
    detail::callHook(TEST_afterTailExchange, this);
    if (prev == detail::tlsReleased) [[likely]] {
      // This thread released the inbox by a plain store, and only the one exchange that finds its
      // element takes the inbox: take it back without a locked instruction.
      detail::tlsReleased = nullptr;  // tlsReleasedIn is read only while this is set
      detail::putSpent(prev);
      head_ = e;
      return true;
    }
    if (prev->state.load(std::memory_order_acquire) == queueElem::kReleased) [[unlikely]] {
      if (detail::claim(prev)) {
        head_ = e;
        return true;
      }
      // Retracted: its worker runs the inbox on, or lets go of it, and sees this link.
    }
    prev->next.store(e, std::memory_order_release);
    return false;
  }
  head_ = e;
  return true;
}

void Inbox::restart() { detail::schedule(this); }

void Inbox::enqueueOrRun(Action action, detail::stopSig* after) {
  if (link(std::move(action), after)) runFirst();
}

// The calling thread took the idle inbox for its own element: run that one, then let go of the
// inbox, or hand it to a worker when more was queued meanwhile.
void Inbox::runFirst() {
  busy_.store(true, std::memory_order_relaxed);
  const Inbox* outer = detail::tlsCurrent;
  detail::tlsCurrent = this;
  queueElem* e = head_;
  Action& msg = e->msg();
  // An exception must not unwind into the caller: it would leave the inbox held, with whatever
  // was queued behind, and no thread to run it. It ends the process, as it does on a worker.
  [&msg]() noexcept {
    if (msg) msg();
  }();
  assert(!detail::tlsParked && "only the runtime's stall closures park");
  msg.~Action();
  detail::stopSig* after = e->after;
  queueElem* next = advance(e);  // frees e
  if (next != nullptr) head_ = next;  // for the worker that takes over
  detail::tlsCurrent = outer;
  if (after != nullptr) after->post();
  if (next != nullptr) restart();
}

void Inbox::run() {
  const Inbox* outer = detail::tlsCurrent;
  // Once an inbox is let go of, the worker goes straight on to the one in its hand-off slot, as its
  // loop would, without leaving this loop.
  for (Inbox* in = this; in != nullptr; in = detail::takeHandoff()) {
    in->busy_.store(true, std::memory_order_relaxed);
    detail::tlsCurrent = in;
    // The head lives in a register while the inbox is held; head_ is written back only for the
    // next holder (after a park), and by a producer that finds the inbox idle.
    queueElem* e = in->head_;
    for (;;) {
      // Fetch the next element while this closure runs, and the one its producer named a dozen
      // places further on; both were written by another thread.
      if (queueElem* n = e->next.load(std::memory_order_relaxed); n != nullptr) {
        __builtin_prefetch(n);
      }
      if (e->ahead != nullptr) __builtin_prefetch(e->ahead);
      Action& msg = e->msg();
      detail::tlsElem = e;
      if (msg) msg();
      if (detail::tlsParked) [[unlikely]] {
        // Parked on a back-pressure signal: its post may already have handed the inbox to another
        // worker, which runs this element again (park left it in head_). Touch nothing of the
        // inbox from here on.
        detail::tlsParked = false;
        break;
      }
      msg.~Action();
      detail::stopSig* after = e->after;
      // A release nobody took up waits no longer than one closure (see the top of this file).
      if (detail::tlsReleased != nullptr) [[unlikely]] detail::settleRelease();
      if (after == nullptr && e->next.load(std::memory_order_acquire) == nullptr &&
          detail::tlsReleased == nullptr && detail::releaseWithoutLock()) {
        detail::callHook(TEST_beforeRelease, in);
        in->busy_.store(false, std::memory_order_release);
        detail::tlsReleased = e;
        detail::tlsReleasedIn = in;
        e->state.store(queueElem::kReleased, std::memory_order_release);
        detail::callHook(TEST_released, in);
        break;  // the inbox may be taken, run and gone already
      }
      e = in->advance(e);  // frees the element that ran
      if (after != nullptr) after->post();
      if (e == nullptr) break;  // idle: the inbox may be gone already
      detail::afterClosure();
    }
  }
  detail::tlsCurrent = outer;
}

namespace detail {

constinit thread_local queueElem* tlsReleased = nullptr;

// Whether the worker may release the inbox it runs by a plain store: it is about to run the inbox
// in its hand-off slot, and its last releases were taken back by itself.
bool releaseWithoutLock() {
  if (!handoffWaiting()) return false;
  if (tlsReleaseBackoff != 0) {
    tlsReleaseBackoff--;
    return false;
  }
  return true;
}

void settleRelease() {
  queueElem* e = tlsReleased;
  if (e == nullptr) return;
  Inbox* in = tlsReleasedIn;
  tlsReleased = nullptr;
  tlsReleasedIn = nullptr;
  tlsReleaseBackoff = kReleaseBackoff;
  callHook(TEST_settling, in);
  uint32_t released = queueElem::kReleased;
  if (!e->state.compare_exchange_strong(released, queueElem::kRetracted,
                                        std::memory_order_acq_rel)) {
    putSpent(e);  // claimed: the claimer has the inbox, which may be gone already
    return;
  }
  // An enqueue that reads the state from here on links behind `e`, as behind kRetracted.
  e->state.store(queueElem::kQueued, std::memory_order_relaxed);
  // Retracted: nobody can claim the inbox through `e` any more, and it is this worker's again.
  InboxAccess::letGoOrRestart(in, e);
}

}  // namespace detail

// The worker retracted a release at `last` and has the inbox again, its busy_ clear: let go of
// it, or hand it to a worker when something was linked behind `last` meanwhile.
void Inbox::letGoOrRestart(queueElem* last) {
  queueElem* next = advance(last);  // frees last
  if (next == nullptr) return;      // idle: the inbox may be gone already
  head_ = next;
  restart();
}

detail::queueElem* Inbox::advance(queueElem* old) {
  queueElem* next = old->next.load(std::memory_order_acquire);
  if (next == nullptr) {
    busy_.store(false, std::memory_order_release);
    detail::callHook(TEST_beforeTailCas, this);
    queueElem* expected = old;
    if (!tail_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      detail::callHook(TEST_casFailed, this);
      busy_.store(true, std::memory_order_relaxed);
      while ((next = old->next.load(std::memory_order_acquire)) == nullptr) {
        std::this_thread::yield();
      }
    }
    // else idle: from here on this worker must not touch the inbox
  }
  detail::putElem(old);  // link sets next again before the element is published
  return next;
}

bool Inbox::onInbox() const { return detail::onInbox(this); }

void Inbox::Act(Inbox* from, Action action) {
  if (!action) detail::fatal("tried to send nil action");
  // Read before queueing, so that posting to an idle inbox never stalls the sender even when a
  // worker picks the action up at once.
  bool stall = from != nullptr && busy_.load(std::memory_order_acquire);
  // Moved once, straight into its element (enqueue would move it into its parameter first).
  if (link(std::move(action), nullptr)) restart();
  if (stall) stallSender(from);
}

void Inbox::postOrAct(Inbox* from, Action action) {
  if (!action) detail::fatal("tried to send nil action");
  bool stall = from != nullptr && busy_.load(std::memory_order_acquire);  // as in Act
  if (link(std::move(action), nullptr)) {
    runFirst();  // idle: as Post
    return;
  }
  if (stall) stallSender(from);
}

void Inbox::stallSender(Inbox* from) {
  detail::stopSig* s = detail::getStop();
#ifndef NDEBUG
  {
    auto& w = detail::waits();
    std::lock_guard<std::mutex> l(w.mu);
    if (w.blocks.count({this, from}) != 0) detail::fatal(detail::kBackPressureDeadlock);
    detail::countWait(w.stalls, from, this, 1);
  }
#endif
  enqueueMarked(nullptr, s);
  // The sender's stall: when its worker reaches this before the marker above was passed, the
  // sender is parked (no thread waits) and resumed here by the worker that passes the marker.
  from->enqueue([s, from, to = this] {
    if (s->park(from)) return;
#ifndef NDEBUG
    {
      auto& w = detail::waits();
      std::lock_guard<std::mutex> l(w.mu);
      detail::countWait(w.stalls, from, to, -1);
    }
#endif
    (void)to;
    detail::putStop(s);
  });
}

void Block(Inbox* actor, Action action) {
  if (actor == nullptr) detail::fatal("tried to send to nil actor");
  if (!action) detail::fatal("tried to send nil action");
  assert(!actor->onInbox() && "Block on the inbox the caller runs on would wait forever");
#ifndef NDEBUG
  const Inbox* caller = detail::tlsCurrent;
  if (caller != nullptr) {
    auto& w = detail::waits();
    std::lock_guard<std::mutex> l(w.mu);
    if (w.stalls.count({actor, caller}) != 0) detail::fatal(detail::kBackPressureDeadlock);
    detail::countWait(w.blocks, caller, actor, 1);
  }
#endif
  detail::stopSig* s = detail::getStop();
  // The caller would only sleep until a worker ran the action: on an idle inbox it runs the action
  // itself, which saves waking a worker and being woken in turn. A worker first passes on what its
  // closure handed off, and afterwards what the action handed off or queued behind itself, so that
  // none of it waits for the rest of the caller's closure.
  detail::flushHandoff();
  InboxAccess::enqueueOrRun(actor, std::move(action), s);
  detail::flushHandoff();
  s->wait();
  detail::putStop(s);
#ifndef NDEBUG
  if (caller != nullptr) {
    auto& w = detail::waits();
    std::lock_guard<std::mutex> l(w.mu);
    detail::countWait(w.blocks, caller, actor, -1);
  }
#endif
}

void Post(Inbox* actor, Action action) {
  if (actor == nullptr) detail::fatal("tried to send to nil actor");
  if (!action) detail::fatal("tried to send nil action");
  InboxAccess::enqueueOrRun(actor, std::move(action), nullptr);
}

void PostOrAct(Inbox* actor, Inbox* from, Action action) {
  if (actor == nullptr) detail::fatal("tried to send to nil actor");
  // Not by idle(): an inbox that a worker released by a plain store is not idle to it, but is
  // taken as one by the enqueue (see the top of this file).
  InboxAccess::postOrAct(actor, from, std::move(action));
}

void Drain(Inbox* actor) {
  if (actor == nullptr) detail::fatal("tried to send to nil actor");
  // A Block whose marker was the last element returns only after the worker swung tail back to
  // null and stopped touching the inbox; anything queued behind the marker shows as not idle, and
  // another round waits for it.
  do {
    Block(actor, [] {});
  } while (!actor->idle());
}

}  // namespace wayfold::actor
