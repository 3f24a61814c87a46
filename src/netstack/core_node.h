// coreNode: the node core seen through the bridge's Node interface, for start-up:
//
//   auto* node = new netstack::coreNode<core::Core>(*core);  // lives as long as the stack
//   auto stack = netstack::New(*node);                      // fatal on error
//
// A template over the core's type, so that this folder needs no include of the core: any type
// with the core's traffic operations fits (ReadFrom, WriteTo, SendLookup, SetPathNotify taking a
// function of a 32-byte key, SetTrafficReceiver taking a function of a 32-byte key and a payload,
// MTU, PublicKey, Close, Stop). Thread rules are the core's.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>

#include "src/ipv6rwc/node.h"

namespace wayfold::netstack {

template <class Core>
class coreNode final : public ipv6rwc::Node {
 public:
  explicit coreNode(Core& c) : c_(c) {}

  platform::Result<size_t> ReadFrom(std::span<uint8_t> p, overlay::types::Addr* from) override {
    return c_.ReadFrom(p, from);
  }
  platform::Result<size_t> WriteTo(std::span<const uint8_t> p,
                                   const overlay::types::Addr& to) override {
    return c_.WriteTo(p, to);
  }
  void SendLookup(std::span<const uint8_t> partial) override { c_.SendLookup(partial); }
  void SetPathNotify(std::function<void(const ipv6rwc::Key&)> f) override {
    c_.SetPathNotify(std::move(f));
  }
  bool SetReceiver(std::function<bool(std::span<const uint8_t>, const ipv6rwc::Key&)> f) override {
    if (!f) {
      c_.SetTrafficReceiver(nullptr);
      return true;
    }
    c_.SetTrafficReceiver([f = std::move(f)](const auto& k, std::span<const uint8_t> p) {
      ipv6rwc::Key key{};
      std::memcpy(key.data(), k.data(), std::min(key.size(), k.size()));
      return f(p, key);
    });
    return true;
  }
  uint64_t MTU() const override { return c_.MTU(); }
  ipv6rwc::Key PublicKey() const override {
    ipv6rwc::Key k{};
    const auto& pub = c_.PublicKey();
    std::memcpy(k.data(), pub.data(), std::min(k.size(), pub.size()));
    return k;
  }
  platform::Error Close() override { return c_.Close(); }
  void Stop() override { c_.Stop(); }

 private:
  Core& c_;
};

}  // namespace wayfold::netstack
