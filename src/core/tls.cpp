// TLS links over any Conn.
//
// A tlsConn owns the Conn beneath it and one GnuTLS session whose push and pull functions are that
// Conn's Write and Read. Deadlines and Close are passed straight down, so whatever wakes the
// Conn beneath wakes a blocked TLS call too; a deadline shows up in GnuTLS as EAGAIN, which leaves
// a reading session usable.
//
// Roles: one reader, one writer, and the handshake, which runs once on whichever of the two comes
// first (a client dialled with a context runs it before it is handed out). The other side waits
// for it on a condition variable that Close and the deadline setters notify. After the handshake
// the reader only pulls and the writer only pushes, which GnuTLS allows at the same time. Pulls are
// served from reads of up to kPullBuffer bytes of the Conn beneath, and the records of one write
// call go to it in one write.
//
// A write that times out in the middle of a record leaves the record half sent; like a failed
// write of any other kind it breaks the writing side for good (later writes give the same error).
#include "src/core/tls.h"

#include "src/core/tls_config.h"

#include <gnutls/gnutls.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <algorithm>

namespace wayfold::core {

namespace {
constexpr size_t kPullBuffer = 64 * 1024;  // one read from the Conn beneath, at most
}  // namespace

using platform::Conn;
using platform::Error;
using platform::MonoTime;
using platform::Result;

const Error& ErrTLSConfig() {
  static const Error e = Error::New("tls: bad node certificate");
  return e;
}
const Error& ErrTLSHandshake() {
  static const Error e = Error::New("tls: handshake failed");
  return e;
}
const Error& ErrTLSRecord() {
  static const Error e = Error::New("tls: bad record");
  return e;
}

namespace {
// TLS 1.3 only, GnuTLS's normal choice of everything else, except that AES-128-GCM comes first:
// with AES instructions it is the cheapest of the suites (a link encrypts and decrypts every byte
// it carries), and the others stay on offer for peers that prefer them.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-GCM:"
    "+AES-128-CCM:+AES-256-CCM";
// QUIC protects its packets with the same suites and carries TLS records itself: no
// middlebox-compatibility change_cipher_spec.
constexpr const char* kQUICOnly = ":%DISABLE_TLS13_COMPAT_MODE";

Error gnutlsError(const Error& kind, int rc) {
  return Error::WrapText(kind.text() + ": " + gnutls_strerror(rc), kind);
}
}  // namespace

tlsConfig::~tlsConfig() {
  if (prio) gnutls_priority_deinit(prio);
  if (quicPrio) gnutls_priority_deinit(quicPrio);
  if (cred) gnutls_certificate_free_credentials(cred);
}

Result<std::shared_ptr<const tlsConfig>> NewTLSConfig(const config::TLSCertificate& cert) {
  auto cfg = std::make_shared<tlsConfig>();
  int rc = gnutls_certificate_allocate_credentials(&cfg->cred);
  if (rc < 0) return {nullptr, gnutlsError(ErrTLSConfig(), rc)};
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.cert_pem.data())),
                   unsigned(cert.cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.key_pem.data())),
                   unsigned(cert.key_pem.size())};
  rc = gnutls_certificate_set_x509_key_mem2(cfg->cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return {nullptr, gnutlsError(ErrTLSConfig(), rc)};
  rc = gnutls_priority_init2(&cfg->prio, kPriority, nullptr, 0);
  if (rc < 0) return {nullptr, gnutlsError(ErrTLSConfig(), rc)};
  const std::string quic = std::string(kPriority) + kQUICOnly;
  rc = gnutls_priority_init2(&cfg->quicPrio, quic.c_str(), nullptr, 0);
  if (rc < 0) return {nullptr, gnutlsError(ErrTLSConfig(), rc)};
  return {std::move(cfg), {}};
}

