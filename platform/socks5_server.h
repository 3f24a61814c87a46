// SOCKS5 server engine (RFC 1928): "no authentication" only; CONNECT, BIND and UDP ASSOCIATE.
//
// The engine knows no network of its own: it opens every outgoing connection with the `dial`
// function it is given, turns domain names into IP literals with `resolve`, and (for BIND) listens
// with `listen`. Each accepted client is served on a thread of its own (a spare thread, reused
// from an earlier client when one is idle: platform/spare_threads.h), at most `maxClients` at a
// time; a client beyond that is closed at once. A client has `handshakeTimeout` to send its
// greeting and request, so an idle client holds only its own thread for that long.
//
// Replies: 0 succeeded; 1 general failure (the engine itself could not serve the request);
// 3 network unreachable, 4 host unreachable (also for names that do not resolve), 5 refused (dial
// failures, classified by `replyForDialError`); 7 command not supported (unknown command, or BIND
// without a `listen` function); 8 address type not supported. A greeting with another version or
// a request that is cut short is closed without a reply; a greeting without the "no
// authentication" method gets the "no acceptable methods" answer and is closed.
//
// Thread-safety: Serve may run on several listeners at once; Close may be called from any thread
// and returns once every client thread has ended. The callbacks run on client threads, several at
// a time, and must be thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/logger.h"

namespace wayfold::platform {

// Wire constants of RFC 1928.
inline constexpr std::uint8_t socks5Version = 0x05;
inline constexpr std::uint8_t socks5MethodNoAuth = 0x00;
inline constexpr std::uint8_t socks5MethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t socks5CmdConnect = 0x01;
inline constexpr std::uint8_t socks5CmdBind = 0x02;
inline constexpr std::uint8_t socks5CmdAssociate = 0x03;
inline constexpr std::uint8_t socks5AtypIPv4 = 0x01;
inline constexpr std::uint8_t socks5AtypDomain = 0x03;
inline constexpr std::uint8_t socks5AtypIPv6 = 0x04;
inline constexpr std::uint8_t socks5RepSucceeded = 0x00;
inline constexpr std::uint8_t socks5RepGeneralFailure = 0x01;
inline constexpr std::uint8_t socks5RepNotAllowed = 0x02;
inline constexpr std::uint8_t socks5RepNetworkUnreachable = 0x03;
inline constexpr std::uint8_t socks5RepHostUnreachable = 0x04;
inline constexpr std::uint8_t socks5RepRefused = 0x05;
inline constexpr std::uint8_t socks5RepTTLExpired = 0x06;
inline constexpr std::uint8_t socks5RepCommandNotSupported = 0x07;
inline constexpr std::uint8_t socks5RepAddrNotSupported = 0x08;

// A destination as a request or a UDP datagram names it.
struct socks5Addr {
  std::uint8_t atyp = socks5AtypIPv4;
  std::array<std::uint8_t, 16> ip{};  // 4 bytes used for IPv4
  std::string name;                   // for socks5AtypDomain
  std::uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80" or "name:80".
  std::string String() const;
  // The host part alone: the IP literal or the name.
  std::string Host() const;
};

// Result of parsing a message that arrives in pieces: either more bytes are needed (`need` is the
// total length known so far), or it is complete (`need` is its exact length), or it is bad.
struct socks5Parse {
  enum Status { kNeedMore, kComplete, kBad } status = kNeedMore;
  std::size_t need = 0;
  std::uint8_t reply = socks5RepGeneralFailure;  // for kBad: the reply to send (0xFF: none)
  Error err;                                     // for kBad: what was wrong
};
inline constexpr std::uint8_t socks5NoReply = 0xFF;

// Greeting: VER NMETHODS METHODS...  On kComplete `methods` holds the offered methods.
socks5Parse ParseSOCKS5Greeting(std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>* methods);
// Request: VER CMD RSV ATYP DST.ADDR DST.PORT.  On kComplete `cmd` and `dst` are set.
socks5Parse ParseSOCKS5Request(std::span<const std::uint8_t> in, std::uint8_t* cmd,
                               socks5Addr* dst);
// UDP datagram: RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA; on success `headerLen` is the offset of
// DATA. Fragments (FRAG != 0) are refused.
Error ParseSOCKS5Datagram(std::span<const std::uint8_t> in, std::uint8_t* frag, socks5Addr* dst,
                          std::size_t* headerLen);
// Encodes ATYP, address and port (the tail of a reply or a UDP header).
void AppendSOCKS5Addr(const socks5Addr& a, std::vector<std::uint8_t>* out);
// A reply with BND.ADDR/BND.PORT taken from `bound` ("ip:port"; anything else: 0.0.0.0:0).
std::vector<std::uint8_t> SOCKS5Reply(std::uint8_t rep, const std::string& bound);
// The address of "ip:port" text (IPv4 or IPv6 literal); none for anything else.
bool SOCKS5AddrFromHostPort(const std::string& hostPort, socks5Addr* out);

// The default mapping of a dial failure to a reply: "refused" or "reset" -> 5, "network is
// unreachable" -> 3, anything else -> 4.
std::uint8_t SOCKS5ReplyForDialError(const Error& e);

struct SOCKS5ServerOptions {
  // Opens a connection: network "tcp" or "udp", address "ip:port" (IPv6 in brackets). The context
  // is cancelled when the client goes away or the server closes.
  std::function<Result<std::unique_ptr<Conn>>(
      const std::shared_ptr<Context>& ctx, const std::string& network, const std::string& address)>
      dial;
  // Turns a domain name into an IP literal (text). A failure answers host unreachable.
  std::function<Result<std::string>(const std::shared_ptr<Context>& ctx, const std::string& name)>
      resolve;
  // Listens for the one incoming connection of a BIND, on "ip:0"-style text; unset: BIND is
  // answered with "command not supported".
  std::function<Result<std::unique_ptr<Listener>>(const std::string& address)> listen;
  std::function<std::uint8_t(const Error&)> replyForDialError = SOCKS5ReplyForDialError;
  // Messages of the engine, written at level error.
  std::shared_ptr<Logger> log;

