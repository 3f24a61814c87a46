// A node for tests and benchmarks: an encrypted PacketConn (routing and sessions) seen through the
// bridge's Node interface, set up as the node core sets up its own (lookups by subnet-derived
// partial key, path notifications to the bridge). IPv6 packets travel as whole payloads (the core
// would put a type byte in front; nothing here needs one).
//
// Threads: as ipv6rwc::Node. Lifetime: links run on threads that Link starts; Close ends them,
// and the destructor waits for them.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "overlay/encrypted/packetconn.h"
#include "overlay/network/crypto.h"
#include "platform/conn.h"
#include "src/address/address.h"
#include "src/ipv6rwc/node.h"

namespace wayfold::netstack::testing {

class pcNode : public ipv6rwc::Node {
 public:
  explicit pcNode(const overlay::network::privateKey& key,
                  std::vector<overlay::network::Option> extra = {})
      : pub_(overlay::network::publicOf(key)) {
    std::vector<overlay::network::Option> opts = {
        overlay::network::WithPeerMaxMessageSize(131070),
        overlay::network::WithBloomTransform(
            [](const overlay::network::publicKey& k) { return address::SubnetKeyTransform(k); }),
        overlay::network::WithPathNotify([this](const overlay::network::publicKey& k) {
          std::function<void(const ipv6rwc::Key&)> f;
          {
            std::lock_guard<std::mutex> l(mu_);
            f = notify_;
          }
          if (f) f(k);
        })};
    for (auto& o : extra) opts.push_back(std::move(o));
    overlay::encrypted::edPriv priv;
    std::memcpy(priv.data(), key.data(), priv.size());
    pc_ = std::move(overlay::encrypted::NewPacketConn(priv, std::move(opts)).value);
  }
  ~pcNode() override {
    (void)pc_->Close();
    for (auto& t : links_) t.join();
  }

  // Runs a link to the neighbour `peer` over `conn` on a thread of its own.
  void Link(const ipv6rwc::Key& peer, std::shared_ptr<platform::Conn> conn) {
    links_.emplace_back([this, peer, conn] { (void)pc_->HandleConn(peer, conn, 0); });
  }

  platform::Result<size_t> ReadFrom(std::span<uint8_t> p, overlay::types::Addr* from) override {
    return pc_->ReadFrom(p, from);
  }
  platform::Result<size_t> WriteTo(std::span<const uint8_t> p,
                                   const overlay::types::Addr& to) override {
    return pc_->WriteTo(p, to);
  }
  void SendLookup(std::span<const uint8_t> partial) override { pc_->SendLookup(partial); }
  void SetPathNotify(std::function<void(const ipv6rwc::Key&)> f) override {
    std::lock_guard<std::mutex> l(mu_);
    notify_ = std::move(f);
  }
  bool SetReceiver(std::function<bool(std::span<const uint8_t>, const ipv6rwc::Key&)> f) override {
    if (!f) {
      pc_->SetReceiver(nullptr);
      return true;
    }
    pc_->SetReceiver([f = std::move(f)](const overlay::encrypted::edPub& k,
                                        std::span<const uint8_t> p) {
      ipv6rwc::Key key{};
      std::memcpy(key.data(), k.data(), key.size());
      return f(p, key);
    });
    return true;
  }
  uint64_t MTU() const override { return std::min<uint64_t>(pc_->MTU(), 65535); }
  ipv6rwc::Key PublicKey() const override { return pub_; }
  platform::Error Close() override { return pc_->Close(); }
  void Stop() override {}

  overlay::encrypted::PacketConn& conn() { return *pc_; }

 private:
  const ipv6rwc::Key pub_;
  std::unique_ptr<overlay::encrypted::PacketConn> pc_;
  std::mutex mu_;
  std::function<void(const ipv6rwc::Key&)> notify_;
  std::vector<std::thread> links_;
};

}  // namespace wayfold::netstack::testing
