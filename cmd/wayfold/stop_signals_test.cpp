#include "cmd/wayfold/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace wayfold::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (up to 10 s) until thread `tid` of this process is blocked in poll: the kernel shows the
// system call a sleeping thread is in.
void waitUntilPolling(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream f(path);
    long nr = -1;
    if (f >> nr && (nr == SYS_poll || nr == SYS_ppoll)) return;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StopSignals::Arm().ok()); }
  void TearDown() override { StopSignals::Release(); }
};

TEST_F(StopSignalsTest, HeldSignalIsRecordedAndWaitReturnsAtOnce) {
  for (const int signo : {SIGINT, SIGTERM}) {
    StopSignals::Hold();
    EXPECT_EQ(StopSignals::Received(), 0);
    EXPECT_EQ(StopSignals::WaitFor(milliseconds(1)), 0);
    ASSERT_EQ(::raise(signo), 0);
    // The process is still here; the signal arrived before anyone waited.
    EXPECT_EQ(StopSignals::Received(), signo);
    EXPECT_EQ(StopSignals::WaitFor(seconds(30)), signo);
    EXPECT_EQ(StopSignals::Wait(), signo);
    StopSignals::Release();
    EXPECT_EQ(StopSignals::Received(), 0);
  }
}

TEST_F(StopSignalsTest, WaitWakesForASignalFromAnotherThread) {
  StopSignals::Hold();
  // Aimed at the waiting thread: a signal for the whole process may be taken by the sender as it
  // exits, where a sanitizer runtime defers it and then loses it. Signals from outside the
  // process are covered by the end-to-end test.
  const pthread_t waiter = ::pthread_self();
  const pid_t waiterTid = static_cast<pid_t>(::syscall(SYS_gettid));
  // The sender waits until this thread sleeps in its poll (as a stop signal finds a waiting node):
  // the thread sanitizer defers a signal that arrives outside a blocking call, and loses it at
  // times.
  std::thread sender([waiter, waiterTid] {
    waitUntilPolling(waiterTid);
    ::pthread_kill(waiter, SIGTERM);
  });
  EXPECT_EQ(StopSignals::WaitFor(seconds(30)), SIGTERM);
  sender.join();
}

TEST_F(StopSignalsTest, ArmTwiceIsHarmless) {
  ASSERT_TRUE(StopSignals::Arm().ok());
  StopSignals::Hold();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(StopSignals::WaitFor(seconds(30)), SIGINT);
}

using StopSignalsDeathTest = StopSignalsTest;

// Without Hold, and after Release, the signals end the process as usual.
TEST_F(StopSignalsDeathTest, UnheldSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signo : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          if (!StopSignals::Arm().ok()) ::_exit(3);
          ::raise(signo);
          ::_exit(4);
        },
        ::testing::KilledBySignal(signo), "");
    EXPECT_EXIT(
        {
          StopSignals::Hold();
          StopSignals::Release();
          ::raise(signo);
          ::_exit(4);
        },
        ::testing::KilledBySignal(signo), "");
  }
}

}  // namespace
}  // namespace wayfold::cli
