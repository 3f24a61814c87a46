// "host:port" text: splitting and joining, with IPv6 literals in brackets ("[::1]:80").
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace wayfold::platform {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port. The host may be
// empty (":80"); the port is not checked. Errors: "address <text>: missing port in address",
// "... too many colons in address", "... missing ']' in address", "... unexpected '[' in
// address", "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// Joins host and port, putting a host that contains a colon (an IPv6 literal) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace wayfold::platform
