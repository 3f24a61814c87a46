// Internal to the netstack: the socket constructors behind DialContext, ListenTCP and ListenUDP.
// Addresses are already converted; an all-zero `ip` means any local address.
#pragma once

#include <memory>

#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "src/netstack/glue.h"
#include "src/netstack/netstack.h"

namespace wayfold::netstack::detail {

platform::Result<std::unique_ptr<platform::Conn>> dialTCP(
    const std::shared_ptr<platform::Context>& ctx, const ipBytes& ip, uint16_t port);
platform::Result<std::unique_ptr<platform::Listener>> listenTCP(const ipBytes& ip, uint16_t port);
platform::Result<std::unique_ptr<platform::Conn>> dialUDP(const ipBytes& ip, uint16_t port);
platform::Result<std::unique_ptr<PacketSocket>> listenUDP(const ipBytes& ip, uint16_t port);

}  // namespace wayfold::netstack::detail
