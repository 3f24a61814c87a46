// Link behaviour, driven from a raw socket end that plays the neighbour byte by byte.
#include "overlay/network/peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "overlay/network/router.h"
#include "overlay/network/testnet.h"

namespace wayfold::overlay::network {
namespace {

using testing::emptyBloomBody;
using testing::frame;
using testing::rawLink;
using testing::testNet;
using testing::waitFor;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

publicKey randomKey() { return publicOf(newPrivateKey()); }

// A traffic record from `src` to `dest` carrying `payload`.
trafficPtr record(const publicKey& src, const publicKey& dest, std::span<const uint8_t> payload,
                  uint64_t watermark) {
  trafficPtr t = allocTraffic();
  t->source = src;
  t->dest = dest;
  t->watermark = watermark;
  t->setPayload(payload);
  return t;
}

// The frame that carries `t` on a link.
Bytes trafficFrame(const trafficPtr& t) {
  Bytes body;
  t->encode(body);
  return frame(wireTraffic, body);
}

// Queues `t` on the link of `p`, as the router's forwarding step does.
void sendOnLink(router& r, peer* p, trafficPtr t) {
  actor::Block(&r, [&] { p->sendTraffic(&r, std::move(t)); });
}

std::vector<Option> linkOpts(platform::Duration keepAlive, platform::Duration timeout) {
  return {[=](config& c) {
    c.routerTick = 50ms;
    c.peerKeepAliveDelay = keepAlive;
    c.peerTimeout = timeout;
    c.peerMaxMessageSize = 1000;
  }};
}

// Links that do not time out during a test, on a fast router tick.
std::vector<Option> steadyLinks() {
  return {[](config& c) {
    c.routerTick = 50ms;
    c.peerTimeout = 60s;
  }};
}

// One node with a raw neighbour linked to it, once the link's opening messages have been read:
// its writer is then idle and ready.
struct idleLink {
  testNet net;
  router* r = nullptr;
  std::unique_ptr<rawLink> raw;
  peer* p = nullptr;

