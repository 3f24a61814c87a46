// The helpers wait on one condition variable for a batch; each batch hands out its pieces through
// an atomic counter, so the caller and the helpers take them in any order, each piece once. The
// caller takes pieces until none is left, waits for those the helpers took, then withdraws the
// batch and waits until no helper still holds it (the batch lives on the caller's stack).
#include "overlay/encrypted/crypto_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wayfold::overlay::encrypted {
namespace {

struct batch {
  void (*piece)(void*, size_t);
  void* ctx;
  size_t n;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<int> holders{0};  // helpers working on it

  // Runs pieces until none is left.
  void work() {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      piece(ctx, i);
      done.fetch_add(1, std::memory_order_release);
    }
  }
};

class helpers {
 public:
  static helpers& get() {
    static helpers* h = new helpers();  // lives until exit: detached threads use it
    return *h;
  }

  size_t count() const { return count_; }

  // Wakes as many helpers as the batch has pieces beyond the caller's first.
  void offer(batch* b) {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back(b);
    }
    const size_t wake = std::min(count_, b->n - 1);
    for (size_t i = 0; i < wake; ++i) cv_.notify_one();
  }

  void withdraw(batch* b) {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = std::find(q_.begin(), q_.end(), b);
      if (it != q_.end()) q_.erase(it);
    }
    while (b->holders.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  helpers() {
    const unsigned hw = std::thread::hardware_concurrency();
    count_ = std::min<size_t>(kCryptoHelpers, hw > 2 ? hw - 2 : 0);
    for (size_t i = 0; i < count_; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return !q_.empty(); });
      batch* b = q_.front();
      if (b->next.load(std::memory_order_relaxed) >= b->n) {
        q_.pop_front();  // all taken; its caller withdraws it too
        continue;
      }
      b->holders.fetch_add(1, std::memory_order_acq_rel);
      l.unlock();
      b->work();
      b->holders.fetch_sub(1, std::memory_order_acq_rel);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<batch*> q_;
  size_t count_ = 0;
};

}  // namespace

void parallelFor(size_t n, void (*piece)(void* ctx, size_t i), void* ctx) {
  if (n == 0) return;
  helpers& h = helpers::get();
  if (n == 1 || h.count() == 0) {
    for (size_t i = 0; i < n; ++i) piece(ctx, i);
    return;
  }
  batch b;
  b.piece = piece;
  b.ctx = ctx;
  b.n = n;
  h.offer(&b);
  b.work();
  while (b.done.load(std::memory_order_acquire) != n) std::this_thread::yield();
  h.withdraw(&b);
}

}  // namespace wayfold::overlay::encrypted
