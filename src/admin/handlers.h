// The standard admin commands (getSelf, getPeers, getTree, getPaths, getSessions, addPeer,
// removePeer) and the lookup record ("lookups"), written against the small view of the node they
// need (coreView) so that they are tested without a running node.
//
// Handlers run on admin connection threads and reach the node only through coreView, whose
// operations are the node's own synchronised ones. The lookup record is written by the routing
// layer's lookup logger (on the router's inbox) and read by "lookups"; one lock serialises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "overlay/network/core.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "src/core/admin_handler.h"
#include "src/core/core.h"

namespace wayfold::admin {

// What the commands need from the node.
class coreView {
 public:
  virtual ~coreView() = default;
  virtual core::edPub PublicKey() = 0;
  virtual std::string SubnetText() = 0;  // "307:...::/64"
  virtual core::SelfInfo GetSelf() = 0;
  virtual std::vector<core::PeerInfo> GetPeers() = 0;
  virtual std::vector<core::TreeEntryInfo> GetTree() = 0;
  virtual std::vector<core::PathEntryInfo> GetPaths() = 0;
  virtual std::vector<core::SessionInfo> GetSessions() = 0;
  virtual platform::Error AddPeer(const std::string& uri, const std::string& sintf) = 0;
  virtual platform::Error RemovePeer(const std::string& uri, const std::string& sintf) = 0;
  // Installs the routing layer's lookup logger (called on the router's inbox).
  virtual void SetLookupLogger(std::function<void(const overlay::network::DebugLookupInfo&)> f) = 0;
};

// coreView of a running node (the node must outlive it).
std::unique_ptr<coreView> viewOfCore(core::Core& c);

struct buildInfo {
  std::string name = "unknown";
  std::string version = "unknown";
};

// Registers getSelf, getPeers, getTree, getPaths, getSessions, addPeer and removePeer, in that
// order, stopping at the first error. `view` must outlive `reg`'s use of the handlers.
platform::Error SetupAdminHandlers(core::AdminRegistrar& reg, coreView& view, buildInfo build);

// The lookups received by this node: source key to its coordinates and when it was last seen.
class lookupRecord {
 public:
  using clock = std::function<platform::WallTime()>;
  explicit lookupRecord(clock now = platform::WallNow) : now_(std::move(now)) {}
  void record(const overlay::network::DebugLookupInfo& info);
  // {"infos": [...]}; entries more than 24 hours old are included once more and then forgotten.
  nlohmann::ordered_json dump();

 private:
  struct entry {
    std::vector<uint64_t> path;
    platform::WallTime time;
  };
  clock now_;
  std::mutex mu_;
  std::map<overlay::network::publicKey, entry> infos_;
};

// Installs the lookup logger on `view` and registers "lookups".
platform::Error SetupLookups(core::AdminRegistrar& reg, coreView& view,
                             std::shared_ptr<lookupRecord> rec);

// A byte count in its display form: "%2.ftb", "%2.fgb", "%2.fmb" or "%2.fkb".
std::string DataUnitString(uint64_t bytes);

}  // namespace wayfold::admin
