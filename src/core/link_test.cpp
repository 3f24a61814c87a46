#include "src/core/link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/dial.h"
#include "platform/hex.h"
#include "platform/listener.h"
#include "src/core/link_protocol.h"
#include "src/core/link_testing.h"
#include "src/core/version.h"

namespace wayfold::core {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;
using platform::URL;
using testing::exchange;
using testing::linkNode;
using testing::waitUntil;

URL mustURL(const std::string& s) {
  auto r = platform::ParseURL(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.err.text();
  return r.value;
}

linksConfig fastConfig() {
  linksConfig c;
  c.backoffUnit = 5ms;
  c.handshakeTimeout = 2s;
  c.quicFirstStreamWait = 500ms;
  c.dialTimeout = 1s;
  return c;
}

// Routing maintenance every 50 ms, so that a new link carries traffic quickly.
std::vector<overlay::network::Option> fastRouting() {
  return {[](overlay::network::config& c) { c.routerTick = 50ms; }};
}

std::string tempSocketPath() {
  static std::atomic<int> n{0};
  return "/tmp/wayfold-links-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".sock";
}

// ---- Options and keys ----

TEST(LinkOptions, Table) {
  std::string key64(64, 'a');
  struct tc {
    std::string uri;
    const Error* err;
    uint8_t priority = 0;
    std::string sni{};
    size_t keys = 0;
    std::string password{};
  };
  const std::string pw64(64, 'p'), pw65(65, 'p');
  std::vector<tc> cases = {
      {"tcp://1.2.3.4:5", nullptr},
      {"tcp://host.example:5", nullptr, 0, "host.example"},
      {"tls://1.2.3.4:5?sni=name.example", nullptr, 0, "name.example"},
      {"tls://host.example:5?sni=1.2.3.4", nullptr, 0, "host.example"},
      {"tls://1.2.3.4:5?sni=::1", nullptr, 0, ""},
      {"tls://[::1]:5", nullptr, 0, ""},
      {"tcp://1.2.3.4:5?priority=7", nullptr, 7},
      {"tcp://1.2.3.4:5?priority=255", nullptr, 255},
      {"tcp://1.2.3.4:5?priority=", nullptr, 0},
      {"tcp://1.2.3.4:5?priority=3&priority=x", nullptr, 3},
      {"tcp://1.2.3.4:5?priority=256", &ErrPriorityInvalid()},
      {"tcp://1.2.3.4:5?priority=-1", &ErrPriorityInvalid()},
      {"tcp://1.2.3.4:5?priority=a", &ErrPriorityInvalid()},
      {"tcp://1.2.3.4:5?priority=+1", &ErrPriorityInvalid()},
      {"tcp://1.2.3.4:5?password=" + pw64, nullptr, 0, "", 0, pw64},
      {"tcp://1.2.3.4:5?password=" + pw65, &ErrPasswordInvalid()},
      {"tcp://1.2.3.4:5?password=a%20b", nullptr, 0, "", 0, "a b"},
      {"tcp://1.2.3.4:5?key=" + key64, nullptr, 0, "", 1},
      {"tcp://1.2.3.4:5?key=" + key64 + "&key=" + std::string(64, 'b'), nullptr, 0, "", 2},
      {"tcp://1.2.3.4:5?key=ab", nullptr, 0, "", 1},  // zero-filled
      {"tcp://1.2.3.4:5?key=xyz", &ErrPinnedKeyInvalid()},
      {"tcp://1.2.3.4:5?key=abc", &ErrPinnedKeyInvalid()},
      // Checked in order: keys first, then priority, then password.
      {"tcp://1.2.3.4:5?priority=999&key=zz", &ErrPinnedKeyInvalid()},
      {"tcp://1.2.3.4:5?password=" + pw65 + "&priority=999", &ErrPriorityInvalid()},
  };
  for (const auto& c : cases) {
    auto r = parseLinkOptions(mustURL(c.uri));
    if (c.err != nullptr) {
      EXPECT_TRUE(r.err.Is(*c.err)) << c.uri << " gave " << r.err.text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.uri << ": " << r.err.text();
    EXPECT_EQ(r.value.priority, c.priority) << c.uri;
    EXPECT_EQ(r.value.tlsSNI, c.sni) << c.uri;
    EXPECT_EQ(r.value.pinnedEd25519Keys.size(), c.keys) << c.uri;
    EXPECT_EQ(r.value.password, c.password) << c.uri;
  }
  // The texts.
  EXPECT_EQ(ErrPriorityInvalid().text(), "priority value is invalid");
  EXPECT_EQ(ErrPasswordInvalid().text(), "password is invalid");
  EXPECT_EQ(ErrPinnedKeyInvalid().text(), "pinned public key is invalid");
  EXPECT_EQ(ErrPeerAlreadyConfigured().text(), "peer is already configured");
  EXPECT_EQ(ErrPeerNotConfigured().text(), "peer is not configured");
  EXPECT_EQ(ErrLinkSchemaUnknown().text(), "link schema unknown");
  EXPECT_EQ(ErrPinnedKeyMismatch().text(), "node public key that does not match pinned keys");
  // A short key is zero-filled; a long one cut at 32 bytes.
  auto r = parseLinkOptions(mustURL("tcp://h:1?key=ab&key=" + std::string(70, 'c')));
  ASSERT_TRUE(r.ok());
  overlay::encrypted::edPub shortKey{};
  shortKey[0] = 0xab;
  overlay::encrypted::edPub longKey;
  longKey.fill(0xcc);
  EXPECT_TRUE(r.value.pinnedEd25519Keys.contains(shortKey));
  EXPECT_TRUE(r.value.pinnedEd25519Keys.contains(longKey));
  // A listener reads only priority and password.
  auto l = parseLinkOptions(mustURL("tcp://h:1?key=zz&sni=x&priority=4"), true);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value.priority, 4);
  EXPECT_TRUE(l.value.tlsSNI.empty());
  EXPECT_TRUE(l.value.pinnedEd25519Keys.empty());
}

TEST(LinkOptions, NormalisedKey) {
  struct tc {
    std::string in, want;
  };
  std::vector<tc> cases = {
      {"tcp://1.2.3.4:5?priority=1", "tcp://1.2.3.4:5"},
      {"TCP://host:5?key=ab#frag", "tcp://host:5#frag"},
      {"tcp://[fe80::1%25eth0]:1000?x=1", "tcp://[fe80::1%25eth0]"},
      {"tcp://[fe80::1%25eth0]:2000", "tcp://[fe80::1%25eth0]"},
      {"tcp://[fe80::0001]:2000", "tcp://[fe80::1]"},
      {"tcp://169.254.1.2:5", "tcp://[169.254.1.2]"},
      {"tcp://[2001:db8::1]:5", "tcp://[2001:db8::1]:5"},
      {"unix:///tmp/x.sock?password=y", "unix:///tmp/x.sock"},
      {"socks://user:pass@proxy:1080/target:99", "socks://user:pass@proxy:1080/target:99"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlForLinkInfo(mustURL(c.in)), c.want) << c.in;
}

TEST(LinkTransport, Helpers) {
  EXPECT_EQ(socksTarget("/host:1/"), "host:1");
  EXPECT_EQ(socksTarget("//host:1/extra/more"), "host:1");
  EXPECT_EQ(socksTarget("/"), "");
  EXPECT_EQ(tcpListenAddress(mustURL("tls://[::]:0"), "eth0"), "[::%eth0]:0");
  EXPECT_EQ(tcpListenAddress(mustURL("tcp://[::]:0"), ""), "[::]:0");
  EXPECT_EQ(tcpListenAddress(mustURL("tcp://1.2.3.4:7"), "lo"), "[1.2.3.4%lo]:7");
  EXPECT_EQ(tcpBindAddress("[::%eth0]:0"), "[::]:0");
  EXPECT_EQ(tcpBindAddress("[1.2.3.4%lo]:7"), "1.2.3.4:7");
  EXPECT_EQ(tcpBindAddress("[fe80::1%eth0]:7"), "[fe80::1%eth0]:7");
  EXPECT_EQ(tcpBindAddress("[host%eth0]:7"), "[host%eth0]:7");
  // Listening with an interface on a host that is not link-local works.
  linksConfig cfg;
  linkTCP tcp(cfg, nullptr);
  auto l = tcp.listen(nullptr, mustURL("tcp://127.0.0.1:0"), "lo");
  ASSERT_TRUE(l.ok()) << l.err.text();
  l.value->Close();
}

TEST(LinkTransport, Candidates) {
  linksConfig cfg;
  testing::recordingLogger log;
  linkTCP tcp(cfg, &log);
  auto none = [&](const std::string& uri, const std::string& sintf) {
    auto r = tcp.dialersFor(mustURL(uri), linkInfo{uri, sintf});
    EXPECT_TRUE(r.ok()) << r.err.text();
    return r.value.empty();
  };
  // A link-local destination needs a zone: the URI's is not used, only the interface's.
  EXPECT_TRUE(none("tcp://[fe80::1]:80", ""));
  EXPECT_TRUE(none("tcp://[fe80::1%25lo]:80", ""));
  // A missing interface leaves nothing.
  EXPECT_TRUE(none("tcp://127.0.0.1:80", "no-such-if0"));
  // Loopback addresses are neither global nor link-local: no source address qualifies.
  EXPECT_TRUE(none("tcp://127.0.0.1:80", "lo"));
  EXPECT_FALSE(none("tcp://127.0.0.1:80", ""));
  // Errors of the host part and the port.
  EXPECT_TRUE(tcp.dialersFor(mustURL("tcp://1.2.3.4"), {}).err);
  EXPECT_TRUE(tcp.dialersFor(mustURL("tcp://1.2.3.4:99999"), {}).err);
  // An interface that is up with a link-local IPv6 address binds to it, with its name as zone.
  auto ifs = platform::Interfaces();
  ASSERT_TRUE(ifs.ok());
  for (const auto& i : ifs.value) {
    if (!i.up) continue;
    for (const auto& a : i.addrs) {
      if (a.ip.Is4() || !a.ip.IsLinkLocalUnicast()) continue;
      auto d = tcp.dialerFor(platform::TCPAddr{*platform::ParseIP("fe80::1234"), 80},
                             linkInfo{"x", i.name});
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->dest.ip.zone, i.name);
      ASSERT_TRUE(d->opts.local.has_value());
      EXPECT_EQ(d->opts.local->ip.zone, i.name);
      EXPECT_TRUE(d->opts.local->ip.IsLinkLocalUnicast());
      return;
    }
  }
  GTEST_LOG_(INFO) << "no interface with a link-local IPv6 address; binding case not run";
}

// ---- Links over each transport ----

struct microsocks {
  pid_t pid = -1;
  int port = 0;
  microsocks(const std::string& user, const std::string& pass) {
    if (::access("/usr/bin/microsocks", X_OK) != 0) return;
    auto l = platform::ListenTCP("127.0.0.1:0");
    if (!l.ok()) return;
    port = std::stoi(l.value->Addr().substr(l.value->Addr().rfind(':') + 1));
    l.value->Close();
    std::string ps = std::to_string(port);
    pid = ::fork();
    if (pid == 0) {
      if (user.empty()) {
        ::execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", ps.c_str(),
                (char*)nullptr);
      } else {
        ::execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", ps.c_str(), "-u",
                user.c_str(), "-P", pass.c_str(), (char*)nullptr);
      }
      ::_exit(127);
    }
    bool ok = waitUntil([&] {
      auto c = platform::DialTCP("127.0.0.1:" + ps);
      if (c.ok()) c.value->Close();
      return c.ok();
    }, 10s);
    if (!ok) stop();
  }
  ~microsocks() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  bool running() const { return pid > 0; }
};

