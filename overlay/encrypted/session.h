// Sessions: end-to-end encryption between this node and each peer key.
//
// The sessionManager (an actor) keeps the table of sessions and of buffers (a packet waiting while
// a session is set up). Each sessionInfo is an actor of its own holding the keys of one peer:
// sending, receiving and key updates run on the session's inbox, with the manager as sender.
//
// The manager talks to the world through a sessionOutlet: `sendTo` writes one datagram to a key
// (the routing layer's WriteTo; its result is not looked at), `deliver` hands a decrypted payload
// up. Two managers can therefore be wired back to back in memory.
//
// Timers (all from sessionConfig, 60 s by default):
//   - session idle: a session with no send, no opened traffic and no update for `idleTimeout` is
//     removed from the table (nothing is sent to the peer);
//   - buffer expiry: a buffer with no write for `bufferTimeout` is deleted with its packet;
//   - rotation: traffic that adopts the peer's next key does so at most once per
//     `rotateInterval` per session.
// Each timer is armed once and re-armed lazily: activity only records a time, and the firing checks
// it, so the data path never touches the timer thread.
//
// The data path past the manager: the manager keeps a locked index of its sessions beside its
// table, through which writes to a key with a session and traffic from one go straight to the
// session instead of through the manager's inbox:
//   - writeTo puts the payload into the session's send queue (at most kSendQueue payloads; a
//     writer waits while it is full) and, when no drain is under way, posts one to the session's
//     inbox; an idle session runs it on the writer's thread. The drain seals and sends everything
//     queued, in order, so nonces follow the order of the writes of each thread.
//   - sendTraffic hands a traffic datagram to the session's inbox (run in place on an idle
//     session, else queued with the caller as the back-pressure sender), but only while no
//     datagram the caller gave the manager is still unhandled there, so the two ways never reorder
//     a peer's messages.
// A session enters the index once its first update and the packet its buffer held are queued on
// it, so the direct ways never overtake them. A payload or datagram that reaches a session that
// has since been removed (or reused for another key) goes back to the manager, which handles it
// as if it had come that way.
//
// Lifetime: session objects are never freed while the manager lives; a session removed from the
// table is drained on its own inbox and then kept for reuse, so a late closure or timer never
// reaches freed memory. REQUIRES: the outlet outlives the manager; stop() (or the destructor) runs
// outside the manager's and the sessions' inboxes.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <condition_variable>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "actor/actor.h"
#include "overlay/encrypted/crypto.h"
#include "overlay/encrypted/pool.h"
#include "overlay/encrypted/replay_window.h"
#include "overlay/encrypted/session_wire.h"
#include "overlay/network/traffic.h"
#include "platform/clock.h"
#include "platform/timer.h"

