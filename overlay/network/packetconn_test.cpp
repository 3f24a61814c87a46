#include "overlay/network/packetconn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "overlay/network/router.h"
#include "overlay/network/testnet.h"

namespace wayfold::overlay::network {
namespace {

using testing::notifyLog;
using testing::testNet;
using testing::waitFor;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::vector<Option> fast() {
  return {[](config& c) {
    c.routerTick = 50ms;
    c.peerTimeout = 30s;
  }};
}

types::Addr addrOf(const publicKey& k) { return types::Addr(k); }

// Reads one datagram, failing the test after `d`.
std::optional<std::pair<Bytes, types::Addr>> readOne(PacketConn& pc, platform::Duration d,
                                                     size_t bufSize = 2048) {
  pc.SetReadDeadline(platform::MonoNow() + d);
  Bytes buf(bufSize);
  types::Addr from;
  auto r = pc.ReadFrom(buf, &from);
  if (!r.ok()) return std::nullopt;
  buf.resize(r.value);
  return std::make_pair(buf, from);
}

// Once the node's tree holds itself, it writes `first` to its own address and reads it back: this
// teaches it the path to itself. False when the datagram does not come back.
bool learnPathToSelf(PacketConn& pc, const types::Addr& self, const Bytes& first) {
  return waitFor([&] { return pc.Debug.GetSelf().RoutingEntries == 1; }) &&
         pc.WriteTo(first, self).ok() && readOne(pc, 10s).has_value();
}

TEST(ConfigTest, DefaultsAndNodeOptions) {
  config def;
  EXPECT_EQ(def.routerRefresh, 240s);
  EXPECT_EQ(def.routerTimeout, 300s);
  EXPECT_EQ(def.peerKeepAliveDelay, 1s);
  EXPECT_EQ(def.peerTimeout, 3s);
  EXPECT_EQ(def.peerMaxMessageSize, 1048576u);
  EXPECT_EQ(def.pathTimeout, 60s);
  EXPECT_EQ(def.pathThrottle, 1s);
  auto pc = NewPacketConn(
      newPrivateKey(), {WithBloomTransform([](const publicKey& k) { return k; }),
                        WithPeerMaxMessageSize(131070), WithPathNotify([](const publicKey&) {})});
  ASSERT_TRUE(pc.ok());
  const config& c = pc.value->TEST_core()->config_;
  EXPECT_EQ(c.peerMaxMessageSize, 131070u);
  EXPECT_EQ(c.routerTimeout, 300s);
  EXPECT_EQ(c.pathTimeout, 60s);
  EXPECT_EQ(pc.value->MTU(), 130993u);
  auto plain = NewPacketConn(newPrivateKey());
  EXPECT_EQ(plain.value->MTU(), 1048576u - 77);
}

TEST(PacketConnTest, WriteToChecks) {
  auto pc = NewPacketConn(newPrivateKey(), {WithPeerMaxMessageSize(1000)}).value;
  Bytes ok(pc->MTU()), big(pc->MTU() + 1);
  publicKey other = publicOf(newPrivateKey());
  EXPECT_EQ(types::CodeOf(pc->WriteTo(ok, types::Addr(Bytes(31, 1))).err), types::ErrBadAddress);
  EXPECT_EQ(types::CodeOf(pc->WriteTo(ok, types::Addr(Bytes(33, 1))).err), types::ErrBadAddress);
  EXPECT_EQ(types::CodeOf(pc->WriteTo(big, addrOf(other)).err), types::ErrOversizedMessage);
  // The same checks for a payload handed over whole.
  auto owned = [](const Bytes& b) {
    pooledBytes p = allocBytes(b.size());
    std::copy(b.begin(), b.end(), p->begin());
    return p;
  };
  EXPECT_EQ(types::CodeOf(pc->WriteOwned(owned(ok), types::Addr(Bytes(31, 1))).err),
            types::ErrBadAddress);
  EXPECT_EQ(types::CodeOf(pc->WriteOwned(owned(big), addrOf(other)).err),
            types::ErrOversizedMessage);
  EXPECT_EQ(pc->WriteOwned(owned(ok), addrOf(other)).value, ok.size());
  auto r = pc->WriteTo(ok, addrOf(other));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, ok.size());
  EXPECT_EQ(pc->LocalAddr().bytes(),
            Bytes(pc->TEST_core()->pub.begin(), pc->TEST_core()->pub.end()));
  EXPECT_EQ(pc->LocalAddr().Network(), "ed25519.PublicKey");
  pc->Close();
  EXPECT_EQ(types::CodeOf(pc->WriteTo(ok, addrOf(other)).err), types::ErrClosed);
  EXPECT_EQ(types::CodeOf(pc->WriteOwned(allocBytes(1), addrOf(other)).err), types::ErrClosed);
  Bytes buf(10);
  EXPECT_EQ(types::CodeOf(pc->ReadFrom(buf, nullptr).err), types::ErrClosed);
}

TEST(PacketConnTest, DeadlinesAndClose) {
  auto pc = NewPacketConn(newPrivateKey(), fast()).value;
  Bytes buf(10);
  // A past deadline fails at once, and keeps failing until it is changed.
  pc->SetReadDeadline(platform::MonoNow() - 1s);
  EXPECT_EQ(types::CodeOf(pc->ReadFrom(buf, nullptr).err), types::ErrTimeout);
  EXPECT_EQ(types::CodeOf(pc->ReadFrom(buf, nullptr).err), types::ErrTimeout);
  EXPECT_EQ(types::CodeOf(pc->ReadOwned(nullptr).err), types::ErrTimeout);
  EXPECT_TRUE(pc->SetWriteDeadline(platform::MonoNow()).ok());
  // Cleared: the read waits; Close wakes it with ErrClosed.
  pc->SetReadDeadline(platform::MonoTime{});
  platform::Error got;
  platform::Signal started;
  std::thread reader([&] {
    started.Raise();
    got = pc->ReadFrom(buf, nullptr).err;
  });
  started.Wait();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(pc->Close().ok());
  reader.join();
  EXPECT_EQ(types::CodeOf(got), types::ErrClosed);
  EXPECT_EQ(types::CodeOf(pc->Close()), types::ErrClosed);
  EXPECT_EQ(types::CodeOf(pc->ReadOwned(nullptr).err), types::ErrClosed);
}

TEST(PacketConnTest, DatagramToOwnKeyIsDeliveredLocally) {
  testNet net(fast());
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  std::vector<DebugLookupInfo> lookups;
  std::mutex mu;
  pc.Debug.SetDebugLookupLogger([&](const DebugLookupInfo& l) {
    std::lock_guard<std::mutex> lock(mu);
    lookups.push_back(l);
  });
  ASSERT_TRUE(waitFor([&] { return pc.Debug.GetSelf().RoutingEntries == 1; }));
  Bytes msg = {1, 2, 3};
  ASSERT_TRUE(pc.WriteTo(msg, addrOf(net.at(0).pub)).ok());
  auto got = readOne(pc, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, msg);
  EXPECT_EQ(got->second, addrOf(net.at(0).pub));
  // A payload handed over whole arrives as it was, and can be taken whole.
  pooledBytes whole = allocBytes(3);
  std::copy(msg.begin(), msg.end(), whole->begin());
  ASSERT_TRUE(pc.WriteOwned(std::move(whole), addrOf(net.at(0).pub)).ok());
  pc.SetReadDeadline(platform::MonoNow() + 10s);
  types::Addr src;
  auto taken = pc.ReadOwned(&src);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(Bytes(taken.value->begin(), taken.value->end()), msg);
  EXPECT_EQ(src, addrOf(net.at(0).pub));
  auto paths = pc.Debug.GetPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Key, net.at(0).pub);
  EXPECT_TRUE(paths[0].Path.empty());  // a root's own coordinates
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].Key, net.at(0).pub);
  EXPECT_EQ(lookups[0].Target, net.at(0).pub);
}

