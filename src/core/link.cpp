// The link manager: the table on its actor, one worker thread per outgoing entry, one accept
// thread per listener and one thread per accepted connection; threads are joined when the manager
// goes away.
#include "src/core/link.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "actor/actor.h"
#include "platform/flags.h"
#include "platform/hex.h"
#include "platform/hostport.h"
#include "src/address/address.h"
#include "src/core/link_protocol.h"
#include "src/core/tls.h"
#include "src/core/version.h"

namespace wayfold::core {

using overlay::encrypted::edPub;
using platform::Error;
using platform::Result;
using platform::URL;

// ---- Errors ----
#define WAYFOLD_LINK_ERROR(name, text)      \
  const Error& name() {                     \
    static const Error e = Error::New(text); \
    return e;                               \
  }
// Each function returns one static object, created on first use, so callers can compare errors by
// identity with Is() instead of by text.
WAYFOLD_LINK_ERROR(ErrPeerAlreadyConfigured, "peer is already configured")
WAYFOLD_LINK_ERROR(ErrPeerNotConfigured, "peer is not configured")
WAYFOLD_LINK_ERROR(ErrLinkSchemaUnknown, "link schema unknown")
WAYFOLD_LINK_ERROR(ErrPinnedKeyInvalid, "pinned public key is invalid")
WAYFOLD_LINK_ERROR(ErrPriorityInvalid, "priority value is invalid")
WAYFOLD_LINK_ERROR(ErrPasswordInvalid, "password is invalid")
WAYFOLD_LINK_ERROR(ErrPinnedKeyMismatch, "node public key that does not match pinned keys")
WAYFOLD_LINK_ERROR(ErrSOCKSListen, "SOCKS listener not supported")
WAYFOLD_LINK_ERROR(ErrProxyConfig, "failed to configure proxy")
WAYFOLD_LINK_ERROR(ErrKeyNotAllowed, "node public key is not in AllowedPublicKeys")
#undef WAYFOLD_LINK_ERROR

// ---- Options and keys ----
namespace {

// Returns a pointer into q, valid as long as q is. Null means the option is absent, which callers
// can tell apart from an option with an empty value.
const std::string* first(const platform::URLValues& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// A decimal number from 0 to 255 (digits only).
bool parsePriority(const std::string& s, uint8_t* out) {
  // Three digits give at most 999, so the sum below cannot overflow. Leading zeros are accepted:
  // "007" gives 7.
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  // "300" passes the length check, builds up as 3, 30, 300 and is refused here, before the cast to
  // uint8_t would turn it into 44.
  if (v > 255) return false;
  *out = uint8_t(v);
  return true;
}

}  // namespace

// Options are built in a local and returned only when all of them parse; on an error the caller
// gets empty options with it. For a listener the pinned set stays empty, which handler reads as no
// pinning.
Result<linkOptions> parseLinkOptions(const URL& u, bool listener) {
  linkOptions o;
  platform::URLValues q = u.Query();
  if (!listener) {
    if (auto it = q.find("key"); it != q.end()) {
      for (const std::string& k : it->second) {
        std::vector<uint8_t> b;
        if (platform::HexDecode(k, &b)) return {{}, ErrPinnedKeyInvalid()};
        edPub key{};
        // The copy is bounded by both sizes. A shorter key is filled up with zeros, so "010203"
        // becomes those three bytes and 29 zeros; bytes past the key size are dropped.
        std::copy_n(b.begin(), std::min(b.size(), key.size()), key.begin());
        o.pinnedEd25519Keys.insert(key);
      }
    }
  }
  // An empty value counts as absent and leaves the priority at 0.
  if (const std::string* p = first(q, "priority"); p != nullptr && !p->empty()) {
    if (!parsePriority(*p, &o.priority)) return {{}, ErrPriorityInvalid()};
  }
  if (const std::string* p = first(q, "password")) {
    if (p->size() > metaMaxPasswordSize) return {{}, ErrPasswordInvalid()};
    o.password = *p;
  }
  if (!listener) {
    // An IP address is ignored here, since TLS server names are host names. The host of the URI is
    // then tried under the same rule, so dialling a bare IP without a usable sni leaves the name
    // empty.
    if (const std::string* s = first(q, "sni"); s != nullptr && !platform::ParseIP(*s)) {
      o.tlsSNI = *s;
    }
    if (o.tlsSNI.empty()) {
      Result<platform::HostPort> hp = platform::SplitHostPort(u.host);
      if (hp.ok() && !platform::ParseIP(hp.value.host)) o.tlsSNI = hp.value.host;
    }
  }
  return {std::move(o), {}};
}

std::string urlForLinkInfo(const URL& in) {
  URL u = in;
  u.rawQuery.clear();
  // Otherwise a URI that ended in a bare "?" could keep it and differ from the same URI without
  // one.
  u.forceQuery = false;
  Result<platform::HostPort> hp = platform::SplitHostPort(u.host);
  if (hp.ok()) {
    if (std::optional<platform::IP> ip = platform::ParseIP(hp.value.host);
        ip && ip->IsLinkLocalUnicast()) {
      // Dropping the port lets a connection accepted from a link-local neighbour, which comes from
      // some other port, match the entry that dials that neighbour. Other hosts keep their port.
      u.host = "[" + ip->String() + "]";
    }
  }
  return u.Text();
}

// ---- linkConn ----
linkConn::linkConn(std::unique_ptr<platform::Conn> c) : c_(std::move(c)), up_(platform::MonoNow()) {}

Result<size_t> linkConn::Read(std::span<uint8_t> buf) {
  Result<size_t> r = c_->Read(buf);
  // The count is added whether or not r carries an error, so bytes moved before a failure are
  // included. Relaxed order is enough, as no other data depends on the counters.
  rx_.fetch_add(r.value, std::memory_order_relaxed);
  return r;
}

Result<size_t> linkConn::Write(std::span<const uint8_t> buf) {
  Result<size_t> r = c_->Write(buf);
  tx_.fetch_add(r.value, std::memory_order_relaxed);
  return r;
}

Result<size_t> linkConn::WriteBuffers(std::span<const std::span<const uint8_t>> bufs) {
  Result<size_t> r = c_->WriteBuffers(bufs);
  tx_.fetch_add(r.value, std::memory_order_relaxed);
  return r;
}

Result<size_t> linkConn::TryWriteBuffers(std::span<const std::span<const uint8_t>> bufs) {
  Result<size_t> r = c_->TryWriteBuffers(bufs);
  // Counts what the connection took, which may be less than was offered.
  tx_.fetch_add(r.value, std::memory_order_relaxed);
  return r;
}

// ---- Listener ----
Listener::Listener(std::unique_ptr<platform::Listener> l, std::shared_ptr<platform::Context> ctx)
    : l_(std::move(l)), ctx_(std::move(ctx)), addr_(l_->Addr()) {}

// The text was copied at construction, so it can still be read after Close; acceptLoop logs it
// when the listener stops.
std::string Listener::Addr() const { return addr_; }

Error Listener::Close() {
  ctx_->Cancel();
  return l_->Close();
}

// ---- The manager ----
namespace {

// A wake-up without a buffer: a send succeeds only while the worker waits in back-off.
class kickSignal {
 public:
  // A kick outside the wait is dropped, not saved: a worker that is dialling or running a link
  // will not skip a later back-off because of it.
  bool trySend() {
    std::lock_guard lk(mu_);
    if (!waiting_) return false;
    kicked_ = true;
    cv_.notify_all();
    return true;
  }
  // Waits for a kick, `ctx` cancelled or `d`; true for a kick or the timer, false when cancelled.
  bool wait(platform::Context& ctx, platform::Duration d) {
    {
      // Cleared before the watcher is added. Clearing it afterwards could erase a cancellation
      // that arrived in between, and the wait would run its full time.
      std::lock_guard lk(mu_);
      cancelled_ = false;
    }
    // wake takes mu_, so the watcher is added and removed without holding it; otherwise a wake in
    // progress and this thread could block each other.
    int id = ctx.DoneSignal().AddWatcher(&kickSignal::wake, this);
    bool result;
    {
      std::unique_lock lk(mu_);
      waiting_ = true;
      kicked_ = false;
      auto end = platform::MonoNow() + d;
      platform::BeforeBlocking();
      // The end time is fixed beforehand, so spurious wake-ups do not lengthen the wait.
      cv_.wait_until(lk, end, [&] { return kicked_ || cancelled_; });
      waiting_ = false;
      // Cancellation wins when a kick arrived as well, so the worker stops instead of dialling
      // once more.
      result = !cancelled_;
    }
    // The watcher holds a bare pointer to this object, so it must be gone before the wait returns.
    ctx.DoneSignal().RemoveWatcher(id);
    return result;
  }

