// The node core. New, in order:
//   1. context and logger;  2. build information;  3. empty listener and allowed-key sets;
//   4. options other than Peer and ListenAddress;  5. key checks;  6. TLS settings;
//   7. the encrypted connection (Bloom transform, peer message size, path notifier);
//   8. the protocol handler;  9. the link manager;
//  10. Peer and ListenAddress options;  11. node information;  12. listeners;  13. done.
#include "src/core/core.h"

#include <algorithm>
#include <cstring>

#include "overlay/encrypted/pool.h"
#include "platform/flags.h"
#include "platform/url.h"
#include "src/address/address.h"
#include "src/core/core_proto.h"
#include "src/core/tls.h"

namespace wayfold::core {

using platform::Error;
using platform::Result;

// Function-local statics are built on first use, so the returned reference is valid however early
// it is asked for, and each caller gets the same object. New compares the key check's text with
// these texts, so the wording here must match what CheckNodeKey reports.
const Error& ErrNoPrivateKey() {
  static const Error e = Error::New("no private key supplied");
  return e;
}
const Error& ErrKeyNotEd25519() {
  static const Error e = Error::New("private key must be ed25519");
  return e;
}
const Error& ErrKeyLength() {
  static const Error e = Error::New("private key is incorrect length");
  return e;
}

// The table is indexed by the variant's alternative number, so its order must follow SetupOption
// exactly: a Peer is alternative 1 and gives "core.Peer". A new alternative needs a new entry
// here, or the index runs past the array.
std::string optionTypeName(const SetupOption& o) {
  static constexpr const char* kNames[] = {"core.ListenAddress", "core.Peer", "core.NodeInfo",
                                           "core.NodeInfoPrivacy", "core.AllowedPublicKey"};
  return kNames[o.index()];
}

std::string SubnetNet::String() const {
  return address::IPv6String(ip) + "/" + std::to_string(prefixLen);
}

namespace {

// Puts the option's type in front of the cause, so a bad peer reads "failed to apply configuration
// option core.Peer: unable to parse peering URI: ...".
Error optionError(const SetupOption& o, const Error& e) {
  return Error::Wrap("failed to apply configuration option " + optionTypeName(o) + ": ", e);
}

}  // namespace

Result<std::unique_ptr<Core>> Core::New(const config::TLSCertificate* cert,
                                        std::shared_ptr<platform::Logger> log,
                                        std::vector<SetupOption> opts, coreTuning tuning) {
  // 1.
  std::unique_ptr<Core> c(new Core());
  c->ctx_ = platform::Context::Background();
  c->log_ = log ? std::move(log) : platform::DiscardLogger();
  // 2.
  if (tuning.buildName != "unknown") c->log_->Infof("Build name: {}", tuning.buildName);
  if (tuning.buildVersion != "unknown") c->log_->Infof("Build version: {}", tuning.buildVersion);
  // 3. (the sets start empty)
  // 4.
  for (const SetupOption& o : opts) {
    // Takes only the settings that later steps read. Peer and ListenAddress match no branch here
    // and wait for step 10, because the link manager they need does not exist yet.
    if (auto* ni = std::get_if<NodeInfo>(&o)) {
      c->nodeinfo_ = ni->value;
    } else if (auto* p = std::get_if<NodeInfoPrivacy>(&o)) {
      c->nodeinfoPrivacy_ = p->value;
    } else if (auto* k = std::get_if<AllowedPublicKey>(&o)) {
      // Starts zeroed and takes at most 32 bytes: a 3-byte option becomes those bytes followed by
      // 29 zeros, and a longer one is cut. Repeated keys collapse in the set.
      edPub key{};
      std::copy_n(k->key.begin(), std::min(k->key.size(), key.size()), key.begin());
      c->allowedPublicKeys_.insert(key);
    }
  }
  // 5.
  address::KeyCheckInput in;
  // Without a certificate `in` keeps its defaults, and the check below has to fail on them,
  // because the steps after it dereference cert.
  if (cert != nullptr) {
    in.has_private_key = !cert->private_key.empty();
    in.is_ed25519 = cert->ed25519;
    in.private_key = cert->private_key;
  }
  address::PublicKeyBytes pub{};
  // The check reports failure as text. It is mapped back to the shared error objects, and a text
  // that matches neither of the first two is reported as a wrong length.
  if (auto failed = address::CheckNodeKey(in, &pub)) {
    const std::string_view text = *failed;
    if (text == ErrNoPrivateKey().text()) return {nullptr, ErrNoPrivateKey()};
    if (text == ErrKeyNotEd25519().text()) return {nullptr, ErrKeyNotEd25519()};
    return {nullptr, ErrKeyLength()};
  }
  std::copy_n(cert->private_key.begin(), c->secret_.size(), c->secret_.begin());
  std::copy_n(pub.begin(), c->public_.size(), c->public_.begin());
  // 6.
  auto tls = NewTLSConfig(*cert);
  if (!tls.ok()) return {nullptr, tls.err};
  c->tls_ = tls.value;
  // 7.
  Core* self = c.get();
  std::vector<overlay::network::Option> routing = {
      overlay::network::WithBloomTransform([](const overlay::network::publicKey& k) {
        return address::SubnetKeyTransform(k);
      }),
      overlay::network::WithPeerMaxMessageSize(kPeerMaxMessageSize),
      overlay::network::WithPathNotify(
          [self](const overlay::network::publicKey& k) { self->doPathNotify(k); }),
  };
  // Appended after the node's own options, so test settings come last in the list. This empties
  // the strings of nothing else in `tuning`; its link, protocol and build fields are still read
  // below.
  for (auto& o : tuning.routing) routing.push_back(std::move(o));
  auto pc = overlay::encrypted::NewPacketConn(c->secret_, std::move(routing));
  if (!pc.ok()) return {nullptr, Error::Wrap("error creating encryption: ", pc.err)};
  c->pc_ = std::move(pc.value);
  // 8. The protocol handler with its node-information actor: type-2 payloads go to it, and it
  //    registers the remote commands when SetAdmin is called.
  c->protoHost_ = newCoreProtoHost(*c);
  c->proto_ = std::make_unique<protoHandler>(c->protoHost_.get(), tuning.proto, tuning.nodeinfo);
  {
    // Both hooks hold the handler as a raw pointer, which is why the destructor clears them before
    // it frees proto_.
    protoHandler* h = c->proto_.get();
    c->setProtoHandler(
        [h](const edPub& from, std::vector<uint8_t> msg) { h->handleProto(from, msg); },
        [h](AdminRegistrar& a) { return h->registerAdmin(a); });
  }
  // 9.
  linkHost host;
  host.ctx = c->ctx_;
  host.secret = c->secret_;
  // An accepted or dialled link is handed to the routing connection through pc_, so pc_ must be
  // set before the link manager exists and must outlive its threads.
  host.handleConn = [self](std::span<const uint8_t> key, std::shared_ptr<platform::Conn> conn,
                           uint8_t prio) { return self->pc_->HandleConn(key, std::move(conn), prio); };
  // The allowed set is fixed once New returns, so reading it needs no turn on the core's inbox.
  host.keyAllowed = [self](const edPub& k) {
    // An empty set admits every key; once one key is listed, only listed keys pass.
    return self->allowedPublicKeys_.empty() || self->allowedPublicKeys_.count(k) != 0;
  };
  host.tls = c->tls_;
  host.log = c->log_.get();
  c->links_ = std::make_unique<links>(std::move(host), std::move(tuning.links));
  // 10.
  for (const SetupOption& o : opts) {
    if (auto* p = std::get_if<Peer>(&o)) {
      auto u = platform::ParseURL(p->URI);
      if (!u.ok()) {
        return {nullptr, optionError(o, Error::Wrap("unable to parse peering URI: ", u.err))};
      }
      Error e = c->links_->add(u.value, p->SourceInterface, linkTypePersistent);
      // Naming the same peer twice is tolerated, but any other failure ends creation. The early
      // return destroys the half-built core, whose destructor shuts down the peers already added.
      if (e && !e.Is(ErrPeerAlreadyConfigured())) return {nullptr, optionError(o, e)};
    } else if (auto* l = std::get_if<ListenAddress>(&o)) {
      // Only collected here and opened in step 12. The set drops URIs that are identical as text,
      // so a repeated address is not opened twice.
      c->listeners_.insert(l->uri);
    }
  }
  // 11.
  {
    nodeinfoBuild build = defaultNodeinfoBuild();
    build.name = tuning.buildName;
    build.version = tuning.buildVersion;
    // Done before the listeners open, so node information that is rejected, for instance as too
    // large, fails creation before a listening port is opened.
    if (Error e = c->proto_->nodeinfo().setNodeInfo(c->nodeinfo_, c->nodeinfoPrivacy_, build)) {
      return {nullptr, Error::Wrap("error setting node info: ", e)};
    }
  }
  // 12.
  for (const std::string& uri : c->listeners_) {
    auto u = platform::ParseURL(uri);
    if (!u.ok()) {
      // Unlike a bad peer URI, a listener that cannot be parsed or started is only logged; the
      // node still comes up, without that listener.
      c->log_->Errorf("Invalid listener URI {} specified, ignoring\n", platform::Quote(uri));
      continue;
    }
    auto l = c->links_->listen(u.value, "");
    if (!l.ok()) c->log_->Errorf("Failed to start listener {}: {}\n", platform::Quote(uri), l.err.text());
  }
  // 13.
  return {std::move(c), {}};
}

Core::~Core() {
  // A core that was never stopped (creation failed, or its owner skipped Stop) closes quietly.
  actor::Block(this, [this] {
    // stopped_ is read and written only on the inbox, so it needs no lock, and a core that was
    // already stopped is not closed again.
    if (stopped_) return;
    stopped_ = true;
    close();
  });
  links_.reset();  // joins the link threads, which use the routing connection
  // No payload reaches the handler any more (the reader has stopped with the connection).
  setProtoHandler(nullptr, nullptr);
  proto_.reset();
  protoHost_.reset();
  pc_.reset();
  // Closures queued by doPathNotify capture `this`, so the inbox is drained last, once the
  // connection that posts them is gone.
  actor::Drain(this);
}

void Core::Stop() {
  actor::Block(this, [this] {
    if (stopped_) return;
    stopped_ = true;
    log_->Infoln("Stopping...");
    close();
    log_->Infoln("Stopped");
  });
}

// Runs on the inbox from Stop or the destructor. When New fails early, links_ and pc_ may still be
// null, hence the checks; ctx_ is set in step 1. Links go before the connection because they hand
// their traffic to pc_.
void Core::close() {
  ctx_->Cancel();
  if (links_) links_->shutdown();
  if (pc_) pc_->Close();
}

// Leaves stopped_ untouched, so a later Stop or the destructor still cancels the context and shuts
// down the links.
Error Core::Close() { return pc_->Close(); }

// ---- Traffic ----

uint64_t Core::MTU() const { return std::min<uint64_t>(pc_->MTU() - 1, kMaxTrafficPayload); }

// Loops until a traffic payload or an error turns up. Protocol messages are dispatched from inside
// this loop, so they are handled only while someone keeps calling ReadFrom.
Result<size_t> Core::ReadFrom(std::span<uint8_t> p, overlay::types::Addr* from) {
  overlay::encrypted::Bytes buf = overlay::encrypted::allocBytes(pc_->MTU());
  for (;;) {
    auto r = pc_->ReadFrom(std::span(buf->data(), buf->size()), from);
    if (r.err) return {0, r.err};
    const size_t n = r.value;
    // An empty payload has no type byte to look at.
    if (n == 0) continue;
    switch ((*buf)[0]) {
      case typeSessionTraffic: {
        // What does not fit in `p` is lost, not kept for the next call: a 1401-byte payload holds
        // 1400 bytes of traffic, and a 1000-byte `p` receives the first 1000.
        const size_t m = std::min(n - 1, p.size());
        std::memcpy(p.data(), buf->data() + 1, m);
        return {m, {}};
      }
      case typeSessionProto: {
        std::shared_ptr<const std::function<void(const edPub&, std::vector<uint8_t>)>> recv;
        {
          // Only the pointer is copied under the lock. The handler then runs unlocked, and the
          // copy keeps the function object alive if setProtoHandler replaces it meanwhile.
          std::lock_guard<std::mutex> lk(protoMu_);
          recv = protoRecv_;
        }
        if (recv && from->size() == 32) {
          edPub key{};
          std::copy_n(from->bytes().begin(), key.size(), key.begin());
          (*recv)(key, std::vector<uint8_t>(buf->data() + 1, buf->data() + n));
        }
        continue;
      }
      default:
        continue;  // typeSessionDummy and unknown types
    }
  }
}

void Core::SetTrafficReceiver(std::function<bool(const edPub&, std::span<const uint8_t>)> f) {
  // An empty function must be passed on as null. Wrapped in the lambda below it would look like a
  // valid receiver and throw when called.
  if (!f) {
    pc_->SetReceiver(nullptr);
    return;
  }
  pc_->SetReceiver([f = std::move(f)](const edPub& from, std::span<const uint8_t> payload) {
    // The tests run left to right, so `f` sees only traffic, without its type byte. Returning
    // false for the rest leaves protocol messages to ReadFrom, which dispatches them.
    return !payload.empty() && payload[0] == typeSessionTraffic && f(from, payload.subspan(1));
  });
}

Result<size_t> Core::WriteTo(std::span<const uint8_t> p, const overlay::types::Addr& to) {
  overlay::encrypted::Bytes buf = overlay::encrypted::allocBytes(p.size() + 1);
  (*buf)[0] = typeSessionTraffic;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes. An empty payload still goes out as its type byte alone.
  if (!p.empty()) std::memcpy(buf->data() + 1, p.data(), p.size());
  auto r = pc_->WriteTo(std::span<const uint8_t>(buf->data(), buf->size()), to);
  // The type byte is taken off the count, so 1400 bytes go out as 1401 and are reported as 1400.
  // The zero check keeps a failed send from wrapping the unsigned value around.
  return {r.value > 0 ? r.value - 1 : 0, r.err};
}

Error Core::writeProto(const edPub& to, std::span<const uint8_t> msg) {
  overlay::encrypted::Bytes buf = overlay::encrypted::allocBytes(msg.size() + 1);
  (*buf)[0] = typeSessionProto;
  if (!msg.empty()) std::memcpy(buf->data() + 1, msg.data(), msg.size());
  return pc_->WriteTo(std::span<const uint8_t>(buf->data(), buf->size()), overlay::types::Addr(to))
      .err;
}

overlay::types::Addr Core::LocalAddr() const { return pc_->LocalAddr(); }
Error Core::SetDeadline(platform::MonoTime t) { return pc_->SetDeadline(t); }
Error Core::SetReadDeadline(platform::MonoTime t) { return pc_->SetReadDeadline(t); }
void Core::SendLookup(std::span<const uint8_t> partialKey) { pc_->SendLookup(partialKey); }

// ---- Identity ----

address::Address Core::Address() const { return *address::AddrForKey(public_); }

// Overwrites only the front of the zeroed ip; the host part stays zero and prefixLen keeps its
// default of 64.
SubnetNet Core::Subnet() const {
  SubnetNet n;
  const address::Subnet s = *address::SubnetForKey(public_);
  std::copy(s.bytes.begin(), s.bytes.end(), n.ip.begin());
  return n;
}

// ---- Snapshots ----

SelfInfo Core::GetSelf() {
  const auto s = pc_->routing().Debug.GetSelf();
  return {s.Key, s.RoutingEntries};
}

// Joins two snapshots: the link manager's view decides which peers are listed, and the routing
// layer's view adds key, port and priority. They are taken one after the other, so a link can be
// up in one and absent from the other; its Key then stays empty.
std::vector<PeerInfo> Core::GetPeers() {
  const std::vector<overlay::network::DebugPeerInfo> routed = pc_->routing().Debug.GetPeers();
  std::map<const platform::Conn*, const overlay::network::DebugPeerInfo*> byConn;
  // The map points into `routed`, which must stay unchanged until the loop below is done.
  for (const auto& r : routed) byConn[r.Conn.get()] = &r;
  std::vector<PeerInfo> out;
  for (const linkPeerView& v : links_->peerView()) {
    PeerInfo p;
    p.URI = v.uri;
    p.LastError = v.err;
    p.LastErrorTime = v.errtime;
    if (v.up) {
      p.Up = true;
      p.Inbound = v.inbound;
      p.RXBytes = v.rx;
      p.TXBytes = v.tx;
      p.Uptime = v.uptime;
      // The cast makes both sides pointers to the same base type, so that equal connections
      // compare equal as map keys.
      auto it = byConn.find(static_cast<const platform::Conn*>(v.conn.get()));
      if (it != byConn.end()) {
        p.Key.assign(it->second->Key.begin(), it->second->Key.end());
        p.Port = it->second->Port;
        p.Priority = it->second->Priority;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<TreeEntryInfo> Core::GetTree() {
  std::vector<TreeEntryInfo> out;
  for (const auto& t : pc_->routing().Debug.GetTree()) out.push_back({t.Key, t.Parent, t.Sequence});
  return out;
}

std::vector<PathEntryInfo> Core::GetPaths() {
  std::vector<PathEntryInfo> out;
  for (const auto& p : pc_->routing().Debug.GetPaths()) out.push_back({p.Key, p.Path, p.Sequence});
  return out;
}

std::vector<SessionInfo> Core::GetSessions() {
  std::vector<SessionInfo> out;
  for (const auto& s : pc_->Debug.GetSessions()) out.push_back({s.Key, s.RX, s.TX, s.Uptime});
  return out;
}

overlay::network::Debug& Core::routingDebug() { return pc_->routing().Debug; }

// ---- Peers ----

Error Core::AddPeer(const std::string& uri, const std::string& sintf) {
  return links_->add(uri, sintf, linkTypePersistent);
}
Error Core::RemovePeer(const std::string& uri, const std::string& sintf) {
  return links_->remove(uri, sintf);
}
Error Core::CallPeer(const std::string& uri, const std::string& sintf) {
  return links_->add(uri, sintf, linkTypeEphemeral);
}
Result<std::shared_ptr<Listener>> Core::Listen(const std::string& uri, const std::string& sintf) {
  return links_->listen(uri, sintf);
}

// ---- Path notifications ----

void Core::SetPathNotify(std::function<void(const edPub&)> f) {
  // The callback moves to the heap and the queued closure carries just its pointer, taking over
  // ownership: it moves the function out on the inbox, then deletes the holder.
  auto* holder = new std::function<void(const edPub&)>(std::move(f));
  Act(nullptr, [this, holder] {
    pathNotify_ = std::move(*holder);
    delete holder;
  });
}

void Core::doPathNotify(const edPub& key) {
  // Called from the routing layer, so the key is copied into the closure. pathNotify_ is touched
  // only on the inbox and therefore needs no lock.
  Act(nullptr, [this, key] {
    if (pathNotify_) pathNotify_(key);
  });
}

// ---- Admin and protocol seam ----

void Core::setProtoHandler(std::function<void(const edPub&, std::vector<uint8_t>)> recv,
                           std::function<Error(AdminRegistrar&)> registerAdmin) {
  // Both hooks change under one lock. An empty `recv` is stored as a null pointer, which ReadFrom
  // takes as "drop the message".
  std::lock_guard<std::mutex> lk(protoMu_);
  protoRecv_ = recv ? std::make_shared<const std::function<void(const edPub&, std::vector<uint8_t>)>>(
                          std::move(recv))
                    : nullptr;
  protoAdmin_ = std::move(registerAdmin);
}

Error Core::SetAdmin(AdminRegistrar& a) {
  std::function<Error(AdminRegistrar&)> reg;
  {
    std::lock_guard<std::mutex> lk(protoMu_);
    reg = protoAdmin_;
  }
  // Having no handler counts as success, with nothing registered. The hook is called outside the
  // lock, since it calls into the registrar.
  if (!reg) return {};
  return reg(a);
}

}  // namespace wayfold::core
