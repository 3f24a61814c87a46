// Stream sockets as Conns: non-blocking descriptors, poll, and one eventfd per direction.
//
// A blocked Read polls the socket together with the read eventfd, for at most a second at a time;
// Close, and a SetReadDeadline that comes before the poll's end, write to that eventfd, so the
// reader wakes, re-reads its deadline and the closed flag, and either fails at once or polls again
// with the new time limit. Writes work the same with the write eventfd. Only one thread reads and
// one writes at a time, so each eventfd has at most one waiter, which drains it after waking. Close
// shuts the socket down (the peer sees EOF); the descriptor is released when the Conn is destroyed,
// so a concurrent call never touches a reused descriptor.
#include "platform/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/hostport.h"

namespace wayfold::platform {

namespace detail {

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

Error ErrnoError(const std::string& op, int e) { return Error::New(op + ": " + ErrnoText(e)); }

std::string SockaddrString(const void* sa, size_t len) {
  auto* a = static_cast<const sockaddr*>(sa);
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (len >= sizeof(sa_family_t)) {
    if (a->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
      auto* in = static_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
    }
    if (a->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
      auto* in6 = static_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      std::string host = buf;
      if (in6->sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE + 1] = {};
        if (if_indextoname(in6->sin6_scope_id, ifname) != nullptr) {
          host += std::string("%") + ifname;
        } else {
          host += "%" + std::to_string(in6->sin6_scope_id);
        }
      }
      return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
    }
    if (a->sa_family == AF_UNIX) {
      auto* un = static_cast<const sockaddr_un*>(sa);
      size_t n = len - offsetof(sockaddr_un, sun_path);
      if (len <= offsetof(sockaddr_un, sun_path) || n == 0) return "@";
      if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);
      return std::string(un->sun_path, strnlen(un->sun_path, n));
    }
  }
  return "";
}

void WakeFd(int efd) {
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;  // a full counter (EAGAIN) still wakes the waiter
}

