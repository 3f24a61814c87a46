// One stack in this process, on a fake node core: local delivery, dialling edge cases and
// errors, deadlines and closes from other threads, UDP, ICMPv6 echo through the bridge, lwIP's
// buffers returning to where they were. (Two nodes, each with its own stack, are tested across two
// processes in tests/netstack_e2e_test.cpp.)
#include "src/netstack/netstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/timer.h"
#include "src/netstack/core_node.h"
#include "src/ipv6rwc/testnode.h"

namespace wayfold::netstack {
namespace {

using namespace std::chrono_literals;
using ipv6rwc::testing::fakeNode;
using ipv6rwc::testing::randomKey;
using ipv6rwc::testing::waitFor;
using platform::Conn;

struct world {
  fakeNode* node;
  Netstack* ns;
  std::string own;  // the node's address, in brackets
};

// The process's one stack (never destroyed).
world& stack() {
  static world w = [] {
    auto* node = new fakeNode(randomKey());
    auto r = New(*node);
    if (!r.ok()) {
      std::fprintf(stderr, "netstack: %s\n", r.err.text().c_str());
      std::abort();
    }
    return world{node, r.value, "[" + r.value->bridge().Address().String() + "]"};
  }();
  return w;
}

std::string ownPort(int port) { return stack().own + ":" + std::to_string(port); }

void writeAll(Conn& c, const std::string& s) {
  auto r = c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_TRUE(r.ok()) << r.err.text();
}

std::string readN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto e = platform::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(e) << e.text();
  return out;
}

// A stand-in with the node core's traffic operations, to check that coreNode forwards each.
struct coreLike {
  ipv6rwc::Key pub = randomKey();
  std::function<void(const ipv6rwc::Key&)> notify;
  int reads = 0, writes = 0, lookups = 0, closes = 0, stops = 0;
  platform::Result<size_t> ReadFrom(std::span<uint8_t>, overlay::types::Addr*) {
    ++reads;
    return {0, {}};
  }
  platform::Result<size_t> WriteTo(std::span<const uint8_t> p, const overlay::types::Addr&) {
    ++writes;
    return {p.size(), {}};
  }
  void SendLookup(std::span<const uint8_t>) { ++lookups; }
  void SetPathNotify(std::function<void(const ipv6rwc::Key&)> f) { notify = std::move(f); }
  std::function<bool(const ipv6rwc::Key&, std::span<const uint8_t>)> receiver;
  void SetTrafficReceiver(std::function<bool(const ipv6rwc::Key&, std::span<const uint8_t>)> f) {
    receiver = std::move(f);
  }
  uint64_t MTU() const { return 65535; }
  const ipv6rwc::Key& PublicKey() const { return pub; }
  platform::Error Close() {
    ++closes;
    return {};
  }
  void Stop() { ++stops; }
};

TEST(netstack, CoreNodeForwardsToTheCore) {
  coreLike c;
  coreNode<coreLike> n(c);
  std::array<uint8_t, 4> b{};
  overlay::types::Addr a;
  (void)n.ReadFrom(b, &a);
  (void)n.WriteTo(b, a);
  n.SendLookup(b);
  bool called = false;
  n.SetPathNotify([&](const ipv6rwc::Key&) { called = true; });
  c.notify(c.pub);
  EXPECT_FALSE(n.Close());
  n.Stop();
  EXPECT_TRUE(called);
  EXPECT_EQ(n.PublicKey(), c.pub);
  EXPECT_EQ(n.MTU(), 65535u);
  EXPECT_EQ(c.reads + c.writes + c.lookups + c.closes + c.stops, 5);
  // A receiver gets the core's traffic payloads with their sender's key.
  bool got = false;
  EXPECT_TRUE(n.SetReceiver([&](std::span<const uint8_t> p, const ipv6rwc::Key& k) {
    got = p.size() == b.size() && k == c.pub;
    return true;
  }));
  ASSERT_TRUE(c.receiver);
  EXPECT_TRUE(c.receiver(c.pub, b));
  EXPECT_TRUE(got);
  n.SetReceiver(nullptr);
  EXPECT_FALSE(c.receiver);
}

TEST(netstack, SecondStackIsRefused) {
  stack();
  fakeNode other(randomKey());
  auto r = New(other);
  EXPECT_TRUE(r.err.Is(ErrStackExists()));
}

TEST(netstack, InterfaceMTU) { EXPECT_EQ(stack().ns->MTU(), 1280u); }

TEST(netstack, ConnectionToOwnAddressStaysInside) {
  world& w = stack();
  auto l = w.ns->ListenTCP(":80");
  ASSERT_TRUE(l.ok()) << l.err.text();
  const uint64_t outBefore = w.ns->counters().packetsOut.load();
  std::thread server([&] {
    auto c = l.value->Accept();
    ASSERT_TRUE(c.ok());
    std::string got = readN(*c.value, 5);
    writeAll(*c.value, "pong:" + got);
    c.value->CloseWrite();
    std::array<uint8_t, 8> b;
    EXPECT_TRUE(c.value->Read(b).err.Is(platform::ErrEOF()));
  });
  // No port after the colon: port 80.
  auto c = w.ns->DialContext(nullptr, "tcp", w.own + ":");
  ASSERT_TRUE(c.ok()) << c.err.text();
  EXPECT_EQ(c.value->RemoteAddress(), ownPort(80));
  writeAll(*c.value, "hello");
  EXPECT_EQ(readN(*c.value, 10), "pong:hello");
  std::array<uint8_t, 8> b;
  EXPECT_TRUE(c.value->Read(b).err.Is(platform::ErrEOF()));  // the server's half-close
  ASSERT_FALSE(c.value->CloseWrite());
  server.join();
  EXPECT_FALSE(c.value->Close());
  EXPECT_TRUE(c.value->Close().Is(platform::ErrClosed()));
  l.value->Close();
  EXPECT_EQ(w.ns->counters().packetsOut.load(), outBefore);
}

TEST(netstack, DialAddressConversion) {
  world& w = stack();
  struct tc {
    const char* network;
    std::string address;
    const char* wantText;  // a part of the error text
  };
  const tc cases[] = {
      {"tcp", "[200:1234::1]", "split host and port: address [200:1234::1]: missing port"},
      {"tcp", w.own + ":http", "convert address: convert port: parse port \"http\": invalid syntax"},
      {"tcp", w.own + ":65536", "value out of range"},
      {"tcp", "192.0.2.1:80", "no route to host"},
      {"tcp6", "example.com:80", "no route to host"},
      {"udp", "[fd00::1]:53", "dial udp: no route to host"},
      {"ip6", w.own + ":80", "not supported"},
  };
  for (const auto& c : cases) {
    auto r = w.ns->DialContext(nullptr, c.network, c.address);
    ASSERT_FALSE(r.ok()) << c.network << " " << c.address;
    EXPECT_NE(r.err.text().find(c.wantText), std::string::npos)
        << c.address << ": " << r.err.text();
  }
  EXPECT_TRUE(w.ns->DialContext(nullptr, "ip6", "x").err.Is(ErrNotSupported()));
}

TEST(netstack, RefusedAndCancelledDials) {
  world& w = stack();
  // Nobody listens on this port of our own address: a reset.
  auto r = w.ns->DialContext(nullptr, "tcp", ownPort(1));
  EXPECT_TRUE(r.err.Is(ErrConnRefused())) << r.err.text();

  // A key nobody has: the SYN is held for the lookup, which never succeeds; the context ends it.
  const ipv6rwc::Key ghost = randomKey();
  const address::Address ga = *address::AddrForKey(ghost);
  auto ctx = platform::Context::Background()->WithCancel();
  auto timer = platform::AfterFunc(300ms, [ctx] { ctx->Cancel(); });
  const auto start = platform::MonoNow();
  r = w.ns->DialContext(ctx, "tcp", "[" + ga.String() + "]:80");
  EXPECT_TRUE(r.err.Is(platform::ErrCanceled())) << r.err.text();
  EXPECT_LT(platform::MonoNow() - start, 5s);
  bool looked = false;
  for (const auto& k : w.node->lookups()) looked |= k == ga.GetKey();
  EXPECT_TRUE(looked);
  // An already cancelled context fails at once.
  EXPECT_TRUE(w.ns->DialContext(ctx, "tcp", "[" + ga.String() + "]:80").err.Is(platform::ErrCanceled()));
}

TEST(netstack, CleanCloseAndReset) {
  world& w = stack();
  auto l = w.ns->ListenTCP(w.own + ":7001");
  ASSERT_TRUE(l.ok()) << l.err.text();
  std::thread server([&] {
    // First connection: a few bytes and a clean close.
    auto a = l.value->Accept();
    ASSERT_TRUE(a.ok());
    writeAll(*a.value, "bye");
    a.value->Close();
    // Second: close with unread data, which resets the connection.
    auto b = l.value->Accept();
    ASSERT_TRUE(b.ok());
    readN(*b.value, 1);
    b.value->Close();
  });
  auto c1 = w.ns->DialContext(nullptr, "tcp", ownPort(7001));
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ(readN(*c1.value, 3), "bye");
  std::array<uint8_t, 8> b;
  EXPECT_TRUE(c1.value->Read(b).err.Is(platform::ErrEOF()));

  auto c2 = w.ns->DialContext(nullptr, "tcp", ownPort(7001));
  ASSERT_TRUE(c2.ok());
  std::string lots(200000, 'x');
  (void)c2.value->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(lots.data()),
                                                 lots.size()));
  server.join();
  c2.value->SetReadDeadline(platform::MonoNow() + 10s);
  auto r = c2.value->Read(b);
  EXPECT_TRUE(r.err.Is(ErrConnReset())) << r.err.text();
  // Writes fail too once reset.
  EXPECT_FALSE(c2.value->Write(std::span<const uint8_t>(b)).ok());
  l.value->Close();
}

