// Encrypted packet connection:
//   WriteTo: check, copy into a pooled buffer, hand to the session manager (which seals and
//   sends on the session, or buffers and sends an init).
//   Reading loop (netManager, blocking its own inbox): routing datagram, taken whole ->
//   session manager's handleData; on a read error the loop ends and hands the error to a reader.
//   Delivery (on the session's inbox): a decrypted payload goes into the short hand-off queue,
//   waiting while it is full, giving up once the connection is found closed.
//   ReadFrom: restart the loop if needed, take one record from the queue, copy it out.
#include "overlay/encrypted/packetconn.h"

#include <sodium.h>

#include <cstring>

#include "overlay/types/error.h"

namespace wayfold::overlay::encrypted {

using platform::Error;
using platform::Result;

// ---- netManager ----

void netManager::read() {
  inbox_.Act(nullptr, [this] { _read(); });
}

void netManager::_read() {
  if (running_.load(std::memory_order_relaxed)) return;
  running_.store(true, std::memory_order_release);
  inbox_.Act(nullptr, [this] { _step(); });
}

void netManager::_step() {
  // Datagrams are taken whole, each in its own buffer of exactly its length (no receive buffer to
  // copy through), and as many at once as are ready, so a backlog costs one wake-up.
  thread_local std::vector<std::pair<network::pooledBytes, types::Addr>> batch;
  batch.clear();
  Result<size_t> r = pc_->pc_->ReadOwnedBatch(batch, kReadBatch);
  if (r.ok()) {
    auto large = [](const network::pooledBytes& d) {
      return d->size() >= kParallelSealMin && (*d)[0] == sessionTypeTraffic;
    };
    for (size_t i = 0; i < batch.size(); ++i) {
      auto& [d, from] = batch[i];
      if (from.size() != edPubSize) continue;
      edPub key;
      std::memcpy(key.data(), from.bytes().data(), edPubSize);
      // A run of large traffic datagrams from one key goes to its session at once, to be opened
      // on several cores.
      size_t run = 1;
      while (large(d) && i + run < batch.size() && large(batch[i + run].first) &&
             batch[i + run].second == from) {
        ++run;
      }
      if (run > 1) {
        std::vector<Datagram> ds;
        for (size_t k = 0; k < run; ++k) ds.push_back(std::move(batch[i + k].first));
        if (!pc_->sessions_->sendTrafficBatch(&inbox_, key, ds)) {
          for (Datagram& one : ds) pc_->sessions_->handleData(&inbox_, key, std::move(one));
        }
        i += run - 1;
        continue;
      }
      // Traffic of a known session skips the manager's inbox.
      if (d->empty() || (*d)[0] != sessionTypeTraffic ||
          !pc_->sessions_->sendTraffic(&inbox_, key, d)) {
        pc_->sessions_->handleData(&inbox_, key, std::move(d));
      }
    }
    batch.clear();
    inbox_.Act(nullptr, [this] { _step(); });
    return;
  }
  // Cleared before the error is offered, so that a reader woken by it restarts the loop.
  running_.store(false, std::memory_order_release);
  if (pc_->pc_->IsClosed() && !closed_.Raised()) close();
  netReadInfo info;
  info.err = r.err;
  std::lock_guard lk(qmu_);
  if (q_.size() < kReadQueue) {  // offered without waiting: dropped when the queue is full
    q_.push_back(std::move(info));
    n_.store(q_.size(), std::memory_order_release);
    qcv_.notify_all();
  }
}

void netManager::close() {
  std::lock_guard lk(qmu_);
  closed_.Raise();
  qcv_.notify_all();
}

bool netManager::takeDirect(const network::publicKey& source, network::pooledBytes& datagram) {
  // Large ones go through the loop, which hands runs of them to their session to be opened on
  // several cores.
  if (datagram->empty() || (*datagram)[0] != sessionTypeTraffic ||
      datagram->size() >= kParallelSealMin || closed_.Raised()) {
    return false;
  }
  if (n_.load(std::memory_order_acquire) + direct_.load(std::memory_order_acquire) >= kReadQueue) {
    return false;  // a reader that falls behind meets the reading loop's back-pressure
  }
  edPub key;
  std::memcpy(key.data(), source.data(), edPubSize);
  direct_.fetch_add(1, std::memory_order_relaxed);
  if (pc_->sessions_->sendTrafficNoWait(key, datagram, &direct_)) return true;
  direct_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void netManager::recv(actor::Inbox* from, const edPub& source, Bytes buf, size_t offset) {
  netReadInfo info;
  info.from = source;
  info.data = std::move(buf);
  info.offset = offset;
  std::unique_lock lk(qmu_);
  if (from == nullptr && receiver_ && q_.empty() && !holding_ && !closed_.Raised()) {
    // A later payload of the same session comes only after this call returns (its session runs
    // one closure at a time), so the lock need not be held while the receiver runs.
    const auto r = receiver_;
    lk.unlock();
    if ((*r)(source, std::span<const uint8_t>(info.data->data() + offset,
                                              info.data->size() - offset))) {
      return;
    }
    lk.lock();
  }
  if (from != nullptr && q_.size() >= kReadQueue && !closed_.Raised()) {
    // Full: the session waits for room, and what feeds it stalls behind it (back-pressure).
    lk.unlock();
    platform::BeforeBlocking();
    lk.lock();
    qcv_.wait(lk, [this] { return q_.size() < kReadQueue || closed_.Raised(); });
  }
  if (closed_.Raised()) return;  // given up: nobody will read it
  q_.push_back(std::move(info));
  n_.store(q_.size(), std::memory_order_release);
  lk.unlock();  // a woken reader then finds the lock free
  qcv_.notify_all();
}

void netManager::setReceiver(std::function<bool(const edPub&, std::span<const uint8_t>)> r) {
  std::lock_guard lk(qmu_);
  if (r) {
    receiver_ = std::make_shared<const std::function<bool(const edPub&, std::span<const uint8_t>)>>(
        std::move(r));
  } else {
    receiver_.reset();
  }
}

netReadInfo netManager::take() {
  if (spin_.load(std::memory_order_relaxed)) {
    network::spinBriefly([this] { return n_.load(std::memory_order_acquire) != 0; });
  }
  std::unique_lock lk(qmu_);
  holding_ = false;  // whatever the last call returned has been handed on
  auto expired = [this] {
    return deadline_ != platform::kNoDeadline && platform::MonoNow() >= deadline_;
  };
  auto ready = [&] { return !q_.empty() || closed_.Raised() || expired(); };
  if (!ready()) {
    const auto start = std::chrono::steady_clock::now();
    lk.unlock();
    platform::BeforeBlocking();
    lk.lock();
    // Woken by a record, by close, and by setDeadline; a deadline set before the wait passes
    // while it waits.
    while (!ready()) {
      if (deadline_ == platform::kNoDeadline) {
        qcv_.wait(lk);
      } else {
        qcv_.wait_until(lk, deadline_);
      }
    }
    spin_.store(std::chrono::steady_clock::now() - start <= network::kReadSpin,
                std::memory_order_relaxed);
  }
  if (q_.empty()) {  // closed or past the deadline: whatever the reading loop is doing
    netReadInfo info;
    info.err = types::AsError(closed_.Raised() ? types::ErrClosed : types::ErrTimeout);
    return info;
  }
  netReadInfo info = std::move(q_.front());
  q_.pop_front();
  n_.store(q_.size(), std::memory_order_release);
  holding_ = true;
  const bool wasFull = q_.size() + 1 == kReadQueue;
  lk.unlock();
  if (wasFull) qcv_.notify_all();  // room for a delivery that waits
  return info;
}

void netManager::setDeadline(platform::MonoTime t) {
  std::lock_guard lk(qmu_);
  deadline_ = t == platform::MonoTime{} ? platform::kNoDeadline : t;
  qcv_.notify_all();
}

// ---- PacketConn ----

PacketConn::PacketConn(std::unique_ptr<network::PacketConn> pc, const edPriv& secretEd,
                       sessionConfig cfg)
    : Debug(nullptr),
      pc_(std::move(pc)),
      secretEd_(secretEd),
      secretBox_(toBox(secretEd)),
      sessions_(
          std::make_unique<sessionManager>(secretEd, static_cast<sessionOutlet&>(*this), cfg)),
      network_(this) {
  Debug = encrypted::Debug(sessions_.get());
  pc_->SetTaker([this](const network::publicKey& source, network::pooledBytes& d) {
    return network_.takeDirect(source, d);
  });
}

PacketConn::~PacketConn() {
  if (!pc_->IsClosed()) pc_->Close();
  // A delivery that offered a datagram to takeDirect before the close ends with this; later
  // ones see the connection closed and do not offer.
  actor::Block(pc_.get(), [] {});
  // Deliveries waiting for a reader give up: nobody will read any more.
  network_.close();
  // The loop's read fails now that the routing connection is closed; wait for it to end.
  actor::Block(&network_.inbox(), [] {});
  actor::Block(&network_.inbox(), [] {});
  sessions_->stop();
  sessions_.reset();
  sodium_memzero(secretEd_.data(), secretEd_.size());
  sodium_memzero(secretBox_.data(), secretBox_.size());
}

Error PacketConn::Close() {
  // First, so that a reader waits on nothing the routing layer does while it shuts down.
  network_.close();
  return pc_->Close();
}

Result<size_t> PacketConn::WriteTo(std::span<const uint8_t> data, const types::Addr& addr) {
  if (network_.closed().Raised()) return {0, types::AsError(types::ErrClosed)};
  if (addr.size() != edPubSize) return {0, types::AsError(types::ErrBadAddress)};
  if (data.size() > MTU()) return {0, types::AsError(types::ErrOversizedMessage)};
  edPub key;
  std::memcpy(key.data(), addr.bytes().data(), edPubSize);
  // The copy leaves room in front for the next key, which the session seals with it.
  Bytes buf = allocBytes(sessionSendHeadroom + data.size());
  if (!data.empty()) std::memcpy(buf->data() + sessionSendHeadroom, data.data(), data.size());
  sessions_->writeTo(key, std::move(buf), sessionSendHeadroom);
  return {data.size(), {}};
}

Result<size_t> PacketConn::ReadFrom(std::span<uint8_t> buf, types::Addr* from) {
  // Restarts the reading loop if it has ended (it clears `running` before it hands on its error).
  if (network_.mayBeStopped()) network_.read();
  netReadInfo info = network_.take();
  if (info.err) return {0, info.err};
  const size_t n = std::min(buf.size(), info.data->size() - info.offset);
  if (n != 0) std::memcpy(buf.data(), info.data->data() + info.offset, n);
  if (from != nullptr) *from = types::Addr(std::span<const uint8_t>(info.from));
  return {n, {}};
}

void PacketConn::sendTo(const edPub& to, std::span<const uint8_t> msg) {
  (void)pc_->WriteTo(msg, types::Addr(std::span<const uint8_t>(to)));  // failures are silent
}

void PacketConn::sendDatagram(const edPub& to, network::pooledBytes msg) {
  (void)pc_->WriteOwned(std::move(msg), types::Addr(std::span<const uint8_t>(to)));  // silent too
}

void PacketConn::deliver(actor::Inbox* from, const edPub& source, Bytes buf, size_t offset) {
  network_.recv(from, source, std::move(buf), offset);
}

Result<std::unique_ptr<PacketConn>> NewPacketConn(const edPriv& secretEd,
                                                  std::vector<network::Option> opts,
                                                  sessionConfig cfg) {
  network::privateKey key;
  std::memcpy(key.data(), secretEd.data(), key.size());
  Result<std::unique_ptr<network::PacketConn>> r = network::NewPacketConn(key, std::move(opts));
  sodium_memzero(key.data(), key.size());
  if (r.err) return {nullptr, r.err};
  return {std::unique_ptr<PacketConn>(new PacketConn(std::move(r.value), secretEd, cfg)), {}};
}

}  // namespace wayfold::overlay::encrypted