TEST(PacketConnTest, DatagramsCrossALine) {
  notifyLog notified;
  auto opts = fast();
  opts.push_back(notified.option());
  testNet net(opts);
  net.addNodes(5);
  net.connectLine(0, 5);
  ASSERT_TRUE(waitFor([&] { return net.converged(net.all()); }));
  PacketConn& a = *net.at(0).pc;
  PacketConn& b = *net.at(4).pc;
  // The first datagram waits for the lookup and then travels; the answer comes back.
  Bytes hello(100);
  for (size_t i = 0; i < hello.size(); ++i) hello[i] = uint8_t(i);
  std::optional<std::pair<Bytes, types::Addr>> got;
  // Filters need a few ticks to reach the far end, so retry the write until it arrives.
  ASSERT_TRUE(waitFor([&] {
    a.WriteTo(hello, addrOf(net.at(4).pub));
    got = readOne(b, 200ms, 10);
    return got.has_value();
  }));
  EXPECT_EQ(got->first, Bytes(hello.begin(), hello.begin() + 10));  // truncated to the buffer
  EXPECT_EQ(got->second, addrOf(net.at(0).pub));
  EXPECT_GE(notified.count(net.at(4).pub), 1u);
  auto paths = a.Debug.GetPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Key, net.at(4).pub);
  EXPECT_EQ(paths[0].Path, net.at(4).pc->TEST_core()->router_->TEST_rootAndPath().second);
  Bytes answer = {42};
  ASSERT_TRUE(waitFor([&] {
    b.WriteTo(answer, addrOf(net.at(0).pub));
    got = readOne(a, 200ms);
    return got.has_value();
  }));
  EXPECT_EQ(got->first, answer);
}

