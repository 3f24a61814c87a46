// Test nodes for the link manager: a routing PacketConn with a link manager in front of it, a log
// that records its lines, helpers to move datagrams and to count the process's threads and
// descriptors. Shared by the link tests and the link benchmark.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actor/scheduler.h"
#include "overlay/network/crypto.h"
#include "overlay/network/packetconn.h"
#include "platform/context.h"
#include "platform/logger.h"
#include "src/config/config.h"
#include "src/core/link.h"
#include "src/core/tls.h"

namespace wayfold::core::testing {

// A logger that keeps every line.
class recordingLogger : public platform::Logger {
 public:
  void Write(platform::LogLevel, std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  bool Enabled(platform::LogLevel) const override { return true; }
  bool has(std::string_view part) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(std::string_view part) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One node TLS configuration for every test node, kept for the whole process (never destroyed): a
// closed QUIC link may still be finishing on its engine thread while the process exits.
inline std::shared_ptr<const tlsConfig> sharedTLS() {
  static const auto* cfg = new std::shared_ptr<const tlsConfig>([] {
    auto gen = config::GenerateConfig();
    if (!gen.ok()) return std::shared_ptr<const tlsConfig>();
    auto t = NewTLSConfig(*gen.value.Certificate);
    return t.ok() ? t.value : std::shared_ptr<const tlsConfig>();
  }());
  return *cfg;
}

// One node: routing layer plus link manager.
struct linkNode {
  std::shared_ptr<platform::Context> ctx = platform::Context::Background();
  overlay::network::privateKey key = overlay::network::newPrivateKey();
  overlay::network::publicKey pub = overlay::network::publicOf(key);
  std::unique_ptr<overlay::network::PacketConn> pc;
  recordingLogger log;
  std::mutex allowMu;
  std::set<overlay::encrypted::edPub> allowed;
  std::unique_ptr<links> l;
  std::atomic<uint64_t> handled{0};  // links handed to the routing layer so far

  explicit linkNode(linksConfig cfg = {}, std::vector<overlay::network::Option> opts = {}) {
    pc = overlay::network::NewPacketConn(key, std::move(opts)).value;
    linkHost h;
    h.ctx = ctx;
    h.secret = key;
    h.handleConn = [this](std::span<const uint8_t> k, std::shared_ptr<platform::Conn> c,
                          uint8_t prio) {
      handled.fetch_add(1);
      return pc->HandleConn(k, std::move(c), prio);
    };
    h.keyAllowed = [this](const overlay::encrypted::edPub& k) {
      std::lock_guard lk(allowMu);
      return allowed.empty() || allowed.contains(k);
    };
    h.tls = sharedTLS();
    h.log = &log;
    l = std::make_unique<links>(std::move(h), std::move(cfg));
  }
  ~linkNode() {
    ctx->Cancel();
    l->shutdown();
    pc->Close();
    l.reset();
  }
  void allow(const overlay::encrypted::edPub& k) {
    std::lock_guard lk(allowMu);
    allowed.insert(k);
  }
  // The table entry for `uri`, if any.
  std::optional<linkPeerView> entry(const std::string& uri) {
    for (auto& v : l->peerView()) {
      if (v.uri == uri) return v;
    }
    return std::nullopt;
  }
  size_t upCount() {
    size_t n = 0;
    for (auto& v : l->peerView()) n += v.up;
    return n;
  }
  // Whether the routing layer has a peer with key `k`.
  bool hasPeer(const overlay::network::publicKey& k) {
    for (auto& p : pc->Debug.GetPeers()) {
      if (p.Key == k) return true;
    }
    return false;
  }
};

// Sends datagrams from `a` to `b` until one arrives (the path may need a moment).
inline bool exchange(linkNode& a, linkNode& b, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<uint8_t> msg = {'p', 'i', 'n', 'g', uint8_t(std::rand())};
  auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(2048);
  while (std::chrono::steady_clock::now() < end) {
    a.pc->WriteTo(msg, overlay::types::Addr(b.pub));
    b.pc->SetDeadline(platform::MonoNow() + std::chrono::milliseconds(50));
    for (;;) {
      overlay::types::Addr from;
      auto r = b.pc->ReadFrom(buf, &from);
      if (r.err) break;
      if (r.value == msg.size() && std::equal(msg.begin(), msg.end(), buf.begin()) &&
          from == overlay::types::Addr(a.pub)) {
        b.pc->SetDeadline(platform::kNoDeadline);
        return true;
      }
    }
  }
  b.pc->SetDeadline(platform::kNoDeadline);
  return false;
}

inline size_t countDir(const char* path) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}
// Threads of the process outside the actor pool (whose workers come and go with the load).
inline size_t threadCount() {
  size_t all = countDir("/proc/self/task");
  size_t pool = actor::GetSchedulerStats().workers;
  return all > pool ? all - pool : 0;
}
inline size_t fdCount() { return countDir("/proc/self/fd"); }

}  // namespace wayfold::core::testing

namespace wayfold::core::testing {

// threadCount() once the process-wide runtime threads (timers, the scheduler's watchdog), which
// start on first use and stay, are running: a node is made and dropped first.
inline size_t settledThreadCount() {
  static const bool warmed = [] {
    linkNode warm;
    return true;
  }();
  (void)warmed;
  return threadCount();
}

}  // namespace wayfold::core::testing
