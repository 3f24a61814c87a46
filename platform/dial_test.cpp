#include "platform/conn_testing.h"
#include "platform/dial.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/listener.h"
#include "platform/socks5_client.h"

namespace wayfold::platform {
namespace {

using namespace std::chrono_literals;

TEST(IP, ParseAndClasses) {
  struct tc {
    std::string in, text;
    bool v4, linkLocal, global, loopback;
  };
  // The link-local rows probe the edge of fe80::/10: febf::1 shares the first ten bits 1111111010
  // and belongs, while fec0::1 starts with 1111111011 and counts as global. An IPv4-mapped input
  // comes back as dotted text.
  std::vector<tc> cases = {
      {"1.2.3.4", "1.2.3.4", true, false, true, false},
      {"10.0.0.1", "10.0.0.1", true, false, true, false},
      {"127.0.0.1", "127.0.0.1", true, false, false, true},
      {"169.254.9.9", "169.254.9.9", true, true, false, false},
      {"255.255.255.255", "255.255.255.255", true, false, false, false},
      {"::ffff:1.2.3.4", "1.2.3.4", true, false, true, false},
      {"::1", "::1", false, false, false, true},
      {"::", "::", false, false, false, false},
      {"fe80::1", "fe80::1", false, true, false, false},
      {"fe80::1%eth0", "fe80::1%eth0", false, true, false, false},
      {"febf::1", "febf::1", false, true, false, false},
      {"fec0::1", "fec0::1", false, false, true, false},
      {"ff02::1", "ff02::1", false, false, false, false},
      {"2001:db8::1", "2001:db8::1", false, false, true, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.text) << c.in;
    EXPECT_EQ(ip->Is4(), c.v4) << c.in;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal) << c.in;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
  }
  // A zone is refused on IPv4 and may not be empty after "%"; brackets belong to the
  // address-with-port form, not to a bare IP.
  for (const char* bad : {"", "host", "1.2.3", "1.2.3.4%eth0", "::1%", "[::1]", "1.2.3.4.5"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
  EXPECT_EQ((TCPAddr{*ParseIP("fe80::1%lo"), 80}).String(), "[fe80::1%lo]:80");
  EXPECT_EQ((TCPAddr{*ParseIP("1.2.3.4"), 80}).String(), "1.2.3.4:80");
}

TEST(Lookup, LiteralsAndNames) {
  auto r = LookupIP("fe80::1%eth0");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].String(), "fe80::1");  // a literal's zone is not kept
  auto l = LookupIP("localhost");
  ASSERT_TRUE(l.ok()) << l.err.text();
  EXPECT_FALSE(l.value.empty());
  // The top-level name "invalid" is reserved, so no resolver should find it.
  EXPECT_TRUE(LookupIP("no-such-host.invalid").err);
}

TEST(Interfaces, LoopbackIsListed) {
  auto lo = InterfaceByName("lo");
  ASSERT_TRUE(lo.ok()) << lo.err.text();
  EXPECT_TRUE(lo.value.up);
  bool has127 = false;
  // Accumulates with "or" because the interface may list other addresses too, such as ::1.
  for (const auto& a : lo.value.addrs) has127 = has127 || (a.ip.String() == "127.0.0.1" && a.prefixLen == 8);
  EXPECT_TRUE(has127);
  EXPECT_EQ(InterfaceByName("no-such-if0").err.text(), "route ip+net: no such network interface");
}

TEST(Dial, ConnectBindRefuseCancel) {
  // Port 0 lets the system pick a free port; the text after the last colon of Addr() tells which
  // one.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = l.value->Addr().substr(l.value->Addr().rfind(':') + 1);
  TCPAddr dest{*ParseIP("127.0.0.1"), uint16_t(std::stoi(port))};
  TCPDialOptions o;
  o.local = TCPAddr{*ParseIP("127.0.0.1"), 0};
  // This can finish before Accept is called on the same thread: the kernel completes the
  // connection and queues it on the listener.
  auto c = DialTCPAddr(nullptr, dest, o);
  ASSERT_TRUE(c.ok()) << c.err.text();
  auto s = l.value->Accept();
  ASSERT_TRUE(s.ok());
  // Equality covers the port the system chose for the client, so both ends are known to be the
  // same connection.
  EXPECT_EQ(s.value->RemoteAddress(), c.value->LocalAddress());
  // A local address of the other family cannot be bound.
  o.local = TCPAddr{*ParseIP("::1"), 0};
  EXPECT_TRUE(DialTCPAddr(nullptr, dest, o).err);
  // Refused.
  l.value->Close();
  auto r = DialTCPAddr(nullptr, dest);
  EXPECT_EQ(r.err.text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  // A cancelled context gives up at once.
  auto ctx = Context::Background();
  ctx->Cancel();
  // The port refuses connections by now, so getting ErrCanceled() shows that cancellation wins
  // over the connect result.
  EXPECT_TRUE(DialTCPAddr(ctx.get(), dest).err.Is(ErrCanceled()));
  EXPECT_TRUE(DialUnixContext(ctx.get(), "/tmp/none").err.Is(ErrCanceled()));
  EXPECT_TRUE(DialTCPHostPort(nullptr, "127.0.0.1:x").err);
}

// A SOCKS5 server run by hand on one connection, to see the bytes the client sends.
struct socksScript {
  std::unique_ptr<Conn> server;
  std::vector<uint8_t> got;
  // Blocks until `n` bytes have arrived and appends them to `got`; on a failed read `got` is left
  // as it was. With n = 0, as for an empty password, nothing is added.
  bool read(size_t n) {
    std::vector<uint8_t> b(n);
    if (ReadFull(*server, b)) return false;
    got.insert(got.end(), b.begin(), b.end());
    return true;
  }
  void write(std::vector<uint8_t> b) { server->Write(b); }
};

TEST(SOCKS5Client, Bytes) {
  struct tc {
    std::optional<SOCKS5Auth> auth;
    std::string target;
    std::vector<uint8_t> request;  // what follows the greeting (and the auth exchange)
    uint8_t reply = 0;
    std::string err{};
  };
  // Version 5, command 1 (connect), a reserved 0, address type 3 (name), length 6, "host.x", then
  // the port high byte first: 0x01bb is 443. Types 1 and 4 below carry 4 and 16 address bytes with
  // no length.
  std::vector<uint8_t> domain = {5, 1, 0, 3, 6, 'h', 'o', 's', 't', '.', 'x', 0x01, 0xbb};
  std::vector<uint8_t> v4 = {5, 1, 0, 1, 1, 2, 3, 4, 0, 80};
  std::vector<uint8_t> v6 = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  std::vector<tc> cases = {
      {std::nullopt, "host.x:443", domain},
      {SOCKS5Auth{"user", ""}, "1.2.3.4:80", v4},
      {SOCKS5Auth{"user", "pw"}, "[::1]:80", v6},
      {std::nullopt, "1.2.3.4:80", v4, 5,
       "socks connect tcp p:1->1.2.3.4:80: unknown error connection refused"},
  };
  for (const auto& c : cases) {
    auto client = SOCKS5Client::New("p:1", c.auth);
    ASSERT_TRUE(client.ok());
    // The handshake runs over a socket pair, so nothing connects to "p:1"; that name only shows up
    // in the expected error text.
    auto [a, b] = platform::testing::MustSocketPair();
    socksScript s{std::move(b), {}};
    std::thread server([&] {
      s.read(3);
      // The third greeting byte is the one method offered: 2 for user and password, 0 for none.
      if (s.got[2] == 2) {
        s.write({5, 2});
        s.read(2);
        // The last byte read is the user length. Reading one more than that also takes the
        // password length, which is then last in turn: for "user" and "pw", 5 bytes and then 2.
        s.read(s.got.back() + 1);
        s.read(s.got.back());
        s.write({1, 0});
      } else {
        s.write({5, 0});
      }
      s.read(c.request.size());
      // A reply with the case's code and an all-zero IPv4 bound address and port.
      s.write({5, c.reply, 0, 1, 0, 0, 0, 0, 0, 0});
    });
    Error e = client.value.Handshake(*a, c.target);
    // Joining first makes `got` complete and free of concurrent writes before it is compared.
    server.join();
    EXPECT_EQ(e.text(), c.err);
    std::vector<uint8_t> want = {5, 1, uint8_t(c.auth ? 2 : 0)};
    if (c.auth) {
      want.push_back(1);
      want.push_back(uint8_t(c.auth->user.size()));
      want.insert(want.end(), c.auth->user.begin(), c.auth->user.end());
      want.push_back(uint8_t(c.auth->password.size()));
      want.insert(want.end(), c.auth->password.begin(), c.auth->password.end());
    }
    want.insert(want.end(), c.request.begin(), c.request.end());
    EXPECT_EQ(s.got, want) << c.target;
  }
  // Lengths travel in a single byte, so a user name of 256 bytes cannot be encoded.
  EXPECT_TRUE(SOCKS5Client::New("p:1", SOCKS5Auth{std::string(256, 'u'), ""}).err);
  EXPECT_TRUE(SOCKS5Client::New("no-port", std::nullopt).err);
}

TEST(SOCKS5Client, SilentProxyGivesUpOnCancel) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto client = SOCKS5Client::New(l.value->Addr(), std::nullopt);
  ASSERT_TRUE(client.ok());
  auto ctx = Context::Background();
  std::thread cancel([&] {
    auto s = l.value->Accept();  // accept, then say nothing
    ctx->Cancel();
    // Keeps `s` in scope past the cancel, so that the dial ends through its context and not
    // because the peer went away.
    std::this_thread::sleep_for(50ms);
  });
  auto c = client.value.Dial(ctx.get(), "1.2.3.4:5");
  cancel.join();
  EXPECT_TRUE(c.err);
  EXPECT_NE(c.err.text().find("context canceled"), std::string::npos) << c.err.text();
}

}  // namespace
}  // namespace wayfold::platform
