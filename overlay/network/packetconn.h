// PacketConn: the routing layer's datagram connection, addressed by Ed25519 public key. It owns
// the routing core (router, registry, configuration) and is the one object users of the routing
// layer hold. The encryption layer wraps it.
//
// Threads: every public method may be called from any thread at the same time, except that the
// debug views (Debug.*) must not be called from a closure running on the router or registry
// inboxes. The connection's own state (recvq, recvReady) is touched only on its inbox.
//
// Hand-off to readers: records a reader has asked for wait in a short ready queue (at most
// kReadyQueue) instead of a one-record slot. A read request that finds records in recvq moves as
// many as fit at once, so a reader that falls behind takes the backlog with one request and one
// wake-up instead of one each; a reader takes what is ready without asking again. Records that
// no read has asked for stay in recvq under its 25 ms rule, as before.
//
// Lifetime: destroying a PacketConn closes it (if still open), waits for every HandleConn call to
// return, then drains and frees the actors. REQUIRES: no other call is in progress or starts
// during destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "actor/actor.h"
#include "overlay/network/core.h"
#include "overlay/network/packetqueue.h"
#include "overlay/network/traffic.h"
#include "overlay/network/wire.h"
#include "overlay/types/addr.h"
#include "overlay/types/error.h"
#include "platform/conn.h"
#include "platform/error.h"
#include "platform/signal.h"
#include "platform/slot.h"
#include "platform/timer.h"

namespace wayfold::overlay::network {

class PacketConn;

// The read-only debug views, reached as PacketConn::Debug. Each waits for one closure on the
// named actor and returns copies.
class Debug {
 public:
  explicit Debug(core* c) : core_(c) {}
  DebugSelfInfo GetSelf();                // router
  std::vector<DebugPeerInfo> GetPeers();  // registry
  std::vector<DebugTreeInfo> GetTree();   // router
  std::vector<DebugPathInfo> GetPaths();  // router (pathfinder)
  // Every lookup the pathfinder handles from now on is passed to `f` on the router's inbox; `f`
  // must not block and must do its own locking.
  void SetDebugLookupLogger(std::function<void(const DebugLookupInfo&)> f);

 private:
  core* core_;
};

class PacketConn : public actor::Inbox {
 public:
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Waits for the next datagram delivered to this node; copies as much of its payload as fits
  // into `buf` (the rest is lost) and sets `*from` to its source key. Fails with ErrTimeout when
  // the read deadline passes, ErrClosed once closed (as types::AsError values).
  platform::Result<size_t> ReadFrom(std::span<uint8_t> buf, types::Addr* from);
  // ReadFrom for a reader that takes the datagram whole (the encryption layer opens it in place):
  // the payload's own buffer, not a copy. Same waits and errors; never null on success.
  platform::Result<pooledBytes> ReadOwned(types::Addr* from);
  // ReadOwned for up to `max` datagrams at once: waits like ReadFrom for the first, then takes
  // those already ready behind it, appending payloads and sources to `out`. Returns how many.
  platform::Result<size_t> ReadOwnedBatch(std::vector<std::pair<pooledBytes, types::Addr>>& out,
                                          size_t max);
  // A taker that the layer above offers each datagram delivered to this node first, on the
  // thread that delivers it (usually a link's reader), while no datagram waits for readers and
  // none taken by the last ReadOwnedBatch is still in hand (until the reader's next read call):
  // so what it takes never overtakes what readers were given. True when it took the datagram
  // (the payload moved out of the record); what it declines goes to readers as before. It must
  // not wait. Set once, before traffic flows.
  using Taker = std::function<bool(const publicKey& source, pooledBytes& payload)>;
  void SetTaker(Taker t) { taker_ = std::move(t); }
  // Queues one datagram to the key `addr`; never waits for the network, only, while the router's
  // outbox is full, for the router to take it (router::sendTraffic). ErrClosed, ErrBadAddress
  // (not 32 bytes), ErrOversizedMessage (more than MTU bytes). Not to be called from a closure on
  // the router's inbox.
  platform::Result<size_t> WriteTo(std::span<const uint8_t> data, const types::Addr& addr);
  // WriteTo for a payload built in place by the caller (the encryption layer seals into a buffer
  // from allocBytes): `payload` becomes the datagram's payload without being copied. Same checks
  // and errors as WriteTo; on an error the buffer is dropped.
  platform::Result<size_t> WriteOwned(pooledBytes payload, const types::Addr& addr);
  // Closes the connection and every link, stops the router's maintenance. A second call fails
  // with ErrClosed.
  platform::Error Close();
  types::Addr LocalAddr() const;
  // Sets the read deadline (write deadlines are not supported). kNoDeadline or MonoTime{} clears
  // it; a time in the past makes reads fail at once. Always succeeds.
  platform::Error SetDeadline(platform::MonoTime t);
  platform::Error SetReadDeadline(platform::MonoTime t);
  platform::Error SetWriteDeadline(platform::MonoTime t);
  // Runs one link to the neighbour `key` on the calling thread until it ends, and closes `conn`
  // on every way out. Errors: ErrBadKey (not 32 bytes), "ErrBadKey: Expected <own>, Found <key>"
  // (the node's own key), ErrClosed, ErrPeerNotFound, or why the link ended (a stream error,
  // ErrOversizedMessage, ErrEmptyMessage, ErrUnrecognizedMessage, ErrDecode, ErrBadMessage).
  platform::Error HandleConn(std::span<const uint8_t> key, std::shared_ptr<platform::Conn> conn,
                             uint8_t prio);
  bool IsClosed() const { return closed_.Raised(); }
  // Largest payload WriteTo accepts: peerMaxMessageSize - 77.
  uint64_t MTU() const;
  // Asks the pathfinder to look up `key` (up to 32 bytes, zero-filled) without sending data.
  void SendLookup(std::span<const uint8_t> key);