 private:
  static void wake(void* self) {
    auto* k = static_cast<kickSignal*>(self);
    std::lock_guard lk(k->mu_);
    k->cancelled_ = true;
    k->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool kicked_ = false;
  bool cancelled_ = false;  // set by the context's watcher (the context reads as done only later)
};

// One table entry. The fields before kick are set before the entry is shared and only read
// afterwards, so a worker may use them off the actor. kick has its own lock, and the underscored
// fields need the actor.
struct link {
  linkInfo info;
  URL url;
  linkOptions opts;
  linkType type = linkTypePersistent;
  std::shared_ptr<platform::Context> ctx;  // attempt context; none for accepted connections
  kickSignal kick;
  // On the manager's actor only:
  std::shared_ptr<linkConn> _conn;
  Error _err;
  platform::WallTime _errtime{};
  // The worker has left; the accepted connection holding the entry removes it when it ends.
  bool _handedOver = false;
};

// Shared by the accept thread and the threads of its accepted connections; nothing changes it once
// the accept thread has started.
struct listenerState {
  std::shared_ptr<Listener> handle;
  URL url;
  std::string sintf;
  linkOptions opts;
};

}  // namespace

// Holds the table, the transports and the threads. Locks nest in one direction: add calls spawn on
// the actor, which takes thMu, so code holding thMu must not wait for the actor.
struct links::impl {
  actor::Inbox inbox;
  linkHost host;
  linksConfig cfg;
  platform::Logger* log;
  // Member order matters: cfg and discard must exist before the transports that take them in their
  // constructors, and tcp and tls before the transports built on them.
  std::shared_ptr<platform::Logger> discard;
  std::shared_ptr<platform::Context> ctx;  // the node's context, or a child the manager ends