namespace {

class tlsConn final : public Conn {
 public:
  tlsConn(std::unique_ptr<Conn> c, std::shared_ptr<const tlsConfig> cfg, bool server,
          const std::string& sni)
      : c_(std::move(c)), cfg_(std::move(cfg)), server_(server) {
    int rc = gnutls_init(&s_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
    if (rc < 0) {
      s_ = nullptr;
      setupErr_ = gnutlsError(ErrTLSHandshake(), rc);
      return;
    }
    rc = gnutls_priority_set(s_, cfg_->prio);
    if (rc >= 0) rc = gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cfg_->cred);
    if (rc >= 0 && !server && !sni.empty()) {
      rc = gnutls_server_name_set(s_, GNUTLS_NAME_DNS, sni.data(), sni.size());
    }
    if (rc < 0) {
      setupErr_ = gnutlsError(ErrTLSHandshake(), rc);
      return;
    }
    if (server) gnutls_certificate_server_set_request(s_, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_ptr(s_, this);
    gnutls_transport_set_push_function(s_, &tlsConn::push);
    gnutls_transport_set_pull_function(s_, &tlsConn::pull);
  }
  ~tlsConn() override {
    if (s_) gnutls_deinit(s_);
  }

  // Runs the handshake now on this thread, giving up when `ctx` is cancelled.
  Error HandshakeWith(const platform::Context& ctx) {
    struct watch {
      static void fire(void* self) {
        // Past deadlines wake whatever the handshake waits on beneath.
        static_cast<tlsConn*>(self)->c_->SetDeadline(MonoTime{});
      }
    };
    auto& sig = const_cast<platform::Signal&>(ctx.DoneSignal());
    int id = sig.AddWatcher(&watch::fire, this);
    Error e = ensureHandshake(true);
    sig.RemoveWatcher(id);
    if (ctx.Done()) return Error::Wrap("tls: ", platform::ErrCanceled());
    return e;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (Error e = ensureHandshake(true)) return {0, e};
    std::lock_guard<std::mutex> lk(rdMu_);
    if (rdBroken_) return {0, rdBroken_};
    if (buf.empty()) return {0, {}};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {0, platform::ErrClosed()};
      rdErr_ = {};
      ssize_t n = gnutls_record_recv(s_, buf.data(), buf.size());
      if (n > 0) return {size_t(n), {}};
      if (n == 0) return {0, platform::ErrEOF()};
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        if (rdErr_) return {0, rdErr_};  // a deadline beneath; the session stays usable
        continue;
      }
      if (!gnutls_error_is_fatal(int(n))) continue;
      rdBroken_ = readFailure(int(n));
      return {0, rdBroken_};
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override { return writeAll({&buf, 1}); }
  Result<size_t> WriteBuffers(std::span<const std::span<const uint8_t>> bufs) override {
    return writeAll(bufs);
  }

  Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return platform::ErrClosed();
    c_->Close();
    std::lock_guard<std::mutex> lk(hsMu_);
    hsCv_.notify_all();
    return {};
  }

  Error CloseWrite() override {
    if (Error e = ensureHandshake(false)) return e;
    std::lock_guard<std::mutex> lk(wrMu_);
    if (closed_.load(std::memory_order_acquire)) return platform::ErrClosed();
    if (wrBroken_) return wrBroken_;
    wrErr_ = {};
    int rc = gnutls_bye(s_, GNUTLS_SHUT_WR);
    if (rc < 0) {
      wrBroken_ = wrErr_ ? wrErr_ : gnutlsError(ErrTLSRecord(), rc);
      return wrBroken_;
    }
    wrBroken_ = platform::ErrClosed();  // nothing may follow close_notify
    Error e = c_->CloseWrite();
    if (e && !e.Is(platform::ErrUnsupported())) return e;
    return {};
  }

