// Multicast discovery.
//
// Start (_start, on the inbox): nothing when no entry beacons or listens; otherwise resolve the
// group, bind the group port on every address with address reuse, start the listening thread
// and queue the first cycle.
//
// Announcement cycle (_announce, on the inbox):
//   1. rebuild the allowed interfaces with their addresses and publish them to the reader;
//   2. retire listeners whose interface or link-local address went away;
//   3. per interface, first link-local address: join the group (listen), open the listener if
//      there is none (beacon), send one beacon when its interval has passed (beacon);
//   4. queue the next cycle after 1 s plus up to 1,048,575 us.
//
// Listening thread (listenLoop): each datagram to the group whose beacon is valid, from another
// key, heard on an interface that listens, with the hash of that interface's password, makes one
// CallPeer to the sender's address and advertised port.
#include "src/multicast/multicast.h"

#include <fmt/format.h>
#include <sodium.h>

#include "platform/hex.h"
#include "platform/hostport.h"

namespace wayfold::multicast {

using platform::Error;
using platform::Result;
using Json = nlohmann::ordered_json;

namespace {

constexpr platform::Duration kCycle = std::chrono::seconds(1);
// The bound is exclusive in randombytes_uniform, so the largest jitter is one less than 1 << 20.
constexpr uint32_t kCycleJitterUs = 1u << 20;  // 0 .. 1,048,575 us
constexpr platform::Duration kIntervalStep = std::chrono::seconds(1);
constexpr platform::Duration kIntervalMax = std::chrono::seconds(15);

// The characters that may stand unescaped in a URL. Bytes from 0x80 up fall outside every range,
// so each byte of a UTF-8 sequence gets its own escape.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encodes byte by byte. A space becomes + only in query mode; elsewhere, as in a zone
// name, it becomes %20.
std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps the table index within 0 to 15: 0xC3 gives 12 and 3,
  // written as %C3.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "[ff02::114]:9001" -> address and port; only IPv6 literals resolve.
Result<udpEndpoint> resolveGroup(const std::string& text) {
  Result<platform::HostPort> hp = platform::SplitHostPort(text);
  if (!hp.ok()) return {{}, hp.err};
  udpEndpoint e;
  std::optional<ip6> ip = parseIP6(hp.value.host);
  if (!ip) {
    return {{}, Error::New(fmt::format("multicast group {} is not an IPv6 address", text))};
  }
  e.ip = *ip;
  const std::string& p = hp.value.port;
  // The length and digit checks run before std::stoul, so it can neither throw nor overflow. 70000
  // passes both and is then refused by the range check.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(p) > 65535) {
    return {{}, Error::New(fmt::format("address {}: invalid port", text))};
  }
  e.port = static_cast<uint16_t>(std::stoul(p));
  return {e, {}};
}

// The IP and port of a listener's "[ip%zone]:port" address.
std::optional<std::pair<ip6, uint16_t>> listenerAddr(const std::string& addr) {
  Result<platform::HostPort> hp = platform::SplitHostPort(addr);
  if (!hp.ok()) return std::nullopt;
  std::string host = hp.value.host;
  // The zone is cut off before parsing, so "[fe80::1%eth0]:4321" yields fe80::1 and 4321.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::optional<ip6> ip = parseIP6(host);
  const std::string& p = hp.value.port;
  if (!ip || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(p) > 65535) {
    return std::nullopt;
  }
  return std::make_pair(*ip, static_cast<uint16_t>(std::stoul(p)));
}

}  // namespace

// Writes the pairs in the order given and does no sorting itself, so the caller must pass them
// already sorted by key.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& sorted) {
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += escape(k, true);
    out += '=';
    out += escape(v, true);
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>> CompileRegex(const std::string& expr) {
  re2::RE2::Options o;
  // The error text is returned to the caller, so RE2 is told not to log it as well.
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, o);
  if (!re->ok()) return {nullptr, Error::New(re->error())};
  return {std::move(re), {}};
}

