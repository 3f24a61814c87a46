// The node's log destinations: standard output, a file, the system log.
//
// Each is a Logger whose enabled levels are set with SetLevel (info at first). Lines from the
// stdout and file loggers start with the local time "year/month/day hour:minute:second " (as
// "2026/01/02 15:04:05 "); system-log lines carry no time of their own. A line feed is added to a
// message that lacks one. One Write is one write(2) call, so lines never interleave.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/logger.h"

namespace wayfold::platform {

class LevelLogger : public Logger {
 public:
  // Enables `max` and every less verbose level; lines without a level are always written.
  void SetLevel(LogLevel max) { max_.store(static_cast<int>(max), std::memory_order_relaxed); }
  bool Enabled(LogLevel level) const override {
    return level == LogLevel::kAlways ||
           static_cast<int>(level) <= max_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int> max_{static_cast<int>(LogLevel::kInfo)};
};

// A logger writing to standard output (or, for tests, any open descriptor it does not own).
std::shared_ptr<LevelLogger> NewStdoutLogger();
std::shared_ptr<LevelLogger> NewDescriptorLogger(int fd);
// A logger appending to `path`, created with permission bits 0644 when missing. Fails with
// "open <path>: <reason>" when the file cannot be opened.
Result<std::shared_ptr<LevelLogger>> NewFileLogger(const std::string& path);
// A logger writing to the system log under the program tag `tag`.
Result<std::shared_ptr<LevelLogger>> NewSyslogLogger(const std::string& tag);

// The level named "error", "warn", "info", "debug" or "trace" (compared after lower-casing).
std::optional<LogLevel> ParseLogLevel(std::string_view name);

// "year/month/day hour:minute:second " of the given UNIX time in local time.
std::string LogTimePrefix(long long unix_seconds);

}  // namespace wayfold::platform