TEST(netstack, DeadlinesAndClosesFromOtherThreads) {
  world& w = stack();
  auto l = w.ns->ListenTCP(":7002");
  ASSERT_TRUE(l.ok());
  auto c = w.ns->DialContext(nullptr, "tcp6", ownPort(7002));
  ASSERT_TRUE(c.ok());
  auto a = l.value->Accept();
  ASSERT_TRUE(a.ok());
  std::array<uint8_t, 16> b;
  // A deadline in the past fails at once.
  c.value->SetReadDeadline(platform::MonoNow() - 1s);
  EXPECT_TRUE(c.value->Read(b).err.Is(platform::ErrTimeout()));
  // A blocked read is woken by a deadline set from another thread, then by a close.
  c.value->SetReadDeadline(platform::kNoDeadline);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    c.value->SetReadDeadline(platform::MonoNow());
  });
  EXPECT_TRUE(c.value->Read(b).err.Is(platform::ErrTimeout()));
  t.join();
  c.value->SetReadDeadline(platform::kNoDeadline);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c.value->Close();
  });
  EXPECT_TRUE(c.value->Read(b).err.Is(platform::ErrClosed()));
  closer.join();
  // The peer sees the close as end of stream.
  a.value->SetReadDeadline(platform::MonoNow() + 10s);
  EXPECT_TRUE(a.value->Read(b).err.Is(platform::ErrEOF()));
  // A blocked Accept is woken by Close.
  std::thread lcloser([&] {
    std::this_thread::sleep_for(50ms);
    l.value->Close();
  });
  EXPECT_TRUE(l.value->Accept().err.Is(platform::ErrClosed()));
  lcloser.join();
  // Write deadline: fill the window of a reader that never reads.
  auto l2 = w.ns->ListenTCP(":7003");
  ASSERT_TRUE(l2.ok());
  auto c2 = w.ns->DialContext(nullptr, "tcp", ownPort(7003));
  ASSERT_TRUE(c2.ok());
  auto a2 = l2.value->Accept();
  ASSERT_TRUE(a2.ok());
  c2.value->SetWriteDeadline(platform::MonoNow() + 300ms);
  std::vector<uint8_t> big(16 << 20, 1);
  auto wr = c2.value->Write(big);
  EXPECT_TRUE(wr.err.Is(platform::ErrTimeout())) << wr.err.text();
  EXPECT_GT(wr.value, 0u);
  EXPECT_LT(wr.value, big.size());
}

