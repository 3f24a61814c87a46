// The platform layer under lwIP: the clock, random numbers, the checksum sum and the core-lock check.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Eight bytes per step into a 64-bit sum of 32-bit halves (no carry is lost below 2^32
// steps), folded at the end: the same sum as adding the 16-bit words one by one.
uint16_t wayfold_lwip_chksum(const void* data, int len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xffffffffu) + (w >> 32);
  }
  if (len >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len > 0) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);  // the first byte of a word, the second one zero
    sum += w;
  }
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return uint16_t(sum);
}

void wayfold_lwip_assert_core_locked(void) {
  if (!wayfold::lwip::CoreMutex().heldByCaller()) {
    std::fputs("lwIP called without the core lock\n", stderr);
    std::abort();
  }
}

}  // extern "C"