// A read that gave up on its deadline leaves its request counted, so the next datagram waits in
// the hand-off slot while later ones queue behind it. The reads that follow take every one of
// them, in order: a request that finds the slot still full must neither wait for it on the
// reader's own thread nor be lost.
TEST(PacketConnTest, ReadsAfterATimedOutReadTakeEveryDatagramInOrder) {
  testNet net(fast());
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  const types::Addr self = addrOf(net.at(0).pub);
  ASSERT_TRUE(learnPathToSelf(pc, self, Bytes{0}));

  Bytes buf(16);
  pc.SetReadDeadline(platform::MonoNow() - 1s);
  ASSERT_EQ(types::CodeOf(pc.ReadFrom(buf, nullptr).err), types::ErrTimeout);
  for (uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(pc.WriteTo(Bytes{i}, self).ok());
  router* r = pc.TEST_core()->router_.get();
  actor::Drain(r);    // every datagram has been handed to the connection
  actor::Drain(&pc);  // and delivered: one in the slot, four queued
  std::vector<uint8_t> seen;
  for (int i = 0; i < 5; ++i) {
    auto got = readOne(pc, 10s);
    ASSERT_TRUE(got) << "read " << i;
    seen.push_back(got->first.at(0));
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(readOne(pc, 50ms));
  ASSERT_TRUE(pc.WriteTo(Bytes{6}, self).ok());
  auto last = readOne(pc, 10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, Bytes{6});
}

// Written datagrams wait in the router's outbox while the router is busy. A writer that finds the
// outbox full (by count or by bytes) waits until the router takes it; then every datagram goes
// on, in the order written.
TEST(PacketConnTest, WriterWaitsWhileTheOutboxIsFullAndNothingIsLost) {
  struct Case {
    const char* name;
    size_t size;   // payload bytes
    size_t fits;   // datagrams the outbox takes before a writer must wait
  } cases[] = {
      {"by count", 2, kOutboxCount},
      {"by bytes", kOutboxBytes / 2 + 1, 2},
  };
  testNet net(fast());
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  const types::Addr self = addrOf(net.at(0).pub);
  ASSERT_TRUE(learnPathToSelf(pc, self, Bytes{0, 0}));
  router* r = pc.TEST_core()->router_.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader takes what arrives from the start, so that nothing waits long in the receive
    // queue once the router lets the datagrams through.
    std::vector<uint16_t> seen;
    std::thread reader([&] {
      Bytes buf(c.size + 1);
      pc.SetReadDeadline(platform::MonoNow() + 20s);
      while (seen.size() < c.fits + 1) {
        auto got = pc.ReadFrom(buf, nullptr);
        if (!got.ok()) break;
        if (got.value == c.size) seen.push_back(uint16_t(buf[0] | buf[1] << 8));
      }
    });
    platform::Signal held, release;
    std::thread holder([&] {
      actor::Block(r, [&] {
        held.Raise();
        release.Wait();
      });
    });
    held.Wait();
    auto datagram = [&](size_t i) {
      Bytes d(c.size, 0x5a);
      d[0] = uint8_t(i);
      d[1] = uint8_t(i >> 8);
      return d;
    };
    for (size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(pc.WriteTo(datagram(i), self).ok());
    platform::Signal written;
    std::thread writer([&] {
      EXPECT_TRUE(pc.WriteTo(datagram(c.fits), self).ok());
      written.Raise();
    });
    EXPECT_FALSE(written.WaitFor(100ms)) << "the writer did not wait for the router";
    release.Raise();
    EXPECT_TRUE(written.WaitFor(10s));
    writer.join();
    holder.join();
    reader.join();
    ASSERT_EQ(seen.size(), c.fits + 1);
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], uint16_t(i)) << "at " << i;
  }
}

