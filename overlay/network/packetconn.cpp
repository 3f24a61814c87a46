#include "overlay/network/packetconn.h"

#include <algorithm>
#include <cstring>

#include "overlay/network/peers.h"
#include "overlay/network/router.h"

namespace wayfold::overlay::network {

using types::AsError;

// ---- Debug views ----

DebugSelfInfo Debug::GetSelf() { return core_->router_->GetSelf(); }
std::vector<DebugPeerInfo> Debug::GetPeers() { return core_->peers_->GetPeers(); }
std::vector<DebugTreeInfo> Debug::GetTree() { return core_->router_->GetTree(); }
std::vector<DebugPathInfo> Debug::GetPaths() { return core_->router_->GetPaths(); }
void Debug::SetDebugLookupLogger(std::function<void(const DebugLookupInfo&)> f) {
  core_->router_->SetDebugLookupLogger(std::move(f));
}

// ---- Creation and destruction ----

PacketConn::PacketConn()
    : Debug(nullptr),
      core_(std::make_unique<core>()),
      recv_(std::make_shared<readyQueue>()) {}

platform::Result<std::unique_ptr<PacketConn>> NewPacketConn(const privateKey& key,
                                                            std::vector<Option> opts) {
  std::unique_ptr<PacketConn> pc(new PacketConn());
  pc->core_->init(key, opts, pc.get());
  pc->Debug = network::Debug(pc->core_.get());
  return {std::move(pc), {}};
}

PacketConn::~PacketConn() {
  if (!IsClosed()) Close();
  {
    std::unique_lock<std::mutex> lock(handlersMu_);
    handlersCv_.wait(lock, [this] { return handlers_ == 0; });
  }
  core_->gate->close();
  {
    std::lock_guard<std::mutex> lock(readDeadline_.m);
    if (readDeadline_.timer) readDeadline_.timer->Stop();
  }
  // Closures may still hop between the router, the registry and this inbox; two rounds settle
  // every chain that can start once no link and no timer is left.
  for (int round = 0; round < 2; ++round) {
    actor::Drain(core_->router_.get());
    actor::Drain(core_->peers_.get());
    actor::Drain(this);
  }
  core_->router_.reset();
  core_->peers_.reset();
}

// ---- Links ----

platform::Error PacketConn::HandleConn(std::span<const uint8_t> key,
                                       std::shared_ptr<platform::Conn> conn, uint8_t prio) {
  {
    std::lock_guard<std::mutex> lock(handlersMu_);
    ++handlers_;
  }
  struct leave {
    PacketConn* pc;
    ~leave() {
      std::lock_guard<std::mutex> lock(pc->handlersMu_);
      if (--pc->handlers_ == 0) pc->handlersCv_.notify_all();
    }
  } guard{this};

  if (key.size() != publicKeySize) {
    conn->Close();
    return AsError(types::ErrBadKey);
  }
  publicKey k;
  std::memcpy(k.data(), key.data(), publicKeySize);
  if (k == core_->pub) {
    conn->Close();
    const platform::Error& cause = AsError(types::ErrBadKey);
    return platform::Error::WrapText(
        cause.text() + ": Expected " + keyHex(core_->pub) + ", Found " + keyHex(k), cause);
  }
  types::Error addErr = types::ErrUndefined;
  std::unique_ptr<peer> p = core_->peers_->addPeer(conn, prio, k, &addErr);
  if (!p) {
    conn->Close();
    return AsError(types::ErrClosed);
  }
  platform::Error result = p->handler();
  types::Error rmErr = core_->peers_->removePeer(p.get());
  p->drain();
  p.reset();
  conn->Close();
  if (rmErr != types::ErrUndefined) return AsError(rmErr);
  return result;
}

// ---- Datagrams ----

uint64_t PacketConn::MTU() const {
  uint64_t max = core_->config_.peerMaxMessageSize;
  return max > trafficOverhead ? max - trafficOverhead : 0;
}

types::Addr PacketConn::LocalAddr() const { return types::Addr(core_->pub); }

types::Error PacketConn::checkWrite(size_t size, const types::Addr& addr) const {
  if (IsClosed()) return types::ErrClosed;
  if (addr.size() != publicKeySize) return types::ErrBadAddress;
  if (size > MTU()) return types::ErrOversizedMessage;
  return types::ErrUndefined;
}

void PacketConn::send(trafficPtr t, const types::Addr& addr) {
  t->source = core_->pub;
  std::memcpy(t->dest.data(), addr.bytes().data(), publicKeySize);
  t->watermark = ~uint64_t(0);
  core_->router_->sendTraffic(std::move(t));
}

platform::Result<size_t> PacketConn::WriteTo(std::span<const uint8_t> data,
                                             const types::Addr& addr) {
  if (types::Error e = checkWrite(data.size(), addr); e != types::ErrUndefined) {
    return {0, AsError(e)};
  }
  trafficPtr t = allocTraffic();
  t->setPayload(data);
  send(std::move(t), addr);
  return {data.size(), {}};
}

platform::Result<size_t> PacketConn::WriteOwned(pooledBytes payload, const types::Addr& addr) {
  const size_t n = payload->size();
  if (types::Error e = checkWrite(n, addr); e != types::ErrUndefined) return {0, AsError(e)};
  trafficPtr t = allocTraffic();
  t->payload = std::move(payload);  // the record's empty buffer goes back to the pool
  send(std::move(t), addr);
  return {n, {}};
}

void PacketConn::SendLookup(std::span<const uint8_t> key) {
  publicKey k{};
  std::memcpy(k.data(), key.data(), std::min(key.size(), publicKeySize));
  core_->router_->sendLookup(k);
}

// As handleTrafficBatch: on the caller's thread when the connection is idle.
void PacketConn::handleTraffic(actor::Inbox* from, trafficPtr t) {
  actor::PostOrAct(this, from,
                   [this, t = std::move(t)]() mutable { _handleTraffic(std::move(t)); });
}

// The taker only while nothing is queued for readers, ready or in recvq, and the reader holds
// nothing it took: the reader would hand those on after what the taker takes now.
bool PacketConn::offer(trafficPtr& t) {
  return taker_ && recvq_.empty() && recv_->n.load(std::memory_order_acquire) == 0 &&
         !recv_->inHand.load(std::memory_order_acquire) && !closed_.Raised() &&
         taker_(t->source, t->payload);
}

// Delivery: to the taker, else straight to a waiting reader, else into recvq under the 25 ms
// rule. Straight only while recvq is empty: the count of requests can exceed the readers that
// wait (a read that gave up leaves its request counted, and one that found the ready queue full
// counts too), and a record that went past those still in recvq would reach the reader before
// them.
void PacketConn::_handleTraffic(trafficPtr t) {
  WAYFOLD_ASSERT_ON(*this);
  if (t->dest != core_->pub) return;
  if (offer(t)) return;
  if (recvReady_ > 0 && recvq_.empty()) {
    std::unique_lock<std::mutex> l(recv_->mu);
    // Bounded: past kReadyQueue (reads that gave up piled up requests) records wait in recvq.
    if (recv_->q.size() < kReadyQueue) {
      if (closed_.Raised()) return;  // discarded, as a hand-off that gave up
      recv_->q.push_back(std::move(t));
      recv_->n.store(recv_->q.size(), std::memory_order_release);
      --recvReady_;
      l.unlock();  // a woken reader then finds the lock free
      recv_->cv.notify_all();
      return;
    }
  }
  recvq_.pushLimited(pqPacket(std::move(t)), platform::MonoNow());
}

// An idle connection takes the batch on the router's thread (it never waits there).
void PacketConn::handleTrafficBatch(actor::Inbox* from, trafficBatch b) {
  actor::PostOrAct(this, from, [this, b = std::move(b)]() mutable { _handleTrafficBatch(b); });
}

// Delivery of several records: a waiting reader's request takes as many as the ready queue has
// room for (as a request that finds records in recvq does), the rest wait in recvq. Straight only
// while recvq is empty, as for one record.
void PacketConn::_handleTrafficBatch(trafficBatch& b) {
  WAYFOLD_ASSERT_ON(*this);
  size_t i = 0;
  if (taker_) {
    for (; i < b.size(); ++i) {
      if (b[i]->dest != core_->pub) continue;
      if (!offer(b[i])) break;
    }
  }
  if (recvReady_ > 0 && recvq_.empty()) {
    size_t moved = 0;
    {
      std::lock_guard<std::mutex> l(recv_->mu);
      if (closed_.Raised()) {  // discarded, as a hand-off that gave up
        b.clear();
        return;
      }
      for (; i < b.size() && recv_->q.size() < kReadyQueue; ++i) {
        if (b[i]->dest != core_->pub) continue;
        recv_->q.push_back(std::move(b[i]));
        ++moved;
      }
      if (moved != 0) recv_->n.store(recv_->q.size(), std::memory_order_release);
    }
    if (moved != 0) {
      recv_->cv.notify_all();  // after the lock is let go: a woken reader finds it free
      --recvReady_;
    }
  }
  if (i < b.size()) {
    const platform::MonoTime now = platform::MonoNow();
    for (; i < b.size(); ++i) {
      if (b[i]->dest == core_->pub) recvq_.pushLimited(pqPacket(std::move(b[i])), now);
    }
  }
  b.clear();
}

// A read request: whatever recvq holds goes to the ready queue, as much as fits, or, with nothing
// there, the request is counted so that the next delivery goes straight to a reader. Never waits,
// so it may run on the reader's own thread.
void PacketConn::_doPop() {
  WAYFOLD_ASSERT_ON(*this);
  size_t moved = 0;
  {
    std::lock_guard<std::mutex> l(recv_->mu);
    while (recv_->q.size() < kReadyQueue) {
      auto info = recvq_.pop();
      if (!info) break;
      if (!closed_.Raised()) recv_->q.push_back(info->packet.takeTraffic());
      ++moved;
    }
    if (moved != 0) recv_->n.store(recv_->q.size(), std::memory_order_release);
  }
  if (moved != 0) recv_->cv.notify_all();
  if (moved == 0) ++recvReady_;
}

size_t PacketConn::nextRecords(platform::Error& err, std::vector<trafficPtr>& out, size_t max) {
  if (IsClosed()) {
    err = AsError(types::ErrClosed);
    return 0;
  }
  // A new read: whatever the last one took has been handed on.
  recv_->inHand.store(false, std::memory_order_release);
  auto takeReady = [&]() {
    size_t n = 0;
    if (!recv_->q.empty()) recv_->inHand.store(true, std::memory_order_relaxed);
    while (n < max && !recv_->q.empty()) {
      out.push_back(std::move(recv_->q.front()));
      recv_->q.pop_front();
      ++n;
    }
    recv_->n.store(recv_->q.size(), std::memory_order_release);
    return n;
  };
  {
    std::lock_guard<std::mutex> l(recv_->mu);
    if (size_t n = takeReady(); n != 0) return n;
  }
  // When the inbox is idle the request runs here: queued records are ready before the wait
  // below, and no worker is woken to move them.
  actor::Post(this, [this] { _doPop(); });
  std::shared_ptr<platform::Signal> cancel;
  {
    std::lock_guard<std::mutex> lock(readDeadline_.m);
    cancel = readDeadline_.cancel;
  }
  auto waiting = [&] {
    return recv_->n.load(std::memory_order_acquire) != 0 || cancel->Raised() || IsClosed();
  };
  bool spun = false;
  if (recv_->spin.load(std::memory_order_relaxed)) spun = spinBriefly(waiting);
  std::unique_lock<std::mutex> l(recv_->mu);
  auto ready = [&] { return !recv_->q.empty() || cancel->Raised() || IsClosed(); };
  if (!ready()) {
    const auto start = std::chrono::steady_clock::now();
    l.unlock();
    platform::BeforeBlocking();
    l.lock();
    recv_->cv.wait(l, ready);
    recv_->spin.store(std::chrono::steady_clock::now() - start <= kReadSpin,
                      std::memory_order_relaxed);
  } else if (spun) {
    recv_->spin.store(true, std::memory_order_relaxed);
  }
  if (!IsClosed()) {
    if (size_t n = takeReady(); n != 0) return n;
  }
  err = AsError(IsClosed() ? types::ErrClosed : types::ErrTimeout);
  return 0;
}

trafficPtr PacketConn::nextRecord(platform::Error& err) {
  thread_local std::vector<trafficPtr> one;  // keeps its storage: no allocation per read
  one.clear();
  if (nextRecords(err, one, 1) == 0) return nullptr;
  trafficPtr t = std::move(one[0]);
  one.clear();
  return t;
}

platform::Result<size_t> PacketConn::ReadFrom(std::span<uint8_t> buf, types::Addr* from) {
  platform::Error err;
  trafficPtr t = nextRecord(err);
  if (!t) return {0, err};
  std::span<const uint8_t> payload = t->payloadBytes();
  size_t n = std::min(buf.size(), payload.size());
  if (n) std::memcpy(buf.data(), payload.data(), n);
  if (from) *from = types::Addr(t->source);
  return {n, {}};
}

platform::Result<pooledBytes> PacketConn::ReadOwned(types::Addr* from) {
  platform::Error err;
  trafficPtr t = nextRecord(err);
  if (!t) return {nullptr, err};
  if (from) *from = types::Addr(t->source);
  return {std::move(t->payload), {}};  // the record goes back to its pool without it
}

platform::Result<size_t> PacketConn::ReadOwnedBatch(
    std::vector<std::pair<pooledBytes, types::Addr>>& out, size_t max) {
  platform::Error err;
  thread_local std::vector<trafficPtr> records;
  records.clear();
  const size_t n = nextRecords(err, records, max);
  if (n == 0) return {0, err};
  for (trafficPtr& t : records) out.emplace_back(std::move(t->payload), types::Addr(t->source));
  records.clear();  // the records go back to their pool without their payloads
  return {n, {}};
}

// ---- Deadlines ----

platform::Error PacketConn::SetDeadline(platform::MonoTime t) { return SetReadDeadline(t); }

platform::Error PacketConn::SetWriteDeadline(platform::MonoTime) { return {}; }

platform::Error PacketConn::SetReadDeadline(platform::MonoTime t) {
  std::lock_guard<std::mutex> lock(readDeadline_.m);
  deadline& d = readDeadline_;
  if (d.guard->claim() && d.timer) d.timer->Stop();
  if (d.cancel->Raised()) d.cancel = std::make_shared<platform::Signal>();
  d.guard = std::make_shared<once>();
  d.timer.reset();
  if (t != platform::MonoTime{} && t != platform::kNoDeadline) {
    platform::Duration left = t - platform::MonoNow();
    if (left < platform::Duration::zero()) left = platform::Duration::zero();
    d.timer = platform::AfterFunc(left, [g = d.guard, c = d.cancel, ready = recv_] {
      if (!g->claim()) return;
      c->Raise();
      ready->kick();
    });
  }
  return {};
}

// ---- Close ----

platform::Error PacketConn::Close() {
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (closed_.Raised()) return AsError(types::ErrClosed);
  closed_.Raise();
  {
    // Wake every waiting reader: they see `closed` once their signal is raised.
    std::lock_guard<std::mutex> dl(readDeadline_.m);
    readDeadline_.cancel->Raise();
  }
  recv_->kick();
  core_->peers_->closeAll();
  router* r = core_->router_.get();
  actor::Block(r, [r] { r->_shutdown(); });
  return {};
}

}  // namespace wayfold::overlay::network
