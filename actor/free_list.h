// FreeList<T>: a process-wide recycler for small runtime records (queue elements, stop signals).
//
// Each thread keeps a short private list; records move between threads in batches through one
// mutex-guarded global stack, so a get or put touches the lock only once per kBatch records. T must
// have the intrusive fields `poolNext`, `batchNext` and `batchCount`, and be default-constructible.
// A record handed to Put must already be cleared by the caller. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace wayfold::actor::detail {

template <class T>
class FreeList {
 public:
  static constexpr uint32_t kBatch = 64;

  static T* Get() {
    Cache& c = cache();
    if (c.head == nullptr && !c.dead) refill(c);
    if (c.head != nullptr) {
      T* t = c.head;
      c.head = t->poolNext;
      c.count--;
      if (c.head != nullptr) __builtin_prefetch(c.head, 1);  // likely last touched by another core
      t->poolNext = nullptr;
      return t;
    }
    return new T();
  }

  static void Put(T* t) {
    Cache& c = cache();
    if (c.dead) {
      pushGlobal(t, 1);
      return;
    }
    t->poolNext = c.head;
    c.head = t;
    if (++c.count >= 2 * kBatch) spill(c);
  }

 private:
  struct Global {
    std::mutex mu;
    T* batches = nullptr;  // stack of batches linked through batchNext of their first record
    size_t nbatches = 0;
  };
  // Trivially destructible so that it stays usable during thread exit; Flusher empties it.
  struct Cache {
    T* head;
    uint32_t count;
    bool registered;
    bool dead;
  };
  struct Flusher {
    ~Flusher() {
      Cache& c = cacheRaw();
      c.dead = true;
      T* h = c.head;
      uint32_t n = c.count;
      c.head = nullptr;
      c.count = 0;
      if (h != nullptr) pushGlobal(h, n);
    }
  };
  // Caps what the global stack keeps; beyond it, spare records go back to the heap.
  static constexpr size_t kMaxBatches = 256;

  static Global& global() {
    static Global* g = new Global();  // never destroyed: workers may outlive static destruction
    return *g;
  }
  static Cache& cacheRaw() {
    static thread_local Cache c{nullptr, 0, false, false};
    return c;
  }
  static Cache& cache() {
    Cache& c = cacheRaw();
    if (!c.registered) {
      c.registered = true;
      static thread_local Flusher f;
      (void)f;
    }
    return c;
  }
  static void pushGlobal(T* chain, uint32_t n) {
    chain->batchCount = n;
    Global& g = global();
    {
      std::lock_guard<std::mutex> l(g.mu);
      if (g.nbatches < kMaxBatches) {
        chain->batchNext = g.batches;
        g.batches = chain;
        g.nbatches++;
        return;
      }
    }
    while (chain != nullptr) {
      T* next = chain->poolNext;
      delete chain;
      chain = next;
    }
  }
  static void refill(Cache& c) {
    Global& g = global();
    std::lock_guard<std::mutex> l(g.mu);
    if (g.batches == nullptr) return;
    T* b = g.batches;
    g.batches = b->batchNext;
    g.nbatches--;
    b->batchNext = nullptr;
    c.head = b;
    c.count = b->batchCount;
  }
  static void spill(Cache& c) {
    // Keep the newest kBatch records (warm in cache), hand the rest on as one batch.
    T* keepLast = c.head;
    for (uint32_t i = 1; i < kBatch; i++) keepLast = keepLast->poolNext;
    T* rest = keepLast->poolNext;
    keepLast->poolNext = nullptr;
    uint32_t n = c.count - kBatch;
    c.count = kBatch;
    pushGlobal(rest, n);
  }
};

}  // namespace wayfold::actor::detail
