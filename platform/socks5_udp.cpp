// SOCKS5 UDP ASSOCIATE: a host UDP socket beside the client's control connection.
//
//   1. bind a UDP socket on the local address the client reached us on, reply with its address;
//   2. relay thread: each datagram from the client (only from the control connection's host, and
//      from the port it announced, if any) loses its SOCKS header and goes to its destination
//      over a "udp" connection from `dial`, one per destination (at most maxUDPTargets);
//   3. one thread per destination: each datagram it answers gets a header naming it and goes back
//      to the client's UDP address;
//   4. the association lives as long as the control connection: when that ends, everything closes.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "platform/hostport.h"
#include "platform/socks5_server.h"

namespace wayfold::platform {

namespace {

constexpr std::size_t kMaxDatagram = 65535;

// A socks5Addr as a socket address (IPv4 addresses on an IPv6 socket in their mapped form).
socklen_t toSockaddr(const socks5Addr& a, int family, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, a.ip.data(), 4);
    in->sin_port = htons(a.port);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  in6->sin6_family = AF_INET6;
  if (a.atyp == socks5AtypIPv4) {
    in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6->sin6_addr.s6_addr[12], a.ip.data(), 4);
  } else {
    std::memcpy(&in6->sin6_addr, a.ip.data(), 16);
  }
  in6->sin6_port = htons(a.port);
  return sizeof *in6;
}

// The host and port of a received datagram's source, IPv4-mapped sources as IPv4.
socks5Addr fromSockaddr(const sockaddr_storage& ss) {
  socks5Addr a;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    a.atyp = socks5AtypIPv4;
    std::memcpy(a.ip.data(), &in->sin_addr, 4);
    a.port = ntohs(in->sin_port);
    return a;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  a.port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    a.atyp = socks5AtypIPv4;
    std::memcpy(a.ip.data(), &in6->sin6_addr.s6_addr[12], 4);
  } else {
    a.atyp = socks5AtypIPv6;
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
  }
  return a;
}

bool sameHost(const socks5Addr& x, const socks5Addr& y) {
  if (x.atyp != y.atyp) return false;
  const std::size_t n = x.atyp == socks5AtypIPv4 ? 4 : 16;
  return std::memcmp(x.ip.data(), y.ip.data(), n) == 0;
}

struct association {
  int fd = -1;
  int family = AF_INET6;
  int wake = -1;
  std::mutex mu;
  bool closed = false;
  bool haveClient = false;
  socks5Addr client;  // where answers go, fixed by the first accepted datagram
  std::map<std::string, std::shared_ptr<Conn>> targets;
  std::vector<std::thread> threads;

  void sendToClient(std::span<const std::uint8_t> d) {
    socks5Addr to;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed || !haveClient) return;
      to = client;
    }
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(to, family, &ss);
    ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  }
};

}  // namespace

