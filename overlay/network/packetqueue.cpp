#include "overlay/network/packetqueue.h"

#include <utility>

namespace wayfold::overlay::network {
namespace {

// Emptied source and destination entries kept for reuse, per queue.
constexpr size_t kMaxSpareEntries = 16;
// A FIFO compacts its consumed front once it is at least this long and half the vector.
constexpr size_t kFifoCompactAt = 32;

// Array-backed binary min-heap helpers in the standard layout: children of i at 2i+1 and 2i+2.
// `older(a, b)` is true when a's oldest message was pushed strictly earlier than b's.
template <class T>
bool older(const T& a, const T& b) {
  return a.oldest() < b.oldest();
}

template <class T>
void heapUp(std::vector<T>& h, size_t j) {
  while (j > 0) {
    const size_t i = (j - 1) / 2;
    if (!older(h[j], h[i])) break;
    std::swap(h[i], h[j]);
    j = i;
  }
}

// Sifts entry i0 down within the first n entries; true if it moved.
template <class T>
bool heapDown(std::vector<T>& h, size_t i0, size_t n) {
  size_t i = i0;
  for (;;) {
    const size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;
    const size_t j2 = j1 + 1;
    if (j2 < n && older(h[j2], h[j1])) j = j2;
    if (!older(h[j], h[i])) break;
    std::swap(h[i], h[j]);
    i = j;
  }
  return i > i0;
}

// Restores the order after entry i changed: sift down, and if it did not move, sift up.
template <class T>
void heapFix(std::vector<T>& h, size_t i) {
  if (!heapDown(h, i, h.size())) heapUp(h, i);
}

// Removes entry i (swap with the last, shorten, fix the moved entry) and returns it.
template <class T>
T heapRemove(std::vector<T>& h, size_t i) {
  const size_t n = h.size() - 1;
  if (n != i) {
    std::swap(h[i], h[n]);
    if (!heapDown(h, i, n)) heapUp(h, i);
  }
  T out = std::move(h.back());
  h.pop_back();
  return out;
}

}  // namespace

pqPacketInfo packetQueue::fifo::popFront() {
  pqPacketInfo out = std::move(items[head]);
  ++head;
  if (head == items.size()) {
    items.clear();  // keeps the storage
    head = 0;
  } else if (head >= kFifoCompactAt && head * 2 >= items.size()) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  return out;
}

packetQueue::pqSource packetQueue::newSource(const publicKey& key) {
  pqSource s;
  if (!spareSources_.empty()) {
    s = std::move(spareSources_.back());
    spareSources_.pop_back();
  }
  s.key = key;
  s.size = 0;
  return s;
}

packetQueue::pqDest packetQueue::newDest(const publicKey& key) {
  pqDest d;
  if (!spareDests_.empty()) {
    d = std::move(spareDests_.back());
    spareDests_.pop_back();
  }
  d.key = key;
  d.size = 0;
  return d;
}

void packetQueue::push(pqPacket p, platform::MonoTime now) {
  if (!p) neverHappens();
  // 1: read the flow keys and the size.
  const wireQueueable& m = p.msg();
  const publicKey& dkey = m.destKey();
  const publicKey& skey = m.sourceKey();
  const uint64_t size = m.size();

  // 2-3: find (or start) the destination and the source by linear scans.
  size_t d = 0;
  while (d < dests_.size() && dests_[d].key != dkey) ++d;
  if (d == dests_.size()) {
    // 5: a new destination goes at the end without sifting: its message is the newest.
    dests_.push_back(newDest(dkey));
  }
  pqDest& dest = dests_[d];
  size_t s = 0;
  while (s < dest.sources.size() && dest.sources[s].key != skey) ++s;
  if (s == dest.sources.size()) dest.sources.push_back(newSource(skey));
  pqSource& src = dest.sources[s];

  // 4: append; existing entries keep their place, their oldest message is unchanged.
  src.infos.push(pqPacketInfo{std::move(p), size, now});
  src.size += size;
  dest.size += size;
  size_ += size;
}

pqPacketInfo packetQueue::removeFront(size_t d, size_t s) {
  pqDest& dest = dests_[d];
  pqSource& src = dest.sources[s];
  pqPacketInfo info = src.infos.popFront();
  src.size -= info.size;
  dest.size -= info.size;
  size_ -= info.size;

  if (src.infos.empty()) {
    pqSource gone = heapRemove(dest.sources, s);
    if (spareSources_.size() < kMaxSpareEntries) spareSources_.push_back(std::move(gone));
  } else {
    heapFix(dest.sources, s);
  }
  if (dest.sources.empty()) {
    pqDest gone = heapRemove(dests_, d);
    if (spareDests_.size() < kMaxSpareEntries) spareDests_.push_back(std::move(gone));
  } else {
    heapFix(dests_, d);
  }
  return info;
}

std::optional<pqPacketInfo> packetQueue::pop() {
  if (dests_.empty()) return std::nullopt;
  // The oldest message overall: front of the first source of the first destination.
  return removeFront(0, 0);
}

const pqPacketInfo* packetQueue::peek() const {
  if (dests_.empty()) return nullptr;
  return &dests_[0].sources[0].infos.front();
}

bool packetQueue::drop() {
  if (dests_.empty()) return false;
  // The largest destination, then its largest source; a later entry wins only if strictly
  // larger, so among equals the one nearest the front of the array is chosen.
  size_t d = 0;
  for (size_t i = 1; i < dests_.size(); ++i) {
    if (dests_[i].size > dests_[d].size) d = i;
  }
  const std::vector<pqSource>& sources = dests_[d].sources;
  size_t s = 0;
  for (size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].size > sources[s].size) s = i;
  }
  // Its oldest message is released here (a traffic record goes back to its pool).
  removeFront(d, s);
  return true;
}

bool packetQueue::pushLimited(pqPacket p, platform::MonoTime now, platform::Duration maxAge) {
  bool dropped = false;
  const pqPacketInfo* head = peek();
  if (head != nullptr && now - head->time > maxAge) dropped = drop();
  push(std::move(p), now);
  return dropped;
}

}  // namespace wayfold::overlay::network