  explicit idleLink(std::vector<Option> opts) : net(std::move(opts)) {
    net.addNodes(1);
    r = net.at(0).pc->TEST_core()->router_.get();
    raw = std::make_unique<rawLink>(net.at(0).pc.get(), randomKey());
    raw->drain(300ms);
    p = r->TEST_link(raw->key());
  }
};

TEST(PeerLinkTest, NewLinkGetsRequestAndFilter) {
  testNet net(linkOpts(1s, 30s));
  net.addNodes(1);
  rawLink raw(net.at(0).pc.get(), randomKey());
  std::set<wirePacketType> seen;
  for (int i = 0; i < 3; ++i) {
    auto f = raw.readFrame(5s);
    ASSERT_TRUE(f);
    seen.insert(f->first);
  }
  EXPECT_TRUE(seen.count(wireProtoSigReq));
  EXPECT_TRUE(seen.count(wireProtoBloomFilter));
  EXPECT_TRUE(seen.count(wireProtoAnnounce));  // the node's own root announcement
}

TEST(PeerLinkTest, KeepAliveAnswersMessagesButNeverKeepAlives) {
  testNet net(linkOpts(200ms, 30s));
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  rawLink raw(&pc, randomKey());
  raw.drain(500ms);  // request, filter, announcement
  // A filter needs no answer, so the node sends a keep-alive after the delay.
  auto start = platform::MonoNow();
  raw.write(frame(wireProtoBloomFilter, emptyBloomBody()));
  auto f = raw.readFrame(5s);
  ASSERT_TRUE(f);
  EXPECT_GE(platform::MonoNow() - start, 150ms);
  EXPECT_EQ(raw.lastRaw(), (Bytes{0x01, 0x01}));
  // Keep-alives (and dummies, even with a body) are never answered: once the node has handled
  // them (and its monitor heard of them), no keep-alive timer is armed.
  peer* p = pc.TEST_core()->router_->TEST_link(raw.key());
  ASSERT_NE(p, nullptr);
  const uint64_t before = p->TEST_framesHandled();
  for (int i = 0; i < 4; ++i) {
    raw.write(Bytes{0x01, 0x01});
    raw.write(frame(wireDummy, Bytes{1, 2, 3}));
    raw.write(frame(wireKeepAlive, Bytes{9}));
  }
  ASSERT_TRUE(waitFor([&] { return p->TEST_framesHandled() >= before + 12; }, 10s));
  EXPECT_FALSE(p->monitor().TEST_keepAliveArmed());
  EXPECT_FALSE(raw.readFrame(300ms));
  EXPECT_FALSE(raw.waitEnd(0ms));
}

TEST(PeerLinkTest, SilentLinkEndsAfterTimeoutButKeepAlivesHoldIt) {
  testNet net(linkOpts(1s, 300ms));
  net.addNodes(1);
  // Unanswered: the node's request arms the deadline.
  rawLink silent(net.at(0).pc.get(), randomKey());
  auto start = platform::MonoNow();
  ASSERT_TRUE(silent.waitEnd(10s));
  EXPECT_GE(platform::MonoNow() - start, 250ms);
  EXPECT_TRUE(silent.err().Is(platform::ErrTimeout())) << silent.err().text();
  // Answered by a frame every 100 ms: the link stays up well past the time-out.
  rawLink chatty(net.at(0).pc.get(), randomKey());
  for (int i = 0; i < 12; ++i) {
    chatty.write(Bytes{0x01, 0x01});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(chatty.waitEnd(0ms));
}

TEST(PeerLinkTest, BadFramesEndOnlyThatLink) {
  privateKey signer = newPrivateKey();
  routerAnnounce badAnn;
  badAnn.key = publicOf(signer);
  badAnn.parent = randomKey();
  badAnn.seq = 1;
  badAnn.port = 1;
  Bytes annBody;
  badAnn.encode(annBody);
  Bytes badRes = {0x01, 0x02, 0x03};
  badRes.insert(badRes.end(), 64, 0x00);
  Bytes maxDummy(999 - 0, 0x00);                          // type byte + 998 body bytes = 999 < 1000
  Bytes exactlyMax = frame(wireDummy, Bytes(999, 0xaa));  // content exactly 1000 bytes
  Bytes over;
  wireAppendUint(over, 1001);
  struct Case {
    const char* name;
    Bytes bytes;
    types::Error want;
  } cases[] = {
      {"empty frame", {0x00}, types::ErrEmptyMessage},
      {"over the maximum", over, types::ErrOversizedMessage},
      {"unknown type", frame(10, {}), types::ErrUnrecognizedMessage},
      {"request with a trailing byte", frame(wireProtoSigReq, {0x01, 0x01, 0x00}),
       types::ErrDecode},
      {"truncated announcement", frame(wireProtoAnnounce, {0x01}), types::ErrDecode},
      {"bad filter", frame(wireProtoBloomFilter, Bytes(31, 0)), types::ErrDecode},
      {"bad traffic", frame(wireTraffic, {0x00, 0x00}), types::ErrDecode},
      {"response with a bad signature", frame(wireProtoSigRes, badRes), types::ErrBadMessage},
      {"announcement with bad signatures", frame(wireProtoAnnounce, annBody), types::ErrBadMessage},
      // A frame of exactly the maximum is read whole; the unknown type after it ends the link.
      {"maximum then unknown",
       [&] {
         Bytes b = exactlyMax;
         Bytes u = frame(10, {});
         b.insert(b.end(), u.begin(), u.end());
         return b;
       }(),
       types::ErrUnrecognizedMessage},
  };
  testNet net(linkOpts(1s, 30s));
  net.addNodes(2);
  net.connect(0, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawLink raw(net.at(0).pc.get(), randomKey());
    raw.write(c.bytes);
    ASSERT_TRUE(raw.waitEnd(10s));
    EXPECT_EQ(types::CodeOf(raw.err()), c.want) << raw.err().text();
    // The real neighbour is still linked.
    ASSERT_TRUE(waitFor([&] { return net.at(0).pc->Debug.GetPeers().size() == 1; }, 10s));
    EXPECT_EQ(net.at(0).pc->Debug.GetPeers()[0].Key, net.at(1).pub);
  }
}

// Traffic frames longer than the read buffer are decoded from their head while the payload is
// still arriving; the result is the same as for any other frame.
TEST(PeerLinkTest, LargeTrafficFramesArriveWholeAndBadHeadsEndTheLink) {
  testNet net(steadyLinks());
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  const publicKey src = randomKey();
  rawLink raw(&pc, randomKey());
  for (size_t size : {4096, 20000, 200000}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7 + size);
    ASSERT_TRUE(raw.write(trafficFrame(record(src, net.at(0).pub, payload, ~uint64_t(0)))));
    pc.SetReadDeadline(platform::MonoNow() + 10s);
    Bytes buf(size + 1);
    types::Addr from;
    auto r = pc.ReadFrom(buf, &from);
    ASSERT_TRUE(r.ok());
    buf.resize(r.value);
    EXPECT_EQ(buf, payload);
    EXPECT_EQ(from, types::Addr(src));
  }
  ASSERT_TRUE(raw.write(frame(wireTraffic, Bytes(5000, 0x80))));  // a path that never ends
  ASSERT_TRUE(raw.waitEnd(10s));
  EXPECT_EQ(types::CodeOf(raw.err()), types::ErrDecode) << raw.err().text();
}

// Many frames in one write: the read loop takes them in large reads and dispatches runs of traffic
// together. Every datagram arrives, in order, across runs broken by other frames and across read
// and batch boundaries; a bad frame ends the link only after the frames before it were dispatched,
// and nothing after it is.
TEST(PeerLinkTest, BurstsOfFramesArriveInOrderAndABadFrameEndsThemThere) {
  testNet net(steadyLinks());
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  const publicKey src = randomKey();
  rawLink raw(&pc, randomKey());
  auto toNode = [&](uint16_t id, size_t size) {
    Bytes payload(size, 0x33);
    payload[0] = uint8_t(id);
    payload[1] = uint8_t(id >> 8);
    return trafficFrame(record(src, net.at(0).pub, payload, ~uint64_t(0)));
  };
  std::vector<uint16_t> seen;
  std::mutex mu;
  std::thread reader([&] {
    Bytes buf(4096);
    pc.SetReadDeadline(platform::MonoNow() + 20s);
    for (;;) {
      auto got = pc.ReadFrom(buf, nullptr);
      if (!got.ok()) break;
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(uint16_t(buf[0] | buf[1] << 8));
    }
  });
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size();
  };
  // About 90 KiB in one write: more than one read, more than one batch of frames.
  Bytes burst;
  uint16_t next = 0;
  auto add = [&](const Bytes& b) { burst.insert(burst.end(), b.begin(), b.end()); };
  for (int run = 0; run < 3; ++run) {
    for (int i = 0; i < 100; ++i, ++next) add(toNode(next, i % 3 == 0 ? 700 : 40));
    add(run == 0 ? frame(wireDummy, Bytes(3, 0)) : Bytes{0x01, wireKeepAlive});
  }
  ASSERT_TRUE(raw.write(burst));
  ASSERT_TRUE(waitFor([&] { return count() == next; }, 20s)) << count() << " of " << next;
  // Then a few more, a bad frame and one that must never be dispatched.
  burst.clear();
  const uint16_t good = next + 10;
  for (; next < good; ++next) add(toNode(next, 40));
  add(frame(wireTraffic, {0x00, 0x00}));
  add(toNode(next, 40));
  ASSERT_TRUE(raw.write(burst));
  ASSERT_TRUE(raw.waitEnd(10s));
  EXPECT_EQ(types::CodeOf(raw.err()), types::ErrDecode) << raw.err().text();
  ASSERT_TRUE(waitFor([&] { return count() == good; }, 20s)) << count() << " of " << good;
  pc.SetReadDeadline(platform::MonoNow() - 1s);
  reader.join();
  ASSERT_EQ(seen.size(), size_t(good));
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], uint16_t(i)) << "at " << i;
}

