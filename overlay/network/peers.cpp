// A link's life:
//  1. HandleConn registers the peer (port) and calls handler() on its own thread.
//  2. handler() clears the deadlines, tells the router of the new link, then reads frames; each is
//     dispatched to completion on the peer's inbox (_handlePacket) before the next is read.
//  3. Outgoing messages reach the writer directly (router control messages, filters) or through
//     the peer's queue (_push/_pop: traffic and path messages).
//  4. When a read fails the loop ends: done is raised, the keep-alive timer stops, the connection
//     is closed and the router forgets the link; HandleConn then unregisters and frees it.
#include "overlay/network/peers.h"

#include <algorithm>

#include "overlay/network/packetconn.h"
#include "overlay/network/router.h"

namespace wayfold::overlay::network {

namespace {

// The write coalescing buffer: frames gather until it holds at least this much, then one write.
constexpr size_t kBufferSize = 4096;
// The read buffer starts at kBufferSize and doubles, up to this, each time a read fills it whole
// (more was waiting): a busy link reads whatever the connection has in one call, an idle one keeps
// a small buffer.
constexpr size_t kReadBufferSize = 64 << 10;
// After a frame at least this long, the next read asks for no more than this, so that the body of
// a following large frame is read straight into its record rather than copied through the buffer.
constexpr size_t kLargeFrame = 4096;
// One writer turn: the messages taken from the queue for one closure of the writer.
constexpr size_t kWriterTurnBytes = 64 << 10;
constexpr size_t kMaxPopBatch = 64;

const platform::Error& errVarintOverflow() {
  static const platform::Error e =
      platform::Error::New("binary: varint overflows a 64-bit integer");
  return e;
}

// A buffered reader over a Conn (kBufferSize growing to kReadBufferSize), owned by the read loop.
class bufReader {
 public:
  explicit bufReader(platform::Conn& c) : conn_(c), buf_(kBufferSize) {}

  // Reads into the buffer once everything in it has been consumed.
  platform::Error fill() {
    if (!small_ && len_ == buf_.size() && buf_.size() < kReadBufferSize) {
      buf_.resize(std::min(2 * buf_.size(), kReadBufferSize));
    }
    std::span<uint8_t> into(buf_);
    if (small_) into = into.first(std::min(kLargeFrame, buf_.size()));
    auto r = conn_.Read(into);
    if (!r.ok()) return r.err;
    pos_ = 0;
    len_ = r.value;
    return {};
  }

  platform::Error readByte(uint8_t& b) {
    if (pos_ == len_) {
      if (auto err = fill()) return err;
    }
    b = buf_[pos_++];
    return {};
  }

  platform::Error readUvarint(uint64_t& v) {
    uint64_t x = 0;
    unsigned shift = 0;
    for (size_t i = 0; i < wireMaxUintSize; ++i) {
      uint8_t b;
      if (auto err = readByte(b)) {
        if (i > 0 && err.Is(platform::ErrEOF())) return platform::Error::Wrap("unexpected ", err);
        return err;
      }
      if (b < 0x80) {
        if (i == wireMaxUintSize - 1 && b > 1) return errVarintOverflow();
        v = x | (uint64_t(b) << shift);
        return {};
      }
      x |= uint64_t(b & 0x7f) << shift;
      shift += 7;
    }
    return errVarintOverflow();
  }

  // Takes the next frame's content when its length prefix and all of its bytes are already in
  // the buffer and its length is at most `max`; the span stays valid until the next read. False,
  // with nothing consumed, otherwise (the caller then reads the frame the ordinary way, which
  // also reports a malformed or oversized length).
  bool takeBuffered(uint64_t max, std::span<const uint8_t>& frame) {
    size_t p = pos_;
    uint64_t x = 0;
    unsigned shift = 0;
    for (size_t i = 0;; ++i) {
      if (i == wireMaxUintSize || p == len_) return false;
      const uint8_t b = buf_[p++];
      if (b < 0x80) {
        if (i == wireMaxUintSize - 1 && b > 1) return false;
        x |= uint64_t(b) << shift;
        break;
      }
      x |= uint64_t(b & 0x7f) << shift;
      shift += 7;
    }
    if (x > max || len_ - p < x) return false;
    frame = std::span<const uint8_t>(buf_.data() + p, size_t(x));
    pos_ = p + size_t(x);
    return true;
  }

