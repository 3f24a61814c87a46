// Outgoing stream connections with a cancellable context and a connect time-out, IP address text
// and classes, the system resolver, and the host's network interfaces with their addresses.
//
// Dials run on the calling thread; cancelling the context or passing the time-out gives up a
// connect in progress (errors wrap ErrCanceled() or ErrTimeout()). Errors read "dial tcp <addr>:
// ..." like DialTCP's. TCP keep-alive is left off.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"

namespace wayfold::platform {

// An IPv4 or IPv6 address; IPv4 is held as IPv4-mapped IPv6.
struct IP {
  std::array<uint8_t, 16> b{};
  std::string zone;  // IPv6 scope (interface name or number), empty for none

  bool Is4() const;  // IPv4 or IPv4-mapped IPv6
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;  // fe80::/10, 169.254.0.0/16
  // Neither unspecified, loopback, multicast, link-local nor the IPv4 broadcast address.
  bool IsGlobalUnicast() const;
  // Dotted IPv4 for IPv4 addresses, compressed IPv6 otherwise; "%zone" appended.
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// Parses "1.2.3.4", "::1" or "fe80::1%eth0".
std::optional<IP> ParseIP(std::string_view s);

struct TCPAddr {
  IP ip;
  uint16_t port = 0;
  // "1.2.3.4:80" or "[fe80::1%eth0]:80".
  std::string String() const;
};

// The addresses of `host` from the system resolver, in its order; an IP literal is itself (its
// zone dropped). Errors read "lookup <host>: <reason>".
Result<std::vector<IP>> LookupIP(const std::string& host);

struct InterfaceAddr {
  IP ip;
  int prefixLen = 0;
};
struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  std::vector<InterfaceAddr> addrs;  // in the system's order
};
// The interface called `name`: "route ip+net: no such network interface" when there is none.
Result<Interface> InterfaceByName(const std::string& name);
// Every interface of the host.
Result<std::vector<Interface>> Interfaces();

struct TCPDialOptions {
  Duration timeout = std::chrono::seconds(5);  // connect time-out; zero for none
  std::optional<TCPAddr> local;                // source address (port 0: any), with its zone
};

// Connects to `dest`; `ctx` may be null.
Result<std::unique_ptr<Conn>> DialTCPAddr(const Context* ctx, const TCPAddr& dest,
                                          const TCPDialOptions& opts = {});
// Resolves "host:port" and connects to each address in turn until one answers.
Result<std::unique_ptr<Conn>> DialTCPHostPort(const Context* ctx, const std::string& hostPort,
                                              Duration timeout = std::chrono::seconds(5));
// Connects a UNIX stream socket to `path` ("@name": abstract).
Result<std::unique_ptr<Conn>> DialUnixContext(const Context* ctx, const std::string& path,
                                              Duration timeout = std::chrono::seconds(5));

}  // namespace wayfold::platform
