// Two whole nodes (routing core + encryption layer) in one process, joined by a socket pair.
#include "overlay/encrypted/packetconn.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>

#include "platform/conn.h"
#include "platform/wait_testing.h"

namespace wayfold::overlay::encrypted {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

using platform::testing::eventually;

// Polls `cond` for at most a second.
template <class F>
bool eventually1s(F cond) {
  auto until = platform::MonoNow() + 1s;
  while (platform::MonoNow() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

struct testNode {
  edPub pub;
  edPriv priv;
  std::unique_ptr<PacketConn> pc;
  explicit testNode(sessionConfig cfg = {}) {
    crypto_sign_keypair(pub.data(), priv.data());
    // The node's frame limit, and a fast router tick so the tree forms quickly.
    std::vector<network::Option> opts = {network::WithPeerMaxMessageSize(131070),
                                         [](network::config& c) { c.routerTick = 50ms; }};
    auto r = NewPacketConn(priv, std::move(opts), cfg);
    EXPECT_FALSE(r.err);
    pc = std::move(r.value);
  }
  types::Addr addr() const { return types::Addr(std::span<const uint8_t>(pub)); }
};

// Every byte the routing layers of two nodes write to each other, as seen on their link.
struct wireLog {
  std::mutex mu;
  bytes seen;
  bool contains(const bytes& needle) {
    std::lock_guard lk(mu);
    return std::search(seen.begin(), seen.end(), needle.begin(), needle.end()) != seen.end();
  }
  size_t size() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

// A link end that copies what is written through it into a wireLog.
class tappedConn : public platform::Conn {
 public:
  tappedConn(std::shared_ptr<platform::Conn> c, std::shared_ptr<wireLog> log)
      : c_(std::move(c)), log_(std::move(log)) {}
  platform::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  // Logged before they are written, so that bytes the other side has read are in the log.
  platform::Result<size_t> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(log_->mu);
      log_->seen.insert(log_->seen.end(), b.begin(), b.end());
    }
    return c_->Write(b);
  }
  platform::Error Close() override { return c_->Close(); }
  void SetReadDeadline(platform::MonoTime t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(platform::MonoTime t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddress() const override { return c_->LocalAddress(); }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }

 private:
  std::shared_ptr<platform::Conn> c_;
  std::shared_ptr<wireLog> log_;
};

// Runs one link between two nodes until either side closes; with a log, records what crosses.
struct testLink {
  std::thread ta, tb;
  testLink(testNode& a, testNode& b, std::shared_ptr<wireLog> log = nullptr) {
    auto sp = platform::SocketPair();
    if (!sp.ok()) {
      ADD_FAILURE() << sp.err.text();
      return;
    }
    std::shared_ptr<platform::Conn> sa(std::move(sp.value.first)), sb(std::move(sp.value.second));
    if (log) {
      sa = std::make_shared<tappedConn>(sa, log);
      sb = std::make_shared<tappedConn>(sb, log);
    }
    PacketConn* pa = a.pc.get();
    PacketConn* pb = b.pc.get();
    edPub ka = a.pub, kb = b.pub;
    ta = std::thread([pa, kb, sa] { pa->HandleConn(kb, sa, 0); });
    tb = std::thread([pb, ka, sb] { pb->HandleConn(ka, sb, 0); });
  }
  ~testLink() {
    if (ta.joinable()) ta.join();
    if (tb.joinable()) tb.join();
  }
};

// Reads one payload with a deadline.
std::pair<bytes, types::Addr> readOne(PacketConn& pc, size_t bufSize = 200000,
                                      platform::Duration d = 20s) {
  pc.SetReadDeadline(platform::MonoNow() + d);
  bytes buf(bufSize);
  types::Addr from;
  auto r = pc.ReadFrom(buf, &from);
  if (d >= 20s) {
    EXPECT_FALSE(r.err) << r.err.text();
  }
  buf.resize(r.value);
  return {buf, from};
}

// Reads every payload of a connection on its own thread until the connection closes. The
// session set-up needs both sides reading: acknowledgements reach a node only through its reading
// loop, which runs while someone reads.
struct collector {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bytes> got;
  std::thread t;
  explicit collector(PacketConn& pc) {
    t = std::thread([this, &pc] {
      bytes buf(200000);
      for (;;) {
        auto r = pc.ReadFrom(buf, nullptr);
        if (r.err) return;
        std::lock_guard lk(mu);
        got.emplace_back(buf.begin(), buf.begin() + r.value);
        cv.notify_all();
      }
    });
  }
  ~collector() { t.join(); }
  std::optional<bytes> next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 20s, [&] { return !got.empty(); })) return std::nullopt;
    bytes b = std::move(got.front());
    got.pop_front();
    return b;
  }
};