// Reads that gave up on their deadline leave their requests counted, so that later datagrams go
// straight to the ready queue. Such a datagram must not pass those that already wait in the
// receive queue: with more waiting than the ready queue holds, a datagram that arrives once the
// reader has emptied the ready queue still comes after the rest of them.
TEST(PacketConnTest, DatagramsAfterTimedOutReadsKeepTheirOrder) {
  testNet net(fast());
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  const types::Addr self = addrOf(net.at(0).pub);
  ASSERT_TRUE(learnPathToSelf(pc, self, Bytes{0}));

  router* r = pc.TEST_core()->router_.get();
  auto delivered = [&] {
    actor::Drain(r);    // every datagram has been handed to the connection
    actor::Drain(&pc);  // and delivered
  };
  constexpr int kGaveUp = int(kReadyQueue) + 8;
  Bytes buf(16);
  for (int i = 0; i < kGaveUp; ++i) {
    pc.SetReadDeadline(platform::MonoNow() - 1s);
    ASSERT_EQ(types::CodeOf(pc.ReadFrom(buf, nullptr).err), types::ErrTimeout);
  }
  delivered();
  // The ready queue fills; the rest wait in the receive queue.
  constexpr int kFirst = int(kReadyQueue) + 8;
  for (int i = 1; i <= kFirst; ++i) ASSERT_TRUE(pc.WriteTo(Bytes{uint8_t(i)}, self).ok());
  delivered();
  std::vector<uint8_t> seen;
  for (size_t i = 0; i < kReadyQueue; ++i) {
    auto got = readOne(pc, 10s);
    ASSERT_TRUE(got) << "read " << i;
    seen.push_back(got->first.at(0));
  }
  // The ready queue is empty now, with requests still counted and datagrams still queued.
  ASSERT_TRUE(pc.WriteTo(Bytes{uint8_t(kFirst + 1)}, self).ok());
  delivered();
  while (auto got = readOne(pc, 200ms)) seen.push_back(got->first.at(0));
  ASSERT_GE(seen.size(), kReadyQueue + 1);
  // The 25 ms rule may drop the oldest waiting ones on a slow machine, never reorder them.
  for (size_t i = 0; i < kReadyQueue; ++i) EXPECT_EQ(seen[i], i + 1);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), kFirst + 1);
}

TEST(PacketConnTest, ReceiveQueueDropsOnceItsHeadIsOld) {
  auto opts = fast();
  opts.push_back([](config& c) { c.pathThrottle = 50ms; });
  testNet net(opts);
  net.addNodes(2);
  net.connect(0, 1);
  ASSERT_TRUE(waitFor([&] { return net.converged({0, 1}); }));
  PacketConn& a = *net.at(0).pc;
  PacketConn& b = *net.at(1).pc;
  // Learn the path without data, so that b has never been asked to read.
  ASSERT_TRUE(waitFor([&] {
    a.SendLookup(net.at(1).pub);
    std::this_thread::sleep_for(20ms);
    return !a.Debug.GetPaths().empty();
  }));
  // Nobody reads: ten datagrams wait in the receive queue, then one more arrives after the head
  // has waited longer than 25 ms and pushes one out.
  for (uint8_t i = 1; i <= 10; ++i) a.WriteTo(Bytes{i}, addrOf(net.at(1).pub));
  std::this_thread::sleep_for(100ms);
  a.WriteTo(Bytes{11}, addrOf(net.at(1).pub));
  std::this_thread::sleep_for(100ms);
  std::vector<uint8_t> seen;
  while (auto got = readOne(b, 200ms)) seen.push_back(got->first.at(0));
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), 10u);
  EXPECT_EQ(seen.back(), 11);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_NE(seen.front(), 1);  // the oldest of the busiest flow went first
}

