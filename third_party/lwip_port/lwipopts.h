/*
 * lwIP options for Wayfold's overlay stack.
 *
 * One IPv6-only stack per process holds the node's overlay address on one interface whose wire is
 * the IPv6 bridge. The stack runs without lwIP's own threads (NO_SYS): every call into it is made
 * with the core lock of lwip_port/core_lock.h held, and one timer thread of ours drives lwIP's
 * timeouts. Memory comes from malloc, so no pool has a fixed size. Checksums are computed in
 * software both ways (the interface offers no offloads).
 */
#ifndef WAYFOLD_LWIPOPTS_H
#define WAYFOLD_LWIPOPTS_H

/* ---- Threads and locking ---- */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0 /* every call runs under the core lock */
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
/* Every entry point checks that the caller holds the core lock. */
#define LWIP_ASSERT_CORE_LOCKED() wayfold_lwip_assert_core_locked()

/* ---- Memory: the C heap for both the heap and the pools ---- */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEM_SIZE (16 * 1024 * 1024) /* unused with MEM_LIBC_MALLOC; sanity checks read it */

/* ---- Protocols: IPv6 only, TCP, UDP, ICMPv6 ---- */
#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 0
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 0
#define LWIP_ALTCP 0

/* No forwarding: the stack is an end host. No fragments either: every node's interface has the
   same 1280-byte MTU, TCP segments fit it, and a UDP datagram larger than one packet is refused
   when written. (Reassembly would also be the one place where packets from the overlay are parsed
   again after the input checks.) */
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 0
#define IPV6_REASS_MAXAGE 30
#define IPV6_FRAG_COPYHEADER 1 /* 64-bit pointers do not fit in the fragment header */
#define IP_REASS_MAX_PBUFS 256

/* No link-layer chatter on the overlay interface: no MLD reports, no neighbour discovery queues,
   no duplicate-address detection, no router solicitations, no address autoconfiguration. */
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_NUM_ADDRESSES 2 /* slot 0 is kept for a link-local address, never made */
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_ADDRESS_LIFETIMES 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_ND6_NUM_NEIGHBORS 1
#define LWIP_ND6_NUM_DESTINATIONS 16
#define LWIP_ND6_NUM_PREFIXES 1
#define LWIP_ND6_NUM_ROUTERS 1
#define LWIP_IPV6_SCOPES 0

/* One interface; traffic to the node's own address loops inside the stack. */
#define LWIP_SINGLE_NETIF 1
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_LOOPBACK_MAX_PBUFS 0
#define LWIP_NETIF_LOOPBACK_MULTITHREADING 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* ---- TCP ---- */
/* MSS from the 1280-byte MTU: 1280 - 40 (IPv6) - 20 (TCP). */
#define TCP_MSS 1220
#define LWIP_TCP_TIMESTAMPS 0
/* Window scaling, so that one stream is not held to 64 KB per round trip. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN (4 * (TCP_SND_BUF) / (TCP_MSS))
#define MEMP_NUM_TCP_SEG (TCP_SND_QUEUELEN + 64)
#define TCP_SNDLOWAT 32768 /* only the sockets API reads it */
/* A read opens the window without a packet of its own until it has opened a quarter of it (the
   ACKs that data gets carry the window anyway); lwIP would send one every four segments read. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_QUEUE_OOSEQ 1
/* lwIP's TCP timers tick at this interval (ms): delayed ACKs wait at most one tick, and the
   retransmission timer counts in ticks of twice it. lwIP's 250 ms suits slow links; on the
   overlay's sub-millisecond paths its retransmission timeout settles at three slow ticks (1.5 s),
   and every timeout after a burst of losses (the routing layer drops what queues too long when
   the machine is busy) stalled a connection that long. At 25 ms it settles near 150 ms. The
   first SYN's 3 s timeout and every timer given in milliseconds (keep-alive, TIME-WAIT) keep
   their length. */
#define TCP_TMR_INTERVAL 25
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 128
#define LWIP_TCP_KEEPALIVE 1
#define TCP_OVERSIZE TCP_MSS
#define LWIP_CHECKSUM_ON_COPY 1
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 64
#define MEMP_NUM_UDP_PCB 256
#define PBUF_POOL_SIZE 1024
#define PBUF_POOL_BUFSIZE 1280

/* Initial sequence numbers are random (RFC 6528's aim) and so is the start of the ephemeral port
   range; both come from libsodium. */
#define LWIP_RAND() wayfold_lwip_rand()
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  wayfold_lwip_tcp_isn(local_ip, local_port, remote_ip, remote_port)

/* The C library provides htons and friends (our C++ glue includes both). */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* ---- Checksums in software ---- */
#define CHECKSUM_GEN_IP6 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP6 1
/* The sum itself eight bytes at a time (lwIP's own takes two); sys_arch.cpp. */
#define LWIP_CHKSUM wayfold_lwip_chksum

/* ---- Statistics (read by tests and the fuzz target to find leaked buffers) ---- */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define MEM_STATS 1
#define MEMP_STATS 1
#define TCP_STATS 1
#define UDP_STATS 1
#define IP6_STATS 1
#define ICMP6_STATS 1
#define LINK_STATS 1
#define ND6_STATS 0
#define MLD6_STATS 0
#define IP6_FRAG_STATS 1
#define MIB2_STATS 1 /* retransmission and reset counts */

/* Hooks and helpers defined in sys_arch.cpp. */
#ifndef __ASSEMBLER__
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
uint32_t wayfold_lwip_rand(void);
/* The Internet checksum's ones'-complement sum of `len` bytes, not inverted, as lwIP's
   lwip_standard_chksum returns it: 16-bit words in host order, paired from `data` on. */
uint16_t wayfold_lwip_chksum(const void* data, int len);
void wayfold_lwip_assert_core_locked(void);
#ifdef __cplusplus
}
#endif
/* The hook's declaration needs ip_addr_t; tcp.c includes it after lwip/ip_addr.h. */
#define LWIP_HOOK_FILENAME "lwip_port/hooks.h"
#endif

#endif /* WAYFOLD_LWIPOPTS_H */
