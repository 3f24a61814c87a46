// Coalescing of pure TCP acknowledgements that wait in the interface's output queue.
//
// While the stack takes in a run of segments faster than its output queue is handed to the
// bridge, it queues one pure ACK for every second segment, and each of them costs the overlay as
// much as a data packet (a session seal, a routing step, a link write, and the same again on the
// far side). A newer cumulative ACK of the same connection says everything an older one still
// waiting says, so the older one is overwritten with the newer, in its place, when:
//   - both are pure ACKs: TCP right after the IPv6 header, no payload, no options (no SACK
//     blocks), the ACK flag alone;
//   - both belong to the same connection (addresses and ports);
//   - no other packet of that connection waits behind the older one, so nothing of the connection
//     leaves out of order;
//   - the newer one acknowledges strictly more. An equal ACK number is a duplicate ACK (which the
//     sender counts towards a fast retransmission) or a window update: both stay.
// What was already taken for the bridge is never touched.
//
// Pure functions of packet bytes; the caller holds whatever guards its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wayfold::netstack::detail {

// How far back from the newest queued packet the search looks.
inline constexpr size_t kAckScan = 64;

// Whether `p` (one whole IPv6 packet) is a pure ACK as above.
bool pureAck(std::span<const uint8_t> p);
// Whether `a` and `b` are TCP packets (right after the IPv6 header) of one connection, in one
// direction.
bool sameConnection(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Whether the ACK number of `newer` is past that of `older` (modulo 2^32). Both are TCP packets.
bool acksMore(std::span<const uint8_t> newer, std::span<const uint8_t> older);

// The index, among `count` queued packets (0 the oldest; `at(i)` gives the bytes of packet i), of
// the waiting ACK that the pure ACK `fresh` supersedes; none when `fresh` must be queued.
template <class At>
std::optional<size_t> supersededAck(std::span<const uint8_t> fresh, size_t count, At at) {
  if (!pureAck(fresh)) return std::nullopt;
  const size_t stop = count > kAckScan ? count - kAckScan : 0;
  for (size_t i = count; i > stop; --i) {
    const std::span<const uint8_t> q = at(i - 1);
    if (!sameConnection(fresh, q)) continue;
    // The newest packet of this connection decides.
    if (pureAck(q) && acksMore(fresh, q)) return i - 1;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace wayfold::netstack::detail
