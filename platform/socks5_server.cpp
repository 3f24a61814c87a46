// SOCKS5 server engine. One client, on its own thread:
//   1. greeting  (deadline: handshakeTimeout)  -> method "no authentication" or "no acceptable"
//   2. request   (same deadline)               -> CONNECT, BIND or UDP ASSOCIATE
//   3. CONNECT: resolve a domain destination, dial "tcp", reply with the bound address, relay.
//      BIND: listen, reply with the listening address, wait for the expected host, reply with
//      its address, relay. UDP ASSOCIATE: socks5_udp.cpp.
//   4. after a failure reply: end the writing side, drain what the client still sends for a
//      moment (so the reply is not lost to a reset), close.
#include "platform/socks5_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "platform/hostport.h"
#include "platform/relay.h"
#include "platform/spare_threads.h"

namespace wayfold::platform {

namespace {

// How long a closing client may keep sending before its connection is closed under it.
constexpr Duration kDrainTime = std::chrono::seconds(1);

// Parses an IP literal (IPv4 or IPv6, a "%zone" suffix ignored) into `out`; IPv4 as 4 bytes.
bool parseIP(std::string host, socks5Addr* out) {
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before either attempt.
  if (const auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out->atyp = socks5AtypIPv4;
    // The twelve bytes behind an IPv4 address must be zero, because handleBind compares whole
    // 16-byte arrays and leftovers would make equal hosts differ.
    out->ip = {};
    std::memcpy(out->ip.data(), &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    out->atyp = socks5AtypIPv6;
    std::memcpy(out->ip.data(), &v6, 16);
    return true;
  }
  return false;
}

// A domain name the engine is willing to pass on: printable ASCII without spaces. Anything else
// can be neither a host name nor a key name, and would put control characters into log lines.
bool printableName(const std::string& name) {
  // ParseSOCKS5Request accepts a domain of length 0, so the empty name is turned away here.
  if (name.empty()) return false;
  for (const unsigned char ch : name) {
    if (ch <= 0x20 || ch >= 0x7f) return false;
  }
  return true;
}

// Grows `buf` and reads until `parse` says the message is complete or bad.
template <class ParseFn>
socks5Parse readMessage(Conn& c, std::vector<std::uint8_t>& buf, ParseFn parse) {
  // Starts empty, so the first parse only reports the smallest useful length. A request for a
  // 7-byte name grows from 4 bytes to 5 (the length byte) and then to 14.
  buf.clear();
  for (;;) {
    socks5Parse p = parse(std::span<const std::uint8_t>(buf));
    if (p.status != socks5Parse::kNeedMore) return p;
    const std::size_t have = buf.size();
    // Growing to exactly `need` keeps the read from taking bytes past this message; those stay in
    // the connection for the next message or for the relay.
    buf.resize(p.need);
    if (Error e = ReadFull(c, std::span<std::uint8_t>(buf).subspan(have))) {
      // A failed or cut-short read, including one ended by the handshake deadline, becomes a bad
      // message without a reply, since there is no whole message to answer.
      p.status = socks5Parse::kBad;
      p.reply = socks5NoReply;
      p.err = Error::Wrap("reading: ", e);
      return p;
    }
  }
}

}  // namespace

// --- wire ------------------------------------------------------------------------------------

std::string socks5Addr::Host() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminating zero, so it is large enough
  // for IPv4 too.
  char buf[INET6_ADDRSTRLEN] = {};
  switch (atyp) {
    case socks5AtypIPv4:
      ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
      return buf;
    case socks5AtypIPv6:
      ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
      return buf;
    default:
      return name;
  }
}

std::string socks5Addr::String() const { return JoinHostPort(Host(), std::to_string(port)); }

// Works in two stages, since the second byte says how many method bytes follow: {5, 2, 0} asks for
// 4 bytes in total and {5, 2, 0, 2} completes. A count of 0 also completes, with an empty list,
// and serveClient then finds nothing acceptable.
socks5Parse ParseSOCKS5Greeting(std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>* methods) {
  socks5Parse p;
  p.need = 2;
  if (in.size() < 2) return p;
  if (in[0] != socks5Version) {
    p.status = socks5Parse::kBad;
    p.reply = socks5NoReply;
    p.err = Error::New(fmt::format("unsupported SOCKS version {}", in[0]));
    return p;
  }
  p.need = 2 + std::size_t(in[1]);
  if (in.size() < p.need) return p;
  methods->assign(in.begin() + 2, in.begin() + std::ptrdiff_t(p.need));
  p.status = socks5Parse::kComplete;
  return p;
}

// Parses from the beginning on each call and keeps no state, so readMessage can call it again with
// a longer buffer. `need` rises as more of the layout becomes known, and `dst` is written only
// once the whole message is present.
socks5Parse ParseSOCKS5Request(std::span<const std::uint8_t> in, std::uint8_t* cmd,
                               socks5Addr* dst) {
  socks5Parse p;
  p.need = 4;
  if (in.size() < 4) return p;
  if (in[0] != socks5Version) {
    p.status = socks5Parse::kBad;
    p.reply = socks5NoReply;
    p.err = Error::New(fmt::format("unsupported SOCKS version {} in request", in[0]));
    return p;
  }
  const std::uint8_t atyp = in[3];
  std::size_t addrLen = 0;
  switch (atyp) {
    case socks5AtypIPv4:
      addrLen = 4;
      break;
    case socks5AtypIPv6:
      addrLen = 16;
      break;
    case socks5AtypDomain:
      p.need = 5;
      if (in.size() < 5) return p;
      // addrLen includes the length byte here, so the total and the port offset below use the same
      // formula for the three address types. A 7-byte name gives 8, hence need = 4 + 8 + 2 = 14
      // with the port at offset 12.
      addrLen = 1 + std::size_t(in[4]);
      break;
    default:
      // The length of an unknown address type cannot be worked out, so the request is refused
      // after four bytes instead of asking for more.
      p.status = socks5Parse::kBad;
      p.reply = socks5RepAddrNotSupported;
      p.err = Error::New(fmt::format("address type {} not supported", atyp));
      return p;
  }
  p.need = 4 + addrLen + 2;
  if (in.size() < p.need) return p;
  dst->atyp = atyp;
  dst->ip = {};
  dst->name.clear();
  if (atyp == socks5AtypDomain) {
    dst->name.assign(reinterpret_cast<const char*>(in.data()) + 5, addrLen - 1);
  } else {
    std::memcpy(dst->ip.data(), in.data() + 4, addrLen);
  }
  // The port travels high byte first: 0x1f 0x90 gives 0x1f90, which is 8080.
  dst->port = std::uint16_t(in[4 + addrLen] << 8 | in[4 + addrLen + 1]);
  *cmd = in[1];
  // The command is checked last, so an unknown one is answered only after the whole request has
  // been taken off the connection.
  if (in[1] != socks5CmdConnect && in[1] != socks5CmdBind && in[1] != socks5CmdAssociate) {
    p.status = socks5Parse::kBad;
    p.reply = socks5RepCommandNotSupported;
    p.err = Error::New(fmt::format("command {} not supported", in[1]));
    return p;
  }
  p.status = socks5Parse::kComplete;
  return p;
}

// A datagram arrives whole, so missing bytes are an error here and not a call for more as in
// ParseSOCKS5Request. `dst` and `headerLen` may be used only when the result is no error.
Error ParseSOCKS5Datagram(std::span<const std::uint8_t> in, std::uint8_t* frag, socks5Addr* dst,
                          std::size_t* headerLen) {
  static const Error kShort = Error::New("short SOCKS5 datagram");
  if (in.size() < 4) return kShort;
  *frag = in[2];
  const std::uint8_t atyp = in[3];
  std::size_t addrLen = 0;
  std::size_t at = 4;
  switch (atyp) {
    case socks5AtypIPv4:
      addrLen = 4;
      break;
    case socks5AtypIPv6:
      addrLen = 16;
      break;
    case socks5AtypDomain:
      if (in.size() < 5) return kShort;
      // Unlike in ParseSOCKS5Request, the length byte is not counted in addrLen; `at` steps over
      // it instead. A 9-byte name therefore needs 5 + 9 + 2 = 16 bytes before any data.
      addrLen = in[4];
      at = 5;
      break;
    default:
      return Error::New(fmt::format("address type {} not supported", atyp));
  }
  if (in.size() < at + addrLen + 2) return kShort;
  dst->atyp = atyp;
  dst->ip = {};
  dst->name.clear();
  if (atyp == socks5AtypDomain) {
    dst->name.assign(reinterpret_cast<const char*>(in.data()) + at, addrLen);
  } else {
    std::memcpy(dst->ip.data(), in.data() + at, addrLen);
  }
  dst->port = std::uint16_t(in[at + addrLen] << 8 | in[at + addrLen + 1]);
  *headerLen = at + addrLen + 2;
  if (*frag != 0) return Error::New("SOCKS5 datagram fragments are not supported");
  return {};
}

void AppendSOCKS5Addr(const socks5Addr& a, std::vector<std::uint8_t>* out) {
  out->push_back(a.atyp);
  if (a.atyp == socks5AtypIPv4) {
    out->insert(out->end(), a.ip.begin(), a.ip.begin() + 4);
  } else if (a.atyp == socks5AtypIPv6) {
    out->insert(out->end(), a.ip.begin(), a.ip.end());
  } else {
    // The length has to fit one byte, so a longer name is cut to its first 255 bytes and the
    // length written still matches the bytes that follow.
    const std::size_t n = a.name.size() > 255 ? 255 : a.name.size();
    out->push_back(std::uint8_t(n));
    out->insert(out->end(), a.name.begin(), a.name.begin() + std::ptrdiff_t(n));
  }
  out->push_back(std::uint8_t(a.port >> 8));
  out->push_back(std::uint8_t(a.port));
}

// Builds the address in a local and copies it out only on full success, so a caller's defaults
// survive a failure. SOCKS5Reply depends on this for its all-zero fallback.
bool SOCKS5AddrFromHostPort(const std::string& hostPort, socks5Addr* out) {
  Result<HostPort> hp = SplitHostPort(hostPort);
  if (!hp.ok()) return false;
  socks5Addr a;
  if (!parseIP(hp.value.host, &a)) return false;
  const std::string& port = hp.value.port;
  // Five digits at most keep `v` at or below 99999, so it cannot overflow before the range check
  // below.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (const char ch : port) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + unsigned(ch - '0');
  }
  if (v > 65535) return false;
  a.port = std::uint16_t(v);
  *out = a;
  return true;
}

