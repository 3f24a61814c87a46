// Core: the node. Owns the node's keys, the end-to-end encrypted datagram connection (which owns
// the routing layer), the link manager and the node's settings, and offers the node's traffic as
// a datagram connection addressed by public key.
//
// Every payload on the encrypted connection starts with one type byte: 1 for traffic (ReadFrom /
// WriteTo carry what follows it), 2 for the in-band protocol (handed to the protocol handler set
// with setProtoHandler; dropped while none is set), 0 and anything else ignored.
//
// Threads: ReadFrom is called from one reader thread; WriteTo, the snapshots and the peer
// operations from any thread. The core is an actor: SetPathNotify, the path notifications and
// Stop run on its inbox. The snapshots wait for the routing layer's, the encryption layer's or the
// link manager's actor and must not be called from a closure running on one of those.
//
// Lifetime: New makes the core; Stop (or Close) ends links, listeners and the routing connection;
// destroying the core stops it if needed and waits for the link manager's threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "actor/actor.h"
#include "overlay/encrypted/crypto.h"
#include "overlay/encrypted/packetconn.h"
#include "overlay/network/core.h"
#include "overlay/types/addr.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "src/address/address.h"
#include "src/config/config.h"
#include "src/core/admin_handler.h"
#include "src/core/link.h"
#include "src/core/nodeinfo.h"
#include "src/core/proto.h"

