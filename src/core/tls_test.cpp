/*
 * Runs TLS sessions inside one process, over socket pairs and in one case loopback TCP, and checks
 * data flow, server names, deadlines, closing, cancellation and bad input. One node configuration,
 * made on first use, serves both ends of a session. Without a context the handshake waits for the
 * first Read or Write, so the two ends have to be driven at the same time: typically a std::async
 * task makes the client's first Write while the test thread reads on the server. Once that byte
 * has arrived, a test can go on to the state it is about.
 */
#include "platform/conn_testing.h"
#include "src/core/tls.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "src/config/config.h"

namespace wayfold::core {
namespace {

using platform::Conn;
using platform::Error;
using namespace std::chrono_literals;

// Generates a fresh node configuration and turns its certificate into TLS settings. It uses EXPECT
// because gtest's ASSERT macros can't be used in a function that returns a value, so a failure
// here is recorded and the code runs on.
std::shared_ptr<const tlsConfig> NodeTLS() {
  auto gen = config::GenerateConfig();
  EXPECT_TRUE(gen.ok()) << gen.err.text();
  auto cfg = NewTLSConfig(*gen.value.Certificate);
  EXPECT_TRUE(cfg.ok()) << cfg.err.text();
  return cfg.value;
}

// Runs NodeTLS once, on the first call, and hands out the same settings from then on. Both ends of
// a pair therefore present the same certificate.
const std::shared_ptr<const tlsConfig>& SharedTLS() {
  static const auto cfg = NodeTLS();
  return cfg;
}

// Owns both ends. Tasks capture the pair by reference, so their futures are declared after it:
// they are destroyed first, and the destructor of a std::async future waits for its task.
struct tlsPair {
  std::unique_ptr<Conn> client, server;
};

// A client and a server over a socket pair; the handshake runs lazily on both sides.
tlsPair MakePair(const std::string& sni = "") {
  // The null context passed below puts the client's handshake off. With a context, TLSClient would
  // wait here for a server that nobody is driving yet.
  auto [a, b] = platform::testing::MustSocketPair();
  auto c = TLSClient(std::move(a), SharedTLS(), sni, nullptr);
  EXPECT_TRUE(c.ok()) << c.err.text();
  return {std::move(c.value), TLSServer(std::move(b), SharedTLS())};
}

// Reads exactly n bytes and returns their FNV-1a hash (or the error).
platform::Result<uint64_t> ReadHash(Conn& c, size_t n) {
  // WriteHash starts from the same value and folds bytes in the same way. The hash depends on byte
  // order but not on how the stream was cut up, so the two results compare even though reads and
  // writes split differently.
  uint64_t h = 1469598103934665603ull;
  std::vector<uint8_t> buf(70000);
  while (n > 0) {
    // Capped at what is still wanted, so bytes beyond n stay in the stream for a later read.
    auto r = c.Read({buf.data(), std::min(n, buf.size())});
    if (!r.ok()) return {0, r.err};
    for (size_t i = 0; i < r.value; i++) h = (h ^ buf[i]) * 1099511628211ull;
    n -= r.value;
  }
  return {h, {}};
}

// Writes n pseudo-random bytes in uneven pieces; returns their hash.
platform::Result<uint64_t> WriteHash(Conn& c, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  uint64_t h = 1469598103934665603ull;
  std::vector<uint8_t> buf(100000);
  while (n > 0) {
    // The size is 1 to 100000 bytes, cut to what remains: a draw of 99999 gives 100000, but with
    // 10 bytes left k is 10. Sizes and contents come from the same generator, so a seed fixes the
    // whole sequence.
    size_t k = std::min(n, size_t(1 + rng() % buf.size()));
    for (size_t i = 0; i < k; i++) {
      buf[i] = uint8_t(rng());
      h = (h ^ buf[i]) * 1099511628211ull;
    }
    auto w = c.Write({buf.data(), k});
    if (!w.ok()) return {0, w.err};
    // Counts on Write taking all k bytes whenever it reports no error.
    n -= k;
  }
  return {h, {}};
}

TEST(TLS, BadCertificateIsAnError) {
  config::TLSCertificate cert;
  cert.cert_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  cert.key_pem = "nonsense";
  auto r = NewTLSConfig(cert);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.Is(ErrTLSConfig())) << r.err.text();
}

TEST(TLS, HandshakeAndDataBothWays) {
  auto p = MakePair();
  // The client writes first (the link handshake's order); the server's read runs its handshake.
  auto w = std::async(std::launch::async, [&] {
    const uint8_t hello[] = {'h', 'i'};
    return p.client->Write(hello).err;
  });
  uint8_t buf[16];
  // This read drives the server's half of the handshake while the task drives the client's. Doing
  // both in turn on one thread would block, as each half waits for the other's messages.
  ASSERT_TRUE(platform::ReadFull(*p.server, {buf, 2}).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  EXPECT_FALSE(w.get());
  const uint8_t back[] = {'o', 'k', '!'};
  ASSERT_TRUE(p.server->Write(back).ok());
  ASSERT_TRUE(platform::ReadFull(*p.client, {buf, 3}).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "ok!");
}

TEST(TLS, BulkBothWaysAtOnce) {
  // 12 * 1,048,576 = 12,582,912 bytes in each direction.
  constexpr size_t kBytes = 12 << 20;
  auto p = MakePair();
  // Each side has a reader and a writer thread, all four starting before any handshake.
  auto cw = std::async(std::launch::async, [&] { return WriteHash(*p.client, kBytes, 1); });
  // The seed differs from the client's, so the two directions carry different streams and data
  // delivered to the wrong side would not match.
  auto sw = std::async(std::launch::async, [&] { return WriteHash(*p.server, kBytes, 2); });
  auto cr = std::async(std::launch::async, [&] { return ReadHash(*p.client, kBytes); });
  auto sr = ReadHash(*p.server, kBytes);
  // Collects all three tasks before the first assertion, so a failure is reported after the
  // transfers have ended.
  auto cwr = cw.get(), swr = sw.get(), crr = cr.get();
  ASSERT_TRUE(sr.ok()) << sr.err.text();
  ASSERT_TRUE(crr.ok()) << crr.err.text();
  ASSERT_TRUE(cwr.ok() && swr.ok());
  EXPECT_EQ(sr.value, cwr.value);
  EXPECT_EQ(crr.value, swr.value);
}

TEST(TLS, ServerSeesSNI) {
  for (std::string sni : {"", "node.example", "a-b.c"}) {
    auto p = MakePair(sni);
    // The name is known to the server only after the handshake, so one byte is sent to make it
    // run.
    auto w = std::async(std::launch::async, [&] { return p.client->Write(std::span<const uint8_t>(
                                                      reinterpret_cast<const uint8_t*>("x"), 1)); });
    uint8_t b;
    ASSERT_TRUE(platform::ReadFull(*p.server, {&b, 1}).ok());
    EXPECT_TRUE(w.get().ok());
    EXPECT_EQ(TLSServerName(*p.server), sni);
    // The client end gives an empty name even when it sent one, because only a server Conn
    // receives a name.
    EXPECT_EQ(TLSServerName(*p.client), "");
  }
}

TEST(TLS, DeadlinesTimeOutAndLeaveTheSessionUsable) {
  auto p = MakePair();
  // Handshake first.
  auto w = std::async(std::launch::async, [&] {
    return p.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a"), 1));
  });
  uint8_t b;
  ASSERT_TRUE(platform::ReadFull(*p.server, {&b, 1}).ok());
  ASSERT_TRUE(w.get().ok());

  // A deadline in the past fails at once; a near one fails when it passes.
  p.server->SetReadDeadline(platform::MonoNow() - 1s);
  // A timeout must not spoil the session: the same Conn has to deliver 'z' further down.
  EXPECT_TRUE(p.server->Read({&b, 1}).err.Is(platform::ErrTimeout()));
  p.server->SetReadDeadline(platform::MonoNow() + 50ms);
  EXPECT_TRUE(p.server->Read({&b, 1}).err.Is(platform::ErrTimeout()));
  // Cleared again: the next byte arrives.
  p.server->SetReadDeadline(platform::kNoDeadline);
  ASSERT_TRUE(p.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("z"), 1))
                  .ok());
  ASSERT_TRUE(platform::ReadFull(*p.server, {&b, 1}).ok());
  EXPECT_EQ(b, 'z');

