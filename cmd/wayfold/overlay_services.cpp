#include "cmd/wayfold/overlay_services.h"

#include <algorithm>
#include <cstring>

namespace wayfold::cli {

namespace {

// The core seen through the bridge's Node interface.
class coreNode final : public ipv6rwc::Node {
 public:
  explicit coreNode(core::Core& c) : c_(c) {}
  platform::Result<size_t> ReadFrom(std::span<uint8_t> p, overlay::types::Addr* from) override {
    return c_.ReadFrom(p, from);
  }
  platform::Result<size_t> WriteTo(std::span<const uint8_t> p,
                                   const overlay::types::Addr& to) override {
    return c_.WriteTo(p, to);
  }
  void SendLookup(std::span<const uint8_t> partialKey) override { c_.SendLookup(partialKey); }
  void SetPathNotify(std::function<void(const ipv6rwc::Key&)> f) override {
    c_.SetPathNotify([f = std::move(f)](const core::edPub& k) {
      ipv6rwc::Key key{};
      std::memcpy(key.data(), k.data(), std::min(key.size(), k.size()));
      f(key);
    });
  }
  bool SetReceiver(std::function<bool(std::span<const uint8_t>, const ipv6rwc::Key&)> f) override {
    if (!f) {
      c_.SetTrafficReceiver(nullptr);
      return true;
    }
    c_.SetTrafficReceiver([f = std::move(f)](const core::edPub& k, std::span<const uint8_t> p) {
      ipv6rwc::Key key{};
      std::memcpy(key.data(), k.data(), std::min(key.size(), k.size()));
      return f(p, key);
    });
    return true;
  }
  uint64_t MTU() const override { return c_.MTU(); }
  ipv6rwc::Key PublicKey() const override {
    ipv6rwc::Key key{};
    const core::edPub& k = c_.PublicKey();
    std::memcpy(key.data(), k.data(), std::min(key.size(), k.size()));
    return key;
  }
  platform::Error Close() override { return c_.Close(); }
  void Stop() override { c_.Stop(); }

 private:
  core::Core& c_;
};

}  // namespace

platform::Result<std::unique_ptr<overlayServices>> StartOverlayServices(
    core::Core& core, const runFlags& flags, std::shared_ptr<platform::Logger> log) {
  auto s = std::make_unique<overlayServices>();
  s->bridgeNode = new coreNode(core);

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
