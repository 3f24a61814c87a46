// The running node: start-up from a configuration, the wait for a stop signal, and shutdown.
//
// RunNode runs on the main thread. After an orderly shutdown it ends the process with status 0
// (threads of the stack and the links may still be winding down, so it does not return); after
// a fatal start-up error (printed on `err`) it returns the non-zero exit status. The stop signals
// must be armed.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "platform/logger_sinks.h"
#include "src/config/config.h"
#include "src/types/tcp_mapping.h"

namespace wayfold::cli {

// What the command line adds to the configuration for a run.
struct runFlags {
  std::string socks;       // SOCKS5 listen address, empty for none
  std::string nameserver;  // overlay DNS server for SOCKS
  types::TCPMappings exposetcp;
};

int RunNode(const config::NodeConfig& cfg, std::shared_ptr<platform::LevelLogger> log,
            const runFlags& flags, std::ostream& err);

}  // namespace wayfold::cli
