// nodeinfo: this node's published description (a small JSON object) and requests for other
// nodes' descriptions, over the in-band protocol.
//
// The object holds every member of the configured NodeInfo and, unless privacy is on, the four
// build members "buildname", "buildversion", "buildplatform" and "buildarch", which replace user
// members of the same name. It is serialised once, as compact JSON with members in byte order of
// their names, and may be at most nodeinfoMaxLength bytes long. Every request is answered, from
// any sender.
//
// Wire (after payload type byte 2): request 0x01; response 0x02 followed by the sender's JSON.
//
// Threads: all state lives on the actor's inbox (methods named _likeThis). Requests and responses
// arrive from the node core's reader thread through the protocol handler and are posted here; the
// admin handler runs on an admin connection thread and waits on a one-message slot, so a late
// answer never blocks the actor.
//
// Timers: _cleanup runs at creation and then every config.sweep (30 s), dropping requests older
// than config.expiry (60 s); an unanswered request is gone 60 to 90 s after it was made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "actor/actor.h"
#include "overlay/network/core.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/timer.h"
#include "src/core/proto.h"

namespace wayfold::core {

inline constexpr size_t nodeinfoMaxLength = 16384;

// The build members. `name` and `version` are "unknown" when the build sets none.
struct nodeinfoBuild {
  std::string name = "unknown";
  std::string version = "unknown";
  std::string platform = "linux";
  std::string arch;  // from the target processor: "amd64", "arm64", ...
};
// The platform and architecture this program is built for, with name and version "unknown".
nodeinfoBuild defaultNodeinfoBuild();

struct nodeinfoConfig {
  platform::Duration adminWait = std::chrono::seconds(6);
  platform::Duration expiry = std::chrono::seconds(60);
  platform::Duration sweep = std::chrono::seconds(30);
};

// Admin and set-up errors.
const platform::Error& ErrNodeInfoTooLong();  // "NodeInfo exceeds max length of 16384 bytes"
const platform::Error& ErrNoRemoteKey();      // "No remote public key supplied"
const platform::Error& ErrNodeInfoTimeout();  // "Timed out waiting for response"

class nodeinfo {
 public:
  nodeinfo(protoHost* host, nodeinfoConfig cfg);
  ~nodeinfo();
  nodeinfo(const nodeinfo&) = delete;
  nodeinfo& operator=(const nodeinfo&) = delete;

  // Builds and stores this node's object (waits for the actor). `given` is the configured
  // NodeInfo: an object, or null for none. Errors: "NodeInfo marshalling failed: %w",
  // ErrNodeInfoTooLong(). Called once while the node core is created.
  platform::Error setNodeInfo(const nlohmann::ordered_json& given, bool privacy,
                              const nodeinfoBuild& build = defaultNodeinfoBuild());

  // From the protocol handler: a request from `from`, and a response carrying `json`.
  void handleRequest(const edPub& from);
  void handleResponse(const edPub& from, std::vector<uint8_t> json);

  // Sends a request to `key`; when `cb` is given it is recorded for the key (replacing an earlier
  // pending one) and called, on this actor, with the answer. `cb` must not block.
  using callback = std::function<void(std::string json)>;
  void sendReq(const edPub& key, callback cb);

  // Admin command "getNodeInfo".
  platform::Result<nlohmann::ordered_json> adminGetNodeInfo(std::string_view raw);

  // This node's serialised object (waits for the actor); empty until set.
  std::string myNodeInfo();
  size_t TEST_pending();
  actor::Inbox& inbox() { return inbox_; }

 private:
  struct pending {
    callback call;
    platform::MonoTime created;
  };

  platform::Error _setNodeInfo(const nlohmann::ordered_json& given, bool privacy,
                               const nodeinfoBuild& build);
  void _sendRes(const edPub& to);
  void _sendReq(const edPub& key, callback cb);
  void _callback(const edPub& from, std::vector<uint8_t> json);
  void _cleanup();

  protoHost* host_;
  nodeinfoConfig cfg_;
  actor::Inbox inbox_;
  std::shared_ptr<overlay::network::timerGate> gate_ =
      std::make_shared<overlay::network::timerGate>();
  std::shared_ptr<platform::Timer> sweep_;
  std::string myNodeInfo_;
  std::map<edPub, pending> callbacks_;
};

}  // namespace wayfold::core
