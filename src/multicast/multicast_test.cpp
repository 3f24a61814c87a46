// The module on a fake network: announcement cycles, listeners, joins, beacons and calls.
#include "src/multicast/multicast.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <set>

#include "platform/hex.h"
#include "platform/wait_testing.h"

namespace wayfold::multicast {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;

// Every byte gets the same value, so keys made from different bytes differ and are easy to spot in
// a failure message.
edPub keyOf(uint8_t b) {
  edPub k{};
  k.fill(b);
  return k;
}

using platform::testing::eventually;

struct sentDatagram {
  std::vector<uint8_t> data;
  udpEndpoint to;
  platform::MonoTime when;
};

// Records what the module joins and sends, and feeds it datagrams that the test queues. The
// module's threads and the test meet on mu, which isn't recursive: a test that holds it to read
// sent or joins must not call sentOn, joinsOn or inject.
struct fakeSocket : multicastSocket {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ip6, int>> joins;
  std::vector<sentDatagram> sent;
  std::deque<std::tuple<std::vector<uint8_t>, udpEndpoint, std::optional<ip6>>> inbound;
  bool closed = false;

  Error joinGroup(const ip6& g, int ifindex) override {
    std::lock_guard l(mu);
    joins.emplace_back(g, ifindex);
    return {};
  }
  Error sendTo(std::span<const uint8_t> d, const udpEndpoint& to) override {
    std::lock_guard l(mu);
    sent.push_back({{d.begin(), d.end()}, to, platform::MonoNow()});
    return {};
  }
  Result<size_t> recvFrom(std::span<uint8_t> buf, udpEndpoint* from,
                          std::optional<ip6>* to) override {
    std::unique_lock l(mu);
    // Waiting on closed as well lets close() release a reader that has nothing queued. The flag is
    // looked at before the queue, so datagrams still queued at that point are not delivered.
    cv.wait(l, [&] { return closed || !inbound.empty(); });
    if (closed) return {0, platform::ErrClosed()};
    auto [d, f, t] = std::move(inbound.front());
    inbound.pop_front();
    // A datagram longer than the buffer is cut and the rest lost, as the interface's contract
    // says.
    const size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    *from = f;
    *to = t;
    return {n, {}};
  }
  void close() override {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  void inject(std::vector<uint8_t> d, udpEndpoint from, std::optional<ip6> to) {
    std::lock_guard l(mu);
    inbound.emplace_back(std::move(d), std::move(from), to);
    cv.notify_all();
  }
  size_t sentOn(const std::string& zone) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& s : sent) n += s.to.zone == zone;
    return n;
  }
  size_t joinsOn(int index) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& j : joins) n += j.second == index;
    return n;
  }
};

struct fakeNet : multicastNet {
  std::mutex mu;
  std::vector<sysInterface> ifs;
  std::map<std::string, std::vector<ifAddress>> addrs;
  // Names whose address lookup fails while interfaces() still lists them, as when a device
  // vanishes between the two calls.
  std::set<std::string> addrFail;
  std::shared_ptr<fakeSocket> sock;
  int opened = 0;

  Result<std::vector<sysInterface>> interfaces() override {
    std::lock_guard l(mu);
    return {ifs, {}};
  }
  Result<std::vector<ifAddress>> addresses(const sysInterface& i) override {
    std::lock_guard l(mu);
    if (addrFail.count(i.name)) return {{}, Error::New("no such device")};
    return {addrs[i.name], {}};
  }
  Result<std::unique_ptr<multicastSocket>> listenUDP(uint16_t port) override {
    std::lock_guard l(mu);
    EXPECT_EQ(port, 9001);
    // Counts open attempts, so a test can tell that the module never asked for a socket.
    opened++;
    // The module gets a forwarding socket; the test keeps the shared state.
    struct fwd : multicastSocket {
      std::shared_ptr<fakeSocket> s;
      Error joinGroup(const ip6& g, int i) override { return s->joinGroup(g, i); }
      Error sendTo(std::span<const uint8_t> d, const udpEndpoint& t) override {
        return s->sendTo(d, t);
      }
      Result<size_t> recvFrom(std::span<uint8_t> b, udpEndpoint* f,
                              std::optional<ip6>* t) override {
        return s->recvFrom(b, f, t);
      }
      void close() override { s->close(); }
    };
    // The module owns and may destroy its forwarding socket, while this shared state stays
    // readable through sock. A further call replaces sock with a new, empty one.
    sock = std::make_shared<fakeSocket>();
    auto f = std::make_unique<fwd>();
    f->s = sock;
    return {std::move(f), {}};
  }
  // The index doubles as the last byte of the hardware address, so interfaces with different
  // indexes get different ones.
  void add(const std::string& name, int index, unsigned flags, std::vector<std::string> a) {
    std::lock_guard l(mu);
    ifs.push_back({index, 1500, name, {2, 0, 0, 0, 0, static_cast<uint8_t>(index)}, flags});
    for (auto& t : a) addrs[name].push_back({*parseIP6(t), false});
  }
  // Replaces the whole address list under the lock; the module sees the change at its next
  // addresses() call.
  void setAddr(const std::string& name, std::vector<std::string> a) {
    std::lock_guard l(mu);
    addrs[name].clear();
    for (auto& t : a) addrs[name].push_back({*parseIP6(t), false});
  }
};

