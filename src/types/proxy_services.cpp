/*
 * Builds the SOCKS5 server and the exposed ports into one object whose threads borrow raw pointers
 * to servers that the object owns. Start hands the object out once it is complete; an early return
 * destroys the partial one, and its destructor runs Close. Close stops the servers first and joins
 * the threads second, so no thread outlives what it points at.
 */
#include "src/types/proxy_services.h"

#include "src/types/socks.h"

namespace wayfold::types {

platform::Result<std::unique_ptr<ProxyServices>> ProxyServices::Start(
    OverlaySockets net, const ProxySettings& settings, std::shared_ptr<platform::Logger> log) {
  if (!log) log = platform::DiscardLogger();
  std::unique_ptr<ProxyServices> s(new ProxyServices());

  if (!settings.socks.empty()) {
    s->resolver_ = NewNameResolver(net.dial, settings.nameserver);
    platform::SOCKS5ServerOptions o = SOCKSOptions(s->resolver_, net.dial, log);
    if (net.listenTCP) {
      auto listen = net.listenTCP;
      // The address asked for is ignored: each call takes a free overlay port.
      o.listen = [listen](const std::string&) { return listen(":0"); };
    }
    s->socks_ = std::make_unique<platform::SOCKS5Server>(std::move(o));
    platform::Result<std::unique_ptr<platform::Listener>> l = platform::ListenTCP(settings.socks);
    if (!l.ok()) {
      // The node runs on without its proxy; say why, since nothing else would.
      log->Errorf("SOCKS5: failed to listen on {}: {}", settings.socks, l.err.text());
    } else {
      s->socksListener_ = std::move(l.value);
      platform::SOCKS5Server* server = s->socks_.get();
      std::shared_ptr<platform::Listener> sl = s->socksListener_;
      s->threads_.emplace_back([server, sl] { server->Serve(sl); });
    }
  }

  for (const TCPMapping& m : settings.exposetcp) {
    if (!net.listenTCP) return {nullptr, platform::Error::New("no overlay listener")};
    platform::Result<std::unique_ptr<platform::Listener>> l = net.listenTCP(m.Listen.String());
    // Ports already serving are closed and joined here, as `s` goes out of scope.
    if (!l.ok()) return {nullptr, l.err};
    ExposedPortOptions o;
    o.bufferSize = settings.relayBuffer;
    s->ports_.push_back(std::make_unique<ExposedPort>(
        m, std::shared_ptr<platform::Listener>(std::move(l.value)), log, o));
    // Points at the heap object, so it stays valid when ports_ grows and moves its elements.
    ExposedPort* p = s->ports_.back().get();
    s->threads_.emplace_back([p] { p->Serve(); });
  }
  return {std::move(s), {}};
}

std::string ProxyServices::SOCKSAddr() const {
  return socksListener_ ? socksListener_->Addr() : "";
}

ProxyServices::~ProxyServices() { Close(); }

void ProxyServices::Close() {
  if (socks_) socks_->Close();
  for (auto& p : ports_) p->Close();
  // Must follow the closes above, which end the Serve calls being waited for. Clearing the vector
  // lets the destructor run Close again after an explicit call.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace wayfold::types