  // A write deadline stops a writer whose peer does not read.
  p.client->SetWriteDeadline(platform::MonoNow() + 100ms);
  std::vector<uint8_t> big(1 << 20);
  platform::Error e;
  // The deadline is one fixed point in time, not an allowance per write, so it covers the whole
  // loop. The client's data piles up unread until a write blocks; the count limits the attempt to
  // 64 MiB should no write fail.
  for (int i = 0; i < 64 && !e; i++) e = p.client->Write(big).err;
  EXPECT_TRUE(e.Is(platform::ErrTimeout())) << e.text();
}

TEST(TLS, HandshakeRespectsDeadline) {
  auto [a, b] = platform::testing::MustSocketPair();  // nobody answers on `a`
  auto s = TLSServer(std::move(b), SharedTLS());
  s->SetDeadline(platform::MonoNow() + 100ms);
  uint8_t x;
  EXPECT_TRUE(s->Read({&x, 1}).err.Is(platform::ErrTimeout()));
  // The deadline has already passed, and the handshake is still unfinished, so Write must report
  // the timeout too instead of starting a new wait.
  EXPECT_TRUE(s->Write({&x, 1}).err.Is(platform::ErrTimeout()));
}

// With no handshake done, both server calls wait for a client that never speaks. After a
// handshake, the read waits for data and the writer fills the buffers of a client that never
// reads.
TEST(TLS, CloseWakesBlockedCalls) {
  struct tc {
    const char* name;
    bool handshaken;
  };
  for (tc t : {tc{"during handshake", false}, tc{"after handshake", true}}) {
    SCOPED_TRACE(t.name);
    auto p = MakePair();
    if (t.handshaken) {
      auto w = std::async(std::launch::async, [&] {
        return p.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a"), 1));
      });
      uint8_t b;
      ASSERT_TRUE(platform::ReadFull(*p.server, {&b, 1}).ok());
      ASSERT_TRUE(w.get().ok());
    }
    // Two blocked calls on the server: a read (which runs or waits for the handshake) and a write.
    auto r = std::async(std::launch::async, [&] {
      uint8_t b;
      return p.server->Read({&b, 1}).err;
    });
    auto w2 = std::async(std::launch::async, [&] {
      std::vector<uint8_t> big(1 << 20);
      Error e;
      while (!e) e = p.server->Write(big).err;
      return e;
    });
    // Still waiting after 50 ms means the read is blocked, so Close has something to wake.
    EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
    ASSERT_FALSE(p.server->Close());
    // Any error will do for the calls that were interrupted; the calls made after Close must give
    // exactly ErrClosed.
    EXPECT_TRUE(r.get());
    EXPECT_TRUE(w2.get());
    uint8_t b;
    EXPECT_TRUE(p.server->Read({&b, 1}).err.Is(platform::ErrClosed()));
    EXPECT_TRUE(p.server->Close().Is(platform::ErrClosed()));
  }
}