struct fakeListener : multicastListener {
  std::string addr;
  // Atomic because the test reads it while the module may close the listener from another thread.
  std::atomic<bool> closed{false};
  std::string Addr() const override { return addr; }
  Error Close() override {
    closed = true;
    return {};
  }
};

struct fakeHost : multicastHost {
  edPub key = keyOf(0xAA);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> listens, calls;
  std::vector<std::shared_ptr<fakeListener>> listeners;
  std::atomic<bool> failListen{false};
  int nextPort = 40001;

  Result<std::shared_ptr<multicastListener>> Listen(const std::string& url,
                                                    const std::string& sintf) override {
    std::lock_guard l(mu);
    // Noted before the failure check, so refused attempts count in nListens() too; the retry test
    // depends on this.
    listens.emplace_back(url, sintf);
    if (failListen) return {nullptr, Error::New("address in use")};
    // "tls://[ip]:port?..." -> the bound "[ip%sintf]:port", a fresh port when 0 was asked.
    const size_t lb = url.find('['), rb = url.find(']');
    const std::string ip = url.substr(lb + 1, rb - lb - 1);
    std::string port = url.substr(rb + 2, url.find('?') - rb - 2);
    if (port == "0") port = std::to_string(nextPort++);
    auto fl = std::make_shared<fakeListener>();
    fl->addr = "[" + ip + "%" + sintf + "]:" + port;
    listeners.push_back(fl);
    return {fl, {}};
  }
  // Only notes the call and reports success; no connection is made.
  Error CallPeer(const std::string& url, const std::string& sintf) override {
    std::lock_guard l(mu);
    calls.emplace_back(url, sintf);
    return {};
  }
  edPub PublicKey() override { return key; }
  size_t nListens() {
    std::lock_guard l(mu);
    return listens.size();
  }
  size_t nCalls() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

struct captureLog : platform::Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(platform::LogLevel, std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
  bool Enabled(platform::LogLevel) const override { return true; }
  // Compares whole lines, not parts of them, so expected texts must match the module's wording
  // exactly.
  bool has(const std::string& s) {
    std::lock_guard l(mu);
    for (auto& x : lines) {
      if (x == s) return true;
    }
    return false;
  }
};

// The pattern has to be valid, because the compile result is used without a look at its error.
MulticastInterface entry(const std::string& re, bool beacon, bool listen,
                         const std::string& password = "", uint16_t port = 0, uint8_t prio = 0) {
  MulticastInterface e;
  e.Regex = CompileRegex(re).value;
  e.Beacon = beacon;
  e.Listen = listen;
  e.Password = password;
  e.Port = port;
  e.Priority = prio;
  return e;
}

// The flags an interface needs before the module will use it; tests drop one, or add
// point-to-point, to make an interface unfit.
constexpr unsigned kUsable = ifFlagUp | ifFlagMulticast;

// Builds the datagram another node would send. The password goes only into the hash over the key,
// so a receiver can tell a match only by computing the same hash with its own password.
std::vector<uint8_t> beaconFor(const edPub& key, uint16_t port, std::string_view password) {
  multicastAdvertisement m;
  m.PublicKey = key;
  m.Port = port;
  beaconHash h = *keyedHash(key, password);
  m.Hash.assign(h.begin(), h.end());
  return encodeBeacon(m);
}

// The module keeps using net, host and log while it runs. m is declared last and so destroyed
// first, while those three still exist; keep it last.
struct world {
  fakeNet net;
  fakeHost host;
  captureLog log;
  std::unique_ptr<Multicast> m;
  Error start(std::vector<SetupOption> opts) {
    auto [mod, err] = Multicast::New(&host, &log, opts, multicastConfig{&net});
    // Stored even when New reports an error, so a test can still ask the module about its state.
    m = std::move(mod);
    return err;
  }
};

// An entry with both beacon and listen off matches the interface but gives the module nothing to
// do, so no socket is opened. The admin call still answers with an empty list, refuses a request
// that is a JSON array, and Stop() must cope with a module that never started.
TEST(Multicast, NothingEnabledStartsNothing) {
  world w;
  w.net.add("eth0", 2, kUsable, {"fe80::1"});
  ASSERT_FALSE(w.start({entry(".*", false, false)}));
  EXPECT_FALSE(w.m->IsStarted());
  EXPECT_EQ(w.net.opened, 0);
  Result<nlohmann::ordered_json> r = w.m->adminGetMulticastInterfaces("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.dump(), R"({"multicast_interfaces":[]})");
  EXPECT_FALSE(w.m->adminGetMulticastInterfaces("[1]").ok());
  w.m->Stop();
}

TEST(Multicast, BeaconAndListen) {
  world w;
  w.net.add("eth0", 2, kUsable, {"10.0.0.1", "2001:db8::1", "fe80::1", "fe80::9"});
  w.net.add("ppp0", 3, kUsable | ifFlagPointToPoint, {"fe80::3"});
  w.net.add("down0", 4, ifFlagMulticast, {"fe80::4"});
  w.net.add("nomc0", 5, ifFlagUp, {"fe80::5"});
  w.net.add("wlan0", 6, kUsable, {"fe80::6"});
  // The pattern isn't anchored, so "eth" matches eth0. ppp0 matches but is point-to-point, down0
  // isn't up and nomc0 has no multicast; wlan0 is fit for use but matches no alternative.
  ASSERT_FALSE(w.start({entry("eth|ppp|down|nomc", true, true, "pw", 0, 3)}));
  EXPECT_TRUE(w.m->IsStarted());
  // The checks below read sent[0], so one beacon has to be out before they run.
  ASSERT_TRUE(eventually([&] { return w.net.sock && w.net.sock->sentOn("eth0") >= 1; }));

  // Only eth0 qualifies; its listener is on its first link-local address.
  auto intfs = w.m->Interfaces();
  ASSERT_EQ(intfs.size(), 1u);
  EXPECT_EQ(intfs.begin()->first, "eth0");
  EXPECT_EQ(intfs.begin()->second.index, 2);
  {
    std::lock_guard l(w.host.mu);
    ASSERT_EQ(w.host.listens.size(), 1u);
    // The address 2001:db8::1 is passed over as not link-local, and fe80::9 because fe80::1 comes
    // before it. The entry's port 0 leaves the choice of port to the host.
    EXPECT_EQ(w.host.listens[0].first, "tls://[fe80::1]:0?password=pw&priority=3");
    EXPECT_EQ(w.host.listens[0].second, "eth0");
  }
  {
    std::lock_guard l(w.net.sock->mu);
    const sentDatagram& s = w.net.sock->sent[0];
    EXPECT_EQ(s.data.size(), 104u);
    EXPECT_EQ(s.to.ip, *parseIP6("ff02::114"));
    EXPECT_EQ(s.to.port, 9001);
    EXPECT_EQ(s.to.zone, "eth0");
    Result<multicastAdvertisement> adv = decodeBeacon(s.data);
    ASSERT_TRUE(adv.ok());
    EXPECT_EQ(adv.value.PublicKey, w.host.key);
    EXPECT_EQ(adv.value.Port, 40001);  // the bound port, though the entry asked for 0
    EXPECT_EQ(adv.value.Hash.size(), 64u);
    const beaconHash want = *keyedHash(w.host.key, "pw");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), adv.value.Hash.begin()));
    ASSERT_FALSE(w.net.sock->joins.empty());
    EXPECT_EQ(w.net.sock->joins[0].first, *parseIP6("ff02::114"));
    EXPECT_EQ(w.net.sock->joins[0].second, 2);
  }
  EXPECT_TRUE(w.log.has("Started multicasting on eth0"));
  Result<nlohmann::ordered_json> r = w.m->adminGetMulticastInterfaces("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.dump(), R"({"multicast_interfaces":["eth0"]})");

  // A beacon from another node with the same password is called back over TLS.
  const edPub other = keyOf(0xBB);
  // The acceptable beacon goes in ahead of the three that must be ignored, so the count of calls
  // below can only stay at one if each of those is refused.
  w.net.sock->inject(beaconFor(other, 5555, "pw"), {*parseIP6("fe80::77"), 9001, "eth0"},
                     *parseIP6("ff02::114"));
  // Its own beacon, another password, and a short datagram are not.
  w.net.sock->inject(beaconFor(w.host.key, 5555, "pw"), {*parseIP6("fe80::1"), 9001, "eth0"},
                     *parseIP6("ff02::114"));
  w.net.sock->inject(beaconFor(keyOf(0xCC), 5555, "other"), {*parseIP6("fe80::78"), 9001, "eth0"},
                     *parseIP6("ff02::114"));
  w.net.sock->inject({1, 2, 3}, {*parseIP6("fe80::79"), 9001, "eth0"}, *parseIP6("ff02::114"));
  // The counter includes refused datagrams, so 4 means the last one has been read as well.
  ASSERT_TRUE(eventually([&] { return w.m->counters().received == 4; }));
  ASSERT_EQ(w.host.nCalls(), 1u);
  {
    std::lock_guard l(w.host.mu);
    // The address comes from the datagram's source and the port from the beacon, 5555 rather than
    // 9001. "%25" is the escaped "%" that sets off the zone in a URL.
    EXPECT_EQ(w.host.calls[0].first, "tls://[fe80::77%25eth0]:5555?key=" +
                                         platform::HexEncode(other) + "&password=pw&priority=3");
    EXPECT_EQ(w.host.calls[0].second, "eth0");
  }
  w.m->Stop();
  EXPECT_FALSE(w.m->IsStarted());
  EXPECT_TRUE(w.log.has("Stopping multicast module"));
  EXPECT_TRUE(w.log.has("Stopped multicast module"));
}

