// Session protocol, in the order a session comes to life:
//   1. writeTo with no session: buffer the packet, send an init offering two fresh key pairs;
//   2. handleData: an init or ack that opens and verifies creates the session (absorbing the
//      buffer, whose keys become the session's send and next pairs) and updates it; an init that is
//      newer than the last one seen is answered with an ack;
//   3. traffic: sealed under the shared key of the two sides' current pairs, carrying the sender's
//      next public key, so that each side can roll forward when it hears from the other;
//   4. expiry: idle sessions and unanswered buffers are dropped after their timeouts.
#include "overlay/encrypted/session.h"

#include <sodium.h>

#include <cstring>

#include "overlay/encrypted/crypto_pool.h"
#include "platform/signal.h"

namespace wayfold::overlay::encrypted {

using platform::MonoNow;

namespace {
void wipe(void* p, size_t n) { sodium_memzero(p, n); }
}  // namespace

template <class F>
std::shared_ptr<platform::Timer> sessionManager::afterFunc(platform::Duration d,
                                                           actor::Inbox* target, F fire) {
  std::shared_ptr<timerGate> gate = gate_;
  return platform::AfterFunc(d, [gate, target, fire]() {
    std::lock_guard lk(gate->mu);
    if (!gate->open) return;
    target->Act(nullptr, fire);
  });
}

// ---------------------------------------------------------------------------------------------
// Manager

sessionManager::sessionManager(const edPriv& secretEd, sessionOutlet& outlet, sessionConfig cfg)
    : secretEd_(secretEd), secretBox_(toBox(secretEd)), outlet_(outlet), cfg_(cfg) {}

sessionManager::~sessionManager() {
  stop();
  edPriv* ed = const_cast<edPriv*>(&secretEd_);
  boxPriv* box = const_cast<boxPriv*>(&secretBox_);
  wipe(ed->data(), ed->size());
  wipe(box->data(), box->size());
}

void sessionManager::stop() {
  {
    std::lock_guard lk(gate_->mu);
    if (!gate_->open) return;
    gate_->open = false;
  }
  std::vector<sessionInfo*> all;
  {
    std::unique_lock lk(indexMu_);
    indexOpen_ = false;
    index_.clear();
  }
  actor::Block(&actor_, [this, &all] {
    stopped_ = true;
    for (auto& [key, b] : buffers_) {
      if (b->timer) b->timer->Stop();
      wipe(b->currentPriv.data(), b->currentPriv.size());
      wipe(b->nextPriv.data(), b->nextPriv.size());
    }
    buffers_.clear();
    for (auto& s : all_) all.push_back(s.get());
  });
  for (sessionInfo* s : all) {
    actor::Block(&s->inbox_, [s] {
      if (s->timer_) s->timer_->Stop();
      s->timer_.reset();
      s->live_ = false;
    });
  }
  actor::Block(&actor_, [] {});  // whatever the sessions posted back
}

void sessionManager::writeTo(const edPub& key, Bytes buf, size_t offset) {
  if (std::optional<indexEntry> e = lookup(key)) {
    sessionInfo* s = e->s;
    const size_t payload = buf->size() - offset;
    bool post;
    {
      std::unique_lock lk(s->sendMu_);
      if (s->sendq_.size() >= kSendQueue) {
        // Full: wait for the session to take what is queued (back-pressure on the writer).
        lk.unlock();
        platform::BeforeBlocking();
        lk.lock();
        s->sendCv_.wait(lk, [s] { return s->sendq_.size() < kSendQueue; });
      }
      s->sendq_.push_back({std::move(buf), offset, e->gen, key});
      post = !s->drainQueued_;
      s->drainQueued_ = true;
    }
    if (post) {
      if (payload < kParallelSealMin) {
        // An idle session drains on this thread: the seal costs no hand-off.
        actor::Post(&s->inbox_, [s] { s->_drainSend(); });
      } else {
        // Large payloads drain on a worker while this thread writes the next ones, so that
        // several wait at once and are sealed on several cores.
        s->inbox_.Act(nullptr, [s] { s->_drainSend(); });
      }
    }
    return;
  }
  actor::Block(&actor_, [this, &key, &buf, offset] { _writeTo(key, std::move(buf), offset); });
}

void sessionManager::handleData(actor::Inbox* from, const edPub& source, Datagram datagram) {
  unhandled_.fetch_add(1, std::memory_order_acq_rel);
  actor_.Act(from, [this, source, d = std::move(datagram)]() mutable {
    _handleData(source, std::move(d));
    // Whatever it posted to a session is queued there by now.
    unhandled_.fetch_sub(1, std::memory_order_acq_rel);
  });
}

bool sessionManager::sendTraffic(actor::Inbox* from, const edPub& source, Datagram& datagram) {
  std::optional<indexEntry> e = straightTo(source);
  if (!e) return false;
  sessionInfo* s = e->s;
  auto recv = [this, s, gen = e->gen, source, d = std::move(datagram)]() mutable {
    if (!s->live_ || s->gen_ != gen) {
      // Removed or reused since the lookup: the manager decides, as for any datagram.
      handleData(&s->inbox_, source, std::move(d));
      return;
    }
    s->_doRecv(std::move(d));
  };
  actor::PostOrAct(&s->inbox_, from, std::move(recv));
  return true;
}

bool sessionManager::sendTrafficNoWait(const edPub& source, Datagram& datagram,
                                       std::atomic<size_t>* inFlight) {
  std::optional<indexEntry> e = straightTo(source);
  if (!e) return false;
  sessionInfo* s = e->s;
  auto recv = [s, gen = e->gen, source, d = std::move(datagram), inFlight]() mutable {
    if (!s->live_ || s->gen_ != gen) {
      s->mgr_->handleData(&s->inbox_, source, std::move(d));
    } else {
      s->noWait_ = true;
      s->_doRecv(std::move(d));
      s->noWait_ = false;
    }
    inFlight->fetch_sub(1, std::memory_order_release);
  };
  counters_.trafficDirect++;
  // An idle session opens it on the calling thread.
  actor::Post(&s->inbox_, std::move(recv));
  return true;
}

bool sessionManager::sendTrafficBatch(actor::Inbox* from, const edPub& source,
                                      std::vector<Datagram>& datagrams) {
  std::optional<indexEntry> e = straightTo(source);
  if (!e) return false;
  sessionInfo* s = e->s;
  auto recv = [this, s, gen = e->gen, source, ds = std::move(datagrams)]() mutable {
    if (!s->live_ || s->gen_ != gen) {
      for (Datagram& d : ds) handleData(&s->inbox_, source, std::move(d));
      return;
    }
    s->_doRecvBatch(ds);
  };
  actor::PostOrAct(&s->inbox_, from, std::move(recv));
  return true;
}

std::optional<sessionManager::indexEntry> sessionManager::straightTo(const edPub& source) {
  // A datagram the manager has not handled yet (an init, say) must not be overtaken.
  if (unhandled_.load(std::memory_order_acquire) != 0) return std::nullopt;
  return lookup(source);
}

std::optional<sessionManager::indexEntry> sessionManager::lookup(const edPub& key) {
  std::shared_lock lk(indexMu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void sessionManager::_indexSet(const edPub& key, sessionInfo* s, uint64_t gen) {
  std::unique_lock lk(indexMu_);
  if (indexOpen_) index_[key] = {s, gen};
}

void sessionManager::_indexErase(const edPub& key, sessionInfo* s) {
  std::unique_lock lk(indexMu_);
  auto it = index_.find(key);
  if (it != index_.end() && it->second.s == s) index_.erase(it);
}

std::vector<DebugSessionInfo> sessionManager::getSessions() {
  std::vector<sessionInfo*> list;
  actor::Block(&actor_, [this, &list] {
    for (auto& [key, s] : sessions_) list.push_back(s);
  });
  std::vector<DebugSessionInfo> out;
  for (sessionInfo* s : list) {
    actor::Block(&s->inbox_, [s, &out] {
      if (!s->live_) return;
      out.push_back({s->ed_, MonoNow() - s->since_, s->rx_, s->tx_});
    });
  }
  return out;
}

sessionInfo* sessionManager::_find(const edPub& key) {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void sessionManager::_writeTo(const edPub& key, Bytes buf, size_t offset) {
  WAYFOLD_ASSERT_ON(actor_);
  if (stopped_) return;
  if (sessionInfo* s = _find(key)) {
    s->inbox_.Act(&actor_,
                  [s, p = std::move(buf), offset]() mutable { s->_doSend(std::move(p), offset); });
    return;
  }
  _bufferAndInit(key, std::move(buf), offset);
}

void sessionManager::_bufferAndInit(const edPub& key, Bytes buf, size_t offset) {
  std::unique_ptr<sessionBuffer>& b = buffers_[key];
  if (!b) {
    b = std::make_unique<sessionBuffer>();
    boxPub current, next;
    newBoxKeys(current, b->currentPriv);
    newBoxKeys(next, b->nextPriv);
    b->init = newSessionInit(current, next, 0);
    b->id = ++nextBufferId_;
    const uint64_t id = b->id;
    b->timer = afterFunc(cfg_.bufferTimeout, &actor_, [this, key, id] { _bufferExpired(key, id); });
  }
  b->data = std::move(buf);  // a packet waiting before is discarded
  b->offset = offset;
  b->lastWrite = MonoNow();
  sendInit(key, b->init);  // the same contents every time, so the peer sees the same seq
}

void sessionManager::_bufferExpired(const edPub& key, uint64_t id) {
  auto it = buffers_.find(key);
  if (it == buffers_.end() || it->second->id != id) return;
  sessionBuffer& b = *it->second;
  const platform::Duration idle = MonoNow() - b.lastWrite;
  if (idle < cfg_.bufferTimeout) {
    b.timer->Reset(cfg_.bufferTimeout - idle);
    return;
  }
  wipe(b.currentPriv.data(), b.currentPriv.size());
  wipe(b.nextPriv.data(), b.nextPriv.size());
  buffers_.erase(it);
  counters_.buffersExpired++;
}

void sessionManager::_handleData(const edPub& source, Datagram datagram) {
  WAYFOLD_ASSERT_ON(actor_);
  if (stopped_ || datagram->empty()) {
    if (!stopped_) counters_.unknownType++;
    return;
  }
  switch ((*datagram)[0]) {
    case sessionTypeInit:
      if (auto init = decodeSessionInit(*datagram, secretBox_, source)) {
        counters_.initsAccepted++;
        _handleInit(source, *init);
      } else {
        counters_.initsInvalid++;
      }
      break;
    case sessionTypeAck:
      if (auto ack = decodeSessionInit(*datagram, secretBox_, source)) {
        counters_.acksAccepted++;
        _handleAck(source, *ack);
      } else {
        counters_.initsInvalid++;
      }
      break;
    case sessionTypeTraffic:
      _handleTraffic(source, std::move(datagram));
      break;
    default:
      counters_.unknownType++;
      break;
  }
}

std::pair<sessionInfo*, std::unique_ptr<sessionManager::sessionBuffer>>
sessionManager::_sessionForInit(const edPub& source, const sessionInit& c) {
  if (sessionInfo* s = _find(source)) return {s, nullptr};
  std::unique_ptr<sessionBuffer> buf;
  if (auto it = buffers_.find(source); it != buffers_.end()) {
    buf = std::move(it->second);
    buffers_.erase(it);
    buf->timer->Stop();
  }
  sessionInfo* s;
  if (buf) {
    sessionInfo::bufferKeys offered{buf->init.current, buf->init.next, buf->currentPriv,
                                    buf->nextPriv};
    s = _newSession(source, c, &offered);
    wipe(&offered, sizeof offered);
    wipe(buf->currentPriv.data(), buf->currentPriv.size());
    wipe(buf->nextPriv.data(), buf->nextPriv.size());
  } else {
    s = _newSession(source, c, nullptr);
  }
  return {s, std::move(buf)};
}

sessionInfo* sessionManager::_newSession(const edPub& key, const sessionInit& c,
                                         const sessionInfo::bufferKeys* offered) {
  sessionInfo* s;
  if (!spare_.empty()) {
    s = spare_.back();
    spare_.pop_back();
  } else {
    all_.push_back(std::make_unique<sessionInfo>());
    s = all_.back().get();
  }
  s->mgrKey_ = key;
  s->mgrGen_ = ++nextGen_;
  sessions_[key] = s;
  struct initArgs {
    edPub key;
    sessionInit c;
    bool hasOffered;
    sessionInfo::bufferKeys offered;
  };
  auto args = std::make_unique<initArgs>();
  args->key = key;
  args->c = c;
  args->hasOffered = offered != nullptr;
  if (offered) args->offered = *offered;
  const uint64_t gen = s->mgrGen_;
  s->inbox_.Act(&actor_, [this, s, gen, a = std::move(args)] {
    s->_init(this, a->key, a->c, a->hasOffered ? &a->offered : nullptr, gen);
    wipe(&a->offered, sizeof a->offered);
  });
  return s;
}

void sessionManager::_handleInit(const edPub& source, const sessionInit& init) {
  auto found = _sessionForInit(source, init);
  sessionInfo* s = found.first;
  std::unique_ptr<sessionBuffer> buf = std::move(found.second);
  s->inbox_.Act(&actor_, [s, init] {
    if (s->seq_ < init.seq) {
      s->_handleUpdate(init);
      s->_sendAck();
    } else {
      s->mgr_->counters_.updatesNotNewer++;
    }
  });
  if (buf && buf->data) {
    s->inbox_.Act(&actor_, [s, d = std::move(buf->data), off = buf->offset]() mutable {
      s->_doSend(std::move(d), off);
    });
  }
  // Published only now, after the update and the buffered packet are queued on the session, so
  // that writes and traffic coming the direct way queue behind them.
  _indexSet(source, s, s->mgrGen_);
}

void sessionManager::_handleAck(const edPub& source, const sessionAck& ack) {
  const bool existed = _find(source) != nullptr;
  auto found = _sessionForInit(source, ack);
  sessionInfo* s = found.first;
  std::unique_ptr<sessionBuffer> buf = std::move(found.second);
  s->inbox_.Act(&actor_, [s, ack, existed] {
    if (s->seq_ < ack.seq) {
      s->_handleUpdate(ack);
      // A session made just now treats the acknowledgement as an init and answers it.
      if (!existed) s->_sendAck();
    } else {
      s->mgr_->counters_.updatesNotNewer++;
    }
  });
  if (buf && buf->data) {
    s->inbox_.Act(&actor_, [s, d = std::move(buf->data), off = buf->offset]() mutable {
      s->_doSend(std::move(d), off);
    });
  }
  // Published only now, after the update and the buffered packet are queued on the session, so
  // that writes and traffic coming the direct way queue behind them.
  _indexSet(source, s, s->mgrGen_);
}

void sessionManager::_handleTraffic(const edPub& source, Datagram datagram) {
  if (sessionInfo* s = _find(source)) {
    s->inbox_.Act(&actor_, [s, d = std::move(datagram)]() mutable { s->_doRecv(std::move(d)); });
    return;
  }
  // No session: offer keys we do not keep. A peer that still holds a session adopts them and
  // answers with an ack, which starts a fresh session here.
  counters_.trafficNoSession++;
  boxPub current, next;
  boxPriv currentPriv, nextPriv;
  newBoxKeys(current, currentPriv);
  newBoxKeys(next, nextPriv);
  wipe(currentPriv.data(), currentPriv.size());
  wipe(nextPriv.data(), nextPriv.size());
  sendInit(source, newSessionInit(current, next, 0));
}

void sessionManager::_sessionIdle(sessionInfo* s, uint64_t gen) {
  WAYFOLD_ASSERT_ON(actor_);
  if (s->mgrGen_ != gen) return;
  auto it = sessions_.find(s->mgrKey_);
  if (it == sessions_.end() || it->second != s) return;
  sessions_.erase(it);
  _indexErase(s->mgrKey_, s);
  counters_.sessionsExpired++;
  // Drain the session on its own inbox, then keep it for reuse.
  s->inbox_.Act(&actor_, [this, s] {
    s->_retire();
    actor_.Act(&s->inbox_, [this, s] { spare_.push_back(s); });
  });
}

void sessionManager::sendInit(const edPub& to, const sessionInit& c) {
  std::array<uint8_t, sessionInitSize> msg;
  encodeSessionInit(msg, sessionTypeInit, c, secretEd_, to);
  counters_.initsSent++;
  outlet_.sendTo(to, msg);
}

void sessionManager::sendAck(const edPub& to, const sessionAck& c) {
  std::array<uint8_t, sessionAckSize> msg;
  encodeSessionInit(msg, sessionTypeAck, c, secretEd_, to);
  counters_.acksSent++;
  outlet_.sendTo(to, msg);
}

bool sessionManager::TEST_setSendNonce(const edPub& key, uint64_t n) {
  sessionInfo* s = nullptr;
  actor::Block(&actor_, [this, &key, &s] { s = _find(key); });
  if (s == nullptr) return false;
  actor::Block(&s->inbox_, [s, n] { s->sendNonce_ = n; });
  return true;
}

std::optional<std::pair<uint64_t, uint64_t>> sessionManager::TEST_keySeqs(const edPub& key) {
  sessionInfo* s = nullptr;
  actor::Block(&actor_, [this, &key, &s] { s = _find(key); });
  if (s == nullptr) return std::nullopt;
  std::pair<uint64_t, uint64_t> out;
  actor::Block(&s->inbox_, [s, &out] { out = {s->localKeySeq_, s->remoteKeySeq_}; });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Session

void sessionInfo::_init(sessionManager* mgr, const edPub& ed, const sessionInit& c,
                        const bufferKeys* offered, uint64_t gen) {
  WAYFOLD_ASSERT_ON(inbox_);
  mgr_ = mgr;
  gen_ = gen;
  live_ = true;
  ed_ = ed;
  seq_ = c.seq - 1;  // so that the same contents count as newer
  current_ = c.current;
  next_ = c.next;
  newBoxKeys(recvPub_, recvPriv_);
  if (offered) {
    sendPub_ = offered->currentPub;
    sendPriv_ = offered->currentPriv;
    nextPub_ = offered->nextPub;
    nextPriv_ = offered->nextPriv;
  } else {
    newBoxKeys(sendPub_, sendPriv_);
    newBoxKeys(nextPub_, nextPriv_);
  }
  localKeySeq_ = 0;
  remoteKeySeq_ = 0;
  _recompute();
  recvWindow_.reset(0);
  sendNonce_ = 0;
  since_ = MonoNow();
  hasRotated_ = false;
  rotated_ = {};
  rx_ = tx_ = 0;
  _touch();
  timer_ = mgr_->afterFunc(mgr_->cfg_.idleTimeout, &inbox_, [this, gen] { _idleCheck(gen); });
}

void sessionInfo::_retire() {
  live_ = false;
  if (timer_) timer_->Stop();
  timer_.reset();
  wipe(recvPriv_.data(), recvPriv_.size());
  wipe(sendPriv_.data(), sendPriv_.size());
  wipe(nextPriv_.data(), nextPriv_.size());
  wipe(recvShared_.data(), recvShared_.size());
  wipe(sendShared_.data(), sendShared_.size());
  for (int i = 0; i < 2; ++i) {
    wipe(adoptShared_[i].data(), adoptShared_[i].size());
    adoptKnown_[i] = false;
  }
}

void sessionInfo::_idleCheck(uint64_t gen) {
  if (!live_ || gen != gen_) return;  // a timer of an earlier life of this object
  const platform::Duration idle = MonoNow() - lastActive_;
  const platform::Duration limit = mgr_->cfg_.idleTimeout;
  if (idle < limit) {
    timer_->Reset(limit - idle);
    return;
  }
  sessionManager* mgr = mgr_;
  mgr->actor_.Act(&inbox_, [mgr, this, gen] { mgr->_sessionIdle(this, gen); });
}

void sessionInfo::_rotate() {
  recvPub_ = sendPub_;
  recvPriv_ = sendPriv_;
  sendPub_ = nextPub_;
  sendPriv_ = nextPriv_;
  newBoxKeys(nextPub_, nextPriv_);
  localKeySeq_++;
  mgr_->counters_.rotations++;
}

void sessionInfo::_recompute() {
  recvShared_ = getShared(current_, recvPriv_);
  sendShared_ = getShared(current_, sendPriv_);
  pending_[0] = pending_[1] = nonceRecord{};
  for (int i = 0; i < 2; ++i) {
    wipe(adoptShared_[i].data(), adoptShared_[i].size());
    adoptKnown_[i] = false;
  }
}

const boxShared& sessionInfo::_adoptKey(int row) {
  if (!adoptKnown_[row]) {
    adoptShared_[row] = getShared(next_, row == 0 ? sendPriv_ : recvPriv_);
    adoptKnown_[row] = true;
    mgr_->counters_.adoptKeysComputed++;
  }
  return adoptShared_[row];
}

sessionInit sessionInfo::_contents() const {
  return newSessionInit(sendPub_, nextPub_, localKeySeq_);
}

void sessionInfo::_sendInit() { mgr_->sendInit(ed_, _contents()); }
void sessionInfo::_sendInitFromRecv() {
  if (!noWait_) {
    _sendInit();
    return;
  }
  inbox_.Act(nullptr, [this, gen = gen_] {
    if (live_ && gen_ == gen) _sendInit();
  });
}
void sessionInfo::_sendAck() { mgr_->sendAck(ed_, _contents()); }

void sessionInfo::_handleUpdate(const sessionInit& c) {
  WAYFOLD_ASSERT_ON(inbox_);
  current_ = c.current;
  next_ = c.next;
  seq_ = c.seq;
  remoteKeySeq_ = c.keySeq;
  _rotate();
  _recompute();
  recvWindow_.reset(0);  // sendNonce goes on
  _touch();
}

void sessionInfo::_doSend(Bytes buf, size_t offset) {
  WAYFOLD_ASSERT_ON(inbox_);
  if (!live_) return;
  sealJob job = _prepareSend(std::move(buf), offset);
  job.seal();
  _finishSend(job);
}

sessionInfo::sealJob sessionInfo::_prepareSend(Bytes buf, size_t offset) {
  sealJob job;
  job.payloadLen = buf->size() - offset;
  // 1. Next nonce; on wrap-around move to new keys so no nonce repeats under one key.
  if (++sendNonce_ == 0) {
    _rotate();
    _recompute();
    recvWindow_.reset(0);
  }
  // 2. Header: type, localKeySeq, remoteKeySeq, sendNonce.
  const trafficHeader h{localKeySeq_, remoteKeySeq_, sendNonce_};
  job.hs = trafficHeaderSize(h);
  const size_t front = job.hs + boxOverhead + boxPubSize;
  // 3. The plaintext is the next key, then the payload: the key goes in the room WriteTo left in
  // front of the payload, else both go into a new buffer.
  if (offset < boxPubSize) {
    Bytes whole = allocBytes(boxPubSize + job.payloadLen);
    if (job.payloadLen != 0) {
      std::memcpy(whole->data() + boxPubSize, buf->data() + offset, job.payloadLen);
    }
    buf = std::move(whole);
    offset = boxPubSize;
  }
  job.plain = std::move(buf);
  job.plainOffset = offset - boxPubSize;
  std::memcpy(job.plain->data() + job.plainOffset, nextPub_.data(), boxPubSize);
  // 4. The header now; the plaintext is sealed straight into the datagram the outlet sends.
  job.msg = mgr_->outlet_.newDatagram(front + job.payloadLen);
  putTrafficHeader(job.msg->data(), h);
  job.nonce = sendNonce_;
  job.key = &sendShared_;
  return job;
}

void sessionInfo::sealJob::seal() {
  const size_t plainLen = boxPubSize + payloadLen;
  boxSeal(std::span<uint8_t>(msg->data() + hs, boxOverhead + plainLen),
          std::span<const uint8_t>(plain->data() + plainOffset, plainLen), nonce, *key);
}

void sessionInfo::_finishSend(sealJob& job) {
  // 5. Send; the plaintext buffer goes back to the pool.
  job.plain.reset();
  mgr_->outlet_.sendDatagram(ed_, std::move(job.msg));
  mgr_->counters_.trafficSent++;
  tx_ += job.payloadLen;
  _touch();
}

// Seals a run of large payloads on several cores: nonces, headers and keys in order here, the
// seals in parallel, the sends in nonce order. A run that would wrap the nonce (and so change
// keys) is sealed one by one.
void sessionInfo::_sendBatch(std::deque<sendItem>& items, size_t first, size_t count) {
  if (count < 2 || sendNonce_ > ~uint64_t(0) - count) {
    for (size_t k = 0; k < count; ++k) {
      sendItem& it = items[first + k];
      _doSend(std::move(it.buf), it.offset);
    }
    return;
  }
  std::vector<sealJob> jobs;
  jobs.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    sendItem& it = items[first + k];
    jobs.push_back(_prepareSend(std::move(it.buf), it.offset));
  }
  auto seal = [&jobs](size_t i) { jobs[i].seal(); };
  parallelFor(jobs.size(), seal);
  mgr_->counters_.sealedTogether += jobs.size();
  for (sealJob& job : jobs) _finishSend(job);
}

void sessionInfo::_drainSend() {
  WAYFOLD_ASSERT_ON(inbox_);
  // A few rounds here; if writers keep the queue full, the rest goes on on a worker, so that a
  // writer that drains in place gets its thread back.
  for (int round = 0; round < 4; ++round) {
    std::deque<sendItem> batch;
    {
      std::lock_guard lk(sendMu_);
      if (sendq_.empty()) {
        drainQueued_ = false;
        return;
      }
      batch.swap(sendq_);
    }
    sendCv_.notify_all();
    for (size_t k = 0; k < batch.size(); ++k) {
      sendItem& it = batch[k];
      if (live_ && it.gen == gen_) {
        // A run of large payloads for this session is sealed on several cores.
        size_t run = 1;
        while (k + run < batch.size() && batch[k + run].gen == gen_ &&
               batch[k + run].buf->size() - batch[k + run].offset >= kParallelSealMin &&
               it.buf->size() - it.offset >= kParallelSealMin) {
          ++run;
        }
        if (run > 1) {
          _sendBatch(batch, k, run);
          k += run - 1;
        } else {
          _doSend(std::move(it.buf), it.offset);
        }
      } else {
        // Written to a session since removed or reused: the manager starts over with it.
        sessionManager* mgr = mgr_;
        mgr->actor_.Act(nullptr, [mgr, key = it.key, b = std::move(it.buf), off = it.offset]() mutable {
          mgr->_writeTo(key, std::move(b), off);
        });
      }
    }
  }
  {
    std::lock_guard lk(sendMu_);
    if (sendq_.empty()) {
      drainQueued_ = false;
      return;
    }
  }
  inbox_.Act(nullptr, [this] { _drainSend(); });
}

// A run of traffic messages, in order: those at the front whose keys match a row (the peer's
// current key, or its next key with our send or recv pair) with fresh, distinct nonces and are
// large enough are opened on several cores, each under its row's key; then each goes through
// _doRecv in order, which checks it again against the state at its turn (an adoption earlier in
// the run changes the rows) and uses the early result only when its key is the one it was opened
// with. The first message that does not fit goes through _doRecv alone, and so on.
void sessionInfo::_doRecvBatch(std::vector<Datagram>& msgs) {
  WAYFOLD_ASSERT_ON(inbox_);
  struct openJob {
    Datagram msg;
    std::span<const uint8_t> sealed;
    uint64_t n = 0;
    int row = 0;
    openedEarly early;
  };
  std::vector<openJob> jobs;
  boxShared keys[3];
  size_t k = 0;
  while (k < msgs.size()) {
    if (!live_) break;
    jobs.clear();
    const uint64_t l = remoteKeySeq_, t = localKeySeq_;
    bool used[3] = {false, false, false};
    for (; k < msgs.size(); ++k) {
      Datagram& d = msgs[k];
      if (d->size() < kParallelSealMin) break;
      std::span<const uint8_t> sealed;
      const std::optional<trafficHeader> h = parseTrafficHeader(*d, sealed);
      if (!h) break;
      const uint64_t u = h->senderKeySeq, m = h->receiverKeySeq;
      const bool fromCurrent = u == l;
      const bool fromNext = u != 0 && u - 1 == l;
      const bool toRecv = t != 0 && m == t - 1;
      const bool toSend = m == t;
      int row;
      bool fresh;
      if (fromCurrent && toRecv) {
        row = 0;
        fresh = recvWindow_.fresh(h->nonce);
      } else if (fromNext && toSend) {
        row = 1;
        fresh = pending_[0].fresh(h->nonce);
      } else if (fromNext && toRecv) {
        row = 2;
        fresh = pending_[1].fresh(h->nonce);
      } else {
        break;
      }
      if (!fresh) break;
      bool repeated = false;
      for (const openJob& j : jobs) repeated |= j.row == row && j.n == h->nonce;
      if (repeated) break;
      if (!used[row]) {
        keys[row] = row == 0 ? recvShared_ : _adoptKey(row - 1);
        used[row] = true;
      }
      openJob j;
      j.n = h->nonce;
      j.row = row;
      j.sealed = sealed;
      j.msg = std::move(d);
      j.early.key = &keys[row];
      j.early.plain = allocBytes(sealed.size() - boxOverhead);
      jobs.push_back(std::move(j));
    }
    if (jobs.empty()) {
      _doRecv(std::move(msgs[k]));
      ++k;
      continue;
    }
    auto open = [&jobs](size_t i) {
      openJob& j = jobs[i];
      j.early.ok = boxOpen(*j.early.plain, j.sealed, j.n, *j.early.key);
    };
    parallelFor(jobs.size(), open);
    if (jobs.size() > 1) mgr_->counters_.openedTogether += jobs.size();
    for (openJob& j : jobs) _doRecv(std::move(j.msg), &j.early);
  }
  for (boxShared& key : keys) wipe(key.data(), key.size());
}

void sessionInfo::_doRecv(Datagram msg, openedEarly* early) {
  WAYFOLD_ASSERT_ON(inbox_);
  if (!live_) return;
  sessionCounters& counters = mgr_->counters_;
  // 1. Header.
  std::span<const uint8_t> sealed;
  const std::optional<trafficHeader> h = parseTrafficHeader(*msg, sealed);
  if (!h) {
    counters.trafficMalformed++;
    return;
  }
  const uint64_t u = h->senderKeySeq, m = h->receiverKeySeq, n = h->nonce;
  const uint64_t l = remoteKeySeq_, t = localKeySeq_;
  const bool fromCurrent = u == l;
  const bool fromNext = u != 0 && u - 1 == l;
  const bool toRecv = t != 0 && m == t - 1;  // the sender uses our previous pair
  const bool toSend = m == t;                // the sender uses our current pair

  // 2. Which key.
  enum class row { current, nextToSend, nextToRecv };
  row r;
  const boxShared* key;
  nonceRecord* pending = nullptr;
  if (fromCurrent && toRecv) {
    r = row::current;
    if (!recvWindow_.fresh(n)) {
      counters.trafficReplayed++;
      return;
    }
    key = &recvShared_;
  } else if (fromNext && toSend) {
    r = row::nextToSend;
    pending = &pending_[0];
    key = &_adoptKey(0);
  } else if (fromNext && toRecv) {
    r = row::nextToRecv;
    pending = &pending_[1];
    key = &_adoptKey(1);
  } else {
    counters.trafficOutOfStep++;
    _sendInitFromRecv();
    return;
  }
  if (pending != nullptr && !pending->fresh(n)) {
    counters.trafficReplayed++;
    return;
  }

  // 3. Open (or take what a batch opened under the same key).
  Bytes plain;
  bool opened;
  if (early != nullptr && early->plain &&
      sodium_memcmp(early->key->data(), key->data(), key->size()) == 0) {
    plain = std::move(early->plain);
    opened = early->ok;
  } else {
    plain = allocBytes(sealed.size() - boxOverhead);
    opened = boxOpen(*plain, sealed, n, *key);
  }
  if (!opened) {
    counters.trafficUnopened++;
    _sendInitFromRecv();
    return;
  }
  if (plain->size() < boxPubSize) {
    counters.trafficNoNextKey++;
    return;
  }
  // 4. The sender's next key, then the payload.
  boxPub k;
  std::memcpy(k.data(), plain->data(), boxPubSize);
  const size_t len = plain->size() - boxPubSize;
  mgr_->outlet_.deliver(noWait_ ? nullptr : &inbox_, ed_, std::move(plain), boxPubSize);
  counters.trafficDelivered++;

  // 5. Move forward at most once per rotation interval. Nonces are recorded on every message, so
  // a repeated message is never accepted twice under one key; the window lets messages reordered
  // on the way through.
  const platform::MonoTime now = MonoNow();
  if (!hasRotated_ || now - rotated_ > mgr_->cfg_.rotateInterval) {
    if (r == row::current) {
      recvWindow_.record(n);
    } else {
      // The key of the row "next key to our send key" becomes the receive key: what was seen
      // under it while adoption waited stays seen.
      nonceRecord carried = r == row::nextToSend ? pending_[0] : nonceRecord{};
      current_ = next_;
      next_ = k;
      remoteKeySeq_++;
      _rotate();
      _recompute();
      carried.record(n);
      recvWindow_ = carried.window;
      sendNonce_ = 0;
      counters.adoptions++;
    }
    hasRotated_ = true;
    rotated_ = now;
  } else if (r == row::current) {
    recvWindow_.record(n);
  } else {
    pending->record(n);
  }
  // 6.
  rx_ += len;
  _touch();
}

}  // namespace wayfold::overlay::encrypted