struct pair2 {
  testNode a, b;
  std::shared_ptr<wireLog> wire = std::make_shared<wireLog>();
  std::unique_ptr<testLink> link;
  std::unique_ptr<collector> aReads;
  explicit pair2(bool collectA = true) {
    link = std::make_unique<testLink>(a, b, wire);
    if (collectA) aReads = std::make_unique<collector>(*a.pc);
  }
  // Writes probes from A until one reaches B (read directly): the first datagrams wait for the
  // tree and the Bloom filters to reach the other side.
  void establish() {
    auto until = platform::MonoNow() + 20s;
    while (platform::MonoNow() < until) {
      a.pc->WriteTo(bytes{'p'}, b.addr());
      auto [got, from] = readOne(*b.pc, 10, 100ms);
      if (got == bytes{'p'}) {
        // Probes written before this one may still arrive on a loaded machine: take them now,
        // so that the test's own reads see only its own datagrams.
        while (readOne(*b.pc, 10, 150ms).first == bytes{'p'}) {
        }
        return;
      }
    }
    ADD_FAILURE() << "no session within 20 s";
  }
  ~pair2() {
    if (a.pc) a.pc->Close();
    if (b.pc) b.pc->Close();
    aReads.reset();
    link.reset();
  }
};

TEST(EncryptedPacketConnTest, DatagramsBothWaysAndSessions) {
  pair2 p;
  p.establish();
  const bytes hello = {'h', 'i'};
  ASSERT_EQ(p.a.pc->WriteTo(hello, p.b.addr()).value, 2u);
  auto [got, from] = readOne(*p.b.pc);
  EXPECT_EQ(got, hello);
  EXPECT_EQ(from, p.a.addr());
  for (int i = 0; i < 20; i++) {
    bytes m(1000, static_cast<uint8_t>(i));
    ASSERT_FALSE(p.b.pc->WriteTo(m, p.a.addr()).err);
    EXPECT_EQ(p.aReads->next(), m);
  }
  auto sa = p.a.pc->Debug.GetSessions(), sb = p.b.pc->Debug.GetSessions();
  ASSERT_EQ(sa.size(), 1u);
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_EQ(sa[0].Key, p.b.pub);
  EXPECT_EQ(sa[0].TX, 2u + 1);  // with the probe
  EXPECT_EQ(sa[0].RX, 20000u);
  EXPECT_EQ(sb[0].TX, 20000u);
}

// What the routing layer carries between the nodes is sealed: a distinctive message sent both
// ways arrives whole, and no piece of it (16 bytes from anywhere in it) crosses the link in the
// clear, though at least its length in bytes did cross.
TEST(EncryptedPacketConnTest, PlaintextNeverCrossesTheLink) {
  pair2 p;
  p.establish();
  bytes secret(600);
  for (size_t i = 0; i < secret.size(); i++) {
    secret[i] = static_cast<uint8_t>("plaintext!"[i % 10] + i / 10);
  }
  const size_t before = p.wire->size();
  ASSERT_FALSE(p.a.pc->WriteTo(secret, p.b.addr()).err);
  EXPECT_EQ(readOne(*p.b.pc).first, secret);
  ASSERT_FALSE(p.b.pc->WriteTo(secret, p.a.addr()).err);
  EXPECT_EQ(p.aReads->next(), secret);
  EXPECT_GE(p.wire->size() - before, 2 * secret.size());
  // The log does hold what crosses in the clear: the routing layer's keys in each frame's head.
  EXPECT_TRUE(p.wire->contains(bytes(p.b.pub.begin(), p.b.pub.end())));
  for (size_t at = 0; at + 16 <= secret.size(); at += 8) {
    EXPECT_FALSE(p.wire->contains(bytes(secret.begin() + at, secret.begin() + at + 16)))
        << "plaintext at offset " << at << " seen on the link";
  }
}

