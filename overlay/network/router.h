// The spanning-tree router: an actor that keeps every announcement this node holds, chooses the
// node's parent, signs its own position, sends announcements along ancestries, answers signature
// requests and picks the next hop towards tree coordinates. The Bloom filters (`blooms_`) live
// inside it and run on its inbox.
//
// Flow of a node: own root on the first tick -> child of the peer leading to the lowest root once
// that peer's response and announcement are in -> new parent when a lower root appears, the
// parent's ancestry is less stable than another candidate's, or the parent link goes -> own root
// again on the tick after next when no usable parent is left.
//
// Timers (all post through the core's timerGate):
//   mainTimer_          every config.routerTick (1 s): _doMaintenance
//   timers_[self]       config.routerRefresh (240 s): set refresh_ (re-sign own announcement)
//   timers_[other]      config.routerTimeout (300 s): forget that announcement
//
// REQUIRES: methods named _likeThis run on this inbox; the public entry points post to it. The
// peers handed in stay alive until removePeer for them has run.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "actor/actor.h"
#include "overlay/network/bloom.h"
#include "overlay/network/core.h"
#include "overlay/network/messages.h"
#include "overlay/network/pathfinder.h"
#include "overlay/network/traffic.h"
#include "overlay/network/wire.h"

namespace wayfold::overlay::network {

class peer;

// What the router keeps per announcing key.
struct routerInfo {
  publicKey parent{};
  uint64_t seq = 0;
  uint64_t nonce = 0;
  uint64_t port = 0;
  signature psig{};
  signature sig{};

  routerAnnounce announce(const publicKey& key) const;
  bool operator==(const routerInfo& o) const = default;
};

class router : public actor::Inbox, private bloomTreeView {
 public:
  explicit router(core* c);
  ~router();
  router(const router&) = delete;
  router& operator=(const router&) = delete;

  // Sets up the state, starts maintenance and posts the first tick at once. Called once by the
  // core before any peer exists.
  void init();

  // ---- Entry points posted by peers (the peer's inbox as sender) ----
  void addPeer(actor::Inbox* from, peer* p);
  void removePeer(actor::Inbox* from, peer* p);
  void handleRequest(actor::Inbox* from, peer* p, const routerSigReq& req);
  void handleResponse(actor::Inbox* from, peer* p, const routerSigRes& res);
  void handleAnnounce(actor::Inbox* from, peer* p, const routerAnnounce& ann);
  void handleBloom(actor::Inbox* from, peer* p, bloomRef filter);
  void handleLookup(actor::Inbox* from, peer* p, std::shared_ptr<const pathLookup> l);
  void handleNotify(actor::Inbox* from, peer* p, std::shared_ptr<const pathNotify> n);
  void handleBroken(actor::Inbox* from, std::shared_ptr<const pathBroken> b);
  // The forwarding step for a traffic record received from a link.
  void handleTraffic(actor::Inbox* from, trafficPtr t);
  // The same for records received together from one link, forwarded in order in one closure.
  void handleTrafficBatch(actor::Inbox* from, trafficBatch b);
  // Starts a lookup for `key` without data (PacketConn::SendLookup).
  void sendLookup(const publicKey& key);
  // A datagram written by this node (PacketConn::WriteTo). Datagrams gather in a short outbox
  // that one closure of the router empties, so a burst of writes costs one hand-off to the router
  // rather than one each, and the records for one link go on to it together. A writer that finds
  // the outbox full (kOutboxCount datagrams or kOutboxBytes) waits until the router has taken it:
  // a writer cannot run ahead of the router without bound. Never called from the router's inbox.
  void sendTraffic(trafficPtr t);

  // ---- On the router's inbox ----
  void _addPeer(peer* p);
  void _removePeer(peer* p);
  void _handleRequest(peer* p, const routerSigReq& req);
  void _handleResponse(peer* p, const routerSigRes& res);
  void _handleAnnounce(peer* p, const routerAnnounce& ann);
  void _shutdown();
  void _doMaintenance();
  // Forwarding step: next hop, local delivery, or a broken-path report.
  void _forward(trafficPtr t);
  // _forward for each record in order; records for the same next hop, and those for this node,
  // are handed on together.
  void _forwardBatch(trafficBatch& b);
  // Takes everything in the outbox and sends it (as the pathfinder does with one datagram).
  void _drainOutbox();
  // Queues a lookup to the lowest-priority link of every on-tree key other than `from` whose
  // filter may hold the target.
  void _sendMulticast(std::shared_ptr<const pathLookup> l, const publicKey& from,
                      const publicKey& target);
  // The next hop towards `path`; with a watermark only a peer strictly closer than this node, and
  // the watermark is lowered to this node's distance. Null when there is none.
  peer* _lookup(const peerPath& path, uint64_t* watermark);
  // The root of `key`'s tree and its coordinates; (key, {}) when they cannot be computed.
  std::pair<publicKey, peerPath> _getRootAndPath(const publicKey& key) const;
  // Tree distance from `key` to `path` (coordinates cached until the tree may change).
  uint64_t _getDist(const peerPath& path, const publicKey& key);
  // The coordinates of `key` (as _getRootAndPath), kept until the tree changes. The reference
  // is valid until the next tree change.
  const peerPath& _coords(const publicKey& key);
  // From the root (or highest known ancestor) down to `key`; empty without an entry.
  std::vector<publicKey> _getAncestry(const publicKey& key) const;

