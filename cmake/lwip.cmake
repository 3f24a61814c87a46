# lwIP 2.1.3, built from Debian's source package with our own options (third_party/lwip_port).
# `./wayfold.sh deps` fetches the source once (apt-get source lwip) into third_party/lwip-src;
# after that the build needs no network. One static library, wayfold_lwip, compiled with the same
# flags (and sanitizers) as the rest of the tree.
set(WAYFOLD_LWIP_DIR "${CMAKE_SOURCE_DIR}/third_party/lwip-src" CACHE PATH "Unpacked lwIP source")
if(NOT EXISTS "${WAYFOLD_LWIP_DIR}/src/core/tcp.c")
  message(FATAL_ERROR "lwIP source not found in ${WAYFOLD_LWIP_DIR}: run ./wayfold.sh deps "
                      "(it fetches Debian's lwip source package)")
endif()
set(_lw "${WAYFOLD_LWIP_DIR}/src")
add_library(wayfold_lwip STATIC
  ${_lw}/core/init.c ${_lw}/core/def.c ${_lw}/core/inet_chksum.c ${_lw}/core/ip.c
  ${_lw}/core/mem.c ${_lw}/core/memp.c ${_lw}/core/netif.c ${_lw}/core/pbuf.c ${_lw}/core/raw.c
  ${_lw}/core/stats.c ${_lw}/core/sys.c ${_lw}/core/tcp.c ${_lw}/core/tcp_in.c
  ${_lw}/core/tcp_out.c ${_lw}/core/timeouts.c ${_lw}/core/udp.c
  ${_lw}/core/ipv6/icmp6.c ${_lw}/core/ipv6/inet6.c ${_lw}/core/ipv6/ip6.c
  ${_lw}/core/ipv6/ip6_addr.c ${_lw}/core/ipv6/ip6_frag.c ${_lw}/core/ipv6/mld6.c
  ${_lw}/core/ipv6/nd6.c
  ${CMAKE_SOURCE_DIR}/third_party/lwip_port/sys_arch.cpp)
target_include_directories(wayfold_lwip PUBLIC
  ${CMAKE_SOURCE_DIR}/third_party/lwip_port ${_lw}/include)
# Warnings in lwIP's own sources are not ours to fix; they must not fail a -Werror build.
target_compile_options(wayfold_lwip PRIVATE $<$<COMPILE_LANGUAGE:C>:-Wno-error -Wno-unused-parameter>)
target_link_libraries(wayfold_lwip PUBLIC PkgConfig::SODIUM)
