/* lwIP runs without threads of its own (NO_SYS): no semaphores, mailboxes or threads here. */
#ifndef WAYFOLD_LWIP_ARCH_SYS_ARCH_H
#define WAYFOLD_LWIP_ARCH_SYS_ARCH_H
#endif
