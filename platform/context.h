// Context: a node in a tree of cancellation scopes. Cancelling one cancels every context beneath it
// and wakes everything waiting on them (dials, back-off waits, accepts). Thread-safe.
//
// A parent holds its children weakly: a child lives as long as its users hold it, and a cancelled
// parent cancels the children still alive.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/signal.h"

namespace wayfold::platform {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new root that is never cancelled unless Cancel is called on it.
  static std::shared_ptr<Context> Background();
  // A child that is cancelled when this context is (at once if it already is).
  std::shared_ptr<Context> WithCancel();
  void Cancel();
  bool Done() const { return done_.Raised(); }
  // Raised when cancelled; wait on it with or without a deadline.
  const Signal& DoneSignal() const { return done_; }
  Signal& DoneSignal() { return done_; }

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  Signal done_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Context>> children_;
};

// The error of an operation given up because its context was cancelled.
inline const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

}  // namespace wayfold::platform
