/*
 * Turns log lines into output on a descriptor or in the system log. Each sink first asks the level
 * filter inherited from its base, then builds the finished text and hands it to the operating
 * system without buffering, so nothing needs flushing. The factory functions decide who owns a
 * descriptor and report a destination that can't be opened as an error instead of a logger.
 */
#include "platform/logger_sinks.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

namespace wayfold::platform {

namespace {

// Repeats until s is used up: a short write drops the bytes already taken and continues with the
// rest, and an interrupted call is retried unchanged.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log sink that fails drops the line; there is nowhere to report it
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

class DescriptorLogger final : public LevelLogger {
 public:
  // With owned false the destructor leaves fd open, so the caller must keep it open for as long as
  // the logger is used.
  DescriptorLogger(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DescriptorLogger() override {
    if (owned_) ::close(fd_);
  }
  void Write(LogLevel level, std::string_view line) override {
    if (!Enabled(level)) return;
    std::string out = LogTimePrefix(static_cast<long long>(std::time(nullptr)));
    out += line;
    // The time prefix means out is never empty here, so back() is valid even for an empty line.
    if (out.back() != '\n') out += '\n';
    WriteAll(fd_, out);
  }

 private:
  int fd_;
  bool owned_;
};

class SyslogLogger final : public LevelLogger {
 public:
  explicit SyslogLogger(std::string tag) : tag_(std::move(tag)) {
    ::openlog(tag_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  }
  ~SyslogLogger() override { ::closelog(); }
  void Write(LogLevel level, std::string_view line) override {
    if (!Enabled(level)) return;
    int prio = LOG_INFO;
    switch (level) {
      case LogLevel::kError:
        prio = LOG_ERR;
        break;
      case LogLevel::kWarn:
        prio = LOG_WARNING;
        break;
      case LogLevel::kInfo:
        prio = LOG_INFO;
        break;
      case LogLevel::kDebug:
      case LogLevel::kTrace:
        prio = LOG_DEBUG;
        break;
      // Lines without a level go out as notices, which rank above info and below warnings.
      case LogLevel::kAlways:
        prio = LOG_NOTICE;
        break;
    }
    // The copy supplies the terminating null that a string_view need not have.
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    ::syslog(prio, "%s", text.c_str());
  }

 private:
  std::string tag_;  // openlog keeps the pointer
};

}  // namespace

std::string LogTimePrefix(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 106 and 0 print as "2006/01". The trailing
  // space is part of the prefix, 20 characters for a four-digit year.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::shared_ptr<LevelLogger> NewStdoutLogger() { return NewDescriptorLogger(STDOUT_FILENO); }

std::shared_ptr<LevelLogger> NewDescriptorLogger(int fd) {
  return std::make_shared<DescriptorLogger>(fd, false);
}

Result<std::shared_ptr<LevelLogger>> NewFileLogger(const std::string& path) {
  // O_APPEND places each write at the current end of the file, so existing lines survive a
  // reopening.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return {nullptr, Error::New(fmt::format("open {}: {}", path, std::strerror(errno)))};
  }
  return {std::make_shared<DescriptorLogger>(fd, true), {}};
}

Result<std::shared_ptr<LevelLogger>> NewSyslogLogger(const std::string& tag) {
  // The C library opens the log socket lazily and silently drops lines when no daemon listens;
  // check that a system log exists at all so a missing one falls back to standard output.
  if (::access("/dev/log", W_OK) != 0) {
    return {nullptr, Error::New(fmt::format("syslog: /dev/log: {}", std::strerror(errno)))};
  }
  return {std::make_shared<SyslogLogger>(tag), {}};
}

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  std::string lower(name);
  // Changes ASCII letters only, whatever the locale: 'D' is 68, and 68 - 65 + 97 gives 100, 'd'.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "error") return LogLevel::kError;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "trace") return LogLevel::kTrace;
  return std::nullopt;
}

}  // namespace wayfold::platform
