// Two or three session managers wired back to back in memory (no routing layer): each outlet
// forwards datagrams to the manager that owns the destination key, through a hook that can watch,
// drop or change them.
#include "overlay/encrypted/session.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include "platform/wait_testing.h"

namespace wayfold::overlay::encrypted {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

struct net;

struct node : sessionOutlet {
  net* n = nullptr;
  edPub pub;
  edPriv priv;
  std::unique_ptr<sessionManager> mgr;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<edPub, bytes>> got;

  void sendTo(const edPub& to, std::span<const uint8_t> msg) override;
  void deliver(actor::Inbox*, const edPub& source, Bytes buf, size_t offset) override {
    std::lock_guard lk(mu);
    got.emplace_back(source, bytes(buf->begin() + ptrdiff_t(offset), buf->end()));
    cv.notify_all();
  }
  // Waits for the next payload (up to `d`).
  std::optional<std::pair<edPub, bytes>> next(platform::Duration d = 5s) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, d, [&] { return !got.empty(); })) return std::nullopt;
    auto p = got.front();
    got.pop_front();
    return p;
  }
  size_t pending() {
    std::lock_guard lk(mu);
    return got.size();
  }
  void write(const edPub& to, const bytes& b) { mgr->writeTo(to, copyBytes(b.data(), b.size())); }
  void inject(const edPub& from, const bytes& b) { mgr->handleData(nullptr, from, datagramOf(b)); }
  // Waits until the manager and its sessions have handled what was posted so far.
  void settle() { (void)mgr->getSessions(); }
};

struct net {
  std::mutex mu;
  std::map<edPub, node*> nodes;
  // Returns false to drop; may change the message.
  std::function<bool(const edPub& from, const edPub& to, bytes& msg)> hook;
  std::vector<std::tuple<edPub, edPub, bytes>> log;

  std::unique_ptr<node> add(sessionConfig cfg = {}) {
    auto nd = std::make_unique<node>();
    nd->n = this;
    crypto_sign_keypair(nd->pub.data(), nd->priv.data());
    nd->mgr = std::make_unique<sessionManager>(nd->priv, *nd, cfg);
    std::lock_guard lk(mu);
    nodes[nd->pub] = nd.get();
    return nd;
  }
  void remove(node& nd) {
    std::lock_guard lk(mu);
    nodes.erase(nd.pub);
  }
  void restart(node& nd, sessionConfig cfg = {}) {
    nd.mgr.reset();
    nd.mgr = std::make_unique<sessionManager>(nd.priv, nd, cfg);
  }
  size_t count(uint8_t type, const edPub& from) {
    std::lock_guard lk(mu);
    size_t c = 0;
    for (auto& [f, t, m] : log) c += f == from && !m.empty() && m[0] == type;
    return c;
  }
  std::vector<bytes> sent(uint8_t type, const edPub& from) {
    std::lock_guard lk(mu);
    std::vector<bytes> out;
    for (auto& [f, t, m] : log) {
      if (f == from && !m.empty() && m[0] == type) out.push_back(m);
    }
    return out;
  }
};

void node::sendTo(const edPub& to, std::span<const uint8_t> msg) {
  bytes m(msg.begin(), msg.end());
  node* dst;
  {
    std::lock_guard lk(n->mu);
    n->log.emplace_back(pub, to, m);
    if (n->hook && !n->hook(pub, to, m)) return;
    auto it = n->nodes.find(to);
    if (it == n->nodes.end()) return;
    dst = it->second;
  }
  // Traffic takes the direct way to a known session, as the reading loop hands it on.
  Datagram d = datagramOf(m);
  if (m.empty() || m[0] != sessionTypeTraffic || !dst->mgr->sendTraffic(nullptr, pub, d)) {
    dst->mgr->handleData(nullptr, pub, std::move(d));
  }
}

using platform::testing::eventually;

void expectPayload(node& at, const edPub& from, const bytes& want) {
  auto p = at.next();
  ASSERT_TRUE(p.has_value()) << "no payload arrived";
  EXPECT_EQ(p->first, from);
  EXPECT_EQ(p->second, want);
}

