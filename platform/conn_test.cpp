#include "platform/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/listener.h"

namespace wayfold::platform {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connected pair for each transport the Conn runs over.
struct pair {
  std::unique_ptr<Conn> a, b;
  std::unique_ptr<Listener> l;
};
enum class kind { socketPair, tcp, unix };

pair makePair(kind k) {
  pair p;
  if (k == kind::socketPair) {
    auto sp = SocketPair();
    EXPECT_TRUE(sp.ok()) << sp.err.text();
    std::tie(p.a, p.b) = std::move(sp.value);
    return p;
  }
  Result<std::unique_ptr<Listener>> l;
  if (k == kind::tcp) {
    l = ListenTCP("127.0.0.1:0");
  } else {
    std::string path = "/tmp/wayfold-conn-test-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    l = ListenUnix(path);
  }
  EXPECT_TRUE(l.ok()) << l.err.text();
  if (!l.ok()) return p;
  p.l = std::move(l.value);
  std::thread acc([&] {
    auto c = p.l->Accept();
    EXPECT_TRUE(c.ok()) << c.err.text();
    p.b = std::move(c.value);
  });
  auto d = k == kind::tcp ? DialTCP(p.l->Addr()) : DialUnix(p.l->Addr());
  EXPECT_TRUE(d.ok()) << d.err.text();
  p.a = std::move(d.value);
  acc.join();
  return p;
}

class ConnTest : public ::testing::TestWithParam<kind> {};

TEST_P(ConnTest, ReadWriteAndEOF) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  // Large enough to fill socket buffers: Write must handle partial writes and EAGAIN.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 23);
  std::thread w([&] {
    auto r = p.a->Write(bytes(big));
    EXPECT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, big.size());
    EXPECT_TRUE(p.a->Close().ok());
  });
  std::string got(big.size(), '\0');
  Error e = ReadFull(*p.b, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(got == big);
  uint8_t one;
  auto r = p.b->Read({&one, 1});
  EXPECT_TRUE(r.err.Is(ErrEOF()));
  w.join();
  EXPECT_TRUE(p.a->Close().Is(ErrClosed()));
  auto r2 = p.a->Read({&one, 1});
  EXPECT_TRUE(r2.err.Is(ErrClosed()));
}

TEST_P(ConnTest, PastDeadlineWakesBlockedReadAndLaterCalls) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  std::atomic<bool> started{false};
  Result<size_t> r;
  std::thread reader([&] {
    uint8_t buf[16];
    started = true;
    r = p.b->Read(buf);
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(10ms);  // let it block; the outcome does not depend on it
  p.b->SetReadDeadline(MonoNow() - 1s);
  reader.join();
  EXPECT_TRUE(r.err.Is(ErrTimeout())) << r.err.text();
  // Later reads fail at once, even with data waiting.
  ASSERT_TRUE(p.a->Write(bytes("hi")).ok());
  uint8_t buf[16];
  EXPECT_TRUE(p.b->Read(buf).err.Is(ErrTimeout()));
  // Clearing the deadline lets reads succeed again.
  p.b->SetReadDeadline(kNoDeadline);
  auto ok = p.b->Read(buf);
  ASSERT_TRUE(ok.ok()) << ok.err.text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), ok.value), "hi");
}

TEST_P(ConnTest, FutureDeadlineExpires) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  p.b->SetDeadline(MonoNow() + 30ms);
  MonoTime start = MonoNow();
  uint8_t buf[4];
  auto r = p.b->Read(buf);
  EXPECT_TRUE(r.err.Is(ErrTimeout()));
  EXPECT_GE(MonoNow() - start, 25ms);
}