void DrainFd(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

// Milliseconds to poll for until `dl` (-1: no limit), rounded up so a poll never ends early.
int PollTimeout(MonoTime dl) {
  if (dl == kNoDeadline) return -1;
  auto left = dl - MonoNow();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

// Waits until `fd` has `events` or `efd` is readable (then drained when `drain`), or `dl` passes.
void WaitFd(int fd, short events, int efd, MonoTime dl, bool drain) {
  BeforeBlocking();
  pollfd p[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
  int r = ::poll(p, efd >= 0 ? 2 : 1, PollTimeout(dl));
  if (drain && r > 0 && efd >= 0 && (p[1].revents & POLLIN)) DrainFd(efd);
}

Result<int> NewEventFd() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return {-1, ErrnoError("eventfd", errno)};
  return {fd, {}};
}

}  // namespace detail

namespace {

using detail::ErrnoError;

int64_t toNs(MonoTime t) { return t.time_since_epoch().count(); }
MonoTime fromNs(int64_t ns) { return MonoTime(Duration(ns)); }

// The longest a blocked Read or Write polls before it looks at its deadline again.
constexpr Duration kPollSlice = std::chrono::seconds(1);

class fdConn final : public Conn {
 public:
  // Takes ownership of the socket `fd` and the two eventfds.
  fdConn(int fd, int rdEfd, int wrEfd) : fd_(fd), rdEfd_(rdEfd), wrEfd_(wrEfd) {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_ = detail::SockaddrString(&ss, len);
      if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
    }
    len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ = detail::SockaddrString(&ss, len);
    }
  }
  ~fdConn() override {
    ::close(fd_);
    ::close(rdEfd_);
    ::close(wrEfd_);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed()};
      MonoTime dl = fromNs(rdl_.load(std::memory_order_acquire));
      if (dl != kNoDeadline && dl <= MonoNow()) return {0, ErrTimeout()};
      if (buf.empty()) return {0, {}};
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return {size_t(n), {}};
      if (n == 0) {
        if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed()};
        return {0, ErrEOF()};
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed()};
        return {0, ErrnoError("read", e)};
      }
      waitReady(POLLIN, rdEfd_, rdl_, rdPollEnd_);
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override { return WriteBuffers({&buf, 1}); }

  Result<size_t> WriteBuffers(std::span<const std::span<const uint8_t>> bufs) override {
    if (bufs.size() > kMaxIov) return Conn::WriteBuffers(bufs);
    return sendBuffers(bufs, true);
  }
  Result<size_t> TryWriteBuffers(std::span<const std::span<const uint8_t>> bufs) override {
    if (bufs.size() > kMaxIov) return {0, ErrUnsupported()};
    return sendBuffers(bufs, false);
  }

  Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed();
    ::shutdown(fd_, SHUT_RDWR);
    detail::WakeFd(rdEfd_);
    detail::WakeFd(wrEfd_);
    return {};
  }

  Error CloseWrite() override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    if (::shutdown(fd_, SHUT_WR) != 0) return detail::ErrnoError("shutdown", errno);
    return {};
  }

  void SetReadDeadline(MonoTime t) override { setDeadline(t, rdEfd_, rdl_, rdPollEnd_); }
  void SetWriteDeadline(MonoTime t) override { setDeadline(t, wrEfd_, wdl_, wrPollEnd_); }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  static constexpr size_t kMaxIov = 8;

  // One sendmsg for all the buffers (at most kMaxIov), continued where a short send stopped;
  // when the socket is full, waits for room or, unless `wait`, returns what went out.
  Result<size_t> sendBuffers(std::span<const std::span<const uint8_t>> bufs, bool wait) {
    iovec iov[kMaxIov];
    size_t n = 0, total = 0;
    for (std::span<const uint8_t> b : bufs) {
      if (b.empty()) continue;
      iov[n++] = iovec{const_cast<uint8_t*>(b.data()), b.size()};
      total += b.size();
    }
    size_t done = 0, first = 0;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {done, ErrClosed()};
      MonoTime dl = fromNs(wdl_.load(std::memory_order_acquire));
      if (dl != kNoDeadline && dl <= MonoNow()) return {done, ErrTimeout()};
      if (done == total) return {done, {}};
      msghdr m{};
      m.msg_iov = iov + first;
      m.msg_iovlen = n - first;
      ssize_t k = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k >= 0) {
        done += size_t(k);
        for (size_t left = size_t(k); left > 0;) {  // skip what went out
          const size_t take = std::min(left, iov[first].iov_len);
          iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
          iov[first].iov_len -= take;
          left -= take;
          if (iov[first].iov_len == 0) ++first;
        }
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        if (closed_.load(std::memory_order_acquire)) return {done, ErrClosed()};
        return {done, ErrnoError("write", e)};
      }
      if (!wait) return {done, {}};
      waitReady(POLLOUT, wrEfd_, wdl_, wrPollEnd_);
    }
  }

  // Polls for `events` until they come, the eventfd is written, or the poll's end: the deadline
  // or kPollSlice from now, whichever is first. The end is published before the deadline is
  // looked at again, so that a setter either sees it or is seen (see setDeadline).
  void waitReady(short events, int efd, const std::atomic<int64_t>& dlNs,
                 std::atomic<int64_t>& pollEnd) {
    const int64_t dl = dlNs.load();
    const int64_t end = std::min(dl, toNs(MonoNow() + kPollSlice));
    pollEnd.store(end);
    if (dlNs.load() != dl) return;  // moved meanwhile: the caller looks again
    detail::WaitFd(fd_, events, efd, fromNs(end));
  }

  // A new deadline wakes the waiter only when it comes before the end of the waiter's poll;
  // otherwise that poll ends first and the waiter finds the new deadline (a poll never lasts
  // longer than kPollSlice, so moving a deadline from none to seconds ahead needs no wake-up).
  // The link's monitor arms and clears a read deadline around every exchange; each wake-up cost
  // the reader a poll and a failed read.
  void setDeadline(MonoTime t, int efd, std::atomic<int64_t>& dlNs,
                   const std::atomic<int64_t>& pollEnd) {
    dlNs.store(toNs(t));
    if (toNs(t) < pollEnd.load()) detail::WakeFd(efd);
  }

  const int fd_;
  const int rdEfd_;
  const int wrEfd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rdl_{toNs(kNoDeadline)};
  std::atomic<int64_t> wdl_{toNs(kNoDeadline)};
  // Where the waiter's current (or last) poll ends, per direction (0: none yet).
  std::atomic<int64_t> rdPollEnd_{0};
  std::atomic<int64_t> wrPollEnd_{0};
  std::string local_, remote_;
};

}  // namespace

Error ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> r = c.Read(buf.subspan(got));
    got += r.value;
    if (r.err) {
      if (r.err.Is(ErrEOF()) && got > 0) return ErrUnexpectedEOF();
      return r.err;
    }
  }
  return {};
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    return {{}, ErrnoError("socketpair", errno)};
  }
  Result<std::unique_ptr<Conn>> a = ConnFromFd(sv[0]);
  if (a.err) {
    ::close(sv[1]);
    return {{}, a.err};
  }
  Result<std::unique_ptr<Conn>> b = ConnFromFd(sv[1]);
  if (b.err) return {{}, b.err};  // `a` closes the other end
  return {{std::move(a.value), std::move(b.value)}, {}};
}

Result<std::unique_ptr<Conn>> ConnFromFd(int fd) {
  Result<int> rd = detail::NewEventFd();
  if (rd.err) {
    ::close(fd);
    return {nullptr, rd.err};
  }
  Result<int> wr = detail::NewEventFd();
  if (wr.err) {
    ::close(fd);
    ::close(rd.value);
    return {nullptr, wr.err};
  }
  return {std::make_unique<fdConn>(fd, rd.value, wr.value), {}};
}

}  // namespace wayfold::platform
