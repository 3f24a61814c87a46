#include "src/core/quic.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>
#include <tuple>

#include "platform/hostport.h"
#include "src/config/config.h"

namespace wayfold::core {
namespace {

using platform::Conn;
using platform::Error;
using namespace std::chrono_literals;

const std::shared_ptr<const tlsConfig>& SharedTLS() {
  static const auto cfg = [] {
    auto gen = config::GenerateConfig();
    EXPECT_TRUE(gen.ok()) << gen.err.text();
    auto c = NewTLSConfig(*gen.value.Certificate);
    EXPECT_TRUE(c.ok()) << c.err.text();
    return c.value;
  }();
  return cfg;
}

size_t CountDir(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
size_t Threads() { return CountDir("/proc/self/task"); }
size_t Fds() { return CountDir("/proc/self/fd"); }

// Waits (up to `limit`) until `f` holds.
template <class F>
bool Eventually(F f, platform::Duration limit = 15s) {
  auto end = platform::MonoNow() + limit;
  while (!f()) {
    if (platform::MonoNow() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
constexpr uint64_t kFnv0 = 1469598103934665603ull;

platform::Result<uint64_t> ReadHash(Conn& c, size_t n) {
  uint64_t h = kFnv0;
  std::vector<uint8_t> buf(70000);
  while (n > 0) {
    auto r = c.Read({buf.data(), std::min(n, buf.size())});
    if (!r.ok()) return {0, r.err};
    h = Fnv(h, buf.data(), r.value);
    n -= r.value;
  }
  return {h, {}};
}

platform::Result<uint64_t> WriteHash(Conn& c, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  uint64_t h = kFnv0;
  std::vector<uint8_t> buf(100000);
  while (n > 0) {
    size_t k = std::min(n, size_t(1 + rng() % buf.size()));
    for (size_t i = 0; i < k; i++) buf[i] = uint8_t(rng());
    h = Fnv(h, buf.data(), k);
    // Every other chunk goes as three buffers written together (the cuts may make empty ones).
    const size_t cut1 = rng() % (k + 1), cut2 = cut1 + rng() % (k - cut1 + 1);
    const std::span<const uint8_t> parts[] = {
        {buf.data(), cut1}, {buf.data() + cut1, cut2 - cut1}, {buf.data() + cut2, k - cut2}};
    auto w = rng() % 2 ? c.WriteBuffers(parts) : c.Write({buf.data(), k});
    if (!w.ok()) return {0, w.err};
    if (w.value != k) return {0, platform::Error::New("short write")};
    n -= k;
  }
  return {h, {}};
}

std::span<const uint8_t> Bytes(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), strlen(s)};
}

struct quicFixture : ::testing::Test {
  std::shared_ptr<platform::Context> ctx = platform::Context::Background();
  std::unique_ptr<platform::Listener> ln;
  quicTokenStore tokens;

  void Listen(quicOptions opts = {}) {
    auto l = QUICListen(ctx, "127.0.0.1:0", SharedTLS(), opts);
    ASSERT_TRUE(l.ok()) << l.err.text();
    ln = std::move(l.value);
  }
  platform::Result<std::unique_ptr<Conn>> Dial(std::shared_ptr<platform::Context> c = nullptr) {
    return QUICDial(c ? c : ctx, ln->Addr(), SharedTLS(), tokens);
  }
  // A dialled stream and the accepted one; the client writes first so the server sees the stream.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair() {
    auto acc = std::async(std::launch::async, [&] { return ln->Accept(); });
    auto d = Dial();
    EXPECT_TRUE(d.ok()) << d.err.text();
    if (!d.ok()) return {};
    EXPECT_TRUE(d.value->Write(Bytes("!")).ok());
    auto a = acc.get();
    EXPECT_TRUE(a.ok()) << a.err.text();
    if (!a.ok()) return {};
    uint8_t b;
    EXPECT_FALSE(platform::ReadFull(*a.value, {&b, 1}));
    return {std::move(d.value), std::move(a.value)};
  }
};

TEST(QUICTokenStore, LeastRecentlyUsedServerAndOldestTokenGoFirst) {
  quicTokenStore s;
  EXPECT_FALSE(s.Pop("a"));
  for (int i = 0; i < 300; i++) s.Put("a", {uint8_t(i)});
  EXPECT_EQ(s.TokenCount("a"), quicTokenStore::kTokensPerServer);
  // Newest first; the oldest 45 were dropped.
  EXPECT_EQ(s.Pop("a").value(), std::vector<uint8_t>{uint8_t(299)});
  EXPECT_EQ(s.Pop("a").value(), std::vector<uint8_t>{uint8_t(298)});

  quicTokenStore t;
  for (size_t i = 0; i < quicTokenStore::kServers; i++) t.Put("s" + std::to_string(i), {1});
  t.Put("s0", {2});  // s0 is now the most recently used; s1 the least
  t.Put("new", {3});
  EXPECT_EQ(t.ServerCount(), quicTokenStore::kServers);
  EXPECT_FALSE(t.Pop("s1"));
  EXPECT_EQ(t.Pop("s0").value(), std::vector<uint8_t>{2});
  EXPECT_EQ(t.Pop("new").value(), std::vector<uint8_t>{3});
  EXPECT_EQ(t.Pop("s0").value(), std::vector<uint8_t>{1});
  EXPECT_FALSE(t.Pop("s0"));  // its last token taken: the server is gone
  EXPECT_EQ(t.ServerCount(), quicTokenStore::kServers - 2);
}

TEST_F(quicFixture, DialListenAndDataBothWays) {
  Listen();
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->RemoteAddress(), ln->Addr());
  EXPECT_EQ(s->RemoteAddress(), c->LocalAddress());
  ASSERT_TRUE(s->Write(Bytes("pong")).ok());
  uint8_t b[4];
  ASSERT_FALSE(platform::ReadFull(*c, b));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "pong");
  // Closing one side ends the stream for the other, after every byte written before.
  ASSERT_TRUE(c->Write(Bytes("bye")).ok());
  EXPECT_FALSE(c->Close());
  ASSERT_FALSE(platform::ReadFull(*s, {b, 3}));
  EXPECT_TRUE(s->Read({b, 1}).err.Is(platform::ErrEOF()));
  EXPECT_TRUE(c->Read({b, 1}).err.Is(platform::ErrClosed()));
  // The closed side reads no more: the other side's writes soon fail.
  EXPECT_TRUE(Eventually([&] { return !s->Write(Bytes("late")).ok(); }));
}

// Both with and without segmented sends and coalesced receives, and both with the large packets
// of a path inside the host and with the small ones of a network path (where runs of packets
// leave as segmented sends).
class quicBulk : public quicFixture,
                 public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(quicBulk, BothWaysAtOnce) {
  constexpr size_t kBytes = 12 << 20;
  TEST_QUICSegmentation(std::get<0>(GetParam()));
  TEST_QUICHostPackets(std::get<1>(GetParam()));
  Listen();
  auto [c, s] = Pair();
  TEST_QUICSegmentation(true);
  TEST_QUICHostPackets(true);
  ASSERT_TRUE(c && s);
  auto cw = std::async(std::launch::async, [&] { return WriteHash(*c, kBytes, 1); });
  auto sw = std::async(std::launch::async, [&] { return WriteHash(*s, kBytes, 2); });
  auto cr = std::async(std::launch::async, [&] { return ReadHash(*c, kBytes); });
  auto sr = ReadHash(*s, kBytes);
  auto cwr = cw.get(), swr = sw.get(), crr = cr.get();
  ASSERT_TRUE(sr.ok()) << sr.err.text();
  ASSERT_TRUE(crr.ok()) << crr.err.text();
  ASSERT_TRUE(cwr.ok() && swr.ok());
  EXPECT_EQ(sr.value, cwr.value);
  EXPECT_EQ(crr.value, swr.value);
}
INSTANTIATE_TEST_SUITE_P(SegmentationAndPacketSize, quicBulk,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Large packets only where the kernel keeps the path inside the host.
TEST(QUIC, LargePacketsOnlyOnPathsInsideTheHost) {
  struct row {
    const char* peer;
    bool local;
  };
  const row rows[] = {
      {"127.0.0.1:9", true},
      {"127.0.0.2:9", true},
      {"192.0.2.1:9", false},  // documentation prefix: any route to it leaves the host
      {"198.51.100.7:443", false},
  };
  for (const row& r : rows) {
    const size_t p = TEST_QUICPathPayload(r.peer);
    if (r.local) {
      EXPECT_GT(p, 1500u) << r.peer;
      EXPECT_LE(p, 65000u) << r.peer;
    } else {
      EXPECT_EQ(p, 0u) << r.peer;
    }
  }
  TEST_QUICHostPackets(false);
  EXPECT_EQ(TEST_QUICPathPayload("127.0.0.1:9"), 0u);
  TEST_QUICHostPackets(true);
}

TEST_F(quicFixture, WriteThenCloseDeliversEverything) {
  constexpr size_t kBytes = 3 << 20;
  Listen();
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  auto w = WriteHash(*s, kBytes, 9);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(s->Close());
  auto r = ReadHash(*c, kBytes);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, w.value);
  uint8_t b;
  EXPECT_TRUE(c->Read({&b, 1}).err.Is(platform::ErrEOF()));
}

TEST_F(quicFixture, CloseWriteEndsOneDirection) {
  Listen();
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  EXPECT_FALSE(c->CloseWrite());
  uint8_t b;
  EXPECT_TRUE(s->Read({&b, 1}).err.Is(platform::ErrEOF()));
  EXPECT_TRUE(c->Write(Bytes("x")).err);
  ASSERT_TRUE(s->Write(Bytes("y")).ok());
  ASSERT_FALSE(platform::ReadFull(*c, {&b, 1}));
  EXPECT_EQ(b, 'y');
}

TEST_F(quicFixture, DeadlinesAndCloseWakeBlockedCalls) {
  Listen();
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  uint8_t b;
  s->SetReadDeadline(platform::MonoNow() - 1s);
  EXPECT_TRUE(s->Read({&b, 1}).err.Is(platform::ErrTimeout()));
  s->SetReadDeadline(platform::MonoNow() + 50ms);
  EXPECT_TRUE(s->Read({&b, 1}).err.Is(platform::ErrTimeout()));
  s->SetReadDeadline(platform::kNoDeadline);
  ASSERT_TRUE(c->Write(Bytes("z")).ok());
  ASSERT_FALSE(platform::ReadFull(*s, {&b, 1}));
  EXPECT_EQ(b, 'z');

  // A read blocked without deadline wakes when a deadline is set from another thread...
  auto r1 = std::async(std::launch::async, [&] { return s->Read({&b, 1}).err; });
  EXPECT_EQ(r1.wait_for(30ms), std::future_status::timeout);
  s->SetReadDeadline(platform::MonoNow());
  EXPECT_TRUE(r1.get().Is(platform::ErrTimeout()));
  s->SetReadDeadline(platform::kNoDeadline);

  // ...and when the stream is closed; so does a writer whose peer does not read.
  auto r2 = std::async(std::launch::async, [&] { return s->Read({&b, 1}).err; });
  auto w = std::async(std::launch::async, [&] {
    std::vector<uint8_t> big(1 << 20);
    Error e;
    while (!e) e = s->Write(big).err;
    return e;
  });
  EXPECT_EQ(r2.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(s->Close());
  Error r2e = r2.get();
  EXPECT_TRUE(r2e.Is(platform::ErrClosed())) << r2e.text();
  EXPECT_TRUE(w.get().Is(platform::ErrClosed()));
}

TEST_F(quicFixture, WriteDeadline) {
  Listen();
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  c->SetWriteDeadline(platform::MonoNow() + 100ms);
  std::vector<uint8_t> big(1 << 20);
  Error e;
  for (int i = 0; i < 200 && !e; i++) e = c->Write(big).err;
  EXPECT_TRUE(e.Is(platform::ErrTimeout())) << e.text();
}

TEST_F(quicFixture, ClientsWithoutStreamDoNotStopTheListener) {
  Listen();
  size_t threads = Threads();
  // One that will never open a stream is pending (for the default 6 s) while a normal client
  // links: the accept does not wait for it.
  ASSERT_FALSE(TEST_QUICClientWithoutStream(ln->Addr(), SharedTLS(),
                                           TEST_quicNoStream::vanishAfterHandshake));
  auto start = platform::MonoNow();
  {
    auto [c, s] = Pair();
    ASSERT_TRUE(c && s);
  }
  EXPECT_LT(platform::MonoNow() - start, 4s);
  using how = TEST_quicNoStream;
  for (int i = 0; i < 10; i++) {
    for (how h : {how::closeAfterHandshake, how::vanishAfterHandshake, how::vanishAfterInitial}) {
      ASSERT_FALSE(TEST_QUICClientWithoutStream(ln->Addr(), SharedTLS(), h)) << i;
    }
  }
  // Garbage datagrams too.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto hp = platform::SplitHostPort(ln->Addr());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(hp.value.port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937 rng(3);
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> junk(1 + rng() % 1400);
    for (auto& x : junk) x = uint8_t(rng());
    if (i % 2 == 0) junk[0] = 0xc0;  // long header, as an Initial would have
    ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  // A normal client still links, and the stray connections are dropped in time.
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  ASSERT_TRUE(s->Write(Bytes("ok")).ok());
  uint8_t b[2];
  ASSERT_FALSE(platform::ReadFull(*c, b));
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads + 1; })) << Threads() << " " << threads;
}

