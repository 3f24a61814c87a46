// Protocol handler and node information: two handlers on fake hosts wired back to back.
#include "src/core/proto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/hex.h"
#include "platform/signal.h"
#include "src/address/address.h"
#include "src/core/nodeinfo.h"

namespace wayfold::core {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using platform::Error;
using platform::Result;

// One repeated byte makes a full key, so keyOf(1) and keyOf(2) differ and a failing test prints a
// key that is easy to spot.
edPub keyOf(uint8_t b) {
  edPub k{};
  k.fill(b);
  return k;
}

// A node as the handler sees it. Messages it sends go to `peer` (delivered at once, held until
// released, or dropped) and are recorded.
struct fakeHost : protoHost {
  edPub self{};
  uint64_t routingEntries = 7;
  std::vector<std::optional<edPub>> peers;
  std::vector<edPub> tree;
  uint64_t mtu = 65535;

  std::mutex mu;
  // Tests set this before they start any request, because writeProto reads it under mu while the
  // tests write it without the lock.
  enum class mode { deliver, hold, drop } how = mode::deliver;
  std::deque<std::pair<edPub, std::vector<uint8_t>>> held;
  std::vector<std::pair<edPub, std::vector<uint8_t>>> sent;
  // A key that is missing here is not an error: the message is still recorded in `sent` but
  // reaches nobody.
  std::map<edPub, protoHandler*> net;  // who owns which key

  // The lock covers only the recording and the lookup. The receiving handler is called after it is
  // released, so a reply that leads back to this host can take mu again without deadlock.
  void writeProto(const edPub& key, std::span<const uint8_t> msg) override {
    std::vector<uint8_t> m(msg.begin(), msg.end());
    protoHandler* to = nullptr;
    {
      std::lock_guard l(mu);
      // Recording comes before the mode is looked at, so held and dropped messages count in
      // sentCount too. Tests rely on that to learn that a request has left.
      sent.emplace_back(key, m);
      if (how == mode::drop) return;
      if (how == mode::hold) {
        held.emplace_back(key, std::move(m));
        return;
      }
      auto it = net.find(key);
      if (it != net.end()) to = it->second;
    }
    if (to) to->handleProto(self, m);
  }
  selfView protoSelf() override { return {self, routingEntries}; }
  std::vector<std::optional<edPub>> protoPeers() override { return peers; }
  std::vector<edPub> protoTree() override { return tree; }
  uint64_t protoMTU() override { return mtu; }