TEST(PacketConnTest, LookupForAPartialKeyFindsTheOwner) {
  // A transform that keeps the first 8 bytes and sets the rest, like a key rebuilt from an
  // address: the lookup for the partial key is answered with the owner's full key.
  auto partial = [](const publicKey& k) {
    publicKey p;
    p.fill(0xff);
    std::copy(k.begin(), k.begin() + 8, p.begin());
    return p;
  };
  notifyLog notified;
  auto opts = fast();
  opts.push_back([](config& c) { c.pathThrottle = 50ms; });
  opts.push_back(WithBloomTransform(partial));
  opts.push_back(notified.option());
  testNet net(opts);
  net.addNodes(4);
  net.connectLine(0, 4);
  ASSERT_TRUE(waitFor([&] { return net.converged(net.all()); }));
  const publicKey target = net.at(3).pub;
  const publicKey asked = partial(target);
  ASSERT_TRUE(waitFor([&] {
    net.at(0).pc->SendLookup(asked);
    std::this_thread::sleep_for(20ms);
    return notified.count(target) > 0;
  }));
  auto paths = net.at(0).pc->Debug.GetPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Key, target);
}

// Notifications from a raw neighbour R that signs as itself.
TEST(PathfinderTest, NotificationsAreTakenOnlyWhenAskedNewerAndChanged) {
  notifyLog notified;
  auto opts = fast();
  opts.push_back([](config& c) { c.pathThrottle = 10ms; });
  opts.push_back(notified.option());
  testNet net(opts);
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  ASSERT_TRUE(waitFor([&] { return pc.Debug.GetSelf().RoutingEntries == 1; }));
  privateKey rk = newPrivateKey();
  testing::rawLink raw(&pc, publicOf(rk));
  raw.drain(200ms);
  auto notify = [&](uint64_t seq, peerPath coords) {
    pathNotify n;
    n.path = {};  // the node is a root: its coordinates are empty
    n.source = publicOf(rk);
    n.dest = net.at(0).pub;
    n.info.seq = seq;
    n.info.path = std::move(coords);
    n.info.sig = sign(rk, n.info.bytesForSig());
    std::vector<uint8_t> body;
    n.encode(body);
    return testing::frame(wireProtoPathNotify, body);
  };
  auto pathOf = [&]() -> std::optional<DebugPathInfo> {
    for (auto& p : pc.Debug.GetPaths()) {
      if (p.Key == publicOf(rk)) return p;
    }
    return std::nullopt;
  };
  // Unasked: dropped even though the signature is valid.
  ASSERT_TRUE(raw.write(notify(100, {7})));
  ASSERT_TRUE(raw.settle(pc, net.at(0).pub));
  EXPECT_FALSE(pathOf());
  // Asked: taken, and the core is told.
  pc.SendLookup(publicOf(rk));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(raw.write(notify(100, {7})));
  ASSERT_TRUE(waitFor([&] { return pathOf().has_value(); }));
  EXPECT_EQ(pathOf()->Path, peerPath{7});
  EXPECT_EQ(pathOf()->Sequence, 100u);
  // The same seq, or a newer one with the same coordinates, changes nothing.
  ASSERT_TRUE(raw.write(notify(100, {8})));
  ASSERT_TRUE(raw.write(notify(101, {7})));
  ASSERT_TRUE(raw.settle(pc, net.at(0).pub));
  EXPECT_EQ(pathOf()->Path, peerPath{7});
  EXPECT_EQ(pathOf()->Sequence, 100u);
  // Newer with new coordinates replaces the path; a bad signature is ignored.
  std::vector<uint8_t> forged = notify(103, {9});
  forged.back() ^= 1;
  ASSERT_TRUE(raw.write(forged));
  ASSERT_TRUE(raw.write(notify(102, {8})));
  ASSERT_TRUE(waitFor([&] { return pathOf() && pathOf()->Sequence == 102; }));
  EXPECT_EQ(pathOf()->Path, peerPath{8});
  EXPECT_EQ(notified.count(publicOf(rk)), 2u);
}

