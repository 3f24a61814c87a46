// Datagrams across whole in-process networks: every pair of a line, a sample of a random graph,
// lookups nobody answers, a path that is cut, the newest datagram held for an unknown key, and
// no threads left behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>

#include "actor/scheduler.h"
#include "overlay/network/packetconn.h"
#include "overlay/network/router.h"
#include "overlay/network/testnet.h"

namespace wayfold::overlay::network {
namespace {

using testing::notifyLog;
using testing::testNet;
using testing::waitFor;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::vector<Option> fast(platform::Duration throttle = 50ms) {
  return {[throttle](config& c) {
    c.routerTick = 50ms;
    c.peerTimeout = 30s;
    c.pathThrottle = throttle;
  }};
}

// A datagram that names its sender and receiver (node indices) and a sequence number.
Bytes tagged(size_t from, size_t to, uint32_t seq, size_t size = 64) {
  Bytes b(std::max<size_t>(size, 12), 0);
  uint32_t v[3] = {uint32_t(from), uint32_t(to), seq};
  std::memcpy(b.data(), v, sizeof v);
  for (size_t i = 12; i < b.size(); ++i) b[i] = uint8_t(from * 31 + to * 7 + i);
  return b;
}

struct tag {
  size_t from, to;
  uint32_t seq;
};

// Checks that `b` is a whole datagram made by tagged() and returns its tag.
std::optional<tag> parse(const Bytes& b) {
  if (b.size() < 12) return std::nullopt;
  uint32_t v[3];
  std::memcpy(v, b.data(), sizeof v);
  if (b != tagged(v[0], v[1], v[2], b.size())) return std::nullopt;
  return tag{v[0], v[1], v[2]};
}

// Delivers one datagram from `i` to `j` and checks everything `j` reads meanwhile: each is a
// whole tagged datagram addressed to `j` whose source address is the key of the node it names.
// Retries the write (lookups and filters may still be settling) until the wanted one arrives.
::testing::AssertionResult deliver(testNet& net, size_t i, size_t j,
                                   platform::Duration patience = 30s) {
  PacketConn& dst = *net.at(j).pc;
  const auto end = platform::MonoNow() + patience;
  uint32_t seq = 0;
  while (platform::MonoNow() < end) {
    ++seq;
    auto w = net.at(i).pc->WriteTo(tagged(i, j, seq), types::Addr(net.at(j).pub));
    if (!w.ok()) return ::testing::AssertionFailure() << "WriteTo failed";
    const auto until = platform::MonoNow() + 300ms;
    for (;;) {
      dst.SetReadDeadline(until);
      Bytes buf(256);
      types::Addr from;
      auto r = dst.ReadFrom(buf, &from);
      if (!r.ok()) break;
      buf.resize(r.value);
      auto t = parse(buf);
      if (!t) return ::testing::AssertionFailure() << "a mangled datagram at " << j;
      if (t->to != j || t->from >= net.size() || from != types::Addr(net.at(t->from).pub)) {
        return ::testing::AssertionFailure()
               << "datagram " << t->from << "->" << t->to << " read at " << j
               << " with a wrong destination or source";
      }
      if (t->from == i) return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "nothing from " << i << " reached " << j;
}

// Whether a lookup from node `i` for its neighbour `j` goes out and is taken: `i` holds a filter
// from `j` that contains `j`'s key, and each counts the other as on the tree.
bool lookupWouldPass(testNet& net, size_t i, size_t j) {
  auto view = [&](size_t x, size_t y, bool wantKey) {
    router& r = *net.at(x).pc->TEST_core()->router_;
    const publicKey k = net.at(y).pub;
    bool yes = false;
    actor::Block(&r, [&] {
      const bloomInfo* info = r._blooms().TEST_info(k);
      yes = info && info->onTree &&
            (!wantKey || (info->recv && info->recv->test(r._blooms().xKey(k))));
    });
    return yes;
  };
  return view(i, j, true) && view(j, i, false);
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Shortens the workers' idle time so that the pool shrinks back within the test, and restores
// it afterwards.
class threadWatch {
 public:
  threadWatch() : saved_(actor::WorkerIdleTimeout()) {
    actor::SetWorkerIdleTimeout(50ms);
    // The process-wide threads (timer, scheduler watchdog) exist once any core has run.
    {
      testNet warm(fast());
      warm.addNodes(1);
    }
    waitFor([&] { return actor::GetSchedulerStats().workers == 0; }, 10s);
    before_ = threadCount();
  }
  ~threadWatch() { actor::SetWorkerIdleTimeout(saved_); }
  // Whether the thread count came back to where it was (idle workers retire on their own).
  bool settled() {
    return waitFor([&] { return threadCount() <= before_; }, 30s);
  }
  size_t before() const { return before_; }

 private:
  platform::Duration saved_;
  size_t before_ = 0;
};

TEST(NetworkTest, EveryPairOfALineOfTenAndNoThreadLeft) {
  threadWatch threads;
  {
    testNet net(fast());
    net.addNodes(10);
    net.connectLine(0, 10);
    ASSERT_TRUE(waitFor([&] { return net.converged(net.all()); }, 60s));
    for (size_t i = 0; i < 10; ++i) {
      for (size_t j = 0; j < 10; ++j) {
        if (i == j) continue;
        ASSERT_TRUE(deliver(net, i, j)) << i << " -> " << j;
      }
    }
  }
  EXPECT_TRUE(threads.settled()) << "threads before: " << threads.before()
                                 << ", now: " << threadCount();
}

// All 2450 ordered pairs would take minutes; every node sends to five others spread over the
// graph (250 pairs), which covers every node as source and destination.
TEST(NetworkTest, SampleOfPairsInARandomGraphOfFifty) {
  constexpr size_t kNodes = 50;
  testNet net(fast());
  net.addNodes(kNodes);
  for (auto [a, b] : testing::randomGraph(kNodes, 25, 11)) net.connect(a, b);
  ASSERT_TRUE(waitFor([&] { return net.converged(net.all()); }, 120s));
  for (size_t i = 0; i < kNodes; ++i) {
    for (size_t step : {1, 7, 13, 24, 37}) {
      size_t j = (i + step) % kNodes;
      ASSERT_TRUE(deliver(net, i, j)) << i << " -> " << j;
    }
  }
}

TEST(NetworkTest, LookupForAKeyNobodyHoldsBringsNothingBack) {
  notifyLog notified;
  auto opts = fast();
  opts.push_back(notified.option());
  testNet net(opts);
  net.addNodes(4);
  net.connectLine(0, 4);
  ASSERT_TRUE(waitFor([&] { return net.converged(net.all()); }));
  const publicKey nobody = publicOf(newPrivateKey());
  PacketConn& a = *net.at(0).pc;
  // First a key somebody holds: the lookup travels and its answer comes back.
  ASSERT_TRUE(waitFor([&] {
    a.SendLookup(net.at(3).pub);
    std::this_thread::sleep_for(20ms);
    return !notified.keys().empty();
  }));
  ASSERT_EQ(a.Debug.GetPaths().size(), 1u);
  // Then the unknown key, several times past the throttle, and a datagram for it.
  for (int i = 0; i < 5; ++i) {
    a.SendLookup(nobody);
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_TRUE(a.WriteTo(Bytes{1, 2, 3}, types::Addr(nobody)).ok());
  // Settle instead of sleeping: a datagram for node 3 follows the lookups out along the line, and
  // once it has arrived every router is asked to finish what it holds (a Block on each), so
  // anything the lookups could have brought about has happened by the checks below.
  ASSERT_TRUE(a.WriteTo(Bytes{9}, types::Addr(net.at(3).pub)).ok());
  {
    net.at(3).pc->SetReadDeadline(platform::MonoNow() + 20s);
    Bytes buf(16);
    auto got = net.at(3).pc->ReadFrom(buf, nullptr);
    ASSERT_TRUE(got.ok() && got.value == 1 && buf[0] == 9);
  }
  for (size_t i = 0; i < 4; ++i) actor::Block(net.at(i).pc->TEST_core()->router_.get(), [] {});
  EXPECT_EQ(notified.keys(), std::vector<publicKey>{net.at(3).pub});
  auto paths = a.Debug.GetPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Key, net.at(3).pub);
  // Nothing for the unknown key was delivered anywhere.
  for (size_t i = 1; i < 4; ++i) {
    net.at(i).pc->SetReadDeadline(platform::MonoNow() + 50ms);
    Bytes buf(16);
    EXPECT_FALSE(net.at(i).pc->ReadFrom(buf, nullptr).ok()) << "node " << i;
  }
}

TEST(NetworkTest, AfterALinkOnThePathIsCutDatagramsTakeTheNewPath) {
  // A ring of six: two disjoint routes between 0 and 3.
  testNet net(fast());
  net.addNodes(6);
  for (size_t i = 0; i < 6; ++i) net.connect(i, (i + 1) % 6);
  ASSERT_TRUE(waitFor([&] { return net.converged(net.all()); }, 60s));
  ASSERT_TRUE(deliver(net, 0, 3));
  // A burst of large datagrams shows which links carry the flow.
  auto carriers = [&] {
    std::vector<uint64_t> before;
    for (auto& l : net.links()) before.push_back(l->bytes->load());
    constexpr size_t kCount = 40, kSize = 8000;
    PacketConn& dst = *net.at(3).pc;
    size_t got = 0;
    for (size_t k = 0; k < kCount; ++k) {
      net.at(0).pc->WriteTo(tagged(0, 3, uint32_t(1000 + k), kSize), types::Addr(net.at(3).pub));
    }
    for (;;) {
      dst.SetReadDeadline(platform::MonoNow() + 500ms);
      Bytes buf(kSize + 1);
      types::Addr from;
      auto r = dst.ReadFrom(buf, &from);
      if (!r.ok()) break;
      buf.resize(r.value);
      auto t = parse(buf);
      EXPECT_TRUE(t && t->from == 0 && t->to == 3 && from == types::Addr(net.at(0).pub));
      if (t && t->seq >= 1000) ++got;
    }
    EXPECT_GT(got, kCount / 2);
    std::vector<size_t> used;
    for (size_t i = 0; i < net.links().size(); ++i) {
      if (net.links()[i]->bytes->load() - before[i] >= got * kSize) used.push_back(i);
    }
    return used;
  };
  std::vector<size_t> first = carriers();
  ASSERT_FALSE(first.empty());
  net.cut(*net.links()[first[0]]);
  ASSERT_TRUE(waitFor([&] { return net.converged(net.all()); }, 60s));
  ASSERT_TRUE(deliver(net, 0, 3));
  std::vector<size_t> second = carriers();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(std::find(second.begin(), second.end(), first[0]), second.end());
  EXPECT_NE(first, second);
}

TEST(NetworkTest, OnlyTheNewestDatagramWaitsForAnUnknownKey) {
  // A throttle far longer than the test: both writes fall within it.
  testNet net(fast(10s));
  net.addNodes(2);
  auto& link = net.connect(0, 1);
  ASSERT_TRUE(waitFor([&] { return net.converged(net.all()) && lookupWouldPass(net, 0, 1); }));
  PacketConn& a = *net.at(0).pc;
  PacketConn& b = *net.at(1).pc;
  // Hold back everything node 1 writes, so the answer to the lookup cannot arrive between the
  // two writes.
  link.cb->pause(true);
  ASSERT_TRUE(a.WriteTo(tagged(0, 1, 1), types::Addr(net.at(1).pub)).ok());
  ASSERT_TRUE(a.WriteTo(tagged(0, 1, 2), types::Addr(net.at(1).pub)).ok());
  // Both writes have been handled by the router once a closure queued behind them has run.
  router* r = a.TEST_core()->router_.get();
  actor::Block(r, [] {});
  EXPECT_TRUE(a.Debug.GetPaths().empty());
  link.cb->pause(false);
  std::vector<uint32_t> seqs;
  for (;;) {
    b.SetReadDeadline(platform::MonoNow() + (seqs.empty() ? 10s : 300ms));
    Bytes buf(256);
    types::Addr from;
    auto rd = b.ReadFrom(buf, &from);
    if (!rd.ok()) break;
    buf.resize(rd.value);
    auto t = parse(buf);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(from, types::Addr(net.at(0).pub));
    seqs.push_back(t->seq);
  }
  EXPECT_EQ(seqs, std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace wayfold::overlay::network
