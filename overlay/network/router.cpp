/*
 * Keeps this node's place in a spanning tree and forwards traffic by tree coordinates. Public
 * entry points post closures to the router's inbox, where one tick after another re-evaluates the
 * parent, signs a new position if needed and sends out what peers lack. Accepted announcements
 * enter infos_ through _update; ancestries, coordinates and the next-hop choice are derived from
 * that table. A change to infos_ must therefore also clear cache_ and take the key out of the
 * sent_ sets, as _update and _onTimer do. Traffic goes to the peer nearest its path, else to the
 * local connection, else a broken-path report is made.
 */
#include "overlay/network/router.h"

#include <sodium.h>

#include <algorithm>

#include "overlay/network/crypto.h"
#include "overlay/network/packetconn.h"
#include "overlay/network/peers.h"
#include "platform/signal.h"

namespace wayfold::overlay::network {

// routerInfo does not hold the key, because infos_ is keyed by it. The caller must pass the key
// the entry is stored under, since the signatures cover it.
routerAnnounce routerInfo::announce(const publicKey& key) const {
  routerAnnounce a;
  a.key = key;
  a.parent = parent;
  a.seq = seq;
  a.nonce = nonce;
  a.port = port;
  a.psig = psig;
  a.sig = sig;
  return a;
}

// pathfinder_ is declared before the maps, so its constructor gets a router whose tables are not
// yet constructed and must not use them.
router::router(core* c)
    : core_(c), self_(c->pub), blooms_(c->pub, c->config_.bloomTransform), pathfinder_(this, c) {}

router::~router() {
  // Null once _shutdown has run.
  if (mainTimer_) mainTimer_->Stop();
  for (auto& [k, t] : timers_) t.timer->Stop();
}

// ---- Start ----

void router::init() {
  // Nothing else runs on this inbox yet; the state is set up by the constructor.
  pathfinder_.init();
  // With no responses yet, this sends the first _fix straight to _becomeRoot, so the node has an
  // entry of its own from the first tick on.
  doRoot2_ = true;
  // The timer must exist before the first tick is posted: _doMaintenance returns at once when
  // mainTimer_ is null, and re-arms it at its end.
  mainTimer_ =
      gatedTimer(core_->gate, this, core_->config_.routerTick, [this] { _doMaintenance(); });
  Act(nullptr, [this] { _doMaintenance(); });
}

// ---- Entry points ----

void router::addPeer(actor::Inbox* from, peer* p) {
  Act(from, [this, p] { _addPeer(p); });
}

void router::removePeer(actor::Inbox* from, peer* p) {
  Act(from, [this, p] { _removePeer(p); });
}

void router::handleRequest(actor::Inbox* from, peer* p, const routerSigReq& req) {
  Act(from, [this, p, req] { _handleRequest(p, req); });
}

void router::handleResponse(actor::Inbox* from, peer* p, const routerSigRes& res) {
  // The caller's reference need not outlive this call, so the closure owns a copy; holding it by
  // pointer keeps the closure small.
  auto r = std::make_shared<routerSigRes>(res);
  Act(from, [this, p, r] { _handleResponse(p, *r); });
}

void router::handleAnnounce(actor::Inbox* from, peer* p, const routerAnnounce& ann) {
  auto a = std::make_shared<routerAnnounce>(ann);
  Act(from, [this, p, a] { _handleAnnounce(p, *a); });
}

void router::handleBloom(actor::Inbox* from, peer* p, bloomRef filter) {
  Act(from,
      [this, p, f = std::move(filter)]() mutable { blooms_.handleBloom(p->key, std::move(f)); });
}

void router::handleLookup(actor::Inbox* from, peer* p, std::shared_ptr<const pathLookup> l) {
  Act(from,
      [this, p, l = std::move(l)]() mutable { pathfinder_.handleLookup(p->key, std::move(l)); });
}

void router::handleNotify(actor::Inbox* from, peer*, std::shared_ptr<const pathNotify> n) {
  Act(from, [this, n = std::move(n)] { pathfinder_._handleNotify(*n); });
}

void router::handleBroken(actor::Inbox* from, std::shared_ptr<const pathBroken> b) {
  Act(from, [this, b = std::move(b)] { pathfinder_._handleBroken(*b); });
}

// As handleTrafficBatch: on the caller's thread when the router is idle.
void router::handleTraffic(actor::Inbox* from, trafficPtr t) {
  actor::PostOrAct(this, from, [this, t = std::move(t)]() mutable { _forward(std::move(t)); });
}

// An idle router forwards the batch on the caller's thread (the link's read loop), which saves
// waking a worker and a thread switch per batch; a busy one queues it and the link waits its turn
// (back-pressure).
void router::handleTrafficBatch(actor::Inbox* from, trafficBatch b) {
  actor::PostOrAct(this, from, [this, b = std::move(b)]() mutable { _forwardBatch(b); });
}

void router::sendLookup(const publicKey& key) {
  Act(nullptr, [this, key] { pathfinder_._rumorSendLookup(key); });
}

void router::sendTraffic(trafficPtr t) {
  // Read before t is moved into the queue.
  const size_t size = t->payload->size();
  bool post = false;
  {
    std::unique_lock<std::mutex> l(outbox_.mu);
    // The bounds are tested before the datagram is added, so the byte count can pass its limit by
    // one datagram: with one byte of room left, a datagram of 1,400 bytes still goes in.
    if (outbox_.q.size() >= kOutboxCount || outbox_.bytes >= kOutboxBytes) {
      // A drain closure is queued whenever the outbox holds anything, so room comes.
      ++outbox_.waiting;
      // BeforeBlocking runs without the mutex, so a drain can empty the outbox meanwhile; the wait
      // tests its condition first and then returns at once.
      l.unlock();
      platform::BeforeBlocking();
      l.lock();
      outbox_.cv.wait(l, [this] {
        return outbox_.q.size() < kOutboxCount && outbox_.bytes < kOutboxBytes;
      });
      --outbox_.waiting;
    }
    outbox_.q.push_back(std::move(t));
    outbox_.bytes += size;
    // Only the writer that finds posted unset queues a drain. With three writes before the drain
    // runs, the first posts and the other two just add their datagrams.
    post = !outbox_.posted;
    outbox_.posted = true;
  }
  if (!post) return;
  // An idle router takes the outbox on the writer's thread: the forwarding step never waits, and
  // running it here saves waking a worker for it. A busy one empties it in its own turn.
  actor::PostOrAct(this, nullptr, [this] { _drainOutbox(); });
}

void router::_drainOutbox() {
  WAYFOLD_ASSERT_ON(*this);
  // The two buffers trade places: the outbox gets this one's storage back, emptied.
  trafficBatch& b = drained_;
  {
    std::lock_guard<std::mutex> l(outbox_.mu);
    // drained_ was cleared at the end of the previous drain, so the outbox gets an empty queue
    // back.
    b.swap(outbox_.q);
    outbox_.bytes = 0;
    // Cleared under the same lock as the swap: a datagram added later sees posted unset and queues
    // a new drain, so none is left behind.
    outbox_.posted = false;
    // The whole outbox is free now, so every waiting writer is woken; each tests the bounds again
    // under the lock.
    if (outbox_.waiting != 0) outbox_.cv.notify_all();
  }
  // The pathfinder keeps a copy of the last datagram sent to each destination: within the batch
  // only the last one to a destination need be copied. Seen from the back, a record is the last
  // to its destination when no later one had it (with many destinations, every one is copied).
  constexpr size_t kLastTracked = 8;
  std::vector<uint8_t>& last = lastToDest_;
  last.assign(b.size(), 1);
  publicKey seen[kLastTracked];
  size_t nSeen = 0;
  // For destinations A, B, A the scan meets the last A, then B, then the first A, which is already
  // in seen: last becomes 0, 1, 1.
  for (size_t i = b.size(); i-- > 0;) {
    size_t j = 0;
    while (j < nSeen && seen[j] != b[i]->dest) ++j;
    if (j < nSeen) {
      last[i] = 0;
    } else if (nSeen < kLastTracked) {
      seen[nSeen++] = b[i]->dest;
    } else {
      break;  // the earlier ones keep their copies
    }
  }
  forwarder f;
  // While this is set, a _forward call made by the pathfinder gathers its record in f instead of
  // sending it. It must be unset before f goes out of scope.
  collecting_ = &f;
  for (size_t i = 0; i < b.size(); ++i) pathfinder_._handleTraffic(std::move(b[i]), last[i] != 0);
  collecting_ = nullptr;
  b.clear();  // keeps its storage
  _finish(f);
}

// A closer peer is looked for before dest is compared with self_, so local delivery happens only
// when no peer is nearer to the path. The lookup also lowers the watermark carried in the record.
void router::_collect(forwarder& f, trafficPtr t) {
  if (peer* next = _lookup(t->path, &t->watermark)) {
    // Only consecutive records share a batch: next hops A, A, B, A give three hand-offs. Records
    // for this node go to f.local and do not end the run.
    if (next != f.hop) _flushHop(f);
    f.hop = next;
    f.out.push_back(std::move(t));
    return;
  }
  if (t->dest == self_) {
    pathfinder_._resetTimeout(t->source);
    f.local.push_back(std::move(t));
    return;
  }
  _flushHop(f);  // a broken-path report follows what was forwarded before it
  pathfinder_._doBroken(*t);
}

void router::_flushHop(forwarder& f) {
  if (f.out.empty()) return;
  if (f.out.size() == 1) {
    f.hop->sendTraffic(this, std::move(f.out[0]));  // no batch to allocate
    f.out.clear();
    return;
  }
  f.hop->sendTrafficBatch(this, std::move(f.out));
  // A moved-from batch has no guaranteed content; a fresh one makes the empty() test above hold
  // for the next run.
  f.out = trafficBatch();
}

void router::_finish(forwarder& f) {
  _flushHop(f);
  if (!f.local.empty()) core_->pconn->handleTrafficBatch(this, std::move(f.local));
  f.local = trafficBatch();
}

// Takes the same three cases in the same order as _collect, but sends at once unless a drain is
// collecting.
void router::_forward(trafficPtr t) {
  WAYFOLD_ASSERT_ON(*this);
  if (collecting_) {
    _collect(*collecting_, std::move(t));
    return;
  }
  if (peer* next = _lookup(t->path, &t->watermark)) {
    next->sendTraffic(this, std::move(t));
    return;
  }
  if (t->dest == self_) {
    pathfinder_._resetTimeout(t->source);
    core_->pconn->handleTraffic(this, std::move(t));
    return;
  }
  pathfinder_._doBroken(*t);
}

void router::_forwardBatch(trafficBatch& b) {
  WAYFOLD_ASSERT_ON(*this);
  forwarder f;
  for (trafficPtr& t : b) _collect(f, std::move(t));
  b.clear();
  _finish(f);
}

void router::_sendMulticast(std::shared_ptr<const pathLookup> l, const publicKey& from,
                            const publicKey& target) {
  blooms_.forEachMulticastTarget(from, target, [&](const publicKey& k) {
    // Bloom entries are added and removed together with the peers_ entries in _addPeer and
    // _removePeer, so a target without links means the two have come apart.
    auto it = peers_.find(k);
    if (it == peers_.end() || it->second.empty()) neverHappens();
    peer* best = nullptr;
    for (peer* q : it->second) {
      // On equal priority the link added earlier stays, as only a strictly lower value replaces
      // it.
      if (!best || q->prio < best->prio) best = q;
    }
    best->sendQueued(this, outPacket{wireProtoPathLookup, l, nullptr});
  });
}

// ---- Maintenance ----

void router::_doMaintenance() {
  WAYFOLD_ASSERT_ON(*this);
  if (!mainTimer_) return;  // shut down
  // Turns the wish of an earlier tick to become root into a decision. If _fix sets doRoot1_ in
  // tick 10, tick 11 sets doRoot2_ here, and its _fix makes the node root unless a response can be
  // used by then.
  doRoot2_ = doRoot2_ || doRoot1_;
  cache_.clear();
  // The order matters: _fix compares the stability stamps set here, _sendAnnounces passes on a
  // position chosen in the same tick, and the Bloom step asks for this node's parent, which needs
  // its own entry.
  _updateAncestries();
  _fix();
  _sendAnnounces();
  blooms_._doMaintenance(*this);
  mainTimer_->Reset(core_->config_.routerTick);
}

// Stamps each peer with the tick in which its ancestry last changed, so a lower stamp means a path
// that has been stable longer: a peer stamped 3 is preferred to one stamped 7.
void router::_updateAncestries() {
  ++ancSeqCtr_;
  for (const auto& [k, links] : peers_) {
    std::vector<publicKey> anc = _getAncestry(k);
    auto it = ancs_.find(k);
    if (it == ancs_.end() || it->second != anc) {
      ancs_[k] = std::move(anc);
      ancSeqs_[k] = ancSeqCtr_;
    }
  }
}

// Follows parents until a key repeats or has no entry. A root is its own parent, so it ends the
// walk on the second visit: A under B under root C gives steps 0, 1, 2 and root C. If an entry is
// missing, root is just the highest known ancestor. Without an entry for the start, found stays
// false.
router::walkResult router::_walk(const publicKey& from) const {
  walkResult w;
  publicKey here = from;
  uint64_t steps = 0;
  for (;;) {
    if (w.dists.count(here)) break;
    auto it = infos_.find(here);
    if (it == infos_.end()) break;
    w.dists[here] = steps++;
    w.root = here;
    w.found = true;
    here = it->second.parent;
  }
  return w;
}

// Chooses the parent that leads to the lowest root key, with this node itself as the fallback,
// then signs a new position only if the parent changed or a flag asks for it.
void router::_fix() {
  static const routerInfo kNone{};
  auto sit = infos_.find(self_);
  const routerInfo& S = sit == infos_.end() ? kNone : sit->second;
  publicKey bestRoot = self_;
  publicKey bestParent = self_;
  // Keep the current parent while it still leads to a lower root.
  if (peers_.count(S.parent)) {
    walkResult w = _walk(self_);
    if (w.found && less(w.root, self_)) {
      bestRoot = w.root;
      bestParent = S.parent;
    }
  }
  auto seqOf = [](const std::map<publicKey, uint64_t>& m, const publicKey& k) -> uint64_t {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };
  // Only peers that answered the current request are candidates, because a new position needs the
  // parent's signature from that answer.
  for (const auto& [pk, res] : responses_) {
    // Without the peer's announcement there is no path to walk and no root to compare.
    if (!infos_.count(pk)) continue;
    walkResult w = _walk(pk);
    if (w.dists.count(self_)) continue;  // would make a loop
    const publicKey& pRoot = w.root;
    if (less(pRoot, bestRoot)) {
      bestRoot = pRoot;
      bestParent = pk;
      continue;
    }
    if (pRoot != bestRoot) continue;
    // Reached only when both lead to the same root. With stamps 4 and 6 the candidate with 4 wins;
    // with equal stamps the current parent is kept, and arrival order decides only between two new
    // candidates.
    uint64_t a = seqOf(ancSeqs_, pk), b = seqOf(ancSeqs_, bestParent);
    if (a < b) {
      bestParent = pk;  // its path to the root has been stable longer
    } else if (a == b && bestParent != S.parent &&
               seqOf(resSeqs_, pk) < seqOf(resSeqs_, bestParent)) {
      bestParent = pk;  // it answered earlier in this request cycle
    }
  }
  // The position still stands, so nothing is signed and the open requests stay valid.
  if (!refresh_ && !doRoot1_ && !doRoot2_ && bestParent == S.parent) return;
  auto rit = responses_.find(bestParent);
  if (rit != responses_.end() && bestRoot != self_) {
    routerSigRes res = rit->second;  // _sendReqs below empties responses_
    // Fails when a newer announcement of this node has come in since the request: a response for
    // seq 2 loses to a held seq 9. The node then has to go through being root, which takes a fresh
    // seq.
    if (_useResponse(bestParent, res)) {
      refresh_ = doRoot1_ = doRoot2_ = false;
      _sendReqs();
      return;
    }
  }
  if (doRoot2_) {
    // _becomeRoot uses the held seq plus one, which _update accepts, so a refusal cannot occur
    // here.
    if (!_becomeRoot()) neverHappens();
    refresh_ = doRoot1_ = doRoot2_ = false;
    _sendReqs();
    return;
  }
  // Allows one more tick for a usable response. A root that refreshes passes here too, and signs
  // its new announcement in the next tick.
  doRoot1_ = true;
}

routerSigReq router::_newReq() {
  routerSigReq req;
  auto it = infos_.find(self_);
  // One above the held seq, so that an announcement built from the answer replaces the current
  // one: 7 asks for 8, and without an entry the first is 1.
  req.seq = it == infos_.end() ? 1 : it->second.seq + 1;
  uint8_t b[8];
  randombytes_buf(b, sizeof b);
  uint64_t n = 0;
  for (uint8_t x : b) n = (n << 8) | x;
  req.nonce = n;
  return req;
}

// Starts a new request cycle after the own seq has changed. Old responses carry an outdated seq
// and are dropped together with their arrival order. Links to the same peer get the same request,
// so an answer over either of them fits.
void router::_sendReqs() {
  requests_.clear();
  responses_.clear();
  resSeqs_.clear();
  resSeqCtr_ = 0;
  for (const auto& [k, links] : peers_) {
    routerSigReq req = _newReq();
    requests_[k] = req;
    for (peer* p : links) p->sendSigReq(this, req);
  }
}

bool router::_useResponse(const publicKey& parent, const routerSigRes& res) {
  routerAnnounce a;
  a.key = self_;
  a.parent = parent;
  a.seq = res.seq;
  a.nonce = res.nonce;
  a.port = res.port;
  a.psig = res.psig;
  // Covers the same fields as the parent's psig: in _handleRequest the parent signs with this
  // node's key first and its own second.
  a.sig = sign(core_->secret, routerSigBytes(self_, parent, res.seq, res.nonce, res.port));
  return _update(a);
}

bool router::_becomeRoot() {
  routerSigReq req = _newReq();
  routerAnnounce a;
  a.key = self_;
  a.parent = self_;
  a.seq = req.seq;
  a.nonce = req.nonce;
  a.port = 0;
  a.psig = sign(core_->secret, routerSigBytes(self_, self_, req.seq, req.nonce, 0));
  // A root is its own parent, so one signature serves for both roles.
  a.sig = a.psig;
  if (!a.check()) neverHappens();
  return _update(a);
}

// The acceptance rule every node applies identically: higher seq wins; with equal seq the lower
// parent wins; with equal seq and parent only a lower nonce wins.
bool router::_update(const routerAnnounce& ann) {
  auto it = infos_.find(ann.key);
  if (it != infos_.end()) {
    const routerInfo& I = it->second;
    if (ann.seq < I.seq) return false;
    if (ann.seq == I.seq) {
      if (less(I.parent, ann.parent)) return false;
      // With seq 5, parent B and nonce 10 held, seq 5 with B and nonce 9 is taken, while an
      // identical copy is refused. Refusing equals keeps a repeated announcement from counting as
      // news.
      if (!less(ann.parent, I.parent) && !(ann.nonce < I.nonce)) return false;
    }
  }
  // No peer has been sent this version yet; removing the key makes _sendAnnounces offer it again
  // where it belongs to an ancestry.
  for (auto& [k, set] : sent_) set.erase(ann.key);
  cache_.clear();
  routerInfo info;
  info.parent = ann.parent;
  info.seq = ann.seq;
  info.nonce = ann.nonce;
  info.port = ann.port;
  info.psig = ann.psig;
  info.sig = ann.sig;
  infos_[ann.key] = info;
  // Each accepted announcement starts its lifetime anew.
  _armTimer(ann.key);
  return true;
}

void router::_armTimer(const publicKey& key) {
  auto it = timers_.find(key);
  if (it != timers_.end()) it->second.timer->Stop();
  // Stop may come too late for a callback already on its way to the inbox. If timer 4 is replaced
  // by timer 5, the late callback brings id 4, and _onTimer ignores it.
  uint64_t id = nextTimerId_++;
  platform::Duration d = key == self_ ? core_->config_.routerRefresh : core_->config_.routerTimeout;
  timerEntry e;
  e.id = id;
  e.timer = gatedTimer(core_->gate, this, d, [this, key, id] { _onTimer(key, id); });
  timers_[key] = std::move(e);
}

void router::_onTimer(const publicKey& key, uint64_t id) {
  auto it = timers_.find(key);
  if (it == timers_.end() || it->second.id != id) return;  // replaced or stopped
  if (key == self_) {
    // The own entry stays in place until _fix signs a new one; the _update that stores it also
    // arms the next timer.
    refresh_ = true;
    return;
  }
  infos_.erase(key);
  timers_.erase(it);
  // If the announcement comes back later, it must count as unsent for every peer.
  for (auto& [k, set] : sent_) set.erase(key);
  cache_.clear();
}

// ---- Requests, responses, announcements ----

void router::_handleRequest(peer* p, const routerSigReq& req) {
  routerSigRes res;
  res.seq = req.seq;
  res.nonce = req.nonce;
  // This node's port number for the link; it becomes the last element of the peer's coordinates if
  // the peer takes this node as parent.
  res.port = p->port;
  res.psig = sign(core_->secret, routerSigBytes(p->key, self_, req.seq, req.nonce, p->port));
  p->sendSigRes(this, res);
}

void router::_handleResponse(peer* p, const routerSigRes& res) {
  if (!peers_.count(p->key)) return;
  // Only the first answer of a cycle counts, so a second link to the same peer cannot alter the
  // arrival order.
  if (responses_.count(p->key)) return;
  routerSigReq req;
  auto it = requests_.find(p->key);
  if (it != requests_.end()) req = it->second;
  // Drops answers to requests from before the last _sendReqs.
  if (res.seq != req.seq || res.nonce != req.nonce) return;
  resSeqs_[p->key] = ++resSeqCtr_;
  responses_[p->key] = res;
}

void router::_handleAnnounce(peer* p, const routerAnnounce& ann) {
  // Stays valid across _update, which removes keys from the inner sets but leaves sent_ itself
  // alone.
  auto sit = sent_.find(p->key);
  if (_update(ann)) {
    // The held entry now has the higher version, so the next request builds on it: holding seq 1
    // and receiving seq 9 makes _newReq ask for 10.
    if (ann.key == self_) refresh_ = true;  // someone held a better version of ours
    // The peer has this version already, so it need not be sent back.
    if (sit != sent_.end()) sit->second.insert(ann.key);
    return;
  }
  if (sit != sent_.end()) sit->second.insert(ann.key);
  const routerInfo& held = infos_.at(ann.key);  // rejected, so an entry exists
  routerAnnounce ours = held.announce(ann.key);
  // The peer's version lost under the shared rule, so it will accept ours. Equal announcements get
  // no reply, which ends the exchange.
  if (!(ours == ann)) p->sendAnnounce(this, std::make_shared<const routerAnnounce>(ours));
}

void router::_sendAnnounce(const std::vector<peer*>& links, const publicKey& key) {
  auto it = infos_.find(key);
  // Keys come from an ancestry or a sent_ set, and _onTimer removes a key from those sets along
  // with its entry, so the entry exists.
  if (it == infos_.end()) neverHappens();
  auto a = std::make_shared<const routerAnnounce>(it->second.announce(key));
  for (peer* p : links) p->sendAnnounce(this, a);
}

// Sends each peer the ancestors of both ends, from the root down, skipping what it was sent or has
// sent itself. With R, A, S for this node and R, A, P for the peer, the first round sends R, A, S,
// P and the next nothing, unless _update has cleared a key.
void router::_sendAnnounces() {
  std::vector<publicKey> selfAnc = _getAncestry(self_);
  for (auto& [k, set] : sent_) {
    std::vector<publicKey> todo;
    for (const publicKey& a : selfAnc) {
      if (set.insert(a).second) todo.push_back(a);
    }
    for (const publicKey& a : _getAncestry(k)) {
      if (set.insert(a).second) todo.push_back(a);
    }
    if (todo.empty()) continue;
    auto lit = peers_.find(k);
    if (lit == peers_.end()) neverHappens();
    for (const publicKey& a : todo) _sendAnnounce(lit->second, a);
  }
}

// ---- Links ----

void router::_addPeer(peer* p) {
  const publicKey& k = p->key;
  auto lit = peers_.find(k);
  if (lit != peers_.end() && !lit->second.empty()) {
    // Announcements marked as sent went over the older links only, so a further link to the same
    // key gets them too.
    for (const publicKey& a : sent_[k]) _sendAnnounce({p}, a);
  } else {
    peers_[k];
    sent_[k];
    ancSeqs_[k] = ancSeqCtr_;
    blooms_._addInfo(k);
  }
  peers_[k].push_back(p);
  // An open request is repeated unchanged on the new link, so that an answer over either link
  // matches it.
  if (!responses_.count(k)) {
    auto rit = requests_.find(k);
    if (rit == requests_.end()) rit = requests_.emplace(k, _newReq()).first;
    p->sendSigReq(this, rit->second);
  }
  _sendBloomTo(p);
}

void router::_removePeer(peer* p) {
  const publicKey k = p->key;
  auto lit = peers_.find(k);
  if (lit == peers_.end()) return;
  auto& links = lit->second;
  links.erase(std::remove(links.begin(), links.end(), p), links.end());
  if (!links.empty()) {
    for (peer* q : links) _sendBloomTo(q);
    return;
  }
  // The peer's announcement stays in infos_ until its timer ends, as others may still hang below
  // it in the tree. Without its links and response it can no longer be this node's parent, so the
  // next _fix looks for another.
  peers_.erase(lit);
  sent_.erase(k);
  requests_.erase(k);
  responses_.erase(k);
  resSeqs_.erase(k);
  ancs_.erase(k);
  ancSeqs_.erase(k);
  cache_.erase(k);
  blooms_._removeInfo(k);
}

void router::_sendBloomTo(peer* p) {
  bloomRef f = blooms_._sendBloom(p->key);
  if (f) p->sendBloom(this, std::move(f));
}

void router::_shutdown() {
  if (mainTimer_) mainTimer_->Stop();
  // The null pointer is what tells a maintenance closure still queued to do nothing.
  mainTimer_.reset();
}

// ---- Views ----

std::vector<publicKey> router::_getAncestry(const publicKey& key) const {
  // Collected from key upwards and then reversed: S under A under root R gives R, A, S. The search
  // for repeats ends the walk at a root, its own parent, and in a loop.
  std::vector<publicKey> anc;
  publicKey here = key;
  for (;;) {
    if (std::find(anc.begin(), anc.end(), here) != anc.end()) break;
    auto it = infos_.find(here);
    if (it == infos_.end()) break;
    anc.push_back(here);
    here = it->second.parent;
  }
  std::reverse(anc.begin(), anc.end());
  return anc;
}

std::pair<publicKey, peerPath> router::_getRootAndPath(const publicKey& key) const {
  peerPath ports;
  std::set<publicKey> visited;
  publicKey here = key;
  for (;;) {
    if (visited.count(here)) break;
    auto it = infos_.find(here);
    if (it == infos_.end()) break;
    visited.insert(here);
    // Tested before the port is added, so the root's own port is not part of the path. Port 3
    // under A and A's port 5 under the root give the coordinates 5, 3.
    if (it->second.parent == here) {
      std::reverse(ports.begin(), ports.end());
      return {here, std::move(ports)};
    }
    ports.push_back(it->second.port);
    here = it->second.parent;
  }
  // The chain broke off or ran in a loop without a root, so key stands as its own root with an
  // empty path.
  return {key, {}};
}

const peerPath& router::_coords(const publicKey& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(key, _getRootAndPath(key).second).first;
  return it->second;
}

// Counts the hops up to the last shared ancestor and down again: path 5, 3, 2 and coordinates 5, 7
// share one element, so the distance is 3 + 2 - 2 = 3. A key without known coordinates has an
// empty path and counts as if it were at the root.
uint64_t router::_getDist(const peerPath& path, const publicKey& key) {
  const peerPath& coords = _coords(key);
  size_t c = 0;
  while (c < path.size() && c < coords.size() && path[c] == coords[c]) ++c;
  return path.size() + coords.size() - 2 * c;
}

peer* router::_lookup(const peerPath& path, uint64_t* watermark) {
  uint64_t bestDist = ~uint64_t(0);
  if (watermark) {
    uint64_t d = _getDist(path, self_);
    // The watermark has to fall at every hop, which keeps a record from circling while nodes see
    // the tree differently. A record with watermark 4 at a node 3 away goes on with 3, and only to
    // a peer at distance 2 or less.
    if (d >= *watermark) return nullptr;  // it would not get closer
    *watermark = d;
    bestDist = d;
  }
  peer* best = nullptr;
  for (const auto& [k, links] : peers_) {
    if (links.empty()) continue;
    uint64_t dist = _getDist(path, k);
    // Equal distance counts only between two peers, where the lower key wins; while best is null,
    // a peer must beat bestDist strictly.
    if (!(dist < bestDist || (dist == bestDist && best && less(k, best->key)))) continue;
    bestDist = dist;
    // The lowest priority value wins, then the oldest link: the order of visiting that starts
    // with this link is one the general rule (keep the candidate unless a link is neither of
    // higher priority value nor newer) allows, and it never lets age beat priority.
    peer* cand = links.front();
    for (peer* q : links) {
      if (q->prio < cand->prio || (q->prio == cand->prio && q->time < cand->time)) cand = q;
    }
    best = cand;
  }
  return best;
}

// ---- bloomTreeView ----

const publicKey& router::bloomSelfParent() const {
  auto it = infos_.find(self_);
  // The own entry exists from the first _fix on and is not removed afterwards, since _onTimer only
  // sets refresh_ for self_.
  if (it == infos_.end()) neverHappens();
  return it->second.parent;
}

bool router::bloomIsChild(const publicKey& key) const {
  auto it = infos_.find(key);
  return it != infos_.end() && it->second.parent == self_;
}

void router::bloomSend(const publicKey& key, const bloomRef& filter) {
  auto it = peers_.find(key);
  if (it == peers_.end() || it->second.empty()) neverHappens();
  for (peer* p : it->second) p->sendBloom(this, filter);
}

// ---- Debug and test views ----

DebugSelfInfo router::GetSelf() {
  DebugSelfInfo info;
  // Block returns after the closure has run on the inbox, so it may write to a local by reference;
  // the views below rely on the same.
  actor::Block(this, [this, &info] {
    info.Key = self_;
    info.RoutingEntries = infos_.size();
  });
  return info;
}

std::vector<DebugTreeInfo> router::GetTree() {
  std::vector<DebugTreeInfo> out;
  actor::Block(this, [this, &out] {
    for (const auto& [k, info] : infos_) out.push_back(DebugTreeInfo{k, info.parent, info.seq});
  });
  return out;
}

std::vector<DebugPathInfo> router::GetPaths() {
  std::vector<DebugPathInfo> out;
  actor::Block(this, [this, &out] {
    for (const auto& [k, p] : pathfinder_.paths()) out.push_back(DebugPathInfo{k, p.path, p.seq});
  });
  return out;
}

void router::SetDebugLookupLogger(std::function<void(const DebugLookupInfo&)> f) {
  actor::Block(this, [this, &f] { pathfinder_.logger = std::move(f); });
}

std::pair<publicKey, peerPath> router::TEST_rootAndPath() {
  std::pair<publicKey, peerPath> r;
  actor::Block(this, [this, &r] { r = _getRootAndPath(self_); });
  return r;
}

size_t router::TEST_linkCount(const publicKey& key) {
  size_t n = 0;
  actor::Block(this, [&] {
    auto it = peers_.find(key);
    if (it != peers_.end()) n = it->second.size();
  });
  return n;
}

peer* router::TEST_link(const publicKey& key) {
  peer* p = nullptr;
  actor::Block(this, [&] {
    auto it = peers_.find(key);
    // Links are appended as they come up, so the front is the earliest added of those still up.
    if (it != peers_.end() && !it->second.empty()) p = it->second.front();
  });
  return p;
}

std::optional<routerInfo> router::TEST_info(const publicKey& key) {
  std::optional<routerInfo> r;
  actor::Block(this, [this, &r, &key] {
    auto it = infos_.find(key);
    if (it != infos_.end()) r = it->second;
  });
  return r;
}

}  // namespace wayfold::overlay::network
