// QUIC links on ngtcp2 with GnuTLS.
//
// Pieces:
// - quicEngine: one UDP socket, an eventfd and one thread (the engine loop) that receives every
//   packet of the socket, hands it to its connection, runs the connections' timers and ends them.
//   A dialled connection has an engine of its own; a listener has one engine for all its
//   connections. The engine loop ends, closing the socket, once it has no connection left and (for
//   a listener) the listener has ended.
// - quicConn: one ngtcp2 connection with its TLS session and its one bidirectional stream. All of
//   its state is guarded by its own mutex, taken by the engine loop and by the application's reader
//   and writer. A Write copies its bytes into the send buffer and sends at once what the
//   congestion window and pacing let out; a Read takes bytes out and sends at once the window
//   update it may owe. The engine loop sends the rest as acknowledgements open the window or the
//   pacing timer comes due. Sends never block (a full socket buffer is a loss to QUIC), so the
//   application never waits for the socket, and a call hands nothing over to the engine thread:
//   waking it per call cost a context switch each. Close and CloseWrite send at once too.
// - quicStream (a Conn) and quicListener (a Listener) are the faces the link manager sees.
//
// Datagrams: runs of equal-sized packets leave as one segmented send (UDP_SEGMENT) and arrive as
// one coalesced receive (UDP_GRO) where the kernel offers it, which on a fast path halves the
// cost per packet; without it every packet is its own datagram. Packets stay within 1452 bytes
// (the library's path MTU discovery) except on a path inside this host, where they are up to
// kLocalPacket bytes (localPathPayload).
//
// Engine loop, each round:
//   1. end the listener if its context is cancelled or it was closed (pending connections go);
//   2. run every connection's timers: ngtcp2's expiry, the first-stream wait of a new incoming
//      connection, the linger of a closed one; drop connections that have ended;
//   3. sleep in ppoll until a packet, a wake-up on the eventfd, or the earliest timer (a timerfd,
//      which another thread brings forward without waking the loop);
//   4. read a batch of datagrams, give each to its connection (a new connection for an Initial
//      packet to a listener), then let each connection that took packets send and wake its users.
//
// Send buffer: the stream's outgoing bytes live in fixed blocks that never move, from the first
// byte not yet acknowledged to the last byte written; ngtcp2 keeps pointers into them until the
// bytes are acknowledged (acked_stream_data_offset frees whole blocks). Freed send blocks and read
// receive chunks are kept for reuse while data moves (a fresh one costs a page fault per page,
// since the allocator hands such sizes back to the kernel) and given back after kSpareIdle.
//
// Closing: Close on a stream sends FIN after the buffered bytes, stops reading, and leaves the
// connection to linger until the peer has acknowledged everything (or kLinger passes); then the
// connection is closed with CONNECTION_CLOSE. A peer thus reads every byte written before Close.
#include "src/core/quic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/hostport.h"
#include "src/core/tls_config.h"

namespace wayfold::core {

using platform::Conn;
using platform::Error;
using platform::MonoTime;
using platform::Result;

// ---- token store ----------------------------------------------------------------------------

struct quicTokenStore::state {
  struct entry {
    std::string server;
    std::list<std::vector<uint8_t>> tokens;  // newest at the front
  };
  mutable std::mutex mu;
  std::list<entry> lru;  // most recently used at the front
  std::unordered_map<std::string, std::list<entry>::iterator> index;

  void put(const std::string& server, std::vector<uint8_t> token) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = index.find(server);
    if (it == index.end()) {
      if (lru.size() >= kServers) {
        index.erase(lru.back().server);
        lru.pop_back();
      }
      lru.push_front(entry{server, {}});
      it = index.emplace(server, lru.begin()).first;
    } else {
      lru.splice(lru.begin(), lru, it->second);
    }
    auto& toks = it->second->tokens;
    toks.push_front(std::move(token));
    if (toks.size() > kTokensPerServer) toks.pop_back();
  }

  std::optional<std::vector<uint8_t>> pop(const std::string& server) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = index.find(server);
    if (it == index.end()) return std::nullopt;
    auto e = it->second;
    std::vector<uint8_t> t = std::move(e->tokens.front());
    e->tokens.pop_front();
    if (e->tokens.empty()) {
      lru.erase(e);
      index.erase(it);
    } else {
      lru.splice(lru.begin(), lru, e);
    }
    return t;
  }
};

quicTokenStore::quicTokenStore() : s_(std::make_shared<state>()) {}
void quicTokenStore::Put(const std::string& server, std::vector<uint8_t> token) {
  s_->put(server, std::move(token));
}
std::optional<std::vector<uint8_t>> quicTokenStore::Pop(const std::string& server) {
  return s_->pop(server);
}
size_t quicTokenStore::ServerCount() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->lru.size();
}
size_t quicTokenStore::TokenCount(const std::string& server) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  auto it = s_->index.find(server);
  return it == s_->index.end() ? 0 : it->second->tokens.size();
}

namespace {

// ---- constants ------------------------------------------------------------------------------

// Sizes.
constexpr size_t kCidLen = 18;              // our connection IDs
constexpr size_t kSecretLen = 32;           // token and stateless-reset keys
constexpr size_t kMaxRecvPacket = 65527;    // the largest packet we take (the largest UDP payload)
constexpr size_t kRecvSlot = 65536;         // one receive: a datagram or a run the kernel coalesced
constexpr size_t kRecvBatch = 8;            // receives per recvmmsg
constexpr size_t kGsoSegments = 64;         // packets per segmented send, at most
constexpr size_t kGsoBytes = 65000;         // bytes per segmented send, at most
constexpr size_t kSendBatch = 64;           // packets per sendmmsg
constexpr size_t kMaxPacket = 1500;         // room per packet in the send batch (network paths)
constexpr size_t kLocalPacket = 65000;      // the largest packet on a path inside this host
constexpr size_t kTxBlock = 256 * 1024;     // one block of the send buffer
constexpr size_t kTxSpareBlocks = 4;        // acknowledged blocks kept for reuse while writing
constexpr size_t kRxChunk = 64 * 1024;      // one chunk of the receive buffer
constexpr size_t kRxSpareChunks = 16;       // read chunks kept for reuse while receiving
constexpr size_t kTxBufferLimit = 16 << 20;  // written but unacknowledged bytes before Write waits
constexpr int kSocketBuffer = 8 << 20;      // asked-for UDP socket buffers

// Flow control: initial windows, and how far ngtcp2 may grow them for a fast reader.
constexpr uint64_t kStreamWindow = 4 << 20;
constexpr uint64_t kMaxStreamWindow = 16 << 20;
constexpr uint64_t kConnWindow = 8 << 20;
constexpr uint64_t kMaxConnWindow = 32 << 20;

// Limits and timeouts.
constexpr size_t kMaxPending = 256;  // incoming connections without a stream yet, per listener
constexpr platform::Duration kLinger = std::chrono::seconds(5);  // closed, data unacknowledged
constexpr platform::Duration kSpareIdle = std::chrono::seconds(1);  // spare buffers kept unused
constexpr uint64_t kTokenLifetime = 3600 * NGTCP2_SECONDS;        // a NEW_TOKEN token's validity

// ---- errors ---------------------------------------------------------------------------------

const Error& ErrQUICIdle() {
  static const Error e = Error::New("quic: idle time-out");
  return e;
}
const Error& ErrQUICPeerClosed() {
  static const Error e = Error::New("quic: connection closed by peer");
  return e;
}
const Error& ErrQUICHandshake() {
  static const Error e = Error::New("quic: handshake failed");
  return e;
}
const Error& ErrQUICStreamReset() {
  static const Error e = Error::New("quic: stream reset by peer");
  return e;
}
const Error& ErrQUICNoStream() {
  static const Error e = Error::New("quic: no stream opened in time");
  return e;
}
const Error& ErrQUICListenerEnded() {
  static const Error e = Error::New("quic: listener ended");
  return e;
}

Error ngtcp2Error(const char* what, int rv) {
  return Error::New(std::string("quic: ") + what + ": " + ngtcp2_strerror(rv));
}

ngtcp2_tstamp nowTs() {
  return ngtcp2_tstamp(platform::MonoNow().time_since_epoch().count());
}
MonoTime fromTs(ngtcp2_tstamp t) {
  if (t == UINT64_MAX) return platform::kNoDeadline;
  return MonoTime(platform::Duration(int64_t(t)));
}
int64_t toNs(MonoTime t) { return t.time_since_epoch().count(); }
MonoTime fromNs(int64_t ns) { return MonoTime(platform::Duration(ns)); }

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  std::string str() const { return platform::detail::SockaddrString(&ss, len); }
};

std::atomic<bool> hostPackets{true};  // TEST_QUICHostPackets

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

