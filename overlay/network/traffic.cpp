#include "overlay/network/traffic.h"

#include <algorithm>
#include <atomic>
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
// Items each thread keeps for itself before it hands half of them to the shared list.
constexpr size_t kByteCacheMax = 16;
constexpr size_t kTrafficCacheMax = 64;

// Frees an idle item the pools have no room for (defined below).
void discardIdle(platform::byteBuffer* b);
void discardIdle(traffic* t);

// A free list shared by all threads, fronted by a small cache per thread so that the data path
// takes the shared lock once per batch rather than once per item. Datagrams travel from the
// thread that reads a link to the workers that forward and deliver them, so items tend to pile
// up in one thread's cache and run short in another's: a full cache passes half of its items
// to the shared list, an empty one takes up to half a cache from it.
//
// The shared list is created once and never destroyed, so items returned by threads that are
// still running while the program exits find it intact. A thread's cache goes back to the
// shared list when the thread ends.
template <class T>
class freeList {
 public:
  freeList(size_t maxIdle, size_t cacheMax) : maxIdle_(maxIdle), cacheMax_(cacheMax) {
    idle_.reserve(maxIdle);
  }

  // One thread's cache of one list.
  class cache {
   public:
    explicit cache(freeList* owner) : owner_(owner) { items_.reserve(owner->cacheMax_); }
    ~cache() { owner_->giveBatch(items_, items_.size()); }
    cache(const cache&) = delete;
    cache& operator=(const cache&) = delete;

    T* take() {
      if (items_.empty()) owner_->takeBatch(items_, owner_->cacheMax_ / 2);
      if (items_.empty()) return nullptr;
      T* t = items_.back();
      items_.pop_back();
      return t;
    }
    void give(T* t) {
      if (items_.size() >= owner_->cacheMax_) owner_->giveBatch(items_, items_.size() / 2);
      items_.push_back(t);
    }
    size_t size() const { return items_.size(); }

   private:
    freeList* owner_;
    std::vector<T*> items_;
  };

  size_t idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }
  // Without a cache (thread exit): straight to and from the shared list.
  T* takeShared() {
    std::vector<T*> one;
    takeBatch(one, 1);
    return one.empty() ? nullptr : one[0];
  }
  void giveShared(T* t) {
    std::vector<T*> one{t};
    giveBatch(one, 1);
  }

 private:
  // Moves up to `n` items from the shared list to the end of `to`.
  void takeBatch(std::vector<T*>& to, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    n = std::min(n, idle_.size());
    to.insert(to.end(), idle_.end() - static_cast<std::ptrdiff_t>(n), idle_.end());
    idle_.resize(idle_.size() - n);
  }
  // Moves the oldest `n` items of `from` to the shared list, deleting those it has no room for.
  void giveBatch(std::vector<T*>& from, size_t n) {
    std::vector<T*> excess;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < n; ++i) {
        if (idle_.size() < maxIdle_) {
          idle_.push_back(from[i]);
        } else {
          excess.push_back(from[i]);
        }
      }
    }
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    for (T* t : excess) discardIdle(t);
  }

  std::mutex mu_;
  const size_t maxIdle_;
  const size_t cacheMax_;
  std::vector<T*> idle_;
};

freeList<platform::byteBuffer>& bytePool() {
  static auto* pool = new freeList<platform::byteBuffer>(kBytePoolMaxIdle, kByteCacheMax);
  return *pool;
}

freeList<traffic>& trafficPool() {
  static auto* pool = new freeList<traffic>(kTrafficPoolMaxIdle, kTrafficCacheMax);
  return *pool;
}

// The calling thread's caches, or null once a cache has been destroyed at the thread's exit (a
// later thread-exit destructor may still free an item; it then goes straight to the shared list).
// The traffic cache is set up after the byte cache, so it is destroyed first.
template <class T>
class cacheSlot {
 public:
  explicit cacheSlot(freeList<T>* owner, bool* dead) : c_(owner), dead_(dead) {}
  ~cacheSlot() { *dead_ = true; }
  typename freeList<T>::cache c_;

 private:
  bool* dead_;
};

freeList<platform::byteBuffer>::cache* byteCache() {
  thread_local bool dead = false;  // trivially destructible: readable until the thread is gone
  if (dead) return nullptr;
  thread_local cacheSlot<platform::byteBuffer> slot(&bytePool(), &dead);
  return &slot.c_;
}

