// QUIC links: ngtcp2 connections with the GnuTLS crypto helper, one bidirectional stream each,
// offered as platform::Conn and platform::Listener.
//
// Settings: the node TLS settings of tls.h (node certificate on both sides, nothing verified, no
// server name), maximum idle time-out 60 s, keep-alive every 20 s, address-validation tokens kept
// in a quicTokenStore, flow-control windows of 4 MB per stream and 8 MB per connection that grow
// for a fast reader, and packets up to 65000 bytes on a path inside this host (loopback, or one
// of the host's own addresses; elsewhere the library's 1452 bytes); everything else is the
// library's default.
//
// A dialled connection owns its UDP socket and a thread that drives it. A listener owns one UDP
// socket and one thread that drives every connection accepted on it. A connection whose peer has
// not opened a bidirectional stream within `firstStreamWait` is dropped alone; it never holds up
// other connections nor ends the listener. The listener ends only when its context is cancelled,
// it is closed, or its socket fails.
//
// The stream Conns follow platform::Conn (one reader and one writer at once; Close and deadline
// setters from any thread wake blocked calls). A Write returns once its bytes are in the send
// buffer (it waits while 16 MiB are unacknowledged). Close ends both directions at once for the
// caller; the bytes already written still reach the peer (then FIN), and the QUIC connection is
// closed once the peer has them (or after 5 s). The peer then reads end of stream, and its writes
// fail. Destroying a stream closes it and, when it is the last owner of its engine thread (a
// dialled stream always is; a listener's thread goes with the last of the listener and its
// streams), waits until that closing has finished or been cut at 5 s, then joins the thread: no
// engine thread runs on after its owners are gone. CloseWrite ends the sending side only (FIN). Local and remote addresses are the
// connection's UDP addresses. Errors of the connection read "quic: ..." ("quic: idle time-out",
// "quic: connection closed by peer", "quic: handshake failed: ..."); a cancelled dial's error
// wraps platform::ErrCanceled().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/tls.h"
#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/listener.h"

namespace wayfold::core {

// Address-validation tokens received from servers: at most kServers servers and kTokensPerServer
// tokens each; the least recently used server is dropped first, and a server's oldest token first.
// Thread-safe. Connections dialled with a store share its contents and may add tokens to it after
// the dial has returned (so the store object itself may go before them).
class quicTokenStore {
 public:
  static constexpr size_t kServers = 255;
  static constexpr size_t kTokensPerServer = 255;

  quicTokenStore();
  // Keeps `token` for `server` (its "ip:port") as its newest token.
  void Put(const std::string& server, std::vector<uint8_t> token);
  // Takes the newest token for `server` out of the store, if any.
  std::optional<std::vector<uint8_t>> Pop(const std::string& server);
  size_t ServerCount() const;
  size_t TokenCount(const std::string& server) const;

  struct state;  // defined where the connections use it
  const std::shared_ptr<state>& shared() const { return s_; }

 private:
  std::shared_ptr<state> s_;
};

struct quicOptions {
  platform::Duration idleTimeout = std::chrono::seconds(60);
  platform::Duration keepAlive = std::chrono::seconds(20);
  // How long a new incoming connection may take to open its first bidirectional stream.
  platform::Duration firstStreamWait = std::chrono::seconds(6);
};

// Dials `hostPort` ("host:port"; a name is resolved, first usable address) and opens one
// bidirectional stream, waiting while the server's stream limit does not allow one. Cancelling
// `ctx` ends the attempt with an error wrapping platform::ErrCanceled(); after success `ctx` no
// longer matters.
platform::Result<std::unique_ptr<platform::Conn>> QUICDial(
    std::shared_ptr<platform::Context> ctx, const std::string& hostPort,
    std::shared_ptr<const tlsConfig> cfg, quicTokenStore& tokens, quicOptions opts = {});

// One UDP socket; Accept gives one Conn per connection (its first bidirectional stream).
// Cancelling `ctx` or Close ends the listener: Accept then fails with ErrCanceled() and no new
// connection is taken. Connections already accepted live on until they are closed or fail; the
// socket and its thread go with the last of them. Addr is the bound UDP "ip:port".
platform::Result<std::unique_ptr<platform::Listener>> QUICListen(
    std::shared_ptr<platform::Context> ctx, const std::string& hostPort,
    std::shared_ptr<const tlsConfig> cfg, quicOptions opts = {});

// Test hook: a client that never opens a stream. It finishes the handshake with `hostPort` and
// then closes the connection, vanishes without a word, or stays until the server drops it (the
// result is then the error that ended it); or it vanishes right after its first Initial packet.
// Returns once it has done so.
enum class TEST_quicNoStream {
  closeAfterHandshake,
  vanishAfterHandshake,
  stayUntilDropped,
  vanishAfterInitial
};
platform::Error TEST_QUICClientWithoutStream(const std::string& hostPort,
                                             std::shared_ptr<const tlsConfig> cfg,
                                             TEST_quicNoStream how);

// Test hook: engines made after this call use (true) or do not use (false) segmented sends and
// coalesced receives, as on a kernel without them.
void TEST_QUICSegmentation(bool on);

// Test hook: connections made after this call use (true) or do not use (false) large packets on
// a path inside this host, as on a path through a network.
void TEST_QUICHostPackets(bool on);

// Test hook: the largest packet for a peer at `ipPort` on a path inside this host; 0 when the
// path leaves the host (packets then stay within what path MTU discovery proves).
size_t TEST_QUICPathPayload(const std::string& ipPort);

// Test hook: how many engine threads are running now.
size_t TEST_QUICEngineThreads();

}  // namespace wayfold::core