bool sameHost(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The largest UDP payload for packets to `peer` when the kernel delivers them inside this host
// (a loopback address, or one of the host's own addresses): the route's MTU less the IP and UDP
// headers, at most kLocalPacket. 0 for every other path, whose packets stay within what the
// library's path MTU discovery proves. A local route has no hop beyond the loopback device, so
// its MTU is the whole path's: packets of that size are neither fragmented nor lost on the way,
// which is why a host-internal link can use them (as TCP's segment size follows the same MTU).
size_t localPathPayload(const sockAddr& peer) {
  if (!hostPackets.load()) return 0;
  sockAddr dst = peer;
  if (dst.ss.ss_family == AF_INET6) {
    // A v4-mapped peer on a dual-stack socket goes over IPv4.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer.ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_in in4{};
      in4.sin_family = AF_INET;
      in4.sin_port = in6->sin6_port;
      std::memcpy(&in4.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
      dst = sockAddr{};
      std::memcpy(&dst.ss, &in4, sizeof in4);
      dst.len = sizeof in4;
    }
  }
  const int fam = dst.ss.ss_family;
  if (fam != AF_INET && fam != AF_INET6) return 0;
  int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  size_t payload = 0;
  sockAddr me;
  me.len = sizeof me.ss;
  int mtu = 0;
  socklen_t ml = sizeof mtu;
  // Connecting a UDP socket only looks the route up; nothing is sent.
  if (::connect(fd, dst.sa(), dst.len) == 0 && ::getsockname(fd, me.sa(), &me.len) == 0 &&
      (isLoopback(dst.sa()) || sameHost(me.sa(), dst.sa())) &&
      ::getsockopt(fd, fam == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                   fam == AF_INET ? IP_MTU : IPV6_MTU, &mtu, &ml) == 0) {
    const int headers = fam == AF_INET ? 20 + 8 : 40 + 8;
    if (mtu - headers > int(kMaxPacket)) payload = std::min(kLocalPacket, size_t(mtu - headers));
  }
  ::close(fd);
  return payload;
}

std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void fillRandom(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) std::abort();  // no randomness: nothing is safe
}

class quicEngine;

std::atomic<bool> segmentation{true};  // TEST_QUICSegmentation
std::atomic<size_t> engineThreads{0};  // TEST_QUICEngineThreads

// ---- one connection -------------------------------------------------------------------------

class quicConn : public std::enable_shared_from_this<quicConn> {
 public:
  quicConn(std::shared_ptr<quicEngine> eng, bool server, const quicOptions& opts)
      : eng_(std::move(eng)), server_(server), opts_(opts), created_(platform::MonoNow()) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<quicConn*>(r->user_data)->c_;
    };
    ref_.user_data = this;
  }
  ~quicConn() {
    if (c_) ngtcp2_conn_del(c_);
    if (tls_) gnutls_deinit(tls_);
  }
  quicConn(const quicConn&) = delete;
  quicConn& operator=(const quicConn&) = delete;

  // Set-up (before the connection is shared with any other thread).
  Error initClient(const sockAddr& local, const sockAddr& remote,
                   std::shared_ptr<const tlsConfig> cfg,
                   std::shared_ptr<quicTokenStore::state> tokens,
                   std::shared_ptr<platform::Context> dialCtx);
  Error initServer(const sockAddr& local, const sockAddr& remote, const ngtcp2_pkt_hd& hd,
                   std::shared_ptr<const tlsConfig> cfg, const uint8_t* tokenSecret,
                   bool tokenValid);

  // Engine loop.
  // Takes one packet; `lk` holds mu_. Returns false when the connection has ended.
  void input(const sockAddr& from, const uint8_t* data, size_t len);
  // After a batch of packets: send, and report what the engine must act on.
  void afterInput();
  // Runs the timers due at `now`; returns the time of the next one.
  MonoTime tick(MonoTime now);
  // Ends a connection that has not been handed out (listener ended).
  void abandon(const Error& why);

  bool dead() {
    std::lock_guard<std::mutex> lk(mu_);
    return dead_;
  }
  // An incoming connection whose stream is open and which is not in the accept queue yet.
  bool takeReady() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!readyForAccept_ || dead_) return false;
    readyForAccept_ = false;
    return true;
  }
  bool pending() {
    std::lock_guard<std::mutex> lk(mu_);
    return !dead_ && sid_ < 0;
  }
  // The connection IDs the engine routes to this connection.
  std::vector<std::string> cids() {
    std::lock_guard<std::mutex> lk(mu_);
    return cids_;
  }

  // Dialling: sends the first Initial; waits until the stream is open or the connection failed.
  void sendFirst() {
    std::lock_guard<std::mutex> lk(mu_);
    sendLoop();
  }
  Error waitOpen();
  // Test hook: a client that never opens its stream.
  void TEST_noStream() { noStream_ = true; }
  Error TEST_waitHandshake() {
    std::unique_lock<std::mutex> lk(mu_);
    stCv_.wait(lk, [&] { return dead_ || handshakeDone_; });
    return dead_ ? err_ : Error();
  }
  Error TEST_waitEnd() {
    std::unique_lock<std::mutex> lk(mu_);
    stCv_.wait(lk, [&] { return dead_; });
    return err_;
  }
  void TEST_end(bool sayGoodbye) {
    std::lock_guard<std::mutex> lk(mu_);
    if (sayGoodbye) {
      closeNow();
    } else {
      die(platform::ErrClosed());
    }
  }

  // The stream (application threads).
  Result<size_t> read(std::span<uint8_t> buf);
  // Copies the buffers into the stream's send buffer (waiting for room) and sends what the flow
  // allows; buffers written together go out in the same packets.
  Result<size_t> write(std::span<const std::span<const uint8_t>> bufs);
  Error closeWrite();
  Error close();
  void setReadDeadline(MonoTime t);
  void setWriteDeadline(MonoTime t);
  std::string localStr() const { return localStr_; }
  std::string remoteStr() const { return remoteStr_; }

 private:
  friend class quicEngine;
  static ngtcp2_callbacks callbacks(bool server);
  // Makes the TLS session on `cfg`'s credentials and keeps `cfg` as long as the session exists.
  Error initTLS(std::shared_ptr<const tlsConfig> cfg);
  void sendLoop();
  bool flush(const uint8_t* buf, const size_t* sizes, size_t n, const ngtcp2_addr& to);
  void fail(int rv, const char* what);
  void die(const Error& why);
  void closeNow();
  void refreshExpiry();
  void wakeAll() {
    rdCv_.notify_all();
    wrCv_.notify_all();
    stCv_.notify_all();
  }
  void consumed(size_t n);
  void freeAcked();
  MonoTime deadline(const std::atomic<int64_t>& d) const {
    return fromNs(d.load(std::memory_order_acquire));
  }
  template <class Pred>
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 const std::atomic<int64_t>& dl, Pred ready);

  // ngtcp2 callbacks (run under mu_, from whichever thread called into ngtcp2).
  static int onHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t off,
                              const uint8_t* data, size_t len, void* ud, void*);
  static int onAcked(ngtcp2_conn*, int64_t sid, uint64_t off, uint64_t len, void* ud, void*);
  static int onStreamOpen(ngtcp2_conn*, int64_t sid, void* ud);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud,
                           void*);
  static int onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*);
  static int onExtendBidi(ngtcp2_conn*, uint64_t, void* ud);
  static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int onNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);

  std::shared_ptr<quicEngine> eng_;
  const bool server_;
  const quicOptions opts_;
  const MonoTime created_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* c_ = nullptr;
  std::shared_ptr<const tlsConfig> cfg_;  // the credentials and priorities tls_ uses
  gnutls_session_t tls_ = nullptr;
  sockAddr local_, remote_;
  size_t maxPacket_ = kMaxPacket;  // the largest packet this path takes (localPathPayload)
  std::string localStr_, remoteStr_;

  std::mutex mu_;
  std::condition_variable rdCv_, wrCv_, stCv_;
  bool dead_ = false;
  Error err_;            // why the connection ended
  bool handshakeDone_ = false;
  bool streamsBlocked_ = false;  // client: waiting for the server's stream limit
  bool noStream_ = false;        // test hook
  int64_t sid_ = -1;
  bool readyForAccept_ = false;
  bool localClosed_ = false;
  MonoTime lingerUntil_ = platform::kNoDeadline;
  bool streamClosed_ = false;
  std::vector<std::string> cids_;
  std::shared_ptr<platform::Context> dialCtx_;            // client, while dialling
  std::shared_ptr<quicTokenStore::state> tokens_;         // client
  std::string serverKey_;                                 // client: the token store's key
  const uint8_t* tokenSecret_ = nullptr;                  // server
  std::atomic<ngtcp2_tstamp> expiry_{UINT64_MAX};

  // Receiving.
  std::deque<std::vector<uint8_t>> rx_;  // chunks of kRxChunk bytes
  std::vector<std::vector<uint8_t>> rxSpare_;  // emptied chunks kept for the next packets
  size_t rxOff_ = 0;  // consumed bytes of rx_.front()
  size_t rxBytes_ = 0;
  bool rxFin_ = false;
  Error rxErr_;

  // Sending.
  std::deque<std::unique_ptr<uint8_t[]>> tx_;  // blocks from txBase_
  // Acknowledged blocks kept for the next writes: a fresh block costs a page fault per page.
  std::vector<std::unique_ptr<uint8_t[]>> txSpare_;
  // Spare blocks and chunks serve a stream that keeps moving data; after kSpareIdle without use
  // they are given back.
  bool sparesUsed_ = false;
  MonoTime spareCheck_ = platform::kNoDeadline;
  uint64_t txBase_ = 0;                        // stream offset of tx_.front()
  uint64_t txWritten_ = 0;                     // bytes the application wrote
  uint64_t txSent_ = 0;                        // bytes handed to ngtcp2
  uint64_t txAcked_ = 0;                       // bytes acknowledged, in order
  bool finWanted_ = false;
  bool finSent_ = false;
  Error txErr_;  // the writing side was shut (by the peer or by CloseWrite)
  std::vector<uint8_t> pktBuf_;
  bool rttSampled_ = false;
  bool rxNotify_ = false;  // bytes arrived for the reader
  bool txNotify_ = false;  // send buffer room for the writer

  std::atomic<int64_t> rdl_{toNs(platform::kNoDeadline)};
  std::atomic<int64_t> wdl_{toNs(platform::kNoDeadline)};
};

