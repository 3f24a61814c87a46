// The node core as the protocol handler's host: its writeProto, snapshots and MTU behind
// protoHost. The core owns both the adapter and the handler.
#pragma once

#include <memory>

#include "src/core/proto.h"

namespace wayfold::core {

class Core;

// REQUIRES: `c` outlives the returned host.
std::unique_ptr<protoHost> newCoreProtoHost(Core& c);

}  // namespace wayfold::core
