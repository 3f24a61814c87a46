// SOCKS5 CONNECT: greeting, optional user/password sub-negotiation, request, reply.
#include "platform/socks5_client.h"

#include <cstring>
#include <vector>

#include "platform/dial.h"
#include "platform/hostport.h"

namespace wayfold::platform {

namespace {

// Byte values of the SOCKS5 wire format. kVersion opens the greeting and the request, and both of
// the proxy's answers to them are checked against it.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Handshake calls this for non-zero codes only; a code outside 1..8 keeps its number in the text.
std::string replyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

// Makes `c`'s reads and writes fail at once when `ctx` is cancelled.
class cancelDeadline {
 public:
  // If `ctx` is already cancelled, AddWatcher runs fire right here and returns 0, so the
  // destructor has nothing to remove. That works because c_ is set before the body runs. A null
  // `ctx` means no watcher.
  cancelDeadline(const Context* ctx, Conn* c) : ctx_(const_cast<Context*>(ctx)), c_(c) {
    if (ctx_ != nullptr) id_ = ctx_->DoneSignal().AddWatcher(&cancelDeadline::fire, this);
  }
  ~cancelDeadline() {
    // Once this returns, fire is neither running nor about to run, so `this` may go and the
    // deadline stays as the caller sets it next.
    if (id_ != 0) ctx_->DoneSignal().RemoveWatcher(id_);
  }
  cancelDeadline(const cancelDeadline&) = delete;
  cancelDeadline& operator=(const cancelDeadline&) = delete;