std::vector<std::uint8_t> SOCKS5Reply(std::uint8_t rep, const std::string& bound) {
  socks5Addr a;  // 0.0.0.0:0 unless `bound` is an IP and port
  SOCKS5AddrFromHostPort(bound, &a);
  std::vector<std::uint8_t> out{socks5Version, rep, 0x00};
  AppendSOCKS5Addr(a, &out);
  return out;
}

// Classifies by searching the error's text, so the result depends on the wording the dial function
// gives its failures. A timeout matches none of the phrases and is reported as host unreachable.
std::uint8_t SOCKS5ReplyForDialError(const Error& e) {
  const std::string& t = e.text();
  if (t.find("refused") != std::string::npos || t.find("reset") != std::string::npos) {
    return socks5RepRefused;
  }
  if (t.find("network is unreachable") != std::string::npos) return socks5RepNetworkUnreachable;
  return socks5RepHostUnreachable;
}

// --- server ----------------------------------------------------------------------------------

SOCKS5Server::SOCKS5Server(SOCKS5ServerOptions opts)
    : opts_(std::move(opts)), ctx_(Context::Background()) {
  // Fills the gaps so later code can call the logger and the reply mapping without checking them.
  // A limit or buffer size of 0 becomes 1, while `dial`, `resolve` and `listen` may stay unset and
  // are checked where they are used.
  if (!opts_.log) opts_.log = DiscardLogger();
  if (!opts_.replyForDialError) opts_.replyForDialError = SOCKS5ReplyForDialError;
  if (opts_.maxClients == 0) opts_.maxClients = 1;
  if (opts_.bufferSize == 0) opts_.bufferSize = 1;
}