  // Whether the next read asks for at most kLargeFrame bytes (set after a large frame).
  void readSmall(bool small) { small_ = small; }

  // The bytes read from the connection and not yet consumed.
  std::span<const uint8_t> buffered() const { return {buf_.data() + pos_, len_ - pos_}; }
  void skip(size_t n) { pos_ += n; }

  platform::Error readFull(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      if (pos_ == len_) {
        // Large bodies bypass the buffer.
        if (out.size() - done >= kLargeFrame) {
          auto r = conn_.Read(out.subspan(done));
          if (!r.ok()) return r.err;
          done += r.value;
          continue;
        }
        if (auto err = fill()) return err;
      }
      size_t n = std::min(len_ - pos_, out.size() - done);
      std::copy_n(buf_.begin() + pos_, n, out.begin() + done);
      pos_ += n;
      done += n;
    }
    return {};
  }

 private:
  platform::Conn& conn_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool small_ = false;
};

bool isKeepAliveType(wirePacketType t) { return t == wireDummy || t == wireKeepAlive; }

// Decodes the fields of a traffic body that come before its payload (paths, keys, watermark)
// from `head`, the first bytes of the body, into `t`. Returns how many bytes they take, or 0
// when `head` does not hold all of them (or they are malformed), leaving `t` to be discarded.
size_t decodeTrafficHead(std::span<const uint8_t> head, traffic& t) {
  std::span<const uint8_t> v = head;
  t.path.clear();
  t.from.clear();
  if (!wireChopPath(t.path, v) || !wireChopPath(t.from, v)) return 0;
  if (v.size() < 2 * publicKeySize) return 0;
  std::copy_n(v.begin(), publicKeySize, t.source.begin());
  std::copy_n(v.begin() + publicKeySize, publicKeySize, t.dest.begin());
  v = v.subspan(2 * publicKeySize);
  if (!wireChopUint(t.watermark, v)) return 0;
  return head.size() - v.size();
}

}  // namespace

// ---- peer ----

peer::peer(peers* reg, core* c, std::shared_ptr<platform::Conn> cn, const publicKey& k, peerPort pt,
           uint8_t pr)
    : registry(reg),
      core_(c),
      conn(std::move(cn)),
      key(k),
      port(pt),
      prio(pr),
      time(platform::MonoNow()),
      monitor_(this),
      writer_(this) {}

peer::~peer() = default;

void peer::done1() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void peer::drain() {
  gate_->close();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
  }
  actor::Drain(this);
  actor::Drain(&writer_);
  actor::Drain(&monitor_);
}

void peer::sendSigReq(actor::Inbox* from, const routerSigReq& req) {
  auto m = std::make_shared<const routerSigReq>(req);
  post(this, from, [this, m] {
    post(&writer_, nullptr, [this, m] {
      writer_._sendPacket(outPacket{wireProtoSigReq, m, nullptr});
    });
  });
}

void peer::sendSigRes(actor::Inbox* from, const routerSigRes& res) {
  auto m = std::make_shared<const routerSigRes>(res);
  post(this, from, [this, m] {
    post(&writer_, nullptr, [this, m] {
      writer_._sendPacket(outPacket{wireProtoSigRes, m, nullptr});
    });
  });
}

void peer::sendAnnounce(actor::Inbox* from, std::shared_ptr<const routerAnnounce> ann) {
  post(this, from, [this, m = std::move(ann)] {
    post(&writer_, nullptr, [this, m] {
      writer_._sendPacket(outPacket{wireProtoAnnounce, m, nullptr});
    });
  });
}