// A deadline set while a read waits ends that read at the deadline, neither before nor never:
// one set further ahead than a blocked call polls at a time, and one moved later again.
TEST_P(ConnTest, DeadlineSetWhileReadWaitsEndsItThen) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  struct step {
    std::chrono::milliseconds first, then;  // then = 0: no second change
  };
  for (step s : {step{1300ms, 0ms}, step{100ms, 400ms}}) {
    std::atomic<bool> started{false};
    Result<size_t> r;
    MonoTime ended{};
    std::thread reader([&] {
      uint8_t buf[16];
      started = true;
      r = p.b->Read(buf);
      ended = MonoNow();
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // let it block; the outcome does not depend on it
    MonoTime want = MonoNow() + s.first;
    p.b->SetReadDeadline(want);
    if (s.then != 0ms) {
      want = MonoNow() + s.then;
      p.b->SetReadDeadline(want);
    }
    reader.join();
    EXPECT_TRUE(r.err.Is(ErrTimeout())) << r.err.text();
    EXPECT_GE(ended, want) << s.first.count() << " then " << s.then.count();
    EXPECT_LT(ended - want, 1s);
    p.b->SetReadDeadline(kNoDeadline);
  }
}

// TryWriteBuffers takes what the socket has room for and returns at once when it is full; what it
// counted arrives whole and in order, head and payload of each call joined.
TEST_P(ConnTest, TryWriteBuffersStopsWhenFullAndLosesNothing) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  std::vector<uint8_t> sent;
  std::vector<uint8_t> payload(3000);
  bool full = false;
  for (uint32_t i = 0; i < 100000 && !full; ++i) {
    const uint8_t head[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), 0xee};
    std::fill(payload.begin(), payload.end(), uint8_t(i * 7));
    const std::span<const uint8_t> parts[] = {head, payload};
    auto r = p.a->TryWriteBuffers(parts);
    ASSERT_TRUE(r.ok()) << r.err.text();
    std::vector<uint8_t> all(head, head + 4);
    all.insert(all.end(), payload.begin(), payload.end());
    sent.insert(sent.end(), all.begin(), all.begin() + ptrdiff_t(r.value));
    full = r.value < all.size();
  }
  ASSERT_TRUE(full) << "the socket never filled";
  p.a->Close();
  std::vector<uint8_t> got, buf(65536);
  for (;;) {
    auto r = p.b->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(r.value));
    if (!r.ok()) break;
  }
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_P(ConnTest, CloseWakesBlockedRead) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  Result<size_t> r;
  std::thread reader([&] {
    uint8_t buf[16];
    r = p.b->Read(buf);
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(p.b->Close().ok());
  reader.join();
  EXPECT_TRUE(r.err.Is(ErrClosed())) << r.err.text();
  // The peer sees end of stream.
  uint8_t buf[4];
  EXPECT_TRUE(p.a->Read(buf).err.Is(ErrEOF()));
}

TEST_P(ConnTest, PastWriteDeadlineWakesBlockedWrite) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  std::string big(64 << 20, 'z');  // nobody reads: the write blocks once buffers are full
  Result<size_t> r;
  std::thread writer([&] { r = p.a->Write(bytes(big)); });
  std::this_thread::sleep_for(20ms);
  p.a->SetWriteDeadline(MonoNow() - 1ms);
  writer.join();
  EXPECT_TRUE(r.err.Is(ErrTimeout()));
  EXPECT_LT(r.value, big.size());
}

TEST_P(ConnTest, FullDuplexFromTwoThreadsEachSide) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  constexpr size_t kN = 8 << 20;
  std::string out(kN, 'q');
  auto pump = [&](Conn& from, Conn& to, bool* ok) {
    std::thread w([&] { EXPECT_TRUE(from.Write(bytes(out)).ok()); });
    std::string in(kN, '\0');
    *ok = ReadFull(to, {reinterpret_cast<uint8_t*>(in.data()), in.size()}).ok() && in == out;
    w.join();
  };
  bool ab = false, ba = false;
  std::thread t1([&] { pump(*p.a, *p.b, &ab); });
  std::thread t2([&] { pump(*p.b, *p.a, &ba); });
  t1.join();
  t2.join();
  EXPECT_TRUE(ab);
  EXPECT_TRUE(ba);
}

// Buffers written together arrive in order and whole, also when the kernel takes them in short
// sends (parts far larger than the socket buffer, empty parts between them); a write deadline
// stops a gathered write as it stops a plain one, with the count of what went out.
TEST_P(ConnTest, WriteBuffersInOrderAcrossShortSends) {
  pair p = makePair(GetParam());
  ASSERT_TRUE(p.a && p.b);
  std::vector<std::vector<uint8_t>> parts = {{}, {1, 2, 3}, std::vector<uint8_t>(3 << 20), {}, {9},
                                             std::vector<uint8_t>(700001)};
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = 0; j < parts[i].size(); ++j) parts[i][j] = uint8_t(i * 31 + j * 7 + j / 251);
  }
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  std::vector<uint8_t> want;
  for (auto& b : parts) want.insert(want.end(), b.begin(), b.end());
  Result<size_t> r;
  std::thread w([&] { r = p.a->WriteBuffers(spans); });
  std::vector<uint8_t> got(want.size());
  EXPECT_FALSE(ReadFull(*p.b, got));
  w.join();
  EXPECT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, want.size());
  EXPECT_TRUE(got == want);

  const std::vector<uint8_t> big(64 << 20, 'z');  // nobody reads: blocks once buffers are full
  const std::span<const uint8_t> two[] = {big, big};
  std::thread blocked([&] { r = p.a->WriteBuffers(two); });
  std::this_thread::sleep_for(20ms);
  p.a->SetWriteDeadline(MonoNow() - 1ms);
  blocked.join();
  EXPECT_TRUE(r.err.Is(ErrTimeout()));
  EXPECT_LT(r.value, big.size());
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnTest,
                         ::testing::Values(kind::socketPair, kind::tcp, kind::unix));

