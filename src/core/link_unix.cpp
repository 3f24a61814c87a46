// UNIX transport: stream sockets at the URI's path, with a connect time-out.
#include "src/core/link_protocol.h"

namespace wayfold::core {

using platform::Result;

Result<std::unique_ptr<platform::Conn>> linkUNIX::dial(
    const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo&,
    const linkOptions&) {
  return platform::DialUnixContext(ctx.get(), u.path, cfg_.dialTimeout);
}

Result<std::unique_ptr<platform::Listener>> linkUNIX::listen(
    const std::shared_ptr<platform::Context>&, const platform::URL& u, const std::string&) {
  return platform::ListenUnix(u.path);
}

}  // namespace wayfold::core