TEST_F(quicFixture, ConnectionWithoutStreamIsDroppedAfterTheWait) {
  quicOptions o;
  o.firstStreamWait = 200ms;
  Listen(o);
  auto start = platform::MonoNow();
  Error e = TEST_QUICClientWithoutStream(ln->Addr(), SharedTLS(), TEST_quicNoStream::stayUntilDropped);
  EXPECT_EQ(e.text(), "quic: connection closed by peer");
  EXPECT_GE(platform::MonoNow() - start, 200ms);
  // The listener goes on.
  auto [c, s] = Pair();
  EXPECT_TRUE(c && s);
}

TEST_F(quicFixture, CancelEndsAcceptAndDial) {
  Listen();
  auto acc = std::async(std::launch::async, [&] { return ln->Accept(); });
  EXPECT_EQ(acc.wait_for(30ms), std::future_status::timeout);
  ctx->Cancel();
  auto a = acc.get();
  EXPECT_TRUE(a.err.Is(platform::ErrCanceled())) << a.err.text();
  EXPECT_TRUE(ln->Accept().err.Is(platform::ErrCanceled()));

  // A dial to a port where nobody answers ends when its context is cancelled.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto dctx = platform::Context::Background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    dctx->Cancel();
  });
  auto d = QUICDial(dctx, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), SharedTLS(), tokens);
  canceller.join();
  ::close(fd);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.err.Is(platform::ErrCanceled())) << d.err.text();
  // Already cancelled: at once.
  d = QUICDial(dctx, "127.0.0.1:1", SharedTLS(), tokens);
  EXPECT_TRUE(d.err.Is(platform::ErrCanceled())) << d.err.text();
}