// A message the node sends and the neighbour's immediate answer cross while the node's monitor is
// slow (held back): the answer must still be answered in turn, by a keep-alive after the delay, and
// the link must not time out. A large datagram is written straight from its record, the case where
// the bytes could leave before the monitor heard of them.
TEST(PeerLinkTest, AnswerCrossingALargeDatagramIsStillAnswered) {
  testNet net({[](config& c) {
    c.routerTick = 60s;  // no maintenance frames: only what the test sends crosses
    c.peerKeepAliveDelay = 200ms;
    c.peerTimeout = 1s;
  }});
  net.addNodes(1);
  PacketConn& pc = *net.at(0).pc;
  router& r = *pc.TEST_core()->router_;
  rawLink raw(&pc, randomKey());
  raw.drain(300ms);  // request, filter, announcement: the node now waits for an answer
  peer* p = r.TEST_link(raw.key());
  ASSERT_NE(p, nullptr);
  const publicKey src = randomKey();
  // A datagram for the node itself: once the node hands it to its reader, the frame has been
  // dispatched and its notification queued on the monitor.
  auto toNode = [&](uint8_t id) {
    return trafficFrame(record(src, net.at(0).pub, Bytes{id}, ~uint64_t(0)));
  };
  auto delivered = [&](uint8_t id) {
    pc.SetReadDeadline(platform::MonoNow() + 10s);
    Bytes buf(16);
    auto got = pc.ReadFrom(buf, nullptr);
    return got.ok() && got.value == 1 && buf[0] == id;
  };
  // The node hears from the neighbour: its keep-alive timer runs, no deadline is armed.
  ASSERT_TRUE(raw.write(toNode(1)));
  ASSERT_TRUE(delivered(1));
  actor::Block(&p->monitor(), [] {});
  platform::Signal release;
  p->monitor().TEST_hold(release);
  // The node forwards a large datagram to the neighbour, which answers at once.
  sendOnLink(r, p, record(src, raw.key(), Bytes(5000, 0x42), 1));
  std::optional<std::pair<wirePacketType, Bytes>> f;
  do {
    f = raw.readFrame(5s);
  } while (f && f->first != wireTraffic);
  ASSERT_TRUE(f);
  ASSERT_TRUE(raw.write(toNode(2)));
  ASSERT_TRUE(delivered(2));  // the answer was dispatched while the monitor was held
  release.Raise();
  // The answer is answered: a keep-alive after the delay, and the link stays up past the time-out.
  f = raw.readFrame(5s);
  ASSERT_TRUE(f) << "no keep-alive; link ended: " << raw.waitEnd(0ms);
  EXPECT_EQ(raw.lastRaw(), (Bytes{0x01, 0x01}));
  EXPECT_FALSE(raw.waitEnd(0ms)) << raw.err().text();
}

