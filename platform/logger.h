// The node's levelled logger, handed to every component.
//
// Levels from least to most verbose: error, warn, info, debug, trace; a level enables itself and all
// less verbose ones. Lines written with Print* carry no level and are always written. Each line is
// prefixed by the sink (date and time, or nothing for the system log). A Logger is safe to use from
// any thread; writes of one line are never interleaved with another's.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace wayfold::platform {

enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4, kAlways = 5 };

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one line (a newline is added when `line` lacks one) if `level` is enabled.
  virtual void Write(LogLevel level, std::string_view line) = 0;
  virtual bool Enabled(LogLevel level) const = 0;

  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { Emit(LogLevel::kError, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) { Emit(LogLevel::kWarn, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) { Emit(LogLevel::kInfo, f, std::forward<A>(a)...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) { Emit(LogLevel::kDebug, f, std::forward<A>(a)...); }
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) { Emit(LogLevel::kTrace, f, std::forward<A>(a)...); }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) { Emit(LogLevel::kAlways, f, std::forward<A>(a)...); }
  void Errorln(std::string_view s) { Write(LogLevel::kError, s); }
  void Warnln(std::string_view s) { Write(LogLevel::kWarn, s); }
  void Infoln(std::string_view s) { Write(LogLevel::kInfo, s); }
  void Debugln(std::string_view s) { Write(LogLevel::kDebug, s); }
  void Traceln(std::string_view s) { Write(LogLevel::kTrace, s); }
  void Println(std::string_view s) { Write(LogLevel::kAlways, s); }

 private:
  template <class... A>
  void Emit(LogLevel level, fmt::format_string<A...> f, A&&... a) {
    if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(a)...));
  }
};

// A logger that discards everything (the default when a component is given none).
std::shared_ptr<Logger> DiscardLogger();

}  // namespace wayfold::platform
