// The lwIP core lock. lwIP runs without threads of its own, so every call into it (netif, tcp,
// udp, pbuf, input, timeouts) is made with this lock held; lwIP checks that on each entry point
// and stops the program if a caller forgot. The lock is not recursive. It is a BasicLockable, so a
// condition_variable_any can wait on it (waiting releases it, and the owner record follows).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace wayfold::lwip {

class coreMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  // Whether the calling thread holds the lock.
  bool heldByCaller() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// The one lock of the process's one stack.
coreMutex& CoreMutex();

}  // namespace wayfold::lwip