// ---- the engine -----------------------------------------------------------------------------

class quicEngine : public std::enable_shared_from_this<quicEngine> {
 public:
  quicEngine(int fd, bool server, const sockAddr& local, quicOptions opts)
      : fd_(fd), server_(server), local_(local), opts_(opts) {
    efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    tfd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    int one = 1;
    gso_ = segmentation.load();
    gro_ = gso_ && ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    fillRandom(tokenSecret_, sizeof tokenSecret_);
    fillRandom(resetSecret_, sizeof resetSecret_);
  }
  // The owner has joined the loop (engineOwner), so no thread runs here any more.
  ~quicEngine() {
    if (fd_ >= 0) ::close(fd_);
    if (efd_ >= 0) ::close(efd_);
    if (tfd_ >= 0) ::close(tfd_);
  }

  // Listener set-up.
  void setListener(std::shared_ptr<const tlsConfig> cfg, std::shared_ptr<platform::Context> ctx) {
    cfg_ = std::move(cfg);
    ctx_ = std::move(ctx);
  }
  void addClient(std::shared_ptr<quicConn> c) {
    client_ = c;
    conns_.push_back(std::move(c));
  }
  // Starts the loop; only the engineOwner calls this, and it joins the loop in stop().
  void start() {
    if (ctx_) watch_ = ctx_->DoneSignal().AddWatcher(&quicEngine::cancelCb, this);
    thread_ = std::thread([this] { run(); });
  }
  // Ends the listener, lets the connections finish closing (each has at most kLinger for it),
  // cuts whatever is still open after kLinger, and joins the loop. Never on the loop itself.
  void stop() {
    if (!thread_.joinable()) return;
    cutAt_.store(toNs(platform::MonoNow() + kLinger), std::memory_order_release);
    if (server_) closeListener();
    wake();
    thread_.join();
  }

  void wake() { platform::detail::WakeFd(efd_); }
  // Sets tfd_ to fire at `ns` on the monotonic clock (INT64_MAX: never). Requires timerMu_.
  void armTimer(int64_t ns) {
    if (ns == armedAt_) return;
    itimerspec its{};
    if (ns != INT64_MAX) {
      ns = std::max<int64_t>(ns, 1);  // zero would disarm
      its.it_value.tv_sec = time_t(ns / 1000000000);
      its.it_value.tv_nsec = long(ns % 1000000000);
    }
    ::timerfd_settime(tfd_, TFD_TIMER_ABSTIME, &its, nullptr);
    armedAt_ = ns;
  }
  // Watches the listener's or the dial's context. The context reads as done only after its
  // watchers have run, so the loop reads this flag instead.
  static void cancelCb(void* self) {
    auto* e = static_cast<quicEngine*>(self);
    e->cancelled_.store(true, std::memory_order_release);
    e->wake();
  }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A connection's next timer moved to `t`. If the loop sleeps past it, its timer is brought
  // forward: the loop wakes when `t` comes, not now (a writer that sends moves the loss timer
  // forward on nearly every call, and waking the loop for each cost a context switch). While the
  // loop reads the timers it is woken, as it may have read this one's old time.
  void timerMoved(ngtcp2_tstamp t) {
    if (int64_t(t) >= sleepUntil_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(timerMu_);
    int64_t cur = sleepUntil_.load(std::memory_order_acquire);
    if (int64_t(t) >= cur) return;
    if (cur == INT64_MAX) {
      wake();
      return;
    }
    sleepUntil_.store(int64_t(t), std::memory_order_release);
    armTimer(int64_t(t));
  }

  // Listener side (any thread).
  Result<std::shared_ptr<quicConn>> accept();
  void closeListener() {
    {
      std::lock_guard<std::mutex> lk(accMu_);
      closeReq_ = true;
      accCv_.notify_all();
    }
    wake();
  }

  // Connection IDs (any thread holding a connection's lock).
  void addCid(const std::string& k, quicConn* c) {
    std::lock_guard<std::mutex> lk(cidMu_);
    cidMap_[k] = c;
  }
  void removeCid(const std::string& k) {
    std::lock_guard<std::mutex> lk(cidMu_);
    cidMap_.erase(k);
  }

  int fd() const { return fd_; }
  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  void noGso() { gso_.store(false, std::memory_order_relaxed); }
  const sockAddr& local() const { return local_; }
  const uint8_t* resetSecret() const { return resetSecret_; }

 private:
  void run();
  void endListener();
  // Gives one datagram to its connection; `held` keeps the last connection's lock between
  // datagrams of the same connection.
  void dispatch(const sockAddr& from, const uint8_t* data, size_t len,
                std::vector<quicConn*>& touched, std::unique_lock<std::mutex>& held,
                quicConn*& heldConn);
  quicConn* lookup(const uint8_t* dcid, size_t len) {
    std::lock_guard<std::mutex> lk(cidMu_);
    auto it = cidMap_.find(cidKey(dcid, len));
    return it == cidMap_.end() ? nullptr : it->second;
  }
  std::shared_ptr<quicConn> newServerConn(const sockAddr& from, const uint8_t* data, size_t len);

  int fd_;
  int efd_ = -1;
  int tfd_ = -1;                    // the loop's timer (CLOCK_MONOTONIC, absolute)
  std::mutex timerMu_;              // arming tfd_, with sleepUntil_
  int64_t armedAt_ = INT64_MAX;     // when tfd_ fires (INT64_MAX: disarmed); under timerMu_
  const bool server_;
  const sockAddr local_;
  const quicOptions opts_;
  uint8_t tokenSecret_[kSecretLen];
  uint8_t resetSecret_[kSecretLen];
  std::atomic<int64_t> sleepUntil_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> gso_{true};
  bool gro_ = false;
  std::thread thread_;                             // the loop, joined by stop()
  std::atomic<int64_t> cutAt_{INT64_MAX};          // stop(): open connections are cut then

  // Engine loop only.
  std::vector<std::shared_ptr<quicConn>> conns_;
  std::shared_ptr<quicConn> client_;
  std::shared_ptr<const tlsConfig> cfg_;
  std::shared_ptr<platform::Context> ctx_;
  int watch_ = 0;
  bool listening_ = true;

  std::mutex cidMu_;
  std::unordered_map<std::string, quicConn*> cidMap_;

  std::mutex accMu_;
  std::condition_variable accCv_;
  std::deque<std::shared_ptr<quicConn>> accq_;
  bool ended_ = false;    // no more accepts
  bool closeReq_ = false;  // Close was called
};

// ---- quicConn: set-up -----------------------------------------------------------------------

ngtcp2_callbacks quicConn::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_new_token = onNewToken;
    cb.extend_max_local_streams_bidi = onExtendBidi;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCid;
  cb.remove_connection_id = onRemoveCid;
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAcked;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  return cb;
}

