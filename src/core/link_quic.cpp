// QUIC transport: one connection and one bidirectional stream per link; the listener's own
// socket and thread hand out each connection once its peer has opened its stream, and drop alone
// a connection that does not do so in time.
#include "src/core/link_protocol.h"

namespace wayfold::core {

using platform::Result;

linkQUIC::linkQUIC(const linksConfig& cfg, std::shared_ptr<const tlsConfig> tls)
    : tls_(std::move(tls)) {
  opts_.idleTimeout = cfg.quicIdleTimeout;
  opts_.keepAlive = cfg.quicKeepAlive;
  opts_.firstStreamWait = cfg.quicFirstStreamWait;
}

Result<std::unique_ptr<platform::Conn>> linkQUIC::dial(
    const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo&,
    const linkOptions&) {
  if (!tls_) return {nullptr, ErrNoTLSConfig()};
  return QUICDial(ctx, u.host, tls_, tokens_, opts_);
}

Result<std::unique_ptr<platform::Listener>> linkQUIC::listen(
    const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const std::string&) {
  if (!tls_) return {nullptr, ErrNoTLSConfig()};
  return QUICListen(ctx, u.host, tls_, opts_);
}

}  // namespace wayfold::core
