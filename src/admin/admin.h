// The node's admin socket as start-up makes it: the socket, the lookup record when asked for,
// the node core's commands and (through SetupAdminHandlers) the standard set.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/logger.h"
#include "src/admin/admin_socket.h"
#include "src/admin/handlers.h"
#include "src/core/core.h"

namespace wayfold::admin {

// Setup options.
struct ListenAddress {
  std::string value;
};
struct LogLookups {};
using SetupOption = std::variant<ListenAddress, LogLookups>;

// The admin socket of a node with its view of the node. Stop ends the accept loop.
class Admin {
 public:
  ~Admin();
  AdminSocket& socket() { return *socket_; }
  coreView& view() { return *view_; }
  // Registers the standard commands.
  platform::Error SetupAdminHandlers(buildInfo build);
  platform::Error Stop();

 private:
  friend platform::Result<std::unique_ptr<Admin>> New(core::Core&,
                                                      std::shared_ptr<platform::Logger>,
                                                      std::vector<SetupOption>);
  Admin() = default;
  std::unique_ptr<coreView> view_;
  std::shared_ptr<lookupRecord> lookups_;
  std::unique_ptr<AdminSocket> socket_;
};

// Applies the options; returns null (and no error) when the listen address is empty or "none".
// Otherwise listens, registers "list", the lookup command (with LogLookups) and the core's
// commands, and returns the socket with that registration's error. A listen failure is an error
// (the program exits with status 1).
platform::Result<std::unique_ptr<Admin>> New(core::Core& c, std::shared_ptr<platform::Logger> log,
                                             std::vector<SetupOption> opts);

}  // namespace wayfold::admin