  // Swaps the queue out under the lock and delivers without it, in the order sent. The mode stays
  // as it was, so messages written later in hold mode queue up again.
  void release() {
    std::deque<std::pair<edPub, std::vector<uint8_t>>> h;
    {
      std::lock_guard l(mu);
      h.swap(held);
    }
    for (auto& [k, m] : h) {
      auto it = net.find(k);
      if (it != net.end()) it->second->handleProto(self, m);
    }
  }
  size_t sentCount() {
    std::lock_guard l(mu);
    return sent.size();
  }
};

// Two handlers that reach each other through their hosts. The hosts are declared before the
// handlers, so they are destroyed after them and the raw host pointers stay valid for the
// handlers' whole life.
struct pair {
  fakeHost ha, hb;
  std::unique_ptr<protoHandler> a, b;
  explicit pair(platform::Duration wait = 5s, protoConfig pc = {}, nodeinfoConfig nc = {}) {
    ha.self = keyOf(0xAA);
    hb.self = keyOf(0xBB);
    // The wait replaces whatever adminWait the caller put in the two configs; their other fields,
    // such as requestExpiry, pass through unchanged.
    pc.adminWait = wait;
    nc.adminWait = wait;
    a = std::make_unique<protoHandler>(&ha, pc, nc);
    b = std::make_unique<protoHandler>(&hb, pc, nc);
    ha.net[hb.self] = b.get();
    hb.net[ha.self] = a.get();
    // An empty object with privacy on makes both nodes answer exactly {}, whatever the build. An
    // Error that tests false means success.
    EXPECT_FALSE(a->nodeinfo().setNodeInfo(Json::object(), true));
    EXPECT_FALSE(b->nodeinfo().setNodeInfo(Json::object(), true));
  }
  std::string keyArg(const edPub& k) { return Json{{"key", platform::HexEncode(k)}}.dump(); }
};

// The self, peers and tree answers are filed under the node's address text, while node info
// answers are filed under the key in hex.
std::string addrOf(const edPub& k) { return address::AddrForKey(k)->String(); }

// With privacy off the four build members are added and win over members of the same name given by
// the user; with privacy on only the user's members remain. The comparison is on the exact text,
// so member order and number format count: 1.0 must come out as 1.
TEST(NodeInfo, ContentsAndPrivacy) {
  nodeinfoBuild build{"bn", "bv", "linux", "amd64"};
  struct tc {
    const char* name;
    const char* given;
    bool privacy;
    const char* want;
  } cases[] = {
      {"one member, privacy off", R"({"name":"x"})", false,
       R"({"buildarch":"amd64","buildname":"bn","buildplatform":"linux","buildversion":"bv","name":"x"})"},
      {"none, privacy on", "null", true, "{}"},
      {"user buildarch overwritten", R"({"buildarch":"mine"})", false,
       R"({"buildarch":"amd64","buildname":"bn","buildplatform":"linux","buildversion":"bv"})"},
      {"user buildarch kept with privacy", R"({"buildarch":"mine"})", true,
       R"({"buildarch":"mine"})"},
      {"members sorted, compact, whole numbers", R"({"z":1.0,"a":{"y":[1.5,2],"b":true}})", true,
       R"({"a":{"b":true,"y":[1.5,2]},"z":1})"},
  };
  for (const tc& c : cases) {
    fakeHost h;
    nodeinfo ni(&h, {});
    EXPECT_FALSE(ni.setNodeInfo(Json::parse(c.given), c.privacy, build)) << c.name;
    EXPECT_EQ(ni.myNodeInfo(), c.want) << c.name;
  }
}

// The limit is inclusive: 16376 letters plus 8 bytes make 16384 and pass, one letter more is
// refused. Privacy is on because added build members would upset the count.
TEST(NodeInfo, SizeLimit) {
  fakeHost h;
  // {"a":"xxx"}: 8 bytes around the text.
  for (size_t total : {size_t(16384), size_t(16385)}) {
    nodeinfo ni(&h, {});
    Json j = Json::object();
    j["a"] = std::string(total - 8, 'x');
    Error e = ni.setNodeInfo(j, true);
    if (total == 16384) {
      EXPECT_FALSE(e);
      EXPECT_EQ(ni.myNodeInfo().size(), 16384u);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), "NodeInfo exceeds max length of 16384 bytes");
      EXPECT_TRUE(e.Is(ErrNodeInfoTooLong()));
    }
  }
  nodeinfo ni(&h, {});
  // Node info must be an object or null, so an array fails. Only the start of the message is
  // compared.
  Error e = ni.setNodeInfo(Json::array(), true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("NodeInfo marshalling failed: ", 0), 0u);
}

TEST(NodeInfo, RemoteQuery) {
  pair p;
  ASSERT_FALSE(p.b->nodeinfo().setNodeInfo(Json{{"name", "b"}}, false));
  Result<Json> r = p.a->nodeinfo().adminGetNodeInfo(p.keyArg(p.hb.self));
  ASSERT_TRUE(r.ok()) << r.err.text();
  const Json& v = r.value[platform::HexEncode(p.hb.self)];
  // Five members: the given name and the four build members that come with privacy off.
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v["name"], "b");
  // No build was passed to setNodeInfo here, so the default one shows.
  EXPECT_EQ(v["buildname"], "unknown");
  EXPECT_EQ(v["buildversion"], "unknown");
  EXPECT_TRUE(v.contains("buildplatform"));
  EXPECT_TRUE(v.contains("buildarch"));
  // The answer left as "0x02 0x02 json".
  bool seen = false;
  for (auto& [to, m] : p.hb.sent) {
    if (to == p.ha.self && !m.empty() && m[0] == typeProtoNodeInfoResponse) seen = true;
  }
  EXPECT_TRUE(seen);
  // An answered query must leave no callback behind.
  EXPECT_EQ(p.a->nodeinfo().TEST_pending(), 0u);
}

TEST(NodeInfo, UpperCaseKeyComesBackLower) {
  pair p;
  std::string hex = platform::HexEncode(p.hb.self);
  for (char& c : hex) c = static_cast<char>(std::toupper(c));
  Result<Json> r = p.a->nodeinfo().adminGetNodeInfo(Json{{"key", hex}}.dump());
  ASSERT_TRUE(r.ok()) << r.err.text();
  // The result is filed under the key encoded afresh from its bytes, not under the text the caller
  // typed, so upper case input is found in lower case.
  EXPECT_TRUE(r.value.contains(platform::HexEncode(p.hb.self)));
  EXPECT_EQ(r.value[platform::HexEncode(p.hb.self)], Json::object());
}