struct transportCase {
  std::string name;
  std::string listenScheme;  // tcp, tls, quic, unix
  std::string proxy;         // "", "socks", "sockstls"
  std::string user, pass;
};

std::string caseName(const ::testing::TestParamInfo<transportCase>& i) { return i.param.name; }

class LinkOver : public ::testing::TestWithParam<transportCase> {};

void linkOver(const transportCase& tc) {
  std::unique_ptr<microsocks> proxy;
  if (!tc.proxy.empty()) {
    proxy = std::make_unique<microsocks>(tc.user, tc.pass);
    if (!proxy->running()) GTEST_SKIP() << "microsocks is not installed (run ./wayfold.sh deps)";
  }
  linkNode a(fastConfig(), fastRouting()), b(fastConfig(), fastRouting());
  std::string listenURI = tc.listenScheme == "unix" ? "unix://" + tempSocketPath()
                                                    : tc.listenScheme + "://127.0.0.1:0";
  auto l = a.l->listen(listenURI, "");
  ASSERT_TRUE(l.ok()) << l.err.text();
  std::string scheme = tc.listenScheme;
  for (auto& ch : scheme) ch = char(std::toupper(ch));
  EXPECT_TRUE(waitUntil([&] { return a.log.has(scheme + " listener started on " + l.value->Addr()); }));

  std::string peer;
  if (tc.listenScheme == "unix") {
    peer = "unix://" + l.value->Addr();
  } else if (!tc.proxy.empty()) {
    std::string cred = tc.user.empty() ? "" : tc.user + ":" + tc.pass + "@";
    peer = tc.proxy + "://" + cred + "127.0.0.1:" + std::to_string(proxy->port) + "/" +
           l.value->Addr() + "/ignored";
  } else {
    peer = tc.listenScheme + "://" + l.value->Addr();
  }
  ASSERT_FALSE(b.l->add(peer, "", linkTypePersistent)) << peer;
  std::string key = urlForLinkInfo(mustURL(peer));
  ASSERT_TRUE(waitUntil([&] { return a.hasPeer(b.pub) && b.hasPeer(a.pub); }))
      << "no link; b's error: " << (b.entry(key) ? b.entry(key)->err.text() : "no entry");
  EXPECT_TRUE(exchange(a, b));
  EXPECT_TRUE(exchange(b, a));
  EXPECT_TRUE(b.log.has("Connected outbound: "));
  EXPECT_TRUE(a.log.has("Connected inbound: "));

  // The peer views: both sides up, counters moving, the link's Conn the routing layer's.
  auto vb = b.entry(key);
  ASSERT_TRUE(vb.has_value());
  EXPECT_TRUE(vb->up);
  EXPECT_FALSE(vb->inbound);
  EXPECT_GT(vb->rx, 0u);
  EXPECT_GT(vb->tx, 0u);
  auto peers = b.pc->Debug.GetPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Conn.get(), static_cast<platform::Conn*>(vb->conn.get()));
  auto va = a.l->peerView();
  ASSERT_EQ(va.size(), 1u);
  EXPECT_TRUE(va[0].up);
  EXPECT_TRUE(va[0].inbound);

  // Closing A's end ends the link on B, which redials.
  va[0].conn->Close();
  ASSERT_TRUE(waitUntil([&] {
    auto v = b.entry(key);
    return v && v->up && v->conn != vb->conn;
  })) << "no redial";
  ASSERT_TRUE(waitUntil([&] { return a.hasPeer(b.pub) && b.hasPeer(a.pub); }));
  EXPECT_TRUE(exchange(b, a));
  EXPECT_TRUE(b.log.has("Disconnected outbound: "));

  // Closing the listener logs its end.
  l.value->Close();
  EXPECT_TRUE(waitUntil([&] { return a.log.has(scheme + " listener stopped on " + l.value->Addr()); }));
}