  linkTCP tcp;
  linkTLS tls;
  linkUNIX unix;
  linkSOCKS socks;
  linkQUIC quic;

  std::map<linkInfo, std::shared_ptr<link>> _links;

  // Threads started by the manager; each adds its id to `finished` when its work is over.
  std::mutex thMu;
  std::condition_variable thCv;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;
  uint64_t nextThread = 0;

  // Every listener opened, for the manager's own end.
  std::mutex lsMu;
  // Weak, so the list does not keep a listener alive. It includes QUIC listeners, which have no
  // record of their own for shutdown to close.
  std::vector<std::weak_ptr<Listener>> allListeners;

  impl(linkHost h, linksConfig c)
      : host(std::move(h)),
        cfg(std::move(c)),
        log(host.log),
        discard(host.log == nullptr ? platform::DiscardLogger() : nullptr),
        ctx((host.ctx ? host.ctx : platform::Context::Background())->WithCancel()),
        tcp(cfg, host.log == nullptr ? discard.get() : host.log),
        tls(tcp, host.tls),
        unix(cfg),
        socks(cfg, tls),
        quic(cfg, host.tls) {
    if (log == nullptr) log = discard.get();
  }

  ~impl() { actor::Drain(&inbox); }

  // Runs f on a new thread, which reports its id when f returns; joining is left to a later spawn
  // or to joinAll.
  template <class F>
  void spawn(F f) {
    // Held until the thread is in the map. A very short f then cannot report its id before the
    // entry exists, because reporting takes the same lock.
    std::lock_guard lk(thMu);
    // Joining finished threads here keeps a long-running listener from piling up one dead thread
    // per past connection.
    reapLocked();
    uint64_t id = nextThread++;
    threads.emplace(id, std::thread([this, id, f = std::move(f)]() mutable {
      f();
      std::lock_guard lk2(thMu);
      finished.push_back(id);
      thCv.notify_all();
    }));
  }
  void reapLocked() {
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      if (it != threads.end()) {
        // The thread reported its id as its last step under thMu, so this join waits just for its
        // exit and cannot deadlock on the lock.
        it->second.join();
        threads.erase(it);
      }
    }
    finished.clear();
  }
  // Waits until no thread is left, including those started meanwhile by a thread still running.
  // The wait releases thMu so that threads can report. It must not run on one of these threads,
  // which would wait for itself.
  void joinAll() {
    std::unique_lock lk(thMu);
    thCv.wait(lk, [&] {
      reapLocked();
      return threads.empty();
    });
  }

