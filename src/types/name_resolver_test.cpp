/*
 * The tests put every form of name through NameResolver and check the address, the error text and
 * the printed lines. Real lookups go to a DNSResponder: the resolver is configured with an overlay
 * address, and the recorder's dial notes each request and connects to the responder over the host
 * network instead. This shows both what the resolver asked for and what it made of the answer. Key
 * names and literals must leave no trace in those records.
 */
#include "src/types/name_resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/hex.h"
#include "src/address/address.h"
#include "src/types/dns_testing.h"

namespace wayfold::types {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// 64 hex digits, so exactly the 32 bytes of a full key.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Dereferences without a check, so the text must be a valid literal.
IP ip6(const std::string& text) { return *IP::Parse(text); }
testing::DNSResponder::IP6 raw(const std::string& text) { return ip6(text).bytes; }

// Records what the resolver prints and which connections it asks for.
struct recorder {
  // Guards both lists while lookups run, as ConcurrentLookups appends from many threads.
  std::mutex mu;
  std::vector<std::string> printed;
  std::vector<std::string> dials;
  // The print function captures `this`, so a recorder must outlive the resolvers using it; the
  // tests declare it first. One second per query keeps failing lookups short.
  NameResolverOptions options() {
    NameResolverOptions o;
    o.queryTimeout = 1s;
    o.print = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      printed.push_back(l);
    };
    return o;
  }
  // A dial that records the request and reaches `to` over the host network instead.
  DialFunc via(std::string to) {
    // `to` is copied into the function, while the recorder is reached through `this`. The address
    // recorded is the one the resolver asked for, not the one connected to.
    return [this, to](const std::shared_ptr<Context>& ctx, const std::string& net,
                      const std::string& addr) {
      {
        std::lock_guard<std::mutex> g(mu);
        dials.push_back(net + " " + addr);
      }
      return HostDNSDial(ctx, net, to);
    };
  }
};

TEST(NameResolver, KeyNames) {
  std::vector<std::uint8_t> shortKey;
  ASSERT_TRUE(platform::HexDecode("0123456789abcdef", &shortKey).ok());
  address::PublicKeyBytes padded{};
  // Builds the expected key independently: 8 decoded bytes followed by 24 zero bytes, as
  // KeyNameAddress should fill it.
  std::copy(shortKey.begin(), shortKey.end(), padded.begin());
  const std::string shortAddr = address::AddrForKey(padded)->String();
  struct tc {
    std::string name;
    std::string addr;  // empty: an error naming the hex step
  } cases[] = {
      {kKey + ".pk.vel", "207:dcba:9876:5432:10fe:dcba:9876:5432"},
      {"www." + kKey + ".pk.vel", "207:dcba:9876:5432:10fe:dcba:9876:5432"},
      {"a.b.c." + kKey + ".pk.vel", "207:dcba:9876:5432:10fe:dcba:9876:5432"},
      {kKey + "ffff.pk.vel", "207:dcba:9876:5432:10fe:dcba:9876:5432"},  // cut to 32 bytes
      {"0123456789abcdef.pk.vel", shortAddr},                            // zero-filled
      {"0123456789ABCDEF.pk.vel", shortAddr},
      {".pk.vel", "200::"},  // no digits: the all-zero key
      {"abc.pk.vel", ""},    // odd length
      {"zz.pk.vel", ""},     // not hex
      {kKey + ".x.pk.vel", ""},
  };
  recorder rec;
  NameResolver r(nullptr, "", rec.options());
  for (const tc& t : cases) {
    platform::Result<IP> got = r.Resolve(nullptr, t.name);
    if (t.addr.empty()) {
      EXPECT_FALSE(got.ok()) << t.name;
      // Looks for the word "hex" so that only a failure of the decoding step passes.
      EXPECT_NE(got.err.text().find("hex"), std::string::npos) << got.err.text();
    } else {
      ASSERT_TRUE(got.ok()) << t.name << ": " << got.err.text();
      EXPECT_EQ(got.value.String(), t.addr) << t.name;
    }
  }
  EXPECT_TRUE(rec.printed.empty());  // no lookups
}

