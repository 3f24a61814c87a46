// ReadWriteCloser: the key store and IPv6 packet bridge between the node core (which carries
// payloads between public keys) and the user-space TCP/IP stack (which speaks IPv6 packets).
//
// Outgoing (Write), a packet's source must be the node's address or inside its subnet; its
// destination address (0200::/8) or subnet (0300::/8) names the key it goes to. A known key gets
// the packet at once; for an unknown one the bridge holds the packet (one per destination, the
// latest), asks the overlay to look the partial key up, and sends the held packet when a path to
// a matching key is reported. Incoming (Read), only packets addressed to this node and sent from
// an address that belongs to the sending key are handed on; larger than the MTU (1280) ones are
// answered with ICMPv6 Packet Too Big instead. Every received payload addressed to this node
// teaches the bridge its sender's key. A learned key and a held packet are forgotten 120 s after
// their last use.
//
// Threads: Write, MTU and the expiry timers may run on any thread at once; Read is for one reader
// thread; the path notifications come from the core. One lock guards the maps; it is never held
// while the core is called.
//
// Lifetime: the Node must outlive the bridge. Timers and notifications that fire after the bridge
// is destroyed do nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "overlay/types/addr.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "src/address/address.h"
#include "src/ipv6rwc/icmpv6.h"
#include "src/ipv6rwc/node.h"

namespace wayfold::ipv6rwc {

// ---- Sizes and timeouts ----
inline constexpr uint64_t kBridgeMTU = 1280;
inline constexpr platform::Duration keyStoreTimeout = std::chrono::seconds(120);
// What a Packet Too Big answer quotes of the packet that was too large.
inline constexpr size_t kPacketTooBigQuote = 512;
inline constexpr size_t kMaxPayload = 65535;

// Settings; tests shorten the expiry.
struct Options {
  platform::Duration timeout = keyStoreTimeout;
};

// Drop counters of the read side (for operators and tests).
struct Counters {
  uint64_t notIPv6 = 0;      // empty, not version 6 or shorter than a header
  uint64_t tooBig = 0;       // answered with Packet Too Big
  uint64_t notForUs = 0;     // destination is neither our address nor our subnet
  uint64_t badSource = 0;    // source does not belong to the sending key
  uint64_t badSender = 0;    // the core reported a sender that is not a key
  // Not a drop: packets handed to the packet sink on the thread that received them.
  uint64_t straight = 0;
};

class ReadWriteCloser {
 public:
  ~ReadWriteCloser();
  ReadWriteCloser(const ReadWriteCloser&) = delete;
  ReadWriteCloser& operator=(const ReadWriteCloser&) = delete;

  // The next IPv6 packet for the local stack (what fits in `p`); the core's read error ends it.
  platform::Result<size_t> Read(std::span<uint8_t> p);
  // Sends one IPv6 packet from the local stack; the count is the packet's length also when it was
  // only held. Errors: "not an IPv6 packet", "undersized IPv6 packet, length: N",
  // "incorrect source address: ADDR", "invalid destination address". The core's send errors are
  // not reported.
  platform::Result<size_t> Write(std::span<const uint8_t> packet);
  uint64_t MTU() const;
  // Gives the packets that Read would send itself (a Packet Too Big answer, packets held for a
  // key that a read just taught) to `f` instead, which must pass them to Write later on another
  // thread. For a reader thread that must never wait on the core's write: that write can wait for
  // the core's reading side, which waits for this reader. Set before the first Read.
  void SetReaderHandOff(std::function<void(std::vector<uint8_t>)> f) { handOff_ = std::move(f); }
  // Hands the packets that Read would return to `sink` instead, on the thread that received them
  // from the node, when the node can (Node::SetReceiver) and a reader hand-off is set (false
  // otherwise: everything comes through Read). The same checks and counters apply; Read then
  // returns only what the node still hands it that way. `sink` must not wait on the node. Set
  // after SetReaderHandOff.
  bool SetPacketSink(std::function<void(std::span<const uint8_t>)> sink);
  // Closes the core's connection, then stops the core; returns the close error.
  platform::Error Close();

  const address::Address& Address() const { return address_; }
  const address::Subnet& Subnet() const { return subnet_; }
  Counters counters() const;

  // Test views: how many keys are known and packets held.
  size_t TEST_knownKeys() const;
  size_t TEST_heldPackets() const;
  bool TEST_knows(const Key& key) const;

  struct state;

 private:
  friend std::unique_ptr<ReadWriteCloser> NewReadWriteCloser(Node& node, Options opts);
  ReadWriteCloser(Node& node, Options opts);
  // The read side's checks for one payload `bs` from `sender` (null: not a key): true when the
  // packet is to be handed to the stack; otherwise it was counted, and answered when too large.
  bool accept(std::span<const uint8_t> bs, const Key* sender);

  Node& node_;
  address::Address address_;
  address::Subnet subnet_;
  std::shared_ptr<state> s_;
  // The reader's own: the scratch buffer for one core payload and the sender it reports.
  std::array<uint8_t, kMaxPayload> scratch_;
  size_t readSize_;
  overlay::types::Addr from_;
  std::function<void(std::vector<uint8_t>)> handOff_;
};

// Builds the bridge on `node` and registers its path-notification callback.
std::unique_ptr<ReadWriteCloser> NewReadWriteCloser(Node& node, Options opts = {});

}  // namespace wayfold::ipv6rwc