namespace wayfold::core {

using overlay::encrypted::edPriv;
using overlay::encrypted::edPub;

// ---- Payload type byte ----
inline constexpr uint8_t typeSessionDummy = 0;    // never sent; ignored
inline constexpr uint8_t typeSessionTraffic = 1;  // user traffic (an IPv6 packet)
inline constexpr uint8_t typeSessionProto = 2;    // in-band protocol message

// Largest traffic payload the core hands out or takes.
inline constexpr uint64_t kMaxTrafficPayload = 65535;
// Largest frame the routing layer reads or writes on a link.
inline constexpr uint64_t kPeerMaxMessageSize = 131070;

// ---- Setup options ----
struct ListenAddress {
  std::string uri;
};
struct Peer {
  std::string URI;
  std::string SourceInterface;
};
struct NodeInfo {
  nlohmann::ordered_json value;  // a map from text to any JSON value (or null)
};
struct NodeInfoPrivacy {
  bool value = false;
};
struct AllowedPublicKey {
  std::vector<uint8_t> key;  // up to 32 bytes are used, zero-filled
};
using SetupOption = std::variant<ListenAddress, Peer, NodeInfo, NodeInfoPrivacy, AllowedPublicKey>;
// The option's type name, for "failed to apply configuration option %T: %w".
std::string optionTypeName(const SetupOption& o);

// ---- Snapshot records (owned by the caller) ----
struct SelfInfo {
  edPub Key{};
  uint64_t RoutingEntries = 0;
};

struct PeerInfo {
  std::string URI;
  bool Up = false;
  bool Inbound = false;
  platform::Error LastError;         // none when no error was recorded
  platform::WallTime LastErrorTime{};
  std::vector<uint8_t> Key;          // 32 bytes, or empty when the peer's key is unknown
  std::vector<uint8_t> Root;         // always empty
  std::vector<uint64_t> Coords;      // left empty
  uint64_t Port = 0;
  uint8_t Priority = 0;
  uint64_t RXBytes = 0;
  uint64_t TXBytes = 0;
  platform::Duration Uptime{};
};

struct TreeEntryInfo {
  edPub Key{};
  edPub Parent{};
  uint64_t Sequence = 0;
};

struct PathEntryInfo {
  edPub Key{};
  std::vector<uint64_t> Path;
  uint64_t Sequence = 0;
};

struct SessionInfo {
  edPub Key{};
  uint64_t RXBytes = 0;
  uint64_t TXBytes = 0;
  platform::Duration Uptime{};
};

// The subnet as an IPv6 network: 8 subnet bytes then 8 zero bytes, 64-bit mask.
struct SubnetNet {
  std::array<uint8_t, 16> ip{};
  int prefixLen = 64;
  std::string String() const;  // "307:dcba:9876:5432::/64"
};

// Tuning for tests: the routing layer's options after the node's own, and link timings.
struct coreTuning {
  // Build information, logged at start when set ("unknown" when the build leaves it empty).
  std::string buildName = "unknown";
  std::string buildVersion = "unknown";
  std::vector<overlay::network::Option> routing;
  linksConfig links;
  // The in-band protocol's waits and expiries (6 s admin wait, 60 s query expiry, ...).
  protoConfig proto;
  nodeinfoConfig nodeinfo;
};

// ---- Errors ----
const platform::Error& ErrNoPrivateKey();     // "no private key supplied"
const platform::Error& ErrKeyNotEd25519();    // "private key must be ed25519"
const platform::Error& ErrKeyLength();        // "private key is incorrect length"

class Core : public actor::Inbox {
 public:
  // Builds the node from its certificate (null: "no private key supplied"), a logger (null:
  // discard) and options. Errors carry the texts of the creation steps.
  static platform::Result<std::unique_ptr<Core>> New(const config::TLSCertificate* cert,
                                                     std::shared_ptr<platform::Logger> log,
                                                     std::vector<SetupOption> opts,
                                                     coreTuning tuning = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Logs "Stopping...", closes (cancels the context, shuts the links down, closes the routing
  // connection) and logs "Stopped", on the core's inbox. Harmless when repeated.
  void Stop();
  // Closes the routing connection only.
  platform::Error Close();

  // ---- The traffic connection ----
  uint64_t MTU() const;
  // The next traffic payload (what fits in `p`) and its sender. No allocation per payload.
  platform::Result<size_t> ReadFrom(std::span<uint8_t> p, overlay::types::Addr* from);
  // Traffic payloads (without their type byte) handed to `f` on the thread that opened them
  // instead of through ReadFrom, when the encrypted connection can (see
  // encrypted::PacketConn::SetReceiver, whose rules `f` follows): true when `f` took it. Other
  // payloads, and those it declines, come through ReadFrom. Null: none.
  void SetTrafficReceiver(std::function<bool(const edPub&, std::span<const uint8_t>)> f);
  // Sends one traffic payload; returns its length on success.
  platform::Result<size_t> WriteTo(std::span<const uint8_t> p, const overlay::types::Addr& to);
  overlay::types::Addr LocalAddr() const;
  platform::Error SetDeadline(platform::MonoTime t);
  platform::Error SetReadDeadline(platform::MonoTime t);
  platform::Error SetWriteDeadline(platform::MonoTime) { return {}; }
  void SendLookup(std::span<const uint8_t> partialKey);

  // ---- Identity ----
  address::Address Address() const;
  SubnetNet Subnet() const;
  const edPub& PublicKey() const { return public_; }

  // ---- Snapshots (lists in no particular order) ----
  SelfInfo GetSelf();
  std::vector<PeerInfo> GetPeers();
  std::vector<TreeEntryInfo> GetTree();
  std::vector<PathEntryInfo> GetPaths();
  std::vector<SessionInfo> GetSessions();

  // ---- Peers and listeners ----
  platform::Error AddPeer(const std::string& uri, const std::string& sintf);
  platform::Error RemovePeer(const std::string& uri, const std::string& sintf);
  platform::Error CallPeer(const std::string& uri, const std::string& sintf);
  platform::Result<std::shared_ptr<Listener>> Listen(const std::string& uri,
                                                     const std::string& sintf);

  // Registers the callback that learns of each key to which a path was found; runs on the core's
  // inbox (so must not block), as do the notifications.
  void SetPathNotify(std::function<void(const edPub&)> f);

  // Registers the core's remote-query commands. They exist only with a protocol handler (the
  // handler's registration hook, setProtoHandler); without one nothing is registered.
  platform::Error SetAdmin(AdminRegistrar& a);

  // ---- Seam for the in-band protocol handler ----
  // `recv` gets each type-2 payload (sender key, the bytes after the type byte) on the reader's
  // thread and must hand it off without blocking; `registerAdmin` adds the remote commands.
  void setProtoHandler(std::function<void(const edPub&, std::vector<uint8_t>)> recv,
                       std::function<platform::Error(AdminRegistrar&)> registerAdmin);
  // Sends one protocol message (type byte 2 in front).
  platform::Error writeProto(const edPub& to, std::span<const uint8_t> msg);
  // The configured node information and privacy flag (for the node-information actor).
  const nlohmann::ordered_json& nodeInfo() const { return nodeinfo_; }
  bool nodeInfoPrivacy() const { return nodeinfoPrivacy_; }

  // The routing connection's debug views and lookup logger (admin "lookups").
  overlay::network::Debug& routingDebug();
  // The node's context: cancelled when the core closes.
  const std::shared_ptr<platform::Context>& context() const { return ctx_; }
  platform::Logger& log() const { return *log_; }

 private:
  Core() = default;
  void doPathNotify(const edPub& key);
  void close();

  std::shared_ptr<platform::Context> ctx_;
  std::shared_ptr<platform::Logger> log_;
  edPriv secret_{};
  edPub public_{};
  std::unique_ptr<overlay::encrypted::PacketConn> pc_;
  std::unique_ptr<links> links_;
  std::unique_ptr<protoHost> protoHost_;
  std::unique_ptr<protoHandler> proto_;  // with the node-information actor

  // config
  std::shared_ptr<const tlsConfig> tls_;
  std::set<std::string> listeners_;
  nlohmann::ordered_json nodeinfo_;
  bool nodeinfoPrivacy_ = false;
  // Read by the link manager for accepted links; fixed once New returns.
  std::set<edPub> allowedPublicKeys_;

  std::function<void(const edPub&)> pathNotify_;  // on the inbox
  std::mutex protoMu_;
  std::shared_ptr<const std::function<void(const edPub&, std::vector<uint8_t>)>> protoRecv_;
  std::function<platform::Error(AdminRegistrar&)> protoAdmin_;
  bool stopped_ = false;  // on the inbox
};

}  // namespace wayfold::core
