// The link manager: every link of the node, outgoing and accepted, from dial to routing layer.
//
// An outgoing peer is added by its peering URI ("tcp://host:port?key=..&priority=..&password=..&
// sni=..", also tls, quic, unix, socks, sockstls) and an optional source interface. Each such
// entry has one worker thread that dials through the transport of the scheme, runs the link
// handshake, checks pinned keys and hands the connection to the routing layer (linkHost::
// handleConn) until the link ends; a persistent entry then waits 2, 4, 8 ... 16384 s (doubling,
// reset by a link that passed its checks) and dials again, an ephemeral one dials again at once
// until a dial fails. Listeners accept connections with one accept thread each and run every
// accepted connection on a thread of its own; an accepted link from a key outside the allowed set
// is refused. A key (normalised URI + interface) holds at most one connection: a second one is
// closed before any handshake.
//
// The table lives on the manager's actor; API calls block their caller until the actor has run
// them. Destroying the manager ends every worker, listener and link it started and waits for
// their threads.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "overlay/encrypted/crypto.h"
#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/logger.h"
#include "platform/url.h"

namespace wayfold::core {

struct tlsConfig;  // src/core/tls.h

// ---- Errors (compared by identity) ----
const platform::Error& ErrPeerAlreadyConfigured();  // "peer is already configured"
const platform::Error& ErrPeerNotConfigured();      // "peer is not configured"
const platform::Error& ErrLinkSchemaUnknown();      // "link schema unknown"
const platform::Error& ErrPinnedKeyInvalid();       // "pinned public key is invalid"
const platform::Error& ErrPriorityInvalid();        // "priority value is invalid"
const platform::Error& ErrPasswordInvalid();        // "password is invalid"
const platform::Error& ErrPinnedKeyMismatch();      // "node public key that does not match pinned keys"
const platform::Error& ErrSOCKSListen();            // "SOCKS listener not supported"
const platform::Error& ErrProxyConfig();            // "failed to configure proxy"
// An accepted link whose key is not allowed: "node public key %q is not in AllowedPublicKeys".
// Its errors wrap this one, so Is() recognises them.
const platform::Error& ErrKeyNotAllowed();

// ---- Data ----
enum linkType : uint8_t {
  linkTypePersistent = 0,  // configured peers and AddPeer: redialled after back-off
  linkTypeEphemeral = 1,   // CallPeer: redialled at once until a dial fails
  linkTypeIncoming = 2,    // an accepted connection: ends with it
};

// The table key: two entries are the same peer exactly when both fields are equal.
struct linkInfo {
  std::string uri;    // the normalised peering URI (urlForLinkInfo)
  std::string sintf;  // source interface, empty for none
  auto operator<=>(const linkInfo&) const = default;
  bool operator==(const linkInfo&) const = default;
};

// Options from a peering URI's query.
struct linkOptions {
  std::set<overlay::encrypted::edPub> pinnedEd25519Keys;  // empty: no pinning
  uint8_t priority = 0;
  std::string tlsSNI;    // tls and sockstls; may be empty
  std::string password;  // 0 to 64 bytes
};

// Parses the options of `u` (all key values, then priority, password, sni; the first error is
// returned). With `listener`, only priority and password are read.
platform::Result<linkOptions> parseLinkOptions(const platform::URL& u, bool listener = false);

// The table's uri for `u`: the URL without its query; a link-local IP host loses its port and is
// written "[addr%zone]".
std::string urlForLinkInfo(const platform::URL& u);

// The wrapper every link runs on: counts the bytes read and written (atomic, no lock).
class linkConn final : public platform::Conn {
 public:
  explicit linkConn(std::unique_ptr<platform::Conn> c);
  platform::Result<size_t> Read(std::span<uint8_t> buf) override;
  platform::Result<size_t> Write(std::span<const uint8_t> buf) override;
  platform::Result<size_t> WriteBuffers(
      std::span<const std::span<const uint8_t>> bufs) override;
  platform::Result<size_t> TryWriteBuffers(
      std::span<const std::span<const uint8_t>> bufs) override;
  platform::Error Close() override { return c_->Close(); }
  platform::Error CloseWrite() override { return c_->CloseWrite(); }
  void SetDeadline(platform::MonoTime t) override { c_->SetDeadline(t); }
  void SetReadDeadline(platform::MonoTime t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(platform::MonoTime t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddress() const override { return c_->LocalAddress(); }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }

  uint64_t rx() const { return rx_.load(std::memory_order_relaxed); }
  uint64_t tx() const { return tx_.load(std::memory_order_relaxed); }
  platform::MonoTime up() const { return up_; }

 private:
  std::unique_ptr<platform::Conn> c_;
  std::atomic<uint64_t> rx_{0};
  std::atomic<uint64_t> tx_{0};
  platform::MonoTime up_;
};

// One table entry as the peer view sees it.
struct linkPeerView {
  std::string uri;
  std::string sintf;
  bool up = false;
  bool inbound = false;
  platform::Error err;           // the last recorded error, or none
  platform::WallTime errtime{};  // when err was recorded; the zero time when never
  uint64_t rx = 0, tx = 0;
  platform::Duration uptime{};
  // The link's connection (as handed to handleConn), to match the routing layer's peer list.
  std::shared_ptr<linkConn> conn;
};

// What the manager needs from its node.
struct linkHost {
  std::shared_ptr<platform::Context> ctx;  // the node's context
  overlay::encrypted::edPriv secret{};     // for the handshake
  // The routing layer's HandleConn: runs the link until it ends and closes the connection.
  std::function<platform::Error(std::span<const uint8_t> key, std::shared_ptr<platform::Conn>,
                                uint8_t prio)>
      handleConn;
  // Whether an accepted link from this key may proceed (empty set: every key). Null: all allowed.
  std::function<bool(const overlay::encrypted::edPub&)> keyAllowed;
  std::shared_ptr<const tlsConfig> tls;  // for tls, sockstls and quic; null: those fail
  platform::Logger* log = nullptr;       // null: discard
};

// Timings; tests shorten them.
struct linksConfig {
  platform::Duration backoffUnit = std::chrono::seconds(1);  // back-off n waits unit * 2^n
  platform::Duration handshakeTimeout = std::chrono::seconds(6);
  platform::Duration dialTimeout = std::chrono::seconds(5);  // TCP and UNIX connect
  platform::Duration quicIdleTimeout = std::chrono::seconds(60);
  platform::Duration quicKeepAlive = std::chrono::seconds(20);
  platform::Duration quicFirstStreamWait = std::chrono::seconds(6);
  // Called by a worker before each back-off wait with the entry and the wait (tests).
  std::function<void(const linkInfo&, platform::Duration)> onBackoff;
};

// A running listener.
class Listener {
 public:
  Listener(std::unique_ptr<platform::Listener> l, std::shared_ptr<platform::Context> ctx);
  // The listener's local address.
  std::string Addr() const;
  // Cancels the listener's context, closes the listener and returns the close result. Harmless
  // when repeated.
  platform::Error Close();
  // Cancels the listener's context only (a QUIC listener ends with it).
  void Cancel() { ctx_->Cancel(); }
  const std::shared_ptr<platform::Context>& context() const { return ctx_; }
  platform::Listener& listener() { return *l_; }

