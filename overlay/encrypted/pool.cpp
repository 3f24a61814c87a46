#include "overlay/encrypted/pool.h"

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

bytePool& pool() {
  static bytePool* p = new bytePool;  // lives until exit: buffers may be returned from any thread
  return *p;
}

}  // namespace

void bytesReturn::operator()(byteBuffer* b) const noexcept {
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
  if (b == nullptr || b->capacity() < size) {
    delete b;
    b = new byteBuffer;
    b->reserve(size);
  }
  b->resize(size);
  return Bytes(b);
}

Bytes copyBytes(const uint8_t* data, size_t size) {
  Bytes b = allocBytes(size);
  if (size != 0) std::memcpy(b->data(), data, size);
  return b;
}

}  // namespace wayfold::overlay::encrypted
