/*
 * Splits address text at its last colon and joins halves back by looking at characters alone,
 * resolving nothing. A bracketed host may hold colons and a bare one may not, so joining adds
 * brackets exactly when the host has a colon. Failures quote the whole input.
 */
#include "platform/hostport.h"

namespace wayfold::platform {

namespace {
Result<HostPort> addrErr(std::string_view hostport, const char* why) {
  return {{}, Error::New("address " + std::string(hostport) + ": " + why)};
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr auto npos = std::string_view::npos;
  size_t j = 0, k = 0;
  size_t i = hostport.rfind(':');
  if (i == npos) return addrErr(hostport, "missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == npos) return addrErr(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(hostport, "missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:80:90" end is 4 but i is 8; in
    // "[::1]80" i is 2, inside the brackets.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr(hostport, "too many colons in address");
      return addrErr(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != npos) return addrErr(hostport, "too many colons in address");
  }
  // j and k step past the matched brackets, so only stray ones are found; a bare host is scanned
  // from 0.
  if (hostport.substr(j).find('[') != npos) return addrErr(hostport, "unexpected '[' in address");
  if (hostport.substr(k).find(']') != npos) return addrErr(hostport, "unexpected ']' in address");
  return {HostPort{std::string(host), std::string(hostport.substr(i + 1))}, {}};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace wayfold::platform