void peer::sendBloom(actor::Inbox* from, bloomRef filter) {
  post(this, from, [this, m = std::move(filter)] {
    post(&writer_, nullptr, [this, m] {
      writer_._sendPacket(outPacket{wireProtoBloomFilter, m, nullptr});
    });
  });
}

void peer::sendQueued(actor::Inbox* from, outPacket pkt) {
  post(this, from, [this, pkt = std::move(pkt)]() mutable { _push(std::move(pkt)); });
}

void peer::sendTraffic(actor::Inbox* from, trafficPtr t) {
  postOrRun(this, from, [this, t = std::move(t)]() mutable {
    _push(outPacket{wireTraffic, nullptr, std::move(t)});
  });
}

void peer::sendTrafficBatch(actor::Inbox* from, trafficBatch b) {
  postOrRun(this, from, [this, b = std::move(b)]() mutable { _pushTraffic(b); });
}

void peer::sendPathNotify(actor::Inbox* from, std::shared_ptr<const pathNotify> n) {
  sendQueued(from, outPacket{wireProtoPathNotify, std::move(n), nullptr});
}

void peer::sendPathBroken(actor::Inbox* from, std::shared_ptr<const pathBroken> b) {
  sendQueued(from, outPacket{wireProtoPathBroken, std::move(b), nullptr});
}

// Queued send: straight to an idle writer, else into the queue, which drops one packet first
// when its head has waited too long.
void peer::_push(outPacket pkt) {
  WAYFOLD_ASSERT_ON(*this);
  if (ready_) {
    ready_ = false;
    const wireEncodeable* body = pkt.body();
    if (body != nullptr && body->size() < kBufferSize) {
      // A small message for an idle link leaves at once, on this thread when the writer's inbox
      // is idle, without a worker's wake-up in its way.
      postOrRun(&writer_, nullptr,
                [this, pkt = std::move(pkt)]() mutable { writer_._sendNow(std::move(pkt)); });
    } else {
      post(&writer_, nullptr,
           [this, pkt = std::move(pkt)]() mutable { writer_._sendPacket(std::move(pkt)); });
    }
    return;
  }
  pqPacket qp;
  if (pkt.traffic) {
    qp = pqPacket(std::move(pkt.traffic));
  } else {
    auto q = std::dynamic_pointer_cast<const wireQueueable>(pkt.shared);
    if (!q) neverHappens();  // only path messages and traffic are queued
    qp = pqPacket(std::move(q));
  }
  queue_.pushLimited(std::move(qp), platform::MonoNow());
}

// _push for each record in order: an idle writer takes the first writer turn's worth at once, the
// rest is queued.
void peer::_pushTraffic(trafficBatch& b) {
  WAYFOLD_ASSERT_ON(*this);
  size_t i = 0;
  if (ready_ && !b.empty()) {
    ready_ = false;
    std::vector<outPacket> first;
    first.reserve(std::min(b.size(), kMaxPopBatch));
    uint64_t bytes = 0;
    while (i < b.size() && bytes < kWriterTurnBytes && first.size() < kMaxPopBatch) {
      bytes += b[i]->size();
      first.push_back(outPacket{wireTraffic, nullptr, std::move(b[i])});
      ++i;
    }
    post(&writer_, nullptr,
         [this, first = std::move(first)]() mutable { writer_._sendBatch(first); });
  }
  if (i < b.size()) {
    const platform::MonoTime now = platform::MonoNow();
    for (; i < b.size(); ++i) queue_.pushLimited(pqPacket(std::move(b[i])), now);
  }
  b.clear();
}

namespace {
outPacket toOutPacket(pqPacketInfo& info) {
  outPacket pkt;
  pkt.type = info.packet.msg().wireType();
  if (info.packet.isTraffic()) {
    pkt.traffic = info.packet.takeTraffic();
  } else {
    pkt.shared = info.packet.shared();
  }
  return pkt;
}
}  // namespace

