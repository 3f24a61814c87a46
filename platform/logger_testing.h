// Checks on log output for tests of the log sinks and of the programs using them. Not part of the
// platform interface.
#pragma once

#include <cstddef>
#include <string_view>

namespace wayfold::platform::testing {

// Whether `s` starts with "dddd/dd/dd dd:dd:dd " (the log line time prefix).
inline bool HasTimePrefix(std::string_view s) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace wayfold::platform::testing
