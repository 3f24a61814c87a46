// Multicast: peer discovery on the local network.
//
// On every interface that a MulticastInterface entry enables, the module opens a TLS listener on
// the interface's IPv6 link-local address (through the host's Listen) and sends a beacon to the
// link-local group [ff02::114]:9001 about once a second: the node's key, the listener's port and
// a hash of the key keyed with the interface's password. Where listening is enabled it joins the
// group and calls every node it hears whose hash matches its own password for that interface, as
// an ephemeral peer over TLS (the host's CallPeer), with the interface as source.
//
// Threads: state lives on the module's inbox (methods named _likeThis): _start, _stop, the
// announcement cycles, Interfaces and IsStarted run there. One listening thread reads the group
// socket; it sees the allowed interfaces through a snapshot that each cycle publishes. Listen and
// CallPeer are synchronous calls into the host, made from the inbox and the listening thread.
//
// Timers: the next announcement cycle, 1 s plus a random 0 to 1,048,575 us after the previous
// one; posted through a gate that the destructor closes. Stop does not cancel it: a cycle of a
// closed module does nothing.
//
// Lifetime: the host and the logger outlive the module. Stop (or the destructor) joins the
// listening thread. The per-interface listeners are not closed by Stop; the host's link manager
// closes them at node shutdown.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "actor/actor.h"
#include "overlay/network/core.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "platform/timer.h"
#include "src/core/admin_handler.h"
#include "src/multicast/beacon.h"
#include "src/multicast/netif.h"

namespace wayfold::multicast {

inline constexpr const char* defaultGroupAddress = "[ff02::114]:9001";
inline constexpr size_t beaconReadBuffer = 2048;

// A listener the host opened for the module.
class multicastListener {
 public:
  virtual ~multicastListener() = default;
  // The bound address, "[ip%zone]:port" or "[ip]:port".
  virtual std::string Addr() const = 0;
  virtual platform::Error Close() = 0;
};

// The node as the module sees it (the node core through an adapter; fakes in tests).
class multicastHost {
 public:
  virtual ~multicastHost() = default;
  // Opens a listener for `url` on the interface `sintf` (the link manager's listen).
  virtual platform::Result<std::shared_ptr<multicastListener>> Listen(const std::string& url,
                                                                      const std::string& sintf) = 0;
  // Calls a node as an ephemeral peer with `sintf` as source interface.
  virtual platform::Error CallPeer(const std::string& url, const std::string& sintf) = 0;
  virtual edPub PublicKey() = 0;
};

// ---- Setup options ----
struct MulticastInterface {
  std::shared_ptr<const re2::RE2> Regex;  // searched anywhere in the interface name
  bool Beacon = false;
  bool Listen = false;
  uint16_t Port = 0;
  uint8_t Priority = 0;
  std::string Password;
};
struct GroupAddress {
  std::string Address;
};
using SetupOption = std::variant<MulticastInterface, GroupAddress>;

// Compiles an interface-name expression; the error is RE2's words.
platform::Result<std::shared_ptr<const re2::RE2>> CompileRegex(const std::string& expr);

// One allowed interface of the current cycle.
struct interfaceInfo {
  sysInterface iface;
  std::vector<ifAddress> addrs;
  bool beacon = false;
  bool listen = false;
  uint16_t port = 0;
  uint8_t priority = 0;
  std::string password;
  beaconHash hash{};
};
using interfaceMap = std::map<std::string, interfaceInfo>;

// What to do with one received datagram: the URL to call and the interface to call it from, or
// nothing (the datagram is dropped). `dst` is the destination address where known.
struct beaconCall {
  std::string url;
  std::string sintf;
};
std::optional<beaconCall> handleBeacon(std::span<const uint8_t> datagram, const udpEndpoint& src,
                                       const std::optional<ip6>& dst, const ip6& group,
                                       const edPub& self, const interfaceMap& interfaces);

// The query part of a multicast URL: keys in sorted order, standard query encoding.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& sorted);

struct multicastConfig {
  multicastNet* net = nullptr;  // the host's network when null
};

// Counters of dropped datagrams (tests and operators).
struct multicastCounters {
  uint64_t received = 0;
  uint64_t dropped = 0;
  uint64_t called = 0;
};

class Multicast {
 public:
  // Applies the options, then runs _start. The module is returned even when starting failed.
  static std::pair<std::unique_ptr<Multicast>, platform::Error> New(
      multicastHost* core, platform::Logger* log, const std::vector<SetupOption>& opts,
      multicastConfig cfg = {});
  ~Multicast();
  Multicast(const Multicast&) = delete;
  Multicast& operator=(const Multicast&) = delete;

  bool IsStarted();
  // Closes the socket and ends the listening thread; logs "Stopped multicast module".
  void Stop();
  std::map<std::string, sysInterface> Interfaces();
  // Registers "getMulticastInterfaces".
  platform::Error SetupAdminHandlers(core::AdminRegistrar& a);
  platform::Result<nlohmann::ordered_json> adminGetMulticastInterfaces(std::string_view raw);

  multicastCounters counters();

 private:
  struct listenerInfo {
    std::shared_ptr<multicastListener> listener;
    platform::MonoTime time;
    platform::Duration interval{0};
    uint16_t port = 0;
  };

  Multicast(multicastHost* core, platform::Logger* log, multicastConfig cfg);
  platform::Error _start();
  void _stop();
  void _announce();
  void _updateInterfaces();
  interfaceMap _getAllowedInterfaces();
  void listenLoop(std::shared_ptr<multicastSocket> sock);
  std::shared_ptr<const interfaceMap> snapshot();

  multicastHost* core_;
  platform::Logger* log_;
  multicastNet* net_;
  actor::Inbox inbox_;
  std::shared_ptr<overlay::network::timerGate> gate_ =
      std::make_shared<overlay::network::timerGate>();

  // Configuration.
  std::string groupAddr_ = defaultGroupAddress;
  std::vector<MulticastInterface> entries_;

  // On the inbox.
  bool isOpen_ = false;
  std::shared_ptr<multicastSocket> sock_;
  std::map<std::string, listenerInfo> listeners_;
  interfaceMap interfaces_;
  std::shared_ptr<platform::Timer> timer_;
  ip6 group_{};
  uint16_t groupPort_ = 0;
  edPub self_{};

  // The listening thread's view, published by each cycle.
  std::mutex snapMu_;
  std::shared_ptr<const interfaceMap> snap_ = std::make_shared<interfaceMap>();
  std::thread reader_;
  std::mutex stopMu_;

  std::mutex countMu_;
  multicastCounters counters_;
};

}  // namespace wayfold::multicast
