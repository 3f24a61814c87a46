/*
 * Lets multicast discovery drive the node core through its own small host interface, forwarding
 * each call and wrapping every listener the core opens, so that discovery depends on neither core
 * type.
 */
#include "src/multicast/core_host.h"

#include "src/core/core.h"

namespace wayfold::multicast {

namespace {

class coreListener final : public multicastListener {
 public:
  explicit coreListener(std::shared_ptr<core::Listener> l) : l_(std::move(l)) {}
  std::string Addr() const override { return l_->Addr(); }
  platform::Error Close() override { return l_->Close(); }

 private:
  // Shared ownership keeps the core's listener object alive for as long as discovery holds the
  // wrapper.
  std::shared_ptr<core::Listener> l_;
};

class coreHost final : public multicastHost {
 public:
  explicit coreHost(core::Core& c) : c_(c) {}
  platform::Result<std::shared_ptr<multicastListener>> Listen(const std::string& url,
                                                              const std::string& sintf) override {
    auto l = c_.Listen(url, sintf);
    // A failed listen is passed on unchanged, before a wrapper is made around an empty result.
    if (!l.ok()) return {nullptr, l.err};
    return {std::make_shared<coreListener>(std::move(l.value)), {}};
  }
  platform::Error CallPeer(const std::string& url, const std::string& sintf) override {
    return c_.CallPeer(url, sintf);
  }
  edPub PublicKey() override { return c_.PublicKey(); }

 private:
  core::Core& c_;
};

}  // namespace

std::unique_ptr<multicastHost> NewCoreHost(core::Core& c) { return std::make_unique<coreHost>(c); }

}  // namespace wayfold::multicast