// The first four cases fail while the key is being read. The last, "aa", is valid hex though only
// one byte long, so the request goes out, is dropped, and ends in the 200 ms wait.
TEST(NodeInfo, AdminErrors) {
  pair p(200ms);
  p.ha.how = fakeHost::mode::drop;
  struct tc {
    std::string args;
    std::string want;
  } cases[] = {
      {"{}", "No remote public key supplied"},
      {R"({"key":""})", "No remote public key supplied"},
      {R"({"key":"zz"})", "Failed to decode public key: invalid byte: U+007A 'z'"},
      {R"({"key":"abc"})", "Failed to decode public key: odd length hex string"},
      {R"({"key":"aa"})", "Timed out waiting for response"},
  };
  for (const tc& c : cases) {
    Result<Json> r = p.a->nodeinfo().adminGetNodeInfo(c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.err.text(), c.want) << c.args;
  }
  // Arguments that are not an object, a key that is not a string, and cut-off JSON must fail as
  // well; the wording is left open.
  for (const char* bad : {"[1]", R"({"key":5})", "{"}) {
    Result<Json> r = p.a->nodeinfo().adminGetNodeInfo(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(NodeInfo, SecondAskWinsFirstTimesOut) {
  pair p(1s);
  p.ha.how = fakeHost::mode::hold;  // A's requests wait until released
  auto first = std::async(std::launch::async,
                          [&] { return p.a->nodeinfo().adminGetNodeInfo(p.keyArg(p.hb.self)); });
  while (p.ha.sentCount() < 1) std::this_thread::yield();
  // Started only after the first request was recorded, which fixes the order of the two asks.
  // Without that wait either could be the one replaced.
  auto second = std::async(std::launch::async,
                           [&] { return p.a->nodeinfo().adminGetNodeInfo(p.keyArg(p.hb.self)); });
  while (p.ha.sentCount() < 2) std::this_thread::yield();
  p.ha.release();  // B answers both requests; only the second ask is still pending
  // The second ask is answered by the release; the first has lost its place to it and returns only
  // when its 1 s wait runs out.
  Result<Json> r2 = second.get();
  Result<Json> r1 = first.get();
  EXPECT_TRUE(r2.ok()) << r2.err.text();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.err.text(), "Timed out waiting for response");
}

TEST(NodeInfo, UnaskedResponseIgnoredAndSweep) {
  nodeinfoConfig nc;
  nc.expiry = 50ms;
  nc.sweep = 50ms;
  fakeHost h;
  h.how = fakeHost::mode::drop;
  nodeinfo ni(&h, nc);
  std::atomic<int> calls{0};
  ni.handleResponse(keyOf(1), {'{', '}'});  // never asked
  // The callback must never run: expiry discards it silently, and the answer sent below comes
  // after it is gone.
  ni.sendReq(keyOf(2), [&](std::string) { calls++; });
  EXPECT_EQ(ni.TEST_pending(), 1u);
  // The sweep removes it within expiry + sweep.
  const auto deadline = platform::MonoNow() + 10s;
  while (ni.TEST_pending() != 0 && platform::MonoNow() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ni.TEST_pending(), 0u);
  ni.handleResponse(keyOf(2), {'{', '}'});
  ni.myNodeInfo();  // a round trip through the actor
  // Meaningful only after the round trip above; without it the count could be read before the late
  // answer was handled.
  EXPECT_EQ(calls.load(), 0);
}

TEST(NodeInfo, RemoteAnswerNotJson) {
  pair p(1s);
  fakeHost& hb = p.hb;
  // A's real request is dropped so that B's genuine answer cannot arrive before the forged one.
  p.ha.how = fakeHost::mode::drop;
  // B answers with bytes that are not JSON.
  std::thread answer([&] {
    while (p.ha.sentCount() < 1) std::this_thread::yield();
    const uint8_t bad[] = {typeProtoNodeInfoResponse, 'n', 'o', 't'};
    // Passed in under B's key, since answers are matched to the pending ask by sender. The wait
    // before it makes sure that there is an ask to match.
    p.a->handleProto(hb.self, bad);
  });
  Result<Json> r = p.a->nodeinfo().adminGetNodeInfo(p.keyArg(hb.self));
  // Joined before any ASSERT, because an early return with a joinable thread would terminate the
  // program.
  answer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text().rfind("Failed to marshal response: ", 0), 0u) << r.err.text();
}

TEST(Proto, RemoteSelfPeersTree) {
  pair p;
  p.hb.routingEntries = 42;
  // The middle peer has no key and is left out of the answer, so three entries give two keys.
  p.hb.peers = {keyOf(1), std::nullopt, keyOf(2)};
  p.hb.tree = {keyOf(3), keyOf(4), keyOf(5)};
  const std::string addr = addrOf(p.hb.self);

  Result<Json> self = p.a->adminGetSelf(p.keyArg(p.hb.self));
  ASSERT_TRUE(self.ok()) << self.err.text();
  // The routing entry count travels as a string, "42", not as a number.
  const std::string wantSelf = "{\"" + addr + "\":{\"key\":\"" + platform::HexEncode(p.hb.self) +
                               "\",\"routing_entries\":\"42\"}}";
  EXPECT_EQ(self.value.dump(), wantSelf);

  Result<Json> peers = p.a->adminGetPeers(p.keyArg(p.hb.self));
  ASSERT_TRUE(peers.ok()) << peers.err.text();
  EXPECT_EQ(peers.value[addr]["keys"],
            Json::array({platform::HexEncode(keyOf(1)), platform::HexEncode(keyOf(2))}));

  Result<Json> tree = p.a->adminGetTree(p.keyArg(p.hb.self));
  ASSERT_TRUE(tree.ok()) << tree.err.text();
  EXPECT_EQ(tree.value[addr]["keys"],
            Json::array({platform::HexEncode(keyOf(3)), platform::HexEncode(keyOf(4)),
                         platform::HexEncode(keyOf(5))}));
  EXPECT_EQ(p.a->TEST_pending(), 0u);

  // The wire bytes of the get-self answer.
  std::lock_guard l(p.hb.mu);
  ASSERT_FALSE(p.hb.sent.empty());
  // The self query was made first, so B's first message is the answer to it.
  const auto& m = p.hb.sent.front().second;
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], typeProtoDebug);
  EXPECT_EQ(m[1], typeDebugGetSelfResponse);
  // On the wire the object is bare after the two type bytes; the address around it in the admin
  // result is added on A's side.
  EXPECT_EQ(std::string(m.begin() + 2, m.end()),
            R"({"key":")" + platform::HexEncode(p.hb.self) + R"(","routing_entries":"42"})");
}

