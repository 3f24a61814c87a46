#include "overlay/network/traffic.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace wayfold::overlay::network {
namespace {

// ---- Pool limits ----
// Idle items beyond these counts, and buffers larger than a node's biggest frame plus headroom,
// are released rather than kept: the pools bound their own memory.
constexpr size_t kBytePoolMaxIdle = 256;
constexpr size_t kBytePoolMaxKeep = 192 * 1024;
constexpr size_t kTrafficPoolMaxIdle = 1024;

// A locked free list. Created once and never destroyed, so items returned by threads that are
// still running while the program exits find it intact.
template <class T>
class freeList {
 public:
  explicit freeList(size_t maxIdle) : maxIdle_(maxIdle) { idle_.reserve(maxIdle); }
  T* take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return nullptr;
    T* t = idle_.back();
    idle_.pop_back();
    return t;
  }
  // False when the list is full; the caller then deletes the item.
  bool give(T* t) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() >= maxIdle_) return false;
    idle_.push_back(t);
    return true;
  }
  size_t idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  std::mutex mu_;
  const size_t maxIdle_;
  std::vector<T*> idle_;
};

freeList<std::vector<uint8_t>>& bytePool() {
  static auto* pool = new freeList<std::vector<uint8_t>>(kBytePoolMaxIdle);
  return *pool;
}

freeList<traffic>& trafficPool() {
  static auto* pool = new freeList<traffic>(kTrafficPoolMaxIdle);
  return *pool;
}

// Skips one path without storing it; false when it is malformed.
bool skipPath(std::span<const uint8_t>& data) {
  std::span<const uint8_t> v = data;
  for (;;) {
    uint64_t port = 0;
    if (!wireChopUint(port, v)) return false;
    if (port == 0) break;
  }
  data = v;
  return true;
}

}  // namespace

// ---- Byte pool ----

void bytesReturn::operator()(std::vector<uint8_t>* buf) const noexcept {
  if (buf == nullptr) return;
  if (buf->capacity() > kBytePoolMaxKeep) {
    delete buf;
    return;
  }
  buf->clear();
  if (!bytePool().give(buf)) delete buf;
}

pooledBytes allocBytes(size_t size) {
  std::vector<uint8_t>* buf = bytePool().take();
  if (buf == nullptr) buf = new std::vector<uint8_t>();
  if (buf->capacity() < size) {
    // Too small: replace its storage with exactly `size` bytes.
    std::vector<uint8_t>().swap(*buf);
    buf->reserve(size);
  }
  buf->resize(size);
  return pooledBytes(buf);
}

// ---- Traffic pool ----

void trafficReturn::operator()(traffic* t) const noexcept {
  if (t == nullptr) return;
  t->payload.reset();  // back to the byte pool
  t->path.clear();     // keeps its storage
  t->from.clear();
  t->source = {};
  t->dest = {};
  t->watermark = 0;
  if (!trafficPool().give(t)) delete t;
}

trafficPtr allocTraffic() {
  traffic* t = trafficPool().take();
  if (t == nullptr) t = new traffic();
  t->payload = allocBytes(0);
  return trafficPtr(t);
}

trafficPtr copyTraffic(const traffic& t) {
  trafficPtr c = allocTraffic();
  c->copyFrom(t);
  return c;
}

size_t TEST_bytePoolIdle() { return bytePool().idle(); }
size_t TEST_trafficPoolIdle() { return trafficPool().idle(); }

// ---- Record ----

std::span<const uint8_t> traffic::payloadBytes() const {
  if (!payload) return {};
  return {payload->data(), payload->size()};
}

void traffic::setPayload(std::span<const uint8_t> data) {
  if (!payload) payload = allocBytes(0);
  payload->assign(data.begin(), data.end());
}

void traffic::copyFrom(const traffic& o) {
  if (this == &o) return;
  path.assign(o.path.begin(), o.path.end());
  from.assign(o.from.begin(), o.from.end());
  source = o.source;
  dest = o.dest;
  watermark = o.watermark;
  setPayload(o.payloadBytes());
}

size_t traffic::size() const {
  return wireSizePath(path) + wireSizePath(from) + 2 * publicKeySize + wireSizeUint(watermark) +
         payloadBytes().size();
}

void traffic::encode(std::vector<uint8_t>& out) const {
  const size_t before = out.size();
  const size_t expected = size();
  wireAppendPath(out, path);
  wireAppendPath(out, from);
  out.insert(out.end(), source.begin(), source.end());
  out.insert(out.end(), dest.begin(), dest.end());
  wireAppendUint(out, watermark);
  const auto p = payloadBytes();
  out.insert(out.end(), p.begin(), p.end());
  wireCheckEncoded(before, out, expected);
}

bool traffic::decode(std::span<const uint8_t> body) {
  // First check the whole layout without touching the record, so a failure leaves it as it was.
  std::span<const uint8_t> v = body;
  if (!skipPath(v) || !skipPath(v)) return false;
  if (v.size() < 2 * publicKeySize) return false;
  v = v.subspan(2 * publicKeySize);
  uint64_t wm = 0;
  if (!wireChopUint(wm, v)) return false;
  const std::span<const uint8_t> rest = v;  // the payload: everything that is left

  // Then fill it in, reusing its storage; none of these steps can fail now.
  v = body;
  path.clear();
  from.clear();
  if (!wireChopPath(path, v) || !wireChopPath(from, v)) neverHappens();
  std::memcpy(source.data(), v.data(), publicKeySize);
  std::memcpy(dest.data(), v.data() + publicKeySize, publicKeySize);
  watermark = wm;
  setPayload(rest);
  return true;
}

// ---- Forwarding rules ----

uint64_t treeDistance(std::span<const peerPort> a, std::span<const peerPort> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t common = 0;
  while (common < n && a[common] == b[common]) ++common;
  return a.size() + b.size() - 2 * common;
}

}  // namespace wayfold::overlay::network