namespace wayfold::overlay::encrypted {

// Room in front of a payload for the next key, which a session seals together with it: with that
// room the plaintext is whole without a copy of the payload.
inline constexpr size_t sessionSendHeadroom = boxPubSize;

// A datagram as the routing layer hands it over: a buffer of exactly its length, from the routing
// layer's pool.
using Datagram = network::pooledBytes;
// A Datagram holding a copy of `bytes`, for callers that have only the bytes.
inline Datagram datagramOf(std::span<const uint8_t> bytes) {
  Datagram d = network::allocBytes(bytes.size());
  if (!bytes.empty()) std::memcpy(d->data(), bytes.data(), bytes.size());
  return d;
}

// What the session layer needs from the layer around it.
class sessionOutlet {
 public:
  virtual ~sessionOutlet() = default;
  // Writes one datagram to `to`. Called on the manager's or a session's inbox, possibly from
  // several at once; must not block for long. The bytes are only borrowed for the call.
  virtual void sendTo(const edPub& to, std::span<const uint8_t> msg) = 0;
  // A buffer of `size` bytes for one traffic message that a session seals into, and its sending
  // (ownership passes): by default a routing-layer buffer that goes out through sendTo. An
  // outlet over the routing layer sends the buffer itself, so the sealed bytes are not copied.
  virtual network::pooledBytes newDatagram(size_t size) { return network::allocBytes(size); }
  virtual void sendDatagram(const edPub& to, network::pooledBytes msg) { sendTo(to, *msg); }
  // Hands up one decrypted payload from `source`: the bytes of `buf` from `offset` on (the
  // session opens into one buffer and hands it up without copying the payload out). Ownership of
  // `buf` passes. Called on the session's inbox `from`, which an implementation passes to Act as
  // the sender for back-pressure; a null `from` means the caller must not wait at all.
  virtual void deliver(actor::Inbox* from, const edPub& source, Bytes buf, size_t offset) = 0;
};

struct sessionConfig {
  platform::Duration idleTimeout = sessionTimeout;
  platform::Duration bufferTimeout = sessionTimeout;
  platform::Duration rotateInterval = sessionTimeout;
};

// One counter per kind of message handled or dropped; read from any thread.
struct sessionCounters {
  std::atomic<uint64_t> initsAccepted{0};    // valid inits
  std::atomic<uint64_t> acksAccepted{0};     // valid acknowledgements
  std::atomic<uint64_t> initsInvalid{0};     // wrong length, box does not open, bad signature
  std::atomic<uint64_t> updatesNotNewer{0};  // valid init/ack whose seq is not newer
  std::atomic<uint64_t> acksSent{0};
  std::atomic<uint64_t> initsSent{0};
  std::atomic<uint64_t> trafficSent{0};
  std::atomic<uint64_t> trafficDelivered{0};
  std::atomic<uint64_t> trafficMalformed{0};  // short, wrong type, bad varint
  std::atomic<uint64_t> trafficOutOfStep{0};  // key sequences match no row: init sent
  std::atomic<uint64_t> trafficReplayed{0};   // nonce seen before under its key, or below the window
  std::atomic<uint64_t> trafficUnopened{0};   // box does not open: init sent
  std::atomic<uint64_t> trafficNoNextKey{0};  // opened but shorter than the next key
  std::atomic<uint64_t> trafficNoSession{0};  // no session: throw-away init sent
  std::atomic<uint64_t> unknownType{0};       // empty, dummy or unknown first byte
  std::atomic<uint64_t> rotations{0};         // own key rotations (update, adopt, nonce wrap)
  std::atomic<uint64_t> adoptions{0};         // peer next key adopted from traffic
  std::atomic<uint64_t> adoptKeysComputed{0};  // shared keys computed for the peer's next key
  std::atomic<uint64_t> sessionsExpired{0};
  std::atomic<uint64_t> buffersExpired{0};
  std::atomic<uint64_t> sealedTogether{0};  // traffic sealed in batches on several cores
  std::atomic<uint64_t> openedTogether{0};  // traffic opened in batches on several cores
  std::atomic<uint64_t> trafficDirect{0};   // traffic handed to its session by the delivering thread
};

struct DebugSessionInfo {
  edPub Key{};
  platform::Duration Uptime{};
  uint64_t RX = 0;
  uint64_t TX = 0;
};

class sessionManager;

// Keys and counters of one peer. Every field is touched only on `inbox_`, except the two marked as
// the manager's.
class sessionInfo {
 public:
  actor::Inbox& inbox() { return inbox_; }

 private:
  friend class sessionManager;

  // One payload waiting in the send queue, for the session of generation `gen` of key `key`.
  struct sendItem {
    Bytes buf;
    size_t offset = 0;
    uint64_t gen = 0;
    edPub key{};
  };

  struct bufferKeys {
    boxPub currentPub, nextPub;
    boxPriv currentPriv, nextPriv;
  };
  // Nonces seen under one key that may not have been used yet: until the first one, any nonce is
  // fresh.
  struct nonceRecord {
    bool seen = false;
    replayWindow window;
    bool fresh(uint64_t n) const { return !seen || window.fresh(n); }
    void record(uint64_t n) {
      if (!seen) {
        window.reset(n);
        seen = true;
      } else {
        window.record(n);
      }
    }
  };

  void _init(sessionManager* mgr, const edPub& ed, const sessionInit& contents,
             const bufferKeys* offered, uint64_t gen);
  void _retire();
  void _handleUpdate(const sessionInit& c);
  void _sendInit();
  // _sendInit, or, while a closure that must not wait runs (noWait_), queued behind it: sending
  // may wait for the router, whose inbox such a caller may hold.
  void _sendInitFromRecv();
  void _sendAck();
  void _doSend(Bytes buf, size_t offset);
  // A message a batch opened ahead of its turn: the key it was opened with and the outcome.
  struct openedEarly {
    const boxShared* key = nullptr;
    Bytes plain;
    bool ok = false;
  };
  // Handles one traffic message; with `early`, whose open is used when the key this message
  // needs now is the one it was opened with (else it is opened here).
  void _doRecv(Datagram msg, openedEarly* early = nullptr);
  // Seals and sends what the send queue holds (see the top of this file).
  void _drainSend();
  // One traffic message being made: _prepareSend takes the nonce and writes the header and the
  // plaintext's key (on the inbox), seal() may then run on any thread, _finishSend sends it.
  struct sealJob {
    Bytes plain;             // the next key and the payload from plainOffset on
    size_t plainOffset = 0;
    size_t payloadLen = 0;
    network::pooledBytes msg;  // header, then room for the box
    size_t hs = 0;             // header size
    uint64_t nonce = 0;
    const boxShared* key = nullptr;
    void seal();
  };
  sealJob _prepareSend(Bytes buf, size_t offset);
  void _finishSend(sealJob& job);
  void _sendBatch(std::deque<sendItem>& items, size_t first, size_t count);
  // Opens a run of traffic messages under the receive key on several cores (see .cpp).
  void _doRecvBatch(std::vector<Datagram>& msgs);
  void _rotate();
  void _recompute();
  void _touch() { lastActive_ = platform::MonoNow(); }
  void _idleCheck(uint64_t gen);
  sessionInit _contents() const;