SOCKS5Server::~SOCKS5Server() { Close(); }

void SOCKS5Server::logError(const std::string& line) { opts_.log->Errorln(line); }

// Takes one client slot, or refuses when the server is closed or full. Each success must be paired
// with one leave(), or Close waits forever.
bool SOCKS5Server::enter() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || active_ >= opts_.maxClients) return false;
  ++active_;
  return true;
}

void SOCKS5Server::leave() {
  std::lock_guard<std::mutex> l(mu_);
  --active_;
  // Notified under the lock: once the lock is released this thread touches the server no more,
  // so Close may return and the server be destroyed.
  idle_.notify_all();
}

std::size_t SOCKS5Server::Active() const {
  std::lock_guard<std::mutex> l(mu_);
  return active_;
}

// Registers a connection so that Close can end it. If Close has already taken its copy of the set,
// the connection would be missed, so it is closed here at once and blocked reads on it end.
void SOCKS5Server::track(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) {
      conns_.insert(c);
      return;
    }
  }
  c->Close();
}

void SOCKS5Server::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(c);
}

// Runs the accept loop on the calling thread and hands each client to another thread. Taking
// ownership of the listener under the lock means Close either finds it in the set or has already
// set `closed_`, in which case it is closed here.
Error SOCKS5Server::Serve(std::shared_ptr<Listener> l) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) {
      l->Close();
      return ErrClosed();
    }
    listeners_.insert(l);
    ++loops_;  // the accept loop counts as a user of the server until it returns
  }
  Error result;
  for (;;) {
    Result<std::unique_ptr<Conn>> a = l->Accept();
    if (!a.ok()) {
      if (a.err.Is(ErrClosed()) || ctx_->Done()) {
        result = a.err;
        break;
      }
      logError(fmt::format("SOCKS5: failed to accept a connection: {}", a.err.text()));
      // Waiting on the context's signal instead of sleeping lets Close cut the pause short.
      ctx_->DoneSignal().WaitFor(opts_.acceptRetry);
      continue;
    }
    std::shared_ptr<Conn> c(std::move(a.value));
    // The slot is taken here, before the hand-over, so clients whose thread has not started yet
    // already count towards the limit and Close waits for them as well.
    if (!enter()) {
      logError(fmt::format("SOCKS5: too many clients (limit {}), closing connection from {}",
                           opts_.maxClients, c->RemoteAddress()));
      c->Close();
      continue;
    }
    RunOnSpareThread([this, c] {
      serveClient(c);
      leave();
    });
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    listeners_.erase(l);
    --loops_;
    // Close may be waiting for this loop to end; as in leave(), the notification is given while
    // the lock is held.
    idle_.notify_all();
  }
  return result;
}

