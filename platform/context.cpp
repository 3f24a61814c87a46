/*
 * Hands cancellation down a tree of contexts. WithCancel and Cancel test and change the state
 * under one mutex, so a new child is either listed in time for the parent's sweep or finds the
 * signal raised and is cancelled at once.
 */
#include "platform/context.h"

#include <algorithm>

namespace wayfold::platform {

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithCancel() {
  auto child = std::make_shared<Context>();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!done_.Raised()) {
      // Drop children that are gone, so a long-lived parent does not grow without bound.
      children_.erase(std::remove_if(children_.begin(), children_.end(),
                                     [](const std::weak_ptr<Context>& w) { return w.expired(); }),
                      children_.end());
      children_.push_back(child);
      return child;
    }
  }
  child->Cancel();
  return child;
}

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_.Raised()) return;
    done_.Raise();
    // Taken out under the lock but cancelled after its release, so no child's mutex is locked
    // while this one is held.
    children.swap(children_);
  }
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel();
  }
}

}  // namespace wayfold::platform