// Every thread the link started (QUIC engines included, which finish closing on their own) has
// ended once the nodes are gone.
TEST_P(LinkOver, HandshakeTrafficAndRedial) {
  size_t threads = testing::settledThreadCount();
  linkOver(GetParam());
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() <= threads; }, 30s))
      << testing::threadCount() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Transports, LinkOver,
    ::testing::Values(transportCase{"TCP", "tcp", "", "", ""},
                      transportCase{"TLS", "tls", "", "", ""},
                      transportCase{"UNIX", "unix", "", "", ""},
                      transportCase{"QUIC", "quic", "", "", ""},
                      transportCase{"SOCKS", "tcp", "socks", "", ""},
                      transportCase{"SOCKSAuth", "tcp", "socks", "user", "secret"},
                      transportCase{"SOCKSTLS", "tls", "sockstls", "", ""},
                      transportCase{"SOCKSTLSAuth", "tls", "sockstls", "u2", "p2"}),
    caseName);

TEST(Links, SOCKSWrongPasswordFailsToDial) {
  microsocks proxy("user", "secret");
  if (!proxy.running()) GTEST_SKIP() << "microsocks is not installed (run ./wayfold.sh deps)";
  linkNode a(fastConfig()), b(fastConfig());
  auto l = a.l->listen("tcp://127.0.0.1:0", "");
  ASSERT_TRUE(l.ok());
  std::string peer = "socks://user:wrong@127.0.0.1:" + std::to_string(proxy.port) + "/" +
                     l.value->Addr();
  ASSERT_FALSE(b.l->add(peer, "", linkTypePersistent));
  ASSERT_TRUE(waitUntil([&] {
    auto v = b.entry(urlForLinkInfo(mustURL(peer)));
    return v && v->err;
  }));
  auto v = b.entry(urlForLinkInfo(mustURL(peer)));
  EXPECT_EQ(v->err.text().rfind("failed to dial: ", 0), 0u) << v->err.text();
}

