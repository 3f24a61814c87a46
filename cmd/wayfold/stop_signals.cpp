#include "cmd/wayfold/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

namespace wayfold::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Shared with the handler: lock-free atomics only.
std::atomic<int> g_received{0};
std::atomic<int> g_wake_write{-1};
std::atomic<int> g_wake_read{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Arm, Hold and Release run on the main thread; the lock only keeps them whole.
std::mutex g_mu;
bool g_holding = false;
struct sigaction g_previous[kStopSignalCount];

extern "C" void OnStopSignal(int signo) {
  const int saved_errno = errno;
  g_received.store(signo);
  const int fd = g_wake_write.load();
  const unsigned char byte = 1;
  if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
    // A full pipe already holds a wake-up; the recorded number is what counts.
  }
  errno = saved_errno;
}

void DrainWakeups(int fd) {
  unsigned char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

platform::Error StopSignals::Arm() {
  std::lock_guard lock(g_mu);
  if (g_wake_read.load() >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return platform::Error::New(std::string("failed to arm signal handling: ") +
                                std::strerror(errno));
  }
  g_wake_write.store(fds[1]);
  g_wake_read.store(fds[0]);
  return {};
}

void StopSignals::Hold() {
  std::lock_guard lock(g_mu);
  if (g_holding) return;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  // With valid arguments sigaction cannot fail.
  for (int i = 0; i < kStopSignalCount; ++i) ::sigaction(kStopSignals[i], &sa, &g_previous[i]);
  g_holding = true;
}

void StopSignals::Release() {
  std::lock_guard lock(g_mu);
  if (g_holding) {
    for (int i = 0; i < kStopSignalCount; ++i)
      ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
    g_holding = false;
  }
  g_received.store(0);
  if (const int fd = g_wake_read.load(); fd >= 0) DrainWakeups(fd);
}

int StopSignals::Received() { return g_received.load(); }

int StopSignals::Wait() {
  for (;;) {
    if (const int s = WaitFor(std::chrono::hours(24))) return s;
  }
}

int StopSignals::WaitFor(platform::Duration timeout) {
  const platform::MonoTime deadline = platform::MonoNow() + timeout;
  for (;;) {
    // The handler records the number before it writes the wake-up byte.
    if (const int s = g_received.load()) return s;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::MonoNow());
    // A handler that ran while the last poll slept, or was deferred by the runtime until the poll
    // returned (sanitizers defer signals that arrive in a blocking call), has recorded its number
    // by now: look once more before giving up.
    if (left.count() <= 0) return g_received.load();
    const int fd = g_wake_read.load();
    if (fd < 0) return 0;  // not armed: nothing can be recorded
    pollfd p{fd, POLLIN, 0};
    // Slices of at most a second, so that a deferred handler (whose wake-up byte the poll may not
    // see) is noticed within one.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1'000))) > 0) {
      DrainWakeups(fd);
    }
  }
}

}  // namespace wayfold::cli
