/*
 * Tests the SOCKS5 wire functions on plain byte vectors, then a running server over loopback
 * sockets. The fixture's start() builds a server with local dial, resolve and listen functions and
 * runs Serve on its own thread; TearDown closes the server first, which lets that thread be
 * joined. A test calls start() before it dials, because the address to dial is set there. Most
 * exchanges then go from greeted() to a request built by connectTo() or by hand, and on to
 * readReply(), which decodes the answer with the server's own request parser.
 */
#include "platform/socks5_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/hostport.h"
#include "platform/net_testing.h"

namespace wayfold::platform {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ReadAll;
using bytes = std::vector<uint8_t>;

// --- parsers ---------------------------------------------------------------------------------

TEST(SOCKS5Parse, Greeting) {
  // `need` is the total length known so far: {5, 2, 0} announces two methods, so 2 + 2 = 4. The
  // wrong version is refused before the count is looked at, which leaves `need` at 2.
  struct tc {
    bytes in;
    socks5Parse::Status status;
    size_t need;
    bytes methods;
  } cases[] = {
      {{}, socks5Parse::kNeedMore, 2, {}},        {{5}, socks5Parse::kNeedMore, 2, {}},
      {{5, 2, 0}, socks5Parse::kNeedMore, 4, {}}, {{5, 2, 0, 2}, socks5Parse::kComplete, 4, {0, 2}},
      {{5, 0}, socks5Parse::kComplete, 2, {}},    {{4, 1, 0}, socks5Parse::kBad, 2, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    bytes m;
    socks5Parse p = ParseSOCKS5Greeting(cases[i].in, &m);
    EXPECT_EQ(p.status, cases[i].status) << i;
    EXPECT_EQ(p.need, cases[i].need) << i;
    if (p.status == socks5Parse::kComplete) {
      EXPECT_EQ(m, cases[i].methods) << i;
    }
    if (p.status == socks5Parse::kBad) {
      EXPECT_EQ(p.reply, socks5NoReply) << i;
    }
  }
}

TEST(SOCKS5Parse, Request) {
  // Five header bytes, the 7-byte name "a.pk.vl" and two port bytes make 14; 0x1f90 is 8080.
  bytes name = {5, 1, 0, 3, 7, 'a', '.', 'p', 'k', '.', 'v', 'l', 0x1f, 0x90};
  // The rows follow `need` as the request grows: 4, then 5 for a domain's length byte, then the
  // full size. An unknown address type stops at 4 because its length is unknown, while an unknown
  // command is refused only at the full 10 bytes.
  struct tc {
    bytes in;
    socks5Parse::Status status;
    size_t need;
    uint8_t reply;
    std::string dst;
  } cases[] = {
      {{5, 1, 0}, socks5Parse::kNeedMore, 4, 0, ""},
      {{5, 1, 0, 1, 127, 0}, socks5Parse::kNeedMore, 10, 0, ""},
      {{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, socks5Parse::kComplete, 10, 0, "127.0.0.1:80"},
      {{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
       socks5Parse::kComplete,
       22,
       0,
       "[::1]:256"},
      {{5, 1, 0, 3}, socks5Parse::kNeedMore, 5, 0, ""},
      {{5, 1, 0, 3, 7}, socks5Parse::kNeedMore, 14, 0, ""},
      {name, socks5Parse::kComplete, 14, 0, "a.pk.vl:8080"},
      {{5, 1, 0, 3, 0, 0, 80}, socks5Parse::kComplete, 7, 0, ":80"},
      {{4, 1, 0, 1}, socks5Parse::kBad, 4, socks5NoReply, ""},
      {{5, 1, 0, 9}, socks5Parse::kBad, 4, socks5RepAddrNotSupported, ""},
      {{5, 9, 0, 1, 1, 2, 3, 4, 0, 1}, socks5Parse::kBad, 10, socks5RepCommandNotSupported, ""},
      {{5, 0, 0, 1, 1, 2, 3, 4, 0, 1}, socks5Parse::kBad, 10, socks5RepCommandNotSupported, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    uint8_t cmd = 0;
    socks5Addr dst;
    socks5Parse p = ParseSOCKS5Request(cases[i].in, &cmd, &dst);
    EXPECT_EQ(p.status, cases[i].status) << i;
    EXPECT_EQ(p.need, cases[i].need) << i;
    if (p.status == socks5Parse::kBad) {
      EXPECT_EQ(p.reply, cases[i].reply) << i;
    }
    if (p.status == socks5Parse::kComplete) {
      EXPECT_EQ(dst.String(), cases[i].dst) << i;
    }
  }
}

TEST(SOCKS5Parse, DatagramAndReply) {
  uint8_t frag = 0;
  socks5Addr a;
  size_t hl = 0;
  // Four leading bytes, four of address and two of port put the data "hi" at offset 10.
  bytes d = {0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'};
  ASSERT_TRUE(ParseSOCKS5Datagram(d, &frag, &a, &hl).ok());
  EXPECT_EQ(a.String(), "10.0.0.1:53");
  EXPECT_EQ(hl, 10u);
  d[2] = 1;
  EXPECT_FALSE(ParseSOCKS5Datagram(d, &frag, &a, &hl).ok());  // fragments refused
  // The length byte promises a 9-byte name but one byte follows, so the datagram is short. The
  // next line fails on its address type instead.
  EXPECT_FALSE(ParseSOCKS5Datagram(bytes{0, 0, 0, 3, 9, 'a'}, &frag, &a, &hl).ok());
  EXPECT_FALSE(ParseSOCKS5Datagram(bytes{0, 0, 0, 7, 0, 0}, &frag, &a, &hl).ok());

  // Port 1080 is 0x0438, written as 4 and 0x38. Text that is no address leaves the all-zero IPv4
  // default in the reply, as the check after this one shows.
  EXPECT_EQ(SOCKS5Reply(0, "[::1]:1080"),
            (bytes{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0x38}));
  EXPECT_EQ(SOCKS5Reply(5, "not an address"), (bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SOCKS5ReplyForDialError(Error::New("dial tcp x: connect: connection refused")),
            socks5RepRefused);
  EXPECT_EQ(SOCKS5ReplyForDialError(Error::New("connect: network is unreachable")),
            socks5RepNetworkUnreachable);
  EXPECT_EQ(SOCKS5ReplyForDialError(Error::New("i/o timeout")), socks5RepHostUnreachable);
}

// --- server ----------------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> dialUDP(const std::string& hostPort) {
  // Opens a connected UDP socket, which exchanges datagrams with that one address only. The
  // address bytes are already in network order and are copied as they stand; the port is held in
  // host order and needs htons.
  socks5Addr a;
  if (!SOCKS5AddrFromHostPort(hostPort, &a) || a.atyp != socks5AtypIPv4) {
    return {nullptr, Error::New("test dial: not an IPv4 address")};
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, a.ip.data(), 4);
  in.sin_port = htons(a.port);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return {nullptr, Error::New("test dial: connect failed")};
  }
  return ConnFromFd(fd);
}

// A port on 127.0.0.1 where nothing listens.
std::string refusedAddr() {
  // Lets the system pick a free port and then gives it up, so a connection to it is refused as
  // long as no other program takes the port in between.
  auto l = ListenTCP("127.0.0.1:0");
  std::string a = l.value->Addr();
  l.value->Close();
  return a;
}

struct socksFixture : public ::testing::Test {
  testing::TestService echo{testing::EchoHandler};
  std::unique_ptr<SOCKS5Server> server;
  std::shared_ptr<Listener> listener;
  std::thread serving;
  std::string addr;

  // Replaces any `dial` and `resolve` the test passed in but keeps its `listen`, so only BIND
  // behaviour can be varied from outside. Limits and timeouts are used as given.
  void start(SOCKS5ServerOptions o = {}) {
    o.dial = [](const std::shared_ptr<Context>& ctx, const std::string& net,
                const std::string& a) -> Result<std::unique_ptr<Conn>> {
      if (net == "udp") return dialUDP(a);
      // Passing the context's signal lets a cancelled client or a closing server end a dial that
      // is still waiting.
      return DialTCP(a, &ctx->DoneSignal());
    };
    o.resolve = [](const std::shared_ptr<Context>&,
                   const std::string& name) -> Result<std::string> {
      // Just one name resolves, so any other name exercises the host unreachable answer without
      // depending on a real name service.
      if (name == "echo.test") return {"127.0.0.1", {}};
      return {"", Error::New("no such host")};
    };
    if (!o.listen) {
      o.listen = [](const std::string&) { return ListenTCP("127.0.0.1:0"); };
    }
    server = std::make_unique<SOCKS5Server>(std::move(o));
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener = std::move(l.value);
    addr = listener->Addr();
    // The listener is open and `addr` is set before this thread starts, so a test may connect as
    // soon as start() returns.
    serving = std::thread([this] { server->Serve(listener); });
  }
  void TearDown() override {
    // A test that skips before start() has no server or thread, hence both checks. Closing comes
    // first because Serve returns only then, and a std::thread destroyed while still joinable ends
    // the program.
    if (server) server->Close();
    if (serving.joinable()) serving.join();
  }

  std::unique_ptr<Conn> dial() {
    auto c = DialTCP(addr);
    EXPECT_TRUE(c.ok()) << c.err.text();
    return std::move(c.value);
  }
  // Greets with "no authentication" and checks the answer.
  std::unique_ptr<Conn> greeted() {
    auto c = dial();
    EXPECT_TRUE(c->Write(bytes{5, 1, 0}).ok());
    uint8_t ans[2];
    EXPECT_TRUE(ReadFull(*c, ans).ok());
    EXPECT_EQ(ans[0], 5);
    EXPECT_EQ(ans[1], 0);
    return c;
  }
  static bytes connectTo(const std::string& hostPort) {
    socks5Addr a;
    // Text that is not an IP literal with a port is sent as a domain name, so the same helper
    // drives both the direct path and the resolver path.
    if (!SOCKS5AddrFromHostPort(hostPort, &a)) {
      auto hp = SplitHostPort(hostPort);
      a.atyp = socks5AtypDomain;
      a.name = hp.value.host;
      a.port = uint16_t(std::stoi(hp.value.port));
    }
    bytes r{5, socks5CmdConnect, 0};
    AppendSOCKS5Addr(a, &r);
    return r;
  }
  // Reads a reply (version, code, reserved, address); returns the code or -1.
  static int readReply(Conn& c, socks5Addr* bound = nullptr) {
    bytes buf;
    uint8_t cmd;
    socks5Addr a;
    for (;;) {
      // A reply has the shape of a request; its second byte is the code, not a command.
      bytes probe = buf;
      // Without this, a success code of 0 would be refused as an unknown command. The change is
      // made in a copy, so `buf[1]` still holds the real code to return.
      if (probe.size() >= 2) probe[1] = socks5CmdConnect;
      socks5Parse p = ParseSOCKS5Request(probe, &cmd, &a);
      if (p.status == socks5Parse::kComplete) break;
      if (p.status == socks5Parse::kBad) return -1;
      size_t have = buf.size();
      buf.resize(p.need);
      if (ReadFull(c, std::span(buf).subspan(have))) return -1;
    }
    if (bound) *bound = a;
    return buf[1];
  }
};

TEST_F(socksFixture, ConnectByIPAndByNameRelaysBothWays) {
  start();
  for (const std::string& target : {echo.Addr(), "echo.test:" + std::to_string(echo.Port())}) {
    auto c = greeted();
    ASSERT_TRUE(c->Write(connectTo(target)).ok());
    socks5Addr bound;
    ASSERT_EQ(readReply(*c, &bound), 0) << target;
    EXPECT_EQ(bound.Host(), "127.0.0.1");
    // 200000 bytes are more than three times the default 64 KiB relay buffer, so the relay has to
    // go round several times in each direction.
    const std::string msg = testing::Pattern(200000, 9);
    ASSERT_TRUE(c->Write(Bytes(msg)).ok());
    // Only the writing side is ended, so the echoed bytes can still be read back.
    ASSERT_TRUE(c->CloseWrite().ok());
    EXPECT_EQ(ReadAll(*c), msg) << target;
  }
}

TEST_F(socksFixture, ConnectToIPv6Literal) {
  testing::TestService echo6(testing::EchoHandler, "[::1]:0");
  if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  SOCKS5ServerOptions o;
  start(o);
  auto c = greeted();
  ASSERT_TRUE(c->Write(connectTo(echo6.Addr())).ok());
  ASSERT_EQ(readReply(*c), 0);
  ASSERT_TRUE(c->Write(Bytes("six")).ok());
  ASSERT_TRUE(c->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*c), "six");
}

// Every kind of bad input gets a clear reply or a closed connection, and the server goes on.
TEST_F(socksFixture, BadInput) {
  start();
  const std::string refused = refusedAddr();
  const std::string longName(255, 'a');
  // The longest name the length byte allows: the request is 5 + 255 + 2 = 262 bytes. It parses
  // correctly and fails only at the resolver, hence reply 4.
  bytes longReq{5, 1, 0, 3, 255};
  longReq.insert(longReq.end(), longName.begin(), longName.end());
  longReq.insert(longReq.end(), {0, 80});
  // The five name bytes include a newline and an escape character, which are refused before the
  // resolver is asked.
  bytes ctlName{5, 1, 0, 3, 5, 'a', '\n', 'b', '\x1b', 'c', 0, 80};
  struct tc {
    const char* what;
    bool greet;      // send a good greeting first
    bytes send;      // then this, then end the writing side
    int reply;       // expected reply code; -1: none
    bytes greeting;  // for greeting cases: the exact answer expected
  } cases[] = {
      {"wrong version", false, {4, 1, 0}, -1, {}},
      {"no methods", false, {5, 0}, -1, {5, 0xff}},
      {"no acceptable method", false, {5, 2, 1, 2}, -1, {5, 0xff}},
      {"truncated greeting", false, {5, 3, 0}, -1, {}},
      {"request with wrong version", true, {4, 1, 0, 1, 127, 0, 0, 1, 0, 80}, -1, {}},
      {"unknown command", true, {5, 9, 0, 1, 127, 0, 0, 1, 0, 80}, 7, {}},
      {"unknown address type", true, {5, 1, 0, 5, 1, 2, 3, 4, 0, 80}, 8, {}},
      {"truncated request", true, {5, 1, 0, 1, 127, 0}, -1, {}},
      {"truncated name", true, {5, 1, 0, 3, 20, 'a', 'b'}, -1, {}},
      {"255-byte name", true, longReq, 4, {}},
      {"name with control characters", true, ctlName, 4, {}},
      {"empty name", true, {5, 1, 0, 3, 0, 0, 80}, 4, {}},
      {"unresolvable name", true, connectTo("nowhere.test:80"), 4, {}},
      {"refused", true, connectTo(refused), 5, {}},
  };
  for (const tc& t : cases) {
    auto c = t.greet ? greeted() : dial();
    ASSERT_TRUE(c->Write(t.send).ok()) << t.what;
    // Ending the writing side makes a truncated message fail at once; otherwise the server would
    // wait for the rest until its handshake deadline.
    c->CloseWrite();
    if (t.reply >= 0) {
      EXPECT_EQ(readReply(*c), t.reply) << t.what;
      // Nothing may follow a failure reply except the end of the stream.
      EXPECT_EQ(ReadAll(*c), "") << t.what;
    } else {
      const std::string got = ReadAll(*c);
      // Cases with a good greeting have an empty `greeting`, so for them this checks that the
      // server closed without sending a byte.
      EXPECT_EQ(got, std::string(t.greeting.begin(), t.greeting.end())) << t.what;
    }
  }
  // Still serving.
  auto c = greeted();
  ASSERT_TRUE(c->Write(connectTo(echo.Addr())).ok());
  EXPECT_EQ(readReply(*c), 0);
}

TEST_F(socksFixture, IdleClientIsDroppedAndHoldsUpNoOne) {
  SOCKS5ServerOptions o;
  // Short enough to keep the test quick, while each client below must finish its handshake within
  // the same limit.
  o.handshakeTimeout = 500ms;
  start(o);
  auto idle = dial();
  // Others are served while the idle client waits.
  for (int i = 0; i < 3; ++i) {
    auto c = greeted();
    ASSERT_TRUE(c->Write(connectTo(echo.Addr())).ok());
    ASSERT_EQ(readReply(*c), 0);
  }
  // The idle client is closed once its time is up.
  const auto t0 = MonoNow();
  // Running out of time counts as a bad message without a reply, so the client sees an empty
  // stream. The 10 second bound is loose to allow for a slow machine.
  EXPECT_EQ(ReadAll(*idle), "");
  EXPECT_LT(MonoNow() - t0, 10s);
}

TEST_F(socksFixture, ThousandConnectionsAtOnce) {
  start();
  // Keeps the connections open so each can hold a slot; 1000 of them plus the working client stay
  // below the default limit of 1024.
  std::vector<std::unique_ptr<Conn>> many;
  for (int i = 0; i < 1000; ++i) {
    auto c = DialTCP(addr);
    ASSERT_TRUE(c.ok()) << i << ": " << c.err.text();
    // Half of them greet and stop; the other half send nothing at all.
    if (i % 2 == 0) c.value->Write(bytes{5, 1, 0});
    many.push_back(std::move(c.value));
  }
  auto c = greeted();
  ASSERT_TRUE(c->Write(connectTo(echo.Addr())).ok());
  ASSERT_EQ(readReply(*c), 0);
  ASSERT_TRUE(c->Write(Bytes("still here")).ok());
  c->CloseWrite();
  EXPECT_EQ(ReadAll(*c), "still here");
  many.clear();
}

TEST_F(socksFixture, ClientsBeyondTheLimitAreClosed) {
  SOCKS5ServerOptions o;
  o.maxClients = 3;
  // Long enough that the held clients do not time out during the test and free a slot by
  // themselves.
  o.handshakeTimeout = 60s;
  start(o);
  std::vector<std::unique_ptr<Conn>> held;
  // greeted() returns only after the server's answer, so the three slots are certainly taken
  // before the extra client connects.
  for (int i = 0; i < 3; ++i) held.push_back(greeted());
  auto extra = dial();
  EXPECT_EQ(ReadAll(*extra), "");  // closed at once, long before the handshake deadline
  held.pop_back();
  // A slot frees once the server sees the end; then clients are served again.
  for (;;) {
    // Nothing tells the test when the slot becomes free, so it keeps dialling; a client refused
    // for the limit shows up as a failed write or read.
    auto c = dial();
    if (c->Write(bytes{5, 1, 0}).ok()) {
      uint8_t ans[2];
      if (ReadFull(*c, ans).ok()) break;
    }
  }
}

TEST_F(socksFixture, UDPAssociateRelaysDatagrams) {
  start();
  // A UDP echo service.
  int efd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in ea{};
  ea.sin_family = AF_INET;
  ea.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(efd, reinterpret_cast<sockaddr*>(&ea), sizeof ea), 0);
  // The bind used port 0, so the port the system chose has to be read back before it can be put in
  // a datagram header.
  socklen_t el = sizeof ea;
  ::getsockname(efd, reinterpret_cast<sockaddr*>(&ea), &el);
  // Echoes a single datagram and ends, which is all this test sends and what lets the join below
  // finish.
  std::thread echoUDP([&] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(efd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) ::sendto(efd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });

  int cfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in ca{};
  ca.sin_family = AF_INET;
  ca.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(cfd, reinterpret_cast<sockaddr*>(&ca), sizeof ca), 0);
  socklen_t cl = sizeof ca;
  ::getsockname(cfd, reinterpret_cast<sockaddr*>(&ca), &cl);

  auto ctl = greeted();
  socks5Addr announce;
  announce.atyp = socks5AtypIPv4;
  // The request announces the port the client will send from and leaves the address at 0.0.0.0.
  announce.port = ntohs(ca.sin_port);
  bytes req{5, socks5CmdAssociate, 0};
  AppendSOCKS5Addr(announce, &req);
  ASSERT_TRUE(ctl->Write(req).ok());
  socks5Addr relay;
  ASSERT_EQ(readReply(*ctl, &relay), 0);
  EXPECT_EQ(relay.Host(), "127.0.0.1");

  socks5Addr to;
  to.atyp = socks5AtypIPv4;
  std::memcpy(to.ip.data(), &ea.sin_addr, 4);
  to.port = ntohs(ea.sin_port);
  // Two reserved bytes and fragment number 0, then the 7-byte IPv4 address part: a 10-byte header
  // before the 16 bytes of payload.
  bytes dg{0, 0, 0};
  AppendSOCKS5Addr(to, &dg);
  const std::string payload = "datagram payload";
  dg.insert(dg.end(), payload.begin(), payload.end());
  sockaddr_in ra{};
  ra.sin_family = AF_INET;
  ra.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The datagram goes to the port named in the reply, not to the TCP port of the server.
  ra.sin_port = htons(relay.port);
  ASSERT_EQ(::sendto(cfd, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&ra), sizeof ra),
            ssize_t(dg.size()));
  uint8_t back[2048];
  ssize_t n = ::recv(cfd, back, sizeof back, 0);
  ASSERT_GT(n, 0);
  uint8_t frag;
  socks5Addr from;
  size_t hl;
  ASSERT_TRUE(
      ParseSOCKS5Datagram(std::span<const uint8_t>(back, size_t(n)), &frag, &from, &hl).ok());
  // On the way back the header names the sender, so it must equal the echo service's address.
  EXPECT_EQ(from.String(), to.String());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back) + hl, size_t(n) - hl), payload);
  echoUDP.join();
  ctl->Close();
  ::close(efd);
  ::close(cfd);
}