// ---- The table ----

TEST(Links, Duplicates) {
  linksConfig cfg = fastConfig();
  cfg.backoffUnit = 1h;  // the workers wait; only the table matters here
  linkNode n(cfg);
  EXPECT_FALSE(n.l->add("foo://peer.example:1", "", linkTypePersistent));
  EXPECT_TRUE(n.l->add("foo://peer.example:1", "", linkTypePersistent).Is(ErrPeerAlreadyConfigured()));
  // A difference in the query only is the same entry.
  EXPECT_TRUE(n.l->add("foo://peer.example:1?priority=3", "", linkTypePersistent)
                  .Is(ErrPeerAlreadyConfigured()));
  // With an interface it is another entry.
  EXPECT_FALSE(n.l->add("foo://peer.example:1", "eth9", linkTypePersistent));
  // The same link-local address on two ports with the same interface is one entry.
  EXPECT_FALSE(n.l->add("tcp://[fe80::1%25eth9]:1000", "eth9", linkTypePersistent));
  EXPECT_TRUE(n.l->add("tcp://[fe80::1%25eth9]:2000", "eth9", linkTypePersistent)
                  .Is(ErrPeerAlreadyConfigured()));
  EXPECT_EQ(n.l->peerView().size(), 3u);
  // Option errors store nothing.
  EXPECT_TRUE(n.l->add("tcp://h:1?priority=300", "", linkTypePersistent).Is(ErrPriorityInvalid()));
  EXPECT_TRUE(n.l->add("%%", "", linkTypePersistent));
  EXPECT_EQ(n.l->peerView().size(), 3u);
}

TEST(Links, BackoffSchedule) {
  linksConfig cfg;
  cfg.backoffUnit = std::chrono::microseconds(10);
  std::mutex mu;
  std::vector<platform::Duration> waits;
  cfg.onBackoff = [&](const linkInfo&, platform::Duration d) {
    std::lock_guard lk(mu);
    waits.push_back(d);
  };
  linkNode n(cfg);
  ASSERT_FALSE(n.l->add("foo://peer.example:1", "", linkTypePersistent));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return waits.size() >= 17;
  }, 60s));
  std::lock_guard lk(mu);
  for (size_t i = 0; i < 17; ++i) {
    int64_t units = waits[i] / cfg.backoffUnit;
    EXPECT_EQ(units, i < 14 ? int64_t(2) << i : 16384) << "wait " << i;
  }
  auto v = n.entry("foo://peer.example:1");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->err.Is(ErrLinkSchemaUnknown()));
  EXPECT_NE(v->errtime, platform::WallTime{});
  EXPECT_FALSE(v->up);
}

TEST(Links, KickWakesBackoff) {
  linksConfig cfg;
  cfg.backoffUnit = 1h;
  std::atomic<int> waits{0};
  cfg.onBackoff = [&](const linkInfo&, platform::Duration) { ++waits; };
  linkNode n(cfg);
  ASSERT_FALSE(n.l->add("foo://peer.example:1", "", linkTypePersistent));
  ASSERT_TRUE(waitUntil([&] { return waits == 1; }));
  // A worker in a two-hour wait dials again at once when the peer is added again.
  EXPECT_TRUE(n.l->add("foo://peer.example:1", "", linkTypePersistent).Is(ErrPeerAlreadyConfigured()));
  EXPECT_TRUE(waitUntil([&] { return waits == 2; }));
  // Removing the entry ends the wait and the entry.
  EXPECT_FALSE(n.l->remove("foo://peer.example:1", ""));
  EXPECT_TRUE(waitUntil([&] { return n.l->peerView().empty(); }));
  EXPECT_TRUE(n.l->remove("foo://peer.example:1", "").Is(ErrPeerNotConfigured()));
}