namespace {
// `localPayload` is localPathPayload of the peer: on such a path packets are that large from the
// start (the library would otherwise keep them within 1452 bytes).
void baseSettings(ngtcp2_settings* s, size_t localPayload) {
  ngtcp2_settings_default(s);
  s->initial_ts = nowTs();
  s->max_window = kMaxConnWindow;
  s->max_stream_window = kMaxStreamWindow;
  if (localPayload > 0) {
    s->no_tx_udp_payload_size_shaping = 1;
    s->max_tx_udp_payload_size = localPayload;
  }
}
void baseParams(ngtcp2_transport_params* p, const quicOptions& o, bool server) {
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = kStreamWindow;
  p->initial_max_stream_data_bidi_remote = kStreamWindow;
  p->initial_max_data = kConnWindow;
  // The one stream of a link is opened by the dialling side.
  p->initial_max_streams_bidi = server ? 1 : 0;
  p->initial_max_streams_uni = 0;
  p->max_idle_timeout = ngtcp2_duration(o.idleTimeout.count());
  p->max_udp_payload_size = kMaxRecvPacket;
}
}  // namespace

Error quicConn::initTLS(std::shared_ptr<const tlsConfig> cfg) {
  cfg_ = std::move(cfg);
  const tlsConfig& c = *cfg_;
  int rc = gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                                  GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rc < 0) {
    tls_ = nullptr;
    return Error::New(std::string("quic: tls: ") + gnutls_strerror(rc));
  }
  rc = gnutls_priority_set(tls_, c.quicPrio);
  if (rc >= 0) rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, c.cred);
  if (rc < 0) return Error::New(std::string("quic: tls: ") + gnutls_strerror(rc));
  int r2 = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                   : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (r2 != 0) return Error::New("quic: tls: configuring the session failed");
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_IGNORE);
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(c_, tls_);
  return {};
}

Error quicConn::initClient(const sockAddr& local, const sockAddr& remote,
                           std::shared_ptr<const tlsConfig> cfg,
                           std::shared_ptr<quicTokenStore::state> tokens,
                           std::shared_ptr<platform::Context> dialCtx) {
  local_ = local;
  remote_ = remote;
  localStr_ = local.str();
  remoteStr_ = remote.str();
  tokens_ = std::move(tokens);
  serverKey_ = remoteStr_;
  dialCtx_ = std::move(dialCtx);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  fillRandom(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  fillRandom(scid.data, kCidLen);
  maxPacket_ = std::max(kMaxPacket, localPathPayload(remote_));
  ngtcp2_settings s;
  baseSettings(&s, maxPacket_ > kMaxPacket ? maxPacket_ : 0);
  std::optional<std::vector<uint8_t>> token;
  if (tokens_) token = tokens_->pop(serverKey_);
  if (token) {
    s.token.base = token->data();
    s.token.len = token->size();
  }
  ngtcp2_transport_params p;
  baseParams(&p, opts_, false);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                   {const_cast<sockaddr*>(remote_.sa()), remote_.len},
                   nullptr};
  ngtcp2_callbacks cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&c_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                  nullptr, this);
  if (rv != 0) {
    c_ = nullptr;
    return ngtcp2Error("new connection", rv);
  }
  ngtcp2_conn_set_keep_alive_timeout(c_, ngtcp2_duration(opts_.keepAlive.count()));
  return initTLS(std::move(cfg));
}

Error quicConn::initServer(const sockAddr& local, const sockAddr& remote, const ngtcp2_pkt_hd& hd,
                           std::shared_ptr<const tlsConfig> cfg, const uint8_t* tokenSecret,
                           bool tokenValid) {
  local_ = local;
  remote_ = remote;
  localStr_ = local.str();
  remoteStr_ = remote.str();
  tokenSecret_ = tokenSecret;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  fillRandom(scid.data, kCidLen);
  maxPacket_ = std::max(kMaxPacket, localPathPayload(remote_));
  ngtcp2_settings s;
  baseSettings(&s, maxPacket_ > kMaxPacket ? maxPacket_ : 0);
  if (tokenValid) s.token = hd.token;  // the client's address is already validated
  ngtcp2_transport_params p;
  baseParams(&p, opts_, true);
  p.original_dcid = hd.dcid;
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                   {const_cast<sockaddr*>(remote_.sa()), remote_.len},
                   nullptr};
  ngtcp2_callbacks cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&c_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                                  this);
  if (rv != 0) {
    c_ = nullptr;
    return ngtcp2Error("new connection", rv);
  }
  ngtcp2_conn_set_keep_alive_timeout(c_, ngtcp2_duration(opts_.keepAlive.count()));
  cids_.push_back(cidKey(scid.data, scid.datalen));
  cids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
  return initTLS(std::move(cfg));
}

// ---- quicConn: callbacks --------------------------------------------------------------------

int quicConn::onHandshakeCompleted(ngtcp2_conn* c, void* ud) {
  auto* self = static_cast<quicConn*>(ud);
  self->handshakeDone_ = true;
  if (self->server_ && self->tokenSecret_ != nullptr) {
    // A token for the client's next connection, so it need not prove its address again.
    uint8_t token[NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN];
    auto n = ngtcp2_crypto_generate_regular_token(token, self->tokenSecret_, kSecretLen,
                                                  self->remote_.sa(), self->remote_.len, nowTs());
    if (n > 0) ngtcp2_conn_submit_new_token(c, token, size_t(n));
  }
  return 0;
}

int quicConn::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                               const uint8_t* data, size_t len, void* ud, void*) {
  auto* self = static_cast<quicConn*>(ud);
  if (sid != self->sid_) return 0;
  if (len > 0) {
    self->rxBytes_ += len;
    while (len > 0) {
      if (self->rx_.empty() || self->rx_.back().size() == self->rx_.back().capacity()) {
        if (self->rxSpare_.empty()) {
          self->rx_.emplace_back();
          self->rx_.back().reserve(kRxChunk);
        } else {
          self->rx_.push_back(std::move(self->rxSpare_.back()));
          self->rxSpare_.pop_back();
          self->sparesUsed_ = true;
        }
      }
      auto& b = self->rx_.back();
      size_t k = std::min(len, b.capacity() - b.size());
      b.insert(b.end(), data, data + k);
      data += k;
      len -= k;
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->rxFin_ = true;
  self->rxNotify_ = true;  // one wake-up per batch of packets, in afterInput
  return 0;
}

int quicConn::onAcked(ngtcp2_conn*, int64_t sid, uint64_t off, uint64_t len, void* ud, void*) {
  auto* self = static_cast<quicConn*>(ud);
  if (sid != self->sid_) return 0;
  self->txAcked_ = std::max(self->txAcked_, off + len);
  self->freeAcked();
  return 0;
}

int quicConn::onStreamOpen(ngtcp2_conn*, int64_t sid, void* ud) {
  auto* self = static_cast<quicConn*>(ud);
  if (!ngtcp2_is_bidi_stream(sid) || self->sid_ >= 0) return 0;
  self->sid_ = sid;
  if (self->server_) self->readyForAccept_ = true;
  return 0;
}

int quicConn::onStreamClose(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t, void* ud, void*) {
  auto* self = static_cast<quicConn*>(ud);
  if (sid != self->sid_) return 0;
  self->streamClosed_ = true;
  if (!self->rxFin_ && !self->rxErr_) self->rxErr_ = ErrQUICStreamReset();
  if (!self->txErr_ && !self->finSent_) self->txErr_ = ErrQUICStreamReset();
  self->wakeAll();
  return 0;
}

int quicConn::onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
  auto* self = static_cast<quicConn*>(ud);
  if (sid != self->sid_) return 0;
  if (!self->rxErr_) self->rxErr_ = ErrQUICStreamReset();
  self->rdCv_.notify_all();
  return 0;
}

int quicConn::onExtendBidi(ngtcp2_conn*, uint64_t, void* ud) {
  static_cast<quicConn*>(ud)->streamsBlocked_ = false;
  return 0;
}

int quicConn::onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* self = static_cast<quicConn*>(ud);
  cid->datalen = cidlen;
  fillRandom(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->eng_->resetSecret(), kSecretLen,
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string k = cidKey(cid->data, cid->datalen);
  self->cids_.push_back(k);
  if (self->server_) self->eng_->addCid(k, self);
  return 0;
}

int quicConn::onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* self = static_cast<quicConn*>(ud);
  std::string k = cidKey(cid->data, cid->datalen);
  auto it = std::find(self->cids_.begin(), self->cids_.end(), k);
  if (it != self->cids_.end()) self->cids_.erase(it);
  if (self->server_) self->eng_->removeCid(k);
  return 0;
}

int quicConn::onNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  auto* self = static_cast<quicConn*>(ud);
  if (self->tokens_ && token->len > 0) {
    self->tokens_->put(self->serverKey_, std::vector<uint8_t>(token->base, token->base + token->len));
  }
  return 0;
}

