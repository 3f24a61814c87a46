// Two and three overlay nodes, each with its own stack in its own process (lwIP allows one stack
// per process): this process is node A; netstack_peer runs B (linked to A) and C (linked to B
// only). Links are socket pairs; each node has its own routing layer, sessions, bridge and stack.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn_testing.h"
#include "overlay/network/crypto.h"
#include "platform/hex.h"
#include "platform/timer.h"
#include "src/ipv6rwc/testnode.h"
#include "src/netstack/netstack.h"
#include "src/netstack/testing/pcnode.h"
#include "tests/netstack_e2e.h"

namespace wayfold::tests {
namespace {

using namespace std::chrono_literals;
using ipv6rwc::Key;
// Polls `cond` every 50 ms (each poll may send something again) until it holds or `limit`.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit) {
  const auto until = platform::MonoNow() + limit;
  while (!cond()) {
    if (platform::MonoNow() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

#ifdef WAYFOLD_SANITIZED
constexpr uint64_t kBulkBytes = 16 << 20;
#else
constexpr uint64_t kBulkBytes = 100 << 20;
#endif
uint64_t bulkBytes() {
  const char* e = std::getenv("WAYFOLD_E2E_BULK_MB");
  return e ? std::strtoull(e, nullptr, 10) << 20 : kBulkBytes;
}

struct world {
  netstack::testing::pcNode* a = nullptr;
  netstack::Netstack* ns = nullptr;
  Key aPub{};
  peerProc b, c;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> icmp;  // ICMPv6 packets that reached A

  std::vector<std::vector<uint8_t>> icmpSeen() {
    std::lock_guard<std::mutex> l(mu);
    return icmp;
  }
};

world& net() {
  static world* w = [] {
    auto* w = new world;  // lives until the process ends, with the peers
    const auto ka = overlay::network::newPrivateKey();
    const auto kb = overlay::network::newPrivateKey();
    const auto kc = overlay::network::newPrivateKey();
    w->aPub = overlay::network::publicOf(ka);
    int ab[2], bc[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ab) != 0) std::abort();
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bc) != 0) std::abort();
    for (int* fd : {&ab[0], &ab[1], &bc[0], &bc[1]}) *fd = high(*fd);
    const Key pb = overlay::network::publicOf(kb), pc = overlay::network::publicOf(kc);
    w->b = spawnPeer(WAYFOLD_NETSTACK_PEER, kb, {{ab[1], w->aPub}, {bc[0], pc}});
    w->c = spawnPeer(WAYFOLD_NETSTACK_PEER, kc, {{bc[1], pb}});
    close(ab[1]);
    close(bc[0]);
    close(bc[1]);
    w->a = new netstack::testing::pcNode(ka);
    w->a->Link(pb, platform::testing::MustConnFromFd(ab[0]));
    auto r = netstack::New(*w->a);
    if (!r.ok()) std::abort();
    w->ns = r.value;
    w->ns->TEST_setInboundTap([w](std::span<const uint8_t> p) {
      if (p.size() >= 41 && p[6] == ipv6rwc::kIPv6NextHeaderICMPv6) {
        std::lock_guard<std::mutex> l(w->mu);
        w->icmp.emplace_back(p.begin(), p.end());
      }
    });
    char line[64];
    for (peerProc* p : {&w->b, &w->c}) {
      if (std::fgets(line, sizeof line, p->in) == nullptr || std::strncmp(line, "ready", 5) != 0) {
        std::fprintf(stderr, "a peer did not start\n");
        std::abort();
      }
    }
    return w;
  }();
  return *w;
}

std::string port(const peerProc& p, uint16_t n) { return p.addr + ":" + std::to_string(n); }

std::unique_ptr<platform::Conn> dial(const std::string& network, const std::string& to) {
  auto ctx = platform::Context::Background()->WithCancel();
  auto t = platform::AfterFunc(20s, [ctx] { ctx->Cancel(); });
  auto r = net().ns->DialContext(ctx, network, to);
  t->Stop();
  EXPECT_TRUE(r.ok()) << network << " " << to << ": " << r.err.text();
  if (r.ok()) r.value->SetDeadline(platform::MonoNow() + 60s);
  return std::move(r.value);
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

ipv6rwc::IPv6Address ipOf(const Key& k) {
  ipv6rwc::IPv6Address ip;
  std::memcpy(ip.data(), address::AddrForKey(k)->bytes.data(), 16);
  return ip;
}

// ---- Tests, in an order that also works in one process ----

TEST(netstackE2E, BadSourceIsDroppedButTheSenderIsLearned) {
  world& w = net();
  // B is A's neighbour, so no lookup stands between them; B has heard nothing from A yet.
  ASSERT_EQ(w.b.ask("knows " + hexOf(w.aPub)), "no");
  // Straight through A's node (its bridge would refuse it): from an address that is not A's.
  auto pkt = ipv6rwc::testing::packet(ipOf(ipv6rwc::testing::randomKey()), ipOf(w.b.pub), 80);
  ASSERT_TRUE(waitFor(
      [&] {
        (void)w.a->WriteTo(pkt, overlay::types::Addr(std::span<const uint8_t>(w.b.pub)));
        return w.b.ask("knows " + hexOf(w.aPub)) == "yes";
      },
      60000ms));
  // The bridge learns the key before it counts the drop: the count may trail by a moment.
  std::string stats;
  EXPECT_TRUE(waitFor(
      [&] {
        stats = w.b.ask("stats");
        return stats.rfind("badSource ", 0) == 0 && stats.rfind("badSource 0 ", 0) != 0;
      },
      10000ms))
      << stats;
}

TEST(netstackE2E, UnknownKeyIsFoundByLookup) {
  world& w = net();
  // A has never sent to B: the SYN waits in the bridge for the lookup of B's partial key.
  auto c = dial("tcp", port(w.b, kEchoPort));
  ASSERT_TRUE(c);
  EXPECT_TRUE(w.ns->bridge().TEST_knows(w.b.pub));
  ASSERT_TRUE(c->Write(bytes("hello")).ok());
  std::string got(5, '\0');
  ASSERT_FALSE(platform::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 5)));
  EXPECT_EQ(got, "hello");
  // Half-close: the echo sees end of stream and half-closes too.
  ASSERT_FALSE(c->CloseWrite());
  std::array<uint8_t, 4> b;
  EXPECT_TRUE(c->Read(b).err.Is(platform::ErrEOF()));
  EXPECT_FALSE(c->Close());
}