// One node whose only link leads to a raw peer R, and a path to a key X at coordinates below R that
// nothing here can reach; lookups for X are counted.
struct unreachablePath {
  explicit unreachablePath(platform::Duration throttle)
      : x(publicOf(xk)), net([&] {
          auto opts = fast();
          opts.push_back([=](config& c) { c.pathThrottle = throttle; });
          return opts;
        }()) {
    net.addNodes(1);
    pc = net.at(0).pc.get();
    r = pc->TEST_core()->router_.get();
    EXPECT_TRUE(waitFor([&] { return pc->Debug.GetSelf().RoutingEntries == 1; }));
    raw = std::make_unique<testing::rawLink>(pc, publicOf(newPrivateKey()));
    raw->drain(200ms);
    pc->Debug.SetDebugLookupLogger([this](const DebugLookupInfo& l) {
      std::lock_guard<std::mutex> lock(mu);
      if (l.Target == x) ++lookupsForX;
    });
    pc->SendLookup(x);
    pathNotify n;
    n.source = x;
    n.dest = net.at(0).pub;
    n.info.seq = 1;
    n.info.path = {1, 5};
    n.info.sig = sign(xk, n.info.bytesForSig());
    std::vector<uint8_t> body;
    n.encode(body);
    EXPECT_TRUE(raw->write(testing::frame(wireProtoPathNotify, body)));
    learned = waitFor([&] { return !pc->Debug.GetPaths().empty(); });
  }
  // Lookups for X so far, once everything written so far has been handled.
  int lookups() {
    actor::Block(r, [] {});
    std::lock_guard<std::mutex> lock(mu);
    return lookupsForX;
  }
  bool broken() {
    bool b = false;
    actor::Block(r, [&] {
      auto it = r->_pathfinder().paths().find(x);
      b = it != r->_pathfinder().paths().end() && it->second.broken;
    });
    return b;
  }
  bool write() { return pc->WriteTo(std::vector<uint8_t>{1, 2, 3}, types::Addr(x)).ok(); }

  // Torn down in reverse: the raw link, then the node (whose logger uses the counter), then the
  // counter.
  privateKey xk = newPrivateKey();
  const publicKey x;
  std::mutex mu;
  int lookupsForX = 0;
  bool learned = false;  // the path to X is known
  testNet net;
  PacketConn* pc = nullptr;
  router* r = nullptr;
  std::unique_ptr<testing::rawLink> raw;
};

TEST(PathfinderTest, UndeliverableDatagramMarksThePathBrokenAndLooksAgain) {
  unreachablePath u(10ms);
  ASSERT_TRUE(u.learned);
  EXPECT_FALSE(u.broken());
  std::this_thread::sleep_for(20ms);  // past the throttle since the path was made
  const int before = u.lookups();
  ASSERT_TRUE(u.write());
  ASSERT_TRUE(waitFor([&] { return u.broken(); }));
  EXPECT_GT(u.lookups(), before);  // looked up again
}

// A flow on a broken path brings one broken-path report per datagram; the lookups they cause stay
// at one per throttle, and one more goes out once the throttle has passed again.
TEST(PathfinderTest, BrokenPathReportsLookUpAtMostOncePerThrottle) {
  constexpr auto kThrottle = 300ms;
  unreachablePath u(kThrottle);
  ASSERT_TRUE(u.learned);
  const auto made = platform::MonoNow();
  // Waits (by polling the clock) until a whole throttle has passed since `t`.
  auto past = [&](platform::MonoTime t) {
    return waitFor([&] { return platform::MonoNow() - t > kThrottle; });
  };
  // Writes `count` datagrams to X and returns the lookups they caused and the time they took.
  auto flow = [&](int count) {
    const int before = u.lookups();
    const auto start = platform::MonoNow();
    for (int i = 0; i < count; ++i) EXPECT_TRUE(u.write());
    const int caused = u.lookups() - before;
    return std::make_pair(caused, platform::MonoNow() - start);
  };
  ASSERT_TRUE(past(made));
  for (int window = 0; window < 2; ++window) {
    auto [caused, took] = flow(200);
    // The first report past the throttle looks again; the rest of the flow within the window not.
    // A slow machine may stretch the flow over more windows: one lookup each at most.
    EXPECT_GE(caused, 1) << "window " << window;
    EXPECT_LE(caused, 1 + int(took / kThrottle)) << "window " << window;
    ASSERT_TRUE(past(platform::MonoNow()));
  }
}

}  // namespace
}  // namespace wayfold::overlay::network
