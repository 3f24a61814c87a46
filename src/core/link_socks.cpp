// SOCKS transport: the authority names the proxy (with optional credentials), the path the
// target; "sockstls" puts a TLS client on top whose handshake runs with the link handshake.
#include "platform/socks5_client.h"
#include "src/core/link_protocol.h"
#include "src/core/tls.h"

namespace wayfold::core {

using platform::Error;
using platform::Result;

std::string socksTarget(const std::string& path) {
  size_t b = path.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = path.find_last_not_of('/');
  std::string t = path.substr(b, e - b + 1);
  if (size_t s = t.find('/'); s != std::string::npos) t = t.substr(0, s);
  return t;
}

Result<std::unique_ptr<platform::Conn>> linkSOCKS::dial(
    const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo&,
    const linkOptions& opts) {
  std::optional<platform::SOCKS5Auth> auth;
  if (u.hasUser && !u.username.empty()) auth = platform::SOCKS5Auth{u.username, u.password};
  Result<platform::SOCKS5Client> client = platform::SOCKS5Client::New(u.host, std::move(auth));
  if (client.err) return {nullptr, ErrProxyConfig()};
  Result<std::unique_ptr<platform::Conn>> c =
      client.value.Dial(ctx.get(), socksTarget(u.path), cfg_.dialTimeout);
  if (c.err) return {nullptr, Error::Wrap("failed to dial: ", c.err)};
  if (u.scheme == "sockstls") {
    if (!tls_.config()) {
      c.value->Close();
      return {nullptr, ErrNoTLSConfig()};
    }
    return TLSClient(std::move(c.value), tls_.config(), opts.tlsSNI, nullptr);
  }
  return c;
}

Result<std::unique_ptr<platform::Listener>> linkSOCKS::listen(
    const std::shared_ptr<platform::Context>&, const platform::URL&, const std::string&) {
  return {nullptr, ErrSOCKSListen()};
}

}  // namespace wayfold::core