 private:
  std::unique_ptr<platform::Listener> l_;
  std::shared_ptr<platform::Context> ctx_;
  std::string addr_;
};

class links {
 public:
  explicit links(linkHost host, linksConfig cfg = {});
  ~links();
  links(const links&) = delete;
  links& operator=(const links&) = delete;

  // Adds an outgoing entry and starts its worker. Errors: the URL's parse error, an option error,
  // ErrPeerAlreadyConfigured() (which also wakes that entry's worker from back-off).
  platform::Error add(const std::string& uri, const std::string& sintf, linkType t);
  platform::Error add(const platform::URL& u, const std::string& sintf, linkType t);
  // Ends an entry: cancels its attempt and closes its connection (returning the close result).
  // ErrPeerNotConfigured() without an entry.
  platform::Error remove(const std::string& uri, const std::string& sintf);
  platform::Error remove(const platform::URL& u, const std::string& sintf);
  // Opens a listener (tcp, tls, quic, unix) and starts its accept thread.
  platform::Result<std::shared_ptr<Listener>> listen(const std::string& uri,
                                                     const std::string& sintf);
  platform::Result<std::shared_ptr<Listener>> listen(const platform::URL& u,
                                                     const std::string& sintf);
  // Closes the TCP, TLS and UNIX listeners opened so far (after the node's context is cancelled).
  void shutdown();
  // One record per table entry.
  std::vector<linkPeerView> peerView();

  struct impl;

 private:
  std::shared_ptr<impl> d_;
};

}  // namespace wayfold::core