void SOCKS5Server::handleAssociate(session& s, const socks5Addr& dst) {
  socks5Addr peer, local;
  if (!SOCKS5AddrFromHostPort(s.client->RemoteAddress(), &peer) ||
      !SOCKS5AddrFromHostPort(s.client->LocalAddress(), &local)) {
    logError(fmt::format("SOCKS5: UDP ASSOCIATE from {}: control connection is not IP", s.peer));
    writeReply(s, socks5RepGeneralFailure, "");
    return;
  }
  if (!opts_.dial) {
    writeReply(s, socks5RepGeneralFailure, "");
    return;
  }
  association as;
  as.family = local.atyp == socks5AtypIPv4 ? AF_INET : AF_INET6;
  as.fd = ::socket(as.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  as.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sockaddr_storage ss;
  socks5Addr bindAt = local;
  bindAt.port = 0;
  socklen_t len = toSockaddr(bindAt, as.family, &ss);
  bool bound =
      as.fd >= 0 && as.wake >= 0 && ::bind(as.fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  len = sizeof ss;
  bound = bound && ::getsockname(as.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  if (!bound) {
    logError(fmt::format("SOCKS5: UDP ASSOCIATE from {}: {}", s.peer,
                         detail::ErrnoError("udp socket", errno).text()));
    if (as.fd >= 0) ::close(as.fd);
    if (as.wake >= 0) ::close(as.wake);
    writeReply(s, socks5RepGeneralFailure, "");
    return;
  }
  socks5Addr boundAt = local;
  boundAt.port = fromSockaddr(ss).port;
  std::vector<std::uint8_t> reply{socks5Version, socks5RepSucceeded, 0x00};
  AppendSOCKS5Addr(boundAt, &reply);
  if (s.client->Write(reply).err) {
    ::close(as.fd);
    ::close(as.wake);
    return;
  }

  // Datagrams are taken only from the control connection's host, and from the port the client
  // announced when it named one.
  const std::uint16_t announcedPort = dst.port;

  auto targetReader = [&as](std::shared_ptr<Conn> t, socks5Addr from) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    std::vector<std::uint8_t> out;
    for (;;) {
      Result<std::size_t> r = t->Read(buf);
      if (r.err) {
        if (r.err.Is(ErrEOF())) continue;  // an empty datagram
        return;
      }
      out.assign({0x00, 0x00, 0x00});
      AppendSOCKS5Addr(from, &out);
      out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.value));
      as.sendToClient(out);
    }
  };

  std::thread relay([&, this] {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    for (;;) {
      pollfd p[2] = {{as.fd, POLLIN, 0}, {as.wake, POLLIN, 0}};
      BeforeBlocking();
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      {
        std::lock_guard<std::mutex> l(as.mu);
        if (as.closed) return;
      }
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          ::recvfrom(as.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      const socks5Addr src = fromSockaddr(from);
      if (!sameHost(src, peer) || (announcedPort != 0 && src.port != announcedPort)) continue;
      std::uint8_t frag = 0;
      socks5Addr to;
      std::size_t hl = 0;
      if (ParseSOCKS5Datagram(std::span<const std::uint8_t>(buf.data(), std::size_t(n)), &frag, &to,
                              &hl)) {
        continue;
      }
      std::string host;
      if (to.atyp == socks5AtypDomain) {
        if (!opts_.resolve) continue;
        Result<std::string> ip = opts_.resolve(s.ctx, to.name);
        socks5Addr check;
        if (!ip.ok() || !SOCKS5AddrFromHostPort(JoinHostPort(ip.value, "0"), &check)) continue;
        host = ip.value;
        check.port = to.port;
        to = check;
      } else {
        host = to.Host();
      }
      const std::string key = JoinHostPort(host, std::to_string(to.port));
      std::shared_ptr<Conn> t;
      {
        std::lock_guard<std::mutex> l(as.mu);
        if (!as.haveClient) {
          as.haveClient = true;
          as.client = src;
        } else if (src.port != as.client.port) {
          continue;  // one client endpoint per association
        }
        if (auto it = as.targets.find(key); it != as.targets.end())
          t = it->second;
        else if (as.targets.size() >= opts_.maxUDPTargets)
          continue;
      }
      if (!t) {
        Result<std::unique_ptr<Conn>> d = opts_.dial(s.ctx, "udp", key);
        if (!d.ok()) {
          logError(fmt::format("SOCKS5: UDP to {}: {}", key, d.err.text()));
          continue;
        }
        t = std::shared_ptr<Conn>(std::move(d.value));
        std::lock_guard<std::mutex> l(as.mu);
        if (as.closed) {
          t->Close();
          return;
        }
        as.targets[key] = t;
        as.threads.emplace_back(targetReader, t, to);
      }
      t->Write(std::span<const std::uint8_t>(buf.data() + hl, std::size_t(n) - hl));
    }
  });

  // The control connection carries nothing more; its end (or the server's close) ends everything.
  std::uint8_t sink[256];
  while (s.client->Read(sink).ok()) {
  }
  s.ctx->Cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(as.mu);
    as.closed = true;
    for (auto& [k, t] : as.targets) t->Close();
  }
  detail::WakeFd(as.wake);
  relay.join();
  {
    std::lock_guard<std::mutex> l(as.mu);
    threads.swap(as.threads);
  }
  for (auto& t : threads) t.join();
  ::close(as.fd);
  ::close(as.wake);
  s.client->Close();
}

}  // namespace wayfold::platform