TEST(netstackE2E, BulkEachWayAtOnceWithChecksums) {
  world& w = net();
  auto c = dial("tcp", port(w.b, kBulkPort));
  ASSERT_TRUE(c);
  c->SetDeadline(platform::MonoNow() + 240s);  // the whole transfer, on a loaded machine
  std::array<uint8_t, 8> head;
  for (int i = 0; i < 8; ++i) head[i] = uint8_t(bulkBytes() >> (56 - 8 * i));
  ASSERT_TRUE(c->Write(head).ok());
  const auto start = platform::MonoNow();
  platform::Error sendErr;
  std::thread sender([&] { sendErr = sendStream(*c, kClientSeed, bulkBytes()); });
  bool match = false;
  platform::Error recvErr = receiveStream(*c, bulkBytes(), &match);
  sender.join();
  const double secs = std::chrono::duration<double>(platform::MonoNow() - start).count();
  if (sendErr || recvErr) {
    std::printf("after %.1f s, A: %s %s\nB: %s\n", secs, w.ns->DebugStats().c_str(),
                w.ns->DebugConnections().c_str(), w.b.ask("tcpstats").c_str());
  }
  ASSERT_FALSE(sendErr) << sendErr.text();
  ASSERT_FALSE(recvErr) << recvErr.text();
  EXPECT_TRUE(match) << "the stream from B does not match its checksum";
  std::array<uint8_t, 1> verdict;
  ASSERT_FALSE(platform::ReadFull(*c, verdict));
  EXPECT_EQ(verdict[0], 1) << "B found that the stream from A does not match its checksum";
  std::array<uint8_t, 1> rest;
  EXPECT_TRUE(c->Read(rest).err.Is(platform::ErrEOF()));
  // Packets reach each stack straight from the thread that opened them, not only through the
  // stack's reader thread.
  EXPECT_GT(w.ns->bridge().counters().straight, 0u);
  const std::string stats = w.b.ask("stats");
  EXPECT_EQ(stats.find(" straight 0"), std::string::npos) << stats;
  std::printf("A: %s\n", w.ns->DebugStats().c_str());
  std::printf("bulk: %llu MiB each way in %.2f s (%.1f MiB/s per direction)\n",
              (unsigned long long)(bulkBytes() >> 20), secs, double(bulkBytes() >> 20) / secs);
}

TEST(netstackE2E, CleanCloseAndReset) {
  world& w = net();
  auto c = dial("tcp", port(w.b, kByePort));
  ASSERT_TRUE(c);
  std::string got(3, '\0');
  ASSERT_FALSE(platform::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 3)));
  EXPECT_EQ(got, "bye");
  std::array<uint8_t, 4> b;
  EXPECT_TRUE(c->Read(b).err.Is(platform::ErrEOF()));

  auto r = dial("tcp", port(w.b, kResetPort));
  ASSERT_TRUE(r);
  std::vector<uint8_t> data(100000, 1);
  (void)r->Write(data);
  auto e = r->Read(b);
  EXPECT_TRUE(e.err.Is(netstack::ErrConnReset())) << e.err.text();

  // Nobody listens on port 1 of B: refused.
  auto refused = net().ns->DialContext(nullptr, "tcp", port(w.b, 1));
  EXPECT_TRUE(refused.err.Is(netstack::ErrConnRefused())) << refused.err.text();
}