TEST(PeerLinkTest, PortsAreSharedPerKeyAndReused) {
  testNet net(linkOpts(1s, 30s));
  net.addNodes(1);
  PacketConn* pc = net.at(0).pc.get();
  publicKey a = randomKey(), b = randomKey(), c = randomKey();
  auto portOf = [&](const publicKey& k) -> std::set<uint64_t> {
    std::set<uint64_t> s;
    for (auto& p : pc->Debug.GetPeers()) {
      if (p.Key == k) s.insert(p.Port);
    }
    return s;
  };
  auto a1 = std::make_unique<rawLink>(pc, a);
  ASSERT_TRUE(waitFor([&] { return portOf(a).size() == 1; }));
  auto b1 = std::make_unique<rawLink>(pc, b);
  auto a2 = std::make_unique<rawLink>(pc, a);
  ASSERT_TRUE(waitFor([&] { return pc->Debug.GetPeers().size() == 3; }));
  EXPECT_EQ(portOf(a), std::set<uint64_t>{1});
  EXPECT_EQ(portOf(b), std::set<uint64_t>{2});
  // Port 1 stays while one link to a remains.
  a1.reset();
  ASSERT_TRUE(waitFor([&] { return pc->Debug.GetPeers().size() == 2; }));
  EXPECT_EQ(portOf(a), std::set<uint64_t>{1});
  a2.reset();
  ASSERT_TRUE(waitFor([&] { return pc->Debug.GetPeers().size() == 1; }));
  auto c1 = std::make_unique<rawLink>(pc, c);
  ASSERT_TRUE(waitFor([&] { return portOf(c).size() == 1; }));
  EXPECT_EQ(portOf(c), std::set<uint64_t>{1});  // the freed port is given out again
}