TEST(EncryptedPacketConnTest, MtuAndWriteErrors) {
  pair2 p;
  ASSERT_EQ(p.a.pc->MTU(), p.a.pc->routing().MTU() - 79);
  EXPECT_EQ(p.a.pc->MTU(), 130914u);
  p.establish();
  bytes big(p.a.pc->MTU());
  randombytes_buf(big.data(), big.size());
  EXPECT_EQ(p.a.pc->WriteTo(big, p.b.addr()).value, big.size());
  EXPECT_EQ(readOne(*p.b.pc).first, big);
  bytes tooBig(p.a.pc->MTU() + 1);
  auto r = p.a.pc->WriteTo(tooBig, p.b.addr());
  EXPECT_TRUE(r.err.Is(types::AsError(types::ErrOversizedMessage))) << r.err.text();
  for (size_t len : {31, 33}) {
    bytes key(len, 1);
    auto w = p.a.pc->WriteTo(bytes{1}, types::Addr(key));
    EXPECT_TRUE(w.err.Is(types::AsError(types::ErrBadAddress))) << len;
  }
  // A short reader buffer truncates.
  ASSERT_FALSE(p.a.pc->WriteTo(bytes(100, 7), p.b.addr()).err);
  auto [got, from] = readOne(*p.b.pc, 10);
  EXPECT_EQ(got, bytes(10, 7));
}

TEST(EncryptedPacketConnTest, ReadDeadlines) {
  pair2 p;
  p.b.pc->SetReadDeadline(platform::MonoNow() - 1s);
  bytes buf(100);
  for (int i = 0; i < 2; i++) {
    auto r = p.b.pc->ReadFrom(buf, nullptr);
    EXPECT_TRUE(r.err.Is(types::AsError(types::ErrTimeout))) << r.err.text();
  }
  // Cleared again, a read waits for the next datagram.
  p.establish();
  p.b.pc->SetReadDeadline(platform::kNoDeadline);
  std::thread w([&] {
    std::this_thread::sleep_for(20ms);
    p.a.pc->WriteTo(bytes{9}, p.b.addr());
  });
  auto r = p.b.pc->ReadFrom(buf, nullptr);
  w.join();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, 1u);
  // A deadline that passed while nobody read, then moved away, leaves no stale timeout for the
  // next reader.
  p.b.pc->SetReadDeadline(platform::MonoNow() + 10ms);
  std::this_thread::sleep_for(100ms);
  p.b.pc->SetReadDeadline(platform::kNoDeadline);
  ASSERT_FALSE(p.a.pc->WriteTo(bytes{8}, p.b.addr()).err);
  r = p.b.pc->ReadFrom(buf, nullptr);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, 1u);
}

TEST(EncryptedPacketConnTest, CloseWakesReaderAndRefusesWrites) {
  pair2 p(false);
  platform::Result<size_t> r;
  std::thread reader([&] {
    bytes buf(10);
    r = p.b.pc->ReadFrom(buf, nullptr);
  });
  std::this_thread::sleep_for(20ms);  // let the reader start waiting (the test holds either way)
  EXPECT_FALSE(p.b.pc->Close());
  reader.join();
  EXPECT_TRUE(r.err.Is(types::AsError(types::ErrClosed))) << r.err.text();
  auto w = p.b.pc->WriteTo(bytes{1}, p.a.addr());
  EXPECT_TRUE(w.err.Is(types::AsError(types::ErrClosed))) << w.err.text();
  EXPECT_TRUE(p.b.pc->IsClosed());
}