// Splits the two roles over two interfaces. The beaconing one gets a TLS listener and sends but
// never joins the group; the listening one joins but neither sends nor opens a listener.
TEST(Multicast, BeaconOnlyAndListenOnly) {
  world w;
  w.net.add("bcn0", 2, kUsable, {"fe80::2"});
  w.net.add("lsn0", 3, kUsable, {"fe80::3"});
  ASSERT_FALSE(w.start({entry("^bcn", true, false), entry("^lsn", false, true)}));
  // Two cycles.
  ASSERT_TRUE(eventually([&] { return w.net.sock && w.net.sock->sentOn("bcn0") >= 2; }));
  EXPECT_EQ(w.net.sock->sentOn("lsn0"), 0u);
  // Joins are recorded by index: 2 is bcn0 and 3 is lsn0.
  EXPECT_EQ(w.net.sock->joinsOn(2), 0u);
  EXPECT_GE(w.net.sock->joinsOn(3), 2u);  // joined again every cycle
  {
    std::lock_guard l(w.host.mu);
    ASSERT_EQ(w.host.listens.size(), 1u);
    EXPECT_EQ(w.host.listens[0].second, "bcn0");
  }
  const ip6 group = *parseIP6("ff02::114");
  // Both beacons are well formed, so the only thing that keeps the first from being called back is
  // that it arrived on bcn0, where listening is off.
  w.net.sock->inject(beaconFor(keyOf(1), 1000, ""), {*parseIP6("fe80::10"), 9001, "bcn0"}, group);
  w.net.sock->inject(beaconFor(keyOf(2), 2000, ""), {*parseIP6("fe80::20"), 9001, "lsn0"}, group);
  ASSERT_TRUE(eventually([&] { return w.m->counters().received == 2; }));
  ASSERT_EQ(w.host.nCalls(), 1u);
  // Taken only now because nCalls() above locks the same mutex.
  std::lock_guard l(w.host.mu);
  EXPECT_EQ(w.host.calls[0].second, "lsn0");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the key out.
  EXPECT_EQ(w.host.calls[0].first.rfind("tls://[fe80::20%25lsn0]:2000?key=", 0), 0u);
}