  void SetReadDeadline(MonoTime t) override {
    rdl_.store(t.time_since_epoch().count(), std::memory_order_release);
    c_->SetReadDeadline(t);
    wakeHandshakeWaiter();
  }
  void SetWriteDeadline(MonoTime t) override {
    wdl_.store(t.time_since_epoch().count(), std::memory_order_release);
    c_->SetWriteDeadline(t);
    wakeHandshakeWaiter();
  }
  std::string LocalAddress() const override { return c_->LocalAddress(); }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }

  std::string serverName() const {
    std::lock_guard<std::mutex> lk(hsMu_);
    return serverName_;
  }
  bool isServer() const { return server_; }

 private:
  enum class hsState { idle, running, done, failed };

  void wakeHandshakeWaiter() {
    if (hsDone_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(hsMu_);
    hsCv_.notify_all();
  }

  MonoTime deadline(bool reader) const {
    return MonoTime(platform::Duration((reader ? rdl_ : wdl_).load(std::memory_order_acquire)));
  }

  // Runs the handshake once, or waits for the other role's run of it within this role's deadline.
  Error ensureHandshake(bool reader) {
    if (hsDone_.load(std::memory_order_acquire)) return {};
    std::unique_lock<std::mutex> lk(hsMu_);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return platform::ErrClosed();
      switch (state_) {
        case hsState::done:
          return {};
        case hsState::failed:
          return hsErr_;
        case hsState::idle: {
          state_ = hsState::running;
          lk.unlock();
          bool retry = false;
          Error e = runHandshake(&retry);
          lk.lock();
          if (!e) {
            state_ = hsState::done;
            hsDone_.store(true, std::memory_order_release);
          } else if (retry) {
            state_ = hsState::idle;  // a deadline: a later call may go on with it
          } else {
            state_ = hsState::failed;
            hsErr_ = e;
          }
          hsCv_.notify_all();
          return e;
        }
        case hsState::running: {
          MonoTime dl = deadline(reader);
          if (dl <= platform::MonoNow()) return platform::ErrTimeout();
          platform::BeforeBlocking();
          if (dl == platform::kNoDeadline) {
            hsCv_.wait(lk);
          } else {
            hsCv_.wait_until(lk, dl);
          }
          break;
        }
      }
    }
  }

