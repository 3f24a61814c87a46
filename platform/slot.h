// Slot<T>: a one-record hand-off between threads.
//
// Put waits while the slot is full and gives up (returning false, the value dropped) when the given
// signal is raised. Take waits while it is empty and gives up when its signal is raised or the
// deadline passes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/signal.h"

namespace wayfold::platform {

template <class T>
class Slot {
 public:
  bool Put(T value, const Signal& giveUp);
  std::optional<T> Take(const Signal& giveUp, MonoTime deadline = kNoDeadline);
  std::optional<T> TryTake();
  // Wakes waiters so they re-check their signals (call after raising a signal they wait on).
  void Kick();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace wayfold::platform
