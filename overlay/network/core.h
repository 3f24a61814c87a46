// The routing core: one per node. Holds the configuration, the key pair, the router (with its
// Bloom filters and pathfinder), the peer registry and the datagram connection.
//
// Created by NewPacketConn (packetconn.h), which returns the PacketConn that owns the core; the
// router, registry and connection reach each other only through the core. The core's members are
// set up once in `init` and never replaced; the configuration is read-only after `init`, so any
// thread may read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "actor/actor.h"
#include "overlay/network/wire.h"
#include "platform/clock.h"
#include "platform/conn.h"
#include "platform/timer.h"

namespace wayfold::overlay::network {

class router;
class peers;
class PacketConn;

// ---- Configuration ----
struct config {
  // Lifetime of the node's own announcement before it signs a new one.
  platform::Duration routerRefresh = std::chrono::seconds(240);
  // Lifetime of another node's announcement without renewal.
  platform::Duration routerTimeout = std::chrono::seconds(300);
  // Interval of the router's maintenance tick (fixed at one second on a node; tests and benches
  // shorten it).
  platform::Duration routerTick = std::chrono::seconds(1);
  // A keep-alive answers a received message after this long if nothing else was sent.
  platform::Duration peerKeepAliveDelay = std::chrono::seconds(1);
  // A link with no frame received this long after an unanswered message ends.
  platform::Duration peerTimeout = std::chrono::seconds(3);
  // Largest frame content (type byte plus body) read or written on a link.
  uint64_t peerMaxMessageSize = 1048576;
  // Key transform for Bloom filters and lookups; empty means identity.
  std::function<publicKey(const publicKey&)> bloomTransform;
  // Called on the router's inbox with each key to which a new or changed path was learned; must
  // not block. Empty means nothing is called.
  std::function<void(const publicKey&)> pathNotify;
  // Lifetime of a path or rumor without renewal.
  platform::Duration pathTimeout = std::chrono::seconds(60);
  // At most one lookup per key per this interval.
  platform::Duration pathThrottle = std::chrono::seconds(1);
};

// A setup option: changes fields of a config. Applied in order after the defaults.
using Option = std::function<void(config&)>;

Option WithBloomTransform(std::function<publicKey(const publicKey&)> f);
Option WithPeerMaxMessageSize(uint64_t size);
Option WithPathNotify(std::function<void(const publicKey&)> f);

// ---- Timer gate ----
// Timer callbacks run on the timer thread and may fire after their owner started to go away. They
// post through a gate that the owner closes before it drains and frees its actors, so a late
// firing does nothing. Thread-safe.
class timerGate {
 public:
  // Posts `a` to `inbox` (no sender) unless the gate is closed.
  void post(actor::Inbox* inbox, actor::Action a);
  void close();

 private:
  std::mutex mu_;
  bool open_ = true;
};

// Starts a one-shot timer that posts `a` to `inbox` through `gate` after `d`.
std::shared_ptr<platform::Timer> gatedTimer(const std::shared_ptr<timerGate>& gate,
                                            actor::Inbox* inbox, platform::Duration d,
                                            std::function<void()> a);

// ---- Debug records (keys are fresh copies owned by the caller) ----
struct DebugSelfInfo {
  publicKey Key{};
  uint64_t RoutingEntries = 0;
};

struct DebugPeerInfo {
  publicKey Key{};
  publicKey Root{};
  uint64_t Port = 0;
  uint8_t Priority = 0;
  uint64_t RX = 0;
  uint64_t TX = 0;
  platform::WallTime Updated{};
  std::shared_ptr<platform::Conn> Conn;
};

struct DebugTreeInfo {
  publicKey Key{};
  publicKey Parent{};
  uint64_t Sequence = 0;
};

struct DebugPathInfo {
  publicKey Key{};
  std::vector<uint64_t> Path;
  uint64_t Sequence = 0;
};

struct DebugLookupInfo {
  publicKey Key{};
  std::vector<uint64_t> Path;
  publicKey Target{};
};

// ---- The core ----
class core {
 public:
  config config_;
  privateKey secret{};
  publicKey pub{};
  std::unique_ptr<router> router_;
  std::unique_ptr<peers> peers_;
  PacketConn* pconn = nullptr;
  // Shared by every timer of the router and the pathfinder.
  std::shared_ptr<timerGate> gate = std::make_shared<timerGate>();

  core();
  ~core();
  core(const core&) = delete;
  core& operator=(const core&) = delete;

  // Applies the defaults and `opts` in order, copies the key, sets up the router (which schedules
  // its first tick at once) and the registry. The PacketConn links itself afterwards.
  void init(const privateKey& key, const std::vector<Option>& opts, PacketConn* conn);
};

}  // namespace wayfold::overlay::network
