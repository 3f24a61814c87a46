/*
 * Supplies one shared logger that drops its input; reporting every level as disabled also spares
 * the formatting helpers from building text.
 */
#include "platform/logger.h"

namespace wayfold::platform {

namespace {
class DiscardingLogger final : public Logger {
 public:
  void Write(LogLevel, std::string_view) override {}
  bool Enabled(LogLevel) const override { return false; }
};
}  // namespace

std::shared_ptr<Logger> DiscardLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<DiscardingLogger>();
  return logger;
}

}  // namespace wayfold::platform