TEST(PeerLinkTest, HandleConnRefusesBadKeysAndClosedCore) {
  testNet net(linkOpts(1s, 30s));
  net.addNodes(1);
  PacketConn* pc = net.at(0).pc.get();
  struct Case {
    const char* name;
    Bytes key;
  } cases[] = {
      {"31 bytes", Bytes(31, 7)},
      {"own key", Bytes(net.at(0).pub.begin(), net.at(0).pub.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = platform::SocketPair();
    ASSERT_TRUE(sp.ok()) << sp.err.text();
    auto& [x, y] = sp.value;
    platform::Error err = pc->HandleConn(c.key, std::shared_ptr<platform::Conn>(std::move(y)), 0);
    EXPECT_EQ(types::CodeOf(err), types::ErrBadKey);
    uint8_t b;
    x->SetReadDeadline(platform::MonoNow() + 5s);
    EXPECT_TRUE(x->Read(std::span<uint8_t>(&b, 1)).err.Is(platform::ErrEOF()));  // closed
  }
  auto sp = platform::SocketPair();
  ASSERT_TRUE(sp.ok()) << sp.err.text();
  auto& [x, y] = sp.value;
  platform::Error own =
      pc->HandleConn(net.at(0).pub, std::shared_ptr<platform::Conn>(std::move(y)), 0);
  EXPECT_EQ(own.text(),
            "ErrBadKey: Expected " + keyHex(net.at(0).pub) + ", Found " + keyHex(net.at(0).pub));
  EXPECT_FALSE(pc->IsClosed());
  EXPECT_TRUE(pc->Close().ok());
  EXPECT_TRUE(pc->IsClosed());
  EXPECT_EQ(types::CodeOf(pc->Close()), types::ErrClosed);
  auto sp2 = platform::SocketPair();
  ASSERT_TRUE(sp2.ok()) << sp2.err.text();
  auto& [x2, y2] = sp2.value;
  platform::Error err =
      pc->HandleConn(randomKey(), std::shared_ptr<platform::Conn>(std::move(y2)), 0);
  EXPECT_EQ(types::CodeOf(err), types::ErrClosed);
}

TEST(PeerLinkTest, CloseEndsEveryLink) {
  testNet net(linkOpts(1s, 30s));
  net.addNodes(3);
  auto& l1 = net.connect(0, 1);
  auto& l2 = net.connect(0, 2);
  ASSERT_TRUE(waitFor([&] { return net.at(0).pc->Debug.GetPeers().size() == 2; }));
  net.at(0).pc->Close();
  l1.ta.join();
  l2.ta.join();
  EXPECT_TRUE(l1.ea);
  EXPECT_TRUE(net.at(0).pc->Debug.GetPeers().empty());
  ASSERT_TRUE(waitFor([&] { return net.at(1).pc->Debug.GetPeers().empty(); }));
}

TEST(PeerLinkTest, OversizedOutgoingMessagesAreDroppedAndTheLinkStays) {
  // Announcements (196 bytes and more) do not fit; requests, responses and filters do.
  testNet net({[](config& c) {
    c.routerTick = 50ms;
    c.peerKeepAliveDelay = 100ms;
    c.peerTimeout = 2s;
    c.peerMaxMessageSize = 150;
  }});
  net.addNodes(2);
  auto& l = net.connect(0, 1);
  std::this_thread::sleep_for(3s);  // past the time-out: the links carry frames both ways
  EXPECT_EQ(net.at(0).pc->Debug.GetPeers().size(), 1u);
  EXPECT_EQ(net.at(1).pc->Debug.GetPeers().size(), 1u);
  EXPECT_FALSE(l.ea);
  // No announcement crossed, so each node is still alone in its tree.
  EXPECT_FALSE(net.at(0).pc->TEST_core()->router_->TEST_info(net.at(1).pub));
  EXPECT_FALSE(net.at(1).pc->TEST_core()->router_->TEST_info(net.at(0).pub));
}

TEST(PeerQueueTest, SlowLinkQueuesAndDropsFromTheBusiestFlow) {
  idleLink l(steadyLinks());
  ASSERT_NE(l.p, nullptr);
  router& r = *l.r;
  rawLink& raw = *l.raw;
  peer* p = l.p;
  publicKey src = randomKey(), heavy = randomKey(), light = randomKey();
  auto send = [&](const publicKey& dest, uint8_t id, size_t size) {
    sendOnLink(r, p, record(src, dest, Bytes(size, id), 1));
  };
  // The neighbour does not read: large frames fill the socket and the writer blocks.
  for (uint8_t i = 0; i < 8; ++i) send(heavy, 100 + i, 200000);
  for (uint8_t i = 1; i <= 10; ++i) send(heavy, i, 100);
  send(light, 50, 100);
  std::this_thread::sleep_for(100ms);  // the queue's head is now older than 25 ms
  send(heavy, 11, 100);                // drops one packet of the heavy flow, then queues
  std::map<uint8_t, int> got;
  while (auto f = raw.readFrame(2s)) {
    if (f->first != wireTraffic) continue;
    trafficPtr t = allocTraffic();
    ASSERT_TRUE(t->decode(f->second));
    got[t->payloadBytes()[0]]++;
  }
  EXPECT_EQ(got[50], 1);  // the light flow is untouched
  EXPECT_EQ(got[11], 1);  // the newest arrival was queued
  size_t total = 0;
  for (auto& [id, n] : got) total += n;
  EXPECT_LT(total, 8u + 10u + 2u);  // something was dropped
}

// A writer that waits for the neighbour to read must not stop this end from reading: were the
// peer held up behind its writer, two nodes whose links both fill would each wait for the other
// to read, and the link would carry nothing again.
TEST(PeerQueueTest, AWriterWaitingOnAFullLinkDoesNotStopTheReading) {
  auto opts = steadyLinks();
  opts.push_back([](config& c) { c.peerKeepAliveDelay = 100ms; });
  idleLink l(opts);
  ASSERT_NE(l.p, nullptr);
  router& r = *l.r;
  rawLink& raw = *l.raw;
  peer* p = l.p;
  // The neighbour does not read: large frames fill the socket and the writer blocks in a write.
  for (uint8_t i = 0; i < 8; ++i) {
    sendOnLink(r, p, record(randomKey(), raw.key(), Bytes(200000, i), 1));
  }
  ASSERT_TRUE(waitFor([&] { return !p->writer().idle(); }, 5s));
  // Messages for the waiting writer: a filter from the router, and a keep-alive, which the
  // monitor sends after a received frame that is not one.
  actor::Block(&r, [&] { p->sendBloom(&r, std::make_shared<bloom>()); });
  raw.write(frame(wireProtoBloomFilter, emptyBloomBody()));
  // The neighbour goes on writing; the node goes on reading what it writes.
  const uint64_t before = p->TEST_framesHandled();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(raw.write(Bytes{0x01, 0x01}));
  EXPECT_TRUE(waitFor([&] { return p->TEST_framesHandled() >= before + 100; }, 10s))
      << p->TEST_framesHandled() - before << " of 100 frames handled";
  EXPECT_FALSE(p->writer().idle());  // still waiting on the neighbour
  // The link's end removes the peer on the router before freeing it: a closure there orders the
  // reads of the peer above before that.
  actor::Block(&r, [] {});
  // Once the neighbour reads again, all that was queued goes out.
  size_t traffic = 0, filters = 0;
  while (auto f = raw.readFrame(2s)) {
    traffic += f->first == wireTraffic;
    filters += f->first == wireProtoBloomFilter;
  }
  EXPECT_GT(traffic, 0u);  // (the queue may have dropped some on a slow machine)
  EXPECT_GE(filters, 1u);
}

// Small messages go to an idle link's writer on the sender's thread, written without waiting.
// While the neighbour does not read, the socket fills: a write that it takes only in part leaves
// the rest to a worker, and the sender is never held up. When the neighbour reads, every frame is
// whole and they come in the order sent (the queue may have dropped some meanwhile).
TEST(PeerQueueTest, SmallMessagesToAFullLinkNeverHoldUpTheSenderAndStayInOrder) {
  idleLink l(steadyLinks());
  ASSERT_NE(l.p, nullptr);
  router& r = *l.r;
  rawLink& raw = *l.raw;
  peer* p = l.p;
  constexpr size_t kPayload = 1000;
  constexpr uint32_t kCount = 1000;  // about 1 MB: far more than the socket holds
  const publicKey src = randomKey(), dst = randomKey();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    bool stuck = false;  // the writer waits on the full socket: the rest queue behind it
    for (uint32_t i = 1; i <= kCount; ++i) {
      // Each goes to an idle writer (one that has asked for more) while the socket takes them.
      if (!stuck) stuck = !waitFor([&] { return p->idle() && p->writer().idle(); }, 200ms);
      Bytes payload(kPayload, uint8_t(i));
      std::memcpy(payload.data(), &i, sizeof i);
      sendOnLink(r, p, record(src, dst, payload, 1));
    }
    sent = true;
  });
  EXPECT_TRUE(waitFor([&] { return sent.load(); }, 30s)) << "the sender was held up";
  uint32_t last = 0;
  size_t got = 0;
  while (auto f = raw.readFrame(2s)) {
    if (f->first != wireTraffic) continue;
    const Bytes& body = f->second;
    ASSERT_GE(body.size(), kPayload);
    uint32_t id;
    std::memcpy(&id, body.data() + body.size() - kPayload, sizeof id);
    ASSERT_GT(id, last) << "frame " << got;
    ASSERT_LE(id, kCount);
    ASSERT_EQ(body.back(), uint8_t(id)) << "frame " << got;
    last = id;
    ++got;
  }
  sender.join();
  EXPECT_GT(got, 100u);
  EXPECT_EQ(last, kCount);  // the last one waits in the queue behind no one
}