TEST_F(quicFixture, IdleTimeOutAndKeepAlive) {
  struct tc {
    const char* name;
    platform::Duration keepAlive;
    bool survives;
  };
  for (tc t : {tc{"keep-alive holds an idle link", 150ms, true},
               tc{"without keep-alive an idle link ends", 0ms, false}}) {
    SCOPED_TRACE(t.name);
    quicOptions o;
    o.idleTimeout = 600ms;
    o.keepAlive = t.keepAlive;
    Listen(o);
    auto acc = std::async(std::launch::async, [&] { return ln->Accept(); });
    auto d = QUICDial(ctx, ln->Addr(), SharedTLS(), tokens, o);
    ASSERT_TRUE(d.ok()) << d.err.text();
    ASSERT_TRUE(d.value->Write(Bytes("a")).ok());
    auto a = acc.get();
    ASSERT_TRUE(a.ok());
    uint8_t b;
    ASSERT_FALSE(platform::ReadFull(*a.value, {&b, 1}));
    // Nothing to send for more than two idle time-outs.
    a.value->SetReadDeadline(platform::MonoNow() + 1500ms);
    Error e = a.value->Read({&b, 1}).err;
    a.value->SetReadDeadline(platform::kNoDeadline);
    if (t.survives) {
      EXPECT_TRUE(e.Is(platform::ErrTimeout())) << e.text();
      ASSERT_TRUE(d.value->Write(Bytes("b")).ok());
      ASSERT_FALSE(platform::ReadFull(*a.value, {&b, 1}));
      EXPECT_EQ(b, 'b');
    } else {
      EXPECT_EQ(e.text(), "quic: idle time-out");
      // The dialling side's own timer ends it there too.
      d.value->SetReadDeadline(platform::MonoNow() + 5s);
      EXPECT_EQ(d.value->Read({&b, 1}).err.text(), "quic: idle time-out");
    }
  }
}

