// NameResolver: turns the destination names of SOCKS clients into IP addresses.
//
// Three forms, first match wins:
//   - key names, "<hex key>.pk.vel" or "<label>.<hex key>.pk.vel" (the suffix compared with its
//     case): the last label before the suffix is the key in hex, cut to 32 bytes or zero-filled to
//     32; the answer is the key's overlay address, found without any network traffic;
//   - IP literals (IPv4 or IPv6): the literal itself;
//   - anything else: a DNS lookup for IPv6 addresses (AAAA) only. With a name server set, every
//     query goes to it through the `dial` function given (the overlay stack): UDP first, TCP when
//     an answer is truncated. Without one, the host's configured name servers are asked over the
//     host network. A lookup that fails prints one "failed to lookup ..." line on standard output.
//
// A name server written without a port ("200:1234::53" or "[200:1234::53]") is asked on port 53.
//
// Thread-safety: Resolve may run on many threads at once; each call has its own DNS client and
// shares nothing mutable with other calls. The dial function is called from the resolving thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "src/types/tcp_mapping.h"

namespace wayfold::types {

// Opens a connection: network "udp" or "tcp" (also "udp6", "tcp6"), address "ip:port" with an IPv6
// host in brackets. The context is cancelled when the caller gives up.
using DialFunc = std::function<platform::Result<std::unique_ptr<platform::Conn>>(
    const std::shared_ptr<platform::Context>& ctx, const std::string& network,
    const std::string& address)>;

inline constexpr std::string_view kKeyNameSuffix = ".pk.vel";
// The port of a name server given without one.
inline constexpr std::string_view kDefaultDNSPort = "53";

struct NameResolverOptions {
  // How long one DNS query waits for its answer, and how many times it is sent.
  platform::Duration queryTimeout = std::chrono::seconds(5);
  int tries = 2;
  // Where the two lookup-failure lines go; unset: standard output.
  std::function<void(const std::string& line)> print;
  // Host mode only: name servers to ask instead of the host's configuration ("ip:port,...").
  // For tests, which cannot rely on the machine's own name servers.
  std::string TEST_hostServers;
};

class NameResolver {
 public:
  // `dial` carries the queries when `nameserver` is not empty; otherwise the host network does.
  NameResolver(DialFunc dial, std::string nameserver, NameResolverOptions opts = {});

  platform::Result<IP> Resolve(const std::shared_ptr<platform::Context>& ctx,
                               std::string_view name) const;

  // The "host:port" every query goes to, empty in host mode.
  const std::string& NameServer() const { return server_; }

 private:
  platform::Result<IP> lookup(const std::shared_ptr<platform::Context>& ctx,
                              const std::string& name) const;
  void print(const std::string& line) const;

  DialFunc dial_;
  std::string server_;
  NameResolverOptions opts_;
};

// The resolver of a node: `dial` is the stack's DialContext, `nameserver` the setting's text.
std::shared_ptr<NameResolver> NewNameResolver(DialFunc dial, const std::string& nameserver);

// The IP address of a key name's key (the part before ".pk.vel" must be given as `keyName`
// without the suffix); fails on bad hex.
platform::Result<IP> KeyNameAddress(std::string_view keyName);

// Opens host UDP and TCP connections for DNS (the dial of host mode).
platform::Result<std::unique_ptr<platform::Conn>> HostDNSDial(
    const std::shared_ptr<platform::Context>& ctx, const std::string& network,
    const std::string& address);

}  // namespace wayfold::types