TEST(TLS, CloseWriteEndsOneDirection) {
  auto p = MakePair();
  auto w = std::async(std::launch::async, [&] {
    Error e = p.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("q"), 1)).err;
    // Runs after the write in the same task, so the handshake is complete and 'q' comes before the
    // end of the stream.
    if (!e) e = p.client->CloseWrite();
    return e;
  });
  uint8_t b;
  ASSERT_TRUE(platform::ReadFull(*p.server, {&b, 1}).ok());
  EXPECT_FALSE(w.get());
  EXPECT_TRUE(p.server->Read({&b, 1}).err.Is(platform::ErrEOF()));
  EXPECT_TRUE(p.client->Write({&b, 1}).err);
  // The other direction still flows.
  ASSERT_TRUE(p.server->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("r"), 1)).ok());
  ASSERT_TRUE(platform::ReadFull(*p.client, {&b, 1}).ok());
  EXPECT_EQ(b, 'r');
}

TEST(TLS, PeerClosingWithoutCloseNotifyIsEOF) {
  auto p = MakePair();
  auto w = std::async(std::launch::async, [&] {
    return p.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a"), 1));
  });
  uint8_t b;
  ASSERT_TRUE(platform::ReadFull(*p.server, {&b, 1}).ok());
  ASSERT_TRUE(w.get().ok());
  // No CloseWrite comes first, yet the server must see a plain end of stream and not a record
  // error.
  p.client->Close();
  EXPECT_TRUE(p.server->Read({&b, 1}).err.Is(platform::ErrEOF()));
}

