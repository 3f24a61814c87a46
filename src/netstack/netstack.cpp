// The stack and its overlay interface.
//   New: lwIP's init, interface 1 (IPv6, MTU 1280, no link layer, no ND/MLD), the node's address
//     as preferred (no duplicate-address detection), up; then the timer and reader threads.
//   Reader thread: bridge Read -> a pbuf -> lwIP's IPv6 input, under the core lock. Packets the
//     core opens on a link's reader take the same way from there (the bridge's packet sink).
//   Output (lwIP, core lock held): drop what is outside 0200::/7, copy the packet into the queue,
//     where a pure ACK overwrites an older one of its connection still waiting (ack_coalesce.h).
//   Deferred work (on release of the lock): loopback deliveries, then the queue to the bridge,
//     written by the releasing thread itself. The reader and timer threads leave that write to
//     the sender thread (one wake-up per batch): the core's write can wait for the core's reading
//     side, which waits for the reader to take its next payload.
//   Timer thread: lwIP's timeouts, then sleep until the next one (at most kTimerSlice).
#include "src/netstack/netstack.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lwip/icmp6.h"
#include "lwip/ip6_frag.h"
#include "lwip/init.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "platform/logger_sinks.h"
#include "src/netstack/ack_coalesce.h"
#include "src/netstack/glue.h"