  // A null result does not fail add: the worker records the unknown scheme as the entry's error,
  // and a persistent entry goes on backing off with it.
  linkProtocol* dialProtocol(const std::string& scheme) {
    if (scheme == "tcp") return &tcp;
    if (scheme == "tls") return &tls;
    if (scheme == "quic") return &quic;
    if (scheme == "unix") return &unix;
    if (scheme == "socks" || scheme == "sockstls") return &socks;
    return nullptr;
  }
  // The SOCKS schemes can be dialled but not listened on, so listen answers them with the
  // unknown-scheme error.
  linkProtocol* listenProtocol(const std::string& scheme) {
    if (scheme == "tcp") return &tcp;
    if (scheme == "tls") return &tls;
    if (scheme == "quic") return &quic;
    if (scheme == "unix") return &unix;
    return nullptr;
  }
  listenerRecord* recordFor(const std::string& scheme) {
    if (scheme == "tcp") return &tcp.record;
    if (scheme == "tls") return &tls.record;
    if (scheme == "unix") return &unix.record;
    return nullptr;
  }

  template <class F>
  void onActor(F f) {
    // Block returns after f has run, which is why callers may capture locals by reference. Calling
    // this from code already on the actor would wait for itself.
    actor::Block(&inbox, std::move(f));
  }

  // A worker leaving its entry: removed, unless an accepted connection borrowed it and is still
  // running (both sides dialled each other); that connection then removes it when it ends.
  void removeIfSame(const std::shared_ptr<link>& l) {
    onActor([&] {
      auto it = _links.find(l->info);
      // Compares the entry itself, not just its key, so a newer entry under the same key is left
      // alone.
      if (it == _links.end() || it->second != l) return;
      // With the context cancelled the entry goes at once, even if a connection is still ending;
      // the hand-over is for a worker that left on its own.
      if (l->_conn && !l->ctx->Done()) {
        l->_handedOver = true;
        return;
      }
      _links.erase(it);
    });
  }