void peer::_pop() {
  WAYFOLD_ASSERT_ON(*this);
  auto info = queue_.pop();
  if (!info) {
    ready_ = true;
    post(&writer_, nullptr, [this] { writer_._flush(); });
    return;
  }
  // Packets handed to the writer by one pop: up to a writer turn's worth go together, so that a
  // run of small ones costs one round trip between the peer and its writer rather than one per
  // write. The queue keeps the rest (and its drop rule applies to them).
  uint64_t bytes = info->size;
  if (bytes >= kBufferSize || queue_.empty()) {
    post(&writer_, nullptr,
         [this, pkt = toOutPacket(*info)]() mutable { writer_._sendPacket(std::move(pkt)); });
    return;
  }
  std::vector<outPacket> batch;
  batch.reserve(kMaxPopBatch);
  batch.push_back(toOutPacket(*info));
  while (bytes < kWriterTurnBytes && batch.size() < kMaxPopBatch) {
    auto next = queue_.pop();
    if (!next) break;
    bytes += next->size;
    batch.push_back(toOutPacket(*next));
  }
  post(&writer_, nullptr,
       [this, batch = std::move(batch)]() mutable { writer_._sendBatch(batch); });
}

types::Error peer::_handlePacket(std::span<const uint8_t> frame) {
  WAYFOLD_ASSERT_ON(*this);
  if (frame.empty()) return types::ErrEmptyMessage;
  const wirePacketType type = frame[0];
  monitor_.noteRecv(this, type);
  std::span<const uint8_t> body = frame.subspan(1);
  router* r = core_->router_.get();
  switch (type) {
    case wireDummy:
    case wireKeepAlive:
      return types::ErrUndefined;
    case wireProtoSigReq: {
      routerSigReq req;
      if (!req.decode(body)) return types::ErrDecode;
      r->handleRequest(this, this, req);
      return types::ErrUndefined;
    }
    case wireProtoSigRes: {
      routerSigRes res;
      if (!res.decode(body)) return types::ErrDecode;
      if (!res.check(core_->pub, key)) return types::ErrBadMessage;
      r->handleResponse(this, this, res);
      return types::ErrUndefined;
    }
    case wireProtoAnnounce: {
      routerAnnounce ann;
      if (!ann.decode(body)) return types::ErrDecode;
      if (!ann.check()) return types::ErrBadMessage;
      r->handleAnnounce(this, this, ann);
      return types::ErrUndefined;
    }
    case wireProtoBloomFilter: {
      auto b = std::make_shared<bloom>();
      if (!b->decode(body)) return types::ErrDecode;
      r->handleBloom(this, this, std::move(b));
      return types::ErrUndefined;
    }
    case wireProtoPathLookup: {
      auto m = std::make_shared<pathLookup>();
      if (!m->decode(body)) return types::ErrDecode;
      r->handleLookup(this, this, std::move(m));
      return types::ErrUndefined;
    }
    case wireProtoPathNotify: {
      auto m = std::make_shared<pathNotify>();
      if (!m->decode(body)) return types::ErrDecode;
      r->handleNotify(this, this, std::move(m));
      return types::ErrUndefined;
    }
    case wireProtoPathBroken: {
      auto m = std::make_shared<pathBroken>();
      if (!m->decode(body)) return types::ErrDecode;
      r->handleBroken(this, std::move(m));
      return types::ErrUndefined;
    }
    case wireTraffic: {
      trafficPtr t = allocTraffic();
      if (!t->decode(body)) return types::ErrDecode;
      r->handleTraffic(this, std::move(t));
      return types::ErrUndefined;
    }
    default:
      return types::ErrUnrecognizedMessage;
  }
}

