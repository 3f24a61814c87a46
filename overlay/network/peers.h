// Peer links of the routing layer: framing, dispatch, the writer, keep-alive and time-out, the
// outgoing queue, and the registry that hands out ports.
//
// Frame on the link: length (unsigned varint, 1 to 10 bytes) = 1 + body length, then the type
// byte, then the body. A keep-alive frame is exactly 01 01.
//
// Per link there is one reading thread (the caller of PacketConn::HandleConn, running
// peer::handler) and three actors:
//   peer         dispatch of received frames, the outgoing queue and the `ready` flag
//   peerMonitor  keep-alive timer and read deadline
//   peerWriter   the only code that writes to the connection; coalesces a burst in a 4096-byte
//                buffer (written whenever it holds at least 4096 bytes) and flushes once nothing
//                more is queued; one turn takes up to 64 KiB of queued messages
// The read loop reads up to 64 KiB at a time (its buffer grows from 4 KiB while reads fill it)
// and dispatches every frame already whole in its buffer in one closure; each run of traffic among
// them goes to the router as one batch. Traffic handed to an idle peer, router or connection runs
// on the handing thread (actor::Post): those closures never wait, and a worker woken for them
// would cost more than the work.
// The registry (`peers`) is one more actor per core.
//
// Timers:
//   keepAliveTimer  config.peerKeepAliveDelay (1 s) after a received non-keep-alive frame, unless
//                   something was written meanwhile: write 01 01
//   read deadline   config.peerTimeout (3 s) after the first non-keep-alive frame written since
//                   the last frame was received: the read fails and the link ends
// The writer tells the monitor of a frame before any of its bytes reach the connection, so the
// monitor hears of a sent message before of any answer to it; every message other than a
// keep-alive or dummy is then answered within the keep-alive delay by some frame.
//
// Lifetime: a peer exists for one HandleConn call. Every closure posted to its three inboxes is
// counted; after the router and registry have forgotten it and its timer gate is closed,
// HandleConn waits for the count to reach zero before it frees the peer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <type_traits>
#include <vector>

#include "actor/actor.h"
#include "overlay/network/bloom.h"
#include "overlay/network/core.h"
#include "overlay/network/messages.h"
#include "overlay/network/packetqueue.h"
#include "overlay/network/traffic.h"
#include "overlay/network/wire.h"
#include "platform/conn.h"
#include "platform/error.h"
#include "platform/signal.h"

namespace wayfold::overlay::network {

class peer;
class peers;

// A message handed to a link's writer: a control message or path message shared by every link
// it goes to, or a traffic record owned by this hand-off alone.
struct outPacket {
  wirePacketType type = wireDummy;
  std::shared_ptr<const wireEncodeable> shared;
  trafficPtr traffic;

  const wireEncodeable* body() const {
    return traffic ? static_cast<const wireEncodeable*>(traffic.get()) : shared.get();
  }
};

// The liveness logic of one link. REQUIRES: _methods run on this inbox.
class peerMonitor : public actor::Inbox {
 public:
  explicit peerMonitor(peer* p) : peer_(p) {}
  // From the data path, with the posting inbox as sender: a frame of `type` is about to be written
  // (call before any of its bytes go out), or one was received. Each posts the notification to
  // this monitor unless it could change nothing (below).
  void noteSent(actor::Inbox* from, wirePacketType type);
  void noteRecv(actor::Inbox* from, wirePacketType type);
  // A frame of `type` was written. Posted only by noteSent.
  void _sent(wirePacketType type);
  // A frame of `type` was received. Posted only by noteRecv.
  void _recv(wirePacketType type);
  // The keep-alive timer with identity `id` fired.
  void _keepAlive(uint64_t id);
  // Stops and forgets the keep-alive timer (the read loop ended).
  void _stop();

  // Holds this inbox back until `release` is raised: notifications queue up meanwhile (for tests
  // of what arrives while the monitor is slow).
  void TEST_hold(const platform::Signal& release);
  // Whether a keep-alive timer is pending, once everything queued on the monitor has run.
  bool TEST_keepAliveArmed();