TEST(PeerQueueTest, AMessageDroppedAsTooLargeDoesNotHoldUpTheQueue) {
  // No maintenance during the test: only the packets sent here reach the writer.
  idleLink l({[](config& c) {
    c.routerTick = 60s;
    c.peerTimeout = 60s;
    c.peerKeepAliveDelay = 60s;
    c.peerMaxMessageSize = 2000;
  }});
  ASSERT_NE(l.p, nullptr);
  router& r = *l.r;
  rawLink& raw = *l.raw;
  peer* p = l.p;
  const publicKey src = randomKey(), dst = randomKey();
  // Each traffic record is handed over on the router's inbox, as the forwarding step does.
  auto send = [&](uint8_t id, size_t size) {
    sendOnLink(r, p, record(src, dst, Bytes(size, id), 1));
  };
  // The first goes straight to the idle writer and is dropped there; the two behind it were
  // queued meanwhile or come later, and must still be written.
  send(1, 5000);
  send(2, 100);
  send(3, 100);
  std::vector<uint8_t> got;
  while (auto f = raw.readFrame(1s)) {
    if (f->first != wireTraffic) continue;
    trafficPtr t = allocTraffic();
    ASSERT_TRUE(t->decode(f->second));
    ASSERT_FALSE(t->payloadBytes().empty());
    got.push_back(t->payloadBytes()[0]);
    if (got.size() == 2) break;
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{2, 3}));
}

}  // namespace
}  // namespace wayfold::overlay::network