TEST(Multicast, AddressChangeReplacesListener) {
  world w;
  w.net.add("eth0", 2, kUsable, {"fe80::1"});
  ASSERT_FALSE(w.start({entry("eth0", true, true)}));
  // The first listener has to exist before the address changes. Otherwise the module could open
  // its only listener on fe80::2 and the count would never reach 2.
  ASSERT_TRUE(eventually([&] { return w.host.nListens() == 1; }));
  w.net.setAddr("eth0", {"fe80::2"});
  ASSERT_TRUE(eventually([&] { return w.host.nListens() == 2; }));
  EXPECT_TRUE(w.log.has("No longer multicasting on eth0"));
  std::lock_guard l(w.host.mu);
  // Listeners are stored in the order they were opened: 0 belongs to the old address, 1 to the
  // new.
  EXPECT_TRUE(w.host.listeners[0]->closed);
  EXPECT_FALSE(w.host.listeners[1]->closed);
  EXPECT_EQ(w.host.listens[1].first, "tls://[fe80::2]:0?password=&priority=0");
}

TEST(Multicast, InterfaceGoneClosesListener) {
  world w;
  w.net.add("eth0", 2, kUsable, {"fe80::1"});
  ASSERT_FALSE(w.start({entry("eth0", true, true)}));
  ASSERT_TRUE(eventually([&] { return w.host.nListens() == 1; }));
  {
    // The module's cycle reads addrFail under this lock from its own thread.
    std::lock_guard l(w.net.mu);
    w.net.addrFail.insert("eth0");
  }
  ASSERT_TRUE(eventually([&] { return w.log.has("No longer multicasting on eth0"); }));
  // The odd wording is the module's own; has() needs the line letter for letter.
  EXPECT_TRUE(w.log.has("Failed up get addresses for interface eth0: no such device"));
  EXPECT_TRUE(w.m->Interfaces().empty());
}

