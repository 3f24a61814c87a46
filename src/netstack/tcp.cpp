// Overlay TCP on lwIP's raw API.
//
// Each connection has a tcpState shared by its Conn (or the listener's queue, or the dial in
// progress) and lwIP's callbacks, which get a plain pointer to it as their argument while the
// state is attached to its pcb. Everything in it is guarded by the core lock. The state is
// detached (callbacks cleared, pcb forgotten) before its last owner lets go, and lwIP's error
// callback forgets the pcb that lwIP has already freed. Once both FINs have been exchanged the
// state detaches too: lwIP then keeps the pcb in TIME-WAIT and frees it without telling anyone.
//
// Blocking calls wait on the state's condition variable with the core lock released; callbacks
// and deadline changes notify it. Close never waits: tcp_close queues the FIN (or sends a reset
// when unread data is left, as sockets do) and lwIP finishes the connection on its own.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "src/netstack/sockets.h"

namespace wayfold::netstack::detail {

using platform::Error;
using platform::MonoNow;
using platform::MonoTime;
using platform::Result;

namespace {

// A dial checks its context this often while it waits for the handshake.
constexpr auto kDialPoll = std::chrono::milliseconds(20);
// Ports of the ephemeral range tried for a connection out before leaving the choice to lwIP.
constexpr int kPortTries = 64;
// Bytes written but not yet sent that a writer may leave in lwIP. tcp_write walks the queue of
// unsent segments on every call, so a queue as long as the whole send buffer (when the congestion
// window, not the buffer, limits the flow) costs more than the copy; the writer waits instead.
constexpr uint32_t kMaxUnsent = 256 << 10;
// Accepted connections waiting for Accept, beyond which new ones are refused.
constexpr size_t kAcceptQueue = 128;

struct tcpState {
  struct tcp_pcb* pcb = nullptr;
  std::condition_variable_any cv;
  // Received bytes not yet read: a list of pbufs linked through `next`, the first one read up
  // to rxOff.
  struct pbuf* rxHead = nullptr;
  struct pbuf* rxTail = nullptr;
  size_t rxOff = 0;
  size_t rxBytes = 0;
  bool fin = false;        // the peer's FIN arrived
  bool connected = false;  // handshake done
  bool closed = false;     // Close was called
  bool wshut = false;      // our FIN is queued (CloseWrite)
  bool failed = false;     // lwIP ended the connection with `err` (the pcb is gone)
  err_t err = ERR_OK;
  int waiting = 0;  // threads waiting on cv: callbacks wake only when someone waits
  MonoTime rdl = platform::kNoDeadline;
  MonoTime wdl = platform::kNoDeadline;
  std::string local, remote;

  ~tcpState() { freeRx(); }

  void wake() {
    if (waiting > 0) cv.notify_all();
  }
  // Waits as coreLock::waitUntil does, counted in `waiting`.
  template <class Pred>
  bool wait(coreLock& l, const MonoTime& deadline, Pred pred) {
    ++waiting;
    const bool ok = l.waitUntil(cv, deadline, pred);
    --waiting;
    return ok;
  }

  void freeRx() {
    while (rxHead != nullptr) popRx();
    rxTail = nullptr;
    rxOff = 0;
    rxBytes = 0;
  }
  // Frees the first pbuf of the list alone.
  void popRx() {
    struct pbuf* p = rxHead;
    rxHead = p->next;
    if (rxHead == nullptr) rxTail = nullptr;
    p->next = nullptr;
    p->tot_len = p->len;
    pbuf_free(p);
    rxOff = 0;
  }
};

// ---- lwIP callbacks (core lock held) ----

err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
  static_cast<tcpState*>(arg)->wake();
  return ERR_OK;
}
void onErr(void* arg, err_t err) {
  auto* s = static_cast<tcpState*>(arg);
  s->pcb = nullptr;  // lwIP has freed it
  s->failed = true;
  s->err = err;
  s->wake();
}

void attach(tcpState* s, struct tcp_pcb* pcb) {
  s->pcb = pcb;
  tcp_arg(pcb, s);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  tcp_nagle_disable(pcb);  // requests and answers leave at once
}

// Leaves the pcb to lwIP; returns it (or null).
struct tcp_pcb* detach(tcpState* s) {
  struct tcp_pcb* pcb = s->pcb;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    s->pcb = nullptr;
  }
  return pcb;
}

