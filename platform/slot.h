// Slot<T>: a one-record hand-off between threads.
//
// Put waits while the slot is full and gives up (returning false, the value dropped) when the given
// signal is raised. Take waits while it is empty and gives up when its signal is raised or the
// deadline passes. Raising a signal that a Put or Take waits on wakes it (the slot watches it while
// waiting). Thread-safe; any number of putters and takers.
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
  // Whether the slot holds nothing at this moment (a snapshot, unless the caller is its only
  // putter).
  bool Empty();
  // Wakes waiters so they re-check their signals (call after raising a signal they wait on).
  void Kick();

 private:
  // Registers a watcher on `s` for the duration of a wait, so that raising it wakes this slot.
  class watch {
   public:
    watch(Slot* slot, const Signal& s) : s_(const_cast<Signal&>(s)) {
      id_ = s_.AddWatcher(&Slot::kickFrom, slot);
    }
    ~watch() {
      if (id_ != 0) s_.RemoveWatcher(id_);
    }

   private:
    Signal& s_;
    int id_ = 0;
  };
  static void kickFrom(void* slot) { static_cast<Slot*>(slot)->Kick(); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

template <class T>
bool Slot<T>::Put(T value, const Signal& giveUp) {
  std::unique_lock<std::mutex> l(mu_);
  if (!value_.has_value()) {
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }
  if (giveUp.Raised()) return false;
  l.unlock();
  BeforeBlocking();
  watch w(this, giveUp);  // outlives the lock below: the watcher takes mu_
  std::unique_lock<std::mutex> l2(mu_);
  cv_.wait(l2, [&] { return !value_.has_value() || giveUp.Raised(); });
  if (value_.has_value()) return false;
  value_.emplace(std::move(value));
  cv_.notify_all();
  return true;
}

template <class T>
std::optional<T> Slot<T>::Take(const Signal& giveUp, MonoTime deadline) {
  std::unique_lock<std::mutex> l(mu_);
  auto take = [&]() -> std::optional<T> {
    std::optional<T> v = std::move(value_);
    value_.reset();
    cv_.notify_all();
    return v;
  };
  if (value_.has_value()) return take();
  if (giveUp.Raised() || deadline <= MonoNow()) return std::nullopt;
  l.unlock();
  BeforeBlocking();
  watch w(this, giveUp);  // outlives the lock below: the watcher takes mu_
  std::unique_lock<std::mutex> l2(mu_);
  auto ready = [&] { return value_.has_value() || giveUp.Raised(); };
  if (deadline == kNoDeadline) {
    cv_.wait(l2, ready);
  } else {
    cv_.wait_until(l2, deadline, ready);
  }
  if (value_.has_value()) return take();
  return std::nullopt;
}

template <class T>
std::optional<T> Slot<T>::TryTake() {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<T> v = std::move(value_);
  value_.reset();
  if (v.has_value()) cv_.notify_all();
  return v;
}

template <class T>
bool Slot<T>::Empty() {
  std::lock_guard<std::mutex> l(mu_);
  return !value_.has_value();
}

template <class T>
void Slot<T>::Kick() {
  std::lock_guard<std::mutex> l(mu_);
  cv_.notify_all();
}

}  // namespace wayfold::platform