  actor::Inbox inbox_;
  // The manager's own fields.
  edPub mgrKey_{};
  uint64_t mgrGen_ = 0;

  sessionManager* mgr_ = nullptr;
  uint64_t gen_ = 0;
  bool live_ = false;
  // Set while _doRecv runs for a caller that must not wait (sendTrafficNoWait): its payload is
  // handed up without waiting for room, and its sends are queued.
  bool noWait_ = false;
  uint64_t seq_ = 0;
  edPub ed_{};
  uint64_t remoteKeySeq_ = 0;
  boxPub current_{}, next_{};
  uint64_t localKeySeq_ = 0;
  boxPriv recvPriv_{};
  boxPub recvPub_{};
  boxShared recvShared_{};
  // Nonces seen under recvShared: a sliding window, so traffic reordered on the way still opens.
  replayWindow recvWindow_;
  boxPriv sendPriv_{};
  boxPub sendPub_{};
  boxShared sendShared_{};
  uint64_t sendNonce_ = 0;
  boxPriv nextPriv_{};
  boxPub nextPub_{};
  // Nonces seen on traffic opened with the peer's next key while adoption waited for the rotation
  // interval: [0] with our send key, [1] with our recv key.
  nonceRecord pending_[2];
  // The shared keys of those two rows (the peer's next key with our send key, with our recv
  // key): computed on the first message that needs each and kept until the keys change, so that
  // traffic waiting for the rotation interval costs no key agreement per message.
  boxShared adoptShared_[2]{};
  bool adoptKnown_[2] = {false, false};
  const boxShared& _adoptKey(int row);
  std::shared_ptr<platform::Timer> timer_;
  platform::MonoTime lastActive_{};
  platform::MonoTime since_{};
  platform::MonoTime rotated_{};  // zero until the first rotation on received traffic
  bool hasRotated_ = false;
  uint64_t rx_ = 0, tx_ = 0;

  // The send queue, shared with writers under sendMu_.
  std::mutex sendMu_;
  std::condition_variable sendCv_;  // a writer waits for room
  std::deque<sendItem> sendq_;
  bool drainQueued_ = false;  // a drain is posted or running
};

// Payloads a session's send queue holds before writers wait.
inline constexpr size_t kSendQueue = 64;
// Payloads (and traffic messages) at least this large are sealed (opened) on several cores when
// several wait at once; for smaller ones handing them out costs more than it saves.
inline constexpr size_t kParallelSealMin = 16 * 1024;

class sessionManager {
 public:
  // `secretEd` is the node's long-term key; its X25519 form is computed here.
  sessionManager(const edPriv& secretEd, sessionOutlet& outlet, sessionConfig cfg = {});
  ~sessionManager();
  sessionManager(const sessionManager&) = delete;
  sessionManager& operator=(const sessionManager&) = delete;

  // Encrypts and sends the payload, the bytes of `buf` from `offset` on, to `key` on its session,
  // or buffers it and sends an init. Waits until the manager has taken it. Not from the manager's
  // own inbox. With `offset` >= sessionSendHeadroom the session puts the next key in front of the
  // payload in `buf`; otherwise it copies the payload into a new buffer first.
  void writeTo(const edPub& key, Bytes buf, size_t offset = 0);
  // One datagram read from the routing layer, from `source`. Posted with `from` as sender.
  void handleData(actor::Inbox* from, const edPub& source, Datagram datagram);
  // A traffic datagram from `source`, straight to its session when that keeps the order (see the
  // top of this file); false, with `datagram` untouched, when it must go through handleData.
  // Called from a closure of `from`, which is the back-pressure sender.
  bool sendTraffic(actor::Inbox* from, const edPub& source, Datagram& datagram);
  // sendTraffic for a caller that must not wait, on any thread (the routing layer's delivering
  // thread): no back-pressure sender, the payload is handed up with a null sender (the outlet
  // must not wait for room), and `inFlight` is decremented once the session is done with it.
  bool sendTrafficNoWait(const edPub& source, Datagram& datagram, std::atomic<size_t>* inFlight);
  // sendTraffic for several traffic datagrams from `source` in a row, handed to the session at
  // once (large ones are then opened on several cores); false, with `datagrams` untouched, when
  // they must go through handleData.
  bool sendTrafficBatch(actor::Inbox* from, const edPub& source, std::vector<Datagram>& datagrams);
  // One entry per session; waits on the manager and on each session.
  std::vector<DebugSessionInfo> getSessions();
  // Stops every timer and waits for queued work; afterwards nothing runs on the manager.
  void stop();

