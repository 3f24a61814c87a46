/*
 * Runs ProxyServices over real loopback sockets and checks its three start-up outcomes: everything
 * serves, a mapping fails and Start returns an error, or the SOCKS address fails and is merely
 * logged. Traffic goes to an echo service, so getting the same bytes back proves the whole relay
 * path.
 */
#include "src/types/proxy_services.h"

#include <gtest/gtest.h>

#include "platform/hostport.h"
#include "platform/net_testing.h"

namespace wayfold::types {
namespace {

using platform::testing::Bytes;
using platform::testing::ReadAll;

// Host sockets on loopback standing in for the overlay stack.
OverlaySockets loopback() {
  OverlaySockets n;
  n.dial = [](const std::shared_ptr<platform::Context>& ctx, const std::string& net,
              const std::string& a) { return HostDNSDial(ctx, net, a); };
  n.listenTCP = [](const std::string& a) { return platform::ListenTCP("127.0.0.1" + a); };
  return n;
}

// Lets the system choose a port, then gives up the listener on return so that the caller can bind
// the same number. The port follows the last colon of the address.
int freePort() {
  auto l = platform::ListenTCP("127.0.0.1:0");
  const std::string a = l.value->Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

TEST(ProxyServices, StartsSOCKSAndEveryMappingInOrder) {
  platform::testing::TestService echo(platform::testing::EchoHandler);
  auto log = std::make_shared<platform::testing::RecordingLogger>();
  ProxySettings s;
  s.socks = "127.0.0.1:0";
  const int p1 = freePort(), p2 = freePort();
  for (int p : {p1, p2}) {
    TCPMapping m;
    m.Listen.port = std::uint16_t(p);
    m.Mapped.ip = IP::Parse("127.0.0.1");
    m.Mapped.port = std::uint16_t(echo.Port());
    s.exposetcp.push_back(m);
  }
  auto started = ProxyServices::Start(loopback(), s, log);
  ASSERT_TRUE(started.ok()) << started.err.text();
  auto& svc = *started.value;
  ASSERT_FALSE(svc.SOCKSAddr().empty());
  for (int p : {p1, p2}) {
    auto c = platform::DialTCP("127.0.0.1:" + std::to_string(p));
    ASSERT_TRUE(c.ok());
    c.value->Write(Bytes("hello"));
    // Ends the sending side, so the echo finishes and ReadAll sees the end of the stream.
    c.value->CloseWrite();
    EXPECT_EQ(ReadAll(*c.value), "hello");
  }
  // SOCKS through the same sockets reaches the echo service by IP literal.
  auto c = platform::DialTCP(svc.SOCKSAddr());
  ASSERT_TRUE(c.ok());
  // Two SOCKS5 messages sent at once: the greeting 5,1,0 offers one method, no authentication; the
  // rest asks for CONNECT to an IPv4 address, with the port high byte first.
  std::vector<std::uint8_t> req{
      5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(echo.Port() >> 8), std::uint8_t(echo.Port())};
  ASSERT_TRUE(c.value->Write(req).ok());
  // Two bytes of method choice plus a ten-byte IPv4 reply, hence the reply code at index 3.
  std::uint8_t ans[12];
  ASSERT_TRUE(platform::ReadFull(*c.value, ans).ok());
  EXPECT_EQ(ans[1], 0);  // method
  EXPECT_EQ(ans[3], 0);  // reply: succeeded
  svc.Close();
}

TEST(ProxyServices, MappingThatCannotListenIsAnError) {
  platform::testing::TestService echo(platform::testing::EchoHandler);
  ProxySettings s;
  TCPMapping m;
  m.Listen.port = std::uint16_t(freePort());
  m.Mapped.ip = IP::Parse("127.0.0.1");
  m.Mapped.port = std::uint16_t(echo.Port());
  // The first mapping still holds the port when the second tries to bind it.
  s.exposetcp = {m, m};  // the same overlay port twice
  auto started = ProxyServices::Start(loopback(), s, nullptr);
  EXPECT_FALSE(started.ok());
}

TEST(ProxyServices, SOCKSAddressInUseIsLoggedAndTheRestRuns) {
  // Stays in scope for the whole test, which keeps the address occupied while Start tries it.
  auto taken = platform::ListenTCP("127.0.0.1:0");
  auto log = std::make_shared<platform::testing::RecordingLogger>();
  ProxySettings s;
  s.socks = taken.value->Addr();
  auto started = ProxyServices::Start(loopback(), s, log);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value->SOCKSAddr(), "");
  EXPECT_EQ(log->Count("SOCKS5: failed to listen on " + s.socks), 1);
}

}  // namespace
}  // namespace wayfold::types