  network::Debug Debug;

  // ---- Internal to the routing layer ----
  // Delivery of a record addressed to this node (posted by the router).
  void handleTraffic(actor::Inbox* from, trafficPtr t);
  // The same for several records, in order, in one closure.
  void handleTrafficBatch(actor::Inbox* from, trafficBatch b);
  core* TEST_core() { return core_.get(); }
  std::mutex& closeMutex() { return closeMutex_; }

 private:
  friend platform::Result<std::unique_ptr<PacketConn>> NewPacketConn(const privateKey&,
                                                                     std::vector<Option>);
  PacketConn();
  // WriteTo's checks: ErrUndefined when a payload of `size` bytes may go to `addr`.
  types::Error checkWrite(size_t size, const types::Addr& addr) const;
  // ReadFrom's wait: the next delivered records (up to `max`, appended to `out`), or none with
  // ErrTimeout or ErrClosed in `err`.
  size_t nextRecords(platform::Error& err, std::vector<trafficPtr>& out, size_t max);
  trafficPtr nextRecord(platform::Error& err);
  // Fills in the record's addressing and hands it to the router.
  void send(trafficPtr t, const types::Addr& addr);
  void _handleTraffic(trafficPtr t);
  void _handleTrafficBatch(trafficBatch& b);
  void _doPop();

  // The records readers asked for; readers take from it under `mu`.
  struct readyQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<trafficPtr> q;
    std::atomic<size_t> n{0};  // q.size(), for readers that spin without the lock
    // Set (under mu, before n) when a reader takes records, cleared when it next reads: while
    // set, the taker is not asked, so it cannot overtake records the reader still hands on.
    std::atomic<bool> inHand{false};
    // Whether a reader that finds nothing ready spins before it sleeps: only while records have
    // been coming within the spin time. A wait that outlasts the spin turns spinning off (the
    // spin would only have taken a core from the threads that bring the next record), a wait
    // that ends within it turns it on again.
    std::atomic<bool> spin{true};
    // Wakes waiting readers so they re-check their signals.
    void kick() {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    }
  };

  struct once {
    std::atomic<bool> used{false};
    bool claim() { return !used.exchange(true); }
  };
  struct deadline {
    std::mutex m;
    std::shared_ptr<platform::Timer> timer;
    std::shared_ptr<once> guard = std::make_shared<once>();
    std::shared_ptr<platform::Signal> cancel = std::make_shared<platform::Signal>();
  };

  // Offers `t` (for this node) to the taker when it may be asked now; true when it took it. On
  // the inbox.
  bool offer(trafficPtr& t);

  std::unique_ptr<core> core_;
  Taker taker_;
  std::shared_ptr<readyQueue> recv_;
  uint64_t recvReady_ = 0;
  packetQueue recvq_;
  deadline readDeadline_;
  std::mutex closeMutex_;
  platform::Signal closed_;
  // HandleConn calls in progress, so that destruction can wait for them.
  std::mutex handlersMu_;
  std::condition_variable handlersCv_;
  int handlers_ = 0;
};

// Records the ready queue holds for readers.
inline constexpr size_t kReadyQueue = 32;

// How long a reader that finds nothing ready spins before it sleeps: at a high datagram rate the
// next one usually comes within this, and a sleep and wake-up cost more than the spin.
inline constexpr std::chrono::microseconds kReadSpin{20};

// Spins up to kReadSpin until `ready()` holds; returns whether it did. For waits on queues whose
// size their owners publish in an atomic, so that the spin takes no lock.
template <class F>
bool spinBriefly(F ready) {
  const auto until = std::chrono::steady_clock::now() + kReadSpin;
  for (int i = 1;; i++) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

// Creates a routing core with `key` (a 64-byte Ed25519 private key) and the options applied in
// order after the defaults, and returns its connection. The error is always empty.
platform::Result<std::unique_ptr<PacketConn>> NewPacketConn(const privateKey& key,
                                                            std::vector<Option> opts = {});

}  // namespace wayfold::overlay::network