err_t onRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
  auto* s = static_cast<tcpState*>(arg);
  if (p == nullptr) {
    s->fin = true;
    if (s->wshut) detach(s);  // both FINs exchanged: lwIP finishes alone
    s->wake();
    return ERR_OK;
  }
  s->rxBytes += p->tot_len;
  struct pbuf* last = p;
  while (last->next != nullptr) last = last->next;
  if (s->rxTail == nullptr) {
    s->rxHead = p;
  } else {
    s->rxTail->next = p;
  }
  s->rxTail = last;
  s->wake();
  return ERR_OK;
}

// The first SYN to a destination often waits while the bridge looks its key up and the session is
// set up, and is sent again. lwIP treats that as a loss: it halves the slow-start threshold of a
// connection that has sent nothing (to two segments of the default 536-byte MSS), so the
// connection would grow its window by one segment per round trip from the start. A handshake's
// retransmission says nothing about the path's capacity, so the threshold is set again, to
// kSlowStartThreshold: high enough for the overlay's bandwidth-delay product, low enough that slow
// start does not fill the routing layer's queues until they drop (a queue waiting longer than
// 25 ms drops), which lwIP's sender (no SACK) would answer with a timeout and a window of one.
constexpr tcpwnd_size_t kSlowStartThreshold = 512 << 10;
void resetSlowStart(struct tcp_pcb* pcb) {
  pcb->ssthresh = kSlowStartThreshold;
}

err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t) {
  auto* s = static_cast<tcpState*>(arg);
  resetSlowStart(pcb);
  s->connected = true;
  s->wake();
  return ERR_OK;
}

