// protoHandler: the in-band protocol that travels behind payload type byte 2 on the encrypted
// connection. It answers three debug queries about this node (its key and routing-entry count,
// its peers' keys, the keys of its tree view), lets the admin socket send those queries to a
// remote key and wait for the answer, and passes node-information messages to its `nodeinfo`.
//
// Message layout (after payload type byte 2):
//   protocol type (1 byte) | body
//   typeProtoDebug: debug type (1 byte) | body
//
// Threads: handleProto runs on the node core's reader thread and only posts to actors. The
// pending-query maps live on the handler's inbox (methods named _likeThis). Admin handlers run on
// admin connection threads and wait, at most config.adminWait (6 s), on a one-message slot.
//
// Timers: each pending query expires after config.requestExpiry (60 s); its timer posts through
// a gate that the destructor closes, so a late firing does nothing.
//
// Lifetime: the host outlives the handler. REQUIRES: no handleProto or admin call is in progress
// or starts while the handler is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actor/actor.h"
#include "overlay/encrypted/crypto.h"
#include "overlay/network/core.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/timer.h"
#include "src/core/admin_handler.h"

namespace wayfold::core {

class nodeinfo;
struct nodeinfoConfig;

using edPub = overlay::encrypted::edPub;

// ---- Protocol type codes (the byte after payload type byte 2) ----
inline constexpr uint8_t typeProtoDummy = 0;
inline constexpr uint8_t typeProtoNodeInfoRequest = 1;
inline constexpr uint8_t typeProtoNodeInfoResponse = 2;
inline constexpr uint8_t typeProtoDebug = 255;

// ---- Debug type codes (the byte after typeProtoDebug) ----
inline constexpr uint8_t typeDebugDummy = 0;
inline constexpr uint8_t typeDebugGetSelfRequest = 1;
inline constexpr uint8_t typeDebugGetSelfResponse = 2;
inline constexpr uint8_t typeDebugGetPeersRequest = 3;
inline constexpr uint8_t typeDebugGetPeersResponse = 4;
inline constexpr uint8_t typeDebugGetTreeRequest = 5;
inline constexpr uint8_t typeDebugGetTreeResponse = 6;

// ---- Admin errors ----
const platform::Error& ErrProtoTimeout();  // "timeout"

// The node as the protocol handler sees it. Implemented by the node core (an adapter); tests use
// fakes. Called from the handler's and node information's inboxes; each call may block on the
// node's own actors but must not call back into the handler.
class protoHost {
 public:
  virtual ~protoHost() = default;
  // Sends one in-band message to `key`: the host puts payload type byte 2 in front of `msg`.
  // A failure is not reported.
  virtual void writeProto(const edPub& key, std::span<const uint8_t> msg) = 0;
  // The node's own key and the RoutingEntries count of its self view.
  struct selfView {
    edPub key{};
    uint64_t routingEntries = 0;
  };
  virtual selfView protoSelf() = 0;
  // The keys of the node's peer view in the order the view lists them; entries without a key
  // (links that are not up) are nullopt.
  virtual std::vector<std::optional<edPub>> protoPeers() = 0;
  // The keys of the node's tree view, in its order.
  virtual std::vector<edPub> protoTree() = 0;
  // The node core's MTU (the largest traffic payload).
  virtual uint64_t protoMTU() = 0;
};

struct protoConfig {
  platform::Duration adminWait = std::chrono::seconds(6);
  platform::Duration requestExpiry = std::chrono::seconds(60);
};

// Decodes an admin request record with the one member "key" (text). Any other members are
// ignored; a missing or null "key" is empty. `record` names the record in decoding errors.
platform::Result<std::string> decodeKeyRequest(std::string_view raw, std::string_view record);
// Copies the decoded bytes of a hex key into a 32-byte key, zero-filled or cut.
edPub keyFromBytes(std::span<const uint8_t> bytes);
// Parses a remote JSON answer that is inserted into an admin response as it arrived. An answer
// that is not valid JSON cannot be written into the response: the error reads
// "Failed to marshal response: " and the parser's words, as the admin socket reports a response
// it cannot encode.
platform::Result<nlohmann::ordered_json> rawAnswer(std::string_view json);

class protoHandler {
 public:
  // Also makes and starts the node-information actor.
  protoHandler(protoHost* host, protoConfig cfg, const nodeinfoConfig& niCfg);
  ~protoHandler();
  protoHandler(const protoHandler&) = delete;
  protoHandler& operator=(const protoHandler&) = delete;

  // One payload of type 2 from `from`, with the payload type byte removed.
  void handleProto(const edPub& from, std::span<const uint8_t> msg);

  // Queries on the handler's inbox; `cb` gets the response body. A newer query to the same key
  // replaces a pending one, whose callback is then never called. `cb` runs on the handler's
  // inbox and must not block.
  using responseCallback = std::function<void(std::vector<uint8_t> body)>;
  void sendGetSelfRequest(const edPub& key, responseCallback cb);
  void sendGetPeersRequest(const edPub& key, responseCallback cb);
  void sendGetTreeRequest(const edPub& key, responseCallback cb);

  // Admin commands "debug_remoteGetSelf", "debug_remoteGetPeers", "debug_remoteGetTree".
  platform::Result<nlohmann::ordered_json> adminGetSelf(std::string_view raw);
  platform::Result<nlohmann::ordered_json> adminGetPeers(std::string_view raw);
  platform::Result<nlohmann::ordered_json> adminGetTree(std::string_view raw);

  // Registers "getNodeInfo", "debug_remoteGetSelf", "debug_remoteGetPeers" and
  // "debug_remoteGetTree", in that order, stopping at the first error (the node core's SetAdmin).
  platform::Error registerAdmin(AdminRegistrar& r);

  class nodeinfo& nodeinfo() {
    return *nodeinfo_;
  }
  actor::Inbox& inbox() { return inbox_; }
  // Number of pending queries of all kinds (tests).
  size_t TEST_pending();

 private:
  struct reqInfo {
    responseCallback callback;
    std::shared_ptr<platform::Timer> timer;
  };
  using reqMap = std::map<edPub, std::shared_ptr<reqInfo>>;

  void _handleDebug(const edPub& from, std::vector<uint8_t> body);
  void _sendRequest(reqMap& m, uint8_t type, const edPub& key, responseCallback cb);
  void _handleResponse(reqMap& m, const edPub& from, std::vector<uint8_t> body);
  void _sendKeys(const edPub& to, uint8_t type, const std::vector<edPub>& keys);
  platform::Result<nlohmann::ordered_json> adminQuery(std::string_view raw, std::string_view record,
                                                      reqMap protoHandler::*m, uint8_t type,
                                                      bool keys);

  protoHost* host_;
  protoConfig cfg_;
  actor::Inbox inbox_;
  std::shared_ptr<overlay::network::timerGate> gate_ =
      std::make_shared<overlay::network::timerGate>();
  reqMap selfRequests_;
  reqMap peersRequests_;
  reqMap treeRequests_;
  std::unique_ptr<class nodeinfo> nodeinfo_;
};

}  // namespace wayfold::core
