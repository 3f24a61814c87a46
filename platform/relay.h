// Relay: joins two byte streams and copies bytes both ways until both directions have ended.
//
// Each direction has its own copier and its own buffer: one runs on the calling thread, the other
// on a spare thread (platform/spare_threads.h) that the relay waits for before it returns. When a
// copier reads the end of its source, it passes the end on (CloseWrite on the destination) and the
// other direction keeps going, so a client that sends its request and shuts its write side still
// gets the whole answer.
// Both streams are closed when both directions have ended, or at once when either side fails (a
// read or write error, or a destination that cannot half-close: its peer could otherwise wait
// forever for an end it will never see). The relay closes both streams before it returns; the
// caller keeps ownership of the objects. Closing either stream from another thread ends the relay.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/conn.h"
#include "platform/error.h"

namespace wayfold::platform {

struct RelayResult {
  std::uint64_t aToB = 0;  // bytes copied from a to b
  std::uint64_t bToA = 0;  // bytes copied from b to a
  // Empty when both directions ended cleanly; otherwise the first failure seen (a failure caused
  // by the relay's own close of the other side is not reported).
  Error err;
};

// Relays between `a` and `b` with buffers of `bufferSize` bytes (at least 1) per direction; returns
// when both directions have ended and both streams are closed.
RelayResult Relay(Conn& a, Conn& b, std::size_t bufferSize);

}  // namespace wayfold::platform