// Frames in order, each dispatched as _handlePacket does, except that runs of traffic go to the
// router as one batch (handed on before any other frame is dispatched). Stops at the first error;
// the frames before it are dispatched.
types::Error peer::_handleFrames(std::span<const std::span<const uint8_t>> frames) {
  WAYFOLD_ASSERT_ON(*this);
  router* r = core_->router_.get();
  trafficBatch batch;
  types::Error code = types::ErrUndefined;
  for (std::span<const uint8_t> frame : frames) {
    if (!frame.empty() && frame[0] == wireTraffic) {
      monitor_.noteRecv(this, wireTraffic);
      trafficPtr t = allocTraffic();
      if (!t->decode(frame.subspan(1))) {
        code = types::ErrDecode;
        break;
      }
      if (batch.empty()) batch.reserve(frames.size());
      batch.push_back(std::move(t));
      continue;
    }
    if (!batch.empty()) {
      r->handleTrafficBatch(this, std::move(batch));
      batch = trafficBatch();
    }
    code = _handlePacket(frame);
    if (code != types::ErrUndefined) break;
  }
  if (!batch.empty()) r->handleTrafficBatch(this, std::move(batch));
  return code;
}

// The dispatch of a traffic frame whose record the read loop has already decoded.
types::Error peer::_handleTrafficFrame(trafficPtr t) {
  WAYFOLD_ASSERT_ON(*this);
  monitor_.noteRecv(this, wireTraffic);
  core_->router_->handleTraffic(this, std::move(t));
  return types::ErrUndefined;
}

