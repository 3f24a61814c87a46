#include "overlay/network/router.h"

#include <gtest/gtest.h>

#include "overlay/network/peers.h"
#include "overlay/network/testnet.h"

namespace wayfold::overlay::network {
namespace {

using testing::signedAnnounce;
using testing::testNet;
using testing::waitFor;
using namespace std::chrono_literals;

// A short tick keeps these tests quick; link time-outs are long so that a slow (sanitized) run
// never drops an idle link.
std::vector<Option> fastTree() {
  return {[](config& c) {
    c.routerTick = 50ms;
    c.peerTimeout = 30s;
  }};
}

TEST(RouterTest, LoneNodeIsItsOwnRoot) {
  testNet net(fastTree());
  net.addNodes(1);
  router& r = *net.at(0).pc->TEST_core()->router_;
  const publicKey self = net.at(0).pub;
  ASSERT_TRUE(waitFor([&] { return r.TEST_info(self).has_value(); }));
  auto info = *r.TEST_info(self);
  EXPECT_EQ(info.parent, self);
  EXPECT_EQ(info.port, 0u);
  EXPECT_EQ(info.seq, 1u);
  EXPECT_EQ(info.psig, info.sig);
  EXPECT_TRUE(info.announce(self).check());
  DebugSelfInfo s = net.at(0).pc->Debug.GetSelf();
  EXPECT_EQ(s.Key, self);
  EXPECT_EQ(s.RoutingEntries, 1u);
  EXPECT_TRUE(net.at(0).pc->Debug.GetPaths().empty());
}

TEST(RouterTest, TwoNodesHigherTakesLowerAsParent) {
  testNet net(fastTree());
  net.addNodes(2);
  net.connect(0, 1);
  ASSERT_TRUE(waitFor([&] { return net.converged({0, 1}); }));
  size_t lo = net.lowest({0, 1}), hi = 1 - lo;
  router& r = *net.at(hi).pc->TEST_core()->router_;
  auto info = r.TEST_info(net.at(hi).pub);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->parent, net.at(lo).pub);
  // The port is the one under which the parent knows this node.
  auto peersOfLo = net.at(lo).pc->Debug.GetPeers();
  ASSERT_EQ(peersOfLo.size(), 1u);
  EXPECT_EQ(peersOfLo[0].Key, net.at(hi).pub);
  EXPECT_EQ(info->port, peersOfLo[0].Port);
  // Signed by both: the check verifies sig with the child's key and psig with the parent's.
  routerAnnounce a = info->announce(net.at(hi).pub);
  EXPECT_TRUE(a.check());
  EXPECT_NE(a.sig, a.psig);
  // The parent holds the same version of the child's announcement.
  auto atParent = net.at(lo).pc->TEST_core()->router_->TEST_info(net.at(hi).pub);
  ASSERT_TRUE(waitFor([&] {
    atParent = net.at(lo).pc->TEST_core()->router_->TEST_info(net.at(hi).pub);
    return atParent && *atParent == *info;
  }));
  auto tree = net.at(lo).pc->Debug.GetTree();
  EXPECT_EQ(tree.size(), 2u);
}

// Builds `edges` over `n` nodes and checks agreement, then cuts the root off and checks that the
// rest agree on the next lowest key.
void convergeAndReelect(size_t n, const std::vector<std::pair<size_t, size_t>>& edges,
                        bool rootIsCutVertexFree) {
  testNet net(fastTree());
  net.addNodes(n);
  for (auto [a, b] : edges) net.connect(a, b);
  std::vector<size_t> all = net.all();
  ASSERT_TRUE(waitFor([&] { return net.converged(all); }, 120s));
  if (!rootIsCutVertexFree) return;
  size_t root = net.lowest(all);
  net.isolate(root);
  std::vector<size_t> rest;
  for (size_t i : all) {
    if (i != root) rest.push_back(i);
  }
  ASSERT_TRUE(waitFor([&] { return net.converged(rest); }, 120s));
  ASSERT_TRUE(waitFor([&] { return net.converged({root}); }, 30s));
}

TEST(RouterTest, LineOfTen) {
  std::vector<std::pair<size_t, size_t>> edges;
  for (size_t i = 0; i + 1 < 10; ++i) edges.emplace_back(i, i + 1);
  // Cutting an inner root would split the line; the ring and random graphs cover re-election.
  convergeAndReelect(10, edges, false);
}

TEST(RouterTest, RingOfTenReelectsWhenRootIsCut) {
  std::vector<std::pair<size_t, size_t>> edges;
  for (size_t i = 0; i < 10; ++i) edges.emplace_back(i, (i + 1) % 10);
  convergeAndReelect(10, edges, true);
}

TEST(RouterTest, RandomGraphOfFifty) {
  // A spanning tree plus 40 extra edges; the root's removal must leave the rest connected, so add
  // a ring as well.
  auto edges = testing::randomGraph(50, 40, 7);
  for (size_t i = 0; i < 50; ++i) edges.emplace_back(i, (i + 1) % 50);
  convergeAndReelect(50, edges, true);
}

TEST(RouterTest, LosingTheParentLinkReparentsOrBecomesRoot) {
  testNet net(fastTree());
  net.addNodes(3);
  std::vector<size_t> order = {0, 1, 2};
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return less(net.at(a).pub, net.at(b).pub); });
  size_t lo = order[0], mid = order[1], hi = order[2];
  auto& lhl = net.connect(hi, lo);
  auto& lhm = net.connect(hi, mid);
  net.connect(mid, lo);
  ASSERT_TRUE(waitFor([&] { return net.converged({lo, mid, hi}); }));
  router& rhi = *net.at(hi).pc->TEST_core()->router_;
  // hi sits under lo or under mid; cut that link and it re-parents through the other.
  const bool underLo = rhi.TEST_info(net.at(hi).pub)->parent == net.at(lo).pub;
  auto& gone = underLo ? lhl : lhm;
  auto& kept = underLo ? lhm : lhl;
  const publicKey next = underLo ? net.at(mid).pub : net.at(lo).pub;
  net.cut(gone);
  ASSERT_TRUE(waitFor([&] {
    auto i = rhi.TEST_info(net.at(hi).pub);
    return i && i->parent == next && net.converged({lo, mid, hi});
  }));
  // Its last link goes: no peer is left, so it becomes its own root.
  net.cut(kept);
  ASSERT_TRUE(waitFor([&] {
    auto i = rhi.TEST_info(net.at(hi).pub);
    return i && i->parent == net.at(hi).pub && i->port == 0;
  }));
  ASSERT_TRUE(waitFor([&] { return net.converged({lo, mid}) && net.converged({hi}); }));
}