// Round `i` of a two-way flow: one message each way, each read at once. How many of the two came
// back changed, or nullopt when one did not arrive.
std::optional<int> exchangeRound(node& a, node& b, int i) {
  bytes ab = str("a" + std::to_string(i)), ba = str("b" + std::to_string(i));
  a.write(b.pub, ab);
  b.write(a.pub, ba);
  auto pb = b.next(), pa = a.next();
  if (!pb || !pa) return std::nullopt;
  return int(pb->second != ab) + int(pa->second != ba);
}

TEST(SessionTest, FirstWriteStartsSessionAndBufferedPacketArrives) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("hello"));
  expectPayload(*b, a->pub, str("hello"));
  EXPECT_EQ(n.count(sessionTypeInit, a->pub), 1u);
  EXPECT_EQ(n.count(sessionTypeAck, b->pub), 1u);
  // The ack created A's session, which sent the buffered packet: exactly one traffic message.
  EXPECT_EQ(n.count(sessionTypeTraffic, a->pub), 1u);
  auto sa = a->mgr->getSessions(), sb = b->mgr->getSessions();
  ASSERT_EQ(sa.size(), 1u);
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_EQ(sa[0].Key, b->pub);
  EXPECT_EQ(sb[0].Key, a->pub);
  EXPECT_EQ(sa[0].TX, 5u);
  EXPECT_EQ(sb[0].RX, 5u);
}

TEST(SessionTest, BothDirectionsAndByteCounts) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("ping"));
  expectPayload(*b, a->pub, str("ping"));
  for (int i = 0; i < 50; i++) {
    bytes ab(100, static_cast<uint8_t>(i)), ba(30, static_cast<uint8_t>(i + 1));
    a->write(b->pub, ab);
    b->write(a->pub, ba);
    expectPayload(*b, a->pub, ab);
    expectPayload(*a, b->pub, ba);
  }
  auto sa = a->mgr->getSessions(), sb = b->mgr->getSessions();
  ASSERT_EQ(sa.size(), 1u);
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_EQ(sa[0].TX, 4u + 50 * 100);
  EXPECT_EQ(sa[0].RX, 50u * 30);
  EXPECT_EQ(sb[0].TX, 50u * 30);
  EXPECT_EQ(sb[0].RX, 4u + 50 * 100);
  EXPECT_EQ(a->mgr->counters().trafficOutOfStep + b->mgr->counters().trafficOutOfStep, 0u);
}

TEST(SessionTest, EmptyPayloadIsTheSmallestTraffic) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, {});
  expectPayload(*b, a->pub, {});
  auto t = n.sent(sessionTypeTraffic, a->pub);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].size(), sessionTrafficOverheadMin);
  // 51 bytes is too short to be traffic.
  bytes short51(t[0].begin(), t[0].end() - 1);
  b->inject(a->pub, short51);
  b->settle();
  b->settle();
  EXPECT_EQ(b->mgr->counters().trafficMalformed, 1u);
  EXPECT_EQ(b->pending(), 0u);
}

