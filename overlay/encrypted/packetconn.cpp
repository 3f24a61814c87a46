// Encrypted packet connection:
//   WriteTo: check, copy into a pooled buffer, hand to the session manager (which seals and
//   sends on the session, or buffers and sends an init).
//   Reading loop (netManager, blocking its own inbox): routing datagram, taken whole ->
//   session manager's handleData; on a read error the loop ends and hands the error to a reader.
//   Delivery (reader inbox): a decrypted payload goes into the one-record hand-off slot, waiting
//   while it is full, giving up once the connection is found closed.
//   ReadFrom: restart the loop if needed, take one record from the slot, copy it out.
#include "overlay/encrypted/packetconn.h"

#include <sodium.h>

#include <cstring>

#include "overlay/types/error.h"

namespace wayfold::overlay::encrypted {

using platform::Error;
using platform::Result;

namespace {
// A signal that is always raised: Put with it offers a record without waiting.
const platform::Signal& raisedSignal() {
  static platform::Signal* s = [] {
    auto* sig = new platform::Signal;
    sig->Raise();
    return sig;
  }();
  return *s;
}
}  // namespace

// ---- netManager ----

void netManager::read() {
  inbox_.Act(nullptr, [this] { _read(); });
}

void netManager::_read() {
  if (running_) return;
  running_ = true;
  inbox_.Act(nullptr, [this] { _step(); });
}

void netManager::_step() {
  types::Addr from;
  // The datagram is taken whole, in its own buffer of exactly its length: no receive buffer to
  // copy through.
  Result<network::pooledBytes> r = pc_->pc_->ReadOwned(&from);
  if (r.ok()) {
    if (from.size() == edPubSize) {
      edPub key;
      std::memcpy(key.data(), from.bytes().data(), edPubSize);
      pc_->sessions_->handleData(&inbox_, key, std::move(r.value));
    }
    inbox_.Act(nullptr, [this] { _step(); });
    return;
  }
  running_ = false;
  if (pc_->pc_->IsClosed() && !closed_.Raised()) closed_.Raise();
  netReadInfo info;
  info.err = r.err;
  readCh_.Put(std::move(info), raisedSignal());  // dropped if a record waits already
}

void netManager::recv(actor::Inbox* from, const edPub& source, Bytes buf, size_t offset) {
  reader_.Act(from, [this, source, p = std::move(buf), offset]() mutable {
    netReadInfo info;
    info.from = source;
    info.data = std::move(p);
    info.offset = offset;
    readCh_.Put(std::move(info), closed_);  // gives up (drops it) once closed
  });
}

netReadInfo netManager::take() {
  for (;;) {
    std::optional<netReadInfo> v = readCh_.Take(never_);
    if (v) return std::move(*v);
  }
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
}

PacketConn::~PacketConn() {
  if (!pc_->IsClosed()) pc_->Close();
  // Deliveries waiting for a reader give up: nobody will read any more.
  network_.closed_.Raise();
  // The loop's read fails now that the routing connection is closed; wait for it to end.
  actor::Block(&network_.inbox(), [] {});
  actor::Block(&network_.inbox(), [] {});
  sessions_->stop();
  actor::Block(&network_.reader(), [] {});
  sessions_.reset();
  sodium_memzero(secretEd_.data(), secretEd_.size());
  sodium_memzero(secretBox_.data(), secretBox_.size());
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
  network_.read();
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
