/* lwIP hooks of Wayfold's stack (included by lwIP where hooks are called). */
#ifndef WAYFOLD_LWIP_HOOKS_H
#define WAYFOLD_LWIP_HOOKS_H

#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
/* A random initial sequence number for each new TCP connection. */
u32_t wayfold_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                           u16_t remote_port);
#ifdef __cplusplus
}
#endif

#endif
