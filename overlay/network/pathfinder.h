// The pathfinder: finds the tree coordinates of a key by a lookup steered by the Bloom filters,
// keeps the learned paths, stamps them into outgoing datagrams and repairs broken ones.
//
// State lives inside the router and every method runs on the router's inbox.
//
// Flow of a datagram to key d:
//  1. _handleTraffic: with a path to d, stamp path/from, keep a copy, forward; otherwise start a
//     rumor (throttled lookup) and hold the datagram (only the newest per key).
//  2. _handleLookup at each tree node: multicast to matching tree neighbours; the owner of d
//     answers with a signed notification (_handleNotify), routed greedily back.
//  3. _handleNotify at the asker: store the path, call config.pathNotify, send the held datagram.
//  4. A datagram stuck on the way produces a broken-path report (_doBroken/_handleBroken); the
//     sender marks the path broken and looks d up again.
//
// Timers (through the core's timerGate): each path and each rumor ends config.pathTimeout (60 s)
// after it was last renewed.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "overlay/network/core.h"
#include "overlay/network/messages.h"
#include "overlay/network/traffic.h"
#include "overlay/network/wire.h"
#include "platform/clock.h"
#include "platform/timer.h"

namespace wayfold::overlay::network {

class router;

struct pathInfo {
  peerPath path;
  uint64_t seq = 0;
  platform::MonoTime reqTime{};  // when made, then when a lookup for it was last sent
  uint64_t timerId = 0;
  std::shared_ptr<platform::Timer> timer;
  trafficPtr traffic;  // copy of the last datagram sent along this path
  bool broken = false;
};

struct pathRumor {
  trafficPtr traffic;  // newest datagram waiting for the lookup
  platform::MonoTime sendTime{};
  uint64_t timerId = 0;
  std::shared_ptr<platform::Timer> timer;
};

class pathfinder {
 public:
  pathfinder(router* r, core* c);
  ~pathfinder();

  // Signs the initial notification record (seq 0, empty path).
  void init();

  void _rumorSendLookup(const publicKey& dest);
  void _sendLookup(const publicKey& dest);
  // A lookup received from a link of key `from` (ignored unless `from` is on the tree).
  void handleLookup(const publicKey& from, std::shared_ptr<const pathLookup> lookup);
  void _handleLookup(const publicKey& from, std::shared_ptr<const pathLookup> lookup);
  void _handleNotify(const pathNotify& n);
  void _handleBroken(const pathBroken& b);
  // `keepCopy` false: a later datagram to the same destination follows at once (in the same
  // batch) and will be the one kept, so this one is not copied.
  void _handleTraffic(trafficPtr t, bool keepCopy = true);
  void _resetTimeout(const publicKey& key);
  void _doBroken(const traffic& t);

  std::function<void(const DebugLookupInfo&)> logger;

  const std::map<publicKey, pathInfo>& paths() const { return paths_; }
  const std::map<publicKey, pathRumor>& rumors() const { return rumors_; }

 private:
  void _armPathTimer(const publicKey& key, pathInfo& info);
  void _armRumorTimer(const publicKey& xkey, pathRumor& rumor);

  router* r_;
  core* c_;
  pathNotifyInfo info_;
  std::map<publicKey, pathInfo> paths_;
  std::map<publicKey, pathRumor> rumors_;
  uint64_t nextTimerId_ = 1;
};

}  // namespace wayfold::overlay::network
