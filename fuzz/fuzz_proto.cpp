// In-band protocol messages and the admin requests of the remote commands: any bytes a remote
// node sends reach the protocol handler and its node-information actor and are answered or
// dropped, never a crash; any admin arguments give a record or an error.
//
// The first input byte picks the target: 0-1 a protocol message from a remote key, 2 the admin
// request decoder, 3 a remote answer inserted into an admin response.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "src/core/nodeinfo.h"
#include "src/core/proto.h"

using namespace wayfold::core;

namespace {

// A node that answers into nowhere, with some peers and tree entries and a small MTU so that key
// lists are cut.
struct sink : protoHost {
  std::mutex mu;
  size_t sent = 0;
  void writeProto(const edPub&, std::span<const uint8_t> msg) override {
    if (msg.empty()) __builtin_trap();  // every message has its protocol type
    std::lock_guard l(mu);
    sent++;
  }
  selfView protoSelf() override { return {edPub{}, 3}; }
  std::vector<std::optional<edPub>> protoPeers() override {
    return {edPub{}, std::nullopt, edPub{}};
  }
  std::vector<edPub> protoTree() override { return {edPub{}, edPub{}, edPub{}, edPub{}}; }
  uint64_t protoMTU() override { return 2 + 32 * 2; }
};

protoHandler& handler() {
  static sink host;
  static protoHandler* h = [] {
    protoConfig pc;
    nodeinfoConfig nc;
    auto* p = new protoHandler(&host, pc, nc);
    p->nodeinfo().setNodeInfo(nlohmann::ordered_json::object(), false);
    return p;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  static unsigned n = 0;
  switch (data[0] % 4) {
    case 0:
    case 1: {
      edPub from{};
      from.fill(data[0]);
      handler().handleProto(from, rest);
      // Let the actors catch up now and then, so queued work stays bounded.
      if (++n % 64 == 0) {
        handler().TEST_pending();
        handler().nodeinfo().TEST_pending();
      }
      break;
    }
    case 2: {
      auto r = decodeKeyRequest(text, "DebugGetSelfRequest");
      (void)r;
      break;
    }
    default: {
      auto r = rawAnswer(text);
      if (r.ok()) (void)r.value.dump();
      break;
    }
  }
  return 0;
}
