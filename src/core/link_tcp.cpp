// TCP transport: resolver candidates in order, link-local zones, source-interface binding, a
// connect time-out, one warning per failed candidate; listeners with the "[host%intf]:port" rule.
#include "platform/hostport.h"
#include "src/core/link_protocol.h"

namespace wayfold::core {

using platform::Error;
using platform::Result;

void listenerRecord::add(std::shared_ptr<Listener> l) {
  actor::Block(&inbox_, [this, l] { _listeners.push_back(l); });
}

void listenerRecord::closeAll() {
  std::vector<std::shared_ptr<Listener>> open;
  actor::Block(&inbox_, [this, &open] {
    for (auto& w : _listeners) {
      if (auto l = w.lock()) open.push_back(std::move(l));
    }
    _listeners.clear();
  });
  for (auto& l : open) l->Close();
}

const Error& ErrNoTLSConfig() {
  static const Error e = Error::New("TLS is not configured");
  return e;
}

namespace {

Result<uint16_t> parsePort(const std::string& p) {
  // Like a decimal integer conversion: optional sign, digits; then it must fit a port.
  Error bad = Error::New("strconv.Atoi: parsing \"" + p + "\": invalid syntax");
  if (p.empty()) return {0, bad};
  size_t i = (p[0] == '+' || p[0] == '-') ? 1 : 0;
  if (i == p.size()) return {0, bad};
  long long v = 0;
  for (; i < p.size(); ++i) {
    if (p[i] < '0' || p[i] > '9') return {0, bad};
    v = v * 10 + (p[i] - '0');
    if (v > 1 << 20) return {0, Error::New("invalid port " + p)};
  }
  if (p[0] == '-') v = -v;
  if (v < 0 || v > 65535) return {0, Error::New("invalid port " + p)};
  return {uint16_t(v), {}};
}

}  // namespace

Result<std::vector<tcpDialer>> linkTCP::dialersFor(const platform::URL& u,
                                                   const linkInfo& info) const {
  Result<platform::HostPort> hp = platform::SplitHostPort(u.host);
  if (hp.err) return {{}, hp.err};
  Result<uint16_t> port = parsePort(hp.value.port);
  if (port.err) return {{}, port.err};
  Result<std::vector<platform::IP>> ips = platform::LookupIP(hp.value.host);
  if (ips.err) return {{}, ips.err};
  std::vector<tcpDialer> out;
  for (const platform::IP& ip : ips.value) {
    if (std::optional<tcpDialer> d = dialerFor(platform::TCPAddr{ip, port.value}, info)) {
      out.push_back(std::move(*d));
    }
  }
  return {std::move(out), {}};
}

std::optional<tcpDialer> linkTCP::dialerFor(const platform::TCPAddr& dest,
                                            const linkInfo& info) const {
  tcpDialer d;
  d.info = info;
  d.dest = dest;
  if (dest.ip.IsLinkLocalUnicast()) {
    if (!info.sintf.empty()) d.dest.ip.zone = info.sintf;
    if (d.dest.ip.zone.empty()) return std::nullopt;
  }
  d.opts.timeout = cfg_.dialTimeout;
  if (!info.sintf.empty()) {
    Result<platform::Interface> ifc = platform::InterfaceByName(info.sintf);
    if (ifc.err || !ifc.value.up) return std::nullopt;
    bool destGlobal = dest.ip.IsGlobalUnicast();
    bool destLinkLocal = dest.ip.IsLinkLocalUnicast();
    for (const platform::InterfaceAddr& a : ifc.value.addrs) {
      const platform::IP& ip = a.ip;
      if (!ip.IsGlobalUnicast() && !ip.IsLinkLocalUnicast()) continue;
      if (ip.IsGlobalUnicast() != destGlobal && ip.IsLinkLocalUnicast() != destLinkLocal) continue;
      if (ip.Is4() != dest.ip.Is4()) continue;
      platform::TCPAddr local{ip, 0};
      local.ip.zone = info.sintf;
      d.opts.local = local;
      break;
    }
    if (!d.opts.local) return std::nullopt;
  }
  return d;
}

Result<std::unique_ptr<platform::Conn>> linkTCP::dial(
    const std::shared_ptr<platform::Context>& ctx, const platform::URL& u, const linkInfo& info,
    const linkOptions&) {
  Result<std::vector<tcpDialer>> ds = dialersFor(u, info);
  if (ds.err) return {nullptr, ds.err};
  return dialEach(ctx, ds.value);
}

Result<std::unique_ptr<platform::Conn>> linkTCP::dialEach(const std::shared_ptr<platform::Context>& ctx,
                                                          const std::vector<tcpDialer>& ds) {
  if (ds.empty()) return {nullptr, {}};
  Error last;
  for (const tcpDialer& d : ds) {
    Result<std::unique_ptr<platform::Conn>> c = platform::DialTCPAddr(ctx.get(), d.dest, d.opts);
    if (c.ok()) return c;
    if (log_ != nullptr) log_->Warnf("Failed to connect to {}: {}", d.dest.String(), c.err.text());
    last = c.err;
  }
  return {nullptr, last};
}

std::string tcpListenAddress(const platform::URL& u, const std::string& sintf) {
  std::string addr = u.host;
  if (!sintf.empty()) {
    Result<platform::HostPort> hp = platform::SplitHostPort(u.host);
    if (hp.ok()) addr = "[" + hp.value.host + "%" + sintf + "]:" + hp.value.port;
  }
  return addr;
}

std::string tcpBindAddress(const std::string& listenAddress) {
  // A zone means something only on a link-local address; elsewhere the kernel ignores it and the
  // resolver refuses it, so it is left out there.
  Result<platform::HostPort> hp = platform::SplitHostPort(listenAddress);
  if (hp.err) return listenAddress;
  size_t pct = hp.value.host.find('%');
  if (pct == std::string::npos) return listenAddress;
  std::optional<platform::IP> ip = platform::ParseIP(hp.value.host.substr(0, pct));
  if (!ip || ip->IsLinkLocalUnicast()) return listenAddress;
  return platform::JoinHostPort(hp.value.host.substr(0, pct), hp.value.port);
}

Result<std::unique_ptr<platform::Listener>> linkTCP::listen(const std::shared_ptr<platform::Context>&,
                                                            const platform::URL& u,
                                                            const std::string& sintf) {
  return platform::ListenTCP(tcpBindAddress(tcpListenAddress(u, sintf)));
}

}  // namespace wayfold::core