  Error add(const URL& u, const std::string& sintf, linkType t);
  Error remove(const URL& u, const std::string& sintf);
  Result<std::shared_ptr<Listener>> listen(const URL& u, const std::string& sintf);
  void worker(std::shared_ptr<link> l);
  bool backoffNow(link& l, int& counter);
  Error handler(linkType t, const linkOptions& o, const std::shared_ptr<linkConn>& c,
                const std::function<void()>& success);
  void acceptLoop(std::shared_ptr<listenerState> ls);
  void serveAccepted(std::shared_ptr<listenerState> ls, std::unique_ptr<platform::Conn> c);
};

Error links::impl::add(const URL& u, const std::string& sintf, linkType t) {
  linkInfo info{urlForLinkInfo(u), sintf};
  // Parsed before the table is touched, so bad options are reported even for a peer that already
  // exists, and its worker is not woken.
  Result<linkOptions> o = parseLinkOptions(u);
  if (o.err) return o.err;
  Error result;
  onActor([&] {
    if (auto it = _links.find(info); it != _links.end()) {
      it->second->kick.trySend();
      result = ErrPeerAlreadyConfigured();
      return;
    }
    auto l = std::make_shared<link>();
    l->info = info;
    l->url = u;
    l->opts = std::move(o.value);
    l->type = t;
    // A child context for each entry lets remove stop one worker without touching the others.
    l->ctx = ctx->WithCancel();
    _links.emplace(info, l);
    // The worker's own reference keeps the entry alive after it leaves the table. Its first step
    // on the actor waits until this one is finished.
    spawn([this, l] { worker(l); });
  });
  return result;
}

Error links::impl::remove(const URL& u, const std::string& sintf) {
  linkInfo info{urlForLinkInfo(u), sintf};
  Error result;
  onActor([&] {
    auto it = _links.find(info);
    if (it == _links.end()) {
      result = ErrPeerNotConfigured();
      return;
    }
    // The entry is not erased here: its worker or accepted connection does that on the way out, so
    // an add right after this can still find it. Accepted entries have no context and end by the
    // close below.
    if (it->second->ctx) it->second->ctx->Cancel();
    if (it->second->_conn) result = it->second->_conn->Close();
  });
  return result;
}

// Raises the counter before waiting, so from 0 the first wait is 2 units, then 4, then 8. At 14 it
// stays at 16384 units, which also bounds the shift. False means cancelled, and the worker must
// leave.
bool links::impl::backoffNow(link& l, int& counter) {
  if (counter < 14) ++counter;
  platform::Duration wait = cfg.backoffUnit * (int64_t(1) << counter);
  if (cfg.onBackoff) cfg.onBackoff(l.info, wait);
  // The attempt context is a child of the manager's, which is a child of the node's: cancelling
  // either ends the wait.
  return l.kick.wait(*l.ctx, wait);
}

// Each round dials, claims the entry on the actor, runs the link through handler and clears the
// entry again. Dialling and running happen off the actor, so a slow peer does not hold up the
// table. Every way out of the loop ends in removeIfSame.
void links::impl::worker(std::shared_ptr<link> l) {
  int counter = 0;
  for (;;) {
    if (l->ctx->Done()) break;
    Result<std::unique_ptr<platform::Conn>> c;
    if (linkProtocol* p = dialProtocol(l->url.scheme)) {
      c = p->dial(l->ctx, l->url, l->info, l->opts);
    } else {
      c.err = ErrLinkSchemaUnknown();
    }
    if (c.err || !c.value) {
      if (!c.err) log->Warnf("Link {} reached inconsistent error state", platform::Quote(l->info.uri));
      if (c.value) c.value->Close();
      // An ephemeral entry ends with its first failed dial; its error is not recorded, since the
      // entry goes away.
      if (l->type != linkTypePersistent) break;
      onActor([&] {
        l->_conn.reset();
        l->_err = c.err;
        l->_errtime = platform::WallNow();
      });
      if (!backoffNow(*l, counter)) break;
      continue;
    }
    auto lc = std::make_shared<linkConn>(std::move(c.value));
    bool taken = false, ended = false;
    // Checking and claiming form one actor step. Split in two, an accepted connection could take
    // the entry in between, and the key would have two connections.
    onActor([&] {
      if (l->ctx->Done()) {
        ended = true;  // removed or shutting down while dialling
      } else if (l->_conn) {
        taken = true;  // an accepted connection took the entry meanwhile
      } else {
        l->_conn = lc;
      }
    });
    if (ended || taken) {
      lc->Close();
      // A persistent entry keeps its place and tries again later; others end here.
      if (ended || l->type != linkTypePersistent || !backoffNow(*l, counter)) break;
      continue;
    }
    // The callback runs on this thread once the handshake and key checks have passed. A link that
    // worked is thus redialled after 2 units, while repeated handshake failures keep doubling the
    // wait.
    Error e = handler(l->type, l->opts, lc, [&counter] { counter = 0; });
    if (e && !e.Is(platform::ErrEOF())) log->Debugf("Link {} error: {}\n", l->info.uri, e.text());
    lc->Close();
    onActor([&] {
      l->_conn.reset();
      // A link that ended without an error clears the old one, but the time of the last error
      // stays.
      l->_err = e;
      if (e) l->_errtime = platform::WallNow();
    });
    // An ephemeral entry dials again without a wait; the check at the top of the loop still stops
    // it after a cancel.
    if (l->type != linkTypePersistent) continue;
    if (!backoffNow(*l, counter)) break;
  }
  removeIfSame(l);
}

// Runs one link from handshake to end and blocks for as long as it lives. The error returns leave
// the connection open, so both callers close it afterwards.
Error links::impl::handler(linkType t, const linkOptions& o, const std::shared_ptr<linkConn>& c,
                           const std::function<void()>& success) {
  HandshakeOptions ho;
  ho.priority = o.priority;
  ho.password = o.password;
  ho.timeout = cfg.handshakeTimeout;
  Result<version_metadata> meta = handshake(*c, host.secret, ho);
  if (meta.err) return meta.err;
  edPub remote{};
  std::copy_n(meta.value.publicKey.begin(), remote.size(), remote.begin());
  if (!o.pinnedEd25519Keys.empty() && !o.pinnedEd25519Keys.contains(remote)) {
    return ErrPinnedKeyMismatch();
  }
  // Applies to accepted links only; an outgoing link is restricted by its pinned keys instead.
  if (t == linkTypeIncoming && host.keyAllowed && !host.keyAllowed(remote)) {
    return Error::WrapText(
        "node public key \"" + platform::HexEncode(remote) + "\" is not in AllowedPublicKeys",
        ErrKeyNotAllowed());
  }
  const char* dir = t == linkTypeIncoming ? "inbound" : "outbound";
  std::string addr;
  if (auto a = address::AddrForKey(remote)) addr = address::IPv6String(a->bytes);
  std::string remoteText = addr + "@" + c->RemoteAddress();
  std::string source = c->LocalAddress();
  log->Infof("Connected {}: {}, source {}", dir, remoteText, source);
  if (success) success();
  Error e;
  if (host.handleConn) {
    // Takes the larger of the two priorities: with 3 here and 7 from the other side, the link runs
    // at 7. Two ends using the same rule agree on the value.
    e = host.handleConn(remote, c, std::max(o.priority, meta.value.priority));
  } else {
    c->Close();
  }
  // End of stream and a closed connection are the normal ways for a link to end, so they are
  // logged without an error text.
  if (!e || e.Is(platform::ErrEOF()) || e.Is(platform::ErrClosed())) {
    log->Infof("Disconnected {}: {}, source {}", dir, remoteText, source);
  } else {
    log->Infof("Disconnected {}: {}, source {}; error: {}", dir, remoteText, source, e.text());
  }
  // Once a link has been up, its end counts as success for the caller; the reason is in the log
  // line above and not in the peer's recorded error.
  return {};
}

Result<std::shared_ptr<Listener>> links::impl::listen(const URL& u, const std::string& sintf) {
  std::shared_ptr<platform::Context> lctx = ctx->WithCancel();
  linkProtocol* p = listenProtocol(u.scheme);
  if (p == nullptr) {
    // Every failure path cancels the child context, as no Listener exists yet to do it.
    lctx->Cancel();
    return {nullptr, ErrLinkSchemaUnknown()};
  }
  Result<linkOptions> o = parseLinkOptions(u, true);
  if (o.err) {
    lctx->Cancel();
    return {nullptr, o.err};
  }
  Result<std::unique_ptr<platform::Listener>> l = p->listen(lctx, u, sintf);
  if (l.err) {
    lctx->Cancel();
    return {nullptr, l.err};
  }
  auto ls = std::make_shared<listenerState>();
  ls->handle = std::make_shared<Listener>(std::move(l.value), lctx);
  ls->url = u;
  ls->sintf = sintf;
  ls->opts = std::move(o.value);
  if (listenerRecord* r = recordFor(u.scheme)) r->add(ls->handle);
  {
    std::lock_guard lk(lsMu);
    // Drops listeners that no longer exist, so opening and closing many does not grow the list.
    std::erase_if(allListeners, [](const std::weak_ptr<Listener>& w) { return w.expired(); });
    allListeners.push_back(ls->handle);
  }
  // Copied before ls is moved into the thread, since ls is empty after that.
  std::shared_ptr<Listener> handle = ls->handle;
  spawn([this, ls = std::move(ls)]() mutable { acceptLoop(std::move(ls)); });
  return {std::move(handle), {}};
}

void links::impl::acceptLoop(std::shared_ptr<listenerState> ls) {
  std::string scheme = ls->url.scheme;
  // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
  // char can have.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return char(std::toupper(ch)); });
  std::string addr = ls->handle->Addr();
  log->Infof("{} listener started on {}", scheme, addr);
  for (;;) {
    Result<std::unique_ptr<platform::Conn>> c = ls->handle->listener().Accept();
    // Any accept error ends the loop, and closing the listener is the way to cause one.
    if (c.err) break;
    // A thread per connection keeps a slow handshake from holding up the next accept.
    spawn([this, ls, conn = std::move(c.value)]() mutable { serveAccepted(ls, std::move(conn)); });
  }
  log->Infof("{} listener stopped on {}", scheme, addr);
}


void links::impl::serveAccepted(std::shared_ptr<listenerState> ls,
                                std::unique_ptr<platform::Conn> c) {
  URL u = ls->url;
  // With the remote address as host, the key has the form an outgoing entry to that address would
  // have, so both kinds of link share one table.
  u.host = c->RemoteAddress();
  linkInfo info{urlForLinkInfo(u), ls->sintf};
  auto lc = std::make_shared<linkConn>(std::move(c));
  std::shared_ptr<link> entry;
  bool refused = false;
  onActor([&] {
    // Cancellation comes before the destructor's closing pass on the actor. A connection
    // registered earlier is closed by that pass, and a later one is refused here, so none is left
    // running.
    if (ctx->Done()) {
      refused = true;
      return;
    }
    if (auto it = _links.find(info); it != _links.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<link>();
      entry->info = info;
      entry->url = u;
      entry->type = linkTypeIncoming;
    }
    // The connection already in place wins, whichever side opened it; the new one is closed before
    // any handshake.
    if (entry->_conn) {
      refused = true;
      return;
    }
    entry->_conn = lc;
    entry->_err = {};
    entry->_errtime = {};
    // Adds a new entry, or stores a borrowed outgoing entry back unchanged.
    _links[info] = entry;
  });
  if (refused) {
    lc->Close();
    return;
  }
  // An accepted link has no back-off counter to reset, hence the null callback.
  Error e = handler(linkTypeIncoming, ls->opts, lc, nullptr);
  if (e && !e.Is(platform::ErrEOF())) log->Debugf("Link {} error: {}\n", ls->url.host, e.text());
  lc->Close();
  onActor([&] {
    // An incoming entry, or one whose worker has already left, has nobody else to remove it and
    // falls through to the erase below.
    if (entry->type != linkTypeIncoming && !entry->_handedOver) {
      // The connection borrowed an outgoing entry (both sides dialled each other): the entry
      // stays with its worker.
      if (entry->_conn == lc) entry->_conn.reset();
      return;
    }
    auto it = _links.find(info);
    if (it != _links.end() && it->second == entry) _links.erase(it);
  });
}

// ---- links ----
links::links(linkHost host, linksConfig cfg)
    : d_(std::make_shared<impl>(std::move(host), std::move(cfg))) {}

// The order matters: the cancel stops waits and new links, closing the listeners ends the accept
// loops, and closing the connections ends running links. Only then can joinAll finish.
links::~links() {
  d_->ctx->Cancel();
  std::vector<std::shared_ptr<Listener>> open;
  {
    std::lock_guard lk(d_->lsMu);
    for (auto& w : d_->allListeners) {
      // Strong references are collected under the lock and closed after it is released, so no
      // Close runs while lsMu is held.
      if (auto l = w.lock()) open.push_back(std::move(l));
    }
  }
  for (auto& l : open) l->Close();
  d_->onActor([this] {
    for (auto& [info, l] : d_->_links) {
      if (l->_conn) l->_conn->Close();
    }
  });
  d_->joinAll();
}

Error links::add(const std::string& uri, const std::string& sintf, linkType t) {
  Result<URL> u = platform::ParseURL(uri);
  if (u.err) return u.err;
  return d_->add(u.value, sintf, t);
}
Error links::add(const URL& u, const std::string& sintf, linkType t) { return d_->add(u, sintf, t); }

Error links::remove(const std::string& uri, const std::string& sintf) {
  Result<URL> u = platform::ParseURL(uri);
  if (u.err) return u.err;
  return d_->remove(u.value, sintf);
}
Error links::remove(const URL& u, const std::string& sintf) { return d_->remove(u, sintf); }

Result<std::shared_ptr<Listener>> links::listen(const std::string& uri, const std::string& sintf) {
  Result<URL> u = platform::ParseURL(uri);
  if (u.err) return {nullptr, u.err};
  return d_->listen(u.value, sintf);
}
Result<std::shared_ptr<Listener>> links::listen(const URL& u, const std::string& sintf) {
  return d_->listen(u, sintf);
}

// Closes recorded listeners only. Links already running are not touched, and QUIC listeners end
// through their context.
void links::shutdown() {
  d_->tcp.record.closeAll();
  d_->tls.record.closeAll();
  d_->unix.record.closeAll();
}

std::vector<linkPeerView> links::peerView() {
  std::vector<linkPeerView> out;
  // Read once, so all uptimes in the result refer to the same moment.
  platform::MonoTime now = platform::MonoNow();
  d_->onActor([&] {
    for (auto& [info, l] : d_->_links) {
      linkPeerView v;
      v.uri = info.uri;
      v.sintf = info.sintf;
      v.err = l->_err;
      v.errtime = l->_errtime;
      // Without a connection the record keeps up false and zero counters, and the last error tells
      // why the peer is down.
      if (l->_conn) {
        v.up = true;
        // Follows the entry's type, so an accepted connection on a borrowed outgoing entry is
        // shown as outbound.
        v.inbound = l->type == linkTypeIncoming;
        v.rx = l->_conn->rx();
        v.tx = l->_conn->tx();
        v.uptime = now - l->_conn->up();
        // Shares ownership, so the caller can still use the object if the link ends after this
        // snapshot.
        v.conn = l->_conn;
      }
      out.push_back(std::move(v));
    }
  });
  return out;
}

}  // namespace wayfold::core