 private:
  static void fire(void* self) {
    // A moment long past, so a deadline that has already expired.
    static_cast<cancelDeadline*>(self)->c_->SetDeadline(MonoTime::min() + Duration(1));
  }
  Context* ctx_;
  Conn* c_;
  int id_ = 0;
};

}  // namespace

// Checks the form of the proxy address and the credentials without connecting. An empty password
// is accepted, an empty user name is not.
Result<SOCKS5Client> SOCKS5Client::New(const std::string& proxyHostPort,
                                       std::optional<SOCKS5Auth> auth) {
  Result<HostPort> hp = SplitHostPort(proxyHostPort);
  if (hp.err) return {{}, hp.err};
  // Each of the two is sent behind a one-byte length, hence the limit of 255.
  if (auth && (auth->user.empty() || auth->user.size() > 255 || auth->password.size() > 255)) {
    return {{}, Error::New("socks: invalid user name or password")};
  }
  SOCKS5Client c;
  c.proxy_ = proxyHostPort;
  c.auth_ = std::move(auth);
  return {std::move(c), {}};
}

// Works in lock-step: each message is written whole and its answer read to the exact byte before
// the next. On success the next byte read from `c` therefore belongs to the target. On failure the
// stream is left in mid-exchange and open; Dial closes it.
Error SOCKS5Client::Handshake(Conn& c, const std::string& target) const {
  const std::string what = "socks connect tcp " + proxy_ + "->" + target + ": ";
  Result<HostPort> hp = SplitHostPort(target);
  if (hp.err) return Error::Wrap(what, hp.err);
  int port = -1;
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow; "70000" passes the
  // loop and is refused by the range check. A service name such as "http" leaves port at -1.
  if (!hp.value.port.empty() && hp.value.port.size() <= 5) {
    port = 0;
    for (char ch : hp.value.port) {
      if (ch < '0' || ch > '9') {
        port = -1;
        break;
      }
      port = port * 10 + (ch - '0');
    }
  }
  if (port < 0 || port > 65535) return Error::New(what + "invalid port " + hp.value.port);

  // One method is offered, so the proxy's choice must be that same one: 5, 1, 2 with credentials
  // and 5, 1, 0 without.
  std::vector<uint8_t> b = {kVersion, 1, auth_ ? kMethodUserPass : kMethodNone};
  if (Result<size_t> w = c.Write(b); w.err) return Error::Wrap(what, w.err);
  uint8_t sel[2];
  if (Error e = ReadFull(c, sel)) return Error::Wrap(what, e);
  if (sel[0] != kVersion) return Error::New(what + "unexpected protocol version " + std::to_string(sel[0]));
  if (sel[1] == kNoAcceptable) return Error::New(what + "no acceptable authentication methods");
  if (sel[1] != (auth_ ? kMethodUserPass : kMethodNone)) {
    return Error::New(what + "unsupported authentication method " + std::to_string(sel[1]));
  }
  if (auth_) {
    // This exchange has its own version byte, 1 instead of 5. User "bob" with password "pw" goes
    // out as 1, 3, "bob", 2, "pw".
    b = {1, uint8_t(auth_->user.size())};
    b.insert(b.end(), auth_->user.begin(), auth_->user.end());
    b.push_back(uint8_t(auth_->password.size()));
    b.insert(b.end(), auth_->password.begin(), auth_->password.end());
    if (Result<size_t> w = c.Write(b); w.err) return Error::Wrap(what, w.err);
    uint8_t st[2];
    if (Error e = ReadFull(c, st)) return Error::Wrap(what, e);
    if (st[0] != 1) return Error::New(what + "invalid username/password version");
    if (st[1] != 0) return Error::New(what + "username/password authentication failed");
  }

  b = {kVersion, kCmdConnect, 0};
  // The request has no field for a zone, so an address with one is sent as a name, like any host
  // that is not an IP literal; the proxy then resolves it.
  if (std::optional<IP> ip = ParseIP(hp.value.host); ip && ip->zone.empty()) {
    if (ip->Is4()) {
      b.push_back(kAtypIPv4);
      // The address is kept in 16 bytes, with the IPv4 part in the last four.
      b.insert(b.end(), ip->b.begin() + 12, ip->b.end());
    } else {
      b.push_back(kAtypIPv6);
      b.insert(b.end(), ip->b.begin(), ip->b.end());
    }
  } else {
    if (hp.value.host.empty() || hp.value.host.size() > 255) {
      return Error::New(what + "host name too long");
    }
    b.push_back(kAtypDomain);
    b.push_back(uint8_t(hp.value.host.size()));
    b.insert(b.end(), hp.value.host.begin(), hp.value.host.end());
  }
  // High byte first: port 443 goes out as 1, 187.
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  if (Result<size_t> w = c.Write(b); w.err) return Error::Wrap(what, w.err);

  uint8_t head[4];
  if (Error e = ReadFull(c, head)) return Error::Wrap(what, e);
  if (head[0] != kVersion) return Error::New(what + "unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) return Error::New(what + "unknown error " + replyText(head[1]));
  if (head[2] != 0) return Error::New(what + "non-zero reserved field");
  size_t alen = 0;
  switch (head[3]) {
    case kAtypIPv4: alen = 4; break;
    case kAtypIPv6: alen = 16; break;
    case kAtypDomain: {
      uint8_t n;
      if (Error e = ReadFull(c, {&n, 1})) return Error::Wrap(what, e);
      alen = n;
      break;
    }
    default:
      return Error::New(what + "unknown address type " + std::to_string(head[3]));
  }
  // The address and two-byte port in the reply are not used, but must be read off, or they would
  // appear as the first bytes of the target's stream.
  std::vector<uint8_t> rest(alen + 2);
  if (Error e = ReadFull(c, rest)) return Error::Wrap(what, e);
  return {};
}

// `connectTimeout` goes to the TCP connect alone; cancelling `ctx` is what cuts the handshake
// short.
Result<std::unique_ptr<Conn>> SOCKS5Client::Dial(const Context* ctx, const std::string& target,
                                                 Duration connectTimeout) const {
  Result<std::unique_ptr<Conn>> c = DialTCPHostPort(ctx, proxy_, connectTimeout);
  if (c.err) return c;
  Error e;
  {
    // The inner scope removes the watcher before the deadline is reset below; otherwise a late
    // cancel could still break a connection already handed to the caller.
    cancelDeadline cd(ctx, c.value.get());
    if (ctx != nullptr && ctx->Done()) {
      e = Error::New("socks connect tcp " + proxy_ + "->" + target + ": " + ErrCanceled().text());
    } else {
      e = Handshake(*c.value, target);
    }
  }
  if (e) {
    c.value->Close();
    // A cancel shows up in Handshake as a failed read or write, so the error is replaced by one
    // that names the real cause.
    if (ctx != nullptr && ctx->Done()) {
      e = Error::New("socks connect tcp " + proxy_ + "->" + target + ": " + ErrCanceled().text());
    }
    return {nullptr, e};
  }
  // A cancel that came just as the handshake succeeded may have left the expired deadline in
  // place; this clears it.
  c.value->SetDeadline(kNoDeadline);
  return c;
}

}  // namespace wayfold::platform
