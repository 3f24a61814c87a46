// SOCKS5 client (RFC 1928 CONNECT) with optional user name and password (RFC 1929).
//
// A client names its proxy and credentials; Dial opens a TCP connection to the proxy, offers "no
// authentication" or, with credentials, "user name/password" only, asks for a CONNECT to the
// target ("host:port"; a name is sent as a domain name for the proxy to resolve, an IP literal as
// an address) and returns the connection, now carrying the target's stream. Cancelling the context
// gives up the dial, including a proxy that does not answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"

namespace wayfold::platform {

struct SOCKS5Auth {
  std::string user;      // 1 to 255 bytes
  std::string password;  // 0 to 255 bytes
};

class SOCKS5Client {
 public:
  // Fails when the proxy address has no port or the credentials do not fit RFC 1929's fields.
  static Result<SOCKS5Client> New(const std::string& proxyHostPort,
                                  std::optional<SOCKS5Auth> auth);
  // Dials the target through the proxy. Errors read "socks connect tcp <proxy>-><target>: ...".
  Result<std::unique_ptr<Conn>> Dial(const Context* ctx, const std::string& target,
                                     Duration connectTimeout = std::chrono::seconds(5)) const;
  // Runs the client side of the protocol on an open connection to a proxy.
  Error Handshake(Conn& c, const std::string& target) const;

  SOCKS5Client() = default;

 private:
  std::string proxy_;
  std::optional<SOCKS5Auth> auth_;
};

}  // namespace wayfold::platform
