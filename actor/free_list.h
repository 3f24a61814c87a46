// FreeList<T>: a process-wide recycler for small runtime records (queue elements, stop signals).
//
// Each thread keeps a private array of spare records; records move between threads in batches of
// kBatch through one mutex-guarded global stack, so a get or put takes the lock only once per
// batch. Records are carved from slabs of kBatch and are never returned to the heap: the pool keeps
// what the busiest moment needed. A batch handed from one thread to another keeps the order in
// which its records were freed, so a producer reuses them in the order a consumer will walk them
// again, and the array lets Get prefetch a few records ahead. T must be default-constructible; a
// record handed to Put must already be cleared by the caller. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace wayfold::actor::detail {

template <class T>
class FreeList {
 public:
  static constexpr uint32_t kBatch = 64;
  static constexpr uint32_t kPrefetch = 8;

  static T* Get() {
    Cache& c = cache();
    if (c.count == 0) refill(c);
    T* t = c.items[--c.count];
    if (c.count > kPrefetch) prefetchWrite(c.items[c.count - kPrefetch]);
    return t;
  }

  // Like Get; also sets `*ahead` to the record that Get would hand out `k` calls later on this
  // thread, or null when the cache holds fewer. Requires 0 < k.
  static T* GetWithAhead(uint32_t k, T** ahead) {
    Cache& c = cache();
    if (c.count == 0) refill(c);
    T* t = c.items[--c.count];
    if (c.count > kPrefetch) prefetchWrite(c.items[c.count - kPrefetch]);
    *ahead = c.count >= k ? c.items[c.count - k] : nullptr;
    return t;
  }

  static void Put(T* t) {
    Cache& c = cache();
    if (c.dead) {
      Batch b{};
      b.items[0] = t;
      b.n = 1;
      pushGlobal(b);
      return;
    }
    c.items[c.count++] = t;
    if (c.count == 2 * kBatch) spill(c);
  }

 private:
  // Asks for the record's first line in a writable state: a record comes back from the thread
  // that freed it, and a plain read prefetch would still leave the store to claim the line.
  static void prefetchWrite(const T* t) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(t)));
#else
    __builtin_prefetch(t, 1);
#endif
  }

  struct Batch {
    std::array<T*, kBatch> items;  // in the order they were freed
    uint32_t n;
  };
  struct Global {
    std::mutex mu;
    std::vector<Batch> batches;
  };
  // Trivially destructible so that it stays usable during thread exit; Flusher empties it.
  // `count` is pointer-sized: with a 32-bit count, GCC at -O3 folds an index such as
  // items[count - kPrefetch] into the thread-local offset as items + 8 * (2^32 - kPrefetch) + ...,
  // a displacement that the local-exec TLS relocation (32 bits) cannot hold, and the link fails.
  struct Cache {
    T* items[2 * kBatch];  // most recently freed last
    size_t count;
    bool registered;
    bool dead;
  };
  struct Flusher {
    ~Flusher() {
      Cache& c = cacheRaw();
      c.dead = true;
      uint32_t i = 0;
      while (i < c.count) {
        Batch b{};
        b.n = 0;
        while (i < c.count && b.n < kBatch) b.items[b.n++] = c.items[i++];
        pushGlobal(b);
      }
      c.count = 0;
    }
  };

  static Global& global() {
    static Global* g = new Global();  // never destroyed: workers may outlive static destruction
    return *g;
  }
  static Cache& cacheRaw() {
    static thread_local Cache c{{}, 0, false, false};
    return c;
  }
  static Cache& cache() {
    Cache& c = cacheRaw();
    if (!c.registered) [[unlikely]] {
      c.registered = true;
      static thread_local Flusher f;
      (void)f;
    }
    return c;
  }
  static void pushGlobal(const Batch& b) {
    Global& g = global();
    std::lock_guard<std::mutex> l(g.mu);
    g.batches.push_back(b);
  }
  // Fills an empty cache with one batch, reversed so that Get hands records out in freed order.
  static void refill(Cache& c) {
    Batch b;
    bool got = false;
    {
      Global& g = global();
      std::lock_guard<std::mutex> l(g.mu);
      if (!g.batches.empty()) {
        b = g.batches.back();
        g.batches.pop_back();
        got = true;
      }
    }
    if (!got) {
      T* slab = new T[kBatch];
      for (uint32_t i = 0; i < kBatch; i++) b.items[i] = &slab[i];
      b.n = kBatch;
    }
    for (uint32_t i = 0; i < b.n; i++) c.items[i] = b.items[b.n - 1 - i];
    c.count = b.n;
    for (uint32_t i = 1; i <= kPrefetch && i <= c.count; i++) {
      prefetchWrite(c.items[c.count - i]);
    }
  }
  // Hands the oldest kBatch records on as one batch, keeping the warm newest ones.
  static void spill(Cache& c) {
    Batch b;
    b.n = kBatch;
    std::memcpy(b.items.data(), c.items, kBatch * sizeof(T*));
    std::memmove(c.items, c.items + kBatch, (c.count - kBatch) * sizeof(T*));
    c.count -= kBatch;
    pushGlobal(b);
  }
};

}  // namespace wayfold::actor::detail
