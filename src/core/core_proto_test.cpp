// The protocol handler inside real cores: two nodes linked over loopback TCP answer each other's
// node-information and debug queries through the commands SetAdmin registers, ignore malformed
// and unknown in-band messages, and keep their session working.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/hex.h"
#include "src/config/config.h"
#include "src/core/core.h"
#include "platform/wait_testing.h"

namespace wayfold::core {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;
using Json = nlohmann::ordered_json;

// The returned pointer shares ownership, so the certificate outlives the local configuration.
// EXPECT is used because ASSERT cannot return from a function with a result.
std::shared_ptr<const config::TLSCertificate> newCert() {
  auto cfg = config::GenerateConfig();
  EXPECT_TRUE(cfg.ok()) << cfg.err.text();
  return cfg.value.Certificate;
}

using platform::testing::eventually;

// The commands a core registers, callable by name.
struct registry : AdminRegistrar {
  std::map<std::string, AdminHandlerFunc> handlers;
  Error AddHandler(const std::string& name, const std::string&, const std::vector<std::string>&,
                   AdminHandlerFunc h) override {
    // Stores the name as given and lets a repeat overwrite the first, unlike the real registrar's
    // contract, which refuses a taken name.
    handlers[name] = std::move(h);
    return {};
  }
  Result<Json> call(const std::string& name, const edPub& key) {
    // Passes the arguments as raw JSON text, as the admin socket would, and runs the handler on
    // the test's own thread until it answers or times out. A name that was not registered makes
    // at() throw.
    return handlers.at(name)(Json{{"key", platform::HexEncode(key)}}.dump());
  }
};

struct node {
  std::shared_ptr<const config::TLSCertificate> cert = newCert();
  std::unique_ptr<Core> core;
  registry admin;
  std::thread reader;
  explicit node(std::vector<SetupOption> opts = {}, coreTuning t = {}) {
    auto c = Core::New(cert.get(), nullptr, std::move(opts), std::move(t));
    EXPECT_TRUE(c.ok()) << c.err.text();
    core = std::move(c.value);
    EXPECT_FALSE(core->SetAdmin(admin));
    // The reader the user-space stack would be: in-band messages arrive through it.
    reader = std::thread([c = core.get()] {
      // The traffic is thrown away; the loop matters only because reading dispatches in-band
      // messages. It ends when ReadFrom reports an error.
      std::vector<uint8_t> buf(2000);
      overlay::types::Addr from;
      while (c->ReadFrom(buf, &from).ok()) {
      }
    });
  }
  ~node() {
    // Stop has to come before join, because closing the connection is what makes ReadFrom fail and
    // lets the reader leave its loop. The join in turn must precede the core's destruction, as the
    // thread holds a raw pointer to it.
    core->Stop();
    reader.join();
  }
};

struct linked {
  node a, b;
  linked(std::vector<SetupOption> bOpts = {}, coreTuning bTuning = {})
      : a({}, shortWait()), b(std::move(bOpts), std::move(bTuning)) {
    // Port 0 lets the system choose a free port; the listener's Addr gives the real one for `b` to
    // dial.
    auto l = a.core->Listen("tcp://127.0.0.1:0", "");
    EXPECT_TRUE(l.ok()) << l.err.text();
    EXPECT_FALSE(b.core->AddPeer("tcp://" + l.value->Addr(), ""));
    EXPECT_TRUE(eventually([&] {
      auto p = b.core->GetPeers();
      // Up alone is not enough: the key is filled in only once the routing layer knows the
      // connection too.
      return p.size() == 1 && p[0].Up && p[0].Key.size() == 32;
    }));
    // The first query may be lost while the nodes find their paths; repeat until one answers.
    EXPECT_TRUE(
        eventually([&] { return a.admin.call("getNodeInfo", b.core->PublicKey()).ok(); }, 30s));
  }
  // Used for the asking side, so that a lost query gives up after one second and the 30-second
  // retry loop gets many attempts. Node information and the debug queries have separate waits, so
  // both are set.
  static coreTuning shortWait() {
    coreTuning t;
    t.proto.adminWait = 1s;
    t.nodeinfo.adminWait = 1s;
    return t;
  }
};

TEST(CoreProto, RegistersTheFourCommands) {
  node n;
  EXPECT_EQ(n.admin.handlers.size(), 4u);
  for (const char* c :
       {"getNodeInfo", "debug_remoteGetSelf", "debug_remoteGetPeers", "debug_remoteGetTree"}) {
    EXPECT_EQ(n.admin.handlers.count(c), 1u) << c;
  }
}

TEST(CoreProto, NodeInfoTooLargeFailsCreation) {
  auto cert = newCert();
  Json big = Json::object();
  // The wrapping {"x":""} takes 8 characters, so 16377 letters make 16385 bytes of JSON, one over
  // the limit.
  big["x"] = std::string(16384 - 8 + 1, 'x');
  auto c = Core::New(cert.get(), nullptr, {NodeInfo{big}, NodeInfoPrivacy{true}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err.text(), "error setting node info: NodeInfo exceeds max length of 16384 bytes");
}

TEST(CoreProto, RemoteQueriesBetweenTwoCores) {
  coreTuning t;
  t.buildName = "bn";
  t.buildVersion = "bv";
  linked p({NodeInfo{Json{{"name", "b"}}}, NodeInfoPrivacy{false}}, std::move(t));
  const edPub kb = p.b.core->PublicKey();
  const std::string addr = p.b.core->Address().String();

  Result<Json> ni = p.a.admin.call("getNodeInfo", kb);
  ASSERT_TRUE(ni.ok()) << ni.err.text();
  const Json& v = ni.value[platform::HexEncode(kb)];
  EXPECT_EQ(v["name"], "b");
  EXPECT_EQ(v["buildname"], "bn");
  EXPECT_EQ(v["buildversion"], "bv");
  // The configured name plus four entries that the node adds itself, two of which are checked
  // above.
  EXPECT_EQ(v.size(), 5u);

  Result<Json> self = p.a.admin.call("debug_remoteGetSelf", kb);
  ASSERT_TRUE(self.ok()) << self.err.text();
  EXPECT_EQ(self.value[addr]["key"], platform::HexEncode(kb));
  // The count travels as text, not as a JSON number.
  EXPECT_TRUE(self.value[addr]["routing_entries"].is_string());

  Result<Json> peers = p.a.admin.call("debug_remoteGetPeers", kb);
  ASSERT_TRUE(peers.ok()) << peers.err.text();
  // The loopback link is the only one `b` has, so `a` must be its single peer.
  EXPECT_EQ(peers.value[addr]["keys"], Json::array({platform::HexEncode(p.a.core->PublicKey())}));

  Result<Json> tree = p.a.admin.call("debug_remoteGetTree", kb);
  ASSERT_TRUE(tree.ok()) << tree.err.text();
  // With two linked nodes, the tree holds both of them.
  EXPECT_EQ(tree.value[addr]["keys"].size(), 2u);
}

TEST(CoreProto, MalformedMessagesIgnoredSessionKeepsWorking) {
  linked p;
  const edPub ka = p.a.core->PublicKey();
  const edPub kb = p.b.core->PublicKey();
  // Each entry is sent behind the type byte 2, so the empty one arrives as that byte alone.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x00},
      {0x03},
      {0x07, 1, 2},
      {0xFF},
      {0xFF, 0x07},
      {0xFF, 0x00, 9},
      {0xFF, 0x02, '{', '}'},          // an answer nobody asked for
      {0xFF, 0x04, 1, 2, 3},           // a key list nobody asked for
      {0x02, 'n', 'o', 't', ' ', 'j'}  // node information nobody asked for
  };
  // No error here means only that the message was sent; whether `a` ignored it shows in the
  // queries below.
  for (const auto& m : bad) EXPECT_FALSE(p.b.core->writeProto(ka, m));
  const uint64_t before = p.a.core->GetSessions().at(0).TXBytes;
  // Queries after them are still answered over the same session and link.
  Result<Json> self = p.b.admin.call("debug_remoteGetSelf", ka);
  ASSERT_TRUE(self.ok()) << self.err.text();
  Result<Json> ni = p.a.admin.call("getNodeInfo", kb);
  EXPECT_TRUE(ni.ok()) << ni.err.text();
  // Answering one query and sending another must both raise the count of bytes `a` has sent in
  // this session.
  EXPECT_GT(p.a.core->GetSessions().at(0).TXBytes, before);
  EXPECT_EQ(p.a.core->GetPeers().size(), 1u);
}

TEST(CoreProto, UnknownKeyTimesOut) {
  node a({}, linked::shortWait());
  edPub unknown{};
  // No node here has this key, so the query can only end by timing out.
  unknown.fill(7);
  const auto t0 = platform::MonoNow();
  Result<Json> r = a.admin.call("debug_remoteGetTree", unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "timeout");
  // The lower bound shows that the handler really waited the configured second instead of failing
  // at once.
  EXPECT_GE(platform::MonoNow() - t0, 1s);
  r = a.admin.call("getNodeInfo", unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "Timed out waiting for response");
}

}  // namespace
}  // namespace wayfold::core