freeList<traffic>::cache* trafficCache() {
  thread_local bool dead = false;
  if (dead) return nullptr;
  byteCache();
  thread_local cacheSlot<traffic> slot(&trafficPool(), &dead);
  return &slot.c_;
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

namespace {
std::atomic<int64_t> bytesOutstanding{0};
std::atomic<int64_t> bytesPeak{0};

// Each thread counts its buffers taken and returned locally and adds the sum to the shared count
// once it reaches kCountStep either way, so that the data path does not contend on one counter
// for every buffer. The shared count (and its peak) is thus off by less than kCountStep per thread.
constexpr int64_t kCountStep = 64;
void countBytes(int64_t d) {
  thread_local int64_t local = 0;
  local += d;
  if (local < kCountStep && local > -kCountStep) return;
  const int64_t n = bytesOutstanding.fetch_add(local, std::memory_order_relaxed) + local;
  local = 0;
  int64_t p = bytesPeak.load(std::memory_order_relaxed);
  while (n > p && !bytesPeak.compare_exchange_weak(p, n, std::memory_order_relaxed)) {
  }
}

}  // namespace

namespace {
void discardIdle(platform::byteBuffer* b) { delete b; }
// An idle record's kept buffer is not counted as in use; its deleter uncounts it.
void discardIdle(traffic* t) {
  if (t->payload) countBytes(1);
  delete t;
}

// A record keeps a payload buffer up to this capacity when it goes back to the pool, so that the
// next user of the record does not take another buffer from the byte pool; larger ones go back
// to the byte pool (the records' pool then bounds the kept memory at kTrafficPoolMaxIdle times
// this).
constexpr size_t kRecordKeepsBytes = 4096;
}  // namespace

int64_t TEST_bytesOutstanding() { return bytesOutstanding.load(); }
int64_t TEST_bytesPeak() { return bytesPeak.load(); }
void TEST_resetBytesPeak() { bytesPeak.store(bytesOutstanding.load()); }

void bytesReturn::operator()(platform::byteBuffer* buf) const noexcept {
  if (buf == nullptr) return;
  countBytes(-1);
  if (buf->capacity() > kBytePoolMaxKeep) {
    delete buf;
    return;
  }
  buf->clear();
  if (auto* c = byteCache()) {
    c->give(buf);
  } else {
    bytePool().giveShared(buf);
  }
}

pooledBytes allocBytes(size_t size) {
  auto* c = byteCache();
  platform::byteBuffer* buf = c ? c->take() : bytePool().takeShared();
  if (buf == nullptr) buf = new platform::byteBuffer();
  if (buf->capacity() < size) {
    // Too small: replace its storage with exactly `size` bytes.
    platform::byteBuffer().swap(*buf);
    buf->reserve(size);
  }
  buf->resize(size);
  countBytes(1);
  return pooledBytes(buf);
}

// ---- Traffic pool ----

void trafficReturn::operator()(traffic* t) const noexcept {
  if (t == nullptr) return;
  if (t->payload && t->payload->capacity() <= kRecordKeepsBytes) {
    t->payload->clear();  // stays with the record, no longer counted as in use
    countBytes(-1);
  } else {
    t->payload.reset();  // back to the byte pool
  }
  t->path.clear();     // keeps its storage
  t->from.clear();
  t->source = {};
  t->dest = {};
  t->watermark = 0;
  if (auto* c = trafficCache()) {
    c->give(t);
  } else {
    trafficPool().giveShared(t);
  }
}

trafficPtr allocTraffic() {
  auto* c = trafficCache();
  traffic* t = c ? c->take() : trafficPool().takeShared();
  if (t == nullptr) t = new traffic();
  if (t->payload) {
    countBytes(1);  // the buffer it kept
  } else {
    t->payload = allocBytes(0);
  }
  return trafficPtr(t);
}

trafficPtr copyTraffic(const traffic& t) {
  trafficPtr c = allocTraffic();
  c->copyFrom(t);
  return c;
}

size_t TEST_bytePoolIdle() {
  auto* c = byteCache();
  return bytePool().idle() + (c ? c->size() : 0);
}
size_t TEST_trafficPoolIdle() {
  auto* c = trafficCache();
  return trafficPool().idle() + (c ? c->size() : 0);
}

// ---- Record ----

std::span<const uint8_t> traffic::payloadBytes() const {
  if (!payload) return {};
  return {payload->data(), payload->size()};
}

void traffic::setPayload(std::span<const uint8_t> data) {
  if (!payload) payload = allocBytes(0);
  payload->resize(data.size());
  if (!data.empty()) std::memcpy(payload->data(), data.data(), data.size());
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