TEST(Links, ResetBackoffAfterGoodLink) {
  linksConfig cfg = fastConfig();
  cfg.backoffUnit = 20ms;
  std::mutex mu;
  std::vector<int64_t> waits;
  cfg.onBackoff = [&](const linkInfo&, platform::Duration d) {
    std::lock_guard lk(mu);
    waits.push_back(d / cfg.backoffUnit);
  };
  linkNode a(fastConfig()), b(cfg);
  // A port where nobody listens yet.
  auto probe = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  std::string addr = probe.value->Addr();
  probe.value->Close();
  ASSERT_FALSE(b.l->add("tcp://" + addr, "", linkTypePersistent));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return waits.size() >= 3;
  }));
  auto l = a.l->listen("tcp://" + addr, "");
  ASSERT_TRUE(l.ok()) << l.err.text();
  // Up in the routing layer on both sides, so the handshake and its checks have passed (a link
  // is up in the table from its connection on, before the handshake).
  ASSERT_TRUE(waitUntil([&] { return a.hasPeer(b.pub) && b.hasPeer(a.pub); }));
  size_t before;
  {
    std::lock_guard lk(mu);
    before = waits.size();
    EXPECT_EQ(waits[0], 2);
    EXPECT_EQ(waits[1], 4);
    EXPECT_EQ(waits[2], 8);
  }
  a.l->peerView()[0].conn->Close();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return waits.size() > before;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(waits[before], 2) << "the first wait after a good link";
}

TEST(Links, EphemeralRedialsUntilADialFails) {
  linksConfig cfg = fastConfig();
  std::atomic<int> backoffs{0};
  cfg.onBackoff = [&](const linkInfo&, platform::Duration) { ++backoffs; };
  linkNode a(fastConfig()), b(cfg);
  auto l = a.l->listen("tcp://127.0.0.1:0", "");
  ASSERT_TRUE(l.ok());
  std::string peer = "tcp://" + l.value->Addr();
  ASSERT_FALSE(b.l->add(peer, "", linkTypeEphemeral));
  ASSERT_TRUE(waitUntil([&] { return b.upCount() == 1 && a.upCount() == 1; }));
  auto first = b.entry(peer)->conn;
  // The link ends: redialled at once.
  first->Close();
  ASSERT_TRUE(waitUntil([&] {
    auto v = b.entry(peer);
    return v && v->up && v->conn != first;
  }));
  // Now the listener goes and the link ends: the next dial fails and the entry is gone.
  l.value->Close();
  b.entry(peer)->conn->Close();
  EXPECT_TRUE(waitUntil([&] { return b.l->peerView().empty(); }));
  EXPECT_EQ(backoffs.load(), 0);
  // A later call makes a new entry.
  EXPECT_FALSE(b.l->add(peer, "", linkTypeEphemeral));
}

TEST(Links, PinnedKeys) {
  linksConfig cfg = fastConfig();
  cfg.backoffUnit = 1h;
  linkNode a(fastConfig()), b(cfg), c(fastConfig());
  auto l = a.l->listen("tcp://127.0.0.1:0", "");
  ASSERT_TRUE(l.ok());
  std::string base = "tcp://" + l.value->Addr();
  // A key that is not A's: the attempt fails with the pinned-key error.
  ASSERT_FALSE(b.l->add(base + "?key=" + platform::HexEncode(c.pub), "", linkTypePersistent));
  ASSERT_TRUE(waitUntil([&] {
    auto v = b.entry(base);
    return v && v->err;
  }));
  EXPECT_TRUE(b.entry(base)->err.Is(ErrPinnedKeyMismatch()));
  EXPECT_TRUE(b.log.has("Link " + base + " error: node public key that does not match pinned keys"));
  EXPECT_FALSE(b.hasPeer(a.pub));
  // C pins A's key (and another): the link comes up.
  ASSERT_FALSE(c.l->add(base + "?key=" + platform::HexEncode(b.pub) + "&key=" +
                            platform::HexEncode(a.pub), "", linkTypePersistent));
  EXPECT_TRUE(waitUntil([&] { return c.hasPeer(a.pub) && a.hasPeer(c.pub); }));
}

TEST(Links, AllowedKeysRefuseOnlyIncoming) {
  linkNode a(fastConfig()), b(fastConfig()), c(fastConfig());
  a.allow(c.pub);  // A accepts C only
  b.allow(c.pub);  // B accepts C only, but B's own outgoing links are not checked
  auto l = a.l->listen("tcp://127.0.0.1:0", "");
  ASSERT_TRUE(l.ok());
  std::string peer = "tcp://" + l.value->Addr();
  ASSERT_FALSE(b.l->add(peer, "", linkTypePersistent));
  std::string want = "error: node public key \"" + platform::HexEncode(b.pub) +
                     "\" is not in AllowedPublicKeys";
  EXPECT_TRUE(waitUntil([&] { return a.log.has(want); }));
  EXPECT_FALSE(a.hasPeer(b.pub));
  // B to C: C has no list; B's list does not apply to B's outgoing link.
  auto lc = c.l->listen("tcp://127.0.0.1:0", "");
  ASSERT_TRUE(lc.ok());
  auto lb = b.l->listen("tcp://127.0.0.1:0", "");
  ASSERT_TRUE(lb.ok());
  {
    std::lock_guard lk(b.allowMu);
    b.allowed = {a.pub};  // B accepts A, not C
  }
  ASSERT_FALSE(b.l->add("tcp://" + lc.value->Addr(), "", linkTypePersistent));
  EXPECT_TRUE(waitUntil([&] { return b.hasPeer(c.pub) && c.hasPeer(b.pub); }));
  // C to B is incoming for B and refused.
  ASSERT_FALSE(c.l->add("tcp://" + lb.value->Addr(), "", linkTypePersistent));
  std::string refused = "node public key \"" + platform::HexEncode(c.pub) + "\" is not in AllowedPublicKeys";
  EXPECT_TRUE(waitUntil([&] { return b.log.has(refused); }));
}