// Works only on its arguments, so it can run on the listening thread without touching inbox state.
// An unknown destination is let through, and the remaining checks decide. The keyed hash is
// computed only for datagrams that pass all the cheaper checks.
std::optional<beaconCall> handleBeacon(std::span<const uint8_t> datagram, const udpEndpoint& src,
                                       const std::optional<ip6>& dst, const ip6& group,
                                       const edPub& self, const interfaceMap& interfaces) {
  // 1. Only datagrams sent to the group.
  if (dst && !(isLinkLocalMulticast(*dst) && *dst == group)) return std::nullopt;
  // 2. A beacon of version 0.5.
  Result<multicastAdvertisement> adv = decodeBeacon(datagram);
  if (!adv.ok()) return std::nullopt;
  const multicastAdvertisement& m = adv.value;
  if (m.MajorVersion != beaconVersionMajor || m.MinorVersion != beaconVersionMinor) {
    return std::nullopt;
  }
  // 3. Not our own.
  if (m.PublicKey == self) return std::nullopt;
  // 5. Heard on an allowed interface that listens.
  auto it = interfaces.find(src.zone);
  // The zone of the source address names the receiving interface, so a datagram without a zone, or
  // from an interface no entry allows, finds no match here.
  if (it == interfaces.end() || !it->second.listen) return std::nullopt;
  const interfaceInfo& intf = it->second;
  // 6. From a node that knows this interface's password.
  std::optional<beaconHash> h = keyedHash(m.PublicKey, intf.password);
  // The length must be compared first, because sodium_memcmp reads 64 bytes from both sides and
  // the sender chooses the length of its hash. The comparison takes the same time wherever the
  // bytes differ.
  if (!h || m.Hash.size() != h->size() || sodium_memcmp(h->data(), m.Hash.data(), h->size()) != 0) {
    return std::nullopt;
  }
  // 4, 7. The sender's address with the advertised port.
  beaconCall c;
  c.sintf = src.zone;
  c.url = "tls://[" + ip6Text(src.ip);
  // Inside a URL the percent sign before the zone is itself escaped, so fe80::1234 on eth0 becomes
  // [fe80::1234%25eth0].
  if (!src.zone.empty()) c.url += "%25" + escape(src.zone, false);
  c.url += "]:" + std::to_string(m.Port) + "?" +
           encodeQuery({{"key", platform::HexEncode(m.PublicKey)},
                        {"password", intf.password},
                        {"priority", std::to_string(intf.priority)}});
  return c;
}

// ---------------------------------------------------------------------------------------------

Multicast::Multicast(multicastHost* core, platform::Logger* log, multicastConfig cfg)
    : core_(core),
      log_(log ? log : platform::DiscardLogger().get()),
      net_(cfg.net ? cfg.net : &systemNet()),
      self_(core->PublicKey()) {}

std::pair<std::unique_ptr<Multicast>, Error> Multicast::New(multicastHost* core,
                                                            platform::Logger* log,
                                                            const std::vector<SetupOption>& opts,
                                                            multicastConfig cfg) {
  // The options are applied before _start reads them. Interface entries keep their order, which
  // decides between several matches, and a later group address replaces an earlier one.
  std::unique_ptr<Multicast> m(new Multicast(core, log, cfg));
  for (const SetupOption& o : opts) {
    if (const auto* i = std::get_if<MulticastInterface>(&o)) {
      m->entries_.push_back(*i);
    } else if (const auto* g = std::get_if<GroupAddress>(&o)) {
      m->groupAddr_ = g->Address;
    }
  }
  Error err;
  // Start-up runs on the inbox while the caller waits, so the result is known when New returns.
  actor::Block(&m->inbox_, [&] { err = m->_start(); });
  return {std::move(m), err};
}

Multicast::~Multicast() {
  bool open = false;
  actor::Block(&inbox_, [&] { open = isOpen_; });
  // A module that was never opened, or was already stopped, has nothing to close or join.
  if (open || reader_.joinable()) Stop();
  // Stop comes first, so a cycle still queued sees a closed module and arms no new timer. The gate
  // is closed before the timer is stopped, and draining comes last, while the members that queued
  // work uses still exist.
  gate_->close();
  actor::Block(&inbox_, [this] {
    if (timer_) timer_->Stop();
  });
  actor::Drain(&inbox_);
}

