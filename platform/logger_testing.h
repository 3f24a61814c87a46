// Checks on log output for tests of the log sinks and of the programs using them. Not part of the
// platform interface.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger.h"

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

// A logger that keeps every line it is given, for checks on what a component logged.
class memLogger : public Logger {
 public:
  void Write(LogLevel, std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  }
  bool Enabled(LogLevel) const override { return true; }
  // Whether any line so far contains `part`.
  bool has(std::string_view part) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace wayfold::platform::testing
