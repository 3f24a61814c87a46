// Internal to the netstack: the core-lock guard with its deferred work, lwIP address and error
// conversions. Nothing here is for other folders.
//
// The rule that keeps lwIP from deadlocking against the overlay: lwIP's output (which runs with
// the core lock held) only copies each packet into a queue. Whoever releases the lock first runs
// the stack's loopback deliveries and then, with the lock released, hands the queued packets to
// the bridge in order. One thread at a time does that hand-off; a thread that finds another at it
// leaves its packets to that one, which looks again before it stops.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "lwip_port/core_lock.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace wayfold::netstack::detail {

// Runs the deferred work (loopback, then the hand-off to the bridge). Call with the core lock
// held; returns with it held, though it may have released it meanwhile.
void runDeferred();
// Whether runDeferred has anything to do (core lock held).
bool deferredPending();
// On a thread that leaves the hand-off to the sender thread: wakes it if packets wait (core lock
// held). Called before every sleep, so that nothing such a thread queued waits for its next
// release of the lock.
void kickSender();

// Holds the lwIP core lock for a scope; on release runs the deferred work.
class coreLock {
 public:
  coreLock() { lwip::CoreMutex().lock(); }
  ~coreLock() {
    runDeferred();
    lwip::CoreMutex().unlock();
  }
  coreLock(const coreLock&) = delete;
  coreLock& operator=(const coreLock&) = delete;

  // Waits on `cv` until `pred()` or `deadlineRef`, releasing the lock while it sleeps; returns
  // pred(). The deadline is read again after each wake-up (under the lock), so one moved by
  // another thread, which then notifies `cv`, counts. The deferred work runs before each sleep,
  // so the packets that the wait is for leave.
  template <class Pred>
  bool waitUntil(std::condition_variable_any& cv, const platform::MonoTime& deadlineRef,
                 Pred pred) {
    for (;;) {
      const platform::MonoTime deadline = deadlineRef;  // may be moved by another thread
      if (pred()) return true;
      if (deadline != platform::kNoDeadline && platform::MonoNow() >= deadline) return false;
      if (deferredPending()) {
        runDeferred();
        continue;
      }
      kickSender();
      if (deadline == platform::kNoDeadline) {
        cv.wait(lwip::CoreMutex());
      } else {
        cv.wait_until(lwip::CoreMutex(), deadline);
      }
    }
  }
};

// ---- Addresses ----
using ipBytes = std::array<uint8_t, 16>;
ip_addr_t toLwip(const ipBytes& ip);
ipBytes fromLwip(const ip_addr_t& ip);
// "[ip]:port".
std::string endpointString(const ip_addr_t& ip, uint16_t port);
// Whether the overlay route (0200::/7) covers `ip`.
bool routed(const ipBytes& ip);
// The node's overlay address.
const ipBytes& ownAddress();

// A random port of the ephemeral range (49152-65535).
uint16_t randomEphemeralPort();
// The next port of the ephemeral range to try for a connection to `dst` port `dstPort`: where a
// destination's ports start is a keyed hash of it, and each call moves one port on, so that
// connections to one service take its ports in turn (core lock held).
uint16_t nextConnectPort(const ipBytes& dst, uint16_t dstPort);

// ---- Errors ----
// The error for an lwIP error code; `dialling` picks the dial wording for resets and aborts.
platform::Error fromErr(err_t e, bool dialling = false);

}  // namespace wayfold::netstack::detail
