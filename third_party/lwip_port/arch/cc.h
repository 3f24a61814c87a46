/* Compiler and platform glue for lwIP on Linux (GCC or clang, x86-64 or any little- or big-endian
   target the compiler describes). */
#ifndef WAYFOLD_LWIP_ARCH_CC_H
#define WAYFOLD_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_NO_CTYPE_H 0

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
/* An lwIP invariant broke: stop with its message (never reached by packet contents). */
#define LWIP_PLATFORM_ASSERT(x)                                                   \
  do {                                                                            \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    fflush(stderr);                                                               \
    abort();                                                                      \
  } while (0)

#endif