TEST(SessionTest, KeysRotateAndTrafficKeepsFlowing) {
  sessionConfig cfg;
  cfg.rotateInterval = 20ms;
  net n;
  auto a = n.add(cfg), b = n.add(cfg);
  int lost = 0;
  for (int i = 0; i < 400; i++) {
    auto changed = exchangeRound(*a, *b, i);
    ASSERT_TRUE(changed) << "traffic stopped at round " << i;
    lost += *changed;
    if (a->mgr->counters().adoptions >= 5 && b->mgr->counters().adoptions >= 5 && i > 20) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(a->mgr->counters().adoptions, 5u);
  EXPECT_GE(b->mgr->counters().adoptions, 5u);
  auto ka = a->mgr->TEST_keySeqs(b->pub);
  ASSERT_TRUE(ka.has_value());
  EXPECT_GE(ka->first, 5u);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(a->mgr->counters().trafficOutOfStep + b->mgr->counters().trafficOutOfStep, 0u);
}

// Between two adoptions (here the default 60 s apart) traffic under the peer's next key keeps
// opening; the shared key it needs is computed once per change of keys, not per message.
TEST(SessionTest, TrafficWaitingForAdoptionAgreesOnItsKeyOnce) {
  net n;
  auto a = n.add(), b = n.add();
  int lost = 0;
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; i++) {
    auto changed = exchangeRound(*a, *b, i);
    ASSERT_TRUE(changed) << "traffic stopped at round " << i;
    lost += *changed;
  }
  EXPECT_EQ(lost, 0);
  // A session counts an adoption after it hands the payload up: wait for both to finish.
  a->settle();
  b->settle();
  EXPECT_EQ(a->mgr->counters().trafficOutOfStep + b->mgr->counters().trafficOutOfStep, 0u);
  const uint64_t adopted = a->mgr->counters().adoptions + b->mgr->counters().adoptions;
  EXPECT_GE(adopted, 1u);
  EXPECT_LE(adopted, 2u);
  // One side adopted first; the other's next key then stays unadopted for the rest of the run,
  // and that side opens every later message with it.
  const uint64_t computed =
      a->mgr->counters().adoptKeysComputed + b->mgr->counters().adoptKeysComputed;
  EXPECT_GE(computed, 1u);
  EXPECT_LE(computed, 6u);
  EXPECT_GE(a->mgr->counters().trafficDelivered + b->mgr->counters().trafficDelivered,
            uint64_t(2 * kRounds));
}

TEST(SessionTest, SendNonceWrapMovesToNewKeys) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("x"));
  expectPayload(*b, a->pub, str("x"));
  b->write(a->pub, str("y"));
  expectPayload(*a, b->pub, str("y"));
  const auto before = b->mgr->TEST_keySeqs(a->pub);
  ASSERT_TRUE(b->mgr->TEST_setSendNonce(a->pub, ~uint64_t{0}));
  for (int i = 0; i < 5; i++) {
    bytes p = str("after wrap " + std::to_string(i));
    b->write(a->pub, p);
    expectPayload(*a, b->pub, p);
    a->write(b->pub, p);
    expectPayload(*b, a->pub, p);
  }
  EXPECT_EQ(b->mgr->TEST_keySeqs(a->pub)->first, before->first + 1);
  // The first message after the wrap went out with nonce 0 under B's next key: 03 u m 00.
  auto t = n.sent(sessionTypeTraffic, b->pub);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[1][1], before->first + 1);
  EXPECT_EQ(t[1][3], 0);
  EXPECT_EQ(t[2][3], 1);
  EXPECT_EQ(a->mgr->counters().trafficOutOfStep + b->mgr->counters().trafficOutOfStep, 0u);
}

TEST(SessionTest, ReplayedTrafficDropped) {
  net n;
  auto a = n.add(), b = n.add();
  for (int i = 0; i < 3; i++) {
    bytes p = str("m" + std::to_string(i));
    a->write(b->pub, p);
    expectPayload(*b, a->pub, p);
  }
  auto t = n.sent(sessionTypeTraffic, a->pub);
  ASSERT_EQ(t.size(), 3u);
  for (auto& m : t) b->inject(a->pub, m);
  b->settle();
  b->settle();
  EXPECT_EQ(b->pending(), 0u);
  EXPECT_EQ(b->mgr->counters().trafficReplayed, 3u);
  // The session still works.
  a->write(b->pub, str("fresh"));
  expectPayload(*b, a->pub, str("fresh"));
}