TEST(ConnAddrTest, TcpAddresses) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = l.value->Addr();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  std::unique_ptr<Conn> srv;
  std::thread acc([&] { srv = std::move(l.value->Accept().value); });
  auto c = DialTCP(addr);
  ASSERT_TRUE(c.ok());
  acc.join();
  ASSERT_TRUE(srv);
  EXPECT_EQ(c.value->RemoteAddress(), addr);
  EXPECT_EQ(srv->RemoteAddress(), c.value->LocalAddress());
}

TEST(ListenerTest, CloseWakesAcceptAndLaterCallsFail) {
  auto l = ListenTCP(":0");
  ASSERT_TRUE(l.ok()) << l.err.text();
  Result<std::unique_ptr<Conn>> r;
  std::thread acc([&] { r = l.value->Accept(); });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(l.value->Close().ok());
  acc.join();
  EXPECT_TRUE(r.err.Is(ErrClosed()));
  EXPECT_TRUE(l.value->Accept().err.Is(ErrClosed()));
  EXPECT_TRUE(l.value->Close().Is(ErrClosed()));
}

TEST(ListenerTest, AcceptFdHandsOverTheSocket) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.err.text();
  auto d = DialTCP(l.value->Addr());
  ASSERT_TRUE(d.ok()) << d.err.text();
  Result<int> fd = l.value->AcceptFd();
  ASSERT_TRUE(fd.ok()) << fd.err.text();
  EXPECT_TRUE(::fcntl(fd.value, F_GETFL) & O_NONBLOCK);
  const uint8_t msg[] = {'h', 'i'};
  ASSERT_TRUE(d.value->Write(msg).ok());
  pollfd p{fd.value, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char got[2] = {};
  EXPECT_EQ(::read(fd.value, got, sizeof got), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  ::close(fd.value);
  l.value->Close();
  EXPECT_TRUE(l.value->AcceptFd().err.Is(ErrClosed()));
}

TEST(ListenerTest, UnixCloseRemovesSocketFile) {
  std::string path = "/tmp/wayfold-listen-test-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.err.text();
  EXPECT_EQ(l.value->Addr(), path);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  auto again = ListenUnix(path);
  EXPECT_FALSE(again.ok());
  l.value->Close();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(DialTest, RefusedAndBadAddress) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = l.value->Addr();
  l.value->Close();
  auto r = DialTCP(addr);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "dial tcp " + addr + ": connect: connection refused");
  auto bad = DialTCP("no-port");
  EXPECT_EQ(bad.err.text(), "dial tcp no-port: address no-port: missing port in address");
  auto u = DialUnix("/nonexistent/wayfold.sock");
  EXPECT_FALSE(u.ok());
}

TEST(DialTest, CancelGivesUpAtOnce) {
  Signal cancel;
  cancel.Raise();
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto r = DialTCP(l.value->Addr(), &cancel);
  EXPECT_TRUE(r.err.Is(ErrCanceled())) << r.err.text();
  // A dial that hangs is woken by the cancel: a listener with a backlog of 0 that never accepts
  // makes the kernel drop further handshakes, so a later dial blocks until cancelled.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Signal later;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    later.Raise();
  });
  std::vector<std::unique_ptr<Conn>> held;
  bool canceled = false;
  MonoTime start = MonoNow();
  for (int i = 0; i < 16 && !canceled; i++) {
    auto r2 = DialTCP(addr, &later);
    if (r2.ok()) {
      held.push_back(std::move(r2.value));
    } else {
      canceled = r2.err.Is(ErrCanceled());
      EXPECT_TRUE(canceled) << r2.err.text();
    }
  }
  t.join();
  EXPECT_TRUE(canceled);
  EXPECT_LT(MonoNow() - start, 10s);
  ::close(lfd);
}

// A loopback listener with a backlog of 0 that never accepts: once its queue holds one
// connection the kernel drops further handshakes, so a dial to it waits until cancelled (or
// until the kernel gives up, minutes later).
class droppingListener {
 public:
  droppingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(fd_, 0) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Fill the queue (backlog 0 holds one): this dial completes, the kernel answering for the
    // listener.
    if (ok_) {
      auto r = DialTCP(addr_);
      ok_ = r.ok();
      fill_ = std::move(r.value);
    }
  }
  ~droppingListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string addr_;
  std::unique_ptr<Conn> fill_;
};

