/*
 * Exercises the admin commands end to end: a fixture registers them on an AdminSocket listening on
 * loopback, and ask() sends a JSON request over TCP and parses the reply. Behind the handlers
 * stands a fake node whose fields the tests fill before asking or inspect afterwards. Several
 * checks compare dump() text rather than JSON values, so member order is tested too. The lookup
 * test steps a clock of its own instead of waiting, and the byte-count test calls its function
 * directly.
 */
#include "src/admin/handlers.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "src/admin/admin_socket.h"
#include "src/admin/admin_test_util.h"

namespace wayfold::admin {
namespace {

using nlohmann::ordered_json;

// A key made of one repeated byte, so its hex is easy to recognise and keys sort by that byte:
// keyOf(0x10) comes before keyOf(0x30).
core::edPub keyOf(uint8_t b) {
  core::edPub k;
  k.fill(b);
  return k;
}

// Answers from fixed values or from the public fields below, and records the peer calls that get
// past the handlers' checks.
class fakeCore : public coreView {
 public:
  core::edPub PublicKey() override { return keyOf(0x01); }
  std::string SubnetText() override { return "300::/64"; }
  core::SelfInfo GetSelf() override { return {keyOf(0x01), 7}; }
  std::vector<core::PeerInfo> GetPeers() override { return peers; }
  std::vector<core::TreeEntryInfo> GetTree() override { return tree; }
  std::vector<core::PathEntryInfo> GetPaths() override { return {}; }
  std::vector<core::SessionInfo> GetSessions() override { return sessions; }
  // Notes the call before returning addErr, so an attempt that is set to fail is recorded as well.
  // The bar joins URI and interface so that one string checks both.
  platform::Error AddPeer(const std::string& uri, const std::string& sintf) override {
    added.push_back(uri + "|" + sintf);
    return addErr;
  }
  platform::Error RemovePeer(const std::string& uri, const std::string&) override {
    removed.push_back(uri);
    return {};
  }
  // Kept so that a test can call it in place of the routing layer.
  void SetLookupLogger(std::function<void(const overlay::network::DebugLookupInfo&)> f) override {
    lookupLogger = std::move(f);
  }