TEST(RouterTest, LookupPrefersLowerKeyAndBestLink) {
  // Star around the lowest node: every other node's coordinates differ, so distances decide.
  testNet net(fastTree());
  net.addNodes(3);
  std::vector<size_t> order = {0, 1, 2};
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return less(net.at(a).pub, net.at(b).pub); });
  size_t lo = order[0], mid = order[1], hi = order[2];
  net.connect(lo, mid, 0, 0);
  net.connect(lo, hi, 0, 0);
  net.connect(lo, hi, 0, 5);  // a second link to hi; hi sees prio 5 on it
  router& rhi = *net.at(hi).pc->TEST_core()->router_;
  // Converged, and both links to lo known to hi's router (a tree can settle over one of them).
  // Either link may be the older one: priority decides before age.
  ASSERT_TRUE(waitFor([&] {
    return net.converged({lo, mid, hi}) && rhi.TEST_linkCount(net.at(lo).pub) == 2;
  }));
  auto midCoords = net.at(mid).pc->TEST_core()->router_->TEST_rootAndPath().second;
  peer* next = nullptr;
  uint64_t wm = ~uint64_t(0);
  actor::Block(&rhi, [&] { next = rhi._lookup(midCoords, &wm); });
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->key, net.at(lo).pub);
  EXPECT_EQ(next->prio, 0u);  // the lower-priority link wins
  EXPECT_EQ(wm, 2u);          // lowered to hi's own distance
  // A watermark equal to this node's own distance stops the message.
  wm = 2;
  actor::Block(&rhi, [&] { next = rhi._lookup(midCoords, &wm); });
  EXPECT_EQ(next, nullptr);
  // Two links to one key share a port.
  auto ps = net.at(lo).pc->Debug.GetPeers();
  std::map<publicKey, std::set<uint64_t>> ports;
  for (auto& p : ps) ports[p.Key].insert(p.Port);
  EXPECT_EQ(ps.size(), 3u);
  EXPECT_EQ(ports[net.at(hi).pub].size(), 1u);
}