// Closes a state's side of the connection without waiting (core lock held).
void closeState(tcpState* s) {
  s->closed = true;
  s->cv.notify_all();
  struct tcp_pcb* pcb = detach(s);
  s->freeRx();
  if (pcb == nullptr) return;
  // With unread data left lwIP sends a reset, as sockets do; otherwise a FIN after what is queued.
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

// Binds `pcb`, about to connect to `dst` port `dstPort`, to the next free port of the
// destination's turn (or lets lwIP choose).
void bindEphemeral(struct tcp_pcb* pcb, const ipBytes& dst, uint16_t dstPort) {
  for (int i = 0; i < kPortTries; ++i) {
    if (tcp_bind(pcb, IP6_ADDR_ANY, nextConnectPort(dst, dstPort)) == ERR_OK) return;
  }
  (void)tcp_bind(pcb, IP6_ADDR_ANY, 0);
}

std::string localOf(struct tcp_pcb* pcb) { return endpointString(pcb->local_ip, pcb->local_port); }
std::string remoteOf(struct tcp_pcb* pcb) {
  return endpointString(pcb->remote_ip, pcb->remote_port);
}

// ---- Conn ----

class tcpConn final : public platform::Conn {
 public:
  explicit tcpConn(std::shared_ptr<tcpState> s) : s_(std::move(s)) {}
  ~tcpConn() override {
    coreLock l;
    if (!s_->closed) closeState(s_.get());
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    coreLock l;
    tcpState* s = s_.get();
    s->wait(l, s->rdl, [s] { return s->closed || s->rxBytes > 0 || s->fin || s->failed; });
    if (s->closed) return {0, platform::ErrClosed()};
    if (s->rxBytes > 0) {
      if (buf.empty()) return {0, {}};
      size_t n = 0;
      while (n < buf.size() && s->rxHead != nullptr) {
        struct pbuf* p = s->rxHead;
        const size_t c = std::min<size_t>(p->len - s->rxOff, buf.size() - n);
        std::memcpy(buf.data() + n, static_cast<const uint8_t*>(p->payload) + s->rxOff, c);
        n += c;
        s->rxOff += c;
        if (s->rxOff >= p->len) s->popRx();
      }
      s->rxBytes -= n;
      // Opens the window again by what was read.
      for (size_t left = n; s->pcb != nullptr && left > 0;) {
        const u16_t c = u16_t(std::min<size_t>(left, 0xffff));
        tcp_recved(s->pcb, c);
        left -= c;
      }
      return {n, {}};
    }
    if (s->fin) return {0, platform::ErrEOF()};
    if (s->failed) return {0, s->err == ERR_CLSD ? platform::ErrEOF() : fromErr(s->err)};
    return {0, platform::ErrTimeout()};
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    coreLock l;
    tcpState* s = s_.get();
    size_t done = 0;
    auto roomy = [s] {
      return s->pcb == nullptr || s->closed || s->failed ||
             (tcp_sndbuf(s->pcb) > 0 && tcp_sndqueuelen(s->pcb) + 2 < TCP_SND_QUEUELEN &&
              s->pcb->snd_lbb - s->pcb->snd_nxt < kMaxUnsent);
    };
    while (done < buf.size()) {
      if (s->closed) return {done, platform::ErrClosed()};
      if (s->failed) return {done, fromErr(s->err)};
      if (s->wshut || s->pcb == nullptr) return {done, platform::ErrClosed()};
      if (s->wdl != platform::kNoDeadline && MonoNow() >= s->wdl) {
        return {done, platform::ErrTimeout()};
      }
      if (!roomy()) {
        tcp_output(s->pcb);
        s->wait(l, s->wdl, roomy);
        continue;
      }
      const size_t c = std::min<size_t>({tcp_sndbuf(s->pcb), buf.size() - done, 0xffff});
      const u8_t flags = TCP_WRITE_FLAG_COPY | (done + c < buf.size() ? TCP_WRITE_FLAG_MORE : 0);
      const err_t e = tcp_write(s->pcb, buf.data() + done, u16_t(c), flags);
      if (e == ERR_MEM) {
        tcp_output(s->pcb);
        s->wait(l, s->wdl, [s, before = tcp_sndbuf(s->pcb)] {
          return s->pcb == nullptr || s->closed || s->failed || tcp_sndbuf(s->pcb) != before;
        });
        continue;
      }
      if (e != ERR_OK) return {done, fromErr(e)};
      done += c;
      tcp_output(s->pcb);
    }
    return {done, {}};
  }

  Error Close() override {
    coreLock l;
    if (s_->closed) return platform::ErrClosed();
    closeState(s_.get());
    return {};
  }

  Error CloseWrite() override {
    coreLock l;
    tcpState* s = s_.get();
    if (s->closed) return platform::ErrClosed();
    if (s->wshut) return {};
    if (s->failed) return s->err == ERR_CLSD ? platform::ErrClosed() : fromErr(s->err);
    if (s->pcb == nullptr) return platform::ErrClosed();
    const err_t e = tcp_shutdown(s->pcb, 0, 1);
    if (e != ERR_OK) return fromErr(e);
    s->wshut = true;
    if (s->fin) detach(s);  // both FINs exchanged
    s->cv.notify_all();
    return {};
  }

  void SetReadDeadline(MonoTime t) override {
    coreLock l;
    s_->rdl = t;
    s_->cv.notify_all();
  }
  void SetWriteDeadline(MonoTime t) override {
    coreLock l;
    s_->wdl = t;
    s_->cv.notify_all();
  }
  void SetDeadline(MonoTime t) override {
    coreLock l;
    s_->rdl = t;
    s_->wdl = t;
    s_->cv.notify_all();
  }
  std::string LocalAddress() const override { return s_->local; }
  std::string RemoteAddress() const override { return s_->remote; }

 private:
  std::shared_ptr<tcpState> s_;
};

// ---- Listener ----

struct listenState {
  struct tcp_pcb* pcb = nullptr;
  std::condition_variable_any cv;
  std::deque<std::shared_ptr<tcpState>> queue;
  bool closed = false;
  std::string addr;
};

err_t onAccept(void* arg, struct tcp_pcb* newpcb, err_t err) {
  auto* ls = static_cast<listenState*>(arg);
  if (err != ERR_OK || newpcb == nullptr) return ERR_VAL;
  if (ls->queue.size() >= kAcceptQueue) {
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  auto s = std::make_shared<tcpState>();
  attach(s.get(), newpcb);
  resetSlowStart(newpcb);
  s->connected = true;
  s->local = localOf(newpcb);
  s->remote = remoteOf(newpcb);
  // Counted against the backlog until Accept takes it.
  tcp_backlog_delayed(newpcb);
  ls->queue.push_back(std::move(s));
  ls->cv.notify_all();
  return ERR_OK;
}

class tcpListener final : public platform::Listener {
 public:
  explicit tcpListener(std::unique_ptr<listenState> ls) : ls_(std::move(ls)) {}
  ~tcpListener() override { (void)Close(); }

  Result<std::unique_ptr<platform::Conn>> Accept() override {
    coreLock l;
    listenState* ls = ls_.get();
    l.waitUntil(ls->cv, platform::kNoDeadline,
                [ls] { return ls->closed || !ls->queue.empty(); });
    if (ls->closed) return {nullptr, platform::ErrClosed()};
    std::shared_ptr<tcpState> s = std::move(ls->queue.front());
    ls->queue.pop_front();
    if (s->pcb != nullptr) tcp_backlog_accepted(s->pcb);
    return {std::make_unique<tcpConn>(std::move(s)), {}};
  }

  Error Close() override {
    coreLock l;
    listenState* ls = ls_.get();
    if (ls->closed) return platform::ErrClosed();
    ls->closed = true;
    ls->cv.notify_all();
    if (ls->pcb != nullptr) {
      tcp_arg(ls->pcb, nullptr);
      tcp_accept(ls->pcb, nullptr);
      (void)tcp_close(ls->pcb);  // a listening pcb always closes
      ls->pcb = nullptr;
    }
    for (auto& s : ls->queue) {
      struct tcp_pcb* pcb = detach(s.get());
      s->closed = true;
      if (pcb != nullptr) tcp_abort(pcb);
    }
    ls->queue.clear();
    return {};
  }

  std::string Addr() const override { return ls_->addr; }

 private:
  std::unique_ptr<listenState> ls_;
};

}  // namespace

Result<std::unique_ptr<platform::Conn>> dialTCP(const std::shared_ptr<platform::Context>& ctx,
                                                const ipBytes& ip, uint16_t port) {
  if (!routed(ip)) return {nullptr, ErrNoRoute()};
  if (ctx && ctx->Done()) return {nullptr, platform::ErrCanceled()};
  auto s = std::make_shared<tcpState>();
  coreLock l;
  struct tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) return {nullptr, fromErr(ERR_MEM)};
  bindEphemeral(pcb, ip, port);
  attach(s.get(), pcb);
  const ip_addr_t dst = toLwip(ip);
  const err_t e = tcp_connect(pcb, &dst, port, onConnected);
  if (e != ERR_OK) {
    detach(s.get());
    tcp_abort(pcb);
    return {nullptr, fromErr(e, true)};
  }
  // Waits for the handshake, looking at the context every kDialPoll.
  MonoTime slice;
  for (;;) {
    slice = MonoNow() + kDialPoll;
    if (s->wait(l, slice, [&] { return s->connected || s->failed; })) break;
    if (ctx && ctx->Done()) {
      struct tcp_pcb* p = detach(s.get());
      if (p != nullptr) tcp_abort(p);
      return {nullptr, platform::ErrCanceled()};
    }
  }
  if (s->failed) return {nullptr, fromErr(s->err, true)};
  s->local = localOf(s->pcb);
  s->remote = remoteOf(s->pcb);
  return {std::make_unique<tcpConn>(std::move(s)), {}};
}

Result<std::unique_ptr<platform::Listener>> listenTCP(const ipBytes& ip, uint16_t port) {
  coreLock l;
  struct tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) return {nullptr, fromErr(ERR_MEM)};
  const ip_addr_t local = toLwip(ip);
  err_t e = tcp_bind(pcb, &local, port);
  if (e != ERR_OK) {
    tcp_abort(pcb);
    return {nullptr, fromErr(e)};
  }
  struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (lpcb == nullptr) {
    tcp_abort(pcb);
    return {nullptr, fromErr(e)};
  }
  auto ls = std::make_unique<listenState>();
  ls->pcb = lpcb;
  ls->addr = endpointString(lpcb->local_ip, lpcb->local_port);
  tcp_arg(lpcb, ls.get());
  tcp_accept(lpcb, onAccept);
  return {std::make_unique<tcpListener>(std::move(ls)), {}};
}

}  // namespace wayfold::netstack::detail