  Error runHandshake(bool* retry) {
    if (setupErr_) return setupErr_;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return platform::ErrClosed();
      rdErr_ = {};
      wrErr_ = {};
      int rc = gnutls_handshake(s_);
      if (rc == GNUTLS_E_SUCCESS) break;
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
        Error e = rdErr_ ? rdErr_ : wrErr_;
        if (!e) continue;
        *retry = true;
        return e;
      }
      if (!gnutls_error_is_fatal(rc)) continue;
      if (closed_.load(std::memory_order_acquire)) return platform::ErrClosed();
      // The Conn beneath failed (reset, end of stream): its error says more than GnuTLS's.
      if (rdErr_ && !rdErr_.Is(platform::ErrEOF())) return rdErr_;
      if (wrErr_) return wrErr_;
      return gnutlsError(ErrTLSHandshake(), rc);
    }
    if (server_) {
      char name[256];
      size_t len = sizeof name;
      unsigned type = 0;
      if (gnutls_server_name_get(s_, name, &len, &type, 0) == GNUTLS_E_SUCCESS &&
          type == GNUTLS_NAME_DNS) {
        std::lock_guard<std::mutex> lk(hsMu_);
        serverName_.assign(name, strnlen(name, len));
      }
    }
    return {};
  }

  Error readFailure(int rc) {
    if (closed_.load(std::memory_order_acquire)) return platform::ErrClosed();
    if (rdErr_.Is(platform::ErrEOF()) || rc == GNUTLS_E_PREMATURE_TERMINATION) {
      return platform::ErrEOF();  // the peer went away without close_notify
    }
    if (rdErr_) return rdErr_;
    return gnutlsError(ErrTLSRecord(), rc);
  }

  // The records of one write call are pushed into pushBuf_ and go to the Conn beneath together
  // when the call ends (or once kPushGather bytes wait), rather than in one write, and one wake-up
  // of the far end's reader, per record of at most 16 KiB. Bytes count as written once the call
  // has handed them on; a failure on the way leaves the count at 0 and breaks the writing side.
  Result<size_t> writeAll(std::span<const std::span<const uint8_t>> bufs) {
    if (Error e = ensureHandshake(false)) return {0, e};
    std::lock_guard<std::mutex> lk(wrMu_);
    {
      std::lock_guard<std::mutex> pl(pushMu_);
      gathering_ = true;
    }
    size_t done = 0;
    Error err;
    for (std::span<const uint8_t> buf : bufs) {
      for (size_t off = 0; !err;) {
        if (closed_.load(std::memory_order_acquire)) {
          err = platform::ErrClosed();
        } else if (wrBroken_) {
          err = wrBroken_;
        } else if (off == buf.size()) {
          break;
        } else {
          wrErr_ = {};
          ssize_t n = gnutls_record_send(s_, buf.data() + off, buf.size() - off);
          if (n > 0) {
            off += size_t(n);
            done += size_t(n);
          } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
            wrBroken_ = wrErr_ ? wrErr_ : platform::ErrTimeout();
          } else if (closed_.load(std::memory_order_acquire)) {
            err = platform::ErrClosed();
          } else {
            wrBroken_ = wrErr_ ? wrErr_ : gnutlsError(ErrTLSRecord(), int(n));
          }
        }
      }
      if (err) break;
    }
    std::lock_guard<std::mutex> pl(pushMu_);
    gathering_ = false;
    if (Error fe = flushPushed(); fe && !err) {
      wrBroken_ = fe;
      err = closed_.load(std::memory_order_acquire) ? platform::ErrClosed() : fe;
    }
    return {err ? 0 : done, err};
  }

  // Writes what gathered in pushBuf_. REQUIRES: pushMu_ held.
  Error flushPushed() {
    if (pushBuf_.empty()) return {};
    auto r = c_->Write(pushBuf_);
    pushBuf_.clear();
    return r.err;
  }

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    auto* self = static_cast<tlsConn*>(p);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Only the writer pushes, except for an answer GnuTLS may send from the reader (a key update
    // the peer asked for); the lock keeps such bytes from landing inside another record. While
    // the writer gathers, such an answer joins its records.
    std::lock_guard<std::mutex> lk(self->pushMu_);
    Error err;
    if (self->gathering_) {
      if (self->pushBuf_.size() + len > kPushGather) err = self->flushPushed();
      if (!err) {
        self->pushBuf_.insert(self->pushBuf_.end(), bytes, bytes + len);
        return ssize_t(len);
      }
    } else {
      auto r = self->c_->Write({bytes, len});
      if (r.value > 0) return ssize_t(r.value);
      err = r.err;
    }
    self->wrErr_ = err;
    gnutls_transport_set_errno(self->s_, err.Is(platform::ErrTimeout()) ? EAGAIN : EPIPE);
    return -1;
  }

  // GnuTLS pulls each record in two reads (its header, then its body); the bytes come from the
  // Conn beneath in reads of up to kPullBuffer, which spares a system call per pull.
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* self = static_cast<tlsConn*>(p);
    if (self->pullPos_ == self->pullLen_ && len < kPullBuffer) {
      if (self->pullBuf_.empty()) self->pullBuf_.resize(kPullBuffer);
      auto r = self->c_->Read(self->pullBuf_);
      if (r.ok()) {
        self->pullPos_ = 0;
        self->pullLen_ = r.value;
      } else {
        self->rdErr_ = r.err;
        if (r.err.Is(platform::ErrEOF())) return 0;
        gnutls_transport_set_errno(self->s_,
                                   r.err.Is(platform::ErrTimeout()) ? EAGAIN : ECONNRESET);
        return -1;
      }
    }
    if (self->pullPos_ < self->pullLen_) {
      size_t k = std::min(len, self->pullLen_ - self->pullPos_);
      std::memcpy(data, self->pullBuf_.data() + self->pullPos_, k);
      self->pullPos_ += k;
      return ssize_t(k);
    }
    auto r = self->c_->Read({static_cast<uint8_t*>(data), len});
    if (r.ok()) return ssize_t(r.value);
    self->rdErr_ = r.err;
    if (r.err.Is(platform::ErrEOF())) return 0;
    gnutls_transport_set_errno(self->s_, r.err.Is(platform::ErrTimeout()) ? EAGAIN : ECONNRESET);
    return -1;
  }

  std::unique_ptr<Conn> c_;
  std::shared_ptr<const tlsConfig> cfg_;
  const bool server_;
  gnutls_session_t s_ = nullptr;
  Error setupErr_;

  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rdl_{platform::kNoDeadline.time_since_epoch().count()};
  std::atomic<int64_t> wdl_{platform::kNoDeadline.time_since_epoch().count()};

  // Handshake state, guarded by hsMu_ (hsDone_ is its lock-free fast path).
  mutable std::mutex hsMu_;
  std::condition_variable hsCv_;
  hsState state_ = hsState::idle;
  std::atomic<bool> hsDone_{false};
  Error hsErr_;
  std::string serverName_;

  // The reader's and the writer's state; each touched only by its role (or the handshake).
  std::mutex rdMu_, wrMu_, pushMu_;
  // Records waiting to be written together, and whether a write call gathers them (pushMu_).
  static constexpr size_t kPushGather = 256 << 10;
  std::vector<uint8_t> pushBuf_;
  bool gathering_ = false;
  Error rdErr_, wrErr_;  // what the Conn beneath said on the last failed pull / push
  // Bytes read from the Conn beneath and not yet pulled (the reader's, or the handshake's).
  std::vector<uint8_t> pullBuf_;
  size_t pullPos_ = 0, pullLen_ = 0;
  Error rdBroken_, wrBroken_;
};