// When no peer has a key, the "keys" member is absent rather than an empty array.
TEST(Proto, NoPeersGivesEmptyObject) {
  pair p;
  p.hb.peers = {std::nullopt};
  Result<Json> r = p.a->adminGetPeers(p.keyArg(p.hb.self));
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.dump(), "{\"" + addrOf(p.hb.self) + "\":{}}");
}

// An answer holds two type bytes and 32 bytes per key, and only whole keys fit: 98 bytes take
// three keys, 97 take two, 33 take none, and 65535 take all ten.
TEST(Proto, KeysCutAtMTU) {
  struct tc {
    uint64_t mtu;
    size_t want;
  } cases[] = {{32 * 3 + 2, 3}, {32 * 3 + 1, 2}, {33, 0}, {65535, 10}};
  for (const tc& c : cases) {
    pair p;
    p.hb.mtu = c.mtu;
    for (uint8_t i = 1; i <= 10; i++) p.hb.tree.push_back(keyOf(i));
    Result<Json> r = p.a->adminGetTree(p.keyArg(p.hb.self));
    ASSERT_TRUE(r.ok()) << r.err.text();
    const Json& v = r.value[addrOf(p.hb.self)];
    // With no keys the member is missing, and indexing a const object by a missing name is not
    // allowed, hence the check first.
    EXPECT_EQ(v.contains("keys") ? v["keys"].size() : 0u, c.want) << c.mtu;
  }
}