TEST_F(quicFixture, DialToAClosedPortIsRefused) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);  // nobody listens there now
  auto dctx = platform::Context::Background();
  std::thread guard([&] { dctx->DoneSignal().WaitFor(20s); dctx->Cancel(); });
  auto d = QUICDial(dctx, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), SharedTLS(), tokens);
  dctx->Cancel();
  guard.join();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.err.text().find("connection refused"), std::string::npos) << d.err.text();
}

TEST_F(quicFixture, CloseEndsAccept) {
  Listen();
  auto acc = std::async(std::launch::async, [&] { return ln->Accept(); });
  EXPECT_EQ(acc.wait_for(30ms), std::future_status::timeout);
  EXPECT_FALSE(ln->Close());
  EXPECT_TRUE(acc.get().err.Is(platform::ErrCanceled()));
}

TEST_F(quicFixture, ServerIssuesTokensTheClientKeeps) {
  Listen();
  {
    auto [c, s] = Pair();
    ASSERT_TRUE(c && s);
    EXPECT_TRUE(Eventually([&] { return tokens.TokenCount(ln->Addr()) == 1; }));
  }
  // The next dial takes the token and gets a new one.
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  EXPECT_TRUE(Eventually([&] { return tokens.TokenCount(ln->Addr()) == 1; }));
}

