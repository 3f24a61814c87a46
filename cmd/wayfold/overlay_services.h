// Start-up steps 6 to 8 of a running node: the user-space network stack on the core, then the
// SOCKS5 front end (only when -socks is set) and the exposed TCP ports on the stack's sockets.
//
// The stack, the SOCKS5 server and the exposed ports live until the process ends: the record
// returned is kept by the caller and never torn down explicitly (the stack cannot be). An error
// (the stack cannot be created, a mapping's overlay port cannot be listened on) is fatal for the
// program.
#pragma once

#include <memory>

#include "cmd/wayfold/node.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "src/core/core.h"
#include "src/ipv6rwc/node.h"
#include "src/netstack/netstack.h"
#include "src/types/proxy_services.h"

namespace wayfold::cli {

struct overlayServices {
  ipv6rwc::Node* bridgeNode = nullptr;  // the core as the bridge sees it; never freed (the stack
                                        // reads through it until the process ends)
  netstack::Netstack* stack = nullptr;  // the process's one stack
  std::unique_ptr<types::ProxyServices> proxy;
};

platform::Result<std::unique_ptr<overlayServices>> StartOverlayServices(
    core::Core& core, const runFlags& flags, std::shared_ptr<platform::Logger> log);

}  // namespace wayfold::cli