TEST(Proto, ShortKeyIsZeroFilled) {
  pair p(200ms);
  p.ha.how = fakeHost::mode::drop;
  // 62 hex digits are 31 bytes, so the last byte of the key, want[31], must be filled with zero.
  const std::string hex62 = platform::HexEncode(keyOf(0xCC)).substr(0, 62);
  Result<Json> r = p.a->adminGetSelf(Json{{"key", hex62}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "timeout");
  edPub want = keyOf(0xCC);
  want[31] = 0;
  std::lock_guard l(p.ha.mu);
  ASSERT_EQ(p.ha.sent.size(), 1u);
  EXPECT_EQ(p.ha.sent[0].first, want);
  EXPECT_EQ(p.ha.sent[0].second, (std::vector<uint8_t>{typeProtoDebug, typeDebugGetSelfRequest}));
}

TEST(Proto, AdminDecodeErrors) {
  pair p(200ms);
  p.ha.how = fakeHost::mode::drop;
  Result<Json> r = p.a->adminGetPeers(R"({"key":"xy"})");
  ASSERT_FALSE(r.ok());
  // Unlike the node info command, the decoding error comes back here without a prefix.
  EXPECT_EQ(r.err.text(), "invalid byte: U+0078 'x'");
  for (const char* bad : {"[]", R"({"key":true})", "nope"}) {
    EXPECT_FALSE(p.a->adminGetTree(bad).ok()) << bad;
  }
  // Arguments are checked before anything is sent, so none of the bad calls may leave a message.
  EXPECT_EQ(p.ha.sentCount(), 0u);
}

// The debug queries follow the same rule as node info: a newer ask to the same node replaces the
// older one, which then times out.
TEST(Proto, SecondQueryWinsFirstTimesOut) {
  pair p(1s);
  p.ha.how = fakeHost::mode::hold;
  auto first =
      std::async(std::launch::async, [&] { return p.a->adminGetSelf(p.keyArg(p.hb.self)); });
  while (p.ha.sentCount() < 1) std::this_thread::yield();
  auto second =
      std::async(std::launch::async, [&] { return p.a->adminGetSelf(p.keyArg(p.hb.self)); });
  while (p.ha.sentCount() < 2) std::this_thread::yield();
  p.ha.release();
  Result<Json> r2 = second.get();
  Result<Json> r1 = first.get();
  EXPECT_TRUE(r2.ok()) << r2.err.text();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.err.text(), "timeout");
}

TEST(Proto, QueryExpires) {
  protoConfig pc;
  pc.requestExpiry = 50ms;
  pair p(5s, pc);
  p.ha.how = fakeHost::mode::drop;
  std::atomic<int> calls{0};
  // Called directly with a callback, so the 50 ms expiry is what ends the query and the pair's 5 s
  // wait plays no part.
  p.a->sendGetTreeRequest(p.hb.self, [&](std::vector<uint8_t>) { calls++; });
  const auto deadline = platform::MonoNow() + 10s;
  while (p.a->TEST_pending() != 0 && platform::MonoNow() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(p.a->TEST_pending(), 0u);
  const uint8_t late[] = {typeProtoDebug, typeDebugGetTreeResponse};
  p.a->handleProto(p.hb.self, late);
  // Besides checking the count, this call waits for the handler to get through the late answer
  // before `calls` is read.
  EXPECT_EQ(p.a->TEST_pending(), 0u);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Proto, MalformedAndUnknownIgnored) {
  pair p;
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {typeProtoDummy},
      {0x03},
      {0x07, 1, 2, 3},
      {typeProtoDebug},
      {typeProtoDebug, 0x07},
      {typeProtoDebug, typeDebugDummy},
      {typeProtoDebug, typeDebugGetSelfResponse, '{', '}'},  // never asked
      {typeProtoDebug, typeDebugGetPeersResponse, 1, 2, 3},  // never asked
      {typeProtoNodeInfoResponse, '{', '}'},                 // never asked
  };
  // The sender is B's own key, which hb.net does not list. A reply would thus go nowhere but still
  // show up in sentCount.
  for (const auto& m : cases) p.b->handleProto(p.hb.self, m);
  p.b->TEST_pending();  // round trips through both actors
  p.b->nodeinfo().myNodeInfo();
  EXPECT_EQ(p.hb.sentCount(), 0u);
  // The pair still works.
  Result<Json> r = p.a->adminGetSelf(p.keyArg(p.hb.self));
  EXPECT_TRUE(r.ok()) << r.err.text();
}

TEST(Proto, RegistersFourCommandsInOrder) {
  struct reg : AdminRegistrar {
    std::vector<std::string> names;
    Error AddHandler(const std::string& name, const std::string& desc,
                     const std::vector<std::string>& args, AdminHandlerFunc) override {
      names.push_back(name + "|" + desc + "|" + (args.empty() ? "" : args[0]));
      // The third registration is refused after its name has been recorded. registerAdmin must
      // stop there and return this error, so the list ends at three and the fourth command is not
      // tried.
      if (names.size() == 3) return Error::New("handler already exists");
      return {};
    }
  } r;
  pair p;
  Error e = p.a->registerAdmin(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "handler already exists");
  EXPECT_EQ(r.names, (std::vector<std::string>{
                         "getNodeInfo|Request nodeinfo from a remote node by its public key|key",
                         "debug_remoteGetSelf|Debug use only|key",
                         "debug_remoteGetPeers|Debug use only|key"}));
}

}  // namespace
}  // namespace wayfold::core
