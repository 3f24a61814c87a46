// Overlay UDP on lwIP's raw API: a dialled datagram Conn (one Write is one datagram to the
// connected peer, one Read one datagram from it) and a bound PacketSocket. Received datagrams
// wait in a bounded queue (the oldest are kept, newer ones dropped when it is full, as a socket
// buffer would). Guarded by the core lock, as the TCP side is.
#include <algorithm>
#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <deque>

#include "lwip/pbuf.h"
#include "lwip/udp.h"
#include "platform/hostport.h"
#include "src/netstack/sockets.h"

namespace wayfold::netstack::detail {

using platform::Error;
using platform::MonoNow;
using platform::MonoTime;
using platform::Result;

namespace {

constexpr size_t kUDPQueue = 512;  // datagrams waiting for a reader
// One packet of the interface: the 1280-byte MTU less the IPv6 and UDP headers (no fragments).
constexpr size_t kMaxUDPPayload = 1280 - 40 - 8;
constexpr int kPortTries = 8;

// One received datagram with its sender. It owns a reference to `p` but has no destructor to
// release it, so whoever takes an entry off the queue must call pbuf_free exactly once.
struct datagram {
  struct pbuf* p = nullptr;
  ip_addr_t from;
  uint16_t port = 0;
};

// Shared between a socket object and the lwIP receive callback, which holds a raw pointer to it.
// It must therefore outlive `pcb`; `closeUDP` cuts that link before the owner frees the state.
struct udpState {
  struct udp_pcb* pcb = nullptr;
  std::condition_variable_any cv;
  std::deque<datagram> queue;
  bool closed = false;
  MonoTime rdl = platform::kNoDeadline;
  std::string local, remote;
  uint64_t dropped = 0;

  void clear() {
    for (auto& d : queue) pbuf_free(d.p);
    queue.clear();
  }
};

// lwIP hands over ownership of `p`, so both paths must deal with it: one frees it, the other
// queues it. The address is copied because `addr` is only good during the call.
void onUDPRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<udpState*>(arg);
  if (s->closed || s->queue.size() >= kUDPQueue) {
    ++s->dropped;
    pbuf_free(p);
    return;
  }
  s->queue.push_back(datagram{p, *addr, port});
  s->cv.notify_all();
}

// Waits for and takes one datagram (core lock held by `l`).
Result<size_t> takeDatagram(coreLock& l, udpState* s, std::span<uint8_t> buf, datagram* meta) {
  // The order of the checks after the wait decides the result. A closed socket reports closed even
  // if a wake-up and the deadline coincide, and an empty queue on an open socket can only mean the
  // deadline passed.
  l.waitUntil(s->cv, s->rdl, [s] { return s->closed || !s->queue.empty(); });
  if (s->closed) return {0, platform::ErrClosed()};
  if (s->queue.empty()) return {0, platform::ErrTimeout()};
  datagram d = s->queue.front();
  s->queue.pop_front();
  // The length is capped before the cast because a 65536-byte buffer would otherwise wrap to 0. A
  // short buffer truncates: reading a 1000-byte datagram into 400 bytes returns 400, and the other
  // 600 are lost when the pbuf is freed.
  const size_t n = pbuf_copy_partial(d.p, buf.data(), u16_t(std::min<size_t>(buf.size(), 0xffff)), 0);
  pbuf_free(d.p);
  // The copied `p` is already freed here, so a caller may use only the address and port.
  if (meta != nullptr) *meta = d;
  return {n, {}};
}

// Sends one datagram with the core lock held. A null `to` uses the peer set by udp_connect, so it
// suits only a connected pcb.
Error sendDatagram(udpState* s, std::span<const uint8_t> buf, const ip_addr_t* to, uint16_t port) {
  if (s->closed || s->pcb == nullptr) return platform::ErrClosed();
  // The limit works out at 1232 bytes: 1232 is sent, 1233 is refused before anything is allocated.
  if (buf.size() > kMaxUDPPayload) return ErrMessageTooLong();
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(buf.size()), PBUF_RAM);
  if (p == nullptr) return fromErr(ERR_MEM);
  if (!buf.empty()) std::memcpy(p->payload, buf.data(), buf.size());
  const err_t e = to ? udp_sendto(s->pcb, p, to, port) : udp_send(s->pcb, p);
  // udp_send and udp_sendto leave the caller's reference alone, so it is released here whether or
  // not the send succeeded.
  pbuf_free(p);
  return fromErr(e);
}

// Needs the core lock. `closed` is set before the wake-up so that a waiting reader finds it when
// it gets the lock back, and the queue is emptied last, once the pcb is gone and nothing can add
// to it.
void closeUDP(udpState* s) {
  s->closed = true;
  s->cv.notify_all();
  if (s->pcb != nullptr) {
    udp_recv(s->pcb, nullptr, nullptr);
    udp_remove(s->pcb);
    s->pcb = nullptr;
  }
  s->clear();
}

// Returns a bound pcb that already delivers into `s`, or null with `*err` set. It does not store
// the pcb in `s`; the caller does that, or removes the pcb if a later step fails.
struct udp_pcb* newBoundPCB(udpState* s, const ipBytes& ip, uint16_t port, err_t* err) {
  struct udp_pcb* pcb = udp_new();
  if (pcb == nullptr) {
    *err = ERR_MEM;
    return nullptr;
  }
  const ip_addr_t local = toLwip(ip);
  err_t e = ERR_USE;
  if (port != 0) {
    e = udp_bind(pcb, &local, port);
  } else {
    // `e` starts as ERR_USE so the loop runs at least once. Each failed bind draws another random
    // port, up to eight draws.
    for (int i = 0; i < kPortTries && e != ERR_OK; ++i) {
      e = udp_bind(pcb, &local, randomEphemeralPort());
    }
    // If no random port could be bound, port 0 lets lwIP pick a free one itself.
    if (e != ERR_OK) e = udp_bind(pcb, &local, 0);
  }
  if (e != ERR_OK) {
    udp_remove(pcb);
    *err = e;
    return nullptr;
  }
  udp_recv(pcb, onUDPRecv, s);
  *err = ERR_OK;
  return pcb;
}

