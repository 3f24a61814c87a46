// The proxy services on the real user-space stack, in one process: a SOCKS5 client (curl or our
// own) reaches, through the stack, an exposed port of the same stack and the host service behind
// it; names are resolved as key names, literals, and by a DNS responder listening on the stack's
// own address (UDP, and TCP after a truncated answer). Only the overlay routing between two nodes
// is missing; the two-node test is tests/proxy_e2e.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/hex.h"
#include "platform/net_testing.h"
#include "src/ipv6rwc/testnode.h"
#include "src/netstack/netstack.h"
#include "src/types/dns_testing.h"
#include "src/types/proxy_services.h"
#include "tests/stack_dns.h"

namespace wayfold {
namespace {

using namespace std::chrono_literals;
using platform::testing::Bytes;
using platform::testing::ReadAll;

// One instance is shared by all tests in the process; `ns` is null only until stack() has filled
// it.
struct world {
  ipv6rwc::Key key;
  netstack::Netstack* ns = nullptr;
  std::string addr;  // the node's overlay address
};

// The process's one stack (never destroyed).
world& stack() {
  // The static's initializer runs once, on the first call, and later calls return the same stack.
  // The node is allocated with new and not deleted, so it stays valid for the stack that was built
  // on it. A failed start aborts, because no test here can run without the stack.
  static world w = [] {
    world x;
    x.key = ipv6rwc::testing::randomKey();
    auto* node = new ipv6rwc::testing::fakeNode(x.key);
    auto r = netstack::New(*node);
    if (!r.ok()) {
      std::fprintf(stderr, "netstack: %s\n", r.err.text().c_str());
      std::abort();
    }
    x.ns = r.value;
    x.addr = r.value->bridge().Address().String();
    return x;
  }();
  return w;
}

// The lambdas capture the `ns` pointer by value, so they stay usable after this function returns.
// Dialing and listening share one stack, so a dial to the node's own address loops back to a
// listener made here.
types::OverlaySockets sockets() {
  netstack::Netstack* ns = stack().ns;
  types::OverlaySockets s;
  s.dial = [ns](const std::shared_ptr<platform::Context>& ctx, const std::string& net,
                const std::string& a) { return ns->DialContext(ctx, net, a); };
  s.listenTCP = [ns](const std::string& a) { return ns->ListenTCP(a); };
  return s;
}

// A DNS responder on the stack's own address, port 53: UDP and TCP.
struct stackDNS : tests::StackDNS {
  explicit stackDNS(types::testing::DNSResponder& table) : tests::StackDNS(*stack().ns, table) {}
};

types::TCPMapping mapping(int overlayPort, int hostPort) {
  types::TCPMapping m;
  m.Listen.port = std::uint16_t(overlayPort);
  m.Mapped.ip = types::IP::Parse("127.0.0.1");
  m.Mapped.port = std::uint16_t(hostPort);
  return m;
}

TEST(ProxyOnNetstack, ResolverAsksTheNameServerThroughTheStack) {
  // Forty addresses take 40 * 16 = 640 bytes before any DNS framing, more than the 512 that fit
  // over UDP, so "big.test" has to be asked again over TCP. The decimal digits are parsed as hex
  // (i = 10 gives 200::10), which still keeps the addresses distinct.
  std::vector<types::testing::DNSResponder::IP6> many;
  for (int i = 1; i <= 40; ++i)
    many.push_back(types::IP::Parse("200::" + std::to_string(i))->bytes);
  types::testing::DNSResponder table(
      {{"small.test", {types::IP::Parse("200::abc")->bytes}}, {"big.test", many}});
  // Declared after `table`, so it is destroyed first and its threads are joined before the table
  // they read goes away.
  stackDNS dns(table);
  std::vector<std::string> printed;
  types::NameResolverOptions o;
  o.print = [&](const std::string& l) { printed.push_back(l); };
  types::NameResolver r(sockets().dial, stack().addr, o);  // no port: 53
  auto a = r.Resolve(nullptr, "small.test");
  ASSERT_TRUE(a.ok()) << a.err.text();
  EXPECT_EQ(a.value.String(), "200::abc");
  EXPECT_GE(dns.udpQueries, 1);
  // Checked before the large lookup: the short answer must have fitted over UDP without a TCP
  // retry.
  EXPECT_EQ(dns.tcpQueries, 0);
  auto b = r.Resolve(nullptr, "big.test");
  ASSERT_TRUE(b.ok()) << b.err.text();
  EXPECT_EQ(b.value.String(), "200::1");
  EXPECT_GE(dns.tcpQueries, 1);
  auto nx = r.Resolve(nullptr, "nx.test");
  EXPECT_EQ(nx.err.text(), "failed to lookup \"nx.test\": Domain name not found");
  // The count covers all three lookups together, not just the failed one.
  ASSERT_EQ(printed.size(), 1u);
}

// Each test gets its own host services and proxy on the shared stack. `services` is declared after
// the host services it forwards to, so it is also destroyed before them.
struct proxyFixture : public ::testing::Test {
  std::shared_ptr<const std::string> body =
      std::make_shared<const std::string>(platform::testing::Pattern(4 << 20, 21));
  platform::testing::TestService http{platform::testing::HTTPHandler(body)};
  platform::testing::TestService after{platform::testing::AnswerAfterEnd("the end\n")};
  std::unique_ptr<types::ProxyServices> services;
  std::string keyName;
  int webPort = 0, afterPort = 0;