Error SOCKS5Server::ListenAndServe(const std::string& hostPort) {
  Result<std::unique_ptr<Listener>> l = ListenTCP(hostPort);
  if (!l.ok()) return l.err;
  return Serve(std::shared_ptr<Listener>(std::move(l.value)));
}

void SOCKS5Server::ServeConn(std::unique_ptr<Conn> c) {
  std::shared_ptr<Conn> sc(std::move(c));
  if (!enter()) {
    sc->Close();
    return;
  }
  serveClient(sc);
  leave();
}

void SOCKS5Server::Close() {
  // Works on copies taken under the lock and closes them after releasing it, because the threads
  // being ended need `mu_` for untrack and leave. Setting `closed_` in the same locked step stops
  // new clients and listeners from slipping in after the copy.
  std::set<std::shared_ptr<Conn>> conns;
  std::set<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    conns = conns_;
    listeners = listeners_;
  }
  ctx_->Cancel();
  for (const auto& l : listeners) l->Close();
  for (const auto& c : conns) c->Close();
  std::unique_lock<std::mutex> l(mu_);
  // Both counts must reach zero: client threads and accept loops still use this object until then.
  // A second call, such as the destructor's, finds them at zero and returns.
  idle_.wait(l, [&] { return active_ == 0 && loops_ == 0; });
  conns_.clear();
  listeners_.clear();
}

void SOCKS5Server::writeReply(session& s, std::uint8_t rep, const std::string& bound) {
  const std::vector<std::uint8_t> r = SOCKS5Reply(rep, bound);
  s.client->Write(r);
  // Set even when the write fails; it only tells serveClient to end through finish() instead of
  // closing at once.
  s.replied = true;
}

