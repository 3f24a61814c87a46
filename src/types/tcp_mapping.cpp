/*
 * Turns flag text into port mappings and addresses back into text. Set cuts the value into one to
 * three pieces, checks them from left to right and appends the mapping as its last step, so a
 * failure leaves the list as it was. Ports go through ParsePort, which adds the field's name to
 * ParseInteger's errors; hosts go through IP::Parse, which accepts literals alone.
 */
#include "src/types/tcp_mapping.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "platform/hostport.h"
#include "src/address/address.h"

namespace wayfold::types {

using platform::Error;

namespace {

constexpr std::uint16_t kMaxPort = 65535;

// A decimal integer with an optional sign, as the port fields are written.
Error ParseInteger(std::string_view text, std::int64_t* out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return Error::New(fmt::format("parsing {}: invalid syntax", platform::Quote(text)));
  std::uint64_t v = 0;
  // from_chars stops at the first non-digit and still succeeds, so without this loop "22x" would
  // be read as 22. It also refuses a second sign.
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return Error::New(fmt::format("parsing {}: invalid syntax", platform::Quote(text)));
    }
  }
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The limit applies to the magnitude, so the negation below cannot overflow; the price is that
  // the lowest int64 value is refused too.
  if (r.ec != std::errc() || v > static_cast<std::uint64_t>(INT64_MAX)) {
    return Error::New(fmt::format("parsing {}: value out of range", platform::Quote(text)));
  }
  *out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return {};
}

// One port field: `what` is "listen" or "mapped".
Error ParsePort(std::string_view text, const char* what, std::uint16_t* port) {
  std::int64_t v = 0;
  if (Error e = ParseInteger(text, &v))
    return Error::Wrap(fmt::format("{} port is invalid: ", what), e);
  // Zero gets a message of its own, also when written "+0" or "-0".
  if (v == 0) return Error::New(fmt::format("{} port must not be zero", what));
  if (v < 0 || v > kMaxPort) {
    return Error::Wrap(fmt::format("{} port is invalid: ", what),
                       Error::New(fmt::format("port {} is outside 1-{}", v, kMaxPort)));
  }
  *port = static_cast<std::uint16_t>(v);
  return {};
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // 45 characters is the longest IPv6 text, six full groups followed by a dotted quad: 6 * 5 + 15.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IP ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.is_v4 = true;
    // Bytes 0-9 are already zero, so these two complete the IPv4-mapped prefix. inet_pton leaves
    // the address in network order, ready to copy.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IP::String() const {
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && bytes[i] == 0;
  mapped = mapped && bytes[10] == 0xff && bytes[11] == 0xff;
  if (is_v4 || mapped)
    return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  return address::IPv6String(bytes);
}

std::string TCPAddr::String() const {
  if (!ip) return fmt::format(":{}", port);
  const std::string host = ip->String();
  // A colon in the host means IPv6 text, which needs brackets to keep the port apart.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Error TCPMappings::Set(std::string_view value) {
  // Split at every ":"; with more than two pieces the value is "listen:host:port" instead.
  std::vector<std::string> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t c = value.find(':', start);
    tokens.emplace_back(value.substr(start, c == std::string_view::npos ? c : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  // IPv6 colons produce extra pieces, so the split is redone after the first colon:
  // "22:[::1]:2022" leaves "[::1]:2022", giving host "::1" and port "2022".
  if (tokens.size() > 2) {
    const std::size_t first = value.find(':');
    auto hp = platform::SplitHostPort(value.substr(first + 1));
    if (!hp.ok()) return Error::Wrap("failed to split host and port: ", hp.err);
    tokens = {std::string(value.substr(0, first)), std::move(hp.value.host),
              std::move(hp.value.port)};
  }
  TCPMapping m;
  if (Error e = ParsePort(tokens[0], "listen", &m.Listen.port)) return e;
  m.Mapped.ip = IP::Parse("::1");
  m.Mapped.port = m.Listen.port;
  if (tokens.size() > 1) {
    const std::optional<IP> ip = IP::Parse(tokens[1]);
    if (!ip)
      return Error::New(fmt::format("invalid mapped address {}", platform::Quote(tokens[1])));
    m.Mapped.ip = ip;
  }
  if (tokens.size() > 2) {
    if (Error e = ParsePort(tokens[2], "mapped", &m.Mapped.port)) return e;
  }
  list_.push_back(m);
  return {};
}

}  // namespace wayfold::types