TEST_F(quicFixture, ThreadsAndDescriptorsReturn) {
  // Earlier tests' engines have ended; a sanitizer's own thread starts with the first thread, so
  // one is started before counting.
  ASSERT_TRUE(Eventually([] { return TEST_QUICEngineThreads() == 0; }, 10s));
  std::thread([] {}).join();
  size_t threads = Threads(), fds = Fds();
  Listen();
  {
    std::vector<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> pairs;
    for (int i = 0; i < 4; i++) pairs.push_back(Pair());
    for (auto& [c, s] : pairs) {
      ASSERT_TRUE(c && s);
      ASSERT_TRUE(c->Write(Bytes("q")).ok());
    }
    // Half closed by the client, half by the server.
    for (size_t i = 0; i < pairs.size(); i++) {
      (i % 2 ? pairs[i].first : pairs[i].second)->Close();
    }
  }
  ctx->Cancel();
  ln.reset();
  // Not more threads than before: a thread an earlier test left ending may go meanwhile.
  EXPECT_TRUE(Eventually([&] {
    return TEST_QUICEngineThreads() == 0 && Threads() <= threads && Fds() == fds;
  })) << "threads " << Threads() << " (was " << threads << "), fds " << Fds() << " (was " << fds
      << ")";
}

// Whoever owns an engine thread ends it before it is gone: a dialled stream its own, the
// listener and the streams it accepted theirs (the last of them). Nothing runs on after the
// owners, even when they go while the peer is still closing.
TEST_F(quicFixture, OwnersEndTheirEngineThreads) {
  ASSERT_TRUE(Eventually([] { return TEST_QUICEngineThreads() == 0; }, 10s));
  struct order {
    const char* name;
    bool closeFirst;   // Close on both streams, then destroy them at once
    bool clientFirst;  // the dialled stream goes first, else the listener and the accepted one
  };
  for (order o : {order{"destroy, client first", false, true},
                  order{"destroy, listener first", false, false},
                  order{"close then destroy, client first", true, true},
                  order{"close then destroy, listener first", true, false}}) {
    Listen();
    auto [c, s] = Pair();
    ASSERT_TRUE(c && s) << o.name;
    ASSERT_TRUE(c->Write(Bytes("to the server")).ok());
    ASSERT_TRUE(s->Write(Bytes("to the client")).ok());
    EXPECT_EQ(TEST_QUICEngineThreads(), 2u) << o.name;
    if (o.closeFirst) {
      EXPECT_FALSE(c->Close());
      EXPECT_FALSE(s->Close());
    }
    if (o.clientFirst) {
      c.reset();
      EXPECT_EQ(TEST_QUICEngineThreads(), 1u) << o.name;
      ln.reset();
      // The accepted stream still owns the server's loop (which ends by itself once the
      // client's close has arrived), so only that one may run.
      EXPECT_LE(TEST_QUICEngineThreads(), 1u) << o.name;
      s.reset();
    } else {
      ln.reset();
      s.reset();
      // Only the dialled side's may run (it ends by itself once the server has closed).
      EXPECT_LE(TEST_QUICEngineThreads(), 1u) << o.name;
      c.reset();
    }
    EXPECT_EQ(TEST_QUICEngineThreads(), 0u) << o.name;
  }
  // A failed dial and the test client leave nothing running either.
  Listen();
  auto cancelled = ctx->WithCancel();
  cancelled->Cancel();
  EXPECT_FALSE(Dial(cancelled).ok());
  EXPECT_FALSE(TEST_QUICClientWithoutStream(ln->Addr(), SharedTLS(),
                                            TEST_quicNoStream::closeAfterHandshake));
  ln.reset();
  EXPECT_EQ(TEST_QUICEngineThreads(), 0u);
}