TEST(netstack, UDPBothWaysInside) {
  world& w = stack();
  auto s = w.ns->ListenUDP(":5300");
  ASSERT_TRUE(s.ok()) << s.err.text();
  auto c = w.ns->DialContext(nullptr, "udp", ownPort(5300));
  ASSERT_TRUE(c.ok()) << c.err.text();
  const std::string msg = "datagram one";
  writeAll(*c.value, msg);
  std::array<uint8_t, 64> b;
  std::string from;
  s.value->SetReadDeadline(platform::MonoNow() + 10s);
  auto r = s.value->ReadFrom(b, &from);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r.value), msg);
  ASSERT_TRUE(s.value->WriteTo(std::span<const uint8_t>(b.data(), r.value), from).ok());
  c.value->SetReadDeadline(platform::MonoNow() + 10s);
  auto back = c.value->Read(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value, msg.size());
  // A datagram larger than one packet carries is refused (the stack makes no fragments).
  std::vector<uint8_t> huge(1233);
  EXPECT_TRUE(c.value->Write(huge).err.Is(ErrMessageTooLong()));
  c.value->SetReadDeadline(platform::MonoNow());
  EXPECT_TRUE(c.value->Read(b).err.Is(platform::ErrTimeout()));
}

TEST(netstack, EchoRequestFromAnotherNodeIsAnswered) {
  world& w = stack();
  const ipv6rwc::Key peer = randomKey();
  ipv6rwc::IPv6Address src, dst;
  std::memcpy(src.data(), address::AddrForKey(peer)->bytes.data(), 16);
  std::memcpy(dst.data(), w.ns->bridge().Address().bytes.data(), 16);
  const uint8_t body[] = {0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  auto req = ipv6rwc::CreateICMPv6(dst, src, ipv6rwc::kICMPv6TypeEchoRequest, 0, body);
  ASSERT_TRUE(req.ok());
  const size_t before = w.node->sent().size();
  w.node->push(req.value, peer);
  ASSERT_TRUE(waitFor([&] { return w.node->sent().size() > before; }, 10000ms));
  const auto sent = w.node->sent();
  const auto& [reply, to] = sent.back();
  EXPECT_EQ(to, peer);
  ASSERT_EQ(reply.size(), 40u + 4 + sizeof body);
  EXPECT_EQ(reply[6], ipv6rwc::kIPv6NextHeaderICMPv6);
  EXPECT_EQ(reply[40], ipv6rwc::kICMPv6TypeEchoReply);
  EXPECT_TRUE(std::equal(body, body + sizeof body, reply.begin() + 44));
  EXPECT_EQ(ipv6rwc::PseudoHeaderChecksum(dst, src, 58, std::span<const uint8_t>(reply).subspan(40)),
            0);
}

TEST(netstack, AnswersOutsideTheOverlayRouteAreDropped) {
  world& w = stack();
  // A SYN from outside 0200::/7, put straight into the stack: its reset has no route.
  ipv6rwc::IPv6Address src{}, dst;
  src[0] = 0xfd;
  src[15] = 1;
  std::memcpy(dst.data(), w.ns->bridge().Address().bytes.data(), 16);
  auto syn = ipv6rwc::testing::packet(src, dst, 60, 0);
  syn[6] = 6;  // TCP
  uint8_t* t = syn.data() + 40;
  t[0] = 0x30;  // source port 12345
  t[1] = 0x39;
  t[3] = 9;        // destination port 9 (closed)
  t[12] = 5 << 4;  // header length
  t[13] = 0x02;    // SYN
  const uint16_t ck = ipv6rwc::PseudoHeaderChecksum(src, dst, 6, std::span<const uint8_t>(t, 20));
  t[16] = uint8_t(ck >> 8);
  t[17] = uint8_t(ck);
  const uint64_t before = w.ns->counters().noRoute.load();
  w.ns->Inject(syn);
  EXPECT_EQ(w.ns->counters().noRoute.load(), before + 1);
}

TEST(netstack, ExtensionHeadersPastTheEndAreDropped) {
  world& w = stack();
  ipv6rwc::IPv6Address src{}, dst;
  src[0] = 0x02;
  std::memcpy(dst.data(), w.ns->bridge().Address().bytes.data(), 16);
  struct tc {
    const char* name;
    uint8_t next;
    std::vector<uint8_t> payload;
    bool dropped;
  };
  const tc cases[] = {
      {"hop-by-hop, no bytes", 0, {}, true},
      {"destination options, 4 of 8 bytes", 60, {59, 0, 1, 2}, true},
      {"hop-by-hop, length past the end", 0, {59, 1, 0, 0, 0, 0, 0, 0}, true},
      {"option past the header", 0, {59, 0, 5, 10, 0, 0, 0, 0}, true},
      {"routing, 2 bytes", 43, {59, 0}, true},
      {"fragment, 7 bytes", 44, {59, 0, 0, 0, 0, 0, 0}, true},
      {"atomic fragment, then routing past the end", 44, {43, 0, 0, 0, 0, 0, 0, 0}, true},
      {"first of several fragments", 44, {43, 0, 0, 1, 0, 0, 0, 0}, false},
      {"hop-by-hop with padding, then none", 0, {59, 0, 1, 4, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    auto p = ipv6rwc::testing::packet(src, dst, 40 + c.payload.size());
    p[6] = c.next;
    std::copy(c.payload.begin(), c.payload.end(), p.begin() + 40);
    const uint64_t before = w.ns->counters().malformed.load();
    w.ns->Inject(p);
    EXPECT_EQ(w.ns->counters().malformed.load() - before, c.dropped ? 1u : 0u) << c.name;
  }
}

// A server that closes first keeps each connection in TIME-WAIT for a while, and answers a new
// SYN on the same pair of ports with the old connection's ACK, which fails the dial. Connections
// one after the other to one service must not come back to a port still in TIME-WAIT there.
TEST(netstack, ManyShortConnectionsToOneServiceAllConnect) {
  world& w = stack();
  auto l = w.ns->ListenTCP(":7005");
  ASSERT_TRUE(l.ok()) << l.err.text();
  constexpr int kConns = 400;
  std::thread server([&] {
    for (int i = 0; i < kConns; i++) {
      auto a = l.value->Accept();
      if (!a.ok()) return;
      writeAll(*a.value, "x");
      a.value->Close();  // the server's side goes to TIME-WAIT
    }
  });
  int failed = 0;
  std::string firstErr;
  for (int i = 0; i < kConns && failed == 0; i++) {
    auto c = w.ns->DialContext(nullptr, "tcp", ownPort(7005));
    if (!c.ok()) {
      failed++;
      firstErr = "connection " + std::to_string(i) + ": " + c.err.text();
      break;
    }
    EXPECT_EQ(readN(*c.value, 1), "x");
    std::array<uint8_t, 1> b;
    EXPECT_TRUE(c.value->Read(b).err.Is(platform::ErrEOF()));
    c.value->Close();
  }
  EXPECT_EQ(failed, 0) << firstErr;
  l.value->Close();
  server.join();
}

TEST(netstack, BuffersReturnAfterTraffic) {
  world& w = stack();
  const PoolUse before = w.ns->Pools();
  {
    auto l = w.ns->ListenTCP(":7004");
    ASSERT_TRUE(l.ok());
    std::thread server([&] {
      auto a = l.value->Accept();
      ASSERT_TRUE(a.ok());
      std::vector<uint8_t> buf(65536);
      while (a.value->Read(buf).ok()) {
      }
    });
    auto c = w.ns->DialContext(nullptr, "tcp", ownPort(7004));
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> data(4 << 20, 7);
    ASSERT_TRUE(c.value->Write(data).ok());
    c.value->Close();
    server.join();
    l.value->Close();
  }
  // Closed connections linger in TIME-WAIT for a while; their buffers are freed at once.
  EXPECT_TRUE(waitFor([&] {
    PoolUse now = w.ns->Pools();
    return now.tcpSegs == before.tcpSegs && now.heapUsed <= before.heapUsed + 4096;
  }, 20000ms)) << "segments " << w.ns->Pools().tcpSegs << " heap " << w.ns->Pools().heapUsed
               << " (before " << before.tcpSegs << ", " << before.heapUsed << ")";
}

}  // namespace
}  // namespace wayfold::netstack