void quicConn::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

// ---- quicConn: sending ----------------------------------------------------------------------

// Sends everything ngtcp2 lets out now: stream bytes not yet sent (then FIN when asked for) and
// whatever else the connection owes (acknowledgements, window updates, retransmissions).
// Requires mu_.
void quicConn::sendLoop() {
  if (dead_ || c_ == nullptr) return;
  ngtcp2_tstamp ts = nowTs();
  size_t maxUdp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c_), maxPacket_);
  size_t quantum = ngtcp2_conn_get_send_quantum(c_);
  size_t maxPkts = std::clamp<size_t>(quantum / maxUdp, 1, kSendBatch);
  if (pktBuf_.size() < maxPkts * maxUdp) pktBuf_.resize(maxPkts * maxUdp);
  size_t sizes[kSendBatch];
  size_t npk = 0;
  size_t off = 0;  // packets lie back to back in pktBuf_, so that runs of them go out as one
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  bool blocked = false;  // the stream may not send more now (flow control)
  for (;;) {
    ngtcp2_vec v[16];
    size_t nv = 0;
    size_t total = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (sid_ >= 0 && !blocked && !txErr_ && !finSent_) {
      uint64_t off = txSent_;
      while (off < txWritten_ && nv < 16) {
        size_t bi = size_t((off - txBase_) / kTxBlock);
        size_t inb = size_t((off - txBase_) % kTxBlock);
        size_t k = size_t(std::min<uint64_t>(kTxBlock - inb, txWritten_ - off));
        v[nv].base = tx_[bi].get() + inb;
        v[nv].len = k;
        nv++;
        total += k;
        off += k;
      }
      bool all = off == txWritten_;
      if (finWanted_ && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      if (nv > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) sid = sid_;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c_, &ps.path, nullptr,
                                               pktBuf_.data() + off, maxUdp,
                                               &ndatalen, flags, sid, v, nv, ts);
    if (ndatalen >= 0) {
      txSent_ += uint64_t(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && size_t(ndatalen) == total) finSent_ = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (!txErr_) txErr_ = ErrQUICStreamReset();
        wrCv_.notify_all();
        continue;
      }
      if (npk > 0) flush(pktBuf_.data(), sizes, npk, ps.path.remote);
      fail(int(n), "write");
      return;
    }
    if (n == 0) break;
    sizes[npk++] = size_t(n);
    off += size_t(n);
    if (npk == maxPkts) break;
  }
  if (npk > 0) flush(pktBuf_.data(), sizes, npk, ps.path.remote);
  // Pacing before the first RTT sample would space packets by the 333 ms initial RTT estimate,
  // holding the client's Finished and first stream bytes back by some 20 ms on a fast path.
  if (!rttSampled_) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c_, &st);
    rttSampled_ = st.first_rtt_sample_ts != UINT64_MAX;
  }
  if (rttSampled_) ngtcp2_conn_update_pkt_tx_time(c_, ts);
  refreshExpiry();
}

// Sends n packets lying back to back in `buf`. Runs of equal-sized packets (the last of a run may
// be shorter) go to the kernel as one segmented send where it can (UDP_SEGMENT), which spares the
// per-packet cost of the socket layer. A full socket buffer drops the rest (QUIC takes that as
// loss); a failed socket ends the connection.
bool quicConn::flush(const uint8_t* buf, const size_t* sizes, size_t n, const ngtcp2_addr& to) {
  mmsghdr msgs[kSendBatch];
  iovec iov[kSendBatch];
  alignas(cmsghdr) char ctl[kSendBatch][CMSG_SPACE(sizeof(uint16_t))];
  bool connected = !server_;
  bool gso = eng_->gso();
  size_t nmsg = 0;
  size_t off = 0;
  for (size_t i = 0; i < n;) {
    size_t seg = sizes[i];
    size_t j = i + 1;
    size_t len = seg;
    if (gso) {
      while (j < n && sizes[j] <= seg && j - i < kGsoSegments && len + sizes[j] <= kGsoBytes) {
        len += sizes[j];
        bool last = sizes[j] < seg;
        j++;
        if (last) break;
      }
    }
    mmsghdr& m = msgs[nmsg];
    std::memset(&m, 0, sizeof m);
    iov[nmsg].iov_base = const_cast<uint8_t*>(buf + off);
    iov[nmsg].iov_len = len;
    m.msg_hdr.msg_iov = &iov[nmsg];
    m.msg_hdr.msg_iovlen = 1;
    if (!connected) {
      const ngtcp2_addr dst = to.addrlen > 0 ? to : ngtcp2_addr{remote_.sa(), remote_.len};
      m.msg_hdr.msg_name = dst.addr;
      m.msg_hdr.msg_namelen = dst.addrlen;
    }
    if (j - i > 1) {
      m.msg_hdr.msg_control = ctl[nmsg];
      m.msg_hdr.msg_controllen = sizeof ctl[nmsg];
      cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s16 = uint16_t(seg);
      std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    }
    nmsg++;
    off += len;
    i = j;
  }
  size_t done = 0;
  while (done < nmsg) {
    int r = ::sendmmsg(eng_->fd(), msgs + done, unsigned(nmsg - done), MSG_DONTWAIT);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    int e = errno;
    if (r < 0 && e == EINTR) continue;
    if (r < 0 && gso && (e == EIO || e == EINVAL || e == EOPNOTSUPP)) {
      // No segmentation offload on this path: send packets one by one from now on.
      eng_->noGso();
      size_t sent = 0;
      for (size_t k = 0; k < done; k++) sent += iov[k].iov_len;
      size_t skip = 0, i = 0;
      while (i < n && skip < sent) skip += sizes[i++];
      return flush(buf + skip, sizes + i, n - i, to);
    }
    if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS)) return true;
    if (r < 0 && e == ECONNREFUSED && connected) {
      die(Error::New("quic: connection refused"));
      return false;
    }
    if (r < 0 && server_) return true;  // one unreachable client must not end the others
    die(platform::detail::ErrnoError("quic: send", e));
    return false;
  }
  return true;
}

void quicConn::refreshExpiry() {
  if (c_ == nullptr || dead_) return;
  ngtcp2_tstamp t = ngtcp2_conn_get_expiry(c_);
  expiry_.store(t, std::memory_order_release);
  eng_->timerMoved(t);
}

// A fatal library error: tell the peer (unless it already closed) and end.
void quicConn::fail(int rv, const char* what) {
  if (dead_) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    die(ErrQUICPeerClosed());
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    die(ErrQUICIdle());
    return;
  }
  Error why = rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT
                  ? Error::WrapText(std::string("quic: handshake failed: ") + ngtcp2_strerror(rv),
                                    ErrQUICHandshake())
                  : ngtcp2Error(what, rv);
  if (rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_CLOSING &&
      rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ce, ngtcp2_conn_get_tls_alert(c_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    }
    uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    auto n = ngtcp2_conn_write_connection_close(c_, &ps.path, nullptr, buf, sizeof buf, &ce,
                                                nowTs());
    if (n > 0) {
      size_t sz = size_t(n);
      flush(buf, &sz, 1, ps.path.remote);
    }
  }
  die(why);
}

// Closes the connection cleanly (application close, no error) and ends it.
void quicConn::closeNow() {
  if (dead_) return;
  if (c_ != nullptr && !ngtcp2_conn_is_in_closing_period(c_) &&
      !ngtcp2_conn_is_in_draining_period(c_)) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, 0, nullptr, 0);
    uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    auto n = ngtcp2_conn_write_connection_close(c_, &ps.path, nullptr, buf, sizeof buf, &ce,
                                                nowTs());
    if (n > 0) {
      size_t sz = size_t(n);
      flush(buf, &sz, 1, ps.path.remote);
    }
  }
  die(platform::ErrClosed());
}

// Requires mu_. The connection takes no more calls into ngtcp2; the engine drops it.
void quicConn::die(const Error& why) {
  if (dead_) return;
  dead_ = true;
  err_ = why;
  expiry_.store(0, std::memory_order_release);
  dialCtx_.reset();
  wakeAll();
  eng_->wake();
}

// ---- quicConn: engine loop side -------------------------------------------------------------

void quicConn::input(const sockAddr& from, const uint8_t* data, size_t len) {
  if (dead_) return;
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                   {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  int rv = ngtcp2_conn_read_pkt(c_, &path, nullptr, data, len, nowTs());
  if (rv != 0) fail(rv, "read");
}

void quicConn::afterInput() {
  if (rxNotify_) {
    rxNotify_ = false;
    rdCv_.notify_one();
  }
  if (txNotify_) {
    txNotify_ = false;
    wrCv_.notify_all();
  }
  if (dead_) return;
  if (handshakeDone_) stCv_.notify_all();
  if (!server_ && handshakeDone_ && sid_ < 0 && !streamsBlocked_ && !noStream_) {
    int64_t sid;
    int rv = ngtcp2_conn_open_bidi_stream(c_, &sid, nullptr);
    if (rv == 0) {
      sid_ = sid;
      stCv_.notify_all();
    } else if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      streamsBlocked_ = true;  // until the server raises its limit
    } else {
      fail(rv, "open stream");
      return;
    }
  }
  sendLoop();
}