  void SetUp() override {
    keyName = platform::HexEncode(stack().key) + ".pk.vel";
    types::ProxySettings s;
    s.socks = "127.0.0.1:0";
    s.nameserver = "[" + stack().addr + "]:53";
    // Fresh overlay ports for each test: a closed listener's port may still be held.
    static int base = 8000;
    // The static carries over between tests: the first gets ports 8010 and 8011, the second 8020
    // and 8021.
    base += 10;
    webPort = base;
    afterPort = base + 1;
    s.exposetcp = {mapping(webPort, http.Port()), mapping(afterPort, after.Port())};
    auto r = types::ProxyServices::Start(sockets(), s, nullptr);
    // A failure here leaves `services` null and skips the test body, but TearDown still runs,
    // hence its null check.
    ASSERT_TRUE(r.ok()) << r.err.text();
    services = std::move(r.value);
  }
  void TearDown() override {
    if (services) services->Close();
  }
  // Returns the status of std::system, 0 when curl succeeded. With --socks5-hostname curl passes
  // the name on unresolved, so the proxy does the lookup. The single quotes keep the shell from
  // treating the brackets of an IPv6 URL as a pattern.
  int curl(const std::string& url, std::string* out) {
    const std::string file = "/tmp/wayfold_proxy_netstack_" + std::to_string(::getpid());
    const std::string cmd = "curl -sS --max-time 60 --socks5-hostname " + services->SOCKSAddr() +
                            " -o " + file + " '" + url + "'";
    const int st = std::system(cmd.c_str());
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    // Removed after each call so that a later transfer that fails early cannot pick up the
    // previous body.
    std::remove(file.c_str());
    return st;
  }
};

TEST_F(proxyFixture, CurlReachesAnExposedPortByKeyLabelLiteralAndDNS) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  types::testing::DNSResponder table({{"web.test", {types::IP::Parse(stack().addr)->bytes}}});
  stackDNS dns(table);
  for (const std::string& url : {"http://" + keyName + ":" + std::to_string(webPort) + "/",
                                 "http://www." + keyName + ":" + std::to_string(webPort) + "/",
                                 "http://[" + stack().addr + "]:" + std::to_string(webPort) + "/",
                                 "http://web.test:" + std::to_string(webPort) + "/"}) {
    std::string got;
    EXPECT_EQ(curl(url, &got), 0) << url;
    // Compared inside EXPECT_TRUE so that a mismatch reports the size rather than dumping 4 MiB.
    EXPECT_TRUE(got == *body) << url << ": " << got.size() << " bytes";
  }
  EXPECT_GE(dns.udpQueries, 1);
}

TEST_F(proxyFixture, HalfCloseThroughSOCKSAndTheExposedPort) {
  auto c = platform::DialTCP(services->SOCKSAddr());
  ASSERT_TRUE(c.ok());
  // The greeting (version 5, one method, no authentication) and the CONNECT request by domain name
  // go out in one write, without waiting for the method reply. The name's length must fit one
  // byte, and the port follows high byte first: 8021 is sent as 0x1f, 0x55.
  std::vector<std::uint8_t> req{5, 1, 0, 5, 1, 0, 3, std::uint8_t(keyName.size())};
  req.insert(req.end(), keyName.begin(), keyName.end());
  req.push_back(std::uint8_t(afterPort >> 8));
  req.push_back(std::uint8_t(afterPort));
  ASSERT_TRUE(c.value->Write(req).ok());
  // Two bytes of method reply, then the first four of the CONNECT reply, so head[3] is the reply
  // code and head[5] the address type.
  std::uint8_t head[2 + 4];
  ASSERT_TRUE(platform::ReadFull(*c.value, head).ok());
  ASSERT_EQ(head[3], 0) << "reply " << int(head[3]);
  // The bound address and port must be consumed or they would be read as part of the answer: 16 +
  // 2 bytes for IPv6, 4 + 2 for IPv4.
  std::vector<std::uint8_t> bound(head[5] == 4 ? 18 : 6);
  ASSERT_TRUE(platform::ReadFull(*c.value, bound).ok());
  const std::string request = platform::testing::Pattern(300000, 2);
  ASSERT_TRUE(c.value->Write(Bytes(request)).ok());
  // Ends only the writing side. The end has to travel through the proxy and the exposed port to
  // the service, while the opposite direction stays open for the answer; the byte count in that
  // answer shows nothing was lost before the end.
  ASSERT_TRUE(c.value->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*c.value), "got 300000 bytes\nthe end\n");
}

}  // namespace
}  // namespace wayfold