TEST(Links, RemoveConnectedPeer) {
  linkNode a(fastConfig()), b(fastConfig());
  auto l = a.l->listen("tcp://127.0.0.1:0", "");
  ASSERT_TRUE(l.ok());
  std::string peer = "tcp://" + l.value->Addr();
  EXPECT_TRUE(b.l->remove(peer, "").Is(ErrPeerNotConfigured()));
  ASSERT_FALSE(b.l->add(peer + "?priority=1", "", linkTypePersistent));
  ASSERT_TRUE(waitUntil([&] { return a.hasPeer(b.pub) && b.hasPeer(a.pub); }));
  EXPECT_FALSE(b.l->remove(peer + "?priority=9", ""));  // the query does not matter
  EXPECT_TRUE(waitUntil([&] { return b.l->peerView().empty(); }));
  EXPECT_TRUE(waitUntil([&] { return !a.hasPeer(b.pub) && a.l->peerView().empty(); }));
  EXPECT_TRUE(waitUntil([&] { return a.log.has("Disconnected inbound: "); }));
  EXPECT_TRUE(b.l->remove(peer, "").Is(ErrPeerNotConfigured()));
}

TEST(Links, SecondConnectionForAKeyClosedBeforeHandshake) {
  // Accepted UNIX connections have no peer address, so they all share one key.
  linkNode a(fastConfig()), b(fastConfig());
  auto l = a.l->listen("unix://" + tempSocketPath(), "");
  ASSERT_TRUE(l.ok());
  ASSERT_FALSE(b.l->add("unix://" + l.value->Addr(), "", linkTypePersistent));
  ASSERT_TRUE(waitUntil([&] { return a.hasPeer(b.pub); }));
  auto c = platform::DialUnix(l.value->Addr());
  ASSERT_TRUE(c.ok());
  c.value->SetReadDeadline(platform::MonoNow() + 10s);
  uint8_t buf[16];
  auto r = c.value->Read(buf);
  EXPECT_TRUE(r.err.Is(platform::ErrEOF())) << "got " << r.value << " bytes: " << r.err.text();
  EXPECT_TRUE(a.hasPeer(b.pub));
}

TEST(Links, ListenErrors) {
  linkNode n(fastConfig());
  size_t fds = testing::fdCount();
  EXPECT_TRUE(n.l->listen("socks://127.0.0.1:0", "").err.Is(ErrLinkSchemaUnknown()));
  EXPECT_TRUE(n.l->listen("foo://127.0.0.1:0", "").err.Is(ErrLinkSchemaUnknown()));
  EXPECT_TRUE(n.l->listen("tcp://127.0.0.1:0?priority=x", "").err.Is(ErrPriorityInvalid()));
  EXPECT_TRUE(n.l->listen("tcp://127.0.0.1:0?password=" + std::string(65, 'x'), "")
                  .err.Is(ErrPasswordInvalid()));
  EXPECT_EQ(testing::fdCount(), fds) << "a refused listen leaves no socket";
  EXPECT_TRUE(n.l->listen("tcp://127.0.0.1:0?key=zz", "").ok()) << "keys are not read";
  // The SOCKS transport itself refuses to listen.
  linksConfig cfg;
  linkTCP tcp(cfg, nullptr);
  linkTLS tls(tcp, nullptr);
  linkSOCKS socks(cfg, tls);
  EXPECT_EQ(socks.listen(nullptr, mustURL("socks://h:1"), "").err.text(),
            "SOCKS listener not supported");
}

TEST(Links, ListenPasswordAndPriority) {
  linkNode a(fastConfig()), b(fastConfig()), c(fastConfig());
  auto l = a.l->listen("tcp://127.0.0.1:0?password=sesame&priority=3", "");
  ASSERT_TRUE(l.ok());
  ASSERT_FALSE(b.l->add("tcp://" + l.value->Addr() + "?password=sesame", "", linkTypePersistent));
  EXPECT_TRUE(waitUntil([&] { return a.hasPeer(b.pub); }));
  for (auto& p : a.pc->Debug.GetPeers()) EXPECT_EQ(p.Priority, 3);
  ASSERT_FALSE(c.l->add("tcp://" + l.value->Addr() + "?password=other", "", linkTypePersistent));
  std::string cUri = "tcp://" + l.value->Addr();
  EXPECT_TRUE(waitUntil([&] {
    auto v = c.entry(cUri);
    return v && v->err;
  }));
  EXPECT_TRUE(c.entry(cUri)->err.Is(ErrIncorrectPassword()));
}