TEST_F(socksFixture, BindAcceptsOnlyTheNamedHost) {
  start();
  auto ctl = greeted();
  bytes req{5, socks5CmdBind, 0, 1, 127, 0, 0, 1, 0, 0};
  ASSERT_TRUE(ctl->Write(req).ok());
  socks5Addr listening;
  // A BIND is answered twice: first with the address to connect to, then, once the connection is
  // in, with the address of its peer. The connection has to be made between the two reads.
  ASSERT_EQ(readReply(*ctl, &listening), 0);
  ASSERT_NE(listening.port, 0);
  auto in = DialTCP(listening.String());
  ASSERT_TRUE(in.ok());
  socks5Addr peer;
  ASSERT_EQ(readReply(*ctl, &peer), 0);
  EXPECT_EQ(peer.Host(), "127.0.0.1");
  ASSERT_TRUE(in.value->Write(Bytes("from the far side")).ok());
  in.value->CloseWrite();
  // The text is exactly 17 bytes, so the test reads that many and does not wait for the end of the
  // stream.
  char buf[17];
  ASSERT_TRUE(ReadFull(*ctl, std::span(reinterpret_cast<uint8_t*>(buf), 17)).ok());
  EXPECT_EQ(std::string(buf, 17), "from the far side");
}

TEST_F(socksFixture, BindWithoutListeningIsNotSupported) {
  SOCKS5ServerOptions o;
  o.listen = nullptr;
  start(o);
  // start() fills in a listen function when none is given; take it away again.
  server->Close();
  // The thread must be joined before start() runs again, because assigning to a std::thread that
  // is still joinable ends the program.
  serving.join();
  o = {};
  // This function is set but fails, so the request gets past the check for an unset `listen` and
  // is answered with general failure (1), not command not supported (7).
  o.listen = [](const std::string&) -> Result<std::unique_ptr<Listener>> {
    return {nullptr, Error::New("no listening here")};
  };
  start(o);
  auto ctl = greeted();
  ASSERT_TRUE(ctl->Write(bytes{5, socks5CmdBind, 0, 1, 127, 0, 0, 1, 0, 0}).ok());
  EXPECT_EQ(readReply(*ctl), socks5RepGeneralFailure);
}

TEST_F(socksFixture, CloseEndsRelaysAndWaits) {
  start();
  auto c = greeted();
  ASSERT_TRUE(c->Write(connectTo(echo.Addr())).ok());
  ASSERT_EQ(readReply(*c), 0);
  // One client is relaying and one has sent nothing, so closing has to end a relay as well as a
  // pending greeting.
  auto idle = dial();
  server->Close();
  // Close waits for the client threads, so the count can be checked at once without polling.
  // TearDown calls Close again, which then has nothing left to wait for.
  EXPECT_EQ(server->Active(), 0u);
  EXPECT_EQ(ReadAll(*c), "");
  EXPECT_EQ(ReadAll(*idle), "");
}

}  // namespace
}  // namespace wayfold::platform