Error Multicast::_start() {
  WAYFOLD_ASSERT_ON(inbox_);
  if (isOpen_) return Error::New("multicast module is already started");
  bool any = false;
  for (const MulticastInterface& e : entries_) any = any || e.Beacon || e.Listen;
  // With nothing to beacon or hear, this succeeds without opening a socket, and IsStarted stays
  // false.
  if (!any) return {};
  log_->Debugln("Starting multicast module");
  struct started {
    platform::Logger* log;
    ~started() { log->Debugln("Started multicast module"); }
  } logStarted{log_};

  Result<udpEndpoint> g = resolveGroup(groupAddr_);
  if (!g.ok()) return g.err;
  Result<std::unique_ptr<multicastSocket>> s = net_->listenUDP(g.value.port);
  if (!s.ok()) return s.err;
  // The group address is stored before the thread starts, because listenLoop reads it without a
  // lock. The steps that can fail are already done, so an error return leaves the module closed
  // and without a thread.
  group_ = g.value.ip;
  groupPort_ = g.value.port;
  sock_ = std::move(s.value);
  isOpen_ = true;
  // The thread gets its own reference to the socket. Until the first cycle publishes a snapshot it
  // sees an empty map and drops what arrives.
  reader_ = std::thread([this, sock = sock_] { listenLoop(sock); });
  inbox_.Act(nullptr, [this] { _announce(); });
  return {};
}

void Multicast::_stop() {
  WAYFOLD_ASSERT_ON(inbox_);
  log_->Infoln("Stopping multicast module");
  isOpen_ = false;
  // Closing the socket is what ends the listening thread: the loop leaves when a read reports
  // ErrClosed.
  if (sock_) sock_->close();
}

void Multicast::Stop() {
  // Serializes concurrent calls, so that only one of them joins the thread; the next finds it no
  // longer joinable.
  std::lock_guard l(stopMu_);
  actor::Block(&inbox_, [this] { _stop(); });
  // The join happens on the caller's thread, after _stop has left the inbox, so the inbox isn't
  // held while the last datagram is finished.
  if (reader_.joinable()) reader_.join();
  log_->Debugln("Stopped multicast module");
}

bool Multicast::IsStarted() {
  bool open = false;
  actor::Block(&inbox_, [&] { open = isOpen_; });
  return open;
}

std::map<std::string, sysInterface> Multicast::Interfaces() {
  std::map<std::string, sysInterface> out;
  // Copies the interfaces while on the inbox, so the caller's map can't change under it in a later
  // cycle.
  actor::Block(&inbox_, [&] {
    for (const auto& [name, info] : interfaces_) out[name] = info.iface;
  });
  return out;
}

multicastCounters Multicast::counters() {
  // The listening thread updates the counters, so they have their own mutex and reading them
  // doesn't wait for the inbox.
  std::lock_guard l(countMu_);
  return counters_;
}

interfaceMap Multicast::_getAllowedInterfaces() {
  interfaceMap out;
  Result<std::vector<sysInterface>> list = net_->interfaces();
  // A failed listing gives an empty map, and the cycle then retires every listener, just as if the
  // interfaces had gone.
  if (!list.ok()) return out;
  for (const sysInterface& i : list.value) {
    // An interface must be up and capable of multicast; point-to-point links are left out even
    // when an entry matches their name.
    if (!(i.flags & ifFlagUp) || !(i.flags & ifFlagMulticast) || (i.flags & ifFlagPointToPoint)) {
      continue;
    }
    // Where several entries match, the first in configuration order applies.
    for (const MulticastInterface& e : entries_) {
      if (!e.Beacon && !e.Listen) continue;
      // A partial match is enough: the expression eth also selects veth0. An entry without an
      // expression selects nothing.
      if (!e.Regex || !re2::RE2::PartialMatch(i.name, *e.Regex)) continue;
      // This is the hash of our own key, kept with the interface for _announce to send. A password
      // over 64 bytes gives none, and the next entry is tried.
      std::optional<beaconHash> h = keyedHash(self_, e.Password);
      if (!h) continue;
      interfaceInfo info;
      info.iface = i;
      info.beacon = e.Beacon;
      info.listen = e.Listen;
      info.port = e.Port;
      info.priority = e.Priority;
      info.password = e.Password;
      info.hash = *h;
      out.emplace(i.name, std::move(info));
      break;
    }
  }
  return out;
}