 private:
  // Skipping: `sent` and `recv` are no-ops in some states (a link that only sends has its
  // deadline armed and no keep-alive timer; one that only receives has a timer and no deadline),
  // and the data path skips posting them then. The flags are the monitor's state as of its last
  // closure, and only a notification of the other kind can move the monitor out of such a state:
  // so a notification is skipped only when its kind is a no-op in that state and no notification
  // of the other kind is queued (counted from before it is posted until after it has run and
  // published). A skipper then acts as if its notification had run at the moment of the state,
  // and none that it must follow is still to come: a `sent` is counted before its bytes leave,
  // so an answer to it finds it counted or already run.
  static constexpr uint8_t kSentIdle = 1;  // no keep-alive timer, deadline armed
  static constexpr uint8_t kRecvIdle = 2;  // keep-alive timer running, no deadline armed
  void publish();

  peer* peer_;
  std::shared_ptr<platform::Timer> keepAliveTimer_;
  uint64_t timerId_ = 0;
  bool deadlined_ = false;
  std::atomic<uint8_t> state_{0};
  std::atomic<uint32_t> sentQueued_{0};  // sent notifications posted and not yet run
  std::atomic<uint32_t> recvQueued_{0};  // recv notifications posted and not yet run
};

// The only writer to a link's connection. REQUIRES: _methods run on this inbox.
// Its closures block while the neighbour does not read. Nothing that hands it work names itself
// as sender, so nothing stalls behind it: the peer (whose inbox the read loop waits on) and the
// monitor (whom the peer tells of every frame read) would otherwise stop this end reading while
// the other end waits for it to read, and two nodes whose links fill both ways at once would
// each wait on the other for good. Its work is bounded without that: the peer hands it queued
// packets only when it asks for more, and the rest (signatures, announcements, filters,
// keep-alives) comes a few at a time.
class peerWriter : public actor::Inbox {
 public:
  explicit peerWriter(peer* p) : peer_(p) {}
  // Frames and writes one message; one whose frame content exceeds peerMaxMessageSize is
  // dropped silently.
  void _sendPacket(outPacket pkt);
  // The same for several messages in order, with one follow-up after the last.
  void _sendBatch(std::vector<outPacket>& pkts);
  // _sendPacket for a small message to an idle link, written without waiting (see peers.cpp).
  void _sendNow(outPacket pkt);
  // Appends ready-made frame bytes.
  void _write(std::span<const uint8_t> bytes, wirePacketType type);
  void _flush();
  // Frame bytes written to the connection (flushed or written through).
  uint64_t TEST_written() const { return written_.load(); }

 private:
  // `noWait`: for _sendNow, which must not wait: the monitor hears of the frame without
  // back-pressure and a full buffer is not flushed here.
  void _frame(outPacket& pkt, bool noWait);
  void _afterWrite(uint64_t seq);

  peer* peer_;
  std::vector<uint8_t> wbuf_;
  uint64_t seq_ = 0;
  std::atomic<uint64_t> written_{0};
};

class peer : public actor::Inbox {
 public:
  peer(peers* registry, core* c, std::shared_ptr<platform::Conn> conn, const publicKey& key,
       peerPort port, uint8_t prio);
  ~peer();
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  // Fixed for the peer's life; any thread may read them.
  peers* const registry;
  core* const core_;
  const std::shared_ptr<platform::Conn> conn;
  platform::Signal done;  // raised when the read loop has ended
  const publicKey key;
  const peerPort port;
  const uint8_t prio;
  const platform::MonoTime time;

  // ---- Direct sends (bypass the queue), from the router's inbox with the router as sender ----
  void sendSigReq(actor::Inbox* from, const routerSigReq& req);
  void sendSigRes(actor::Inbox* from, const routerSigRes& res);
  void sendAnnounce(actor::Inbox* from, std::shared_ptr<const routerAnnounce> ann);
  void sendBloom(actor::Inbox* from, bloomRef filter);
  // ---- Queued sends (may wait or be dropped) ----
  void sendQueued(actor::Inbox* from, outPacket pkt);
  void sendTraffic(actor::Inbox* from, trafficPtr t);
  // Several traffic records in order, in one closure.
  void sendTrafficBatch(actor::Inbox* from, trafficBatch b);
  void sendPathNotify(actor::Inbox* from, std::shared_ptr<const pathNotify> n);
  void sendPathBroken(actor::Inbox* from, std::shared_ptr<const pathBroken> b);