platform::Error peer::handler() {
  conn->SetDeadline(platform::kNoDeadline);
  core_->router_->addPeer(nullptr, this);
  bufReader reader(*conn);
  const uint64_t maxSize = core_->config_.peerMaxMessageSize;
  platform::Error result;
  // Frames that are already whole in the read buffer when one is dispatched go in the same
  // closure, each handled to completion before the next, so a burst of small frames costs one
  // round trip to the peer's inbox rather than one each. Their bytes are handled in place.
  constexpr size_t kMaxBatch = 64;
  std::span<const uint8_t> frames[kMaxBatch];
  // Frames too long for the read buffer are read into one pooled buffer that the loop keeps
  // (grown as needed, never cleared), so a stream of large frames neither allocates nor
  // zero-fills a buffer per frame.
  pooledBytes buf = allocBytes(0);
  for (;;) {
    size_t n = 0;
    if (!reader.takeBuffered(maxSize, frames[0])) {
      uint64_t length = 0;
      if (auto err = reader.readUvarint(length)) {
        result = err;
        break;
      }
      if (length > maxSize) {
        result = types::AsError(types::ErrOversizedMessage);
        break;
      }
      reader.readSmall(length > kLargeFrame);
      // A large traffic frame whose head is already buffered is decoded from there and its
      // payload read straight into the record, rather than read into a frame buffer and copied
      // out of it. Anything else (including a head that does not decode) takes the general way.
      if (std::span<const uint8_t> head = reader.buffered();
          length > head.size() && length - 1 >= kLargeFrame && !head.empty() &&
          head[0] == wireTraffic) {
        trafficPtr t = allocTraffic();
        const size_t headLen = decodeTrafficHead(head.subspan(1), *t);
        if (headLen != 0) {
          reader.skip(1 + headLen);
          t->payload->resize(size_t(length) - 1 - headLen);
          if (auto err = reader.readFull(*t->payload)) {
            result = err;
            break;
          }
          types::Error code = types::ErrUndefined;
          actor::Block(this, [this, &t, &code] { code = _handleTrafficFrame(std::move(t)); });
          if (code != types::ErrUndefined) {
            result = types::AsError(code);
            break;
          }
          handled_.store(handled_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
          continue;
        }
      }
      if (buf->size() < length) buf->resize(size_t(length));
      std::span<uint8_t> body(buf->data(), size_t(length));
      if (auto err = reader.readFull(body)) {
        result = err;
        break;
      }
      frames[0] = body;
    } else {
      reader.readSmall(false);
    }
    n = 1;
    while (n < kMaxBatch && reader.takeBuffered(maxSize, frames[n])) ++n;
    types::Error code = types::ErrUndefined;
    actor::Block(this, [this, &frames, n, &code] { code = _handleFrames({frames, n}); });
    if (code != types::ErrUndefined) {
      result = types::AsError(code);
      break;
    }
    handled_.store(handled_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  done.Raise();
  actor::Block(&monitor_, [this] { monitor_._stop(); });
  // Closing first unblocks a writer stuck on a peer that stopped reading, so that nothing the
  // router waits on (back-pressure) can hold up its removal below.
  conn->Close();
  router* r = core_->router_.get();
  actor::Block(r, [r, this] { r->_removePeer(this); });
  return result;
}

// ---- peerMonitor ----

void peerMonitor::publish() {
  uint8_t s = 0;
  if (!keepAliveTimer_ && deadlined_) s |= kSentIdle;
  if (keepAliveTimer_ && !deadlined_) s |= kRecvIdle;
  state_.store(s, std::memory_order_seq_cst);
}

// The queued count of the other kind is read before the state: the monitor publishes the state
// of a notification before it uncounts it, so a count seen as zero comes with that state or a
// later one.
void peerMonitor::noteSent(actor::Inbox* from, wirePacketType type) {
  if (recvQueued_.load(std::memory_order_seq_cst) == 0 &&
      (state_.load(std::memory_order_seq_cst) & kSentIdle) != 0) {
    return;
  }
  sentQueued_.fetch_add(1, std::memory_order_seq_cst);
  peer* p = peer_;
  p->post(this, from, [p, type] { p->monitor()._sent(type); });
}

void peerMonitor::noteRecv(actor::Inbox* from, wirePacketType type) {
  if (sentQueued_.load(std::memory_order_seq_cst) == 0 &&
      (state_.load(std::memory_order_seq_cst) & kRecvIdle) != 0) {
    return;
  }
  recvQueued_.fetch_add(1, std::memory_order_seq_cst);
  peer* p = peer_;
  p->post(this, from, [p, type] { p->monitor()._recv(type); });
}

void peerMonitor::_sent(wirePacketType type) {
  WAYFOLD_ASSERT_ON(*this);
  if (keepAliveTimer_) {
    keepAliveTimer_->Stop();
    keepAliveTimer_.reset();
  }
  if (!deadlined_ && !isKeepAliveType(type)) {
    peer_->conn->SetReadDeadline(platform::MonoNow() + peer_->core_->config_.peerTimeout);
    deadlined_ = true;
  }
  publish();
  sentQueued_.fetch_sub(1, std::memory_order_seq_cst);
}

void peerMonitor::_recv(wirePacketType type) {
  WAYFOLD_ASSERT_ON(*this);
  // Only this monitor arms the read deadline, so it needs clearing only while armed (each change
  // costs a wake-up of the read loop).
  if (deadlined_) {
    peer_->conn->SetReadDeadline(platform::kNoDeadline);
    deadlined_ = false;
  }
  if (!keepAliveTimer_ && !isKeepAliveType(type) && !peer_->done.Raised()) {
    uint64_t id = ++timerId_;
    peer* p = peer_;
    keepAliveTimer_ = gatedTimer(peer_->gate(), this, peer_->core_->config_.peerKeepAliveDelay,
                                 [p, id] { p->monitor()._keepAlive(id); });
  }
  publish();
  recvQueued_.fetch_sub(1, std::memory_order_seq_cst);
}

void peerMonitor::_keepAlive(uint64_t id) {
  WAYFOLD_ASSERT_ON(*this);
  if (!keepAliveTimer_ || id != timerId_) return;  // stopped after it fired
  if (peer_->done.Raised()) return;
  peer* p = peer_;
  p->post(&p->writer(), nullptr, [p] {
    static constexpr uint8_t kKeepAlive[] = {0x01, wireKeepAlive};
    p->writer()._write(kKeepAlive, wireKeepAlive);
  });
}

void peerMonitor::_stop() {
  WAYFOLD_ASSERT_ON(*this);
  if (keepAliveTimer_) keepAliveTimer_->Stop();
  keepAliveTimer_.reset();
  publish();
}

void peerMonitor::TEST_hold(const platform::Signal& release) {
  peer_->post(this, nullptr, [&release] { release.Wait(); });
}

bool peerMonitor::TEST_keepAliveArmed() {
  bool armed = false;
  actor::Block(this, [&] { armed = keepAliveTimer_ != nullptr; });
  return armed;
}

// ---- peerWriter ----

void peerWriter::_sendPacket(outPacket pkt) {
  WAYFOLD_ASSERT_ON(*this);
  _frame(pkt, false);
  _afterWrite(seq_);
}

void peerWriter::_sendBatch(std::vector<outPacket>& pkts) {
  WAYFOLD_ASSERT_ON(*this);
  for (outPacket& pkt : pkts) _frame(pkt, false);
  pkts.clear();
  _afterWrite(seq_);  // one follow-up: those of the earlier frames would find seq moved on
}

// Frames one small message and writes it without waiting: what the connection does not take at
// once (all of it, on one that cannot write without waiting) is left to a flush on a worker. So it
// never waits, and may run in place on the thread that hands the message over. The monitor hears
// of the frame without back-pressure for the same reason: its work is one closure a frame.
void peerWriter::_sendNow(outPacket pkt) {
  WAYFOLD_ASSERT_ON(*this);
  _frame(pkt, true);
  if (!wbuf_.empty()) {
    const std::span<const uint8_t> parts[] = {wbuf_};
    auto r = peer_->conn->TryWriteBuffers(parts);
    written_ += r.value;
    wbuf_.erase(wbuf_.begin(), wbuf_.begin() + ptrdiff_t(r.value));
    if (!wbuf_.empty()) peer_->post(this, nullptr, [this] { _flush(); });
  }
  _afterWrite(seq_);
}

// Frames one message into the buffer, or drops it when too large. Either way the packet is
// released and seq moves on, so that the follow-up still asks the peer for more: a dropped
// message must not leave the queue waiting for a write that never comes.
void peerWriter::_frame(outPacket& pkt, bool noWait) {
  const wireEncodeable* body = pkt.body();
  if (!body) neverHappens();
  const uint64_t n = uint64_t(body->size()) + 1;
  if (n > peer_->core_->config_.peerMaxMessageSize) {
    pkt = outPacket{};  // dropped silently
    ++seq_;
    return;
  }
  const wirePacketType type = pkt.type;
  // The monitor hears of the frame before any of its bytes can reach the connection (an answer
  // read after them then finds the notification queued or run).
  peer_->monitor().noteSent(noWait ? nullptr : this, type);
  wireAppendUint(wbuf_, n);
  if (!noWait && pkt.traffic && pkt.traffic->payloadBytes().size() >= kBufferSize) {
    // A payload at least as large as the buffer is written straight from the record, as a
    // buffered writer does with a large write: the frame's head goes out with whatever is
    // buffered and the payload beside it, in one write but without being copied first.
    const traffic& t = *pkt.traffic;
    const size_t before = wbuf_.size();
    wbuf_.push_back(type);
    wireAppendPath(wbuf_, t.path);
    wireAppendPath(wbuf_, t.from);
    wbuf_.insert(wbuf_.end(), t.source.begin(), t.source.end());
    wbuf_.insert(wbuf_.end(), t.dest.begin(), t.dest.end());
    wireAppendUint(wbuf_, t.watermark);
    const std::span<const uint8_t> payload = t.payloadBytes();
    if (wbuf_.size() - before + payload.size() != n) neverHappens();
    const std::span<const uint8_t> parts[] = {wbuf_, payload};
    auto r = peer_->conn->WriteBuffers(parts);
    written_ += r.value;
    wbuf_.clear();
  } else {
    wireEncode(wbuf_, type, *body);
    if (!noWait && wbuf_.size() >= kBufferSize) _flush();
  }
  pkt = outPacket{};  // a traffic record goes back to its pool now
  ++seq_;
}

void peerWriter::_write(std::span<const uint8_t> bytes, wirePacketType type) {
  WAYFOLD_ASSERT_ON(*this);
  peer_->monitor().noteSent(this, type);  // before the bytes can leave
  wbuf_.insert(wbuf_.end(), bytes.begin(), bytes.end());
  if (wbuf_.size() >= kBufferSize) _flush();
  ++seq_;
  _afterWrite(seq_);
}

// Queues the follow-up that asks the peer for more once this was the last write of a burst.
// The writer is downstream of the peer, so it does not wait for a busy peer (no back-pressure
// sender): its pending frames are better written than held.
void peerWriter::_afterWrite(uint64_t seq) {
  peer* p = peer_;
  p->post(this, nullptr, [this, p, seq] {
    if (seq != seq_) return;  // a later write is queued behind this one
    p->post(p, nullptr, [p] { p->_pop(); });
  });
}

void peerWriter::_flush() {
  WAYFOLD_ASSERT_ON(*this);
  if (wbuf_.empty()) return;
  // Write errors are not looked at: a broken connection is noticed by the read loop.
  auto r = peer_->conn->Write(wbuf_);
  written_ += r.value;
  wbuf_.clear();
}

// ---- peers (registry) ----

std::unique_ptr<peer> peers::addPeer(std::shared_ptr<platform::Conn> conn, uint8_t prio,
                                     const publicKey& key, types::Error* err) {
  std::lock_guard<std::mutex> lock(core_->pconn->closeMutex());
  std::unique_ptr<peer> out;
  *err = types::ErrUndefined;
  actor::Block(this, [&] {
    if (core_->pconn->IsClosed()) {
      *err = types::ErrClosed;
      return;
    }
    peerPort port = 0;
    auto it = peers_.find(key);
    if (it != peers_.end() && !it->second.empty()) {
      port = it->second.front()->port;
    } else {
      port = 1;
      while (ports_.count(port)) ++port;
      ports_.insert(port);
      it = peers_.emplace(key, std::vector<peer*>{}).first;
    }
    out = std::make_unique<peer>(this, core_, std::move(conn), key, port, prio);
    it->second.push_back(out.get());
  });
  return out;
}

types::Error peers::removePeer(peer* p) {
  types::Error err = types::ErrUndefined;
  actor::Block(this, [&] {
    auto it = peers_.find(p->key);
    if (it == peers_.end()) {
      err = types::ErrPeerNotFound;
      return;
    }
    auto& links = it->second;
    auto pos = std::find(links.begin(), links.end(), p);
    if (pos == links.end()) {
      err = types::ErrPeerNotFound;
      return;
    }
    links.erase(pos);
    if (links.empty()) {
      ports_.erase(p->port);
      peers_.erase(it);
    }
  });
  return err;
}

void peers::closeAll() {
  actor::Block(this, [this] {
    for (auto& [k, links] : peers_) {
      for (peer* p : links) p->conn->Close();
    }
  });
}

std::vector<DebugPeerInfo> peers::GetPeers() {
  std::vector<DebugPeerInfo> out;
  actor::Block(this, [&] {
    for (auto& [k, links] : peers_) {
      for (peer* p : links) {
        DebugPeerInfo info;
        info.Key = p->key;
        info.Port = p->port;
        info.Priority = p->prio;
        info.Conn = p->conn;
        out.push_back(std::move(info));
      }
    }
  });
  return out;
}

size_t peers::TEST_count() {
  size_t n = 0;
  actor::Block(this, [&] {
    for (auto& [k, links] : peers_) n += links.size();
  });
  return n;
}

}  // namespace wayfold::overlay::network