void SOCKS5Server::serveClient(std::shared_ptr<Conn> c) {
  session s{c, ctx_->WithCancel(), c->RemoteAddress()};
  track(c);
  // One deadline, set once, covers greeting and request together, so sending a byte now and then
  // does not extend the time.
  c->SetDeadline(MonoNow() + opts_.handshakeTimeout);

  // Ends a failed exchange: the reply (if any) is followed by the end of the stream, and what the
  // client still sends is read and dropped for a moment so the close does not become a reset.
  auto finish = [&] {
    if (c->CloseWrite().ok()) {
      // The fixed end time limits the whole drain, so a client that keeps sending cannot hold the
      // thread past kDrainTime.
      c->SetDeadline(MonoNow() + kDrainTime);
      std::uint8_t sink[512];
      while (c->Read(sink).ok()) {
      }
    }
    c->Close();
    untrack(c);
    s.ctx->Cancel();
  };

  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> methods;
  socks5Parse g = readMessage(
      *c, buf, [&](std::span<const std::uint8_t> in) { return ParseSOCKS5Greeting(in, &methods); });
  if (g.status != socks5Parse::kComplete) {
    logError(fmt::format("SOCKS5: bad greeting from {}: {}", s.peer, g.err.text()));
    finish();
    return;
  }
  bool noAuth = false;
  for (const std::uint8_t m : methods) noAuth = noAuth || m == socks5MethodNoAuth;
  if (!noAuth) {
    const std::uint8_t answer[2] = {socks5Version, socks5MethodNoAcceptable};
    c->Write(answer);
    logError(fmt::format("SOCKS5: client {} offers no acceptable authentication method", s.peer));
    finish();
    return;
  }
  const std::uint8_t chosen[2] = {socks5Version, socks5MethodNoAuth};
  if (c->Write(chosen).err) {
    finish();
    return;
  }

  std::uint8_t cmd = 0;
  socks5Addr dst;
  socks5Parse r = readMessage(*c, buf, [&](std::span<const std::uint8_t> in) {
    return ParseSOCKS5Request(in, &cmd, &dst);
  });
  if (r.status != socks5Parse::kComplete) {
    logError(fmt::format("SOCKS5: bad request from {}: {}", s.peer, r.err.text()));
    if (r.reply != socks5NoReply) writeReply(s, r.reply, "");
    finish();
    return;
  }
  // The handshake limit must not cut off a relay or a BIND wait, which may last far longer.
  c->SetDeadline(kNoDeadline);

  switch (cmd) {
    case socks5CmdConnect:
      handleConnect(s, dst);
      break;
    case socks5CmdBind:
      handleBind(s, dst);
      break;
    // ParseSOCKS5Request has let only three commands through, so what remains here is UDP
    // ASSOCIATE.
    default:
      handleAssociate(s, dst);
      break;
  }
  if (s.replied) {
    // A success ends in a relay that has closed the client; a failure reply needs the orderly end.
    finish();
  } else {
    c->Close();
    untrack(c);
    s.ctx->Cancel();
  }
}

// An address literal passes straight through; a name must be printable and resolve to text that
// parseIP accepts. Each failing path sends its own reply, so callers just return on an empty
// result.
std::string SOCKS5Server::hostFor(session& s, const socks5Addr& dst) {
  if (dst.atyp != socks5AtypDomain) return dst.Host();
  if (!printableName(dst.name)) {
    logError(fmt::format("SOCKS5: request from {} names no valid host", s.peer));
    writeReply(s, socks5RepHostUnreachable, "");
    return "";
  }
  if (!opts_.resolve) {
    writeReply(s, socks5RepHostUnreachable, "");
    return "";
  }
  Result<std::string> ip = opts_.resolve(s.ctx, dst.name);
  if (!ip.ok()) {
    logError(fmt::format("SOCKS5: failed to resolve destination {}: {}", dst.name, ip.err.text()));
    writeReply(s, socks5RepHostUnreachable, "");
    return "";
  }
  socks5Addr check;
  if (!parseIP(ip.value, &check)) {
    logError(fmt::format("SOCKS5: resolver gave {} for {}, not an IP address", ip.value, dst.name));
    writeReply(s, socks5RepGeneralFailure, "");
    return "";
  }
  return ip.value;
}

