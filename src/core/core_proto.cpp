/*
 * Forwards the protocol handler's requests to the core it holds by reference, turning the core's
 * snapshot records into the plain keys and counts that protoHost deals in.
 */
#include "src/core/core_proto.h"

#include "src/core/core.h"

namespace wayfold::core {

namespace {

class coreProtoHost final : public protoHost {
 public:
  explicit coreProtoHost(Core& c) : c_(c) {}

  void writeProto(const edPub& key, std::span<const uint8_t> msg) override {
    (void)c_.writeProto(key, msg);  // a failed answer is not reported; the asker times out
  }
  selfView protoSelf() override {
    SelfInfo s = c_.GetSelf();
    return {s.Key, s.RoutingEntries};
  }
  std::vector<std::optional<edPub>> protoPeers() override {
    std::vector<std::optional<edPub>> out;
    for (const PeerInfo& p : c_.GetPeers()) {
      // A peer whose key is not known, such as a link that is down, still gets an entry, as
      // nullopt, so the list has one entry per GetPeers record.
      if (p.Key.size() == edPub{}.size()) {
        edPub k{};
        std::copy(p.Key.begin(), p.Key.end(), k.begin());
        out.emplace_back(k);
      } else {
        out.emplace_back(std::nullopt);
      }
    }
    return out;
  }
  std::vector<edPub> protoTree() override {
    std::vector<edPub> out;
    for (const TreeEntryInfo& t : c_.GetTree()) out.push_back(t.Key);
    return out;
  }
  uint64_t protoMTU() override { return c_.MTU(); }

 private:
  Core& c_;
};

}  // namespace

std::unique_ptr<protoHost> newCoreProtoHost(Core& c) { return std::make_unique<coreProtoHost>(c); }

}  // namespace wayfold::core