MonoTime quicConn::tick(MonoTime now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (dead_) return platform::kNoDeadline;
  if (dialCtx_ && (eng_->cancelled() || dialCtx_->Done())) {
    closeNow();
    err_ = Error::Wrap("quic: ", platform::ErrCanceled());
    return platform::kNoDeadline;
  }
  MonoTime next = platform::kNoDeadline;
  if (server_ && sid_ < 0) {
    MonoTime limit = created_ + opts_.firstStreamWait;
    if (now >= limit) {
      closeNow();
      err_ = ErrQUICNoStream();
      return platform::kNoDeadline;
    }
    next = std::min(next, limit);
  }
  if (localClosed_) {
    bool done = streamClosed_ || sid_ < 0 || (finSent_ && txAcked_ >= txWritten_);
    if (done || now >= lingerUntil_) {
      closeNow();
      return platform::kNoDeadline;
    }
    next = std::min(next, lingerUntil_);
  }
  if (!txSpare_.empty() || !rxSpare_.empty()) {
    if (sparesUsed_ || spareCheck_ == platform::kNoDeadline) {
      sparesUsed_ = false;
      spareCheck_ = now + kSpareIdle;
    } else if (now >= spareCheck_) {
      txSpare_.clear();
      rxSpare_.clear();
      spareCheck_ = platform::kNoDeadline;
    }
    if (spareCheck_ != platform::kNoDeadline) next = std::min(next, spareCheck_);
  }
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(c_);
  if (fromTs(exp) <= now) {
    int rv = ngtcp2_conn_handle_expiry(c_, nowTs());
    if (rv != 0) {
      fail(rv, "timer");
      return platform::kNoDeadline;
    }
    afterInput();
    if (dead_) return platform::kNoDeadline;
    exp = ngtcp2_conn_get_expiry(c_);
  }
  expiry_.store(exp, std::memory_order_release);
  return std::min(next, fromTs(exp));
}

void quicConn::abandon(const Error& why) {
  std::lock_guard<std::mutex> lk(mu_);
  if (dead_) return;
  closeNow();
  err_ = why;
}

Error quicConn::waitOpen() {
  std::unique_lock<std::mutex> lk(mu_);
  platform::BeforeBlocking();
  stCv_.wait(lk, [&] { return dead_ || sid_ >= 0; });
  dialCtx_.reset();
  if (dead_) return err_;
  return {};
}

// ---- quicConn: the stream -------------------------------------------------------------------

template <class Pred>
bool quicConn::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         const std::atomic<int64_t>& dl, Pred ready) {
  for (;;) {
    if (ready()) return true;
    MonoTime d = deadline(dl);
    if (d <= platform::MonoNow()) return false;
    platform::BeforeBlocking();
    if (d == platform::kNoDeadline) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, d);
    }
  }
}

void quicConn::consumed(size_t n) {
  if (dead_ || sid_ < 0) return;
  ngtcp2_conn_extend_max_stream_offset(c_, sid_, n);
  ngtcp2_conn_extend_max_offset(c_, n);
}

void quicConn::freeAcked() {
  while (!tx_.empty() && txAcked_ >= txBase_ + kTxBlock) {
    if (txSpare_.size() < kTxSpareBlocks) txSpare_.push_back(std::move(tx_.front()));
    tx_.pop_front();
    txBase_ += kTxBlock;
  }
  txNotify_ = true;  // one wake-up per batch of packets, in afterInput
}

Result<size_t> quicConn::read(std::span<uint8_t> buf) {
  std::unique_lock<std::mutex> lk(mu_);
  waitUntil(rdCv_, lk, rdl_, [&] {
    return localClosed_ || rxBytes_ > 0 || rxFin_ || rxErr_ || dead_;
  });
  if (localClosed_) return {0, platform::ErrClosed()};
  if (rxBytes_ > 0) {
    size_t got = 0;
    while (got < buf.size() && !rx_.empty()) {
      auto& b = rx_.front();
      size_t k = std::min(buf.size() - got, b.size() - rxOff_);
      std::memcpy(buf.data() + got, b.data() + rxOff_, k);
      got += k;
      rxOff_ += k;
      if (rxOff_ == b.size()) {
        if (rxSpare_.size() < kRxSpareChunks) {
          b.clear();
          rxSpare_.push_back(std::move(b));
        }
        rx_.pop_front();
        rxOff_ = 0;
      }
    }
    rxBytes_ -= got;
    if (got > 0) {
      consumed(got);
      sendLoop();
    }
    return {got, {}};
  }
  if (rxFin_) return {0, platform::ErrEOF()};
  if (rxErr_) return {0, rxErr_};
  if (dead_) return {0, err_.Is(ErrQUICPeerClosed()) ? platform::ErrEOF() : err_};
  return {0, platform::ErrTimeout()};
}

Result<size_t> quicConn::write(std::span<const std::span<const uint8_t>> bufs) {
  std::unique_lock<std::mutex> lk(mu_);
  size_t total = 0;
  for (std::span<const uint8_t> b : bufs) total += b.size();
  size_t done = 0;
  size_t bi = 0, off = 0;  // the buffer being copied and how far
  for (;;) {
    if (localClosed_) return {done, platform::ErrClosed()};
    if (dead_) return {done, err_};
    if (finWanted_) return {done, platform::ErrClosed()};
    if (txErr_) return {done, txErr_};
    if (done == total) return {done, {}};
    uint64_t inFlight = txWritten_ - txAcked_;
    if (inFlight < kTxBufferLimit) {
      size_t room = size_t(kTxBufferLimit - inFlight);
      size_t want = std::min(room, total - done);
      while (want > 0) {
        while (off == bufs[bi].size()) {
          ++bi;
          off = 0;
        }
        size_t inb = size_t((txWritten_ - txBase_) % kTxBlock);
        if (txWritten_ - txBase_ == tx_.size() * kTxBlock) {
          if (txSpare_.empty()) {
            tx_.emplace_back(new uint8_t[kTxBlock]);
          } else {
            tx_.push_back(std::move(txSpare_.back()));
            txSpare_.pop_back();
            sparesUsed_ = true;
          }
          inb = 0;
        }
        size_t k = std::min({want, kTxBlock - inb, bufs[bi].size() - off});
        std::memcpy(tx_.back().get() + inb, bufs[bi].data() + off, k);
        off += k;
        done += k;
        want -= k;
        txWritten_ += k;
      }
      sendLoop();
      continue;
    }
    bool ok = waitUntil(wrCv_, lk, wdl_, [&] {
      return localClosed_ || dead_ || txErr_ || txWritten_ - txAcked_ < kTxBufferLimit;
    });
    if (!ok) return {done, platform::ErrTimeout()};
  }
}

Error quicConn::closeWrite() {
  std::lock_guard<std::mutex> lk(mu_);
  if (localClosed_) return platform::ErrClosed();
  if (dead_) return err_;
  if (finWanted_) return {};
  finWanted_ = true;
  sendLoop();
  return {};
}

Error quicConn::close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (localClosed_) return platform::ErrClosed();
  localClosed_ = true;
  lingerUntil_ = platform::MonoNow() + kLinger;
  if (!dead_ && sid_ >= 0) {
    finWanted_ = true;
    if (!rxFin_ && !rxErr_) ngtcp2_conn_shutdown_stream_read(c_, sid_, 0);
    sendLoop();
  }
  wakeAll();
  eng_->wake();
  return {};
}

void quicConn::setReadDeadline(MonoTime t) {
  rdl_.store(toNs(t), std::memory_order_release);
  std::lock_guard<std::mutex> lk(mu_);
  rdCv_.notify_all();
}
void quicConn::setWriteDeadline(MonoTime t) {
  wdl_.store(toNs(t), std::memory_order_release);
  std::lock_guard<std::mutex> lk(mu_);
  wrCv_.notify_all();
}

// ---- quicEngine: the loop -------------------------------------------------------------------