// Traffic reordered on the way (up to the window) is delivered once; replays of it are refused,
// and so is a message that has fallen behind the window.
TEST(SessionTest, ReorderedTrafficInsideTheWindowDeliveredAndReplaysRefused) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("start"));
  expectPayload(*b, a->pub, str("start"));
  std::vector<bytes> held;
  {
    std::lock_guard lk(n.mu);
    n.hook = [&held](const edPub&, const edPub&, bytes& m) {
      if (m[0] != sessionTypeTraffic) return true;
      held.push_back(m);
      return false;
    };
  }
  constexpr int kHeld = 300;
  for (int i = 0; i < kHeld; i++) a->write(b->pub, str("r" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(n.mu);
    return held.size() == size_t(kHeld);
  }));
  std::vector<bytes> msgs;
  {
    std::lock_guard lk(n.mu);
    n.hook = nullptr;
    msgs = held;
  }
  // Deliver in a scrambled order: reversed blocks of 37.
  std::vector<size_t> order;
  for (size_t i = 0; i < msgs.size(); i += 37) {
    for (size_t j = std::min(msgs.size(), i + 37); j > i; --j) order.push_back(j - 1);
  }
  for (size_t i : order) b->inject(a->pub, msgs[i]);
  std::set<std::string> got;
  for (size_t i = 0; i < msgs.size(); i++) {
    auto p = b->next();
    ASSERT_TRUE(p.has_value()) << "only " << i << " of the reordered messages arrived";
    got.insert(std::string(p->second.begin(), p->second.end()));
  }
  EXPECT_EQ(got.size(), size_t(kHeld));
  EXPECT_EQ(b->mgr->counters().trafficReplayed, 0u);
  // Every one of them again, in any order: all refused.
  for (size_t i = 0; i < msgs.size(); i++) b->inject(a->pub, msgs[(i * 7) % msgs.size()]);
  b->settle();
  b->settle();
  EXPECT_EQ(b->pending(), 0u);
  EXPECT_EQ(b->mgr->counters().trafficReplayed, size_t(kHeld));
  EXPECT_EQ(b->mgr->counters().trafficOutOfStep + b->mgr->counters().trafficUnopened, 0u);

  // A message held back while more than the window's worth went by is refused too.
  {
    std::lock_guard lk(n.mu);
    held.clear();
    n.hook = [&held](const edPub&, const edPub&, bytes& m) {
      if (m[0] != sessionTypeTraffic || !held.empty()) return true;
      held.push_back(m);  // the first one only
      return false;
    };
  }
  a->write(b->pub, str("late"));
  for (uint64_t i = 0; i < kReplayWindow; i++) a->write(b->pub, str("w"));
  for (uint64_t i = 0; i < kReplayWindow; i++) ASSERT_TRUE(b->next().has_value());
  bytes late;
  {
    std::lock_guard lk(n.mu);
    late = held.at(0);
  }
  b->inject(a->pub, late);
  b->settle();
  b->settle();
  EXPECT_EQ(b->pending(), 0u);
  EXPECT_EQ(b->mgr->counters().trafficReplayed, size_t(kHeld) + 1);
}

// Writers on many threads share one session through its send queue: every payload arrives once,
// each thread's in the order written, while the peer writes back the same way.
TEST(SessionTest, ManyWritersThroughTheSendQueueKeepTheirOrder) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("start"));
  expectPayload(*b, a->pub, str("start"));
  b->write(a->pub, str("back"));
  expectPayload(*a, b->pub, str("back"));
  constexpr int kThreads = 8, kEach = 1500;
  std::vector<std::thread> ws;
  for (int t = 0; t < kThreads; t++) {
    for (node* from : {a.get(), b.get()}) {
      const edPub to = from == a.get() ? b->pub : a->pub;
      ws.emplace_back([from, to, t] {
        for (uint32_t i = 1; i <= kEach; i++) {
          bytes m(5);
          m[0] = uint8_t(t);
          std::memcpy(m.data() + 1, &i, sizeof i);
          from->write(to, m);
        }
      });
    }
  }
  for (node* at : {b.get(), a.get()}) {
    std::vector<uint32_t> last(kThreads, 0);
    for (int k = 0; k < kThreads * kEach; k++) {
      auto p = at->next();
      ASSERT_TRUE(p.has_value()) << "only " << k << " arrived";
      ASSERT_EQ(p->second.size(), 5u);
      uint32_t i;
      std::memcpy(&i, p->second.data() + 1, sizeof i);
      ASSERT_EQ(i, last[p->second[0]] + 1) << "thread " << int(p->second[0]);
      last[p->second[0]] = i;
    }
  }
  for (auto& w : ws) w.join();
  EXPECT_EQ(a->mgr->counters().trafficReplayed + b->mgr->counters().trafficReplayed, 0u);
}

