/*
 * Turns destination keys into tree routes using two maps: learned paths under the full key, and
 * pending lookups (rumors) under its xKey form. A datagram without a path is parked in a rumor; a
 * notification for a key with no path is accepted only while its rumor exists, and then releases
 * the parked datagram. Lookups, notifications and broken reports made here go straight into the
 * handlers that also relay them, so an answer can arrive inside the call that asked.
 */
#include "overlay/network/pathfinder.h"

#include "overlay/network/crypto.h"
#include "overlay/network/packetconn.h"
#include "overlay/network/peers.h"
#include "overlay/network/router.h"

namespace wayfold::overlay::network {

pathfinder::pathfinder(router* r, core* c) : r_(r), c_(c) {}

pathfinder::~pathfinder() {
  // The timer callbacks capture this, so both maps' timers are stopped before the maps go away.
  for (auto& [k, p] : paths_) {
    if (p.timer) p.timer->Stop();
  }
  for (auto& [k, p] : rumors_) {
    if (p.timer) p.timer->Stop();
  }
}

void pathfinder::init() {
  info_.seq = 0;
  info_.path.clear();
  info_.sig = sign(c_->secret, info_.bytesForSig());
}

void pathfinder::_armPathTimer(const publicKey& key, pathInfo& info) {
  if (info.timer) info.timer->Stop();
  // Ids come from one counter and are not reused, so a late callback from a replaced timer, or
  // from an erased and recreated entry, finds a different id and leaves the entry alone.
  uint64_t id = nextTimerId_++;
  info.timerId = id;
  info.timer = gatedTimer(c_->gate, r_, c_->config_.pathTimeout, [this, key, id] {
    auto it = paths_.find(key);
    if (it == paths_.end() || it->second.timerId != id) return;
    paths_.erase(it);  // its datagram copy goes with it
  });
}

void pathfinder::_armRumorTimer(const publicKey& xkey, pathRumor& rumor) {
  if (rumor.timer) rumor.timer->Stop();
  uint64_t id = nextTimerId_++;
  rumor.timerId = id;
  rumor.timer = gatedTimer(c_->gate, r_, c_->config_.pathTimeout, [this, xkey, id] {
    auto it = rumors_.find(xkey);
    if (it == rumors_.end() || it->second.timerId != id) return;
    rumors_.erase(it);
  });
}

void pathfinder::_rumorSendLookup(const publicKey& dest) {
  const publicKey x = r_->_blooms().xKey(dest);
  const platform::MonoTime now = platform::MonoNow();
  auto it = rumors_.find(x);
  if (it != rumors_.end()) {
    // A throttled call leaves the timer alone too, so the rumor's lifetime counts from the last
    // lookup that passed this check.
    if (now - it->second.sendTime < c_->config_.pathThrottle) return;
    _armRumorTimer(x, it->second);
    it->second.sendTime = now;
  } else {
    // The rumor must exist before the lookup goes out: for this node's own key the answer comes
    // back within _sendLookup, and _handleNotify refuses it without a rumor.
    pathRumor& rumor = rumors_[x];
    rumor.sendTime = now;
    _armRumorTimer(x, rumor);
  }
  _sendLookup(dest);
}

void pathfinder::_sendLookup(const publicKey& dest) {
  auto it = paths_.find(dest);
  if (it != paths_.end()) {
    // At most one lookup per throttle for a known path, however many broken-path reports a flow
    // of stuck datagrams brings in.
    const platform::MonoTime now = platform::MonoNow();
    if (now - it->second.reqTime < c_->config_.pathThrottle) return;
    it->second.reqTime = now;
  }
  auto l = std::make_shared<pathLookup>();
  l->source = c_->pub;
  l->dest = dest;
  l->from = r_->_getRootAndPath(c_->pub).second;
  _handleLookup(c_->pub, std::move(l));
}

void pathfinder::handleLookup(const publicKey& from, std::shared_ptr<const pathLookup> lookup) {
  if (!r_->_blooms()._isOnTree(from)) return;
  _handleLookup(from, std::move(lookup));
}

void pathfinder::_handleLookup(const publicKey& from, std::shared_ptr<const pathLookup> lookup) {
  if (logger) logger(DebugLookupInfo{lookup->source, lookup->from, lookup->dest});
  r_->_sendMulticast(lookup, from, lookup->dest);
  blooms& bs = r_->_blooms();
  // Only the xKey forms are compared, so the requested key may differ from this node's; the answer
  // therefore names c_->pub as its source, not lookup->dest.
  if (bs.xKey(lookup->dest) != bs.xSelf()) return;
  // This node is the owner: answer with its full key and coordinates.
  pathNotify n;
  n.path = lookup->from;
  n.watermark = ~uint64_t(0);
  n.source = c_->pub;
  n.dest = lookup->source;
  pathNotifyInfo info;
  info.seq = uint64_t(platform::UnixSeconds());
  info.path = r_->_getRootAndPath(c_->pub).second;
  // The sequence is in whole seconds, so repeated lookups within one second share a signature as
  // long as the coordinates stay the same.
  if (info.seq == info_.seq && info.path == info_.path) {
    info = info_;  // reuse the signature
  } else {
    info.sig = sign(c_->secret, info.bytesForSig());
    info_ = info;
  }
  n.info = std::move(info);
  _handleNotify(n);
}

void pathfinder::_handleNotify(const pathNotify& in) {
  uint64_t wm = in.watermark;
  // A null next hop means routing ends here; only then does the destination key decide whether the
  // notification is for this node.
  if (peer* next = r_->_lookup(in.path, &wm)) {
    auto out = std::make_shared<pathNotify>(in);
    out->watermark = wm;
    next->sendPathNotify(r_, std::move(out));
    return;
  }
  if (in.dest != c_->pub) return;
  auto it = paths_.find(in.source);
  if (it != paths_.end()) {
    pathInfo& I = it->second;
    // With 100 stored, 100 or 99 is dropped and 101 goes on. These comparisons come before
    // check(), and nothing in the entry changes until it passes.
    if (I.seq >= in.info.seq) return;    // old or repeated
    if (in.info.path == I.path) return;  // nothing changed
    if (!in.check()) return;
    _armPathTimer(in.source, I);
  } else {
    auto rit = rumors_.find(r_->_blooms().xKey(in.source));
    if (rit == rumors_.end()) return;  // this node did not ask
    if (!in.check()) return;
    pathInfo& I = paths_[in.source];
    I.reqTime = platform::MonoNow();
    _armPathTimer(in.source, I);
    // Keys with the same xKey share a rumor, so the parked datagram may be for another key; it
    // then stays in the rumor.
    if (rit->second.traffic && rit->second.traffic->dest == in.source) {
      I.traffic = std::move(rit->second.traffic);
    }
    it = paths_.find(in.source);
  }
  pathInfo& I = it->second;
  I.path = in.info.path;
  I.seq = in.info.seq;
  I.broken = false;
  // Taken out of the entry first, because _handleTraffic stores a fresh copy in that same slot
  // while sending this one.
  trafficPtr held = std::move(I.traffic);
  if (c_->config_.pathNotify) c_->config_.pathNotify(in.source);
  if (held) _handleTraffic(std::move(held));
}

void pathfinder::_handleBroken(const pathBroken& in) {
  uint64_t wm = in.watermark;
  if (peer* next = r_->_lookup(in.path, &wm)) {
    auto out = std::make_shared<pathBroken>(in);
    out->watermark = wm;
    next->sendPathBroken(r_, std::move(out));
    return;
  }
  if (in.source != c_->pub) return;
  auto it = paths_.find(in.dest);
  if (it == paths_.end()) return;
  it->second.broken = true;
  // The lookup may be throttled, but the broken mark stays until a notification with a new path
  // clears it or the entry expires.
  _sendLookup(in.dest);
}

void pathfinder::_handleTraffic(trafficPtr t, bool keepCopy) {
  auto it = paths_.find(t->dest);
  if (it != paths_.end()) {
    t->path = it->second.path;
    t->from = r_->_coords(c_->pub);
    // The held copy reuses the storage of the one it replaces.
    if (!keepCopy) {
      // The next datagram to this destination replaces the copy at once.
    } else if (it->second.traffic) {
      it->second.traffic->copyFrom(*t);
    } else {
      it->second.traffic = copyTraffic(*t);
    }
    r_->_forward(std::move(t));
    return;
  }
  _rumorSendLookup(t->dest);
  // A lookup for this node's own key is answered at once, inside _rumorSendLookup: the path now
  // exists and the datagram can go (held in the rumor it would wait for a second answer).
  if (paths_.count(t->dest)) {
    // Recurses once at most, since the path found here makes the nested call forward and return.
    _handleTraffic(std::move(t));
    return;
  }
  auto rit = rumors_.find(r_->_blooms().xKey(t->dest));
  if (rit == rumors_.end()) neverHappens();
  rit->second.traffic = std::move(t);
}

void pathfinder::_resetTimeout(const publicKey& key) {
  auto it = paths_.find(key);
  // A broken path is not renewed, so continued use cannot keep it alive past its timeout.
  if (it == paths_.end() || it->second.broken) return;
  _armPathTimer(key, it->second);
}

void pathfinder::_doBroken(const traffic& t) {
  pathBroken b;
  // The report travels along the coordinates the sender stamped into from, which lead back to it.
  b.path = t.from;
  b.watermark = ~uint64_t(0);
  b.source = t.source;
  b.dest = t.dest;
  _handleBroken(b);
}

}  // namespace wayfold::overlay::network