TEST(NameResolver, IPLiteralsNeedNoLookup) {
  recorder rec;
  // A name server is set here, so any lookup would go through the recording dial and show up in
  // `dials`.
  NameResolver r(rec.via("127.0.0.1:1"), "[200:1234::53]:53", rec.options());
  auto a = r.Resolve(nullptr, "200:1234::1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.String(), "200:1234::1");
  auto b = r.Resolve(nullptr, "192.0.2.1");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b.value.is_v4);
  EXPECT_EQ(b.value.String(), "192.0.2.1");
  EXPECT_TRUE(rec.dials.empty());
}

TEST(NameResolver, NameServerWithoutPortUsesPort53) {
  struct tc {
    std::string setting, server;
  } cases[] = {
      {"[200:1234::53]:5353", "[200:1234::53]:5353"},
      {"200:1234::53", "[200:1234::53]:53"},
      {"[200:1234::53]", "[200:1234::53]:53"},
      {"10.0.0.1", "10.0.0.1:53"},
      {"", ""},
  };
  // No dial is needed, since the constructor only normalises the setting and connects to nothing.
  for (const tc& t : cases) EXPECT_EQ(NameResolver(nullptr, t.setting).NameServer(), t.server);
}

TEST(NameResolver, LooksUpThroughTheDialGiven) {
  testing::DNSResponder dns({{"host.test", {raw("200:1234::80"), raw("200:1234::81")}},
                             {"upper.abcd.pk.vel", {raw("200:9::1")}}});
  recorder rec;
  NameResolver r(rec.via(dns.Addr()), "[200:1234::53]:53", rec.options());
  auto a = r.Resolve(nullptr, "host.test");
  ASSERT_TRUE(a.ok()) << a.err.text();
  // The responder holds two addresses for the name; the resolver returns the first.
  EXPECT_EQ(a.value.String(), "200:1234::80");
  // The configured server is dialled, whatever address c-ares had in mind; UDP first.
  ASSERT_FALSE(rec.dials.empty());
  // The first request must be UDP; TCP is for truncated answers, and this one fits.
  EXPECT_EQ(rec.dials.front(), "udp [200:1234::53]:53");
  EXPECT_EQ(dns.TCPQueries(), 0);
  // The suffix is compared with its case: an upper-case one is an ordinary DNS name.
  auto u = r.Resolve(nullptr, "upper.abcd.PK.VEL");
  // If case were ignored, "abcd" would be decoded as a key and its overlay address returned
  // instead of the DNS answer.
  ASSERT_TRUE(u.ok()) << u.err.text();
  EXPECT_EQ(u.value.String(), "200:9::1");
}

TEST(NameResolver, TruncatedAnswerIsAskedAgainOverTCP) {
  std::vector<testing::DNSResponder::IP6> many;
  // Forty addresses take 640 bytes even without record headers, more than the 512 of a plain DNS
  // answer over UDP.
  for (int i = 1; i <= 40; ++i) many.push_back(raw("200:1234::" + std::to_string(i)));
  testing::DNSResponder dns({{"big.test", many}});
  recorder rec;
  NameResolver r(rec.via(dns.Addr()), "200:1234::53", rec.options());
  auto a = r.Resolve(nullptr, "big.test");
  ASSERT_TRUE(a.ok()) << a.err.text();
  EXPECT_EQ(a.value.String(), "200:1234::1");
  // Lower bounds, because c-ares may send a query more than once.
  EXPECT_GE(dns.UDPQueries(), 1);
  EXPECT_GE(dns.TCPQueries(), 1);
  bool sawTCP = false;
  for (const auto& d : rec.dials) sawTCP = sawTCP || d == "tcp [200:1234::53]:53";
  EXPECT_TRUE(sawTCP);
}