void Multicast::_updateInterfaces() {
  interfaceMap allowed = _getAllowedInterfaces();
  for (auto it = allowed.begin(); it != allowed.end();) {
    Result<std::vector<ifAddress>> addrs = net_->addresses(it->second.iface);
    if (!addrs.ok()) {
      log_->Warnf("Failed up get addresses for interface {}: {}", it->first, addrs.err.text());
      // An interface whose addresses can't be read is left out of this cycle, so its listener is
      // retired and beacons heard on it are dropped until a later cycle succeeds.
      it = allowed.erase(it);
      continue;
    }
    it->second.addrs = std::move(addrs.value);
    ++it;
  }
  interfaces_ = std::move(allowed);
  // The reader gets a separate, immutable copy. It is built before the lock is taken, so the lock
  // covers only the pointer swap.
  auto snap = std::make_shared<const interfaceMap>(interfaces_);
  std::lock_guard l(snapMu_);
  snap_ = std::move(snap);
}

// The returned pointer keeps its map alive, so the listening thread can go on using it while a
// cycle publishes the next one.
std::shared_ptr<const interfaceMap> Multicast::snapshot() {
  std::lock_guard l(snapMu_);
  return snap_;
}

void Multicast::_announce() {
  WAYFOLD_ASSERT_ON(inbox_);
  // A cycle that was queued or timed before Stop ends here, and because it arms no timer the chain
  // of cycles ends too.
  if (!isOpen_) return;
  _updateInterfaces();

  // Retire listeners whose interface or address went away.
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    bool keep = false;
    auto intf = interfaces_.find(it->first);
    // A listener is kept only if its bound address is still among the interface's IPv6 addresses.
    // An address that doesn't parse counts as gone. Retiring before the loop below lets the same
    // cycle open a replacement.
    std::optional<std::pair<ip6, uint16_t>> la = listenerAddr(it->second.listener->Addr());
    if (intf != interfaces_.end() && la) {
      for (const ifAddress& a : intf->second.addrs) {
        if (!a.v4 && a.ip == la->first) keep = true;
      }
    }
    if (keep) {
      ++it;
      continue;
    }
    it->second.listener->Close();
    log_->Debugln("No longer multicasting on " + it->first);
    // Erasing returns the next position, so the loop must not advance the iterator on this path.
    it = listeners_.erase(it);
  }

  const udpEndpoint dest0{group_, groupPort_, ""};
  for (const auto& [name, intf] : interfaces_) {
    for (const ifAddress& addr : intf.addrs) {
      // Other addresses are passed over; the breaks below end the search once a link-local one has
      // been served.
      if (!isLinkLocalUnicast(addr)) continue;
      // Repeated in each cycle, so an interface that has appeared since the last one is joined
      // too. The result is ignored.
      if (intf.listen) (void)sock_->joinGroup(group_, intf.iface.index);
      // An interface that only listens is done after joining: it needs no listener and sends no
      // beacon.
      if (!intf.beacon) break;
      auto li = listeners_.find(name);
      if (li == listeners_.end()) {
        const std::string url =
            "tls://[" + ip6Text(addr.ip) + "]:" + std::to_string(intf.port) + "?" +
            encodeQuery({{"password", intf.password}, {"priority", std::to_string(intf.priority)}});
        Result<std::shared_ptr<multicastListener>> l = core_->Listen(url, name);
        if (!l.ok() || !l.value) {
          log_->Warnln("Not multicasting on " + name +
                       " due to error: " + (l.ok() ? std::string("no listener") : l.err.text()));
          // Nothing was stored, so the next link-local address is tried, and after that the next
          // cycle.
          continue;
        }
        log_->Debugln("Started multicasting on " + name);
        li = listeners_
                 .emplace(name, listenerInfo{std::move(l.value), platform::MonoNow(),
                                             platform::Duration(0), intf.port})
                 .first;
      }
      listenerInfo& info = li->second;
      if (platform::MonoNow() - info.time < info.interval) continue;
      // The port comes from the bound address, not the configuration: if port 0 was configured and
      // the listener reports 49152, then 49152 is advertised.
      std::optional<std::pair<ip6, uint16_t>> bound = listenerAddr(info.listener->Addr());
      multicastAdvertisement adv;
      adv.PublicKey = self_;
      adv.Port = bound ? bound->second : 0;
      adv.Hash.assign(intf.hash.begin(), intf.hash.end());
      udpEndpoint dest = dest0;
      // A link-local group exists on every link, so the zone selects the interface this beacon
      // leaves by.
      dest.zone = name;
      // A failed send is only logged; the listener stays open for later cycles.
      if (Error e = sock_->sendTo(encodeBeacon(adv), dest)) {
        log_->Warnln("Failed to send multicast beacon: " + e.text());
      }
      if (info.interval < kIntervalMax) info.interval += kIntervalStep;
      break;
    }
  }

  // The delay lies between 1 s and 2.048575 s, and the jitter keeps nodes from sending in step.
  const platform::Duration next =
      kCycle + std::chrono::microseconds(randombytes_uniform(kCycleJitterUs));
  // Armed only at the end of a cycle, so two cycles are never pending from one run, however long
  // it takes.
  timer_ = overlay::network::gatedTimer(gate_, &inbox_, next, [this] { _announce(); });
}