  // ---- Debug views (synchronous; never call from this inbox) ----
  DebugSelfInfo GetSelf();
  std::vector<DebugTreeInfo> GetTree();
  std::vector<DebugPathInfo> GetPaths();
  void SetDebugLookupLogger(std::function<void(const DebugLookupInfo&)> f);

  // ---- Test hooks (synchronous) ----
  // This node's root and coordinates as of now.
  std::pair<publicKey, peerPath> TEST_rootAndPath();
  // The first live link of `key`, or null. The peer stays alive while its link is up.
  peer* TEST_link(const publicKey& key);
  // How many live links of `key` the router knows.
  size_t TEST_linkCount(const publicKey& key);
  // The held announcement of `key`, if any.
  std::optional<routerInfo> TEST_info(const publicKey& key);

  blooms& _blooms() { return blooms_; }
  pathfinder& _pathfinder() { return pathfinder_; }
  core* _core() const { return core_; }
  const publicKey& _self() const { return self_; }

 private:
  struct timerEntry {
    uint64_t id = 0;
    std::shared_ptr<platform::Timer> timer;
  };
  struct walkResult {
    publicKey root{};
    bool found = false;
    std::map<publicKey, uint64_t> dists;  // visited keys and their steps from the start
  };

  // Collects the forwarding steps of a batch: consecutive records for one next hop go to it in
  // one closure, records for this node to the connection in one closure at the end; a broken-path
  // report first hands on what was collected before it.
  struct forwarder {
    peer* hop = nullptr;
    trafficBatch out;
    trafficBatch local;
  };
  void _collect(forwarder& f, trafficPtr t);
  void _flushHop(forwarder& f);
  void _finish(forwarder& f);

  walkResult _walk(const publicKey& from) const;
  void _updateAncestries();
  void _fix();
  routerSigReq _newReq();
  void _sendReqs();
  bool _useResponse(const publicKey& parent, const routerSigRes& res);
  bool _becomeRoot();
  bool _update(const routerAnnounce& ann);
  void _armTimer(const publicKey& key);
  void _onTimer(const publicKey& key, uint64_t id);
  void _sendAnnounces();
  void _sendAnnounce(const std::vector<peer*>& links, const publicKey& key);
  void _sendBloomTo(peer* p);

  // bloomTreeView
  const publicKey& bloomSelfParent() const override;
  bool bloomIsChild(const publicKey& key) const override;
  void bloomSend(const publicKey& key, const bloomRef& filter) override;

  core* core_;
  publicKey self_{};
  blooms blooms_;
  pathfinder pathfinder_;
  std::map<publicKey, std::vector<peer*>> peers_;
  std::map<publicKey, std::set<publicKey>> sent_;
  std::map<publicKey, routerInfo> infos_;
  std::map<publicKey, timerEntry> timers_;
  std::map<publicKey, std::vector<publicKey>> ancs_;
  std::map<publicKey, uint64_t> ancSeqs_;
  uint64_t ancSeqCtr_ = 0;
  std::map<publicKey, peerPath> cache_;
  std::map<publicKey, routerSigReq> requests_;
  std::map<publicKey, routerSigRes> responses_;
  std::map<publicKey, uint64_t> resSeqs_;
  uint64_t resSeqCtr_ = 0;
  bool refresh_ = false;
  bool doRoot1_ = false;
  bool doRoot2_ = false;
  std::shared_ptr<platform::Timer> mainTimer_;  // null after shutdown
  uint64_t nextTimerId_ = 1;
  // Set while _drainOutbox runs: _forward then collects into it.
  forwarder* collecting_ = nullptr;

  // The outbox of written datagrams (any thread, under mu).
  struct outbox {
    std::mutex mu;
    std::condition_variable cv;  // writers waiting for room
    trafficBatch q;
    size_t bytes = 0;
    bool posted = false;  // a _drainOutbox closure is queued and has not yet taken q
    int waiting = 0;
  };
  outbox outbox_;
  // Router-only buffers of _drainOutbox, kept with their storage.
  trafficBatch drained_;
  std::vector<uint8_t> lastToDest_;
};

// The outbox's bounds (router::sendTraffic).
inline constexpr size_t kOutboxCount = 256;
inline constexpr size_t kOutboxBytes = 1 << 20;

}  // namespace wayfold::overlay::network