// Hands `to` all of `msgs` (large traffic from `from`) as one run, scrambled, with a repeat and a
// tampered copy of one: each is delivered once, the repeat refused, the tampered copy not opened,
// and the run opened together.
void handRunWithRepeatAndTamperedCopy(node& to, const edPub& from, const std::vector<bytes>& msgs) {
  std::vector<Datagram> run;
  for (size_t i = 0; i < msgs.size(); i++) run.push_back(datagramOf(msgs[(i * 5) % msgs.size()]));
  run.insert(run.begin() + 3, datagramOf(msgs[0]));
  bytes bad = msgs[1];
  bad.back() ^= 1;
  run.insert(run.begin() + 1, datagramOf(bad));
  ASSERT_TRUE(to.mgr->sendTrafficBatch(nullptr, from, run));
  std::set<bytes> got;
  for (size_t i = 0; i < msgs.size(); i++) {
    auto p = to.next();
    ASSERT_TRUE(p.has_value()) << "only " << i << " arrived";
    got.insert(p->second);
  }
  EXPECT_EQ(got.size(), msgs.size());
  to.settle();
  to.settle();
  EXPECT_EQ(to.pending(), 0u);
  EXPECT_EQ(to.mgr->counters().trafficReplayed, 1u);
  EXPECT_EQ(to.mgr->counters().trafficUnopened, 1u);
  EXPECT_GE(to.mgr->counters().openedTogether, 2u);
}

// Large payloads that wait together are sealed on several cores and sent in nonce order; a run
// of large traffic handed over at once is opened on several cores and handled in order: each
// message delivered once, a repeat in the run refused, a tampered one not opened.
TEST(SessionTest, LargeTrafficSealedAndOpenedTogether) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("start"));
  expectPayload(*b, a->pub, str("start"));
  std::vector<bytes> held;
  {
    std::lock_guard lk(n.mu);
    n.hook = [&held](const edPub&, const edPub&, bytes& m) {
      if (m[0] != sessionTypeTraffic) return true;
      held.push_back(m);
      return false;
    };
  }
  constexpr int kThreads = 4, kEach = 12;
  std::vector<std::thread> ws;
  for (int t = 0; t < kThreads; t++) {
    ws.emplace_back([&a, &b, t] {
      for (int i = 0; i < kEach; i++) {
        bytes m(kParallelSealMin + 100 * t + i, uint8_t(16 * t + i));
        a->write(b->pub, m);
      }
    });
  }
  for (auto& w : ws) w.join();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(n.mu);
    return held.size() == size_t(kThreads * kEach);
  }));
  std::vector<bytes> msgs;
  {
    std::lock_guard lk(n.mu);
    n.hook = nullptr;
    msgs = held;
  }
  // Sent in nonce order: the third varint (one byte while below 128) counts up from 2.
  for (size_t i = 0; i < msgs.size(); i++) ASSERT_EQ(msgs[i][3], uint8_t(i + 2)) << i;
  handRunWithRepeatAndTamperedCopy(*b, a->pub, msgs);
}

