// Listener: a listening stream socket (TCP or UNIX) handing out accepted connections as Conns.
//
// Accept blocks until a connection arrives or the listener is closed; Close may be called from any
// thread and wakes a blocked Accept, which then fails with ErrClosed(), as do later calls. Closing
// a UNIX listener removes its socket file. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "platform/conn.h"
#include "platform/error.h"

namespace wayfold::platform {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Like Accept, but hands over the accepted socket as a bare non-blocking descriptor that the
  // caller owns, for a server that polls many connections on one thread. Listeners that are not
  // built on a socket return ErrUnsupported().
  virtual Result<int> AcceptFd() { return {-1, ErrUnsupported()}; }
  virtual Error Close() = 0;
  // The bound address: "ip:port" (IPv6 in brackets) for TCP, the path for UNIX.
  virtual std::string Addr() const = 0;
};

// Listens on "host:port" ("" or no host: every address, IPv6 and IPv4; port 0: any free port).
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& hostPort);
// Listens on a UNIX stream socket at `path` (which must not exist).
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);

}  // namespace wayfold::platform
