// ExposedPort: serves one TCP mapping, joining each connection accepted on an overlay port to a
// new host TCP connection to the mapped address.
//
//   1. log "Mapping Velmora port <port> to <mapped>";
//   2. accept from the listener; a closed listener ends the mapping, any other accept failure
//      (for example no descriptors left) is logged and retried after a short pause;
//   3. each accepted connection gets a thread of its own: dial the mapped address (a failure is
//      logged as "Failed to connect to <mapped>: <error>" and the overlay connection closed),
//      then relay both ways with half-closes passed on (platform/relay.h).
// Connections are served concurrently, so an idle client holds only its own relay; at most
// `maxRelays` at a time, beyond which a new connection is closed at once.
//
// Thread-safety: Serve runs on one thread (the mapping's); Close may be called from any thread,
// closes the listener and every relay, and returns once all relay threads have ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/logger.h"
#include "platform/signal.h"
#include "src/types/tcp_mapping.h"

namespace wayfold::types {

struct ExposedPortOptions {
  // The relay's buffer per direction: the node core's largest payload.
  std::size_t bufferSize = 65535;
  // Pause after an accept failure other than a closed listener.
  platform::Duration acceptRetry = std::chrono::milliseconds(250);
  // Relays at once (two threads and two buffers each): bounds what overlay clients can make the
  // node hold; far above what one service normally serves.
  std::size_t maxRelays = 1024;
  // Opens the host connection to the mapped address; gives up when `cancel` is raised.
  std::function<platform::Result<std::unique_ptr<platform::Conn>>(const std::string& hostPort,
                                                                  const platform::Signal* cancel)>
      dial =
          [](const std::string& hp, const platform::Signal* c) { return platform::DialTCP(hp, c); };
};

class ExposedPort {
 public:
  ExposedPort(TCPMapping mapping, std::shared_ptr<platform::Listener> listener,
              std::shared_ptr<platform::Logger> log, ExposedPortOptions opts = {});
  ~ExposedPort();  // Close()
  ExposedPort(const ExposedPort&) = delete;
  ExposedPort& operator=(const ExposedPort&) = delete;

  // Runs the accept loop until the listener is closed; returns that error.
  platform::Error Serve();
  void Close();
  // Connections being relayed (or dialled) now.
  std::size_t Active() const;

 private:
  platform::Error acceptLoop();
  void serveOne(std::shared_ptr<platform::Conn> overlay);
  bool track(const std::shared_ptr<platform::Conn>& c);
  void untrack(const std::shared_ptr<platform::Conn>& c);

  TCPMapping mapping_;
  std::string mapped_;
  std::shared_ptr<platform::Listener> listener_;
  std::shared_ptr<platform::Logger> log_;
  ExposedPortOptions opts_;
  platform::Signal closing_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t active_ = 0;  // relays
  std::size_t loops_ = 0;   // accept loops running
  bool closed_ = false;
  std::set<std::shared_ptr<platform::Conn>> conns_;
};

}  // namespace wayfold::types