  const sessionCounters& counters() const { return counters_; }
  actor::Inbox& inbox() { return actor_; }

  // Sets the session's sendNonce (to force a wrap-around). False when there is no session.
  bool TEST_setSendNonce(const edPub& key, uint64_t n);
  // (localKeySeq, remoteKeySeq) of the session, or nothing.
  std::optional<std::pair<uint64_t, uint64_t>> TEST_keySeqs(const edPub& key);

 private:
  friend class sessionInfo;
  struct sessionBuffer {
    Bytes data;  // the payload is data[offset..]
    size_t offset = 0;
    sessionInit init;
    boxPriv currentPriv{}, nextPriv{};
    std::shared_ptr<platform::Timer> timer;
    platform::MonoTime lastWrite{};
    uint64_t id = 0;
  };
  // Closed when the manager stops, so no timer posts after that.
  struct timerGate {
    std::mutex mu;
    bool open = true;
  };

  void _writeTo(const edPub& key, Bytes buf, size_t offset);
  void _bufferAndInit(const edPub& key, Bytes buf, size_t offset);
  void _bufferExpired(const edPub& key, uint64_t id);
  void _handleData(const edPub& source, Datagram datagram);
  void _handleInit(const edPub& source, const sessionInit& init);
  void _handleAck(const edPub& source, const sessionAck& ack);
  void _handleTraffic(const edPub& source, Datagram datagram);
  std::pair<sessionInfo*, std::unique_ptr<sessionBuffer>> _sessionForInit(const edPub& source,
                                                                          const sessionInit& c);
  sessionInfo* _newSession(const edPub& key, const sessionInit& c,
                           const sessionInfo::bufferKeys* offered);
  void _sessionIdle(sessionInfo* s, uint64_t gen);
  sessionInfo* _find(const edPub& key);

  // Callable from the manager or any session.
  void sendInit(const edPub& to, const sessionInit& c);
  void sendAck(const edPub& to, const sessionAck& c);
  // A timer that posts `fire` to `target` unless the manager has stopped.
  template <class F>
  std::shared_ptr<platform::Timer> afterFunc(platform::Duration d, actor::Inbox* target, F fire);

  actor::Inbox actor_;
  const edPriv secretEd_;
  const boxPriv secretBox_;
  sessionOutlet& outlet_;
  const sessionConfig cfg_;
  std::shared_ptr<timerGate> gate_ = std::make_shared<timerGate>();
  sessionCounters counters_;

  std::map<edPub, sessionInfo*> sessions_;
  // The index of sessions_ for the direct ways in: (session, its generation) by key. Written on
  // the manager under indexMu_ whenever sessions_ changes; read from any thread.
  struct indexEntry {
    sessionInfo* s;
    uint64_t gen;
  };
  std::shared_mutex indexMu_;
  std::map<edPub, indexEntry> index_;
  bool indexOpen_ = true;  // under indexMu_: false once stopped
  std::optional<indexEntry> lookup(const edPub& key);  // any thread
  // The session that traffic from `source` may go to straight, skipping the manager: none while
  // the manager has datagrams not yet handled. Any thread.
  std::optional<indexEntry> straightTo(const edPub& source);
  void _indexSet(const edPub& key, sessionInfo* s, uint64_t gen);
  void _indexErase(const edPub& key, sessionInfo* s);
  // Datagrams given to handleData and not yet handled on the manager.
  std::atomic<uint64_t> unhandled_{0};
  std::map<edPub, std::unique_ptr<sessionBuffer>> buffers_;
  std::vector<std::unique_ptr<sessionInfo>> all_;  // every session object ever made
  std::vector<sessionInfo*> spare_;                // drained, ready for reuse
  uint64_t nextGen_ = 0;
  uint64_t nextBufferId_ = 0;
  bool stopped_ = false;
};

}  // namespace wayfold::overlay::encrypted
