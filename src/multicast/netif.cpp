/*
 * Gives multicast discovery its real network on Linux, plus a few IPv6 address helpers. The
 * interface and address lists are read afresh from the system at each call, and listenUDP hands
 * out a socket that owns a UDP descriptor and an eventfd. Its reader takes queued datagrams
 * without blocking, then polls both descriptors, so close() on another thread can end the wait.
 * close() only signals; the descriptors are released by the destructor, so the socket must outlive
 * a recvFrom that is still running.
 */
#include "src/multicast/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

namespace wayfold::multicast {

using platform::Error;
using platform::Result;

bool isLinkLocalUnicast(const ifAddress& a) {
  return !a.v4 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80;
}

// The low half of the second byte is the scope; the upper half holds flags and is ignored. ff02
// and ff12 both pass, ff05 doesn't.
bool isLinkLocalMulticast(const ip6& a) { return a[0] == 0xff && (a[1] & 0x0f) == 0x02; }

std::string ip6Text(const ip6& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

// Takes plain IPv6 text only: a dotted IPv4 address or a zone suffix such as "%eth0" gives
// nullopt.
std::optional<ip6> parseIP6(const std::string& text) {
  ip6 a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

namespace {

// The error number is passed in, so building the text can't overwrite it.
Error sysError(const char* op, int err) {
  return Error::New(std::string(op) + ": " + std::strerror(err));
}

class udpSocket final : public multicastSocket {
 public:
  udpSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~udpSocket() override {
    ::close(fd_);
    ::close(wake_);
  }

  Error joinGroup(const ip6& group, int ifindex) override {
    ipv6_mreq mr{};
    std::memcpy(&mr.ipv6mr_multiaddr, group.data(), 16);
    // Index 0 would leave the choice of interface to the kernel.
    mr.ipv6mr_interface = static_cast<unsigned>(ifindex);
    // Joining a group again on an interface where this socket is already a member fails with
    // EADDRINUSE, so a caller that repeats joins must expect that error.
    if (setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr) != 0) {
      return sysError("setsockopt IPV6_JOIN_GROUP", errno);
    }
    return {};
  }

  Error sendTo(std::span<const uint8_t> data, const udpEndpoint& to) override {
    if (closed_.load()) return platform::ErrClosed();
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(to.port);
    std::memcpy(&sa.sin6_addr, to.ip.data(), 16);
    if (!to.zone.empty()) {
      // A link-local destination is ambiguous without its interface. The name is looked up for
      // each datagram, so an interface recreated under a new index is still found, and an unknown
      // name fails here.
      sa.sin6_scope_id = if_nametoindex(to.zone.c_str());
      if (sa.sin6_scope_id == 0) return sysError("sendto", errno);
    }
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) <
        0) {
      return sysError("sendto", errno);
    }
    return {};
  }

  Result<size_t> recvFrom(std::span<uint8_t> buf, udpEndpoint* from,
                          std::optional<ip6>* to) override {
    // Reads while datagrams are queued and waits only when none is: a burst costs one read each.
    bool wait = false;
    for (;;) {
      if (closed_.load()) return {0, platform::ErrClosed()};
      if (wait) {
        // There is no timeout: only a datagram, an error on a descriptor or the wake descriptor
        // ends the wait.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return {0, sysError("poll", errno)};
        }
        // The eventfd is never read, so once close() has written to it, it stays readable and
        // later waits end at once too.
        if (closed_.load() || (fds[1].revents & POLLIN)) return {0, platform::ErrClosed()};
        wait = false;
      }
      sockaddr_in6 sa{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in6_pktinfo))];
      msghdr mh{};
      mh.msg_name = &sa;
      mh.msg_namelen = sizeof sa;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof ctl;
      // The descriptor itself is in blocking mode; this flag is what makes an empty queue return
      // EAGAIN and lead to poll.
      ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait = true;
          continue;
        }
        if (errno == EINTR) continue;
        return {0, sysError("recvmsg", errno)};
      }
      std::memcpy(from->ip.data(), &sa.sin6_addr, 16);
      from->port = ntohs(sa.sin6_port);
      from->zone.clear();
      // Link-local sources carry a scope id. If its interface has gone and has no name any more,
      // the number itself becomes the zone, such as "7".
      if (sa.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(sa.sin6_scope_id, name)) {
          from->zone = name;
        } else {
          from->zone = std::to_string(sa.sin6_scope_id);
        }
      }
      // Cleared first, so an address from an earlier call can't be taken for this datagram's when
      // the system supplies none.
      to->reset();
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          ip6 d;
          std::memcpy(d.data(), &pi.ipi6_addr, 16);
          *to = d;
        }
      }
      return {static_cast<size_t>(n), {}};
    }
  }

  void close() override {
    // The flag is set before the wake-up, so a reader that wakes finds it set. The write's result
    // can be ignored: it could fail for a full counter only when the descriptor is readable
    // already.
    closed_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

class hostNet final : public multicastNet {
 public:
  Result<std::vector<sysInterface>> interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {{}, sysError("getifaddrs", errno)};
    std::map<std::string, sysInterface> byName;
    std::vector<std::string> order;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs gives one record per address, so an interface with a link-layer, an IPv4 and
      // two IPv6 records turns up four times. The map merges them, and order keeps the sequence of
      // first appearance.
      auto [it, fresh] = byName.try_emplace(a->ifa_name);
      sysInterface& i = it->second;
      if (fresh) {
        order.push_back(a->ifa_name);
        i.name = a->ifa_name;
        i.index = static_cast<int>(if_nametoindex(a->ifa_name));
      }
      if (a->ifa_flags & IFF_UP) i.flags |= ifFlagUp;
      if (a->ifa_flags & IFF_MULTICAST) i.flags |= ifFlagMulticast;
      if (a->ifa_flags & IFF_POINTOPOINT) i.flags |= ifFlagPointToPoint;
      if (a->ifa_flags & IFF_LOOPBACK) i.flags |= ifFlagLoopback;
      // Records without an address are possible, so the pointer is tested first. The link-layer
      // record is the one that holds the hardware address.
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        i.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      }
    }
    freeifaddrs(list);
    // Used only as a handle for the MTU query. If it can't be opened, or a query fails, the MTU
    // stays 0 and the interface is still listed.
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<sysInterface> out;
    for (const std::string& n : order) {
      sysInterface& i = byName[n];
      if (s >= 0) {
        ifreq r{};
        std::strncpy(r.ifr_name, n.c_str(), IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFMTU, &r) == 0) i.mtu = r.ifr_mtu;
      }
      out.push_back(std::move(i));
    }
    if (s >= 0) ::close(s);
    return {std::move(out), {}};
  }

  Result<std::vector<ifAddress>> addresses(const sysInterface& want) override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {{}, sysError("getifaddrs", errno)};
    std::vector<ifAddress> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // Interfaces are matched by name, not index. One that no longer exists gives an empty list,
      // not an error.
      if (!a->ifa_addr || want.name != a->ifa_name) continue;
      ifAddress x;
      if (a->ifa_addr->sa_family == AF_INET6) {
        std::memcpy(x.ip.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      } else if (a->ifa_addr->sa_family == AF_INET) {
        x.v4 = true;
        std::memcpy(x.ip.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      } else {
        continue;
      }
      out.push_back(x);
    }
    freeifaddrs(list);
    return {std::move(out), {}};
  }

  Result<std::unique_ptr<multicastSocket>> listenUDP(uint16_t port) override {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, sysError("socket", errno)};
    int one = 1;
    auto fail = [&](const char* op) -> Result<std::unique_ptr<multicastSocket>> {
      // Saved before close(), which may change errno.
      int e = errno;
      ::close(fd);
      return {nullptr, sysError(op, e)};
    };
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      return fail("setsockopt SO_REUSEADDR");
    }
    // Where each datagram was sent to, so that only beacons to the group are taken.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
      return fail("setsockopt IPV6_RECVPKTINFO");
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      ::close(fd);
      return {nullptr, Error::New("listen udp6 [::]:" + std::to_string(port) +
                                  ": bind: " + std::strerror(e))};
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Until udpSocket is built nothing else owns fd, so each failure from here up has to close it.
    if (wake < 0) return fail("eventfd");
    return {std::make_unique<udpSocket>(fd, wake), {}};
  }
};

}  // namespace

multicastNet& systemNet() {
  static hostNet n;
  return n;
}

}  // namespace wayfold::multicast
