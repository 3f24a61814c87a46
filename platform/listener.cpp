// Listening sockets: a non-blocking descriptor polled together with an eventfd that Close writes.
// The eventfd is never drained: once written it stays readable, so it wakes every Accept that is
// waiting or comes later, however many there are.
//
// The descriptor is closed by Close when no Accept is running, else by the last Accept to leave, so
// an Accept never polls a descriptor number that was reused.
#include "platform/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/hostport.h"

namespace wayfold::platform {

namespace {

using detail::ErrnoError;

class fdListener final : public Listener {
 public:
  // Takes ownership of the listening socket `fd` and the eventfd `efd`.
  fdListener(int fd, int efd, std::string unixPath)
      : fd_(fd), efd_(efd), unixPath_(std::move(unixPath)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      addr_ = detail::SockaddrString(&ss, len);
    }
    if (!unixPath_.empty()) addr_ = unixPath_;
  }
  ~fdListener() override {
    Close();
    ::close(efd_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    Result<std::unique_ptr<Conn>> out;
    out.err = acceptLoop(&out.value, nullptr);
    return out;
  }

  Result<int> AcceptFd() override {
    Result<int> out{-1, {}};
    out.err = acceptLoop(nullptr, &out.value);
    return out;
  }

  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    detail::WakeFd(efd_);
    if (active_ == 0) closeFdLocked();
    return {};
  }

  std::string Addr() const override { return addr_; }

 private:
  // Waits for one connection and hands it out wrapped as a Conn (`conn`) or as its bare
  // descriptor (`fd`).
  Error acceptLoop(std::unique_ptr<Conn>* conn, int* fdOut) {
    int fd;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return ErrClosed();
      active_++;
      fd = fd_;
    }
    Error err;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) {
          err = ErrClosed();
          break;
        }
      }
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      int e = c >= 0 ? 0 : errno;
      if (c >= 0 && fdOut != nullptr) {
        *fdOut = c;
        break;
      }
      if (c >= 0) {
        Result<std::unique_ptr<Conn>> wrapped = ConnFromFd(c);
        if (wrapped.ok()) {
          *conn = std::move(wrapped.value);
          break;
        }
        // No descriptors left for the connection's wake-ups: it is closed (the peer sees it
        // reset) and the listener backs off as when accept itself runs out.
        e = EMFILE;
      }
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        detail::WaitFd(fd, POLLIN, efd_, kNoDeadline, false);
        continue;
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: back off briefly instead of spinning.
        detail::WaitFd(-1, 0, efd_, MonoNow() + std::chrono::milliseconds(100), false);
        continue;
      }
      err = ErrnoError("accept", e);
      break;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (--active_ == 0 && closed_) closeFdLocked();
    return err;
  }

  void closeFdLocked() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (!unixPath_.empty() && unixPath_[0] != '@') ::unlink(unixPath_.c_str());
  }

  std::mutex mu_;
  int fd_;
  const int efd_;
  bool closed_ = false;
  int active_ = 0;
  std::string unixPath_;
  std::string addr_;
};

Result<int> listenOn(int family, const sockaddr* sa, socklen_t len, bool dualStack) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, ErrnoError("socket", errno)};
  int one = 1;
  if (family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, ErrnoError("bind", e)};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, ErrnoError("listen", e)};
  }
  return {fd, {}};
}

// Wraps listening socket `fd` (bound to `unixPath` for a UNIX socket); on failure closes it and
// removes the socket file.
Result<std::unique_ptr<Listener>> newListener(int fd, const std::string& unixPath) {
  Result<int> efd = detail::NewEventFd();
  if (efd.err) {
    ::close(fd);
    if (!unixPath.empty() && unixPath[0] != '@') ::unlink(unixPath.c_str());
    return {nullptr, efd.err};
  }
  return {std::make_unique<fdListener>(fd, efd.value, unixPath), {}};
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& hostPort) {
  const std::string what = "listen tcp " + hostPort + ": ";
  Result<HostPort> hp = SplitHostPort(hostPort);
  if (hp.err) return {nullptr, Error::Wrap(what, hp.err)};
  if (hp.value.host.empty()) {
    // Every address: one dual-stack IPv6 socket, or IPv4 only where IPv6 is unavailable.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET6;
    addrinfo* res = nullptr;
    int g = ::getaddrinfo(nullptr, hp.value.port.c_str(), &hints, &res);
    if (g != 0) return {nullptr, Error::New(what + "bad port: " + gai_strerror(g))};
    a6.sin6_port = reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port;
    ::freeaddrinfo(res);
    Result<int> fd = listenOn(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, true);
    if (fd.err) {
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      a4.sin_port = a6.sin6_port;
      Result<int> fd4 = listenOn(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false);
      if (fd4.err) return {nullptr, Error::Wrap(what, fd.err)};
      fd = fd4;
    }
    Result<std::unique_ptr<Listener>> l = newListener(fd.value, "");
    if (l.err) return {nullptr, Error::Wrap(what, l.err)};
    return l;
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(hp.value.host.c_str(), hp.value.port.c_str(), &hints, &res);
  if (g != 0) {
    return {nullptr, Error::New(what + "lookup " + hp.value.host + ": " + gai_strerror(g))};
  }
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = listenOn(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
    if (fd.ok()) {
      ::freeaddrinfo(res);
      Result<std::unique_ptr<Listener>> l = newListener(fd.value, "");
      if (l.err) return {nullptr, Error::Wrap(what, l.err)};
      return l;
    }
    last = fd.err;
  }
  ::freeaddrinfo(res);
  return {nullptr, Error::Wrap(what, last ? last : Error::New("no address"))};
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  const std::string what = "listen unix " + path + ": ";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return {nullptr, Error::Wrap(what, ErrnoError("bind", EINVAL))};
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (path[0] == '@') {
    sa.sun_path[0] = '\0';
    len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  }
  Result<int> fd = listenOn(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), len, false);
  if (fd.err) return {nullptr, Error::Wrap(what, fd.err)};
  Result<std::unique_ptr<Listener>> l = newListener(fd.value, path);
  if (l.err) return {nullptr, Error::Wrap(what, l.err)};
  return l;
}

}  // namespace wayfold::platform
