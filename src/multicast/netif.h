// The host's network as multicast discovery sees it: interfaces with their addresses, and the
// UDP socket on the group port with IPv6 multicast control.
//
// multicastNet is the seam: systemNet() is the real host (getifaddrs, a UDP socket); tests give
// a fake so that the announcement cycle and the listening thread run without privileges.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace wayfold::multicast {

using ip6 = std::array<uint8_t, 16>;

// Interface flags, as the system reports them.
inline constexpr unsigned ifFlagUp = 1u << 0;
inline constexpr unsigned ifFlagMulticast = 1u << 1;
inline constexpr unsigned ifFlagPointToPoint = 1u << 2;
inline constexpr unsigned ifFlagLoopback = 1u << 3;

// The system's interface record.
struct sysInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  unsigned flags = 0;
};

// One address of an interface: IPv6 (16 bytes) or IPv4 (4 bytes in `ip`, `v4` set).
struct ifAddress {
  ip6 ip{};
  bool v4 = false;
};

bool isLinkLocalUnicast(const ifAddress& a);  // fe80::/10
bool isLinkLocalMulticast(const ip6& a);      // ff02::/16
std::string ip6Text(const ip6& a);            // compressed text, no zone
std::optional<ip6> parseIP6(const std::string& text);

// A UDP endpoint with the interface name as zone.
struct udpEndpoint {
  ip6 ip{};
  uint16_t port = 0;
  std::string zone;
};

class multicastSocket {
 public:
  virtual ~multicastSocket() = default;
  // Joins `group` on the interface with index `ifindex`.
  virtual platform::Error joinGroup(const ip6& group, int ifindex) = 0;
  // Sends one datagram to `to` (its zone names the interface).
  virtual platform::Error sendTo(std::span<const uint8_t> data, const udpEndpoint& to) = 0;
  // Waits for the next datagram: copies what fits into `buf` (the rest is lost), sets the source
  // and, where the system tells it, the destination address. ErrClosed() after close().
  virtual platform::Result<size_t> recvFrom(std::span<uint8_t> buf, udpEndpoint* from,
                                            std::optional<ip6>* to) = 0;
  // Wakes a waiting recvFrom; later calls fail. Thread-safe.
  virtual void close() = 0;
};

class multicastNet {
 public:
  virtual ~multicastNet() = default;
  virtual platform::Result<std::vector<sysInterface>> interfaces() = 0;
  virtual platform::Result<std::vector<ifAddress>> addresses(const sysInterface& i) = 0;
  // A UDP socket for IPv6 bound to "[::]:port", with address reuse switched on before binding.
  virtual platform::Result<std::unique_ptr<multicastSocket>> listenUDP(uint16_t port) = 0;
};

// The real host.
multicastNet& systemNet();

}  // namespace wayfold::multicast