#ifdef WAYFOLD_SANITIZED
constexpr int kCancelRounds = 200;
#else
constexpr int kCancelRounds = 1000;
#endif

// Dials waiting on a handshake that never comes are cancelled while the signal has many other
// watchers to run: a dial woken by its watcher must see the cancel when it looks, however long
// the raise takes over the rest.
TEST(DialTest, CancelNeverMissedUnderManyWatchers) {
  // Shared with the dialing threads, which are let go (not joined) when one misses its cancel:
  // it would wait minutes for the kernel to give up.
  auto l = std::make_shared<droppingListener>();
  ASSERT_TRUE(l->ok());
  constexpr int kDials = 4, kOthers = 64;
  int missed = 0, rounds = 0;
  std::atomic<int> spin{0};
  auto other = [](void* p) {
    for (int i = 0; i < 200; i++) static_cast<std::atomic<int>*>(p)->fetch_add(1);
  };
  for (; rounds < kCancelRounds && missed == 0; rounds++) {
    struct round {
      std::shared_ptr<Context> ctx = Context::Background();
      std::atomic<int> started{0}, canceled{0};
    };
    auto rd = std::make_shared<round>();
    std::vector<std::thread> ts;
    for (int i = 0; i < kDials; i++) {
      ts.emplace_back([rd, l] {
        rd->started++;
        auto d = DialTCP(l->addr(), &rd->ctx->DoneSignal());
        if (d.err.Is(ErrCanceled())) rd->canceled++;
      });
    }
    while (rd->started.load() < kDials) std::this_thread::yield();
    // Give the dials a moment to start waiting (a dial not yet waiting is cancelled on entry,
    // which is also right); then the other watchers queue up behind theirs.
    MonoTime settle = MonoNow() + 200us;
    while (MonoNow() < settle) std::this_thread::yield();
    for (int i = 0; i < kOthers; i++) rd->ctx->DoneSignal().AddWatcher(other, &spin);
    rd->ctx->Cancel();
    MonoTime limit = MonoNow() + 2s;
    while (rd->canceled.load() < kDials && MonoNow() < limit) std::this_thread::yield();
    missed = kDials - rd->canceled.load();
    for (auto& t : ts) {
      if (missed > 0) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  EXPECT_EQ(missed, 0) << "in round " << rounds << " of " << kCancelRounds;
}

TEST(ConnFromFdTest, WrapsDescriptor) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto ra = ConnFromFd(sv[0]);
  auto rb = ConnFromFd(sv[1]);
  ASSERT_TRUE(ra.ok() && rb.ok());
  auto& a = ra.value;
  auto& b = rb.value;
  ASSERT_TRUE(a->Write(bytes("abc")).ok());
  uint8_t buf[3];
  ASSERT_TRUE(ReadFull(*b, buf).ok());
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  a->Close();
  EXPECT_TRUE(ReadFull(*b, buf).Is(ErrEOF()));
}

TEST(ConnFromFdTest, ReadFullPartialIsUnexpectedEOF) {
  auto sp = SocketPair();
  ASSERT_TRUE(sp.ok()) << sp.err.text();
  auto& [a, b] = sp.value;
  ASSERT_TRUE(a->Write(bytes("ab")).ok());
  a->Close();
  uint8_t buf[3];
  EXPECT_TRUE(ReadFull(*b, buf).Is(ErrUnexpectedEOF()));
}

// Leaves exactly `spare` descriptors free for the test's lifetime: the soft limit is lowered to a
// little above what is open and the rest taken by copies of stdin, which go (and the limit comes
// back) when it is destroyed.
class descriptorsLeft {
 public:
  explicit descriptorsLeft(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    int open = 0;
    for (int fd = 0; fd < 4096; fd++) {
      if (::fcntl(fd, F_GETFD) >= 0) open = fd + 1;
    }
    low.rlim_cur = rlim_t(open + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::dup(0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    for (int i = 0; i < spare && !held_.empty(); i++) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~descriptorsLeft() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // How many descriptors can be opened now (the count is restored before returning).
  static int free() {
    std::vector<int> fds;
    for (;;) {
      int fd = ::dup(0);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    return int(fds.size());
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The undefined-behaviour sanitizer (built with the address sanitizer here) checks an object's
// type by probing its memory through a pipe of its own: with no descriptors left it cannot, and
// reports valid objects as bad. The tests below run everywhere else.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kUndefinedSanitizer = true;
#else
constexpr bool kUndefinedSanitizer = false;
#endif

// A socket pair takes two sockets and two wake-up descriptors per end. With fewer free it fails
// with the reason and leaves nothing open; with enough it works.
TEST(DescriptorTest, SocketPairFailsCleanlyWhenDescriptorsRunOut) {
  if (kUndefinedSanitizer) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  for (int spare = 0; spare <= 6; spare++) {
    SCOPED_TRACE("spare " + std::to_string(spare));
    descriptorsLeft d(spare);
    ASSERT_EQ(descriptorsLeft::free(), spare);
    auto sp = SocketPair();
    if (spare < 6) {
      ASSERT_FALSE(sp.ok());
      EXPECT_EQ(sp.err.text(),
                spare < 2 ? "socketpair: too many open files" : "eventfd: too many open files");
      EXPECT_EQ(descriptorsLeft::free(), spare);  // nothing leaked
    } else {
      ASSERT_TRUE(sp.ok()) << sp.err.text();
      ASSERT_TRUE(sp.value.first->Write(bytes("x")).ok());
      uint8_t b;
      ASSERT_TRUE(ReadFull(*sp.value.second, std::span<uint8_t>(&b, 1)).ok());
    }
  }
}

// A listener needs its socket and its close wake-up; a cancellable dial needs its cancel wake-up
// besides the connection's three descriptors. Short of any, they fail with the reason, leak
// nothing, and a listener leaves no socket file behind.
TEST(DescriptorTest, ListenAndDialFailCleanlyWhenDescriptorsRunOut) {
  if (kUndefinedSanitizer) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  auto target = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(target.ok());
  const std::string addr = target.value->Addr();
  const std::string path = "/tmp/wayfold-fd-test-" + std::to_string(::getpid()) + ".sock";
  Signal never;
  for (int spare = 0; spare <= 1; spare++) {
    SCOPED_TRACE("spare " + std::to_string(spare));
    descriptorsLeft d(spare);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.err.text().find(spare == 0 ? "socket: too many open files"
                                           : "eventfd: too many open files"),
              std::string::npos)
        << l.err.text();
    ::unlink(path.c_str());
    auto u = ListenUnix(path);
    ASSERT_FALSE(u.ok());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);  // no socket file left
    EXPECT_EQ(descriptorsLeft::free(), spare);
  }
  for (int spare = 0; spare <= 4; spare++) {
    SCOPED_TRACE("dial, spare " + std::to_string(spare));
    std::unique_ptr<Conn> accepted;
    {
      descriptorsLeft d(spare);
      auto c = DialTCP(addr, &never);
      if (spare < 4) {
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.err.text().rfind("dial tcp " + addr + ": ", 0), 0u) << c.err.text();
        EXPECT_NE(c.err.text().find("too many open files"), std::string::npos) << c.err.text();
        EXPECT_EQ(descriptorsLeft::free(), spare);
      } else {
        EXPECT_TRUE(c.ok()) << c.err.text();
      }
    }
  }
}

// Two threads waiting in Accept are both woken by Close, and the socket is closed after them (a
// new listener can take its port; a UNIX socket file is removed).
TEST(ListenerTest, CloseWakesEveryAccept) {
  const std::string path = "/tmp/wayfold-accept-test-" + std::to_string(::getpid()) + ".sock";
  for (int r = 0; r < 50; r++) {
    const bool unix = r % 2 == 1;
    ::unlink(path.c_str());
    auto l = unix ? ListenUnix(path) : ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.err.text();
    const std::string addr = l.value->Addr();
    std::atomic<int> started{0}, closed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++) {
      ts.emplace_back([&] {
        started++;
        if (l.value->Accept().err.Is(ErrClosed())) closed++;
      });
    }
    while (started.load() < 2) std::this_thread::yield();
    MonoTime settle = MonoNow() + 1ms;  // let both reach their wait (one still entering is fine)
    while (MonoNow() < settle) std::this_thread::yield();
    ASSERT_TRUE(l.value->Close().ok());
    MonoTime limit = MonoNow() + 5s;
    while (closed.load() < 2 && MonoNow() < limit) std::this_thread::yield();
    const int woken = closed.load();
    if (woken < 2) {
      // Free the Accept that slept on: a connection wakes it, and it finds the listener closed.
      auto c = unix ? DialUnix(addr) : DialTCP(addr);
    }
    for (auto& t : ts) t.join();
    ASSERT_EQ(woken, 2) << "round " << r;
    if (unix) {
      EXPECT_NE(::access(path.c_str(), F_OK), 0);
    } else {
      auto again = ListenTCP(addr);
      EXPECT_TRUE(again.ok()) << again.err.text();
    }
  }
}

}  // namespace
}  // namespace wayfold::platform
