#include "src/admin/admin.h"

namespace wayfold::admin {

namespace {

class coreAdapter final : public coreView {
 public:
  explicit coreAdapter(core::Core& c) : c_(c) {}
  core::edPub PublicKey() override { return c_.PublicKey(); }
  std::string SubnetText() override { return c_.Subnet().String(); }
  core::SelfInfo GetSelf() override { return c_.GetSelf(); }
  std::vector<core::PeerInfo> GetPeers() override { return c_.GetPeers(); }
  std::vector<core::TreeEntryInfo> GetTree() override { return c_.GetTree(); }
  std::vector<core::PathEntryInfo> GetPaths() override { return c_.GetPaths(); }
  std::vector<core::SessionInfo> GetSessions() override { return c_.GetSessions(); }
  platform::Error AddPeer(const std::string& uri, const std::string& sintf) override {
    return c_.AddPeer(uri, sintf);
  }
  platform::Error RemovePeer(const std::string& uri, const std::string& sintf) override {
    return c_.RemovePeer(uri, sintf);
  }
  void SetLookupLogger(
      std::function<void(const overlay::network::DebugLookupInfo&)> f) override {
    c_.routingDebug().SetDebugLookupLogger(std::move(f));
  }

 private:
  core::Core& c_;
};

}  // namespace

std::unique_ptr<coreView> viewOfCore(core::Core& c) { return std::make_unique<coreAdapter>(c); }

Admin::~Admin() {
  // The socket goes first: its connection threads use the view.
  socket_.reset();
}

platform::Error Admin::SetupAdminHandlers(buildInfo build) {
  return admin::SetupAdminHandlers(*socket_, *view_, std::move(build));
}

platform::Error Admin::Stop() { return socket_ ? socket_->Stop() : platform::Error(); }

platform::Result<std::unique_ptr<Admin>> New(core::Core& c, std::shared_ptr<platform::Logger> log,
                                             std::vector<SetupOption> opts) {
  std::string listenaddr;
  bool logLookups = false;
  for (const SetupOption& o : opts) {
    if (auto* l = std::get_if<ListenAddress>(&o)) listenaddr = l->value;
    if (std::holds_alternative<LogLookups>(o)) logLookups = true;
  }
  if (listenaddr.empty() || listenaddr == "none") return {nullptr, {}};
  std::unique_ptr<Admin> a(new Admin);
  a->view_ = viewOfCore(c);
  auto s = AdminSocket::Listen(log, listenaddr);
  if (!s.ok()) return {nullptr, s.err};
  a->socket_ = std::move(s.value);
  if (logLookups) {
    a->lookups_ = std::make_shared<lookupRecord>();
    if (platform::Error e = SetupLookups(*a->socket_, *a->view_, a->lookups_)) return {nullptr, e};
  }
  platform::Error e = c.SetAdmin(*a->socket_);
  return {std::move(a), e};
}

}  // namespace wayfold::admin
