// Waiting in tests: poll a condition until it holds or a deadline passes, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace wayfold::platform::testing {

// Polls `cond` every few milliseconds until it holds or `limit` passes; returns whether it held.
template <class F>
bool eventually(F cond, Duration limit = std::chrono::seconds(20)) {
  const MonoTime until = MonoNow() + limit;
  while (!cond()) {
    if (MonoNow() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace wayfold::platform::testing
