/*
 * Accepts connections on a listener and relays each to one mapped address, with a cap on how many
 * run at once. `Serve` runs the accept loop on the caller's thread; each accepted connection is
 * counted in `active_`, then dialled and relayed on a spare thread. Open connections are kept in
 * `conns_` so that `Close` can cut them off. `Close` returns only when the relays and accept loops
 * have finished, and `mu_` guards the counts, the set and the closed flag.
 */
#include "src/types/exposed_port.h"

#include <thread>

#include "platform/relay.h"
#include "platform/spare_threads.h"

namespace wayfold::types {

using platform::Conn;
using platform::Error;
using platform::Result;

ExposedPort::ExposedPort(TCPMapping mapping, std::shared_ptr<platform::Listener> listener,
                         std::shared_ptr<platform::Logger> log, ExposedPortOptions opts)
    : mapping_(mapping),
      mapped_(mapping.Mapped.String()),
      listener_(std::move(listener)),
      log_(log ? std::move(log) : platform::DiscardLogger()),
      opts_(std::move(opts)) {
  // A limit of 0 would make `active_ >= maxRelays` true at once and refuse every connection.
  if (opts_.maxRelays == 0) opts_.maxRelays = 1;
  if (!opts_.dial) opts_.dial = ExposedPortOptions{}.dial;
}

ExposedPort::~ExposedPort() { Close(); }

std::size_t ExposedPort::Active() const {
  std::lock_guard<std::mutex> l(mu_);
  return active_;
}

// The check and the insert share one lock, so a connection is either in the set that `Close`
// copies or is closed right here.
bool ExposedPort::track(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) {
      conns_.insert(c);
      return true;
    }
  }
  c->Close();
  return false;
}

void ExposedPort::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(c);
}

Error ExposedPort::Serve() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return platform::ErrClosed();
    ++loops_;  // the accept loop counts as a user until it returns
  }
  Error end = acceptLoop();
  std::lock_guard<std::mutex> l(mu_);
  --loops_;
  idle_.notify_all();
  return end;
}

Error ExposedPort::acceptLoop() {
  log_->Infof("Mapping Velmora port {} to {}", mapping_.Listen.port, mapped_);
  for (;;) {
    Result<std::unique_ptr<Conn>> a = listener_->Accept();
    if (!a.ok()) {
      if (a.err.Is(platform::ErrClosed()) || closing_.Raised()) return a.err;
      log_->Errorf("Failed to accept a connection on Velmora port {}: {}", mapping_.Listen.port,
                   a.err.text());
      // Pauses so that a lasting accept error does not spin the loop.
      closing_.WaitFor(opts_.acceptRetry);
      continue;
    }
    std::shared_ptr<Conn> c(std::move(a.value));
    {
      std::unique_lock<std::mutex> l(mu_);
      if (closed_) {
        l.unlock();
        c->Close();
        continue;
      }
      if (active_ >= opts_.maxRelays) {
        l.unlock();
        log_->Errorf("Too many connections on Velmora port {} (limit {}), closing one from {}",
                     mapping_.Listen.port, opts_.maxRelays, c->RemoteAddress());
        c->Close();
        continue;
      }
      // Counted before the thread starts, so `Close` also waits for a relay that has yet to run.
      // With a limit of 2, a third connection is closed while two are active.
      ++active_;
    }
    platform::RunOnSpareThread([this, c] {
      serveOne(c);
      std::lock_guard<std::mutex> l(mu_);
      --active_;
      idle_.notify_all();  // under the lock: Close may return once it is released
    });
  }
}

void ExposedPort::serveOne(std::shared_ptr<Conn> overlay) {
  if (!track(overlay)) return;
  Result<std::unique_ptr<Conn>> h = opts_.dial(mapped_, &closing_);
  if (!h.ok()) {
    log_->Errorf("Failed to connect to {}: {}", mapped_, h.err.text());
    overlay->Close();
    untrack(overlay);
    return;
  }
  std::shared_ptr<Conn> host(std::move(h.value));
  // If `Close` ran during the dial, `track` has closed `host` and the relay is skipped.
  if (track(host)) platform::Relay(*overlay, *host, opts_.bufferSize);
  overlay->Close();
  host->Close();
  untrack(host);
  untrack(overlay);
}

void ExposedPort::Close() {
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    // Copied so the connections can be closed without `mu_`, which the relays need to finish.
    conns = conns_;
  }
  closing_.Raise();
  listener_->Close();
  for (const auto& c : conns) c->Close();
  std::unique_lock<std::mutex> l(mu_);
  // Calling `Close` from a relay or accept thread would wait for itself forever.
  idle_.wait(l, [&] { return active_ == 0 && loops_ == 0; });
  conns_.clear();
}

}  // namespace wayfold::types
