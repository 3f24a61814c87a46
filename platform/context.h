// Context: a node in a tree of cancellation scopes. Cancelling one cancels every context beneath it
// and wakes everything waiting on them (dials, back-off waits, accepts). Thread-safe.
#pragma once

#include <memory>

#include "platform/signal.h"

namespace wayfold::platform {

class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> Background();
  // A child that is cancelled when this context is (at once if it already is).
  std::shared_ptr<Context> WithCancel();
  void Cancel();
  bool Done() const { return done_.Raised(); }
  // Raised when cancelled; wait on it with or without a deadline.
  const Signal& DoneSignal() const { return done_; }
  Signal& DoneSignal() { return done_; }
};

}  // namespace wayfold::platform