  // The read loop, on the calling thread, until the link ends; returns why it ended. On the way
  // out it raises `done`, stops the keep-alive timer, closes the connection and removes the peer
  // from the router (synchronously).
  platform::Error handler();
  // After the router and registry forgot this peer: closes its timer gate and waits until no
  // closure is queued on or running in its actors, so that it may be freed.
  void drain();

  // Posts `f` to one of this peer's inboxes, counting it for drain(). The callable is stored in
  // the closure itself (no second wrapper), so small captures post without allocating.
  template <class F>
  void post(actor::Inbox* to, actor::Inbox* from, F&& f) {
    to->Act(from, counted(std::forward<F>(f)));
  }

  // post, except that an idle inbox runs `f` on the calling thread (actor::PostOrAct): for
  // closures that never wait, whose caller would otherwise wake a worker for them.
  template <class F>
  void postOrRun(actor::Inbox* to, actor::Inbox* from, F&& f) {
    actor::PostOrAct(to, from, counted(std::forward<F>(f)));
  }

  peerMonitor& monitor() { return monitor_; }
  peerWriter& writer() { return writer_; }
  // Frames the read loop has dispatched so far (their notifications to the monitor are queued).
  uint64_t TEST_framesHandled() const { return handled_.load(std::memory_order_acquire); }
  const std::shared_ptr<timerGate>& gate() const { return gate_; }

 private:
  friend class peerWriter;
  // `f` as a closure counted for drain() from now until it has run.
  template <class F>
  auto counted(F&& f) {
    using Fn = std::decay_t<F>;
    pending_.fetch_add(1, std::memory_order_relaxed);
    return [this, f = Fn(std::forward<F>(f))]() mutable {
      {
        Fn run = std::move(f);  // captures are released before the peer may be freed
        run();
      }
      done1();
    };
  }
  types::Error _handlePacket(std::span<const uint8_t> frame);
  types::Error _handleTrafficFrame(trafficPtr t);
  types::Error _handleFrames(std::span<const std::span<const uint8_t>> frames);
  void _push(outPacket pkt);
  void _pushTraffic(trafficBatch& b);
  void _pop();
  void done1();

  peerMonitor monitor_;
  peerWriter writer_;
  packetQueue queue_;
  bool ready_ = false;
  std::shared_ptr<timerGate> gate_ = std::make_shared<timerGate>();
  // Closures posted and not yet finished. drain() waits for zero under mu_; the closure that
  // brings it to zero takes mu_ to wake it.
  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> handled_{0};  // written by the read loop only
  std::mutex mu_;
  std::condition_variable cv_;
};

// The registry of links: ports per key. REQUIRES: _methods run on this inbox.
class peers : public actor::Inbox {
 public:
  explicit peers(core* c) : core_(c) {}

  // Synchronous. Creates the peer (sharing the key's port with its other links, or taking the
  // lowest free port). Fails with ErrClosed once the PacketConn is closed.
  std::unique_ptr<peer> addPeer(std::shared_ptr<platform::Conn> conn, uint8_t prio,
                                const publicKey& key, types::Error* err);
  // Synchronous. ErrPeerNotFound when the peer is not registered; the key's port is released with
  // its last link.
  types::Error removePeer(peer* p);
  // Synchronous: closes every link's connection (their read loops then end on their own).
  void closeAll();
  std::vector<DebugPeerInfo> GetPeers();
  size_t TEST_count();

 private:
  core* core_;
  std::set<peerPort> ports_;
  std::map<publicKey, std::vector<peer*>> peers_;
};

}  // namespace wayfold::overlay::network
