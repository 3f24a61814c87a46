// The packet queue: messages that may wait and may be dropped (traffic, path lookups,
// notifications and breaks), handed out oldest first and dropped from the busiest flow.
//
// Owned by one actor and used only on that actor's inbox (a peer for its outgoing messages, the
// routing layer's PacketConn for received traffic); it has no lock of its own.
//
// Ownership: the queue owns every message it holds, through `pqPacket`: a traffic record is held
// by its unique pooled handle (dropping it returns it to the traffic pool), a path message by a
// shared handle to an immutable object (one lookup may sit in the queues of several links).
// `pop` hands ownership back to the caller. The queue never copies a message body.
//
// Layout: a min-heap of destinations, each a min-heap of sources, each a FIFO of messages; every
// heap is ordered by the push time of the oldest message beneath it. Destination and source
// entries are recycled, so a queue that has seen its flows costs no allocation to reuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "overlay/network/traffic.h"
#include "overlay/network/wire.h"
#include "platform/clock.h"

namespace wayfold::overlay::network {

// A queued send's head may wait this long; past it, each new arrival drops one message.
inline constexpr std::chrono::milliseconds packetQueueMaxAge{25};

// One queued message and its owner.
class pqPacket {
 public:
  pqPacket() = default;
  pqPacket(trafficPtr t) : traffic_(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  // Any path message (pathLookup, pathNotify, pathBroken) shared by the links it is queued on.
  template <class T, class = std::enable_if_t<std::is_base_of_v<wireQueueable, T>>>
  pqPacket(std::shared_ptr<T> m)  // NOLINT(google-explicit-constructor)
      : shared_(std::move(m)) {}

  explicit operator bool() const { return traffic_ || shared_; }
  // REQUIRES: not empty.
  const wireQueueable& msg() const {
    return traffic_ ? static_cast<const wireQueueable&>(*traffic_) : *shared_;
  }
  bool isTraffic() const { return traffic_ != nullptr; }
  // Hands the traffic record out (null for a path message).
  trafficPtr takeTraffic() { return std::move(traffic_); }
  const std::shared_ptr<const wireQueueable>& shared() const { return shared_; }

 private:
  trafficPtr traffic_;
  std::shared_ptr<const wireQueueable> shared_;
};

struct pqPacketInfo {
  pqPacket packet;
  uint64_t size = 0;        // the message's size() when it was pushed
  platform::MonoTime time;  // when it was pushed
};

class packetQueue {
 public:
  packetQueue() = default;
  packetQueue(const packetQueue&) = delete;
  packetQueue& operator=(const packetQueue&) = delete;
  packetQueue(packetQueue&&) = default;
  packetQueue& operator=(packetQueue&&) = default;

  // Adds a message, stamped `now`. Never fails, never drops. REQUIRES: `p` is not empty, and
  // `now` is not earlier than the time of any message already queued.
  void push(pqPacket p, platform::MonoTime now);
  void push(pqPacket p) { push(std::move(p), platform::MonoNow()); }
  // Removes and returns the oldest message; nullopt when empty.
  std::optional<pqPacketInfo> pop();
  // The oldest message, left in place; null when empty. Valid until the next change.
  const pqPacketInfo* peek() const;
  // Removes the oldest message of the largest source of the largest destination (ties: the entry
  // nearest the front of the heap array). Its owner handle is released here: a traffic record
  // goes back to the pool. False when the queue is empty.
  bool drop();

  // The owners' rule on a queued send: if the head has waited strictly longer than `maxAge`, drop
  // one message first; then push. Returns whether one was dropped.
  bool pushLimited(pqPacket p, platform::MonoTime now,
                   platform::Duration maxAge = packetQueueMaxAge);

  bool empty() const { return dests_.empty(); }
  // Sum of the queued messages' sizes.
  uint64_t size() const { return size_; }
  // Number of destinations.
  size_t length() const { return dests_.size(); }

 private:
  // FIFO of one source's messages: a vector consumed from `head`, compacted as it is consumed.
  struct fifo {
    std::vector<pqPacketInfo> items;
    size_t head = 0;
    bool empty() const { return head == items.size(); }
    size_t count() const { return items.size() - head; }
    pqPacketInfo& front() { return items[head]; }
    const pqPacketInfo& front() const { return items[head]; }
    void push(pqPacketInfo info) { items.push_back(std::move(info)); }
    pqPacketInfo popFront();
  };
  struct pqSource {
    publicKey key{};
    fifo infos;
    uint64_t size = 0;
    platform::MonoTime oldest() const { return infos.front().time; }
  };
  struct pqDest {
    publicKey key{};
    std::vector<pqSource> sources;  // heap
    uint64_t size = 0;
    platform::MonoTime oldest() const { return sources[0].oldest(); }
  };

  // Takes the message at the front of dests_[d].sources[s] and restores both heaps.
  pqPacketInfo removeFront(size_t d, size_t s);
  pqSource newSource(const publicKey& key);
  pqDest newDest(const publicKey& key);

  std::vector<pqDest> dests_;  // heap
  uint64_t size_ = 0;
  // Emptied entries kept with their storage for reuse.
  std::vector<pqSource> spareSources_;
  std::vector<pqDest> spareDests_;
};

}  // namespace wayfold::overlay::network