TEST(LinkTransport, CandidatesTriedInOrder) {
  linksConfig cfg;
  testing::recordingLogger log;
  linkTCP tcp(cfg, &log);
  auto l = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto refused = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(refused.ok());
  auto port = [](const std::string& a) { return uint16_t(std::stoi(a.substr(a.rfind(':') + 1))); };
  tcpDialer bad, good;
  bad.dest = platform::TCPAddr{*platform::ParseIP("127.0.0.1"), port(refused.value->Addr())};
  good.dest = platform::TCPAddr{*platform::ParseIP("127.0.0.1"), port(l.value->Addr())};
  refused.value->Close();
  auto c = tcp.dialEach(nullptr, {bad, good});
  ASSERT_TRUE(c.ok()) << c.err.text();
  EXPECT_EQ(c.value->RemoteAddress(), l.value->Addr());
  EXPECT_EQ(log.count("Failed to connect to " + bad.dest.String() + ": dial tcp " +
                      bad.dest.String() + ": connect: connection refused"),
            1u);
  // All failing: the last error; none: neither connection nor error.
  auto e = tcp.dialEach(nullptr, {bad, bad});
  EXPECT_TRUE(e.err);
  EXPECT_EQ(log.count("Failed to connect to "), 3u);
  auto n = tcp.dialEach(nullptr, {});
  EXPECT_TRUE(!n.err && !n.value);
}

TEST(Links, ResolverCandidatesInOrder) {
  auto ips = platform::LookupIP("localhost");
  if (!ips.ok() || ips.value.size() < 2 || ips.value[0].Is4() == ips.value[1].Is4()) {
    GTEST_SKIP() << "localhost does not resolve to an IPv6 and an IPv4 address here";
  }
  linkNode a(fastConfig()), b(fastConfig());
  // Listen on the second family only; the first candidate is refused.
  std::string host = ips.value[1].Is4() ? "127.0.0.1" : "[::1]";
  auto l = a.l->listen("tcp://" + host + ":0", "");
  ASSERT_TRUE(l.ok());
  std::string port = l.value->Addr().substr(l.value->Addr().rfind(':') + 1);
  ASSERT_FALSE(b.l->add("tcp://localhost:" + port, "", linkTypePersistent));
  EXPECT_TRUE(waitUntil([&] { return a.hasPeer(b.pub); }));
  std::string first = platform::TCPAddr{ips.value[0], uint16_t(std::stoi(port))}.String();
  EXPECT_EQ(b.log.count("Failed to connect to " + first + ": "), 1u);
}

TEST(Links, NoCandidateIsInconsistentState) {
  linksConfig cfg = fastConfig();
  cfg.backoffUnit = 1h;
  linkNode n(cfg);
  ASSERT_FALSE(n.l->add("tcp://[fe80::1]:80", "", linkTypePersistent));
  EXPECT_TRUE(waitUntil([&] {
    return n.log.has("Link \"tcp://[fe80::1]\" reached inconsistent error state");
  }));
  auto v = n.entry("tcp://[fe80::1]");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->err);
}

// ---- Bad input ----

struct badInputCase {
  std::string name;
  std::string scheme;
  bool garbage;
};

class BadHandshake : public ::testing::TestWithParam<badInputCase> {};

TEST_P(BadHandshake, DroppedWithinDeadlineLeavingNothing) {
  const badInputCase& tc = GetParam();
  linksConfig cfg = fastConfig();
  cfg.handshakeTimeout = 300ms;
  linkNode a(cfg);
  std::string uri = tc.scheme == "unix" ? "unix://" + tempSocketPath() : tc.scheme + "://127.0.0.1:0";
  auto l = a.l->listen(uri, "");
  ASSERT_TRUE(l.ok()) << l.err.text();
  // Let the node settle (its actor workers come and go), then take the baseline.
  ASSERT_TRUE(waitUntil([&] { return a.log.has("listener started"); }));
  size_t threads = testing::threadCount(), fds = testing::fdCount();
  for (int round = 0; round < 3; ++round) {
    Result<std::unique_ptr<platform::Conn>> c;
    if (tc.scheme == "unix") {
      c = platform::DialUnix(l.value->Addr());
    } else {
      c = platform::DialTCP(l.value->Addr());
    }
    ASSERT_TRUE(c.ok()) << c.err.text();
    if (tc.garbage) {
      std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(200, 'z');
      c.value->Write({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
    }
    auto start = platform::MonoNow();
    c.value->SetReadDeadline(start + 10s);
    std::vector<uint8_t> buf(4096);
    Error e;
    while (!e) e = c.value->Read(buf).err;
    EXPECT_FALSE(e.Is(platform::ErrTimeout())) << "not dropped";
    EXPECT_LT(platform::MonoNow() - start, 5s);
    c.value->Close();
  }
  EXPECT_TRUE(waitUntil([&] { return a.l->peerView().empty(); }));
  EXPECT_TRUE(waitUntil([&] { return testing::fdCount() <= fds; }))
      << testing::fdCount() << " descriptors, " << fds << " before";
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() <= threads; }))
      << testing::threadCount() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(Transports, BadHandshake,
                         ::testing::Values(badInputCase{"TCPGarbage", "tcp", true},
                                           badInputCase{"TCPSilence", "tcp", false},
                                           badInputCase{"TLSGarbage", "tls", true},
                                           badInputCase{"TLSSilence", "tls", false},
                                           badInputCase{"UNIXGarbage", "unix", true},
                                           badInputCase{"UNIXSilence", "unix", false}),
                         [](const auto& i) { return i.param.name; });

void quicListenerSurvives();

TEST(BadHandshakeQUIC, SilentStreamDroppedAndVanishingClientsDoNotStopTheListener) {
  size_t before = testing::settledThreadCount();
  quicListenerSurvives();
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() <= before; }, 30s))
      << testing::threadCount() << " threads, " << before << " before";
}