// A reader already waiting in ReadFrom with nothing to read is woken by a deadline that passes
// and by Close, every time, whatever the moment the wake-up comes at. Each wait is bounded, so a
// reader that is never woken fails the test instead of hanging it.
TEST(EncryptedPacketConnTest, WaitingReaderIsWokenByDeadlineAndClose) {
  // Runs ReadFrom on a thread of its own; true when it returned within `limit` with `want`.
  auto readEnds = [](PacketConn& pc, auto wake, types::Error want) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto err = std::make_shared<platform::Error>();
    std::thread reader([&pc, done, err] {
      bytes buf(100);
      *err = pc.ReadFrom(buf, nullptr).err;
      done->store(true);
    });
    wake();
    const bool woke = eventually1s([&] { return done->load(); });
    if (!woke) {
      // Frees the reader so the thread can be joined: the test has failed already.
      pc.Close();
      reader.join();
      return false;
    }
    reader.join();
    EXPECT_TRUE(err->Is(types::AsError(want))) << err->text();
    return true;
  };
  testNode n;
  for (int i = 0; i < 200; i++) {
    const auto pause = std::chrono::microseconds(i % 10 * 200);
    ASSERT_TRUE(readEnds(
        *n.pc,
        [&] {
          std::this_thread::sleep_for(pause);
          // A deadline already past, or one that passes while the reader waits.
          n.pc->SetReadDeadline(platform::MonoNow() + (i % 2 == 0 ? -1s : 20ms));
        },
        types::ErrTimeout))
        << "deadline, round " << i;
    n.pc->SetReadDeadline(platform::kNoDeadline);
  }
  for (int i = 0; i < 40; i++) {
    testNode c;
    const auto pause = std::chrono::microseconds(i % 10 * 200);
    ASSERT_TRUE(readEnds(
        *c.pc,
        [&] {
          std::this_thread::sleep_for(pause);
          c.pc->Close();
        },
        types::ErrClosed))
        << "close, round " << i;
    // A later read fails at once too.
    bytes buf(10);
    EXPECT_TRUE(c.pc->ReadFrom(buf, nullptr).err.Is(types::AsError(types::ErrClosed)));
  }
}


// Close reaches a reader that is busy with a stream of datagrams, whatever the reading loop and
// the sessions are doing at that moment (reading, delivering, waiting for room).
TEST(EncryptedPacketConnTest, CloseEndsAReaderUnderTraffic) {
  for (int i = 0; i < 5; i++) {
    pair2 p;
    p.establish();
    p.b.pc->SetReadDeadline(platform::kNoDeadline);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop.load()) p.a.pc->WriteTo(bytes(1200, 3), p.b.addr());
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto err = std::make_shared<platform::Error>();
    std::thread reader([pc = p.b.pc.get(), done, err, slow = i % 2 == 1] {
      bytes buf(2000);
      for (int n = 0;; n++) {
        auto r = pc->ReadFrom(buf, nullptr);
        if (r.err) {
          *err = r.err;
          break;
        }
        // Every other round reads slowly, so that deliveries wait for room when Close comes.
        if (slow && n % 16 == 0) std::this_thread::sleep_for(1ms);
      }
      done->store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + i * 7));
    p.b.pc->Close();
    const bool woke = eventually1s([&] { return done->load(); });
    stop.store(true);
    writer.join();
    if (!woke) {
      ADD_FAILURE() << "reader not woken by Close, round " << i;
      reader.detach();  // still blocked: the test has failed
      return;
    }
    reader.join();
    EXPECT_TRUE(err->Is(types::AsError(types::ErrClosed))) << err->text();
  }
}


TEST(EncryptedPacketConnTest, SessionAcrossTwoHops) {
  testNode a, b, c;
  auto ab = std::make_unique<testLink>(a, b);
  auto bc = std::make_unique<testLink>(b, c);
  auto aReads = std::make_unique<collector>(*a.pc);
  auto cReads = std::make_unique<collector>(*c.pc);
  // The first datagrams wait for the tree and the filters to reach the far end.
  bool arrived = false;
  auto until = platform::MonoNow() + 20s;
  while (!arrived && platform::MonoNow() < until) {
    a.pc->WriteTo(bytes{'p'}, c.addr());
    std::unique_lock lk(cReads->mu);
    arrived = cReads->cv.wait_for(lk, 100ms, [&] { return !cReads->got.empty(); });
  }
  ASSERT_TRUE(arrived);
  for (int i = 0; i < 10; i++) {
    bytes m(500, static_cast<uint8_t>(i));
    c.pc->WriteTo(m, a.addr());
    EXPECT_EQ(aReads->next(), m);
  }
  // B carried the traffic but holds no session of its own.
  EXPECT_TRUE(b.pc->Debug.GetSessions().empty());
  ASSERT_EQ(a.pc->Debug.GetSessions().size(), 1u);
  EXPECT_EQ(a.pc->Debug.GetSessions()[0].Key, c.pub);
  for (testNode* n : {&a, &b, &c}) n->pc->Close();
  aReads.reset();
  cReads.reset();
  ab.reset();
  bc.reset();
}

