/*
 * The tests run a real ExposedPort between two loopback endpoints: a TestService at the mapped
 * address and a host listener in the overlay's place. The `mapped` fixture runs Serve on a thread
 * of its own, hands out client connections, and closes the port and joins the thread when it goes.
 * The tests send bytes through the port, compare what comes back and count the log lines. Where a
 * test needs a relay to be running, it first does a one-byte round trip, since a finished dial
 * alone does not prove it.
 */
#include "src/types/exposed_port.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net_testing.h"

namespace wayfold::types {
namespace {

using namespace std::chrono_literals;
using platform::testing::Bytes;
using platform::testing::ReadAll;
using platform::testing::RecordingLogger;
using platform::testing::TestService;

// Port 8080 only shows up in log lines; the fixture listens on a port the system picks.
TCPMapping mappingTo(int port) {
  TCPMapping m;
  m.Listen.port = 8080;
  m.Mapped.ip = IP::Parse("127.0.0.1");
  m.Mapped.port = std::uint16_t(port);
  return m;
}

// A listener whose first `failures` accepts fail as a process out of descriptors would.
class flakyListener final : public platform::Listener {
 public:
  flakyListener(std::unique_ptr<platform::Listener> l, int failures)
      : l_(std::move(l)), failures_(failures) {}
  platform::Result<std::unique_ptr<platform::Conn>> Accept() override {
    // fetch_sub returns the count before the subtraction: with 3, the calls see 3, 2 and 1 and
    // fail, then 0 and accept. The error is not ErrClosed, so the accept loop retries.
    if (failures_.fetch_sub(1) > 0) {
      return {nullptr, platform::Error::New("accept: too many open files")};
    }
    return l_->Accept();
  }
  platform::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<platform::Listener> l_;
  std::atomic<int> failures_;
};

// An exposed port on a host listener standing in for the overlay one.
struct mapped {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::string addr;
  std::unique_ptr<ExposedPort> port;
  std::thread serving;
  // Written by the serving thread, so it may be read only after that thread is joined.
  platform::Error end;

  mapped(TCPMapping m, int acceptFailures = 0, ExposedPortOptions o = {}) {
    auto l = platform::ListenTCP("127.0.0.1:0");
    addr = l.value->Addr();
    std::shared_ptr<platform::Listener> sl =
        std::make_shared<flakyListener>(std::move(l.value), acceptFailures);
    // Overrides the 250 ms default, so three failed accepts cost about 30 ms instead of 750.
    o.acceptRetry = 10ms;
    port = std::make_unique<ExposedPort>(m, sl, log, o);
    serving = std::thread([this] { end = port->Serve(); });
  }
  ~mapped() {
    // Close must come first: Serve returns only once the listener is closed, and the join would
    // wait forever.
    port->Close();
    serving.join();
  }
  std::unique_ptr<platform::Conn> dial() {
    auto c = platform::DialTCP(addr);
    EXPECT_TRUE(c.ok());
    return std::move(c.value);
  }
  std::string exchange(const std::string& msg) {
    auto c = dial();
    c->Write(Bytes(msg));
    // The half-close tells the service that the request is complete while the read side stays open
    // for the answer.
    c->CloseWrite();
    return ReadAll(*c);
  }
};

TEST(ExposedPort, LogsTheMappingAndRelaysAfterHalfClose) {
  // Both sizes exceed the 65535-byte relay buffer, so each direction takes several reads: at least
  // eight for the answer, two for the request.
  const std::string tail = platform::testing::Pattern(500000, 5);
  TestService svc(platform::testing::AnswerAfterEnd(tail));
  mapped m(mappingTo(svc.Port()));
  const std::string request = platform::testing::Pattern(70000, 6);
  // The service answers only once it has read the request's end.
  EXPECT_EQ(m.exchange(request), "got 70000 bytes\n" + tail);
  EXPECT_EQ(m.log->Count("Mapping Velmora port 8080 to 127.0.0.1:" + std::to_string(svc.Port())),
            1);
}

TEST(ExposedPort, IdleClientDoesNotHoldUpOthers) {
  TestService svc(platform::testing::EchoHandler);
  mapped m(mappingTo(svc.Port()));
  // Connected first and silent throughout: served one at a time, the eight exchanges below would
  // wait behind it.
  auto idle = m.dial();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      const std::string msg = "client " + std::to_string(i);
      ok += m.exchange(msg) == msg;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  idle->Close();
}

TEST(ExposedPort, RefusedServiceIsLoggedAndTheMappingGoesOn) {
  // Binding port 0 and closing again yields a port number with nothing listening on it, which the
  // service can take later.
  auto probe = platform::ListenTCP("127.0.0.1:0");
  const std::string free = probe.value->Addr();
  const int port = std::stoi(free.substr(free.rfind(':') + 1));
  probe.value->Close();
  mapped m(mappingTo(port));
  EXPECT_EQ(m.exchange("anyone there?"), "");
  EXPECT_EQ(m.log->Count("Failed to connect to 127.0.0.1:" + std::to_string(port) + ": "), 1);
  // The service comes up on the same port; the same mapping now reaches it.
  TestService svc(platform::testing::EchoHandler, free);
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ(m.exchange("now?"), "now?");
}

TEST(ExposedPort, TransientAcceptFailureIsRetried) {
  TestService svc(platform::testing::EchoHandler);
  mapped m(mappingTo(svc.Port()), 3);
  EXPECT_EQ(m.exchange("after the failures"), "after the failures");
  EXPECT_EQ(m.log->Count("Failed to accept a connection on Velmora port 8080: "), 3);
}

TEST(ExposedPort, ClosedListenerEndsTheMappingAndItsRelays) {
  TestService svc(platform::testing::EchoHandler);
  auto m = std::make_unique<mapped>(mappingTo(svc.Port()));
  auto c = m->dial();
  // The echoed byte shows that the relay is up, so Close below meets a running relay and not a
  // pending dial.
  ASSERT_TRUE(c->Write(Bytes("x")).ok());
  char b;
  ASSERT_TRUE(platform::ReadFull(*c, std::span(reinterpret_cast<std::uint8_t*>(&b), 1)).ok());
  m->port->Close();
  m->serving.join();
  EXPECT_TRUE(m->end.Is(platform::ErrClosed()));
  EXPECT_EQ(m->port->Active(), 0u);
  EXPECT_EQ(ReadAll(*c), "");
  // The destructor joins `serving` again, and joining an already joined thread throws, so a thread
  // that does nothing takes its place.
  m->serving = std::thread([] {});
}

TEST(ExposedPort, RelaysBeyondTheLimitAreClosed) {
  TestService svc(platform::testing::EchoHandler);
  ExposedPortOptions o;
  o.maxRelays = 2;
  mapped m(mappingTo(svc.Port()), 0, o);
  auto a = m.dial();
  auto b = m.dial();
  // Only after both echoes are the two slots known to be taken, which makes the third connection
  // the one over the limit.
  for (auto* c : {a.get(), b.get()}) {  // both relays are up
    ASSERT_TRUE(c->Write(Bytes("y")).ok());
    char ch;
    ASSERT_TRUE(platform::ReadFull(*c, std::span(reinterpret_cast<std::uint8_t*>(&ch), 1)).ok());
  }
  EXPECT_EQ(m.exchange("third"), "");
  EXPECT_EQ(m.log->Count("Too many connections on Velmora port 8080"), 1);
}

}  // namespace
}  // namespace wayfold::types
