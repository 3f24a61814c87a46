/*
 * Recycles byte buffers through a mutex-guarded last-in, first-out list and counts those in
 * callers' hands. allocBytes takes a buffer from the list or the heap; dropping the resulting
 * Bytes runs bytesReturn, which relists or deletes it. The counters are atomics updated outside
 * the lock.
 */
#include "overlay/encrypted/pool.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace wayfold::overlay::encrypted {
namespace {

// Bounds on what the pool keeps, so a burst of large datagrams does not pin memory for good.
constexpr size_t kPoolMaxBuffers = 512;
constexpr size_t kPoolMaxCapacity = 256 * 1024;

struct bytePool {
  std::mutex mu;
  std::vector<byteBuffer*> free;
  ~bytePool() {
    for (auto* b : free) delete b;
  }
};

std::atomic<int64_t> outstanding{0};
std::atomic<int64_t> peak{0};

void noteAlloc() {
  const int64_t n = outstanding.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t p = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads p, so the loop also ends once another thread has stored a peak of n
  // or more.
  while (n > p && !peak.compare_exchange_weak(p, n, std::memory_order_relaxed)) {
  }
}

bytePool& pool() {
  static bytePool* p = new bytePool;  // lives until exit: buffers may be returned from any thread
  return *p;
}

}  // namespace

void bytesReturn::operator()(byteBuffer* b) const noexcept {
  outstanding.fetch_sub(1, std::memory_order_relaxed);
  if (b->capacity() > kPoolMaxCapacity) {
    delete b;
    return;
  }
  b->clear();
  bytePool& p = pool();
  {
    std::lock_guard lk(p.mu);
    if (p.free.size() < kPoolMaxBuffers) {
      p.free.push_back(b);
      return;
    }
  }
  delete b;
}

Bytes allocBytes(size_t size) {
  byteBuffer* b = nullptr;
  bytePool& p = pool();
  {
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      b = p.free.back();
      p.free.pop_back();
    }
  }
  // Only the last returned buffer is tried: if 100 bytes are needed and it holds 50, it is
  // deleted, not relisted. Deleting null does nothing.
  if (b == nullptr || b->capacity() < size) {
    delete b;
    b = new byteBuffer;
    b->reserve(size);
  }
  b->resize(size);
  noteAlloc();
  return Bytes(b);
}

Bytes copyBytes(const uint8_t* data, size_t size) {
  Bytes b = allocBytes(size);
  // An empty copy may pass null data, which memcpy must not receive even for zero bytes.
  if (size != 0) std::memcpy(b->data(), data, size);
  return b;
}

int64_t TEST_bytesOutstanding() { return outstanding.load(); }
int64_t TEST_bytesPeak() { return peak.load(); }
void TEST_resetBytesPeak() { peak.store(outstanding.load()); }

}  // namespace wayfold::overlay::encrypted
