// The platform layer under lwIP: the clock, random numbers and the core-lock check.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lwip/arch.h"
#include "lwip/sys.h"
#include "lwip_port/core_lock.h"
#include "lwip_port/hooks.h"

namespace wayfold::lwip {

coreMutex& CoreMutex() {
  static coreMutex* m = new coreMutex;  // never destroyed: lwIP lives until the process ends
  return *m;
}

namespace {
void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fputs("lwIP: libsodium failed to initialise\n", stderr);
    std::abort();
  }
}
}  // namespace

}  // namespace wayfold::lwip

extern "C" {

// Milliseconds of the monotonic clock; lwIP compares them modulo 2^32.
u32_t sys_now(void) {
  using namespace std::chrono;
  return u32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

u32_t sys_jiffies(void) { return sys_now(); }

uint32_t wayfold_lwip_rand(void) {
  wayfold::lwip::initSodium();
  return randombytes_random();
}

u32_t wayfold_lwip_tcp_isn(const ip_addr_t*, u16_t, const ip_addr_t*, u16_t) {
  wayfold::lwip::initSodium();
  return randombytes_random();
}

void wayfold_lwip_assert_core_locked(void) {
  if (!wayfold::lwip::CoreMutex().heldByCaller()) {
    std::fputs("lwIP called without the core lock\n", stderr);
    std::abort();
  }
}

}  // extern "C"
