// The interrupt (Ctrl-C, SIGINT) and termination (SIGTERM) signals that end a run.
//
// Arm, early in start-up, prepares the wake-up pipe. The configuration-only modes leave both
// signals at their usual dispositions, so a mode blocked on standard input still stops on Ctrl-C.
// When the node starts it calls Hold, which installs the handlers: from then on a signal is only
// recorded, and the main thread learns of it from Wait, which returns at once for a signal that
// arrived while the node was starting, so that the node can shut down in order. The handler only
// stores an atomic and writes one byte to a non-blocking pipe, both safe inside a signal handler;
// any thread may take the signal.
#pragma once

#include "platform/clock.h"
#include "platform/error.h"

namespace wayfold::cli {

class StopSignals {
 public:
  // Creates the wake-up pipe (once per process; later calls do nothing).
  static platform::Error Arm();
  // Installs the handlers: signals are recorded instead of ending the process. Needs Arm.
  static void Hold();
  // Puts back the dispositions Hold replaced and forgets a signal recorded and not yet taken.
  static void Release();
  // The number of the signal recorded since Hold, or 0.
  static int Received();
  // Blocks until a signal has been recorded since Hold and returns its number.
  static int Wait();
  // As Wait, but gives up after `timeout` and returns 0.
  static int WaitFor(platform::Duration timeout);
};

}  // namespace wayfold::cli