void SOCKS5Server::handleConnect(session& s, const socks5Addr& dst) {
  const std::string host = hostFor(s, dst);
  if (host.empty()) return;
  if (!opts_.dial) {
    writeReply(s, socks5RepGeneralFailure, "");
    return;
  }
  const std::string address = JoinHostPort(host, std::to_string(dst.port));
  Result<std::unique_ptr<Conn>> t = opts_.dial(s.ctx, "tcp", address);
  if (!t.ok()) {
    logError(fmt::format("SOCKS5: failed to connect to {}: {}", address, t.err.text()));
    writeReply(s, opts_.replyForDialError(t.err), "");
    return;
  }
  std::shared_ptr<Conn> target(std::move(t.value));
  track(target);
  // Success is written directly and not with writeReply, so `replied` stays false and serveClient
  // closes the client without the drain after the relay.
  const std::vector<std::uint8_t> ok = SOCKS5Reply(socks5RepSucceeded, target->LocalAddress());
  if (s.client->Write(ok).ok()) Relay(*s.client, *target, opts_.bufferSize);
  target->Close();
  untrack(target);
}

void SOCKS5Server::handleBind(session& s, const socks5Addr& dst) {
  if (!opts_.listen) {
    logError(fmt::format("SOCKS5: BIND from {} refused: no listening", s.peer));
    writeReply(s, socks5RepCommandNotSupported, "");
    return;
  }
  const std::string host = hostFor(s, dst);
  if (host.empty()) return;
  // hostFor has returned an IP literal at this point. Only the host is compared later; the port
  // the client named plays no part.
  socks5Addr expected;
  parseIP(host, &expected);
  Result<std::unique_ptr<Listener>> lr = opts_.listen(":0");
  if (!lr.ok()) {
    logError(fmt::format("SOCKS5: BIND from {}: listen: {}", s.peer, lr.err.text()));
    writeReply(s, socks5RepGeneralFailure, "");
    return;
  }
  std::shared_ptr<Listener> l(std::move(lr.value));
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked and inserted under one lock, so Close cannot miss this listener and leave the
    // acceptor thread blocked in Accept.
    if (closed_) {
      l->Close();
      return;
    }
    listeners_.insert(l);
  }
  const std::vector<std::uint8_t> first = SOCKS5Reply(socks5RepSucceeded, l->Addr());
  bool ok = s.client->Write(first).ok();

  // The incoming connection must come from the host the client named (any host when it named
  // the unspecified address); others are closed and the wait goes on.
  const bool anyHost = expected.ip == std::array<std::uint8_t, 16>{};
  std::shared_ptr<Conn> incoming;
  Signal done;
  // Accept blocks, so it runs on a helper thread while this one waits with a time limit. The
  // address type is compared too, since an IPv4 address and an IPv6 address can share the same
  // stored bytes.
  std::thread acceptor([&] {
    for (;;) {
      Result<std::unique_ptr<Conn>> a = l->Accept();
      if (!a.ok()) break;
      socks5Addr from;
      if (anyHost || (SOCKS5AddrFromHostPort(a.value->RemoteAddress(), &from) &&
                      from.atyp == expected.atyp && from.ip == expected.ip)) {
        incoming = std::move(a.value);
        break;
      }
      logError(fmt::format("SOCKS5: BIND for {}: connection from {} is not from {}", s.peer,
                           a.value->RemoteAddress(), host));
      a.value->Close();
    }
    done.Raise();
  });
  if (ok) {
    // Waits for the connection or the time limit; the server's close ends the wait too, since it
    // closes every listener it knows, this one included.
    done.WaitFor(opts_.bindTimeout);
  }
  // Closing the listener releases an acceptor still blocked in Accept. The join must come before
  // `incoming` is read, as the helper thread writes it without a lock.
  l->Close();
  acceptor.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    listeners_.erase(l);
  }
  if (!ok) return;
  if (!incoming) {
    logError(fmt::format("SOCKS5: BIND for {}: no connection from {}", s.peer, host));
    // This is the second reply of the BIND, after a first one that reported success; going through
    // writeReply gives it the orderly end.
    writeReply(s, socks5RepHostUnreachable, "");
    return;
  }
  track(incoming);
  const std::vector<std::uint8_t> second =
      SOCKS5Reply(socks5RepSucceeded, incoming->RemoteAddress());
  if (s.client->Write(second).ok()) Relay(*s.client, *incoming, opts_.bufferSize);
  incoming->Close();
  untrack(incoming);
}

}  // namespace wayfold::platform