void quicEngine::run() {
  engineThreads.fetch_add(1);
  prctl(PR_SET_TIMERSLACK, 1UL);  // ngtcp2's timers are often microseconds apart
  std::vector<uint8_t> bufs(kRecvBatch * kRecvSlot);
  std::vector<sockAddr> from(kRecvBatch);
  mmsghdr msgs[kRecvBatch];
  iovec iov[kRecvBatch];
  alignas(cmsghdr) char ctl[kRecvBatch][CMSG_SPACE(sizeof(int))];
  std::vector<quicConn*> touched;
  for (;;) {
    // 1. The listener's end.
    if (server_ && listening_) {
      bool close;
      {
        std::lock_guard<std::mutex> lk(accMu_);
        close = closeReq_;
      }
      if (close || cancelled()) endListener();
    }
    // 2. Timers, and connections that have ended.
    MonoTime now = platform::MonoNow();
    MonoTime next = platform::kNoDeadline;
    {
      std::lock_guard<std::mutex> lk(timerMu_);
      sleepUntil_.store(INT64_MAX, std::memory_order_release);  // a timer moving now wakes us
    }
    for (auto& c : conns_) next = std::min(next, c->tick(now));
    MonoTime cut = fromNs(cutAt_.load(std::memory_order_acquire));
    if (now >= cut) {
      for (auto& c : conns_) c->abandon(platform::ErrClosed());
    } else {
      next = std::min(next, cut);
    }
    for (size_t i = 0; i < conns_.size();) {
      if (conns_[i]->dead()) {
        for (auto& k : conns_[i]->cids()) removeCid(k);
        {
          // Remove any other key still pointing at it.
          std::lock_guard<std::mutex> lk(cidMu_);
          for (auto it = cidMap_.begin(); it != cidMap_.end();) {
            it = it->second == conns_[i].get() ? cidMap_.erase(it) : std::next(it);
          }
        }
        conns_[i] = std::move(conns_.back());
        conns_.pop_back();
      } else {
        i++;
      }
    }
    if (conns_.empty() && (!server_ || !listening_)) break;
    // 3. Sleep.
    {
      std::lock_guard<std::mutex> lk(timerMu_);
      const int64_t until = next == platform::kNoDeadline ? INT64_MAX - 1 : toNs(next);
      sleepUntil_.store(until, std::memory_order_release);
      armTimer(next == platform::kNoDeadline ? INT64_MAX : until);
    }
    pollfd p[3] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}, {tfd_, POLLIN, 0}};
    int r = ::ppoll(p, 3, nullptr, nullptr);
    sleepUntil_.store(0, std::memory_order_release);  // awake: the next round reads every timer
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p[1].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = ::read(efd_, &v, sizeof v);
      (void)n;
    }
    if (r > 0 && (p[2].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = ::read(tfd_, &v, sizeof v);
      (void)n;
    }
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR))) continue;
    // 4. Packets.
    touched.clear();
    bool socketFailed = false;
    for (int round = 0; round < 8; round++) {
      for (size_t i = 0; i < kRecvBatch; i++) {
        iov[i].iov_base = bufs.data() + i * kRecvSlot;
        iov[i].iov_len = kRecvSlot;
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = from[i].sa();
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        if (gro_) {
          msgs[i].msg_hdr.msg_control = ctl[i];
          msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
        }
      }
      int n = ::recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
        if (e == ECONNREFUSED && client_) {
          std::lock_guard<std::mutex> lk(client_->mu_);
          client_->die(Error::New("quic: connection refused"));
          break;
        }
        if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) continue;
        socketFailed = true;
        break;
      }
      std::unique_lock<std::mutex> held;
      quicConn* heldConn = nullptr;
      for (int i = 0; i < n; i++) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        from[i].len = msgs[i].msg_hdr.msg_namelen;
        // A run the kernel coalesced says its segment size; each segment is one datagram.
        size_t seg = msgs[i].msg_len;
        for (cmsghdr* cm = gro_ ? CMSG_FIRSTHDR(&msgs[i].msg_hdr) : nullptr; cm != nullptr;
             cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int g;
            std::memcpy(&g, CMSG_DATA(cm), sizeof g);
            if (g > 0) seg = size_t(g);
          }
        }
        const uint8_t* p = bufs.data() + size_t(i) * kRecvSlot;
        for (size_t left = msgs[i].msg_len; left > 0;) {
          size_t k = std::min(seg, left);
          // Larger than we announced: dropped.
          if (k <= kMaxRecvPacket) dispatch(from[i], p, k, touched, held, heldConn);
          p += k;
          left -= k;
        }
      }
      if (size_t(n) < kRecvBatch) break;
    }
    for (quicConn* c : touched) {
      std::lock_guard<std::mutex> lk(c->mu_);
      c->afterInput();
    }
    if (server_) {
      for (auto& c : conns_) {
        if (c->takeReady()) {
          std::lock_guard<std::mutex> lk(accMu_);
          if (!ended_) {
            accq_.push_back(c);
            accCv_.notify_one();
          } else {
            c->abandon(ErrQUICListenerEnded());
          }
        }
      }
    }
    if (socketFailed) {
      Error e = platform::detail::ErrnoError("quic: receive", errno);
      if (server_) endListener();
      for (auto& c : conns_) c->abandon(e);
    }
  }
  if (server_ && listening_) endListener();
  // Normally none is left; after a failed poll they end here, so none holds the engine.
  for (auto& c : conns_) c->abandon(platform::ErrClosed());
  conns_.clear();
  {
    std::lock_guard<std::mutex> lk(cidMu_);
    cidMap_.clear();
  }
  client_.reset();
  // Every connection has ended, so none sends on the socket any more.
  ::close(fd_);
  fd_ = -1;
  engineThreads.fetch_sub(1);
}

void quicEngine::endListener() {
  listening_ = false;
  if (watch_ != 0) {
    ctx_->DoneSignal().RemoveWatcher(watch_);
    watch_ = 0;
  }
  std::deque<std::shared_ptr<quicConn>> queued;
  {
    std::lock_guard<std::mutex> lk(accMu_);
    ended_ = true;
    queued.swap(accq_);
    accCv_.notify_all();
  }
  for (auto& c : queued) c->abandon(ErrQUICListenerEnded());
  for (auto& c : conns_) {
    if (c->pending()) c->abandon(ErrQUICListenerEnded());
  }
}

void quicEngine::dispatch(const sockAddr& from, const uint8_t* data, size_t len,
                          std::vector<quicConn*>& touched, std::unique_lock<std::mutex>& held,
                          quicConn*& heldConn) {
  quicConn* c = nullptr;
  if (client_) {
    c = client_.get();
  } else {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
    c = lookup(vc.dcid, vc.dcidlen);
    if (c == nullptr) {
      if (held.owns_lock()) held.unlock();  // making a connection looks at the others
      heldConn = nullptr;
      auto nc = newServerConn(from, data, len);
      if (!nc) return;
      c = nc.get();
    }
  }
  if (c != heldConn) {
    if (held.owns_lock()) held.unlock();
    held = std::unique_lock<std::mutex>(c->mu_);
    heldConn = c;
  }
  c->input(from, data, len);
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

std::shared_ptr<quicConn> quicEngine::newServerConn(const sockAddr& from, const uint8_t* data,
                                                    size_t len) {
  if (!listening_) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  size_t pending = 0;
  for (auto& c : conns_) pending += c->pending() ? 1 : 0;
  if (pending >= kMaxPending) return nullptr;
  bool tokenValid = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
    tokenValid = ngtcp2_crypto_verify_regular_token(hd.token.base, hd.token.len, tokenSecret_,
                                                    kSecretLen, from.sa(), from.len,
                                                    kTokenLifetime, nowTs()) == 0;
  }
  auto c = std::make_shared<quicConn>(shared_from_this(), true, opts_);
  if (Error e = c->initServer(local_, from, hd, cfg_, tokenSecret_, tokenValid)) return nullptr;
  for (auto& k : c->cids_) addCid(k, c.get());
  conns_.push_back(c);
  return c;
}

Result<std::shared_ptr<quicConn>> quicEngine::accept() {
  std::unique_lock<std::mutex> lk(accMu_);
  for (;;) {
    while (!accq_.empty()) {
      auto c = std::move(accq_.front());
      accq_.pop_front();
      if (!c->dead()) return {std::move(c), {}};
    }
    if (ended_ || closeReq_) return {nullptr, platform::ErrCanceled()};
    platform::BeforeBlocking();
    accCv_.wait(lk);
  }
}

// ---- the faces ------------------------------------------------------------------------------

// Owns an engine's loop: the last holder (the dialled stream; or the listener and the streams it
// accepted) stops and joins it on its way out, so the loop never outlives its owners.
class engineOwner {
 public:
  explicit engineOwner(std::shared_ptr<quicEngine> e) : e_(std::move(e)) {}
  ~engineOwner() { e_->stop(); }
  engineOwner(const engineOwner&) = delete;
  engineOwner& operator=(const engineOwner&) = delete;
  quicEngine& eng() { return *e_; }
  void start() { e_->start(); }

