// Conn: the one byte-stream interface used by links, the handshake and every transport.
//
// One thread may Read while another Writes; Close and the deadline setters may be called from any
// thread at any time and wake a blocked Read or Write. A deadline in the past makes blocked and
// later calls fail at once with ErrTimeout(); a cleared deadline (kNoDeadline) lets them block
// again. After Close, calls fail with ErrClosed(). A Read returns at least one byte, or ErrEOF() at
// end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/signal.h"

namespace wayfold::platform {

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `buf` or fails; the count is what was written before a failure.
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Writes the buffers one after another, as that many Writes would; streams that can send them
  // together (one system call, one packet, one push of records) do, so a frame's head written
  // beside its payload does not go out on its own.
  virtual Result<size_t> WriteBuffers(std::span<const std::span<const uint8_t>> bufs) {
    size_t done = 0;
    for (std::span<const uint8_t> b : bufs) {
      Result<size_t> r = Write(b);
      done += r.value;
      if (r.err) return {done, r.err};
    }
    return {done, {}};
  }
  // Writes what the stream takes at once, without waiting for room: the count is what went out,
  // from none to all, in order; a write that would have to wait stops there without an error.
  // Streams that cannot write without waiting return ErrUnsupported() and write nothing.
  virtual Result<size_t> TryWriteBuffers(std::span<const std::span<const uint8_t>>) {
    return {0, ErrUnsupported()};
  }
  virtual Error Close() = 0;
  // Ends the writing direction only (the peer reads end of stream) while reads go on. Streams that
  // cannot half-close return ErrUnsupported(); a closed stream returns ErrClosed().
  virtual Error CloseWrite() { return ErrUnsupported(); }
  virtual void SetDeadline(MonoTime t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(MonoTime t) = 0;
  virtual void SetWriteDeadline(MonoTime t) = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Reads exactly buf.size() bytes (or fails). End of stream after some but not all bytes is
// ErrUnexpectedEOF(); before any byte, ErrEOF().
Error ReadFull(Conn& c, std::span<uint8_t> buf);

inline const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// A connected pair of UNIX stream sockets wrapped as Conns (for tests and in-process networks).
// Fails (e.g. "socketpair: too many open files", "eventfd: ...") when a descriptor of either
// Conn cannot be made; nothing is left open then.
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair();

// Wraps a connected stream socket descriptor (TCP or UNIX); takes ownership of `fd`. Each Conn
// needs two descriptors of its own (the wake-ups of a blocked Read and Write); when they cannot be
// made it fails ("eventfd: too many open files") and `fd` is closed.
Result<std::unique_ptr<Conn>> ConnFromFd(int fd);

// Dials "host:port" over TCP, or a UNIX socket path ("@name": abstract); gives up when `cancel` is
// raised (the error then wraps ErrCanceled() from context.h). Errors read "dial tcp <addr>: ...".
// They share the connect wait of the context dials in dial.h (and are defined there).
Result<std::unique_ptr<Conn>> DialTCP(const std::string& hostPort, const Signal* cancel = nullptr);
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, const Signal* cancel = nullptr);

namespace detail {
// Socket helpers shared with the listener.
Error ErrnoError(const std::string& op, int e);
std::string SockaddrString(const void* sockaddr, size_t len);
void WakeFd(int eventFd);
// A new non-blocking eventfd, or the reason there is none.
Result<int> NewEventFd();
// Waits until `fd` has poll `events`, `eventFd` is readable (it is then drained, unless `drain` is
// false: a wake-up that must reach every waiter) or `deadline`.
void WaitFd(int fd, short events, int eventFd, MonoTime deadline, bool drain = true);
}  // namespace detail

}  // namespace wayfold::platform