namespace wayfold::netstack {

using platform::Error;
using platform::Result;

#define WAYFOLD_NETSTACK_ERROR(fn, text)       \
  const Error& fn() {                          \
    static const Error e = Error::New(text);   \
    return e;                                  \
  }
WAYFOLD_NETSTACK_ERROR(ErrNotSupported, "not supported")
WAYFOLD_NETSTACK_ERROR(ErrConnRefused, "connection refused")
WAYFOLD_NETSTACK_ERROR(ErrConnReset, "connection reset by peer")
WAYFOLD_NETSTACK_ERROR(ErrConnAborted, "connection aborted")
WAYFOLD_NETSTACK_ERROR(ErrConnTimedOut, "connection timed out")
WAYFOLD_NETSTACK_ERROR(ErrNoRoute, "no route to host")
WAYFOLD_NETSTACK_ERROR(ErrAddrInUse, "address already in use")
WAYFOLD_NETSTACK_ERROR(ErrMessageTooLong, "message too long")
WAYFOLD_NETSTACK_ERROR(ErrStackExists, "one user-space stack per process")
#undef WAYFOLD_NETSTACK_ERROR

namespace {

// lwIP's timers run at 250 ms and finer; the timer thread never sleeps longer than this, so a
// timer armed while it sleeps is served in time.
constexpr uint32_t kTimerSliceMs = 100;
constexpr size_t kPacketSize = ipv6rwc::kBridgeMTU;

struct outPacket {
  std::array<uint8_t, kPacketSize> data;
  size_t len = 0;
};

// The process's one stack. Members below `nif` are guarded by the core lock.
struct stackState {
  Netstack* ns = nullptr;
  ipv6rwc::ReadWriteCloser* rwc = nullptr;
  detail::ipBytes own{};
  struct netif nif {};
  std::deque<std::unique_ptr<outPacket>> queued;
  std::vector<std::unique_ptr<outPacket>> spare;
  std::vector<std::unique_ptr<outPacket>> batch;  // the hand-off's own, reused
  bool sending = false;
  std::condition_variable_any timerCv;
  std::condition_variable_any senderCv;
  std::function<void(std::span<const uint8_t>)> tap;  // reader thread only
  std::mutex tapMu;
};

stackState* g = nullptr;  // set once by New, never freed

// Set on the reader and timer threads: they leave the hand-off to the sender thread. The reader
// must: the core's WriteTo can wait (back-pressure) for the core's reading side, which waits for
// this reader to take the next payload. The timer thread must not stall lwIP's timers that way.
thread_local bool tlsDelegate = false;

void logStderr(const std::string& text) {
  std::string line = platform::LogTimePrefix(platform::UnixSeconds());
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- The interface ----

// lwIP's output for interface 1 (core lock held): queue a copy for the bridge.
err_t nicOutput(struct netif*, struct pbuf* p, const ip6_addr_t* dest) {
  detail::ipBytes dst;
  std::memcpy(dst.data(), dest->addr, 16);
  if (!detail::routed(dst)) {
    g->ns->counters().noRoute.fetch_add(1, std::memory_order_relaxed);
    return ERR_RTE;
  }
  if (p->tot_len > kPacketSize) return ERR_BUF;  // lwIP fragments to the MTU; never reached
  std::unique_ptr<outPacket> o;
  if (!g->spare.empty()) {
    o = std::move(g->spare.back());
    g->spare.pop_back();
  } else {
    o = std::make_unique<outPacket>();
  }
  o->len = pbuf_copy_partial(p, o->data.data(), p->tot_len, 0);
  const auto view = [](const outPacket& q) {
    return std::span<const uint8_t>(q.data.data(), q.len);
  };
  if (auto i = detail::supersededAck(view(*o), g->queued.size(),
                                     [&](size_t k) { return view(*g->queued[k]); })) {
    // A newer ACK of a connection whose older one still waits: the older one says less.
    std::swap(g->queued[*i], o);
    g->spare.push_back(std::move(o));
    g->ns->counters().acksCoalesced.fetch_add(1, std::memory_order_relaxed);
    return ERR_OK;
  }
  g->queued.push_back(std::move(o));
  return ERR_OK;
}

err_t nicInit(struct netif* nif) {
  nif->name[0] = 'o';
  nif->name[1] = 'v';
  nif->output_ip6 = nicOutput;
  nif->mtu = uint16_t(kPacketSize);
  nif->hwaddr_len = 0;
  nif->flags = 0;  // no Ethernet, no ARP, no MLD
  return ERR_OK;
}

void pollLoopback() {
  while (g->nif.loop_first != nullptr) netif_poll(&g->nif);
}

// The hand-off to the bridge (core lock held on entry and exit; released while writing).
void handOff() {
  if (g->queued.empty() || g->sending) return;
  if (tlsDelegate) {
    g->senderCv.notify_one();
    return;
  }
  g->sending = true;
  auto& batch = g->batch;
  for (;;) {
    while (!g->queued.empty()) {
      batch.push_back(std::move(g->queued.front()));
      g->queued.pop_front();
    }
    lwip::CoreMutex().unlock();
    for (auto& o : batch) {
      auto r = g->rwc->Write(std::span<const uint8_t>(o->data.data(), o->len));
      if (r.err) {
        g->ns->counters().writeErrors.fetch_add(1, std::memory_order_relaxed);
        logStderr(r.err.text());
      } else {
        g->ns->counters().packetsOut.fetch_add(1, std::memory_order_relaxed);
      }
    }
    lwip::CoreMutex().lock();
    for (auto& o : batch) g->spare.push_back(std::move(o));
    batch.clear();
    pollLoopback();
    if (g->queued.empty()) break;
  }
  g->sending = false;
}

void timerLoop() {
  pthread_setname_np(pthread_self(), "stack-timer");
  tlsDelegate = true;
  detail::coreLock l;
  for (;;) {
    sys_check_timeouts();
    uint32_t ms = sys_timeouts_sleeptime();
    if (ms > kTimerSliceMs) ms = kTimerSliceMs;
    l.waitUntil(g->timerCv, platform::MonoNow() + std::chrono::milliseconds(ms),
                [] { return false; });
  }
}

// Hands on what the reader and timer threads left; its waits run the deferred work.
void senderLoop() {
  pthread_setname_np(pthread_self(), "stack-sender");
  detail::coreLock l;
  for (;;) l.waitUntil(g->senderCv, platform::kNoDeadline, [] { return false; });
}

void readerLoop() {
  pthread_setname_np(pthread_self(), "stack-reader");
  tlsDelegate = true;
  std::array<uint8_t, kPacketSize> readBuf;
  for (;;) {
    auto r = g->rwc->Read(readBuf);
    if (r.err) {
      logStderr(r.err.text());
      return;  // the core closed: no overlay packet reaches the stack from now on
    }
    g->ns->Inject(std::span<const uint8_t>(readBuf.data(), r.value));
  }
}

// lwIP 2.1.3 reads an extension header's length byte, and the bytes of its options, before it
// checks that they are inside the packet. Packets from the overlay are checked here first: every
// hop-by-hop, routing and destination-options header, and every option in them, must lie inside
// the payload that the IPv6 header announces; a fragment header must be whole, and after an
// atomic one (offset 0, no more fragments), which lwIP skips, the walk goes on.
bool headersFit(std::span<const uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return false;
  const size_t end = 40 + (size_t(p[4]) << 8 | p[5]);
  if (end > p.size()) return false;
  uint8_t nh = p[6];
  size_t off = 40;
  for (;;) {
    switch (nh) {
      case 0:    // hop-by-hop options
      case 60: { // destination options
        if (off + 8 > end) return false;
        const size_t hl = 8 * (1 + size_t(p[off + 1]));
        if (off + hl > end) return false;
        for (size_t o = off + 2; o < off + hl;) {
          if (p[o] == 0) {  // Pad1
            ++o;
            continue;
          }
          if (o + 2 > off + hl) return false;
          o += 2 + p[o + 1];
          if (o > off + hl) return false;
        }
        nh = p[off];
        off += hl;
        break;
      }
      case 43: {  // routing
        if (off + 8 > end) return false;
        const size_t hl = 8 * (1 + size_t(p[off + 1]));
        if (off + hl > end) return false;
        nh = p[off];
        off += hl;
        break;
      }
      case 44: {  // fragment
        if (off + 8 > end) return false;
        if ((p[off + 2] | (p[off + 3] & 0xf9)) != 0) return true;  // a real fragment: dropped
        nh = p[off];
        off += 8;
        break;
      }
      default:
        return true;
    }
  }
}

}  // namespace

// ---- Deferred work and helpers ----
namespace detail {

bool deferredPending() {
  return g != nullptr && (g->nif.loop_first != nullptr ||
                          (!tlsDelegate && !g->queued.empty() && !g->sending));
}

void kickSender() {
  if (g != nullptr && tlsDelegate && !g->queued.empty() && !g->sending) g->senderCv.notify_one();
}

void runDeferred() {
  if (g == nullptr) return;
  pollLoopback();
  handOff();
}

ip_addr_t toLwip(const ipBytes& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  std::memcpy(a.addr, ip.data(), 16);
  return a;
}

ipBytes fromLwip(const ip_addr_t& ip) {
  ipBytes b;
  std::memcpy(b.data(), ip.addr, 16);
  return b;
}

std::string endpointString(const ip_addr_t& ip, uint16_t port) {
  return "[" + address::IPv6String(fromLwip(ip)) + "]:" + std::to_string(port);
}

bool routed(const ipBytes& ip) { return (ip[0] & 0xfe) == 0x02; }

const ipBytes& ownAddress() { return g->own; }

constexpr uint32_t kEphemeralFirst = 49152, kEphemeralCount = 65536 - kEphemeralFirst;

uint16_t randomEphemeralPort() {
  return uint16_t(kEphemeralFirst + randombytes_uniform(kEphemeralCount));
}

// Ports picked at random for each connection come back to one that the far side still holds in
// TIME-WAIT within a few hundred connections to one service, and a SYN on such a pair of ports
// is answered with the old connection's ACK, which fails the dial. So the ports of connections
// out are chosen as RFC 6056 describes (its simple hash-based algorithm): a secret-keyed hash of
// the destination places its run of ports, and one counter moves on at every try, so a port
// comes back to a destination only after the whole range has been used, while another party's
// own connections do not tell it where a destination's run lies.
uint16_t nextConnectPort(const ipBytes& dst, uint16_t dstPort) {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  static uint32_t next = randombytes_random();
  std::array<unsigned char, 18> in;
  std::memcpy(in.data(), dst.data(), 16);
  in[16] = uint8_t(dstPort >> 8);
  in[17] = uint8_t(dstPort);
  std::array<unsigned char, crypto_shorthash_BYTES> h;
  crypto_shorthash(h.data(), in.data(), in.size(), key.data());
  uint32_t offset;
  std::memcpy(&offset, h.data(), sizeof offset);
  return uint16_t(kEphemeralFirst + (offset + next++) % kEphemeralCount);
}

Error fromErr(err_t e, bool dialling) {
  switch (e) {
    case ERR_OK:
      return {};
    case ERR_RST:
      return dialling ? ErrConnRefused() : ErrConnReset();
    case ERR_ABRT:
      return dialling ? ErrConnTimedOut() : ErrConnAborted();
    case ERR_CLSD:
      return platform::ErrClosed();
    case ERR_RTE:
      return ErrNoRoute();
    case ERR_USE:
      return ErrAddrInUse();
    case ERR_TIMEOUT:
      return platform::ErrTimeout();
    case ERR_MEM:
    case ERR_BUF:
      return Error::New("out of buffer space");
    default:
      return Error::New("network stack error " + std::to_string(int(e)));
  }
}

}  // namespace detail

// ---- Netstack ----

void Netstack::Inject(std::span<const uint8_t> packet) {
  {
    std::lock_guard<std::mutex> l(g->tapMu);
    if (g->tap) g->tap(packet);
  }
  if (packet.empty() || packet.size() > 0xffff) return;
  if (!headersFit(packet)) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  detail::coreLock l;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  std::memcpy(p->payload, packet.data(), packet.size());
  counters_.packetsIn.fetch_add(1, std::memory_order_relaxed);
  if (g->nif.input(p, &g->nif) != ERR_OK) pbuf_free(p);
}

void Netstack::TEST_expireReassembly() {
  detail::coreLock l;
#if LWIP_IPV6_REASS
  for (int i = 0; i <= IPV6_REASS_MAXAGE; ++i) ip6_reass_tmr();
#endif
}

void Netstack::TEST_setInboundTap(std::function<void(std::span<const uint8_t>)> tap) {
  std::lock_guard<std::mutex> l(g->tapMu);
  g->tap = std::move(tap);
}

std::string Netstack::DebugStats() {
  detail::coreLock l;
  const auto& t = lwip_stats.tcp;
  const auto& i = lwip_stats.ip6;
  return "tcp xmit " + std::to_string(t.xmit) + " recv " + std::to_string(t.recv) + " fw " +
         std::to_string(t.fw) + " drop " + std::to_string(t.drop) + " chkerr " +
         std::to_string(t.chkerr) + " memerr " + std::to_string(t.memerr) + " rterr " +
         std::to_string(t.rterr) + " cachehit " + std::to_string(t.cachehit) + "; ip6 xmit " +
         std::to_string(i.xmit) + " recv " + std::to_string(i.recv) + " drop " +
         std::to_string(i.drop) + "; out " + std::to_string(counters_.packetsOut.load()) +
         " in " + std::to_string(counters_.packetsIn.load()) + "; retransmitted " +
         std::to_string(lwip_stats.mib2.tcpretranssegs) + " resets sent " +
         std::to_string(lwip_stats.mib2.tcpoutrsts) + " acks coalesced " +
         std::to_string(counters_.acksCoalesced.load());
}

std::string Netstack::DebugConnections() {
  detail::coreLock l;
  std::string out;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    size_t unacked = 0, unsent = 0, ooseq = 0;
    for (tcp_seg* s = p->unacked; s != nullptr; s = s->next) ++unacked;
    for (tcp_seg* s = p->unsent; s != nullptr; s = s->next) ++unsent;
#if TCP_QUEUE_OOSEQ
    for (tcp_seg* s = p->ooseq; s != nullptr; s = s->next) ++ooseq;
#endif
    char line[512];
    std::snprintf(line, sizeof line,
                  "[%u>%u st %d snd_nxt %u lastack %u snd_wnd %u cwnd %u ssthresh %u rcv_nxt %u "
                  "rcv_wnd %u rto %d rtime %d nrtx %u dupacks %u persist %u/%u unacked %zu unsent "
                  "%zu ooseq %zu flags %x] ",
                  unsigned(p->local_port), unsigned(p->remote_port), int(p->state),
                  unsigned(p->snd_nxt), unsigned(p->lastack), unsigned(p->snd_wnd),
                  unsigned(p->cwnd), unsigned(p->ssthresh), unsigned(p->rcv_nxt),
                  unsigned(p->rcv_wnd), int(p->rto), int(p->rtime), unsigned(p->nrtx),
                  unsigned(p->dupacks), unsigned(p->persist_cnt), unsigned(p->persist_probe),
                  unacked, unsent, ooseq, unsigned(p->flags));
    out += line;
  }
  return out;
}

PoolUse Netstack::Pools() {
  detail::coreLock l;
  pollLoopback();
  PoolUse u;
  u.heapUsed = lwip_stats.mem.used;
  u.tcpSegs = lwip_stats.memp[MEMP_TCP_SEG]->used;
  u.tcpPcbs = lwip_stats.memp[MEMP_TCP_PCB]->used;
  u.udpPcbs = lwip_stats.memp[MEMP_UDP_PCB]->used;
#if LWIP_IPV6_REASS
  u.reassembly = lwip_stats.memp[MEMP_IP6_REASSDATA]->used;
#endif
  u.loopbackQueued = g->nif.loop_first != nullptr ? 1 : 0;
  return u;
}

Result<Netstack*> New(ipv6rwc::Node& node, Options opts) {
  static std::mutex once;
  std::lock_guard<std::mutex> guard(once);
  if (g != nullptr) return {nullptr, ErrStackExists()};
  if (sodium_init() < 0) return {nullptr, Error::New("s.NewVelmoraNIC: libsodium unavailable")};

  auto* st = new stackState;  // lives until the process ends
  auto* ns = new Netstack;
  st->ns = ns;
  ns->rwc_ = ipv6rwc::NewReadWriteCloser(node, opts.bridge);
  st->rwc = ns->rwc_.get();
  std::memcpy(st->own.data(), ns->rwc_->Address().bytes.data(), 16);
  // What the bridge would send from the reader thread goes out through the queue instead.
  ns->rwc_->SetReaderHandOff([](std::vector<uint8_t> pkt) {
    if (pkt.size() > kPacketSize) return;
    detail::coreLock l;
    std::unique_ptr<outPacket> o;
    if (!g->spare.empty()) {
      o = std::move(g->spare.back());
      g->spare.pop_back();
    } else {
      o = std::make_unique<outPacket>();
    }
    std::memcpy(o->data.data(), pkt.data(), pkt.size());
    o->len = pkt.size();
    g->queued.push_back(std::move(o));
  });

  {
    lwip::CoreMutex().lock();
    g = st;
    lwip_init();
    if (netif_add(&st->nif, nullptr, nicInit, ip6_input) == nullptr) {
      lwip::CoreMutex().unlock();
      return {nullptr, Error::New("s.NewVelmoraNIC: cannot add interface 1")};
    }
    st->nif.num = uint8_t(kInterfaceID);
    const ip_addr_t own = detail::toLwip(st->own);
    s8_t idx = -1;
    err_t e = netif_add_ip6_address(&st->nif, ip_2_ip6(&own), &idx);
    if (e != ERR_OK || idx < 0) {
      lwip::CoreMutex().unlock();
      return {nullptr, Error::Wrap("s.NewVelmoraNIC: ", detail::fromErr(e))};
    }
    // Preferred at once: no duplicate-address detection on the overlay.
    netif_ip6_addr_set_state(&st->nif, idx, IP6_ADDR_PREFERRED);
    netif_set_default(&st->nif);
    netif_set_link_up(&st->nif);
    netif_set_up(&st->nif);
    lwip::CoreMutex().unlock();
  }

  std::thread(senderLoop).detach();
  std::thread(timerLoop).detach();
  if (opts.reader) {
    // Packets the core opens on a link's reader go into the stack from there, without waking
    // the reader thread, which carries whatever else the core hands it.
    ns->rwc_->SetPacketSink([ns](std::span<const uint8_t> pkt) {
      const bool outer = tlsDelegate;
      tlsDelegate = true;  // as on the reader thread: the core's write must not run here
      ns->Inject(pkt);
      tlsDelegate = outer;
    });
    std::thread(readerLoop).detach();
  }
  return {ns, {}};
}

}  // namespace wayfold::netstack