 private:
  std::shared_ptr<quicEngine> e_;
};

class quicStream final : public Conn {
 public:
  quicStream(std::shared_ptr<engineOwner> owner, std::shared_ptr<quicConn> c)
      : owner_(std::move(owner)), c_(std::move(c)) {}
  // Closes, then (as the last owner) waits for the closing to finish or be cut.
  ~quicStream() override {
    c_->close();
    owner_.reset();
  }
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->write({&buf, 1}); }
  Result<size_t> WriteBuffers(std::span<const std::span<const uint8_t>> bufs) override {
    return c_->write(bufs);
  }
  Error Close() override { return c_->close(); }
  Error CloseWrite() override { return c_->closeWrite(); }
  void SetReadDeadline(MonoTime t) override { c_->setReadDeadline(t); }
  void SetWriteDeadline(MonoTime t) override { c_->setWriteDeadline(t); }
  std::string LocalAddress() const override { return c_->localStr(); }
  std::string RemoteAddress() const override { return c_->remoteStr(); }

 private:
  std::shared_ptr<engineOwner> owner_;
  std::shared_ptr<quicConn> c_;
};

class quicListener final : public platform::Listener {
 public:
  quicListener(std::shared_ptr<engineOwner> o, std::string addr)
      : o_(std::move(o)), addr_(std::move(addr)) {}
  // Accepted streams still running keep the loop; the last of them joins it.
  ~quicListener() override { o_->eng().closeListener(); }
  Result<std::unique_ptr<Conn>> Accept() override {
    auto r = o_->eng().accept();
    if (!r.ok()) return {nullptr, r.err};
    return {std::make_unique<quicStream>(o_, std::move(r.value)), {}};
  }
  Error Close() override {
    o_->eng().closeListener();
    return {};
  }
  std::string Addr() const override { return addr_; }

 private:
  std::shared_ptr<engineOwner> o_;
  std::string addr_;
};

// Resolves "host:port" for UDP; an empty host is every address.
Result<addrinfo*> resolveUDP(const std::string& hostPort, bool passive, const std::string& what) {
  auto hp = platform::SplitHostPort(hostPort);
  if (!hp.ok()) return {nullptr, Error::Wrap(what, hp.err)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string host = hp.value.host;
  int g = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), hp.value.port.c_str(), &hints, &res);
  if (g != 0) {
    return {nullptr, Error::New(what + "lookup " + hp.value.host + ": " + gai_strerror(g))};
  }
  return {res, {}};
}

void socketBuffers(int fd) {
  int sz = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

}  // namespace

namespace {

// A connected UDP socket to the first usable address of `hostPort` and the client engine on it.
struct dialled {
  std::shared_ptr<quicEngine> eng;
  std::shared_ptr<quicConn> conn;
};
Result<dialled> newClient(const std::string& what, const std::string& hostPort,
                          std::shared_ptr<const tlsConfig> cfg,
                          std::shared_ptr<quicTokenStore::state> tokens,
                          std::shared_ptr<platform::Context> ctx, const quicOptions& opts) {
  auto res = resolveUDP(hostPort, false, what);
  if (!res.ok()) return {{}, res.err};
  Error last = Error::New(what + "no address");
  int fd = -1;
  sockAddr remote, local;
  for (addrinfo* ai = res.value; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::Wrap(what, platform::detail::ErrnoError("socket", errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::Wrap(what, platform::detail::ErrnoError("connect", errno));
      ::close(fd);
      fd = -1;
      continue;
    }
    std::memcpy(&remote.ss, ai->ai_addr, ai->ai_addrlen);
    remote.len = socklen_t(ai->ai_addrlen);
    break;
  }
  ::freeaddrinfo(res.value);
  if (fd < 0) return {{}, last};
  local.len = sizeof local.ss;
  if (::getsockname(fd, local.sa(), &local.len) != 0) {
    Error e = Error::Wrap(what, platform::detail::ErrnoError("getsockname", errno));
    ::close(fd);
    return {{}, e};
  }
  socketBuffers(fd);
  auto eng = std::make_shared<quicEngine>(fd, false, local, opts);
  auto c = std::make_shared<quicConn>(eng, false, opts);
  if (Error e = c->initClient(local, remote, std::move(cfg), std::move(tokens), std::move(ctx))) {
    return {{}, Error::Wrap(what, e)};
  }
  eng->addClient(c);
  return {{std::move(eng), std::move(c)}, {}};
}

}  // namespace

Result<std::unique_ptr<Conn>> QUICDial(std::shared_ptr<platform::Context> ctx,
                                       const std::string& hostPort,
                                       std::shared_ptr<const tlsConfig> cfg,
                                       quicTokenStore& tokens, quicOptions opts) {
  const std::string what = "dial quic " + hostPort + ": ";
  if (ctx && ctx->Done()) return {nullptr, Error::Wrap(what, platform::ErrCanceled())};
  auto d = newClient(what, hostPort, std::move(cfg), tokens.shared(), ctx, opts);
  if (!d.ok()) return {nullptr, d.err};
  // On failure the connection has ended, and the owner joins the loop on the way out.
  auto owner = std::make_shared<engineOwner>(d.value.eng);
  int watch = 0;
  if (ctx) watch = ctx->DoneSignal().AddWatcher(&quicEngine::cancelCb, d.value.eng.get());
  d.value.conn->sendFirst();
  owner->start();
  Error e = d.value.conn->waitOpen();
  if (ctx) ctx->DoneSignal().RemoveWatcher(watch);
  if (e) return {nullptr, Error::Wrap(what, e)};
  return {std::make_unique<quicStream>(std::move(owner), std::move(d.value.conn)), {}};
}

void TEST_QUICSegmentation(bool on) { segmentation.store(on); }
void TEST_QUICHostPackets(bool on) { hostPackets.store(on); }

size_t TEST_QUICPathPayload(const std::string& ipPort) {
  auto res = resolveUDP(ipPort, false, "");
  if (!res.ok()) return 0;
  sockAddr a;
  std::memcpy(&a.ss, res.value->ai_addr, res.value->ai_addrlen);
  a.len = socklen_t(res.value->ai_addrlen);
  ::freeaddrinfo(res.value);
  return localPathPayload(a);
}
size_t TEST_QUICEngineThreads() { return engineThreads.load(); }

Error TEST_QUICClientWithoutStream(const std::string& hostPort,
                                   std::shared_ptr<const tlsConfig> cfg, TEST_quicNoStream how) {
  auto d = newClient("test quic: ", hostPort, std::move(cfg), nullptr, nullptr, quicOptions{});
  if (!d.ok()) return d.err;
  engineOwner owner(d.value.eng);  // joins the loop on return (the connection has ended by then)
  d.value.conn->TEST_noStream();
  d.value.conn->sendFirst();
  owner.start();
  Error e;
  if (how != TEST_quicNoStream::vanishAfterInitial) e = d.value.conn->TEST_waitHandshake();
  if (!e && how == TEST_quicNoStream::stayUntilDropped) return d.value.conn->TEST_waitEnd();
  d.value.conn->TEST_end(how == TEST_quicNoStream::closeAfterHandshake);
  return e;
}

Result<std::unique_ptr<platform::Listener>> QUICListen(std::shared_ptr<platform::Context> ctx,
                                                       const std::string& hostPort,
                                                       std::shared_ptr<const tlsConfig> cfg,
                                                       quicOptions opts) {
  const std::string what = "listen quic " + hostPort + ": ";
  auto res = resolveUDP(hostPort, true, what);
  if (!res.ok()) return {nullptr, res.err};
  Error last = Error::New(what + "no address");
  int fd = -1;
  // IPv6 first: a wildcard IPv6 socket takes IPv4 too.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res.value; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) order.push_back(ai);
  }
  for (addrinfo* ai = res.value; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET6) order.push_back(ai);
  }
  for (addrinfo* ai : order) {
    fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::Wrap(what, platform::detail::ErrnoError("socket", errno));
      continue;
    }
    if (ai->ai_family == AF_INET6) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::Wrap(what, platform::detail::ErrnoError("bind", errno));
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(res.value);
  if (fd < 0) return {nullptr, last};
  sockAddr local;
  local.len = sizeof local.ss;
  ::getsockname(fd, local.sa(), &local.len);
  socketBuffers(fd);
  auto eng = std::make_shared<quicEngine>(fd, true, local, opts);
  eng->setListener(std::move(cfg), ctx ? ctx : platform::Context::Background());
  auto owner = std::make_shared<engineOwner>(std::move(eng));
  owner->start();
  return {std::make_unique<quicListener>(std::move(owner), local.str()), {}};
}

}  // namespace wayfold::core
