// Dialling: non-blocking connect polled together with an eventfd that the context's cancellation
// writes, within the connect time-out. Interfaces come from getifaddrs, addresses from
// getaddrinfo.
#include "platform/dial.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "platform/hostport.h"

namespace wayfold::platform {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Written when `cancel` is raised, so a poll wakes. When a signal is given but the eventfd cannot
// be made, err() says why and the dial must not go on (it could not be cancelled).
class cancelWatch {
 public:
  // With a null signal no descriptor is made: fd() stays -1 and done() stays false, so the dial
  // can end only by its own result or its deadline.
  explicit cancelWatch(const Signal* cancel) : sig_(const_cast<Signal*>(cancel)) {
    if (sig_ == nullptr) return;
    Result<int> fd = detail::NewEventFd();
    if (fd.err) {
      err_ = fd.err;
      return;
    }
    fd_ = fd.value;
    // Registered last, because fire writes to fd_ and may run as soon as the signal knows this
    // object.
    id_ = sig_->AddWatcher(&cancelWatch::fire, this);
  }
  explicit cancelWatch(const Context* ctx) : cancelWatch(ctx ? &ctx->DoneSignal() : nullptr) {}
  ~cancelWatch() {
    // Unregistered before the close, so that a later raise does not write to a descriptor number
    // that is closed or already reused.
    if (id_ != 0) sig_->RemoveWatcher(id_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The signal holds this object's address and the destructor closes fd_, so a copy would close
  // the descriptor twice.
  cancelWatch(const cancelWatch&) = delete;
  cancelWatch& operator=(const cancelWatch&) = delete;
  int fd() const { return fd_; }
  const Error& err() const { return err_; }
  // Either test is enough: fired_ covers the moment when the watcher has run but the signal does
  // not yet read as raised, and Raised covers a signal that was raised earlier.
  bool done() const {
    return fired_.load(std::memory_order_acquire) || (sig_ != nullptr && sig_->Raised());
  }

 private:
  // The signal runs its watchers before it reads as raised, so the watcher leaves its own mark.
  static void fire(void* self) {
    auto* w = static_cast<cancelWatch*>(self);
    // The mark is set before the wake, so a poll woken by the descriptor finds done() true.
    w->fired_.store(true, std::memory_order_release);
    detail::WakeFd(w->fd_);
  }
  std::atomic<bool> fired_{false};
  Signal* sig_;
  int fd_ = -1;
  int id_ = 0;
  Error err_;
};

// Connects non-blocking `fd`; 0 or an errno (ECANCELED when cancelled, ETIMEDOUT past `dl`).
int connectWait(int fd, const sockaddr* sa, socklen_t len, cancelWatch& cw, MonoTime dl) {
  // Tested before connect, so a dial that is already cancelled does not start a connection.
  if (cw.done()) return ECANCELED;
  int r;
  do {
    r = ::connect(fd, sa, len);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN) return errno;
  for (;;) {
    if (cw.done()) return ECANCELED;
    if (dl != kNoDeadline && MonoNow() >= dl) return ETIMEDOUT;
    // The outcome of the wait is not used. Cancellation, readiness and the deadline are each
    // tested again afterwards, so a wake for no reason only costs another turn of the loop.
    detail::WaitFd(fd, POLLOUT, cw.fd(), dl);
    if (cw.done()) return ECANCELED;
    pollfd p{fd, POLLOUT, 0};
    // A poll that does not block tells whether the socket itself is ready. Since it comes before
    // the next deadline test, a connect that completes just as time runs out still counts.
    if (::poll(&p, 1, 0) > 0) {
      int err = 0;
      socklen_t el = sizeof err;
      // Being writable only means that the attempt has ended; SO_ERROR holds how, with 0 for
      // connected or, say, ECONNREFUSED.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno;
      if (err == EINPROGRESS || err == EAGAIN) continue;
      return err;
    }
  }
}

// Cancellation and time-out become the shared error values, so callers can test for them with Is,
// as DialTCPHostPort does. An ETIMEDOUT reported by the kernel reads the same as one from our own
// deadline.
Error connectError(const std::string& what, int e) {
  if (e == ECANCELED) return Error::Wrap(what, ErrCanceled());
  if (e == ETIMEDOUT) return Error::Wrap(what, ErrTimeout());
  return Error::Wrap(what, detail::ErrnoError("connect", e));
}

// An interface name wins over a number: "12" is index 12 only if no interface has that name. The
// result 0 means either no zone or one that can't be used, so callers must look at the zone text
// to tell them apart.
unsigned zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (unsigned i = ::if_nametoindex(zone.c_str()); i != 0) return i;
  unsigned v = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + unsigned(c - '0');
    // Stopping above 16777216 keeps the next step, at most 167772169, well inside 32 bits however
    // long the digits run.
    if (v > 1u << 24) return 0;
  }
  return v;
}

// Fills `ss` and returns the length that bind and connect need for that family. The address bytes
// are already in network order and are copied as they are; only the port is swapped.
socklen_t toSockaddr(const TCPAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    std::memcpy(&in->sin_addr, a.ip.b.data() + 12, 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(a.port);
  std::memcpy(&in6->sin6_addr, a.ip.b.data(), 16);
  in6->sin6_scope_id = zoneIndex(a.ip.zone);
  return sizeof *in6;
}

IP fromSockaddr(const sockaddr* sa) {
  IP ip;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.b.data(), kV4Prefix.data(), 12);
    std::memcpy(ip.b.data() + 12, &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.b.data(), &in6->sin6_addr, 16);
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE + 1] = {};
      // An interface that has gone by now leaves its number as the zone, which zoneIndex also
      // accepts.
      ip.zone = ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                    ? std::string(name)
                    : std::to_string(in6->sin6_scope_id);
    }
  }
  return ip;
}

int prefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(p[i]);
  return bits;
}

}  // namespace

bool IP::Is4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), b.begin()); }

bool IP::IsUnspecified() const {
  if (Is4()) return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  if (Is4()) return b[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool IP::IsMulticast() const {
  // Keeps the top four bits, so 224 to 239 match: 239 is 0xef and gives 0xe0, while 240 gives
  // 0xf0.
  if (Is4()) return (b[12] & 0xf0) == 0xe0;
  return b[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b[12] == 169 && b[13] == 254;
  // The prefix fe80::/10 fixes only two bits of the second byte, so 0x80 to 0xbf match and 0xc0
  // does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  if (Is4() && b[12] == 255 && b[13] == 255 && b[14] == 255 && b[15] == 255) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (Is4()) {
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(s);
  IP ip;
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    ip.zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (ip.zone.empty() || text.find(':') == std::string::npos) return std::nullopt;
  }
  in_addr a4{};
  if (text.find(':') == std::string::npos && inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(ip.b.data(), kV4Prefix.data(), 12);
    std::memcpy(ip.b.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string TCPAddr::String() const { return JoinHostPort(ip.String(), std::to_string(port)); }

// A literal address is answered without asking the resolver. Results keep the resolver's order,
// carry no zone and hold no duplicates; success means at least one address.
Result<std::vector<IP>> LookupIP(const std::string& host) {
  if (std::optional<IP> ip = ParseIP(host)) {
    ip->zone.clear();
    return {{*ip}, {}};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (g != 0) return {{}, Error::New("lookup " + host + ": " + gai_strerror(g))};
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    IP ip = fromSockaddr(ai->ai_addr);
    // Cleared before the comparison, so addresses that differ only in scope are listed once.
    ip.zone.clear();
    bool seen = false;
    for (const IP& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return {{}, Error::New("lookup " + host + ": no such host")};
  return {std::move(out), {}};
}

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, detail::ErrnoError("route ip+net", errno)};
  std::vector<Interface> out;
  // getifaddrs yields an entry per address, so one name can come up several times. This maps a
  // name to its position in `out`; a position stays valid when push_back moves the elements, where
  // a pointer would not.
  std::map<std::string, size_t> at;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
    auto it = at.find(name);
    if (it == at.end()) {
      Interface i;
      i.name = name;
      i.index = ::if_nametoindex(a->ifa_name);
      i.up = (a->ifa_flags & IFF_UP) != 0;
      it = at.emplace(name, out.size()).first;
      out.push_back(std::move(i));
    }
    Interface& i = out[it->second];
    // An interface without an IP address is still listed, with `addrs` empty.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    InterfaceAddr ia;
    ia.ip = fromSockaddr(a->ifa_addr);
    ia.ip.zone.clear();
    ia.prefixLen = prefixOf(a->ifa_netmask);
    i.addrs.push_back(ia);
  }
  ::freeifaddrs(list);
  return {std::move(out), {}};
}

Result<Interface> InterfaceByName(const std::string& name) {
  Result<std::vector<Interface>> all = Interfaces();
  if (all.err) return {{}, all.err};
  for (Interface& i : all.value) {
    if (i.name == name) return {std::move(i), {}};
  }
  return {{}, Error::New("route ip+net: no such network interface")};
}

// Makes a single attempt at one address: checks the zone, binds the local address if given, then
// connects under the context and the time-out.
Result<std::unique_ptr<Conn>> DialTCPAddr(const Context* ctx, const TCPAddr& dest,
                                          const TCPDialOptions& opts) {
  const std::string what = "dial tcp " + dest.String() + ": ";
  sockaddr_storage ss;
  socklen_t len = toSockaddr(dest, ss);
  // toSockaddr leaves scope 0 for a zone it can't resolve. Going on would drop the caller's choice
  // of interface without a word.
  if (!dest.ip.zone.empty() && !dest.ip.Is4() &&
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id == 0) {
    return {nullptr, Error::Wrap(what, Error::New("no such network interface"))};
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Error::Wrap(what, detail::ErrnoError("socket", errno))};
  if (opts.local) {
    sockaddr_storage ls;
    socklen_t ll = toSockaddr(*opts.local, ls);
    if (ls.ss_family != ss.ss_family || ::bind(fd, reinterpret_cast<sockaddr*>(&ls), ll) != 0) {
      // errno means something only if bind ran, which a family mismatch prevents. It is saved
      // before close, which may change it.
      int e = ls.ss_family != ss.ss_family ? EAFNOSUPPORT : errno;
      ::close(fd);
      return {nullptr, Error::Wrap(what, detail::ErrnoError("bind", e))};
    }
  }
  cancelWatch cw(ctx);
  if (cw.err()) {
    ::close(fd);
    return {nullptr, Error::Wrap(what, cw.err())};
  }
  // A zero or negative time-out means no deadline.
  MonoTime dl = opts.timeout > Duration::zero() ? MonoNow() + opts.timeout : kNoDeadline;
  int e = connectWait(fd, reinterpret_cast<sockaddr*>(&ss), len, cw, dl);
  if (e != 0) {
    ::close(fd);
    return {nullptr, connectError(what, e)};
  }
  return ConnFromFd(fd);
}

// Tries the addresses in turn until one connects. The time-out applies to each attempt, not to the
// whole call: three silent addresses at 5 s each can take 15 s, with the name lookup on top.
Result<std::unique_ptr<Conn>> DialTCPHostPort(const Context* ctx, const std::string& hostPort,
                                              Duration timeout) {
  const std::string what = "dial tcp " + hostPort + ": ";
  Result<HostPort> hp = SplitHostPort(hostPort);
  if (hp.err) return {nullptr, Error::Wrap(what, hp.err)};
  int port = 0;
  // Five digits at most keep the sum below within 99999, so it can't overflow; 65536 and up are
  // refused after the loop.
  if (hp.value.port.empty() || hp.value.port.size() > 5) {
    return {nullptr, Error::New(what + "address " + hp.value.port + ": invalid port")};
  }
  for (char c : hp.value.port) {
    if (c < '0' || c > '9') {
      return {nullptr, Error::New(what + "address " + hp.value.port + ": invalid port")};
    }
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return {nullptr, Error::New(what + "address " + hp.value.port + ": invalid port")};
  std::string host = hp.value.host.empty() ? "localhost" : hp.value.host;
  std::vector<IP> ips;
  if (std::optional<IP> ip = ParseIP(host)) {
    ips.push_back(*ip);  // a literal keeps its zone here
  } else {
    Result<std::vector<IP>> r = LookupIP(host);
    if (r.err) return {nullptr, Error::Wrap(what, r.err)};
    ips = std::move(r.value);
  }
  // Always set by the time it is returned, since `ips` has at least one entry: LookupIP reports an
  // empty result as an error.
  Error last;
  for (const IP& ip : ips) {
    TCPDialOptions o;
    o.timeout = timeout;
    Result<std::unique_ptr<Conn>> c = DialTCPAddr(ctx, TCPAddr{ip, uint16_t(port)}, o);
    if (c.ok()) return c;
    last = c.err;
    // The context stays cancelled, so the remaining addresses would fail the same way.
    if (c.err.Is(ErrCanceled())) break;
  }
  return {nullptr, last};
}

namespace {

// Connects a UNIX stream socket to `path` ("@name": abstract) within `timeout` (none when zero).
Result<std::unique_ptr<Conn>> dialUnix(const Signal* cancel, const std::string& path,
                                       Duration timeout) {
  const std::string what = "dial unix " + path + ": ";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed `sa` supplies as memcpy
  // copies none.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return {nullptr, Error::Wrap(what, detail::ErrnoError("connect", EINVAL))};
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (path[0] == '@') {
    sa.sun_path[0] = '\0';  // abstract name
    // An abstract name is delimited by its length, not by a zero byte, so the extra byte has to
    // go: "@ab" is sent as a zero byte, a, b. Counting one more would address a different name.
    len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  }
  // Made before the socket, so its failure leaves no descriptor to close.
  cancelWatch cw(cancel);
  if (cw.err()) return {nullptr, Error::Wrap(what, cw.err())};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Error::Wrap(what, detail::ErrnoError("socket", errno))};
  MonoTime dl = timeout > Duration::zero() ? MonoNow() + timeout : kNoDeadline;
  int e = connectWait(fd, reinterpret_cast<sockaddr*>(&sa), len, cw, dl);
  if (e != 0) {
    ::close(fd);
    return {nullptr, connectError(what, e)};
  }
  Result<std::unique_ptr<Conn>> c = ConnFromFd(fd);
  if (c.err) return {nullptr, Error::Wrap(what, c.err)};
  return c;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialUnixContext(const Context* ctx, const std::string& path,
                                              Duration timeout) {
  return dialUnix(ctx ? &ctx->DoneSignal() : nullptr, path, timeout);
}

// Sets no deadline, so a waiting connect ends only by its own result or through `cancel`.
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, const Signal* cancel) {
  return dialUnix(cancel, path, Duration::zero());
}

// Unlike DialTCPHostPort it has no time-out and passes the resolver's socket addresses straight to
// connect, so an IPv6 scope found there is kept.
Result<std::unique_ptr<Conn>> DialTCP(const std::string& hostPort, const Signal* cancel) {
  const std::string what = "dial tcp " + hostPort + ": ";
  Result<HostPort> hp = SplitHostPort(hostPort);
  if (hp.err) return {nullptr, Error::Wrap(what, hp.err)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number: "http" fails instead of being looked up as a service.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":80" dials this machine.
  int g = ::getaddrinfo(hp.value.host.empty() ? nullptr : hp.value.host.c_str(),
                        hp.value.port.c_str(), &hints, &res);
  if (g != 0) {
    return {nullptr, Error::New(what + "lookup " + hp.value.host + ": " + gai_strerror(g))};
  }
  // Frees the list on every return path, and only after the loop has finished with its entries.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
  // One watch serves all the attempts; once it has fired, connectWait returns ECANCELED at its
  // first test.
  cancelWatch cw(cancel);
  if (cw.err()) return {nullptr, Error::Wrap(what, cw.err())};
  Error last = Error::New(what + "no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::Wrap(what, detail::ErrnoError("socket", errno));
      // The machine may lack support for one address family, so a failed socket moves on to the
      // next address.
      continue;
    }
    int e = connectWait(fd, ai->ai_addr, ai->ai_addrlen, cw, kNoDeadline);
    if (e == 0) {
      Result<std::unique_ptr<Conn>> c = ConnFromFd(fd);
      if (c.err) return {nullptr, Error::Wrap(what, c.err)};
      return c;
    }
    ::close(fd);
    last = connectError(what, e);
    if (e == ECANCELED) break;
  }
  return {nullptr, last};
}

}  // namespace wayfold::platform