// Between two adoptions one side opens the other's traffic under the peer's next key. A run of
// large traffic each way, handed over at once, is opened on several cores on both sides, whichever
// row its keys use, and handled as single messages are: each delivered once, a repeat refused, a
// tampered copy not opened, no adoption before the interval.
TEST(SessionTest, LargeTrafficUnderNextKeyOpenedTogether) {
  net n;
  auto a = n.add(), b = n.add();
  for (int i = 0; i < 4; i++) {
    a->write(b->pub, str("a" + std::to_string(i)));
    ASSERT_TRUE(b->next().has_value());
    b->write(a->pub, str("b" + std::to_string(i)));
    ASSERT_TRUE(a->next().has_value());
  }
  const uint64_t adopted = a->mgr->counters().adoptions + b->mgr->counters().adoptions;
  EXPECT_GE(adopted, 1u);
  std::map<edPub, std::vector<bytes>> held;  // by receiver
  {
    std::lock_guard lk(n.mu);
    n.hook = [&held](const edPub&, const edPub& to, bytes& m) {
      if (m[0] != sessionTypeTraffic) return true;
      held[to].push_back(m);
      return false;
    };
  }
  constexpr int kEach = 12;
  for (int i = 0; i < kEach; i++) {
    a->write(b->pub, bytes(kParallelSealMin + i, uint8_t(i)));
    b->write(a->pub, bytes(kParallelSealMin + i, uint8_t(100 + i)));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(n.mu);
    return held[a->pub].size() == size_t(kEach) && held[b->pub].size() == size_t(kEach);
  }));
  std::map<edPub, std::vector<bytes>> msgs;
  {
    std::lock_guard lk(n.mu);
    msgs = held;
  }
  // Inits answering the tampered copies are dropped, so that both runs meet the keys they were
  // sealed under.
  {
    std::lock_guard lk(n.mu);
    n.hook = [](const edPub&, const edPub&, bytes&) { return false; };
  }
  for (node* to : {a.get(), b.get()}) {
    const edPub from = to == a.get() ? b->pub : a->pub;
    SCOPED_TRACE(to == a.get() ? "to a" : "to b");
    handRunWithRepeatAndTamperedCopy(*to, from, msgs[to->pub]);
  }
  {
    std::lock_guard lk(n.mu);
    n.hook = nullptr;
  }
  EXPECT_EQ(a->mgr->counters().adoptions + b->mgr->counters().adoptions, adopted);
  EXPECT_EQ(a->mgr->counters().trafficOutOfStep + b->mgr->counters().trafficOutOfStep, 0u);
  // Traffic goes on both ways afterwards.
  for (int i = 0; i < 3; i++) {
    a->write(b->pub, str("after a" + std::to_string(i)));
    expectPayload(*b, a->pub, str("after a" + std::to_string(i)));
    b->write(a->pub, str("after b" + std::to_string(i)));
    expectPayload(*a, b->pub, str("after b" + std::to_string(i)));
  }
}
TEST(SessionTest, TamperedTrafficDroppedAndAnsweredWithInit) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("one"));
  expectPayload(*b, a->pub, str("one"));
  const size_t initsBefore = n.count(sessionTypeInit, b->pub);
  {
    std::lock_guard lk(n.mu);
    n.hook = [](const edPub&, const edPub&, bytes& m) {
      if (m[0] == sessionTypeTraffic) m.back() ^= 1;
      return true;
    };
  }
  a->write(b->pub, str("two"));
  EXPECT_TRUE(eventually([&] { return b->mgr->counters().trafficUnopened == 1; }));
  EXPECT_TRUE(eventually([&] { return n.count(sessionTypeInit, b->pub) == initsBefore + 1; }));
  EXPECT_EQ(b->pending(), 0u);
}

TEST(SessionTest, MalformedAndForeignInitsIgnored) {
  net n;
  auto a = n.add(), b = n.add(), c = n.add();
  n.remove(*b);  // capture A's init instead of delivering it
  a->write(b->pub, str("p"));
  auto inits = n.sent(sessionTypeInit, a->pub);
  ASSERT_EQ(inits.size(), 1u);
  const bytes good = inits[0];
  bytes short192(good.begin(), good.end() - 1), long194 = good;
  long194.push_back(0);
  // An init that C signed, presented as coming from A.
  std::array<uint8_t, sessionInitSize> foreign;
  boxPub cur, nxt;
  boxPriv cp, np;
  newBoxKeys(cur, cp);
  newBoxKeys(nxt, np);
  encodeSessionInit(foreign, sessionTypeInit, newSessionInit(cur, nxt, 0), c->priv, b->pub);
  bytes flipped = good;
  flipped[100] ^= 1;
  for (const bytes& m : {short192, long194, bytes(foreign.begin(), foreign.end()), flipped}) {
    b->inject(a->pub, m);
  }
  b->settle();
  EXPECT_EQ(b->mgr->counters().initsInvalid, 4u);
  EXPECT_TRUE(b->mgr->getSessions().empty());
  // The genuine one still works.
  b->inject(a->pub, good);
  b->settle();
  EXPECT_EQ(b->mgr->getSessions().size(), 1u);
  // And the same init with type 0 or 9 is ignored as an unknown type.
  bytes dummy = good;
  dummy[0] = 0;
  b->inject(a->pub, dummy);
  b->inject(a->pub, {});
  b->settle();
  EXPECT_EQ(b->mgr->counters().unknownType, 2u);
}

