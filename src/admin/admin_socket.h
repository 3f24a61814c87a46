// AdminSocket: the node's JSON request/response server on a TCP or UNIX stream socket.
//
// A client sends requests {"request": name, "arguments": value, "keepalive": bool}; each is
// answered with {"status", "error", "request", "response"} written with two-space indentation,
// HTML-sensitive characters escaped, and a line feed. Command names are matched in lower case.
// The table is filled during start-up (partly while the socket already listens) and guarded by a
// lock; "list" is the socket's own command.
//
// Threads: one accept thread; one poll thread that does every connection's reading and writing
// (non-blocking, so an idle or slow client holds only its descriptor and its unread bytes); and up
// to kHandlerThreads handler threads, started as requests need them, that answer one complete
// request at a time. A connection costs no thread of its own however many clients come at once,
// and the memory a burst of clients used is given back once they are gone. Requests on one
// connection are answered in order; the next is read once the answer before it is written.
// Stop ends the accept thread; connections being served run to their end. Destroying the socket
// stops it, closes the connections still open and waits for the handler threads, so no handler
// runs afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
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
  struct client;  // one connection, owned by the poll thread
  // A complete request (or the reason none could be read) waiting for a handler thread.
  struct job {
    uint64_t id;
    platform::Result<std::string> value;
  };
  // An encoded answer waiting to be written by the poll thread.
  struct answered {
    uint64_t id;
    std::string text;
    bool keepalive;
  };

  AdminSocket(std::shared_ptr<platform::Logger> log, std::unique_ptr<platform::Listener> l,
              int epollFd, int wakeFd);
  void acceptLoop();
  void pollLoop();
  void handlerLoop();
  // Queues a request for the handler threads, starting one when none is free.
  void submit(job j);
  nlohmann::ordered_json list();

  std::shared_ptr<platform::Logger> log_;
  std::unique_ptr<platform::Listener> listener_;
  std::string addr_;
  std::atomic<bool> done_{false};
  std::thread acceptThread_;
  std::thread pollThread_;
  const int epollFd_;
  const int wakeFd_;  // eventfd: new connections, answers or closing for the poll thread

  mutable std::mutex handlersMu_;
  std::map<std::string, handlerEntry> handlers_;

  // Guards what the threads hand each other.
  std::mutex mu_;
  std::condition_variable jobsCv_;
  std::vector<int> accepted_;         // descriptors for the poll thread to take on
  std::deque<job> jobs_;              // for the handler threads
  std::vector<answered> answered_;    // for the poll thread
  std::vector<std::thread> handlerThreads_;
  size_t idleHandlers_ = 0;
  bool closing_ = false;
};

// Most handler threads the socket runs; more requests at once wait for one to be free.
inline constexpr size_t kHandlerThreads = 8;

// The socket's listen address forms, for tests: the network and the address to listen on.
struct listenTarget {
  bool unix = false;
  std::string address;  // host:port or the socket path
};
listenTarget parseListenAddress(const std::string& listenaddr);

}  // namespace wayfold::admin
