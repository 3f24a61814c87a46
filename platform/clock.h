// Clocks: monotonic time for timers and deadlines, wall time for what is shown or signed.
#pragma once

#include <chrono>
#include <cstdint>

namespace wayfold::platform {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using Duration = std::chrono::nanoseconds;

inline MonoTime MonoNow() { return MonoClock::now(); }
inline WallTime WallNow() { return WallClock::now(); }
// Seconds since the Unix epoch, as signed notifications and beacons use.
inline int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

// "No deadline".
inline constexpr MonoTime kNoDeadline = MonoTime::max();

}  // namespace wayfold::platform