void quicListenerSurvives() {
  linksConfig cfg = fastConfig();
  cfg.handshakeTimeout = 300ms;
  cfg.quicFirstStreamWait = 300ms;
  linkNode a(cfg), b(fastConfig());
  auto l = a.l->listen("quic://127.0.0.1:0", "");
  ASSERT_TRUE(l.ok()) << l.err.text();
  ASSERT_TRUE(waitUntil([&] { return a.log.has("QUIC listener started"); }));
  size_t threads = testing::threadCount(), fds = testing::fdCount();
  quicTokenStore tokens;
  quicOptions qo;
  for (int round = 0; round < 3; ++round) {
    // A client that opens its stream and says nothing is dropped within the handshake deadline.
    auto ctx = platform::Context::Background();
    auto c = QUICDial(ctx, l.value->Addr(), testing::sharedTLS(), tokens, qo);
    ASSERT_TRUE(c.ok()) << c.err.text();
    auto start = platform::MonoNow();
    c.value->SetReadDeadline(start + 10s);
    std::vector<uint8_t> buf(4096);
    Error e;
    while (!e) e = c.value->Read(buf).err;
    EXPECT_FALSE(e.Is(platform::ErrTimeout())) << "not dropped";
    c.value->Close();
  }
  // Clients that connect and never open a stream, many in a row: closing, vanishing, vanishing
  // after their first packet, and one that stays until it is dropped.
  for (int i = 0; i < 8; ++i) {
    for (auto how : {TEST_quicNoStream::closeAfterHandshake, TEST_quicNoStream::vanishAfterHandshake,
                     TEST_quicNoStream::vanishAfterInitial}) {
      TEST_QUICClientWithoutStream(l.value->Addr(), testing::sharedTLS(), how);
    }
  }
  EXPECT_TRUE(TEST_QUICClientWithoutStream(l.value->Addr(), testing::sharedTLS(),
                                           TEST_quicNoStream::stayUntilDropped));
  // Dials given up at once.
  for (int i = 0; i < 10; ++i) {
    auto ctx = platform::Context::Background();
    std::thread cancel([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ctx->Cancel();
    });
    auto c = QUICDial(ctx, l.value->Addr(), testing::sharedTLS(), tokens, qo);
    cancel.join();
    if (c.ok()) c.value->Close();
  }
  // A normal node still links.
  ASSERT_FALSE(b.l->add("quic://" + l.value->Addr(), "", linkTypePersistent));
  EXPECT_TRUE(waitUntil([&] { return a.hasPeer(b.pub) && b.hasPeer(a.pub); }));
  EXPECT_FALSE(a.log.has("QUIC listener stopped"));
  b.l->remove("quic://" + l.value->Addr(), "");
  EXPECT_TRUE(waitUntil([&] { return a.l->peerView().empty(); }));
  EXPECT_TRUE(waitUntil([&] { return testing::fdCount() <= fds; }, 30s))
      << testing::fdCount() << " descriptors, " << fds << " before";
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() <= threads; }, 30s))
      << testing::threadCount() << " threads, " << threads << " before";
}

TEST(Links, DestroyEndsEverything) {
  // The first round starts the process-wide runtime (timer and scheduler threads); the second is
  // measured.
  size_t threads = 0, fds = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      threads = testing::threadCount();
      fds = testing::fdCount();
    }
    linkNode a(fastConfig()), b(fastConfig());
    auto l = a.l->listen("tcp://127.0.0.1:0", "");
    ASSERT_TRUE(l.ok());
    auto lq = a.l->listen("quic://127.0.0.1:0", "");
    ASSERT_TRUE(lq.ok());
    ASSERT_FALSE(b.l->add("tcp://" + l.value->Addr(), "", linkTypePersistent));
    ASSERT_FALSE(b.l->add("foo://nowhere", "", linkTypePersistent));
    ASSERT_TRUE(waitUntil([&] { return a.hasPeer(b.pub); }));
  }
  EXPECT_TRUE(waitUntil([&] { return testing::fdCount() <= fds; }));
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() <= threads; }))
      << testing::threadCount() << " threads, " << threads << " before";
}

}  // namespace
}  // namespace wayfold::core

namespace wayfold::core {
namespace {

TEST(LinkTransport, TLSServerNameFromOptions) {
  linksConfig cfg;
  linkTCP tcp(cfg, nullptr);
  linkTLS tls(tcp, testing::sharedTLS());
  auto ctx = platform::Context::Background();
  auto l = tls.listen(ctx, mustURL("tls://127.0.0.1:0"), "");
  ASSERT_TRUE(l.ok()) << l.err.text();
  struct tc {
    std::string query, want;
  };
  for (const tc& c : std::vector<tc>{{"?sni=name.example", "name.example"}, {"", ""}}) {
    URL u = mustURL("tls://" + l.value->Addr() + c.query);
    auto o = parseLinkOptions(u);
    ASSERT_TRUE(o.ok());
    std::string got = "unset";
    std::thread server([&] {
      auto s = l.value->Accept();
      ASSERT_TRUE(s.ok());
      uint8_t b[1];
      s.value->Read(b);  // runs the server handshake
      got = TLSServerName(*s.value);
      s.value->Close();
    });
    auto d = tls.dial(ctx, u, linkInfo{urlForLinkInfo(u), ""}, o.value);
    ASSERT_TRUE(d.ok()) << d.err.text();
    uint8_t one = 1;
    d.value->Write({&one, 1});
    server.join();
    EXPECT_EQ(got, c.want) << c.query;
    d.value->Close();
  }
  l.value->Close();
}

}  // namespace
}  // namespace wayfold::core