TEST(NameResolver, FailuresArePrintedAndReturned) {
  testing::DNSResponder dns({}, {"v4only.test"});
  recorder rec;
  NameResolver r(rec.via(dns.Addr()), "[200:1234::53]:53", rec.options());
  auto nx = r.Resolve(nullptr, "nx.test");
  ASSERT_FALSE(nx.ok());
  // The part after the colon is the text c-ares has for the status.
  EXPECT_EQ(nx.err.text(), "failed to lookup \"nx.test\": Domain name not found");
  auto v4 = r.Resolve(nullptr, "v4only.test");
  ASSERT_FALSE(v4.ok());
  std::lock_guard<std::mutex> g(rec.mu);
  ASSERT_EQ(rec.printed.size(), 2u);
  EXPECT_EQ(rec.printed[0], "failed to lookup nx.test due to error: Domain name not found");
  // A name with only an IPv4 address has no address for us.
  const bool noAddr = v4.err.text() == "no addresses for \"v4only.test\"" &&
                      rec.printed[1] == "failed to lookup v4only.test due to no addresses";
  // Both outcomes are accepted: c-ares may report success without an IPv6 address, or an error of
  // its own for the missing records. The returned error and the printed line must agree on which
  // it was.
  const bool noData = v4.err.text().starts_with("failed to lookup \"v4only.test\": ") &&
                      rec.printed[1].starts_with("failed to lookup v4only.test due to error: ");
  EXPECT_TRUE(noAddr || noData) << v4.err.text() << " / " << rec.printed[1];
}

TEST(NameResolver, UnreachableNameServerFails) {
  recorder rec;
  DialFunc refuse = [](const std::shared_ptr<Context>&, const std::string&,
                       const std::string&) -> platform::Result<std::unique_ptr<platform::Conn>> {
    // This text does not reach the caller, because sockConnect turns a failed dial into
    // ECONNREFUSED for c-ares. The test therefore checks only how the error starts.
    return {nullptr, platform::Error::New("no route to the name server")};
  };
  NameResolver r(refuse, "[200:1234::53]:53", rec.options());
  auto a = r.Resolve(nullptr, "host.test");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.err.text().starts_with("failed to lookup \"host.test\": ")) << a.err.text();
  // One line per failed lookup, however many dials were tried.
  EXPECT_EQ(rec.printed.size(), 1u);
}

TEST(NameResolver, CancelEndsAWaitingLookup) {
  testing::DNSResponder dns({}, {}, {"silent.test"});
  recorder rec;
  NameResolverOptions o = rec.options();
  // Longer than the 20 s limit checked below, so a lookup that ignored the cancel and ran into its
  // timeout would fail the test.
  o.queryTimeout = 30s;
  NameResolver r(rec.via(dns.Addr()), "[200:1234::53]:53", o);
  auto ctx = Context::Background();
  // Cancels only after a query has reached the responder, so the lookup is already under way.
  std::thread canceller([&] {
    while (dns.UDPQueries() == 0) std::this_thread::yield();
    ctx->Cancel();
  });
  const auto t0 = platform::MonoNow();
  auto a = r.Resolve(ctx, "silent.test");
  canceller.join();
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.err.Is(platform::ErrCanceled())) << a.err.text();
  EXPECT_LT(platform::MonoNow() - t0, 20s);
}

TEST(NameResolver, HostModeAsksOverTheHostNetwork) {
  testing::DNSResponder dns({{"host.test", {raw("200:1234::99")}}});
  recorder rec;
  NameResolverOptions o = rec.options();
  // Replaces the host's own name servers, which makes the result independent of the machine.
  o.TEST_hostServers = dns.Addr();
  // The null dial is never called: without a name server the resolver uses HostDNSDial.
  NameResolver r(nullptr, "", o);
  auto a = r.Resolve(nullptr, "host.test");
  ASSERT_TRUE(a.ok()) << a.err.text();
  EXPECT_EQ(a.value.String(), "200:1234::99");
  EXPECT_GE(dns.UDPQueries(), 1);
}

TEST(NameResolver, ConcurrentLookups) {
  testing::DNSResponder dns({{"host.test", {raw("200:1234::80")}}});
  recorder rec;
  NameResolver r(rec.via(dns.Addr()), "[200:1234::53]:53", rec.options());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // All threads share one resolver, while each call has its own c-ares channel and lookup state.
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] { ok += r.Resolve(nullptr, "host.test").ok(); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 16);
}

}  // namespace
}  // namespace wayfold::types
