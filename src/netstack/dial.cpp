// DialContext, ListenTCP and ListenUDP: address text to a stack address, then the socket.
//
// Conversion: split host and port; an empty port means 80, any other must be a decimal number
// of at most 65535; the host is an IP literal (IPv4 becomes its IPv4-mapped IPv6 form ::ffff:a.b.c.d),
// and a name or anything unparsable gives the empty address, which no route covers.
#include <arpa/inet.h>

#include <cstring>

#include "platform/hostport.h"
#include "src/netstack/sockets.h"

namespace wayfold::netstack {

using platform::Error;
using platform::Result;

namespace {

struct stackAddress {
  detail::ipBytes ip{};
  uint16_t port = 0;
};

// The host part as the stack takes it: 16 bytes as they are, 4 bytes mapped, else empty.
detail::ipBytes hostBytes(const std::string& host) {
  detail::ipBytes ip{};
  if (inet_pton(AF_INET6, host.c_str(), ip.data()) == 1) return ip;
  uint8_t v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4, 4);
    return ip;
  }
  return detail::ipBytes{};
}

Result<uint16_t> parsePort(const std::string& port, uint16_t empty) {
  if (port.empty()) return {empty, {}};
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return {0, Error::New("parse port \"" + port + "\": invalid syntax")};
    }
    v = v * 10 + uint32_t(c - '0');
    if (v > 0xffff) return {0, Error::New("parse port \"" + port + "\": value out of range")};
  }
  return {uint16_t(v), {}};
}

Result<stackAddress> convert(const std::string& address, uint16_t emptyPort) {
  auto hp = platform::SplitHostPort(address);
  if (hp.err) return {{}, Error::Wrap("split host and port: ", hp.err)};
  auto port = parsePort(hp.value.port, emptyPort);
  if (port.err) return {{}, Error::Wrap("convert port: ", port.err)};
  return {stackAddress{hostBytes(hp.value.host), port.value}, {}};
}

}  // namespace

Result<std::unique_ptr<platform::Conn>> Netstack::DialContext(
    const std::shared_ptr<platform::Context>& ctx, const std::string& network,
    const std::string& address) {
  const bool stream = network == "tcp" || network == "tcp6";
  const bool dgram = network == "udp" || network == "udp6";
  if (!stream && !dgram) return {nullptr, ErrNotSupported()};
  auto a = convert(address, kDefaultDialPort);
  if (a.err) return {nullptr, Error::Wrap("convert address: ", a.err)};
  if (stream) return detail::dialTCP(ctx, a.value.ip, a.value.port);
  auto r = detail::dialUDP(a.value.ip, a.value.port);
  if (r.err) return {nullptr, Error::Wrap("dial udp: ", r.err)};
  return r;
}

Result<std::unique_ptr<platform::Listener>> Netstack::ListenTCP(const std::string& address) {
  auto a = convert(address, 0);
  if (a.err) return {nullptr, Error::Wrap("convert address: ", a.err)};
  return detail::listenTCP(a.value.ip, a.value.port);
}

Result<std::unique_ptr<PacketSocket>> Netstack::ListenUDP(const std::string& address) {
  auto a = convert(address, 0);
  if (a.err) return {nullptr, Error::Wrap("convert address: ", a.err)};
  return detail::listenUDP(a.value.ip, a.value.port);
}

}  // namespace wayfold::netstack