  std::vector<core::PeerInfo> peers;
  std::vector<core::TreeEntryInfo> tree;
  std::vector<core::SessionInfo> sessions;
  std::vector<std::string> added, removed;
  platform::Error addErr;
  std::function<void(const overlay::network::DebugLookupInfo&)> lookupLogger;
};

// Member order matters: the handlers on the socket refer to `core`, and members are destroyed in
// reverse, so the socket goes first.
struct fixture {
  fakeCore core;
  std::unique_ptr<AdminSocket> s;
  fixture() {
    // Port 0 lets the system pick a free port; ask() learns it through Addr().
    s = std::move(AdminSocket::Listen(nullptr, "tcp://127.0.0.1:0").value);
    EXPECT_FALSE(SetupAdminHandlers(*s, core, {"wf", "1.2"}));
  }
  // Opens a new connection for each request and returns the whole reply document, from which tests
  // pick "status", "response" or "error".
  ordered_json ask(const std::string& req) {
    auto c = platform::DialTCP(s->Addr());
    testing::sendAll(*c.value, req);
    return ordered_json::parse(testing::readResponse(*c.value));
  }
};

TEST(AdminHandlers, GetSelf) {
  fixture f;
  // The lower-case name still reaches getSelf, so command names match without regard to case.
  const ordered_json r = f.ask(R"({"request":"getself"})")["response"];
  const ordered_json expect = {{"build_name", "wf"},
                               {"build_version", "1.2"},
                               {"key", platform::HexEncode(keyOf(1))},
                               {"address", address::AddrForKey(keyOf(1))->String()},
                               {"routing_entries", 7},
                               {"subnet", "300::/64"}};
  EXPECT_EQ(r.dump(), expect.dump());
}

TEST(AdminHandlers, GetPeersOrderAndOmittedMembers) {
  fixture f;
  // Sorts by port and priority as (0, 3), which puts it after down0 at (0, 0) and before up at (1,
  // 9).
  core::PeerInfo down;
  down.URI = "tcp://a:1";
  down.Priority = 3;
  down.LastError = platform::Error::New("dial failed");
  down.LastErrorTime = platform::WallNow() - std::chrono::seconds(2);
  core::PeerInfo down0;
  down0.URI = "tcp://b:1";
  core::PeerInfo up;
  up.URI = "tls://c:1";
  up.Up = true;
  up.Inbound = true;
  up.Key.assign(32, 0x22);
  up.Port = 1;
  up.Priority = 9;
  up.RXBytes = 10;
  up.TXBytes = 20;
  up.Uptime = std::chrono::milliseconds(1500);
  // Handed over in the reverse of the expected order, so the result depends on the handler's sort.
  f.core.peers = {up, down, down0};
  const ordered_json peers = f.ask(R"({"request":"getPeers"})")["response"]["peers"];
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0]["remote"], "tcp://b:1");
  EXPECT_EQ(peers[1]["remote"], "tcp://a:1");
  EXPECT_EQ(peers[2]["remote"], "tls://c:1");
  // A peer that never connected.
  EXPECT_EQ(peers[0].dump(),
            R"({"remote":"tcp://b:1","up":false,"inbound":false,"key":"","port":0,"priority":0})");
  EXPECT_EQ(peers[1]["last_error"], "dial failed");
  // The error was set two seconds back, so its age is at least 2000000000 ns, and somewhat more by
  // the time the request is served.
  EXPECT_GE(peers[1]["last_error_time"].get<int64_t>(), 2000000000);
  // The optional members other than the error pair all appear, since none of their values is empty
  // or zero; 1500 ms reads as 1.5.
  const ordered_json expectUp = {{"remote", "tls://c:1"},
                                 {"up", true},
                                 {"inbound", true},
                                 {"address", address::AddrForKey(keyOf(0x22))->String()},
                                 {"key", platform::HexEncode(keyOf(0x22))},
                                 {"port", 1},
                                 {"priority", 9},
                                 {"bytes_recvd", 10},
                                 {"bytes_sent", 20},
                                 {"uptime", 1.5}};
  EXPECT_EQ(peers[2].dump(), expectUp.dump());
}

TEST(AdminHandlers, TreeAndSessionsSortedByKey) {
  fixture f;
  // Entries hold key, parent and sequence. The larger key is given first here and in the sessions,
  // so sorting has to swap them.
  f.core.tree = {{keyOf(0xbb), keyOf(0xaa), 2}, {keyOf(0xaa), keyOf(0xaa), 1}};
  f.core.sessions = {{keyOf(0x30), 5, 6, std::chrono::seconds(3)},
                     {keyOf(0x10), 1, 2, std::chrono::seconds(1)}};
  const ordered_json tree = f.ask(R"({"request":"gettree"})")["response"]["tree"];
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0]["key"], platform::HexEncode(keyOf(0xaa)));
  EXPECT_EQ(tree[1].dump(),
            ordered_json({{"address", address::AddrForKey(keyOf(0xbb))->String()},
                          {"key", platform::HexEncode(keyOf(0xbb))},
                          {"parent", platform::HexEncode(keyOf(0xaa))},
                          {"sequence", 2}})
                .dump());
  const ordered_json s = f.ask(R"({"request":"getSessions"})")["response"]["sessions"];
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["key"], platform::HexEncode(keyOf(0x10)));
  EXPECT_EQ(s[1]["bytes_recvd"], 5);
  EXPECT_EQ(s[1]["uptime"], 3.0);
  // Having no paths still gives an empty array, not null or an absent member.
  EXPECT_EQ(f.ask(R"({"request":"getPaths"})")["response"].dump(), R"({"paths":[]})");
}

