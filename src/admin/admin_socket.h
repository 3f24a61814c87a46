// AdminSocket: the node's JSON request/response server on a TCP or UNIX stream socket.
//
// A client sends requests {"request": name, "arguments": value, "keepalive": bool}; each is
// answered with {"status", "error", "request", "response"} written with two-space indentation,
// HTML-sensitive characters escaped, and a line feed. Command names are matched in lower case.
// The table is filled during start-up (partly while the socket already listens) and guarded by a
// lock; "list" is the socket's own command.
//
// Threads: one accept thread and one thread per client connection; handlers run on the client's
// thread. Stop ends the accept thread; connections being served run to their end. Destroying the
// socket stops it, closes the connections still open and waits for their threads, so no handler
// runs afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/conn.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/logger.h"
#include "src/core/admin_handler.h"

namespace wayfold::admin {

const platform::Error& ErrHandlerExists();  // "handler already exists"

// Encodes a response document: two-space indentation, <, >, &, U+2028 and U+2029 escaped as
// \u003c and the like, invalid UTF-8 replaced, a line feed at the end.
std::string encodeResponse(const nlohmann::ordered_json& doc);

// Answers one request text (one JSON value) with the handlers of `table`: the response document
// and whether the connection should stay open. `readErr` is the reader's error when no value
// could be read (then `text` is ignored).
struct handlerEntry {
  std::string desc;
  std::vector<std::string> args;
  core::AdminHandlerFunc handler;
};

class AdminSocket : public core::AdminRegistrar {
 public:
  // Opens the socket at `listenaddr` (tcp://host:port, unix:///path, or a bare host:port) and
  // starts accepting. Registers "list" first. A UNIX path left by a dead process is removed; one
  // in use by a live process, or any listen failure, is an error (logged as the node logs it;
  // the program exits with status 1).
  static platform::Result<std::unique_ptr<AdminSocket>> Listen(std::shared_ptr<platform::Logger> log,
                                                              const std::string& listenaddr);
  ~AdminSocket() override;

  platform::Error AddHandler(const std::string& name, const std::string& description,
                             const std::vector<std::string>& args,
                             core::AdminHandlerFunc handler) override;
  // Ends the accept loop and closes the listener. Harmless when repeated.
  platform::Error Stop();
  // The listener's address ("127.0.0.1:9001", or the socket path).
  std::string Addr() const;

  // Answers one request (exposed for the request fuzzer and tests).
  nlohmann::ordered_json answer(const platform::Result<std::string>& value, bool* keepalive);

 private:
  AdminSocket(std::shared_ptr<platform::Logger> log, std::unique_ptr<platform::Listener> l);
  void acceptLoop();
  void serve(std::shared_ptr<platform::Conn> c, uint64_t id);
  nlohmann::ordered_json list();

  std::shared_ptr<platform::Logger> log_;
  std::unique_ptr<platform::Listener> listener_;
  std::string addr_;
  std::atomic<bool> done_{false};
  std::thread acceptThread_;

  mutable std::mutex handlersMu_;
  std::map<std::string, handlerEntry> handlers_;

  std::mutex connsMu_;
  std::condition_variable connsCv_;
  std::map<uint64_t, std::shared_ptr<platform::Conn>> conns_;
  uint64_t nextConn_ = 0;
  bool closing_ = false;
};

// The socket's listen address forms, for tests: the network and the address to listen on.
struct listenTarget {
  bool unix = false;
  std::string address;  // host:port or the socket path
};
listenTarget parseListenAddress(const std::string& listenaddr);

}  // namespace wayfold::admin
