// ProxyServices: the node's SOCKS5 front end and exposed TCP ports, started together at the end of
// the node's start-up on the overlay stack's sockets.
//
//   1. `socks` set: a name resolver on the stack with the `nameserver` setting, and a SOCKS5
//      server on the host TCP address `socks`, dialling through the stack, serving on a thread of
//      its own. A SOCKS address that cannot be listened on is logged at error; the node runs on.
//   2. each mapping of `exposetcp`, in order: a listener on its overlay port, opened here so that
//      a port that cannot be opened is returned as an error (which stops the program), then a
//      thread serving it.
//
// Ownership: the services hold the resolver, the server, the listeners and their threads; Close
// (or destruction) ends them all and waits for their threads. Normally they live until the process
// ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/listener.h"
#include "platform/logger.h"
#include "platform/socks5_server.h"
#include "src/types/exposed_port.h"
#include "src/types/name_resolver.h"
#include "src/types/tcp_mapping.h"

namespace wayfold::types {

// The overlay stack's sockets, as the services use them.
struct OverlaySockets {
  DialFunc dial;  // DialContext
  // ListenTCP on the node's side: ":port" (any local address); ":0" for any free port.
  std::function<platform::Result<std::unique_ptr<platform::Listener>>(const std::string&)>
      listenTCP;
};

struct ProxySettings {
  std::string socks;       // host TCP address for SOCKS5, empty for none
  std::string nameserver;  // overlay DNS server for the resolver, empty for the host's
  std::vector<TCPMapping> exposetcp;
  // The relay buffer of exposed ports: the node core's largest payload.
  std::size_t relayBuffer = 65535;
};

class ProxyServices {
 public:
  static platform::Result<std::unique_ptr<ProxyServices>> Start(
      OverlaySockets net, const ProxySettings& settings, std::shared_ptr<platform::Logger> log);
  ~ProxyServices();
  void Close();

  // The SOCKS5 listener's address, empty when there is none.
  std::string SOCKSAddr() const;

 private:
  ProxyServices() = default;
  std::shared_ptr<NameResolver> resolver_;
  std::unique_ptr<platform::SOCKS5Server> socks_;
  std::shared_ptr<platform::Listener> socksListener_;
  std::vector<std::unique_ptr<ExposedPort>> ports_;
  std::vector<std::thread> threads_;
};

}  // namespace wayfold::types