// Each side's sessions keep the TLS settings they were made with for as long as they exist; the
// caller may drop its reference at once.
TEST_F(quicFixture, ConnectionsKeepTheirTLSSettings) {
  auto gen = config::GenerateConfig();
  ASSERT_TRUE(gen.ok());
  auto mine = NewTLSConfig(*gen.value.Certificate);
  auto theirs = NewTLSConfig(*gen.value.Certificate);
  ASSERT_TRUE(mine.ok() && theirs.ok());
  std::weak_ptr<const tlsConfig> dialSide = mine.value, listenSide = theirs.value;
  auto l = QUICListen(ctx, "127.0.0.1:0", std::move(theirs.value));
  ASSERT_TRUE(l.ok()) << l.err.text();
  ln = std::move(l.value);
  auto acc = std::async(std::launch::async, [&] { return ln->Accept(); });
  auto d = QUICDial(ctx, ln->Addr(), std::move(mine.value), tokens);
  ASSERT_TRUE(d.ok()) << d.err.text();
  ASSERT_TRUE(d.value->Write(Bytes("hi")).ok());
  auto a = acc.get();
  ASSERT_TRUE(a.ok()) << a.err.text();
  ln.reset();
  EXPECT_FALSE(dialSide.expired());
  EXPECT_FALSE(listenSide.expired());
  uint8_t b[2];
  ASSERT_FALSE(platform::ReadFull(*a.value, b));
  ASSERT_TRUE(a.value->Write(Bytes("ok")).ok());
  ASSERT_FALSE(platform::ReadFull(*d.value, b));
  EXPECT_FALSE(d.value->Close());
  d.value.reset();
  a.value.reset();
  EXPECT_TRUE(dialSide.expired());
  EXPECT_TRUE(listenSide.expired());
}

TEST(QUIC, ListenErrors) {
  auto ctx = platform::Context::Background();
  EXPECT_FALSE(QUICListen(ctx, "no-port", SharedTLS()).ok());
  auto l = QUICListen(ctx, "127.0.0.1:0", SharedTLS());
  ASSERT_TRUE(l.ok());
  auto again = QUICListen(ctx, l.value->Addr(), SharedTLS());
  EXPECT_FALSE(again.ok());
  quicTokenStore t;
  EXPECT_FALSE(QUICDial(ctx, "127.0.0.1", SharedTLS(), t).ok());
}

}  // namespace
}  // namespace wayfold::core
