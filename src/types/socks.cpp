/*
 * Fills in the SOCKS5 engine's options, adapting the resolver's IP result to the text form that
 * the engine's resolve hook returns.
 */
#include "src/types/socks.h"

namespace wayfold::types {

platform::SOCKS5ServerOptions SOCKSOptions(std::shared_ptr<const NameResolver> resolver,
                                           DialFunc dial, std::shared_ptr<platform::Logger> log) {
  platform::SOCKS5ServerOptions o;
  o.dial = std::move(dial);
  // The hook holds a share of the resolver, keeping it alive as long as the options' copy of the
  // hook.
  o.resolve = [resolver](const std::shared_ptr<platform::Context>& ctx,
                         const std::string& name) -> platform::Result<std::string> {
    platform::Result<IP> ip = resolver->Resolve(ctx, name);
    if (!ip.ok()) return {"", ip.err};
    return {ip.value.String(), {}};
  };
  o.log =
      log && log->Enabled(platform::LogLevel::kDebug) ? std::move(log) : platform::DiscardLogger();
  return o;
}

}  // namespace wayfold::types