TEST(AdminHandlers, AddAndRemovePeer) {
  fixture f;
  // The failing rows cover an unparsable URI, null arguments, a field of the wrong type and
  // arguments that are not an object. The two succeeding rows show that "URI" matches in upper
  // case and that the interface may be left out.
  struct tc {
    std::string req;
    std::string errorPrefix;  // empty: success
  } cases[] = {
      {R"({"request":"addPeer","arguments":{"uri":"tcp://[::1","interface":""}})",
       "unable to parse peering URI: "},
      {R"({"request":"addPeer","arguments":null})", "no arguments given"},
      {R"({"request":"addPeer","arguments":{"uri":5}})", "json: cannot unmarshal number"},
      {R"({"request":"addPeer","arguments":[1]})", "json: cannot unmarshal array"},
      {R"({"request":"removePeer","arguments":null})", "no arguments given"},
      {R"({"request":"addPeer","arguments":{"URI":"tcp://h:1","interface":"eth0"}})", ""},
      {R"({"request":"removePeer","arguments":{"uri":"tcp://h:1"}})", ""},
      {R"({"request":"getSelf","arguments":[1]})", "json: cannot unmarshal array"},
  };
  for (const tc& c : cases) {
    const ordered_json r = f.ask(c.req);
    if (c.errorPrefix.empty()) {
      EXPECT_EQ(r["status"], "success") << c.req << r.dump();
      EXPECT_EQ(r["response"], ordered_json::object());
    } else {
      EXPECT_EQ(r["status"], "error") << c.req;
      // rfind from position 0 can match only at the start, which makes this a prefix test; the
      // rest of the message is free to vary.
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.errorPrefix, 0), 0u) << r["error"];
    }
  }
  // Five rows ask for addPeer and two for removePeer, yet one call of each was recorded: the
  // others were refused before reaching the node.
  EXPECT_EQ(f.core.added, std::vector<std::string>{"tcp://h:1|eth0"});
  EXPECT_EQ(f.core.removed, std::vector<std::string>{"tcp://h:1"});
  // The node's own error comes back unchanged.
  f.core.addErr = platform::Error::New("peer is already configured");
  EXPECT_EQ(f.ask(R"({"request":"addPeer","arguments":{"uri":"tcp://h:1"}})")["error"],
            "peer is already configured");
}

TEST(AdminHandlers, LookupsOnlyWithTheRecordAndTheDayRule) {
  fixture f;
  // The command is unknown until SetupLookups has registered it.
  EXPECT_EQ(f.ask(R"({"request":"lookups"})")["error"],
            "Unknown action 'lookups', try 'list' for help");
  platform::WallTime now = platform::WallNow();
  // The clock reads `now` by reference, so adding to it below ages the stored entries.
  auto rec = std::make_shared<lookupRecord>([&] { return now; });
  ASSERT_FALSE(SetupLookups(*f.s, f.core, rec));
  ASSERT_TRUE(f.core.lookupLogger);
  // Calls the installed logger directly; record() makes no use of the third member.
  f.core.lookupLogger({keyOf(0x40), {1, 2}, keyOf(0)});
  now += std::chrono::hours(1);
  f.core.lookupLogger({keyOf(0x50), {3}, keyOf(0)});
  now += std::chrono::hours(24);  // the first is now 25 hours old
  ordered_json infos = f.ask(R"({"request":"lookups"})")["response"]["infos"];
  // Both are listed although the first is past the limit, because dump() lists an entry before
  // erasing it.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0]["key"], platform::HexEncode(keyOf(0x40)));
  EXPECT_EQ(infos[0]["addr"], address::AddrForKey(keyOf(0x40))->String());
  EXPECT_EQ(infos[0]["path"], ordered_json({1, 2}));
  // The previous dump erased the 25-hour entry. The other is exactly 24 hours old, which is not
  // over the limit, so it remains.
  infos = f.ask(R"({"request":"lookups"})")["response"]["infos"];
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["key"], platform::HexEncode(keyOf(0x50)));
  // The time reported is that of the lookup, not of the dump: whole seconds since the epoch, 24
  // hours before the current `now`.
  EXPECT_EQ(infos[0]["time"].get<int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(
                (now - std::chrono::hours(24)).time_since_epoch())
                .count());
}

TEST(AdminHandlers, DataUnitText) {
  // The rows sit on the edges. 512 bytes is 0.5 kb and the tie rounds to the even 0; 1048576 is
  // not over the mb limit, but one more byte is. 3 << 41 equals 6 * 2^40, hence " 6tb".
  struct tc {
    uint64_t n;
    const char* text;
  } cases[] = {{0, " 0kb"},          {512, " 0kb"},          {1536, " 2kb"},
               {1048576, "1024kb"},  {1048577, " 1mb"},      {5ull << 30, " 5gb"},
               {(1ull << 40) + 1, " 1tb"}, {3ull << 41, " 6tb"}};
  for (const tc& c : cases) EXPECT_EQ(DataUnitString(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace wayfold::admin