  // One thread per client (two while relaying); 1024 keeps threads, descriptors and relay buffers
  // (2 x bufferSize per relaying client, 128 MiB at the limit) bounded on a small machine while
  // leaving room for far more concurrent connections than one user's programs open.
  std::size_t maxClients = 1024;
  Duration handshakeTimeout = std::chrono::seconds(10);
  // How long a BIND waits for its incoming connection.
  Duration bindTimeout = std::chrono::minutes(2);
  // How long an accept failure other than a closed listener (for example no descriptors left)
  // pauses the accept loop.
  Duration acceptRetry = std::chrono::milliseconds(250);
  std::size_t bufferSize = 64 * 1024;
  // Most UDP destinations one association may talk to at once.
  std::size_t maxUDPTargets = 64;
};

class SOCKS5Server {
 public:
  explicit SOCKS5Server(SOCKS5ServerOptions opts);
  ~SOCKS5Server();  // Close()
  SOCKS5Server(const SOCKS5Server&) = delete;
  SOCKS5Server& operator=(const SOCKS5Server&) = delete;

  // Accepts clients from `l` until it is closed (or Close is called); returns the error that ended
  // the loop (ErrClosed() for a closed listener). Accept failures of other kinds are logged and
  // retried after `acceptRetry`. The listener is closed when the server closes.
  Error Serve(std::shared_ptr<Listener> l);
  // Listens on the host TCP address `hostPort` and serves it (blocks).
  Error ListenAndServe(const std::string& hostPort);
  // Serves one client on the calling thread (counted against maxClients like accepted ones).
  void ServeConn(std::unique_ptr<Conn> c);

  // Stops accepting, ends every client (their connections are closed) and waits for them.
  void Close();

  // Clients being served now.
  std::size_t Active() const;

 private:
  // One client being served.
  struct session {
    std::shared_ptr<Conn> client;
    std::shared_ptr<Context> ctx;
    std::string peer;
    bool replied = false;  // a reply was sent through writeReply: the exchange ends orderly
  };
  bool enter();
  void leave();
  void serveClient(std::shared_ptr<Conn> c);
  void handleConnect(session& s, const socks5Addr& dst);
  void handleBind(session& s, const socks5Addr& dst);
  void handleAssociate(session& s, const socks5Addr& dst);
  // Resolves a domain destination to an IP literal; empty on failure (a reply was sent).
  std::string hostFor(session& s, const socks5Addr& dst);
  void writeReply(session& s, std::uint8_t rep, const std::string& bound);
  void track(const std::shared_ptr<Conn>& c);
  void untrack(const std::shared_ptr<Conn>& c);
  void logError(const std::string& line);

  SOCKS5ServerOptions opts_;
  std::shared_ptr<Context> ctx_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t active_ = 0;  // clients being served
  std::size_t loops_ = 0;   // accept loops running
  bool closed_ = false;
  std::set<std::shared_ptr<Conn>> conns_;
  std::set<std::shared_ptr<Listener>> listeners_;
};

}  // namespace wayfold::platform