class udpConn final : public platform::Conn {
 public:
  explicit udpConn(std::unique_ptr<udpState> s) : s_(std::move(s)) {}
  // The pcb is removed under the lock, before the member `s_` is destroyed, so no callback can
  // reach freed state.
  ~udpConn() override {
    coreLock l;
    if (!s_->closed) closeUDP(s_.get());
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    coreLock l;
    return takeDatagram(l, s_.get(), buf, nullptr);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    coreLock l;
    Error e = sendDatagram(s_.get(), buf, nullptr, 0);
    // A write is all or nothing: the count is the full size or 0.
    return {e ? 0 : buf.size(), e};
  }
  Error Close() override {
    coreLock l;
    if (s_->closed) return platform::ErrClosed();
    closeUDP(s_.get());
    return {};
  }
  void SetReadDeadline(MonoTime t) override {
    coreLock l;
    s_->rdl = t;
    // Wakes a reader already waiting, so that it does not sleep on under the old deadline.
    s_->cv.notify_all();
  }
  void SetWriteDeadline(MonoTime) override {}  // datagram writes never wait
  std::string LocalAddress() const override { return s_->local; }
  std::string RemoteAddress() const override { return s_->remote; }

 private:
  std::unique_ptr<udpState> s_;
};

class udpSocket final : public PacketSocket {
 public:
  explicit udpSocket(std::unique_ptr<udpState> s) : s_(std::move(s)) {}
  ~udpSocket() override {
    coreLock l;
    if (!s_->closed) closeUDP(s_.get());
  }
  Result<size_t> ReadFrom(std::span<uint8_t> buf, std::string* from) override {
    coreLock l;
    datagram d;
    auto r = takeDatagram(l, s_.get(), buf, &d);
    if (r.ok() && from != nullptr) *from = endpointString(d.from, d.port);
    return r;
  }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const std::string& to) override {
    auto hp = platform::SplitHostPort(to);
    if (hp.err) return {0, hp.err};
    ipBytes ip{};
    unsigned long port = 0;
    char* end = nullptr;
    port = std::strtoul(hp.value.port.c_str(), &end, 10);
    // The whole port text must be a number up to 65535, so "80x" and "65536" are refused. The host
    // must be an IPv6 literal; names are not looked up.
    if (hp.value.port.empty() || *end != '\0' || port > 0xffff ||
        inet_pton(AF_INET6, hp.value.host.c_str(), ip.data()) != 1) {
      return {0, Error::New("bad datagram destination " + to)};
    }
    if (!routed(ip)) return {0, ErrNoRoute()};
    coreLock l;
    const ip_addr_t dst = toLwip(ip);
    Error e = sendDatagram(s_.get(), buf, &dst, uint16_t(port));
    return {e ? 0 : buf.size(), e};
  }
  void SetReadDeadline(MonoTime t) override {
    coreLock l;
    s_->rdl = t;
    s_->cv.notify_all();
  }
  Error Close() override {
    coreLock l;
    if (s_->closed) return platform::ErrClosed();
    closeUDP(s_.get());
    return {};
  }
  std::string LocalAddress() const override { return s_->local; }

 private:
  std::unique_ptr<udpState> s_;
};

}  // namespace

Result<std::unique_ptr<platform::Conn>> dialUDP(const ipBytes& ip, uint16_t port) {
  if (!routed(ip)) return {nullptr, ErrNoRoute()};
  auto s = std::make_unique<udpState>();
  // Declared after `s`, so on an early return the lock is released before the state is freed.
  coreLock l;
  err_t e = ERR_OK;
  struct udp_pcb* pcb = newBoundPCB(s.get(), ipBytes{}, 0, &e);
  if (pcb == nullptr) return {nullptr, fromErr(e)};
  const ip_addr_t dst = toLwip(ip);
  // Once connected, lwIP passes on only datagrams from this peer. The lock is held from bind to
  // here, so a stranger's datagram cannot slip into the queue in between.
  e = udp_connect(pcb, &dst, port);
  if (e != ERR_OK) {
    udp_remove(pcb);
    return {nullptr, fromErr(e)};
  }
  s->pcb = pcb;
  s->local = endpointString(pcb->local_ip, pcb->local_port);
  s->remote = endpointString(dst, port);
  return {std::make_unique<udpConn>(std::move(s)), {}};
}

Result<std::unique_ptr<PacketSocket>> listenUDP(const ipBytes& ip, uint16_t port) {
  auto s = std::make_unique<udpState>();
  coreLock l;
  err_t e = ERR_OK;
  struct udp_pcb* pcb = newBoundPCB(s.get(), ip, port, &e);
  if (pcb == nullptr) return {nullptr, fromErr(e)};
  s->pcb = pcb;
  // Read back from the pcb because a requested port of 0 has by now become a real one.
  s->local = endpointString(pcb->local_ip, pcb->local_port);
  return {std::make_unique<udpSocket>(std::move(s)), {}};
}

}  // namespace wayfold::netstack::detail