TEST(Multicast, ListenFailureRetried) {
  world w;
  // Set before start so that the very first attempt already fails.
  w.host.failListen = true;
  w.net.add("eth0", 2, kUsable, {"fe80::1"});
  ASSERT_FALSE(w.start({entry("eth0", true, false)}));
  // A second attempt shows that a failure isn't remembered as final. No beacon may go out
  // meanwhile, as there is no bound port to announce.
  ASSERT_TRUE(eventually([&] { return w.host.nListens() >= 2; }));
  EXPECT_TRUE(w.log.has("Not multicasting on eth0 due to error: address in use"));
  EXPECT_EQ(w.net.sock->sentOn("eth0"), 0u);
}

TEST(Multicast, LongPasswordNeverApplies) {
  world w;
  w.net.add("eth0", 2, kUsable, {"fe80::1"});
  // The pattern fits eth0, so only the password of 65 characters can rule the entry out. The
  // second entry is enabled but matches no interface here, which leaves nothing for eth0 to fall
  // back on.
  ASSERT_FALSE(w.start({entry("eth0", true, true, std::string(65, 'x')),
                        entry("nothing-matches-this", true, true)}));
  ASSERT_TRUE(eventually([&] { return w.net.sock && w.net.sock->joinsOn(2) == 0; }));
  // A cycle has run once the snapshot exists; it allowed nothing.
  ASSERT_TRUE(eventually([&] { return w.m->IsStarted(); }));
  EXPECT_TRUE(w.m->Interfaces().empty());
  EXPECT_EQ(w.host.nListens(), 0u);
}

TEST(Multicast, FirstMatchingEntryApplies) {
  world w;
  w.net.add("eth0", 2, kUsable, {"fe80::1"});
  // Both patterns match eth0, "th" because it may match anywhere in the name. Order decides, not
  // the closer match, and the password and priority in the URL show which entry was used.
  ASSERT_FALSE(w.start(
      {entry("th", true, false, "first", 0, 1), entry("eth0", true, true, "second", 0, 2)}));
  ASSERT_TRUE(eventually([&] { return w.host.nListens() == 1; }));
  std::lock_guard l(w.host.mu);
  EXPECT_EQ(w.host.listens[0].first, "tls://[fe80::1]:0?password=first&priority=1");
}

TEST(Multicast, CycleSpacing) {
  world w;
  w.net.add("eth0", 2, kUsable, {"fe80::1"});
  ASSERT_FALSE(w.start({entry("eth0", true, false)}));
  // Four beacons span three gaps of at most about 2.05 s each, roughly 6.2 s, so 20 s leaves ample
  // room.
  ASSERT_TRUE(eventually([&] { return w.net.sock && w.net.sock->sentOn("eth0") >= 4; }, 20s));
  std::lock_guard l(w.net.sock->mu);
  // eth0 is the only interface, so neighbours in sent are consecutive cycles.
  for (size_t i = 1; i < 4; i++) {
    const auto gap = w.net.sock->sent[i].when - w.net.sock->sent[i - 1].when;
    EXPECT_GE(gap, 1s) << i;
    // 1 s plus at most 1,048,575 us, with room for a loaded machine.
    EXPECT_LT(gap, 3s) << i;
  }
}

// The interface entry alone would be enough to start, so the error comes from the group address.
// New must still hand back a module, since IsStarted() is called on it.
TEST(Multicast, BadGroupAddress) {
  world w;
  GroupAddress g;
  g.Address = "not-an-address";
  Error e = w.start({entry(".*", true, true), g});
  EXPECT_TRUE(e);
  EXPECT_FALSE(w.m->IsStarted());
}

}  // namespace
}  // namespace wayfold::multicast