std::vector<uint8_t> annFrame(const routerAnnounce& a) {
  std::vector<uint8_t> body;
  a.encode(body);
  return testing::frame(wireProtoAnnounce, body);
}

// The held version of `key` that the node sends back within `d`, if any.
std::optional<routerAnnounce> sentBack(testing::rawLink& raw, const publicKey& key,
                                       platform::Duration d) {
  auto end = platform::MonoNow() + d;
  while (platform::MonoNow() < end) {
    auto f = raw.readFrame(end - platform::MonoNow());
    if (!f) break;
    routerAnnounce a;
    if (f->first == wireProtoAnnounce && a.decode(f->second) && a.key == key) return a;
  }
  return std::nullopt;
}

TEST(RouterTest, UpdateRuleAndSendBack) {
  testNet net(fastTree());
  net.addNodes(1);
  router& r = *net.at(0).pc->TEST_core()->router_;
  privateKey k = newPrivateKey(), other = newPrivateKey();
  const publicKey kp = publicOf(k);
  testing::rawLink raw(net.at(0).pc.get(), kp);
  raw.drain(300ms);
  auto held = [&] { return r.TEST_info(kp); };
  auto heldNonce = [&](uint64_t seq, uint64_t nonce) {
    return waitFor(
        [&] {
          auto i = held();
          return i && i->seq == seq && i->nonce == nonce;
        },
        10s);
  };
  ASSERT_TRUE(raw.write(annFrame(signedAnnounce(k, k, 5, 100, 0))));
  ASSERT_TRUE(heldNonce(5, 100));
  // Equal seq and parent: a lower nonce wins.
  ASSERT_TRUE(raw.write(annFrame(signedAnnounce(k, k, 5, 50, 0))));
  ASSERT_TRUE(heldNonce(5, 50));
  // An equal nonce is rejected and, being the same version, not sent back.
  ASSERT_TRUE(raw.write(annFrame(signedAnnounce(k, k, 5, 50, 0))));
  EXPECT_FALSE(sentBack(raw, kp, 300ms));
  // A higher nonce and a lower seq lose: the held version comes back on this link.
  for (auto worse : {signedAnnounce(k, k, 5, 70, 0), signedAnnounce(k, k, 4, 1, 0)}) {
    ASSERT_TRUE(raw.write(annFrame(worse)));
    auto back = sentBack(raw, kp, 5s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, 5u);
    EXPECT_EQ(back->nonce, 50u);
  }
  // A higher seq wins whatever the parent.
  ASSERT_TRUE(raw.write(annFrame(signedAnnounce(k, other, 6, 999, 3))));
  ASSERT_TRUE(heldNonce(6, 999));
  EXPECT_EQ(held()->parent, publicOf(other));
}

TEST(RouterTest, AnnouncementsExpireAndOwnIsRefreshed) {
  testNet net({[](config& c) {
    c.routerTick = 50ms;
    c.routerRefresh = 300ms;
    c.routerTimeout = 600ms;
    c.peerTimeout = 30s;
  }});
  net.addNodes(2);
  auto& l = net.connect(0, 1);
  ASSERT_TRUE(waitFor([&] { return net.converged({0, 1}); }));
  router& r0 = *net.at(0).pc->TEST_core()->router_;
  // Re-signed with a higher seq once the refresh time has passed.
  uint64_t seq = r0.TEST_info(net.at(0).pub)->seq;
  ASSERT_TRUE(waitFor([&] { return r0.TEST_info(net.at(0).pub)->seq > seq; }, 10s));
  ASSERT_TRUE(waitFor([&] { return net.converged({0, 1}); }));
  // Without the link nothing renews the neighbour's announcement: it disappears.
  net.cut(l);
  ASSERT_TRUE(waitFor([&] { return !r0.TEST_info(net.at(1).pub).has_value(); }, 10s));
  EXPECT_EQ(net.at(0).pc->Debug.GetSelf().RoutingEntries, 1u);
}

}  // namespace
}  // namespace wayfold::overlay::network
