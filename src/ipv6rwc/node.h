// Node: the node core as the IPv6 bridge sees it. The bridge is written against this small
// interface so that it builds and is tested without the whole core; an adapter joins it to the
// real core (core::Core), and tests join it to an encrypted PacketConn or to a fake.
//
// Threads: ReadFrom is called by the bridge's one reader; WriteTo and SendLookup by any thread
// (the stack's writers, the path-notification callback). The bridge never holds its lock while it
// calls any of these.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "overlay/types/addr.h"
#include "platform/error.h"
#include "src/address/address.h"

namespace wayfold::ipv6rwc {

using Key = address::PublicKeyBytes;

class Node {
 public:
  virtual ~Node() = default;
  // The next traffic payload for this node: what fits in `p`, and the sending key in `*from`.
  virtual platform::Result<size_t> ReadFrom(std::span<uint8_t> p, overlay::types::Addr* from) = 0;
  // Sends one traffic payload to the key `to`.
  virtual platform::Result<size_t> WriteTo(std::span<const uint8_t> p,
                                           const overlay::types::Addr& to) = 0;
  // Asks the overlay to find the key that matches a partial key.
  virtual void SendLookup(std::span<const uint8_t> partialKey) = 0;
  // Registers the callback told of every key to which a path was found. It may run on the core's
  // own thread or actor and must not block.
  virtual void SetPathNotify(std::function<void(const Key&)> f) = 0;
  // Hands traffic payloads to `f` on the thread that received them instead of through ReadFrom,
  // when the node can; false when it cannot (all come through ReadFrom). `f` returns whether it
  // took the payload (ReadFrom gets those it declines); it must not wait on the node (it may run
  // inside the node's own receiving path), and stays registered until replaced (null: none).
  virtual bool SetReceiver(std::function<bool(std::span<const uint8_t>, const Key&)>) {
    return false;
  }
  // Largest payload ReadFrom hands out and WriteTo takes.
  virtual uint64_t MTU() const = 0;
  virtual Key PublicKey() const = 0;
  // Closes the traffic connection; Stop then stops the node.
  virtual platform::Error Close() = 0;
  virtual void Stop() = 0;
};

}  // namespace wayfold::ipv6rwc