class tlsListener final : public platform::Listener {
 public:
  tlsListener(std::unique_ptr<platform::Listener> l, std::shared_ptr<const tlsConfig> cfg)
      : l_(std::move(l)), cfg_(std::move(cfg)) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    auto r = l_->Accept();
    if (!r.ok()) return r;
    return {TLSServer(std::move(r.value), cfg_), {}};
  }
  Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<platform::Listener> l_;
  std::shared_ptr<const tlsConfig> cfg_;
};

}  // namespace

Result<std::unique_ptr<Conn>> TLSClient(std::unique_ptr<Conn> c,
                                        std::shared_ptr<const tlsConfig> cfg,
                                        const std::string& sni,
                                        const platform::Context* handshakeCtx) {
  auto t = std::make_unique<tlsConn>(std::move(c), std::move(cfg), false, sni);
  if (handshakeCtx != nullptr) {
    if (Error e = t->HandshakeWith(*handshakeCtx)) {
      t->Close();
      return {nullptr, e};
    }
    t->SetDeadline(platform::kNoDeadline);
  }
  return {std::move(t), {}};
}

std::unique_ptr<Conn> TLSServer(std::unique_ptr<Conn> c, std::shared_ptr<const tlsConfig> cfg) {
  return std::make_unique<tlsConn>(std::move(c), std::move(cfg), true, std::string());
}

std::unique_ptr<platform::Listener> TLSListener(std::unique_ptr<platform::Listener> l,
                                                std::shared_ptr<const tlsConfig> cfg) {
  return std::make_unique<tlsListener>(std::move(l), std::move(cfg));
}

std::string TLSServerName(const Conn& c) {
  auto* t = dynamic_cast<const tlsConn*>(&c);
  if (t == nullptr || !t->isServer()) return "";
  return t->serverName();
}

}  // namespace wayfold::core