TEST(TLS, DialWithContextHandshakesAtOnceAndCancels) {
  {
    auto [a, b] = platform::testing::MustSocketPair();
    auto srv = TLSServer(std::move(b), SharedTLS());
    // The echo task has to be started before TLSClient is called: with a context, that call
    // returns only when the handshake is over, and the task's read is what answers it.
    auto echo = std::async(std::launch::async, [&] {
      uint8_t x;
      Error e = platform::ReadFull(*srv, {&x, 1});
      if (!e) e = srv->Write({&x, 1}).err;
      return e;
    });
    auto ctx = platform::Context::Background();
    auto c = TLSClient(std::move(a), SharedTLS(), "", ctx.get());
    ASSERT_TRUE(c.ok()) << c.err.text();
    uint8_t x = 7;
    ASSERT_TRUE(c.value->Write({&x, 1}).ok());
    ASSERT_TRUE(platform::ReadFull(*c.value, {&x, 1}).ok());
    EXPECT_EQ(x, 7);
    EXPECT_FALSE(echo.get());
  }
  {
    // `b` stays open but unused, so the client waits for a reply instead of seeing the stream end.
    auto [a, b] = platform::testing::MustSocketPair();  // the server never answers
    auto ctx = platform::Context::Background();
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      ctx->Cancel();
    });
    auto c = TLSClient(std::move(a), SharedTLS(), "", ctx.get());
    // Joined before the assertions, since one of them may return early and destroying a
    // std::thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.err.Is(platform::ErrCanceled())) << c.err.text();
  }
}

// A GnuTLS client with no certificate at all, over a raw socket.
TEST(TLS, ServerAcceptsClientWithoutCertificate) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The server Conn gets sv[1]; sv[0] remains a plain descriptor that the test drives and closes
  // itself.
  auto srv = TLSServer(platform::testing::MustConnFromFd(sv[1]), SharedTLS());
  auto echo = std::async(std::launch::async, [&] {
    uint8_t x[5];
    Error e = platform::ReadFull(*srv, x);
    if (!e) e = srv->Write(x).err;
    return e;
  });
  gnutls_certificate_credentials_t cred;
  // Left empty, so the client has no certificate to offer. GnuTLS checks the server's certificate
  // only when told to, so the self-signed one does not stop the handshake.
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_session_t s;
  ASSERT_EQ(gnutls_init(&s, GNUTLS_CLIENT), 0);
  ASSERT_EQ(gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr), 0);
  ASSERT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), 0);
  gnutls_transport_set_int(s, sv[0]);
  // A negative code that is not fatal means the handshake can go on, so the call is repeated until
  // it succeeds or fails for good.
  int rc;
  do rc = gnutls_handshake(s);
  while (rc < 0 && !gnutls_error_is_fatal(rc));
  ASSERT_EQ(rc, 0) << gnutls_strerror(rc);
  EXPECT_EQ(gnutls_protocol_get_version(s), GNUTLS_TLS1_3);
  ASSERT_EQ(gnutls_record_send(s, "hello", 5), 5);
  char back[5];
  size_t got = 0;
  // One receive may return fewer than 5 bytes, so the pieces are gathered.
  while (got < 5) {
    ssize_t n = gnutls_record_recv(s, back + got, 5 - got);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  EXPECT_EQ(std::string(back, 5), "hello");
  EXPECT_FALSE(echo.get());
  // The session refers to the credentials without copying them, so it goes first.
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
  ::close(sv[0]);
}