TEST(netstackE2E, UDPBothWays) {
  world& w = net();
  auto c = dial("udp", port(w.b, kUDPEchoPort));
  ASSERT_TRUE(c);
  std::vector<uint8_t> buf(8192);
  // Sizes up to what one packet carries.
  for (size_t size : {1, 100, 1000, 1232}) {
    std::vector<uint8_t> msg(size);
    for (size_t i = 0; i < size; ++i) msg[i] = uint8_t(i * 7 + size);
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      ASSERT_TRUE(c->Write(msg).ok());
      c->SetReadDeadline(platform::MonoNow() + 3s);
      auto r = c->Read(buf);
      echoed = r.ok() && r.value == size && std::equal(msg.begin(), msg.end(), buf.begin());
    }
    EXPECT_TRUE(echoed) << size;
  }
  // A datagram that would need fragments is refused.
  std::vector<uint8_t> big(1233);
  EXPECT_TRUE(c->Write(big).err.Is(netstack::ErrMessageTooLong()));
}

TEST(netstackE2E, NonExistentKeyFailsByItsDeadline) {
  const Key ghost = ipv6rwc::testing::randomKey();
  auto ctx = platform::Context::Background()->WithCancel();
  auto t = platform::AfterFunc(1s, [ctx] { ctx->Cancel(); });
  const auto start = platform::MonoNow();
  auto r = net().ns->DialContext(ctx, "tcp", "[" + address::AddrForKey(ghost)->String() + "]:80");
  const auto took = platform::MonoNow() - start;
  EXPECT_TRUE(r.err.Is(platform::ErrCanceled())) << r.err.text();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST(netstackE2E, EchoRequestIsAnswered) {
  world& w = net();
  const uint8_t body[] = {0xbe, 0xef, 0, 7, 'w', 'a', 'y'};
  auto req = ipv6rwc::CreateICMPv6(ipOf(w.b.pub), ipOf(w.aPub), ipv6rwc::kICMPv6TypeEchoRequest, 0,
                                   body);
  ASSERT_TRUE(req.ok());
  auto answered = [&] {
    for (const auto& p : w.icmpSeen()) {
      if (p.size() == 40 + 4 + sizeof body && p[40] == ipv6rwc::kICMPv6TypeEchoReply &&
          std::equal(body, body + sizeof body, p.begin() + 44) &&
          std::equal(p.begin() + 8, p.begin() + 24, ipOf(w.b.pub).begin())) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(waitFor(
      [&] {
        (void)w.ns->bridge().Write(req.value);
        return answered();
      },
      30000ms));
}

TEST(netstackE2E, OversizedPacketGetsPacketTooBig) {
  world& w = net();
  auto big = ipv6rwc::testing::packet(ipOf(w.aPub), ipOf(w.b.pub), 1500, 0x5a);
  auto seen = [&] {
    for (const auto& p : w.icmpSeen()) {
      if (p.size() == 560 && p[40] == ipv6rwc::kICMPv6TypePacketTooBig &&
          (uint32_t(p[44]) << 24 | p[45] << 16 | p[46] << 8 | p[47]) == 1280 &&
          std::equal(big.begin(), big.begin() + 512, p.begin() + 48)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(waitFor(
      [&] {
        (void)w.ns->bridge().Write(big);
        return seen();
      },
      30000ms));
  const std::string stats = w.b.ask("stats");
  EXPECT_NE(stats.find("tooBig "), std::string::npos);
  EXPECT_EQ(stats.find("tooBig 0 "), std::string::npos) << stats;
}

TEST(netstackE2E, ThroughAThirdNode) {
  world& w = net();
  // A links only to B; C is one hop further. C answers A's first session message only once, and
  // only once it has found a path to A: a lookup lost while the three nodes' filters are still
  // settling would leave the session waiting for its buffer to expire, so C finds A first.
  ASSERT_TRUE(waitFor([&] { return w.c.ask("path " + hexOf(w.aPub)) == "yes"; }, 30000ms));
  auto c = dial("tcp", port(w.c, kEchoPort));
  ASSERT_TRUE(c);
  std::vector<uint8_t> msg(200000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i % 251);
  std::thread writer([&] {
    ASSERT_TRUE(c->Write(msg).ok());
    c->CloseWrite();
  });
  std::vector<uint8_t> got(msg.size());
  ASSERT_FALSE(platform::ReadFull(*c, got));
  writer.join();
  EXPECT_EQ(got, msg);
}

}  // namespace
}  // namespace wayfold::tests