TEST(EncryptedPacketConnTest, DestroyWithDeliveriesWaitingForAReader) {
  pair2 p;
  p.establish();
  // One read with no deadline keeps B's reading loop running; then nobody reads, so deliveries
  // back up behind the hand-off slot and stall the session, the manager and the loop.
  p.b.pc->SetReadDeadline(platform::kNoDeadline);
  std::thread reader([&] {
    bytes buf(10);
    (void)p.b.pc->ReadFrom(buf, nullptr);
  });
  for (int i = 0; i < 50; i++) p.a.pc->WriteTo(bytes(100, 1), p.b.addr());
  reader.join();
  auto until = platform::MonoNow() + 20s;
  while (p.b.pc->counters().trafficDelivered < 3 && platform::MonoNow() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(p.b.pc->counters().trafficDelivered, 3u);
  p.b.pc.reset();  // must not hang
  SUCCEED();
}

// Many writer threads to one peer share one session: each flow's datagrams arrive in the order
// written, through the send queue, the in-place drains, the routing layer's ready queue, the
// reading loop's batches and the reader queue, in both directions at once.
TEST(EncryptedPacketConnTest, ManyFlowsKeepTheirOrderWithinTheSession) {
  pair2 p(/*collectA=*/false);
  constexpr int kFlows = 8, kPerFlow = 400;
  struct seen {
    std::vector<uint32_t> last = std::vector<uint32_t>(kFlows, 0);
    std::atomic<uint32_t> read[kFlows] = {};  // per flow, for the writers' windows
    int got = 0, outOfOrder = 0, wrong = 0;
  };
  // One reading thread per node, as the node core has.
  auto reader = [](PacketConn& pc, seen& s, const types::Addr& want) {
    bytes buf(2000);
    types::Addr from;
    pc.SetReadDeadline(platform::MonoNow() + 3s);
    for (;;) {
      auto r = pc.ReadFrom(buf, &from);
      if (r.err) return;
      pc.SetReadDeadline(platform::MonoNow() + 3s);
      if (r.value == 1) continue;  // a late probe
      if (r.value != 300 || from != want || buf[0] >= kFlows) {
        s.wrong++;
        continue;
      }
      uint32_t seq;
      std::memcpy(&seq, buf.data() + 1, sizeof seq);
      if (seq <= s.last[buf[0]]) {
        if (s.outOfOrder++ < 5) {
          ADD_FAILURE() << "flow " << int(buf[0]) << ": " << seq << " after " << s.last[buf[0]];
        }
      }
      s.last[buf[0]] = std::max(s.last[buf[0]], seq);
      s.read[buf[0]]++;
      if (++s.got == kFlows * kPerFlow) return;
    }
  };
  seen atB, atA;
  // A reads from the start: the session's acknowledgement reaches A through its reading loop.
  std::thread ra([&] { reader(*p.a.pc, atA, p.b.addr()); });
  p.establish();
  std::thread rb([&] { reader(*p.b.pc, atB, p.a.addr()); });
  std::vector<std::thread> writers;
  for (int f = 0; f < kFlows; f++) {
    for (int dir = 0; dir < 2; dir++) {
      writers.emplace_back([&, f, dir] {
        PacketConn& from = dir == 0 ? *p.a.pc : *p.b.pc;
        const types::Addr to = dir == 0 ? p.b.addr() : p.a.addr();
        seen& at = dir == 0 ? atB : atA;
        bytes m(300, 0x77);
        m[0] = uint8_t(f);
        uint32_t writtenOff = 0;  // given up on as lost
        for (uint32_t seq = 1; seq <= kPerFlow; seq++) {
          // At most 24 of a flow in flight, so that a loaded machine does not make the routing
          // layer drop most of them. What is still in flight after a while is written off as
          // lost, so one loss does not slow the rest of the flow.
          auto inFlight = [&] { return seq - 1 - at.read[f].load() - writtenOff; };
          auto until = platform::MonoNow() + 200ms;
          while (inFlight() >= 24 && platform::MonoNow() < until) {
            std::this_thread::sleep_for(100us);
          }
          if (inFlight() >= 24) writtenOff += inFlight();
          std::memcpy(m.data() + 1, &seq, sizeof seq);
          ASSERT_FALSE(from.WriteTo(m, to).err);
        }
      });
    }
  }
  for (auto& w : writers) w.join();
  rb.join();
  ra.join();
  for (seen* s : {&atB, &atA}) {
    EXPECT_EQ(s->outOfOrder, 0);
    EXPECT_EQ(s->wrong, 0);
    // The routing layer may drop under its 25 ms rule on a loaded machine, but most arrive.
    EXPECT_GT(s->got, kFlows * kPerFlow / 2);
  }
  for (PacketConn* pc : {p.a.pc.get(), p.b.pc.get()}) {
    EXPECT_EQ(pc->counters().trafficReplayed, 0u);
    EXPECT_EQ(pc->counters().trafficOutOfStep, 0u);
    EXPECT_EQ(pc->counters().trafficUnopened, 0u);
    // Both ways in: straight from the delivering thread while readers keep up, through the
    // reading loop while they fall behind; the order above held across both.
    EXPECT_GT(pc->counters().trafficDirect, 0u);
  }
}

// A reader that stops reading stalls its node's deliveries once the reader queue is full: the
// session, and behind it the reading loop, stop taking datagrams, and buffers in use stay bounded
// while the writer keeps writing (the routing layer drops what waits too long). Once the reader
// reads again, deliveries resume.
TEST(EncryptedPacketConnTest, SlowReaderStallsDeliveryAndMemoryStaysBounded) {
  pair2 p;
  p.establish();
  // One read with no deadline keeps B's reading loop running; then nobody reads.
  p.b.pc->SetReadDeadline(platform::kNoDeadline);
  {
    std::thread first([&] {
      bytes buf(10);
      (void)p.b.pc->ReadFrom(buf, nullptr);
    });
    p.a.pc->WriteTo(bytes{'x'}, p.b.addr());
    first.join();
  }
  TEST_resetBytesPeak();
  network::TEST_resetBytesPeak();
  const int64_t encBefore = TEST_bytesOutstanding();
  const int64_t netBefore = network::TEST_bytesOutstanding();
  constexpr int kWrites = 60000;
  const uint64_t deliveredBefore = p.b.pc->counters().trafficDelivered;
  for (int i = 0; i < kWrites; i++) {
    ASSERT_FALSE(p.a.pc->WriteTo(bytes(1280, uint8_t(i)), p.b.addr()).err);
  }
  // Give what is in flight time to arrive and be refused by the stalled node.
  std::this_thread::sleep_for(300ms);
  const uint64_t delivered = p.b.pc->counters().trafficDelivered - deliveredBefore;
  const int64_t encPeak = TEST_bytesPeak() - encBefore;
  const int64_t netPeak = network::TEST_bytesPeak() - netBefore;
  std::printf("slow reader: %d written, %llu delivered to the stalled reader; peak buffers in use: "
              "%lld encryption layer, %lld routing layer\n",
              kWrites, static_cast<unsigned long long>(delivered), static_cast<long long>(encPeak),
              static_cast<long long>(netPeak));
  // The reader queue, and at most one more once the first read made room.
  EXPECT_LE(delivered, kReadQueue + 1);
  EXPECT_GE(delivered, kReadQueue);
  // Bounded by the queues, not by the number written (60,000 datagrams would be 60,000 buffers):
  // the routing layer's queues hold at most about 25 ms of arrivals each.
  EXPECT_LT(encPeak, 1000);
  EXPECT_LT(netPeak, kWrites / 2);
  // Reading again lets deliveries through.
  for (int i = 0; i < int(kReadQueue) + 10; i++) {
    auto [got, from] = readOne(*p.b.pc, 2000, 5s);
    if (got.empty()) break;
  }
  p.a.pc->WriteTo(bytes(1280, 9), p.b.addr());
  EXPECT_TRUE(eventually([&] {
    return p.b.pc->counters().trafficDelivered - deliveredBefore > delivered;
  }));
}

}  // namespace
}  // namespace wayfold::overlay::encrypted
