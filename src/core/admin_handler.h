// The seam through which components register admin commands without knowing the admin socket.
//
// The admin socket implements AdminRegistrar; the node core, multicast discovery and the standard
// command set each take one and call AddHandler once per command at start-up. A handler receives
// the request's "arguments" exactly as they were sent (raw JSON text; "{}" when the request had
// none) and returns the response value or an error whose text the client sees. Handlers run on
// the admin socket's few handler threads, shared by all its connections, and may block (they wait
// on actors; a long wait holds one of those threads), but must not keep references to the text
// they were given.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace wayfold::core {

using AdminHandlerFunc =
    std::function<platform::Result<nlohmann::ordered_json>(std::string_view rawArguments)>;

class AdminRegistrar {
 public:
  virtual ~AdminRegistrar() = default;
  // Fails with "handler already exists" when the lower-cased name is taken.
  virtual platform::Error AddHandler(const std::string& name, const std::string& description,
                                     const std::vector<std::string>& args,
                                     AdminHandlerFunc handler) = 0;
};

}  // namespace wayfold::core