void Multicast::listenLoop(std::shared_ptr<multicastSocket> sock) {
  log_->Debugln("Multicast listener started");
  std::vector<uint8_t> buf(beaconReadBuffer);
  for (;;) {
    // Declared inside the loop so that each datagram starts with an unknown destination instead of
    // the previous one's.
    udpEndpoint src;
    std::optional<ip6> dst;
    Result<size_t> n = sock->recvFrom(buf, &src, &dst);
    if (!n.ok()) {
      if (n.err.Is(platform::ErrClosed())) break;
      // The module is still open: report and keep listening.
      log_->Debugln("Multicast read error: " + n.err.text());
      // The pause keeps an error that repeats at once from turning this loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Fetched anew for each datagram, so changes from the latest cycle apply from the next
    // datagram on.
    std::shared_ptr<const interfaceMap> snap = snapshot();
    // The buffer is reused, so the span is limited to the bytes just read; the rest may hold an
    // earlier datagram.
    std::optional<beaconCall> call =
        handleBeacon(std::span<const uint8_t>(buf.data(), n.value), src, dst, group_, self_, *snap);
    {
      // Received equals dropped plus called. A call is counted before it is made, so called
      // includes calls that fail.
      std::lock_guard l(countMu_);
      counters_.received++;
      if (call) {
        counters_.called++;
      } else {
        counters_.dropped++;
      }
    }
    if (!call) continue;
    // The call runs on this thread, so no further datagram is read until it returns. A failure is
    // only logged.
    if (Error e = core_->CallPeer(call->url, call->sintf)) {
      log_->Debugln("Call from multicast failed: " + e.text());
    }
  }
  log_->Debugln("Multicast listener stopped");
}

Error Multicast::SetupAdminHandlers(core::AdminRegistrar& a) {
  // The handler captures this module, so the module must outlive any use of the registered
  // handler.
  return a.AddHandler("getMulticastInterfaces", "Show which interfaces multicast is enabled on", {},
                      [this](std::string_view raw) { return adminGetMulticastInterfaces(raw); });
}

Result<Json> Multicast::adminGetMulticastInterfaces(std::string_view raw) {
  // With exceptions turned off, malformed input yields a discarded value to test for instead of a
  // throw.
  Json req = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (req.is_discarded()) return {{}, Error::New("invalid JSON in the request")};
  // Both null and an object are accepted, and the object's fields are not read.
  if (!req.is_null() && !req.is_object()) {
    return {{}, Error::New("cannot unmarshal the request into GetMulticastInterfacesRequest")};
  }
  // Starting from an explicit array makes the reply hold [] rather than null when no interface is
  // allowed.
  Json names = Json::array();
  actor::Block(&inbox_, [&] {
    // The map is ordered by name, so the names come out sorted. They are those of the last
    // completed update and may be out of date after Stop.
    for (const auto& [name, info] : interfaces_) names.push_back(name);
  });
  Json out = Json::object();
  out["multicast_interfaces"] = std::move(names);
  return {std::move(out), {}};
}

}  // namespace wayfold::multicast