TEST(TLS, GarbageFromThePeerIsAnError) {
  std::vector<uint8_t> junk(3000);
  std::mt19937 rng(5);
  for (auto& x : junk) x = uint8_t(rng());
  std::vector<uint8_t> record = {0x17, 0x03, 0x03, 0x00, 0x20};  // application data, 32 bytes
  // The filler matches the length in the header, 0x0020 = 32, so the victim gets a complete record
  // of 37 bytes that fails authentication, not a truncated one.
  record.resize(5 + 32, 0xAB);

  // `serverSide` picks which end is the victim. `afterHandshake` decides whether a working session
  // is set up before `bytes` are sent.
  struct tc {
    const char* name;
    bool serverSide;
    bool afterHandshake;
    std::vector<uint8_t> bytes;
  };
  std::vector<tc> cases = {
      {"random bytes to a server", true, false, junk},
      {"random bytes to a client", false, false, junk},
      {"an HTTP request to a server", true, false,
       std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1',
                            '\r', '\n', '\r', '\n'}},
      {"a forged record after the handshake", true, true, record},
      {"random bytes after the handshake", false, true, junk},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The peer Conn takes over sv[0]; the duplicate names the same socket, so bytes written to it
    // reach the victim beneath the peer's TLS layer. Without a prior handshake the peer is never
    // driven and sends nothing of its own.
    int raw = ::dup(sv[0]);  // the peer's socket, also written raw
    std::unique_ptr<Conn> peer, victim;
    if (t.serverSide) {
      victim = TLSServer(platform::testing::MustConnFromFd(sv[1]), SharedTLS());
      peer = TLSClient(platform::testing::MustConnFromFd(sv[0]), SharedTLS(), "", nullptr).value;
    } else {
      victim = TLSClient(platform::testing::MustConnFromFd(sv[1]), SharedTLS(), "", nullptr).value;
      peer = TLSServer(platform::testing::MustConnFromFd(sv[0]), SharedTLS());
    }
    uint8_t b = 1;
    if (t.afterHandshake) {
      auto w = std::async(std::launch::async, [&] { return peer->Write({&b, 1}).err; });
      ASSERT_FALSE(platform::ReadFull(*victim, {&b, 1}));
      ASSERT_FALSE(w.get());
    }
    // Keeps a victim that waits forever from hanging the test: it would end in ErrTimeout, which
    // is rejected below.
    victim->SetDeadline(platform::MonoNow() + 10s);
    ASSERT_EQ(::write(raw, t.bytes.data(), t.bytes.size()), ssize_t(t.bytes.size()));
    ::shutdown(raw, SHUT_WR);
    Error e;
    for (int i = 0; i < 4 && !e; i++) e = victim->Read({&b, 1}).err;
    EXPECT_TRUE(e);
    EXPECT_FALSE(e.Is(platform::ErrTimeout())) << e.text();
    // The failure stays: no later read succeeds.
    EXPECT_TRUE(victim->Read({&b, 1}).err);
    ::close(raw);
  }
}

TEST(TLS, ListenerWrapsEachAcceptedConn) {
  // Port 0 lets the system choose a free port; Addr then tells the client where to connect.
  auto l = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.err.text();
  auto tl = TLSListener(std::move(l.value), SharedTLS());
  std::string addr = tl->Addr();
  // Accept does not handshake, so this task must also read: that read answers the client, whose
  // TLSClient call below waits for the handshake.
  auto srv = std::async(std::launch::async, [&]() -> platform::Result<std::string> {
    auto c = tl->Accept();
    if (!c.ok()) return {"", c.err};
    uint8_t x[3];
    if (Error e = platform::ReadFull(*c.value, x)) return {"", e};
    // Joins data and server name so one comparison covers both: "abc" + "sni.test" gives
    // "abcsni.test".
    return {std::string(reinterpret_cast<char*>(x), 3) + TLSServerName(*c.value), {}};
  });
  auto tcp = platform::DialTCP(addr);
  ASSERT_TRUE(tcp.ok()) << tcp.err.text();
  auto ctx = platform::Context::Background();
  auto c = TLSClient(std::move(tcp.value), SharedTLS(), "sni.test", ctx.get());
  ASSERT_TRUE(c.ok()) << c.err.text();
  ASSERT_TRUE(
      c.value->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)).ok());
  auto got = srv.get();
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "abcsni.test");
  EXPECT_FALSE(tl->Close());
  EXPECT_TRUE(tl->Accept().err);
}

}  // namespace
}  // namespace wayfold::core
