// The node's SOCKS5 front end: the platform engine set up with the name resolver and a dial.
//
// CONNECT destinations given as names go through the NameResolver (key names, literals, DNS);
// every connection is opened with `dial` (the overlay stack's DialContext: "tcp" for CONNECT,
// "udp" for UDP ASSOCIATE). The engine's messages reach `log` at level error only when `log` has
// the debug level enabled; otherwise they are dropped.
#pragma once

#include <memory>

#include "platform/logger.h"
#include "platform/socks5_server.h"
#include "src/types/name_resolver.h"

namespace wayfold::types {

platform::SOCKS5ServerOptions SOCKSOptions(std::shared_ptr<const NameResolver> resolver,
                                           DialFunc dial, std::shared_ptr<platform::Logger> log);

}  // namespace wayfold::types
