// The node core as multicast discovery's host: its Listen, CallPeer and public key.
#pragma once

#include <memory>

#include "src/multicast/multicast.h"

namespace wayfold::core {
class Core;
}

namespace wayfold::multicast {

// REQUIRES: `c` outlives the returned host and every listener it hands out.
std::unique_ptr<multicastHost> NewCoreHost(core::Core& c);

}  // namespace wayfold::multicast
