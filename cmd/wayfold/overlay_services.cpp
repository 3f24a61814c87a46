#include "cmd/wayfold/overlay_services.h"

#include <algorithm>

#include "src/netstack/core_node.h"

namespace wayfold::cli {

platform::Result<std::unique_ptr<overlayServices>> StartOverlayServices(
    core::Core& core, const runFlags& flags, std::shared_ptr<platform::Logger> log) {
  auto s = std::make_unique<overlayServices>();
  s->bridgeNode = new netstack::coreNode<core::Core>(core);

  // 6. The user-space stack with the overlay interface and the bridge.
  platform::Result<netstack::Netstack*> ns = netstack::New(*s->bridgeNode);
  if (!ns.ok()) return {nullptr, ns.err};
  s->stack = ns.value;

  // 7. and 8. SOCKS5 (when -socks is set) and each exposed port, on the stack's sockets.
  netstack::Netstack* stack = s->stack;
  types::OverlaySockets sockets;
  sockets.dial = [stack](const std::shared_ptr<platform::Context>& ctx, const std::string& net,
                         const std::string& addr) { return stack->DialContext(ctx, net, addr); };
  sockets.listenTCP = [stack](const std::string& addr) { return stack->ListenTCP(addr); };
  types::ProxySettings settings;
  settings.socks = flags.socks;
  settings.nameserver = flags.nameserver;
  settings.exposetcp = flags.exposetcp.list();
  settings.relayBuffer = std::size_t(std::min<uint64_t>(core.MTU(), 65535));
  auto proxy = types::ProxyServices::Start(std::move(sockets), settings, std::move(log));
  if (!proxy.ok()) return {nullptr, proxy.err};
  s->proxy = std::move(proxy.value);
  return {std::move(s), {}};
}

}  // namespace wayfold::cli
