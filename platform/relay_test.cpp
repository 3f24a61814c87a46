/*
 * Runs Relay on a thread of its own between two socket pairs while the test plays the client at
 * one outer end and the service at the other. The cases cover a clean end in either order, a close
 * from outside and a destination that refuses to half-close. Each joins the relay's thread before
 * it looks at the result.
 */
#include "platform/conn_testing.h"
#include "platform/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net_testing.h"

namespace wayfold::platform {
namespace {

using testing::Bytes;
using testing::ReadAll;

// A stream that cannot half-close, as some transports are.
class noHalfClose final : public Conn {
 public:
  explicit noHalfClose(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  // CloseWrite is not forwarded, so the base class answers it; the last test expects
  // ErrUnsupported from that.
  Error Close() override { return c_->Close(); }
  void SetReadDeadline(MonoTime t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(MonoTime t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddress() const override { return c_->LocalAddress(); }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }

 private:
  std::unique_ptr<Conn> c_;
};

// client <-> [relay a | relay b] <-> service
struct relayed {
  std::unique_ptr<Conn> client, a, b, service;
  RelayResult result;
  std::thread t;
  relayed() {
    std::tie(client, a) = platform::testing::MustSocketPair();
    std::tie(b, service) = platform::testing::MustSocketPair();
  }
  void start() {
    // `result` has no lock: it may be read only after `t` is joined.
    t = std::thread([this] { result = Relay(*a, *b, 1024); });
  }
  ~relayed() {
    if (t.joinable()) t.join();
  }
};

TEST(Relay, AnswerAfterHalfCloseArrivesWhole) {
  relayed r;
  r.start();
  const std::string request = testing::Pattern(100000, 3);
  const std::string answer = testing::Pattern(300000, 4);
  // The service needs its own thread, as it must drain the request while the client is still
  // writing: the relay holds at most 1024 bytes per direction and cannot take in all 100000.
  std::thread svc([&] {
    EXPECT_EQ(ReadAll(*r.service), request);  // ends only when the client's end is passed on
    EXPECT_TRUE(r.service->Write(Bytes(answer)).ok());
    r.service->Close();
  });
  ASSERT_TRUE(r.client->Write(Bytes(request)).ok());
  ASSERT_TRUE(r.client->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*r.client), answer);
  svc.join();
  r.t.join();
  EXPECT_TRUE(r.result.err.ok()) << r.result.err.text();
  EXPECT_EQ(r.result.aToB, request.size());
  EXPECT_EQ(r.result.bToA, answer.size());
}

TEST(Relay, ServiceEndsFirstClientKeepsSending) {
  relayed r;
  r.start();
  ASSERT_TRUE(r.service->Write(Bytes("banner\n")).ok());
  ASSERT_TRUE(r.service->CloseWrite().ok());
  char buf[7];
  ASSERT_TRUE(ReadFull(*r.client, std::span(reinterpret_cast<uint8_t*>(buf), 7)).ok());
  // The client's direction still works after the service's end.
  ASSERT_TRUE(r.client->Write(Bytes("late")).ok());
  // Only this second end lets the relay finish; until then one direction is still open and neither
  // stream is closed.
  ASSERT_TRUE(r.client->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*r.service), "late");
  EXPECT_EQ(ReadAll(*r.client), "");
  r.t.join();
  EXPECT_TRUE(r.result.err.ok());
}

TEST(Relay, ClosingOneSideFromOutsideEndsTheRelay) {
  relayed r;
  r.start();
  ASSERT_TRUE(r.client->Write(Bytes("x")).ok());
  char c;
  // One byte seen at the far end proves the relay is running before its stream is closed below.
  ASSERT_TRUE(ReadFull(*r.service, std::span(reinterpret_cast<uint8_t*>(&c), 1)).ok());
  r.a->Close();  // as a server's shutdown does
  r.t.join();
  // A local close is a failure of the copier using that stream, not an end of stream, so it is
  // recorded.
  EXPECT_FALSE(r.result.err.ok());
  // Both relay ends are closed: the service sees the end.
  EXPECT_EQ(ReadAll(*r.service), "");
}

TEST(Relay, DestinationThatCannotHalfCloseClosesBoth) {
  auto [client, a] = platform::testing::MustSocketPair();
  auto [b0, service] = platform::testing::MustSocketPair();
  noHalfClose b(std::move(b0));
  RelayResult res;
  std::thread t([&] { res = Relay(*a, b, 512); });
  ASSERT_TRUE(client->Write(Bytes("req")).ok());
  ASSERT_TRUE(client->CloseWrite().ok());
  t.join();
  EXPECT_TRUE(res.err.Is(ErrUnsupported()));
  // The three bytes were written before CloseWrite failed, so the service still gets them,
  // followed by the end that closing `b` causes.
  EXPECT_EQ(ReadAll(*service), "req");
  EXPECT_EQ(ReadAll(*client), "");
}

}  // namespace
}  // namespace wayfold::platform
