// The link transports behind the link manager: one per kind of byte stream (TCP, TLS over TCP,
// UNIX, SOCKS5-proxied TCP with optional TLS, QUIC). Internal to the link manager.
//
// dial turns a peering URI into an open connection, or returns an error, or (TCP and TLS, when the
// URI yields no usable candidate) neither. listen opens the transport's listening socket. Dials run
// on the calling worker's thread and keep no per-dial state; the transports' actors only guard the
// records of listeners opened through them, closed at shutdown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "actor/actor.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "platform/dial.h"
#include "platform/listener.h"
#include "platform/logger.h"
#include "platform/url.h"
#include "src/core/link.h"
#include "src/core/quic.h"

namespace wayfold::core {

class linkProtocol {
 public:
  virtual ~linkProtocol() = default;
  virtual platform::Result<std::unique_ptr<platform::Conn>> dial(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
      const linkOptions& opts) = 0;
  virtual platform::Result<std::unique_ptr<platform::Listener>> listen(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u,
      const std::string& sintf) = 0;
};

// Listener handles opened through a transport, closed together at shutdown.
class listenerRecord {
 public:
  ~listenerRecord() { actor::Drain(&inbox_); }
  void add(std::shared_ptr<Listener> l);
  void closeAll();

 private:
  actor::Inbox inbox_;
  std::vector<std::weak_ptr<Listener>> _listeners;
};

// One TCP dialling candidate.
struct tcpDialer {
  linkInfo info;
  platform::TCPDialOptions opts;
  platform::TCPAddr dest;
};

class linkTCP final : public linkProtocol {
 public:
  linkTCP(const linksConfig& cfg, platform::Logger* log) : cfg_(cfg), log_(log) {}
  platform::Result<std::unique_ptr<platform::Conn>> dial(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
      const linkOptions& opts) override;
  platform::Result<std::unique_ptr<platform::Listener>> listen(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u,
      const std::string& sintf) override;

  // The candidates for `u` in the resolver's order (an error for a bad host part or port or a
  // failed lookup).
  platform::Result<std::vector<tcpDialer>> dialersFor(const platform::URL& u,
                                                       const linkInfo& info) const;
  // The dialer for one destination, or none when the destination or interface rules leave none.
  std::optional<tcpDialer> dialerFor(const platform::TCPAddr& dest, const linkInfo& info) const;
  // Dials the candidates in order: the first connection, or the last error after one warning per
  // failed candidate; neither when there is none.
  platform::Result<std::unique_ptr<platform::Conn>> dialEach(
      const std::shared_ptr<platform::Context>& ctx, const std::vector<tcpDialer>& ds);

  listenerRecord record;

 private:
  const linksConfig& cfg_;
  platform::Logger* log_;
};

// The TCP listen address of a URL's host part with an interface: "[host%intf]:port".
std::string tcpListenAddress(const platform::URL& u, const std::string& sintf);
// What the socket binds for a listen address: the zone is kept on link-local addresses only.
std::string tcpBindAddress(const std::string& listenAddress);

class linkTLS final : public linkProtocol {
 public:
  linkTLS(linkTCP& tcp, std::shared_ptr<const tlsConfig> tls) : tcp_(tcp), tls_(std::move(tls)) {}
  platform::Result<std::unique_ptr<platform::Conn>> dial(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
      const linkOptions& opts) override;
  platform::Result<std::unique_ptr<platform::Listener>> listen(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u,
      const std::string& sintf) override;
  const std::shared_ptr<const tlsConfig>& config() const { return tls_; }

  listenerRecord record;

 private:
  linkTCP& tcp_;
  std::shared_ptr<const tlsConfig> tls_;
};

class linkUNIX final : public linkProtocol {
 public:
  explicit linkUNIX(const linksConfig& cfg) : cfg_(cfg) {}
  platform::Result<std::unique_ptr<platform::Conn>> dial(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
      const linkOptions& opts) override;
  platform::Result<std::unique_ptr<platform::Listener>> listen(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u,
      const std::string& sintf) override;

  listenerRecord record;

 private:
  const linksConfig& cfg_;
};

class linkSOCKS final : public linkProtocol {
 public:
  linkSOCKS(const linksConfig& cfg, linkTLS& tls) : cfg_(cfg), tls_(tls) {}
  platform::Result<std::unique_ptr<platform::Conn>> dial(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
      const linkOptions& opts) override;
  platform::Result<std::unique_ptr<platform::Listener>> listen(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u,
      const std::string& sintf) override;

 private:
  const linksConfig& cfg_;
  linkTLS& tls_;
};

// The target of a SOCKS URI's path: leading and trailing "/" removed, cut at the first "/".
std::string socksTarget(const std::string& path);

class linkQUIC final : public linkProtocol {
 public:
  linkQUIC(const linksConfig& cfg, std::shared_ptr<const tlsConfig> tls);
  platform::Result<std::unique_ptr<platform::Conn>> dial(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
      const linkOptions& opts) override;
  platform::Result<std::unique_ptr<platform::Listener>> listen(
      const std::shared_ptr<platform::Context>& ctx, const platform::URL& u,
      const std::string& sintf) override;

 private:
  std::shared_ptr<const tlsConfig> tls_;
  quicOptions opts_;
  quicTokenStore tokens_;
};

// The error of a TLS or QUIC transport used without node TLS settings.
const platform::Error& ErrNoTLSConfig();  // "TLS is not configured"

}  // namespace wayfold::core