TEST(SessionTest, TwoInitsInOneSecondGetOneAck) {
  net n;
  auto a = n.add(), b = n.add();
  n.remove(*a);  // B's answers go nowhere
  const uint64_t seq = static_cast<uint64_t>(platform::UnixSeconds());
  for (int i = 0; i < 2; i++) {
    std::array<uint8_t, sessionInitSize> m;
    boxPub cur, nxt;
    boxPriv cp, np;
    newBoxKeys(cur, cp);
    newBoxKeys(nxt, np);
    sessionInit c = newSessionInit(cur, nxt, 0);
    c.seq = seq;
    encodeSessionInit(m, sessionTypeInit, c, a->priv, b->pub);
    b->inject(a->pub, bytes(m.begin(), m.end()));
  }
  b->settle();
  b->settle();
  EXPECT_EQ(b->mgr->counters().initsAccepted, 2u);
  EXPECT_EQ(b->mgr->counters().updatesNotNewer, 1u);
  EXPECT_EQ(n.count(sessionTypeAck, b->pub), 1u);
}

TEST(SessionTest, TwoWritesBeforeAnswerKeepTheSecondAndRepeatTheInit) {
  net n;
  auto a = n.add(), b = n.add();
  n.remove(*b);
  a->write(b->pub, str("first"));
  a->write(b->pub, str("second"));
  auto inits = n.sent(sessionTypeInit, a->pub);
  ASSERT_EQ(inits.size(), 2u);
  // Same contents (and so the same seq) in both, though the ephemeral keys differ.
  boxPriv bBox = toBox(b->priv);
  auto c0 = decodeSessionInit(inits[0], bBox, a->pub),
       c1 = decodeSessionInit(inits[1], bBox, a->pub);
  ASSERT_TRUE(c0 && c1);
  EXPECT_EQ(c0->seq, c1->seq);
  EXPECT_EQ(c0->current, c1->current);
  EXPECT_EQ(c0->next, c1->next);
  EXPECT_NE(bytes(inits[0].begin() + 1, inits[0].begin() + 33),
            bytes(inits[1].begin() + 1, inits[1].begin() + 33));
  {
    std::lock_guard lk(n.mu);
    n.nodes[b->pub] = b.get();
  }
  b->inject(a->pub, inits[1]);
  expectPayload(*b, a->pub, str("second"));
  b->settle();
  EXPECT_EQ(b->pending(), 0u);
}

TEST(SessionTest, TrafficWithoutSessionGetsThrowAwayInitAndFreshSessionFollows) {
  net n;
  auto a = n.add(), b = n.add();
  a->write(b->pub, str("before"));
  expectPayload(*b, a->pub, str("before"));
  n.restart(*b);  // B forgets every session; A still has one
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; i++) {
    a->write(b->pub, str("after"));
    auto p = b->next(100ms);
    arrived = p && p->second == str("after");
  }
  EXPECT_TRUE(arrived);
  EXPECT_GE(b->mgr->counters().trafficNoSession, 1u);
  EXPECT_EQ(b->mgr->getSessions().size(), 1u);
}

TEST(SessionTest, IdleSessionsAndBuffersExpire) {
  sessionConfig cfg;
  cfg.idleTimeout = 200ms;
  cfg.bufferTimeout = 200ms;
  net n;
  auto a = n.add(cfg), b = n.add(cfg), c = n.add(cfg);
  a->write(b->pub, str("x"));
  expectPayload(*b, a->pub, str("x"));
  n.remove(*c);
  a->write(c->pub, str("lost"));
  EXPECT_TRUE(eventually([&] { return a->mgr->getSessions().empty(); }));
  EXPECT_TRUE(eventually([&] { return b->mgr->getSessions().empty(); }));
  EXPECT_TRUE(eventually([&] { return a->mgr->counters().buffersExpired == 1; }));
  // The next write starts over with a buffer and an init, and reuses the drained session object.
  const size_t initsBefore = n.count(sessionTypeInit, a->pub);
  a->write(b->pub, str("again"));
  expectPayload(*b, a->pub, str("again"));
  EXPECT_EQ(n.count(sessionTypeInit, a->pub), initsBefore + 1);
  EXPECT_EQ(a->mgr->counters().sessionsExpired, 1u);
}

}  // namespace
}  // namespace wayfold::overlay::encrypted
