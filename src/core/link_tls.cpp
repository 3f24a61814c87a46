// TLS transport: the TCP transport's candidates, each dialled and then TLS-handshaken with the
// link's server name within the attempt context; listeners whose connections are TLS servers that
// handshake on first use (inside the link handshake's deadline).
#include "src/core/link_protocol.h"
#include "src/core/tls.h"

namespace wayfold::core {

using platform::Error;
using platform::Result;

Result<std::unique_ptr<platform::Conn>> linkTLS::dial(
    const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
    const linkOptions& opts) {
  Result<std::vector<tcpDialer>> ds = tcp_.dialersFor(u, info);
  if (ds.err) return {nullptr, ds.err};
  if (ds.value.empty()) return {nullptr, {}};
  if (!tls_) return {nullptr, ErrNoTLSConfig()};
  Error last;
  for (const tcpDialer& d : ds.value) {
    Result<std::unique_ptr<platform::Conn>> c = platform::DialTCPAddr(ctx.get(), d.dest, d.opts);
    if (c.ok()) {
      c = TLSClient(std::move(c.value), tls_, opts.tlsSNI, ctx.get());
      if (c.ok()) return c;
    }
    last = c.err;
  }
  return {nullptr, last};
}

Result<std::unique_ptr<platform::Listener>> linkTLS::listen(const std::shared_ptr<platform::Context>&,
                                                            const platform::URL& u,
                                                            const std::string& sintf) {
  if (!tls_) return {nullptr, ErrNoTLSConfig()};
  Result<std::unique_ptr<platform::Listener>> l =
      platform::ListenTCP(tcpBindAddress(tcpListenAddress(u, sintf)));
  if (l.err) return l;
  return {TLSListener(std::move(l.value), tls_), {}};
}

}  // namespace wayfold::core
